// Forward over reverse of scans as one device kernel per group: the tangents of the
// gradients of a scan, for Hessian-vector products.
//
// Each thread owns one carry lane. Its forward pass runs the scan with the carry tangent
// beside the carry, filling both tapes; its reverse sweep carries the carry cotangent and
// the tangent of that cotangent and, for every member, sums the tangent of the member's
// gradient contribution, from the next carry's side and from the step output's side. The
// directional plans that give those tangents come with the node's plan, one per target
// and side; when the step output broadcasts a carry-shaped value onto more lanes, the
// output side's plan is made here instead, from the body's reverse mode seeded at that
// value (the kernel then sums each row's cotangents over the lanes it reaches).
//
// Whether a node lowers is decided by building every step expression over the scan's own
// captures and dropping the texts; the kernel builds them again over the node's captures.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// Success when a ScanVjpJvp node of `plan` lowers, else the first failure: the body's
// lowerability, the carry shape, the direct-broadcast rule, "CUDA Scan VJP JVP capture {}
// shape {} cannot broadcast to carry shape {}", the forward tangent plan, "CUDA Scan VJP
// JVP has no capture {}", and the expression of every directional plan.
Result<void> scan_vjp_jvp_is_lowerable(const TensorScanVjpJvpExecutionPlan& plan);

// The output side's directional plan of `target` for a step output broadcast from a
// carry-shaped value: "CUDA Scan VJP JVP direct-broadcast directional plan requires unequal
// output lanes", "CUDA Scan VJP JVP body has no output gradient for {}", or those of the
// transforms and the compiler.
Result<TensorExecutionPlan> scan_vjp_jvp_directional_plan(const TensorScanVjpJvpExecutionPlan& plan,
                                                          const TensorScanVjpTarget& target);

// The kernel "morvex_node_{id}" of a ScanVjpJvp group whose first member is `id` and whose
// targets are `targets` in member order, then the reductions of its capture targets;
// parameters `scan_kernel_parameters(VjpJvpGroup, n, n, targets.size())`. "CUDA Scan VJP
// JVP group has no targets" before anything else.
Result<std::string> scan_vjp_jvp_group_kernel_source(NodeId id, const TensorScanVjpJvpExecutionPlan& plan,
                                                     const std::vector<CaptureBinding>& captures,
                                                     const std::vector<TensorScanVjpTarget>& targets);

}  // namespace morvex::cuda::text
