/*
 * Forward-mode rules of ForiVjp and ScanVjp nodes. Each rule fetches the (value, tangent) pairs of
 * the node's operands from the JvpState, appends a reverse-sweep node over the new values, then a
 * forward-over-reverse node over both values and tangents. Members of one source group share a
 * cached entry holding the forward-over-reverse plan and two new group ids; the first member to
 * arrive creates it, and the rest reuse it, so the plan is built once per source group in a cache.
 */
#include "tensor_ir/autodiff/loops/tangents_of_loop_vjps.hpp"

#include <string>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp_state.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::autodiff {

namespace {

// The pair of source operand `id` in `role`, or "{kind} {role} node {id} has no symbolic
// pair".
Result<ValueTangent> operand_pair(const JvpState& state, NodeId id, std::string_view kind,
                                  std::string_view role) {
  // An id past the table and an absent value both mean the operand was never paired, as in "Fori
  // VJP carry node 5 has no symbolic pair".
  if (id >= state.pairs.size() || state.pairs[id].value == kAbsentNode) {
    return fail(format("{} {} node {} has no symbolic pair", kind, role, id));
  }
  return state.pairs[id];
}

// The captures' values and tangents, in the node's capture order.
struct CapturePairs {
  std::vector<CaptureBinding> values;
  std::vector<CaptureBinding> tangents;
};

Result<CapturePairs> capture_pairs(const JvpState& state, const RegionNode& region, std::string_view kind) {
  CapturePairs out;
  // Walks the node's captures in order, so values and tangents line up by position with its
  // capture bindings.
  for (const auto& [name, id] : region.captures) {
    const ValueTangent pair = MORVEX_TRY(operand_pair(state, id, kind, "capture"));
    out.values.emplace_back(name, pair.value);
    out.tangents.emplace_back(name, pair.tangent);
  }
  return out;
}

// The source group's entry, made on first request: the plan from `build`, then the next
// two node ids of the new graph as the value and tangent groups.
template <class Plan, class Build>
Result<LoopVjpJvpGroup<Plan>> group_entry(std::unordered_map<NodeId, LoopVjpJvpGroup<Plan>>& cache,
                                          const TensorIr& graph, NodeId group, Build&& build) {
  // The entry is returned by value, so each member gets its own copy of the plan to move into its
  // node.
  if (const auto found = cache.find(group); found != cache.end()) return found->second;
  // A build failure returns before anything is cached.
  Plan plan = MORVEX_TRY(build());
  // `n` is the node count before the first member appends anything, so the group ids are the ids
  // of the next two nodes it appends: the reverse copy, then the forward-over-reverse node.
  const NodeId n = graph.node_count();
  return cache.emplace(group, LoopVjpJvpGroup<Plan>{n, n + 1, std::move(plan)}).first->second;
}

}  // namespace

Result<ValueTangent> symbolic_jvp_fori_vjp(JvpState& state, NodeId id, const RegionNode& region,
                                           const region::ForiVjp& node) {
  constexpr std::string_view kind = "Fori VJP";
  const TensorForiExecutionPlan& loop = held(node.loop_plan);
  LoopVjpJvpGroup<TensorForiVjpJvpExecutionPlan> group =
      MORVEX_TRY(group_entry(state.loop_vjp_groups.fori, state.graph, node.group, [&] {
        // The namespace includes the first member's source id, keeping generated input names
        // distinct between groups.
        return fori_vjp_jvp_plan(loop, format("__morvex_fori_vjp_jvp_{}", id));
      }));
  // Operands are checked in a fixed order, carry, output cotangent, then captures; the first one
  // missing names the failure.
  const ValueTangent carry = MORVEX_TRY(operand_pair(state, node.carry, kind, "carry"));
  const ValueTangent cotangent =
      MORVEX_TRY(operand_pair(state, node.output_cotangent, kind, "output cotangent"));
  CapturePairs captures = MORVEX_TRY(capture_pairs(state, region, kind));
  // The reverse copy is appended before the tangent node, matching the order assumed by the group
  // ids.
  const NodeId value = MORVEX_TRY(regions::fori_vjp(state.graph, carry.value, cotangent.value, loop,
                                                    captures.values, node.target, group.value_group));
  // The capture vectors are moved only now, after the value node has read `captures.values`.
  TensorForiVjpJvpBindings bindings{
      std::move(captures.values), std::move(captures.tangents), carry.value, carry.tangent, cotangent.value,
      cotangent.tangent};
  const NodeId tangent = MORVEX_TRY(regions::fori_vjp_jvp(
      state.graph, std::move(group.plan), std::move(bindings), node.target, group.tangent_group));
  return ValueTangent{value, tangent};
}

Result<ValueTangent> symbolic_jvp_scan_vjp(JvpState& state, NodeId id, const RegionNode& region,
                                           const region::ScanVjp& node) {
  constexpr std::string_view kind = "Scan VJP";
  const TensorScanExecutionPlan& scan = held(node.scan_plan);
  LoopVjpJvpGroup<TensorScanVjpJvpExecutionPlan> group =
      MORVEX_TRY(group_entry(state.loop_vjp_groups.scan, state.graph, node.group, [&] {
        return scan_vjp_jvp_plan(scan, format("__morvex_scan_vjp_jvp_{}", id));
      }));
  const ValueTangent carry = MORVEX_TRY(operand_pair(state, node.carry, kind, "carry"));
  const ValueTangent final_cotangent =
      MORVEX_TRY(operand_pair(state, node.final_carry_cotangent, kind, "final carry cotangent"));
  const ValueTangent output_cotangent =
      MORVEX_TRY(operand_pair(state, node.output_cotangent, kind, "output cotangent"));
  CapturePairs captures = MORVEX_TRY(capture_pairs(state, region, kind));
  // `captures.values` is copied here because it is moved into the tangent bindings below.
  TensorScanVjpBindings value_bindings{captures.values, carry.value, final_cotangent.value,
                                       output_cotangent.value};
  const NodeId value = MORVEX_TRY(
      regions::scan_vjp(state.graph, scan, std::move(value_bindings), node.target, group.value_group));
  // Both the final-carry cotangent and the per-step output cotangent bring their tangents, one for
  // each set of gradient tangent plans.
  TensorScanVjpJvpBindings bindings{std::move(captures.values),
                                    std::move(captures.tangents),
                                    carry.value,
                                    carry.tangent,
                                    final_cotangent.value,
                                    final_cotangent.tangent,
                                    output_cotangent.value,
                                    output_cotangent.tangent};
  const NodeId tangent = MORVEX_TRY(regions::scan_vjp_jvp(
      state.graph, std::move(group.plan), std::move(bindings), node.target, group.tangent_group));
  return ValueTangent{value, tangent};
}

}  // namespace morvex::autodiff
