// Capture gradients of reverse-mode device loops.
//
// Each thread of a reverse-mode loop kernel owns one carry element (a lane) and sums that
// lane's contributions to a capture's gradient. A capture of the carry's shape (or of its
// element count) takes the sums as they are; a capture that was broadcast into the carry
// needs the lanes that read one of its elements added up: the loop kernel writes the
// lanes into a carry-sized buffer and a reduction kernel of its own, appended after the
// loop kernel, folds them into the capture's shape. Each capture element is summed by one
// thread (below 256 lanes per element) or one block of 256 threads adding in double (from
// 256 on): no atomics, so the result does not depend on timing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::text {

// What a loop kernel writes for one capture gradient: the final store of the accumulated
// value, and the reduction kernel to append after the loop kernel (empty when the lanes
// need no folding).
struct CaptureGradientWrite {
  std::string statement;
  std::string kernel;
};

// The write of the gradient `value` (a kernel variable) of a capture of shape `capture`
// into `target` (a kernel parameter), in the loop kernel `kernel` at member position
// `position`:
//   - capture shape equal to the carry's: "{target}[index] = {value};", no kernel;
//   - the same element count: "{target}[index] = 0.0f + {value};", no kernel;
//   - otherwise the capture must broadcast to the carry ("CUDA loop VJP capture shape {}
//     does not broadcast to the carry shape {}"): the lanes are written as in the first
//     form and the kernel `capture_reduction_kernel_name(kernel, position)` folds them.
Result<CaptureGradientWrite> capture_gradient_write(std::string_view kernel, std::size_t position,
                                                    std::string_view target, std::string_view value,
                                                    std::span<const std::size_t> carry,
                                                    std::span<const std::size_t> capture);

// Whether `shape` broadcasts onto `onto` aligned from the right: its rank is not above
// `onto`'s and each of its extents is 1 or the extent it aligns with.
bool broadcasts_onto(std::span<const std::size_t> shape, std::span<const std::size_t> onto);

// The node of a gradient plan that holds one contribution per carry element: the output
// itself when the target shape is the element shape, otherwise the first node below the
// Sum, SumAxis and Reshape nodes that fold the broadcast axes from the output. "CUDA VJP
// target shape {} cannot broadcast to element shape {}", "CUDA VJP output node {} is
// missing", "CUDA broadcast VJP reduction did not expose an elementwise contribution of
// shape {}; stopped at {} with shape {}" (the stop node's operation in debug form).
Result<NodeId> vjp_elementwise_output_node(const NodeList& nodes, NodeId output,
                                           std::span<const std::size_t> target,
                                           std::span<const std::size_t> element);

}  // namespace morvex::cuda::text
