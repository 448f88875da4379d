// Custom rule calls in graphs: one call is a group of Custom nodes, one per primal output,
// each holding the node that computes its output (the primal computation, spliced by the
// caller beforehand), the call's operands, the shared rule, its output index and the
// group id, which is the id of the call's first node.
//
// The differentiation transforms find the groups again (`custom_groups`) and splice the
// rule's graphs instead of differentiating the primal nodes; the tracing front end asks
// which mode a graph's rules prefer.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/custom/custom_rule.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::custom {

// One node of a call group: its output index and a node id (the Custom node in a group
// listing, the value node when a group is appended).
struct CustomMember {
  std::size_t output;
  NodeId node;

  bool operator==(const CustomMember&) const = default;
};

// Group id -> its Custom nodes in increasing id order, groups in increasing id order.
using CustomGroups = std::map<NodeId, std::vector<CustomMember>>;

// Checks the call (`TensorCustomRule::check_call`) and appends one Custom node per value,
// output i computed by values[i]; the ids of the new nodes in output order.
Result<std::vector<NodeId>> custom(TensorIr& graph, const std::shared_ptr<const TensorCustomRule>& rule,
                                   std::span<const NodeId> values, std::span<const NodeId> operands);

// Appends one Custom node per member (output index, value node), in order, each with its
// value node's shape, dtype and weak flag; the group id is the graph's node count before
// the first append. Checks only that each value node exists ("node {} does not exist";
// the members appended before it stay).
Result<std::vector<NodeId>> push_custom_group(TensorIr& graph, const CustomRuleHandle& rule,
                                              std::span<const CustomMember> members,
                                              std::span<const NodeId> operands);

// The call groups of the Custom nodes of `nodes`.
CustomGroups custom_groups(const NodeList& nodes);

// Whether some Custom node of `nodes`, or of a body plan of one of their region nodes (at
// any depth), calls a rule that prefers reverse mode.
bool nodes_prefer_reverse(const NodeList& nodes);
bool prefers_reverse_mode(const TensorIr& graph);

// Whether some Custom node among the graph's own nodes (region bodies are not searched)
// calls a rule without a tangent graph.
bool has_reverse_only_custom_rule(const TensorIr& graph);

}  // namespace morvex::custom
