// The working state of one reverse-mode run, which the driver (vjp.cpp) owns and lends to
// the re-emission (reemit.cpp) and to the cotangent rules (vjp_rules.cpp).
#pragma once

#include <unordered_map>
#include <unordered_set>

#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/custom/custom_calls.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

struct VjpState {
  explicit VjpState(const TensorIr& source_graph)
      : source(source_graph), slots(source_graph.node_count()),
        custom_calls(custom::custom_groups(source_graph.nodes())) {
    values.reserve(source_graph.node_count());
  }

  const TensorIr& source;
  // The graph being built.
  TensorIr graph;
  // The id table, filled in ascending source id order.
  IdTable values;
  // The cotangent accumulated for each source node.
  CotangentSlots slots;
  // The two results of every re-emitted scan, by source group.
  std::unordered_map<NodeId, ScanResults> scan_results;
  // New group ids of the copied derivative loop nodes, by source group.
  GroupMap region_groups;
  // The source scan groups the sweep has differentiated, and the ForiVjp and ScanVjp
  // groups (one set for both kinds).
  std::unordered_set<NodeId> scan_handled;
  std::unordered_set<NodeId> loop_vjp_handled;
  // The custom calls of the source graph; the forward values of each call re-emitted so
  // far (its rule's outputs, then its residuals), by source group; the calls the sweep has
  // differentiated.
  custom::CustomGroups custom_calls;
  std::unordered_map<NodeId, std::vector<NodeId>> custom_forward;
  std::unordered_set<NodeId> custom_handled;
  // The inputs whose gradients are wanted; all when null.
  const InputNames* wanted = nullptr;
  // Inputs whose gradients are made although no derivative of the caller reaches them (the
  // inputs of a conditional's branch bound to values that depend on no wanted input); none
  // when null.
  const InputNames* unreached = nullptr;
  // Per source node, whether it depends on a wanted input that is not unreached: computed
  // on first need (a custom call that serves no derivative asks, and a conditional), empty
  // until then.
  std::vector<bool> active;

  // x' for a source operand x: the new id of its value. Operands of kept nodes are always
  // kept, so a missing entry is an internal error.
  NodeId value(NodeId source_id) const {
    MORVEX_ASSERT(source_id < values.size() && values[source_id] != kAbsentNode,
                  format("source node {} has no value in the graph being built", source_id));
    return values[source_id];
  }
  const TensorNode& source_node(NodeId id) const { return source.nodes()[id]; }
};

// The refusal of the forward-over-reverse loop kinds, which reverse mode never
// differentiates: "symbolic VJP through a Fori VJP JVP result is not implemented".
inline std::string refused_region_vjp(RegionKindCode kind) {
  return format("symbolic VJP through a {} result is not implemented", region_kind_display_name(kind));
}

// Whether source node `id` depends on a wanted input that a derivative reaches.
bool depends_on_wanted_input(VjpState& state, NodeId id);

// Appends the re-emission of a kept source node (or, for a later member of a scan, finds
// the node its group made) and returns its new id.
Result<NodeId> reemit_node(VjpState& state, const TensorNode& node);

// A custom call node re-emitted: the first member of its group met splices the rule's
// forward graph over the call's new operands, and every member takes the forward value of
// its output (custom_call_rules.cpp).
Result<NodeId> reemit_custom(VjpState& state, const ops::Custom& call);

// The cotangent rule of a custom call: the first member visited splices the rule's
// backward graph over the call's residuals and the cotangents of all its outputs (zeros
// for an output without one) and accumulates the operands' cotangents; later members add
// nothing. The primal nodes the call wraps receive no cotangent from it.
Result<void> custom_vjp(VjpState& state, const ops::Custom& call);

// Runs the cotangent rule of source node `id`, whose accumulated cotangent is `g`: appends
// its derivative nodes and accumulates its operands' contributions into their slots.
Result<void> vjp_rule(VjpState& state, NodeId id, const TensorNode& node, NodeId g);

}  // namespace morvex::autodiff
