// Reverse mode over the derivative nodes of loops, run by the reverse sweep (vjp_rules.cpp)
// when a cotangent reaches a ForiJvp node (a loop's forward mode) or a member of a ForiVjp
// or ScanVjp group (a loop's reverse pass, so the result is a Hessian through the loop).
//
// Every rule is forward over reverse; no reverse pass ever runs over a reverse pass:
// - a ForiJvp node is the loop's tangent D F(x, θ)[t, τ], linear in (t, τ): the tangents
//   receive the loop's reverse pass of the node's cotangent c (a ForiVjp group), and the
//   primal operands the tangent of that reverse pass along (t, τ) with c held fixed (a
//   ForiVjpJvp group);
// - the cotangents that reached a loop's reverse-pass group, (u, w) on the gradients of
//   its carry and captures, are a direction in the loop's inputs. By the symmetry of second
//   derivatives the carry and the captures receive the tangent of the reverse pass along
//   (u, w) (a ForiVjpJvp or ScanVjpJvp group), and the incoming cotangents receive the
//   loop's own tangent along (u, w) (a ForiJvp node, or the forward mode of the scan).
//
// A rule appends all its nodes before it accumulates any contribution, in a fixed order,
// so no reader of a group member lies inside a group; a new group's id is the id of its
// first member. A failing rule leaves the nodes it appended and the slots untouched; the
// transform drops the graph.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// What a group rule reads besides the group's operands: the namespace of the generated
// input names of the plans it builds, the source graph (whose members' slots hold the
// cotangents), the id table and the group's id in the source graph.
struct LoopVjpGroupContext {
  std::string_view input_namespace;
  const TensorIr& source;
  const IdTable& ids;
  NodeId group;
};

// The direction that the cotangents reaching a group make: the group's captures
// translated, in the node's capture order; the carry's direction; each capture's
// direction, in the same order.
struct LoopVjpDirection {
  std::vector<CaptureBinding> captures;
  NodeId carry = 0;
  std::vector<CaptureBinding> capture_directions;
};

// The direction of the ForiVjp or ScanVjp group `context.group`: the cotangent of its
// Carry member and of each External member, by capture name (the later of two members of
// one name wins); zeros shaped like the carry or the capture where no member received one.
// "node {} has no symbolic value" for a carry or capture without a new value.
Result<LoopVjpDirection> symbolic_loop_vjp_direction(TensorIr& graph, const LoopVjpGroupContext& context,
                                                     NodeId source_carry,
                                                     const std::vector<CaptureBinding>& captures,
                                                     const CotangentSlots& slots);

// "reverse mode over a loop's reverse pass (a Hessian through the loop) differentiates the
// loop body in forward mode: {message}".
std::string symbolic_loop_vjp_reverse_error(std::string_view message);

// What the rule of a ForiJvp node reads: the namespace, its source capture and tangent
// capture bindings, the id table, the source ids of its carry and carry tangent, and the
// new id of its cotangent.
struct ForiJvpVjpOperands {
  std::string_view input_namespace;
  const std::vector<CaptureBinding>& captures;
  const std::vector<CaptureBinding>& tangent_captures;
  const IdTable& ids;
  NodeId carry;
  NodeId carry_tangent;
  NodeId cotangent;
};

// A ForiVjp group over the cotangent (to the carry tangent, then to each capture's tangent
// capture, found by name: "fori JVP capture {} has no tangent" once the members of the
// captures before it exist) and a ForiVjpJvp group along the node's tangents (to the carry,
// then to each capture). The forward-over-reverse plan's failure is returned as it is.
Result<void> symbolic_vjp_fori_jvp(TensorIr& graph, const ForiJvpVjpOperands& operands,
                                   const TensorForiExecutionPlan& plan, CotangentSlots& slots);

// The group's direction pushed through the loop: a ForiVjpJvp group (to the carry, then to
// each capture) and a ForiJvp node (to the output cotangent). A body whose forward-mode
// plan, or whose forward-over-reverse plan, cannot be built fails with
// `symbolic_loop_vjp_reverse_error` of its message.
Result<void> symbolic_vjp_fori_vjp(TensorIr& graph, const LoopVjpGroupContext& context, NodeId carry,
                                   NodeId output_cotangent, const TensorForiExecutionPlan& plan,
                                   const std::vector<CaptureBinding>& captures, CotangentSlots& slots);

// The same for a scan: a ScanVjpJvp group (to the carry, then to each capture) and the
// forward mode of the scan along the direction, given the carry's tangent and each
// capture's by role, never by node (its final carry's tangent to the final-carry
// cotangent, its outputs' to the output cotangent). The forward-over-reverse plan's and
// the forward rule's failures are wrapped as above.
Result<void> symbolic_vjp_scan_vjp(TensorIr& graph, const LoopVjpGroupContext& context, NodeId carry,
                                   NodeId final_carry_cotangent, NodeId output_cotangent,
                                   const TensorScanExecutionPlan& plan,
                                   const std::vector<CaptureBinding>& captures, CotangentSlots& slots);

}  // namespace morvex::autodiff
