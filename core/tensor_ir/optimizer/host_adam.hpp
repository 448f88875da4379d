// The Adam/AdamW step of a run of float64 elements on the host: the shared element formula
// (adam_element.hpp), four elements at a time where the processor runs AVX2, with the same
// bits either way. The eager `Tensor._adam_update` writes new results with it, and the CPU
// trainer writes the moments it alone holds in place.
#pragma once

#include <cstddef>
#include <span>

#include "tensor_ir/optimizer/adam_element.hpp"

namespace morvex::device_optimizer {

// The outputs, the inputs and the coefficients of one run. An output may be the very
// elements of its own input (`first` over `old_first`, `second` over `old_second`): each
// element is read before it is written and no other element is involved.
struct AdamRun {
  std::span<double> parameter, first, second;
  std::span<const double> old_parameter, gradient, old_first, old_second;
  const AdamCoefficients<double>& coefficients;

  AdamRun subspan(std::size_t begin, std::size_t end) const;
};

// Writes the run's outputs; whether a divisor was zero (the outputs are written anyway).
bool adam_run(const AdamRun& run);

}  // namespace morvex::device_optimizer
