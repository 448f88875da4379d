// The working state of one forward-mode run, which the driver (jvp.cpp) owns and lends to
// the tangent rules (jvp_rules.cpp).
#pragma once

#include <unordered_map>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/loops/tangents_of_loop_vjps.hpp"
#include "tensor_ir/autodiff/regions/region_jvp.hpp"
#include "tensor_ir/custom/custom_calls.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

struct JvpState {
  JvpState(const TensorIr& source_graph, std::span<const NodeId> requested, std::vector<bool> reachable_nodes)
      : source(source_graph),
        outputs(requested),
        reachable(std::move(reachable_nodes)),
        active(source_graph.node_count(), false),
        custom_calls(custom::custom_groups(source_graph.nodes())) {
    pairs.reserve(source_graph.node_count());
  }

  const TensorIr& source;
  // The requested outputs.
  std::span<const NodeId> outputs;
  // The graph being built.
  TensorIr graph;
  // The pair table: for every source id below the one being processed, its value and
  // tangent in `graph`, or `kAbsentNode` twice for a node no output reaches.
  std::vector<ValueTangent> pairs;
  // Per source node: an output reaches it; its tangent depends on a seeded input (an
  // Input the seed gave a tangent, or a node with such an operand).
  std::vector<bool> reachable;
  std::vector<bool> active;
  // Seeded inputs that no derivative of the caller reaches (a conditional's branch inputs
  // bound to values that depend on no seeded input), none when null; and then, per source
  // node, whether it depends on a seeded input that is not one of them.
  const InputNames* unreached = nullptr;
  std::vector<bool> reached;
  // Per source node, whether the tangents of the outputs read its tangent (a custom call's
  // tangent reads its operands', not that of the primal value it wraps): computed on
  // first need (a custom call that serves no derivative asks), empty until then.
  std::vector<bool> tangent_read;
  // The custom calls of the source graph, and the value and tangent of each output of the
  // calls built so far, by source group and output index.
  custom::CustomGroups custom_calls;
  std::unordered_map<NodeId, std::unordered_map<std::size_t, ValueTangent>> custom_results;
  // The pairs of each scan differentiated so far, by source group: one derivative scan
  // serves both nodes of a group.
  std::unordered_map<NodeId, ScanJvpPairs> scan_results;
  // The forward-over-reverse groups made so far for ForiVjp and ScanVjp source groups.
  LoopVjpJvpGroups loop_vjp_groups;

  // The pair of a source operand. Operands of emitted nodes are always emitted and come
  // first, so a missing entry is an internal error.
  const ValueTangent& pair(NodeId source_id) const {
    MORVEX_ASSERT(source_id < pairs.size() && pairs[source_id].value != kAbsentNode,
                  format("source node {} has no value in the graph being built", source_id));
    return pairs[source_id];
  }
  NodeId value(NodeId source_id) const { return pair(source_id).value; }
  NodeId tangent(NodeId source_id) const { return pair(source_id).tangent; }
};

// Whether the tangents of the requested outputs read the tangent of source node `id`.
bool tangent_is_read(JvpState& state, NodeId id);

// Whether source node `id` depends on a seeded input that a derivative reaches.
inline bool reaches_derivative(const JvpState& state, NodeId id) {
  return state.unreached == nullptr ? state.active[id] : state.reached[id];
}

// The tangent rule of a custom call (custom_call_rules.cpp): the first reachable member met
// appends the call again over the new operand values, one Custom node per reachable
// member, and, when an operand is active, splices the rule's tangent graph for the
// tangents (zeros otherwise, the rule's graphs unused); later members read the result.
Result<ValueTangent> custom_jvp(JvpState& state, const ops::Custom& call);

// Runs the tangent rule of a reachable source node other than an input: appends its value
// and tangent nodes to the new graph and returns their ids.
Result<ValueTangent> jvp_rule(JvpState& state, const TensorNode& node);

}  // namespace morvex::autodiff
