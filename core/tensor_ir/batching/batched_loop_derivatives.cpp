// The batching rules of the derivative loop kinds.
//
// The forward mode of a counted loop (ForiJvp) is batched like the counted loop itself: the
// body decides which of its inputs end up mapped, every operand is bound to the layout of
// its body input (a primal capture and its tangent against the same input), and the
// result is mapped exactly when the carry is.
//
// The reverse kinds (ForiVjp, ScanVjp, ForiVjpJvp, ScanVjpJvp) run the whole loop per
// member instead: every body input but the index is mapped and every body output forced
// mapped, so the reverse sweep sees one independent loop per member. Every unmapped carry,
// cotangent, tangent and capture is therefore broadcast to the batch, a capture's gradient
// being per member too; the memory of a large shared capture grows with the batch. Each
// callee group becomes one new group, built whole at the first member the run meets (the
// carry, then one member per capture in order, all reading one rebuilt plan whose copies
// share the compiled body and its derivative plans) and recorded before that member is
// looked up; later members are answered from the record. So the evaluator still runs one
// reverse sweep per group.
#include <utility>

#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/batching/loop_rule.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::region_batching {

Result<NodeId> bind_stacked_cotangent(TensorIr& graph, NodeId id, bool mapped, std::size_t batch) {
  NodeId batched = id;
  if (!mapped) batched = MORVEX_TRY(bind_batched(graph, id, false, true, batch));
  return swap_leading_axes(graph, batched);
}

std::vector<LoopGradientTarget> fori_targets(const std::vector<CaptureBinding>& captures) {
  std::vector<LoopGradientTarget> targets{LoopGradientTarget::carry()};
  targets.reserve(captures.size() + 1);
  for (const auto& [name, id] : captures) targets.push_back(LoopGradientTarget::capture(name));
  return targets;
}

LoopTarget loop_target(const LoopGradientTarget& target) {
  return target.external ? LoopTarget::external(*target.external) : LoopTarget::carry();
}

namespace {

// ---- the reverse kinds' common frame ---------------------------------------------------

// An operand every member reads on its own: broadcast to [batch, *shape] when unmapped.
Result<NodeId> forced(const LoopRule& rule, NodeId callee_id) { return rule.bind(callee_id, true); }

// A cotangent stacked over the scan steps, in the scan-leading layout [length, batch, ...].
Result<NodeId> stacked(const LoopRule& rule, NodeId callee_id) {
  const BatchedValue cotangent = MORVEX_TRY(rule.value(callee_id));
  return bind_stacked_cotangent(rule.run.graph, cotangent.node, cotangent.mapped, rule.run.batch_size);
}

// The loop body batched per member: every input but the index mapped, every output forced.
template <class LoopPlan>
Result<BatchedBody, BatchingError> per_member_body(const LoopRule& rule, const LoopPlan& plan) {
  return batch_loop_body(plan.body.plan, plan.carry_name, body_inputs_except(plan.body.plan, plan.index_name),
                         rule.run.batch_size, true);
}

// The new group appended whole: one member per target of the bound `captures`, each built
// by `member(target, group)` with the group id of its first member.
template <class Member>
Result<LoopGroupMembers, BatchingError> append_group(const LoopRule& rule,
                                                     const std::vector<CaptureBinding>& captures,
                                                     const Member& member) {
  const NodeId group = rule.run.graph.node_count();
  LoopGroupMembers members;
  for (LoopGradientTarget& target : fori_targets(captures)) {
    LoopTarget key = loop_target(target);
    const NodeId id = MORVEX_TRY(member(std::move(target), group));
    members.emplace(std::move(key), BatchedValue{id, true});
  }
  return members;
}

// The node's own member of its batched group, the group built by `build` when the run has
// not met it yet.
template <class Kind, class Build>
Batched group_member_of(const LoopRule& rule, const Kind& kind, Build&& build) {
  return batched_group_member(rule.run, kind_name(rule.region.code()), kind.group, loop_target(kind.target),
                              std::forward<Build>(build));
}

Result<LoopGroupMembers, BatchingError> fori_vjp_group(const LoopRule& rule,
                                                       const region::ForiVjp& fori_vjp) {
  const TensorForiExecutionPlan& plan = held(fori_vjp.loop_plan);
  BatchedBody body = MORVEX_TRY(per_member_body(rule, plan));
  const NodeId carry = MORVEX_TRY(forced(rule, fori_vjp.carry));
  const NodeId cotangent = MORVEX_TRY(forced(rule, fori_vjp.output_cotangent));
  const std::vector<CaptureBinding> captures =
      MORVEX_TRY(rule.bind_captures(rule.region.captures, body.mapped_inputs));
  const TensorForiExecutionPlan loop = MORVEX_TRY(plan.with_body(std::move(body.plan)));
  return append_group(rule, captures, [&](LoopGradientTarget target, NodeId group) {
    return regions::fori_vjp(rule.run.graph, carry, cotangent, loop, captures, std::move(target), group);
  });
}

Result<LoopGroupMembers, BatchingError> scan_vjp_group(const LoopRule& rule,
                                                       const region::ScanVjp& scan_vjp) {
  const TensorScanExecutionPlan& plan = held(scan_vjp.scan_plan);
  BatchedBody body = MORVEX_TRY(per_member_body(rule, plan));
  TensorScanVjpBindings bindings;
  bindings.carry = MORVEX_TRY(forced(rule, scan_vjp.carry));
  bindings.final_carry_cotangent = MORVEX_TRY(forced(rule, scan_vjp.final_carry_cotangent));
  bindings.output_cotangent = MORVEX_TRY(stacked(rule, scan_vjp.output_cotangent));
  bindings.captures = MORVEX_TRY(rule.bind_captures(rule.region.captures, body.mapped_inputs));
  const TensorScanExecutionPlan loop = MORVEX_TRY(plan.with_body(std::move(body.plan)));
  return append_group(rule, bindings.captures, [&](LoopGradientTarget target, NodeId group) {
    return regions::scan_vjp(rule.run.graph, loop, bindings, std::move(target), group);
  });
}

Result<LoopGroupMembers, BatchingError> fori_vjp_jvp_group(const LoopRule& rule,
                                                           const region::ForiVjpJvp& fori_vjp_jvp) {
  const TensorForiVjpJvpExecutionPlan& source = held(fori_vjp_jvp.plan);
  BatchedBody body = MORVEX_TRY(per_member_body(rule, source.loop_plan));
  TensorForiVjpJvpBindings bindings;
  bindings.carry = MORVEX_TRY(forced(rule, fori_vjp_jvp.carry));
  bindings.carry_tangent = MORVEX_TRY(forced(rule, fori_vjp_jvp.carry_tangent));
  bindings.output_cotangent = MORVEX_TRY(forced(rule, fori_vjp_jvp.output_cotangent));
  bindings.output_cotangent_tangent = MORVEX_TRY(forced(rule, fori_vjp_jvp.output_cotangent_tangent));
  bindings.captures = MORVEX_TRY(rule.bind_captures(rule.region.captures, body.mapped_inputs));
  bindings.tangent_captures =
      MORVEX_TRY(rule.bind_captures(rule.region.tangent_captures, body.mapped_inputs));
  // The plan is rebuilt over the batched loop, not edited: its gradient tangent plans
  // differentiate the batched body. The namespace is kept, so the internal names are the
  // callee plan's.
  const TensorForiVjpJvpExecutionPlan plan = MORVEX_TRY(autodiff::fori_vjp_jvp_plan(
      MORVEX_TRY(source.loop_plan.with_body(std::move(body.plan))), source.input_namespace));
  return append_group(rule, bindings.captures, [&](LoopGradientTarget target, NodeId group) {
    return regions::fori_vjp_jvp(rule.run.graph, plan, bindings, std::move(target), group);
  });
}

Result<LoopGroupMembers, BatchingError> scan_vjp_jvp_group(const LoopRule& rule,
                                                           const region::ScanVjpJvp& scan_vjp_jvp) {
  const TensorScanVjpJvpExecutionPlan& source = held(scan_vjp_jvp.plan);
  BatchedBody body = MORVEX_TRY(per_member_body(rule, source.scan_plan));
  TensorScanVjpJvpBindings bindings;
  bindings.carry = MORVEX_TRY(forced(rule, scan_vjp_jvp.carry));
  bindings.carry_tangent = MORVEX_TRY(forced(rule, scan_vjp_jvp.carry_tangent));
  bindings.final_carry_cotangent = MORVEX_TRY(forced(rule, scan_vjp_jvp.final_carry_cotangent));
  bindings.final_carry_cotangent_tangent =
      MORVEX_TRY(forced(rule, scan_vjp_jvp.final_carry_cotangent_tangent));
  bindings.output_cotangent = MORVEX_TRY(stacked(rule, scan_vjp_jvp.output_cotangent));
  bindings.output_cotangent_tangent = MORVEX_TRY(stacked(rule, scan_vjp_jvp.output_cotangent_tangent));
  bindings.captures = MORVEX_TRY(rule.bind_captures(rule.region.captures, body.mapped_inputs));
  bindings.tangent_captures =
      MORVEX_TRY(rule.bind_captures(rule.region.tangent_captures, body.mapped_inputs));
  const TensorScanVjpJvpExecutionPlan plan = MORVEX_TRY(autodiff::scan_vjp_jvp_plan(
      MORVEX_TRY(source.scan_plan.with_body(std::move(body.plan))), source.input_namespace));
  return append_group(rule, bindings.captures, [&](LoopGradientTarget target, NodeId group) {
    return regions::scan_vjp_jvp(rule.run.graph, plan, bindings, std::move(target), group);
  });
}

}  // namespace

// ---- the rules -----------------------------------------------------------------------------

Batched batched_fori_jvp(const LoopRule& rule, const region::ForiJvp& fori_jvp) {
  const TensorForiExecutionPlan& plan = held(fori_jvp.loop_plan);
  // A name starts mapped when its primal or its tangent is mapped.
  MappedNames names = rule.starting_names(fori_jvp.carry, plan.carry_name);
  names.merge(mapped_capture_names(rule.run.remap, rule.region.tangent_captures));
  if (rule.run.remap.is_mapped(fori_jvp.carry_tangent)) names.insert(plan.carry_name);
  BatchedBody body = MORVEX_TRY(
      batch_loop_body(plan.body.plan, plan.carry_name, std::move(names), rule.run.batch_size, false));
  const bool carry_mapped = body.mapped_inputs.contains(plan.carry_name);
  const NodeId carry = MORVEX_TRY(rule.bind(fori_jvp.carry, carry_mapped));
  const NodeId carry_tangent = MORVEX_TRY(rule.bind(fori_jvp.carry_tangent, carry_mapped));
  std::vector<CaptureBinding> captures =
      MORVEX_TRY(rule.bind_captures(rule.region.captures, body.mapped_inputs));
  std::vector<CaptureBinding> tangents =
      MORVEX_TRY(rule.bind_captures(rule.region.tangent_captures, body.mapped_inputs));
  TensorForiExecutionPlan batched = MORVEX_TRY(plan.with_body(std::move(body.plan)));
  const NodeId id = MORVEX_TRY(regions::fori_jvp(rule.run.graph, carry, carry_tangent, std::move(batched),
                                                 std::move(captures), std::move(tangents)));
  return BatchedValue{id, carry_mapped};
}

Batched batched_fori_vjp(const LoopRule& rule, const region::ForiVjp& fori_vjp) {
  return group_member_of(rule, fori_vjp, [&] { return fori_vjp_group(rule, fori_vjp); });
}

Batched batched_fori_vjp_jvp(const LoopRule& rule, const region::ForiVjpJvp& fori_vjp_jvp) {
  return group_member_of(rule, fori_vjp_jvp, [&] { return fori_vjp_jvp_group(rule, fori_vjp_jvp); });
}

Batched batched_scan_vjp(const LoopRule& rule, const region::ScanVjp& scan_vjp) {
  return group_member_of(rule, scan_vjp, [&] { return scan_vjp_group(rule, scan_vjp); });
}

Batched batched_scan_vjp_jvp(const LoopRule& rule, const region::ScanVjpJvp& scan_vjp_jvp) {
  return group_member_of(rule, scan_vjp_jvp, [&] { return scan_vjp_jvp_group(rule, scan_vjp_jvp); });
}

}  // namespace morvex::region_batching
