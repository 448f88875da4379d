// What a plan keeps for training its resident parameters between optimizer steps: the
// Adam moments of each parameter with its own step counter, and the scratch of the
// global-norm clipping. The plan's execution state holds them (buffer_pool.hpp), under
// the same lock as the value slots; only the optimizer step creates or changes them.
#pragma once

#include <cstdint>

#include "cuda/driver/device_objects.hpp"

namespace morvex::cuda::backend {

// The Adam state of one parameter, created zero-filled at its first Adam step; T is the
// plan's element type.
template <class T>
struct AdamState {
  driver::DeviceBuffer<T> first_moment;
  driver::DeviceBuffer<T> second_moment;
  // Adam updates applied to this parameter so far.
  std::uint64_t step_count = 0;
};

// The per-block partial norms of the clipping passes, blocks of consecutive parameters
// laid end to end; created at the first clipped step and replaced only by a larger one.
struct GlobalNormScratch {
  driver::DeviceBuffer<double> partials;
};

}  // namespace morvex::cuda::backend
