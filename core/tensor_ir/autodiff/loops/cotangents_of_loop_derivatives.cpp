/*
 * Adds to a reverse-mode graph the cotangents that loop derivative nodes send back to their
 * operands. It handles three cases: a forward-mode counted-loop node, a ForiVjp group, and a
 * ScanVjp group. Each entry maps source ids to new ids through an IdTable and builds region nodes
 * with the `regions::` builders. It appends a group of members through `append_loop_group`, then
 * folds every (source id, node) contribution into the cotangent slots with
 * `accumulate_contributions`. For the two reverse-pass groups, the cotangents already in the slots
 * for the group's members become the directions of a forward-mode run through the loop body.
 * Failures from building those forward-mode plans are reworded by
 * `symbolic_loop_vjp_reverse_error`.
 */
#include "tensor_ir/autodiff/loops/cotangents_of_loop_derivatives.hpp"

#include <map>
#include <optional>

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/autodiff/regions/region_jvp.hpp"
#include "tensor_ir/autodiff/regions/region_vjp.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::autodiff {

namespace {

// The new id of source node `id` ("node {} has no symbolic value").
Result<NodeId> new_id(const IdTable& ids, NodeId id) {
  // Fails for an id past the table or for one whose entry is kAbsentNode, meaning no new node was
  // made for it.
  if (id >= ids.size() || ids[id] == kAbsentNode) return fail(format("node {} has no symbolic value", id));
  return ids[id];
}

// Every binding with its node's new id, in order.
Result<std::vector<CaptureBinding>> new_bindings(const IdTable& ids,
                                                 const std::vector<CaptureBinding>& bindings) {
  std::vector<CaptureBinding> out;
  out.reserve(bindings.size());
  // Order and repeated names are kept, so the result lines up with `bindings` entry by entry.
  for (const auto& [name, id] : bindings) out.emplace_back(name, MORVEX_TRY(new_id(ids, id)));
  return out;
}

// The target of `node` when it is a member of the ForiVjp or ScanVjp group `group`.
const LoopGradientTarget* member_target(const TensorNode& node, NodeId group) {
  const auto* region = std::get_if<ops::Region>(&node.op);
  if (region == nullptr) return nullptr;
  // Only members whose group field equals `group` match; members of other groups, and region nodes
  // of any other kind, give null.
  if (const auto* fori = std::get_if<region::ForiVjp>(&region->node->kind); fori && fori->group == group) {
    return &fori->target;
  }
  if (const auto* scan = std::get_if<region::ScanVjp>(&region->node->kind); scan && scan->group == group) {
    return &scan->target;
  }
  return nullptr;
}

// `result`, or its failure wrapped as a failure to differentiate the body in forward mode.
template <class T>
Result<T> in_forward_mode(Result<T> result) {
  // Only a failure is reworded; a success passes through unchanged.
  if (!result) return fail(symbolic_loop_vjp_reverse_error(result.error()));
  return result;
}

}  // namespace

std::string symbolic_loop_vjp_reverse_error(std::string_view message) {
  return format(
      "reverse mode over a loop's reverse pass (a Hessian through the loop) differentiates the loop body in "
      "forward mode: {}",
      message);
}

Result<LoopVjpDirection> symbolic_loop_vjp_direction(TensorIr& graph, const LoopVjpGroupContext& context,
                                                     NodeId source_carry,
                                                     const std::vector<CaptureBinding>& captures,
                                                     const CotangentSlots& slots) {
  std::optional<NodeId> carry;
  std::map<std::string, NodeId, std::less<>> external;
  const NodeList& nodes = context.source.nodes();
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const LoopGradientTarget* target = member_target(nodes[id], context.group);
    // Non-members and members whose slot holds no cotangent add no direction.
    if (target == nullptr || !slots[id]) continue;
    if (target->external) {
      // insert_or_assign means that when two members name the same capture, the later node id's
      // cotangent wins.
      external.insert_or_assign(*target->external, *slots[id]);
    } else {
      // A member that targets the carry sets the carry direction; if several do, the last one met
      // wins.
      carry = *slots[id];
    }
  }
  LoopVjpDirection direction;
  const NodeId new_carry = MORVEX_TRY(new_id(context.ids, source_carry));
  // When no carry member has a cotangent, the direction is a zero tensor shaped like the new carry
  // value.
  direction.carry = carry ? *carry : MORVEX_TRY(symbolic_full_like(graph, new_carry, 0.0));
  direction.captures.reserve(captures.size());
  direction.capture_directions.reserve(captures.size());
  for (const auto& [name, source] : captures) {
    const NodeId capture = MORVEX_TRY(new_id(context.ids, source));
    direction.captures.emplace_back(name, capture);
    const auto found = external.find(name);
    // capture_directions runs parallel to captures by index. A capture whose name got no cotangent
    // gets zeros shaped like its own value.
    direction.capture_directions.emplace_back(
        name, found != external.end() ? found->second : MORVEX_TRY(symbolic_full_like(graph, capture, 0.0)));
  }
  return direction;
}

Result<void> symbolic_vjp_fori_jvp(TensorIr& graph, const ForiJvpVjpOperands& operands,
                                   const TensorForiExecutionPlan& plan, CotangentSlots& slots) {
  const NodeId carry = MORVEX_TRY(new_id(operands.ids, operands.carry));
  const NodeId carry_tangent = MORVEX_TRY(new_id(operands.ids, operands.carry_tangent));
  const std::vector<CaptureBinding> captures = MORVEX_TRY(new_bindings(operands.ids, operands.captures));
  const std::vector<CaptureBinding> tangents =
      MORVEX_TRY(new_bindings(operands.ids, operands.tangent_captures));
  std::map<std::string, NodeId, std::less<>> tangent_sources;
  for (const auto& [name, id] : operands.tangent_captures) tangent_sources.insert_or_assign(name, id);

  // The node is linear in its tangents: they take the loop's reverse pass of the cotangent.
  Contributions contributions;
  // This is the node count before any reverse member is appended, and every member built by
  // `reverse_member` uses it as the shared group id.
  const NodeId reverse_group = graph.node_count();
  const auto reverse_member = [&](LoopGradientTarget target) {
    return regions::fori_vjp(graph, carry, operands.cotangent, plan, captures, std::move(target),
                             reverse_group);
  };
  // The carry tangent receives the reverse pass targeted at the carry.
  contributions.push_back({operands.carry_tangent, MORVEX_TRY(reverse_member(LoopGradientTarget::carry()))});
  for (const auto& [name, id] : operands.captures) {
    const auto tangent = tangent_sources.find(name);
    // Every primal capture must have a tangent binding of the same name; a missing one fails
    // before any further node is built.
    if (tangent == tangent_sources.end()) {
      return fail(format("fori JVP capture {} has no tangent", quoted_name(name)));
    }
    contributions.push_back({tangent->second, MORVEX_TRY(reverse_member(LoopGradientTarget::capture(name)))});
  }

  // The primal operands take the tangent of that reverse pass along the node's tangents.
  const TensorForiVjpJvpExecutionPlan vjp_jvp = MORVEX_TRY(fori_vjp_jvp_plan(plan, operands.input_namespace));
  const NodeId fixed_cotangent = MORVEX_TRY(symbolic_full_like(graph, operands.cotangent, 0.0));
  const TensorForiVjpJvpBindings bindings{captures,      tangents,           carry,
                                          carry_tangent, operands.cotangent, fixed_cotangent};
  // `append_loop_group` is given the source carry, the source captures and the contributions list.
  // It builds the forward-over-reverse members through the lambda, all sharing the group id it
  // passes in.
  MORVEX_TRY(append_loop_group(
      graph, operands.carry, operands.captures, contributions, [&](LoopGradientTarget target, NodeId group) {
        return regions::fori_vjp_jvp(graph, vjp_jvp, bindings, std::move(target), group);
      }));
  // All contributions, from both the reverse members and the group, are summed into the slots at
  // once.
  return accumulate_contributions(graph, slots, contributions);
}

Result<void> symbolic_vjp_fori_vjp(TensorIr& graph, const LoopVjpGroupContext& context, NodeId carry,
                                   NodeId output_cotangent, const TensorForiExecutionPlan& plan,
                                   const std::vector<CaptureBinding>& captures, CotangentSlots& slots) {
  // The directions come from cotangents that other nodes have already placed in this group's
  // slots.
  const LoopVjpDirection d = MORVEX_TRY(symbolic_loop_vjp_direction(graph, context, carry, captures, slots));
  const NodeId new_carry = MORVEX_TRY(new_id(context.ids, carry));
  const NodeId cotangent = MORVEX_TRY(new_id(context.ids, output_cotangent));
  const NodeId fixed_cotangent = MORVEX_TRY(symbolic_full_like(graph, cotangent, 0.0));
  // The ForiJvp node below runs the body's forward-mode plan: a body without one fails now.
  if (const Result<TensorRegionJvpPlan>& body = forward_jvp_plan(plan); !body) {
    return fail(symbolic_loop_vjp_reverse_error(body.error()));
  }
  const TensorForiVjpJvpExecutionPlan vjp_jvp =
      MORVEX_TRY(in_forward_mode(fori_vjp_jvp_plan(plan, context.input_namespace)));

  Contributions contributions;
  const TensorForiVjpJvpBindings bindings{d.captures, d.capture_directions, new_carry, d.carry,
                                          cotangent,  fixed_cotangent};
  MORVEX_TRY(
      append_loop_group(graph, carry, captures, contributions, [&](LoopGradientTarget target, NodeId group) {
        return regions::fori_vjp_jvp(graph, vjp_jvp, bindings, std::move(target), group);
      }));
  // The output cotangent operand receives the loop's forward-mode tangent along the carry and
  // capture directions.
  contributions.push_back(
      {output_cotangent,
       MORVEX_TRY(regions::fori_jvp(graph, new_carry, d.carry, plan, d.captures, d.capture_directions))});
  return accumulate_contributions(graph, slots, contributions);
}

Result<void> symbolic_vjp_scan_vjp(TensorIr& graph, const LoopVjpGroupContext& context, NodeId carry,
                                   NodeId final_carry_cotangent, NodeId output_cotangent,
                                   const TensorScanExecutionPlan& plan,
                                   const std::vector<CaptureBinding>& captures, CotangentSlots& slots) {
  const LoopVjpDirection d = MORVEX_TRY(symbolic_loop_vjp_direction(graph, context, carry, captures, slots));
  const NodeId new_carry = MORVEX_TRY(new_id(context.ids, carry));
  const NodeId carry_cotangent = MORVEX_TRY(new_id(context.ids, final_carry_cotangent));
  const NodeId stacked_cotangent = MORVEX_TRY(new_id(context.ids, output_cotangent));
  // Both zero tensors are shaped like their cotangents and are passed alongside them in the
  // bindings.
  const NodeId fixed_carry_cotangent = MORVEX_TRY(symbolic_full_like(graph, carry_cotangent, 0.0));
  const NodeId fixed_stacked_cotangent = MORVEX_TRY(symbolic_full_like(graph, stacked_cotangent, 0.0));
  const TensorScanVjpJvpExecutionPlan vjp_jvp =
      MORVEX_TRY(in_forward_mode(scan_vjp_jvp_plan(plan, context.input_namespace)));

  Contributions contributions;
  const TensorScanVjpJvpBindings bindings{d.captures,        d.capture_directions,   new_carry,
                                          d.carry,           carry_cotangent,        fixed_carry_cotangent,
                                          stacked_cotangent, fixed_stacked_cotangent};
  MORVEX_TRY(
      append_loop_group(graph, carry, captures, contributions, [&](LoopGradientTarget target, NodeId group) {
        return regions::scan_vjp_jvp(graph, vjp_jvp, bindings, std::move(target), group);
      }));
  // The carry's direction and each capture's go in by role: a node bound as the carry and
  // as a capture, or to two captures, keeps one direction per binding.
  std::vector<NamedValueTangent> along;
  along.reserve(d.captures.size());
  // `along` pairs each capture with its direction by index, so one node bound under two names
  // keeps two entries.
  for (std::size_t k = 0; k < d.captures.size(); ++k) {
    along.emplace_back(d.captures[k].first,
                       ValueTangent{d.captures[k].second, d.capture_directions[k].second});
  }
  // This is the scan's forward-mode tangent starting from the new carry with the carry direction,
  // and from each capture along its direction.
  const ScanJvpPairs tangent = MORVEX_TRY(in_forward_mode(
      symbolic_jvp_scan_along(graph, plan, {new_carry, d.carry}, along, context.input_namespace)));
  // The final-carry cotangent takes the carry tangent and the stacked-output cotangent takes the
  // outputs' tangent.
  contributions.push_back({final_carry_cotangent, tangent.carry.tangent});
  contributions.push_back({output_cotangent, tangent.outputs.tangent});
  return accumulate_contributions(graph, slots, contributions);
}

}  // namespace morvex::autodiff
