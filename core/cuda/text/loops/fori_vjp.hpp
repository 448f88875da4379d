// Reverse mode of counted loops as single device kernels: the gradient plans of the
// targets, the kernel of a one-member group and the kernel of a whole group.
//
// Each thread owns one carry element and makes two passes: forward, running the loop and
// filling the carry tape (carry_tapes.hpp), then backward from the last step to the first,
// restoring each step's incoming carry and applying the body's element-wise vector-Jacobian
// product to the running cotangent, while every capture target sums its contribution. A
// target's gradient plan is the body's reverse-mode graph for that input, compiled alone;
// it reads the body inputs and the cotangent input "__morvex_cuda_fori_vjp_cotangent",
// and must be emitted as one element-wise expression at a carry element (for a capture
// broadcast into the carry: the contribution below the reductions that fold it).
//
// A group of two or more members gets one kernel at its first member: one forward pass,
// one tape, one reverse sweep, one output per member in member order; its other members
// get no text. Capture targets smaller than the carry write carry-sized lanes that a
// reduction kernel appended after the loop kernel folds (capture_gradients.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// The name under which a gradient plan reads the cotangent of the body output.
inline constexpr std::string_view kForiVjpCotangentName = "__morvex_cuda_fori_vjp_cotangent";

// The compiled gradient plan of `target`, checked to be emittable at a carry element: the
// lowerability of the body, then "capture {} shape {} cannot broadcast to carry shape {}"
// (external captures in name order), "CUDA Fori VJP internal cotangent name collides with
// a body capture", the reverse-mode transform's and the compiler's messages, "CUDA Fori
// VJP body has no gradient for {}", "CUDA Fori VJP has no capture {}" and the messages of
// the element-wise contribution and its expression.
Result<TensorExecutionPlan> fori_vjp_plan(const TensorForiExecutionPlan& plan,
                                          const TensorForiVjpTarget& target);

// The kernel "morvex_node_{id}" of a one-member ForiVjp group, then its capture-gradient
// reduction (position 0) when it needs one; parameters `fori_kernel_parameters(Vjp, n)`.
Result<std::string> fori_vjp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures,
                                                const TensorForiVjpTarget& target);

// The kernel "morvex_node_{id}" of a group whose first member is `id` and whose targets are
// `targets` in member order, then the reductions of its capture targets (by position);
// parameters `fori_kernel_parameters(VjpGroup, n, 0, targets.size())`.
Result<std::string> fori_vjp_group_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                                 const std::vector<CaptureBinding>& captures,
                                                 const std::vector<TensorForiVjpTarget>& targets);

namespace detail {

// The element-wise expression, at carry element `index`, of what `target` adds to its
// gradient in one reverse step, under the kernel bindings of `captures`.
Result<std::string> fori_vjp_contribution(const TensorForiExecutionPlan& plan,
                                          const std::vector<CaptureBinding>& captures,
                                          const TensorForiVjpTarget& target);

// The expression of the cotangent entering a step from the one leaving it (the carry's
// gradient plan at its output) under the kernel bindings of `captures`; the loop's
// reverse-mode kernels and its forward-over-reverse kernel share it.
Result<std::string> fori_vjp_carry_update(const TensorForiExecutionPlan& plan,
                                          const std::vector<CaptureBinding>& captures);

}  // namespace detail

}  // namespace morvex::cuda::text
