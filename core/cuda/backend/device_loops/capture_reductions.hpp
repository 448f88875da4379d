// The result buffers of a reverse-mode loop group, and the reductions that fold capture
// gradients smaller than the carry into their own shape.
//
// A group's kernel writes every member's result one value per carry element (a lane).
// Each member whose node has fewer elements than the lanes (a capture broadcast into the
// carry) then gets the reduction kernel the program holds for it,
// `text::capture_reduction_kernel_name(producer kernel, position)`: one thread per capture
// element below 256 lanes per element, one 256-thread block per element from 256 on. Its
// lane buffer goes back to the pool as soon as the reduction is queued; stream order keeps
// the buffer's next user behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// One buffer of `lanes` elements per member of `members`, in order, each taken for its
// member; the element count of each member's shape is checked first. At the first failure
// the buffers taken so far are freed, not pooled.
template <class T>
Result<std::vector<driver::DeviceBuffer<T>>> take_loop_vjp_outputs(
    std::span<const NodeId> members, const NodeList& nodes, std::uint64_t lanes,
    const std::shared_ptr<const driver::Stream>& stream, BufferPool<T>& pool);

// Replaces each output whose member has fewer elements than `lanes` by its reduction into
// a buffer of the member's element count, and pools the lane buffer. `producer` is the
// node whose kernel wrote the lanes. Failures: "CUDA loop VJP node {} reduces {} lanes into
// an empty capture", "failed to load CUDA capture gradient reduction {}: {}", "CUDA loop
// VJP node {} reduction exceeds u32 element count", the launch-size messages (a block
// refused under the name "capture gradient reduction"), the pool's, and "failed to launch
// CUDA capture gradient reduction {}: {}"; members after a failing one are left as they were.
template <class T>
Result<void> reduce_capture_gradients(const std::shared_ptr<const driver::Stream>& stream,
                                      const driver::Module& module, NodeId producer, BufferPool<T>& pool,
                                      const NodeList& nodes, std::span<const NodeId> members,
                                      std::vector<driver::DeviceBuffer<T>>& outputs, std::uint64_t lanes);

}  // namespace morvex::cuda::backend
