// Reverse mode of scans as single device kernels: the gradient plans of a target, the
// kernel of a ScanVjp node of its own and that of a group of several.
//
// Each thread owns one carry lane and makes two passes: forward, running the scan and
// filling the carry tape (carry_tapes.hpp), then backward from the last step to the first,
// restoring each step's incoming carry. A step's cotangent comes from two sides: the
// carry cotangent leaving the step, and the cotangent of the step's output at the lanes
// that read this carry lane. A target's gradient is the sum over steps of both sides'
// contributions, each from a gradient plan (the body's reverse-mode graph for the target,
// seeded at the next carry or at the step output, compiled alone); the carry cotangent
// moves back one step through the carry target's own plans.
//
// The output side reads the matching output lane directly when the output has as many
// lanes as the carry, or, when the output broadcasts a carry-shaped value onto more lanes,
// sums the output cotangents of every lane that value reaches and seeds the output plan at
// that value. Other outputs do not lower: one computed lane-wise on more lanes fails with
// the direct-broadcast message.
//
// A node of its own gets the single-target kernel (output "out"); a group of several gets
// one kernel at its first member: one forward pass, one tape, one reverse sweep, one output
// per member in member order ("out_{i}"); its other members get no text. Capture targets
// smaller than the carry write carry-sized lanes that a reduction kernel appended after
// the loop kernel folds (capture_gradients.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// The names under which the gradient plans read the cotangents of the next carry and of
// the step output.
inline constexpr std::string_view kScanVjpCarryCotangentName = "__morvex_cuda_scan_vjp_carry_cotangent";
inline constexpr std::string_view kScanVjpOutputCotangentName = "__morvex_cuda_scan_vjp_output_cotangent";

// Nothing when the step output has as many lanes as the carry; else the operand of the
// step output when that is a Broadcast of a value of exactly the carry's shape; else "CUDA
// Scan VJP with unequal output and carry lanes requires a direct broadcast from the carry
// shape".
Result<std::optional<NodeId>> scan_direct_broadcast_output_input(const TensorScanExecutionPlan& plan);

// The compiled gradient plan of `target` from body output `output` (0 the next carry, 1
// the step output) under the cotangent input `cotangent`, checked to be emittable at a
// carry lane: the lowerability of the body, "capture {} shape {} cannot broadcast to carry
// shape {}", "CUDA Scan VJP internal cotangent name collides with a body capture", "CUDA
// Scan VJP body output {} is missing", the direct-broadcast rule, the transform's and the
// compiler's messages, "CUDA Scan VJP body has no gradient for {}", "CUDA Scan VJP has no
// capture {}" and those of the contribution node and its expression.
Result<TensorExecutionPlan> scan_vjp_plan(const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target,
                                          std::size_t output, std::string_view cotangent);

// The gradient plans of `target` from the next carry and from the step output.
struct ScanVjpPlans {
  TensorExecutionPlan carry;
  TensorExecutionPlan output;
};
Result<ScanVjpPlans> scan_vjp_plans(const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target);

// The kernel "morvex_node_{id}" of the ScanVjp node `id` of target `target`, alone in its
// group, then the reduction of a capture target; parameters
// `scan_kernel_parameters(Vjp, n)`. Each reverse step scans the step's output lanes for
// those this carry lane feeds: with equal lane counts the output plans run on that lane,
// else once on the carry lane over the sum of their cotangents.
Result<std::string> scan_vjp_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures,
                                                const TensorScanVjpTarget& target);

// The kernel "morvex_node_{id}" of a ScanVjp group of several members whose first is `id`
// and whose targets are `targets` in member order, then the reductions of its capture
// targets (by position); parameters `scan_kernel_parameters(VjpGroup, n, 0,
// targets.size())`.
Result<std::string> scan_vjp_group_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                                 const std::vector<CaptureBinding>& captures,
                                                 const std::vector<TensorScanVjpTarget>& targets);

}  // namespace morvex::cuda::text
