/*
 * Builds and inspects custom-call nodes in a tensor graph. custom checks a call against its rule
 * and numbers the values as outputs 0 to n-1. push_custom_group then appends one Custom node per
 * member, and all of them carry a group id equal to the node count before the first push.
 * custom_groups collects those nodes back by that id, and the reverse-mode queries scan Custom
 * nodes for flags of their rules.
 */
#include "tensor_ir/custom/custom_calls.hpp"

#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::custom {

Result<std::vector<NodeId>> custom(TensorIr& graph, const std::shared_ptr<const TensorCustomRule>& rule,
                                   std::span<const NodeId> values, std::span<const NodeId> operands) {
  MORVEX_ASSERT(rule != nullptr, "custom call without a rule");
  // A failed check returns its error before any node is pushed, so the graph is left unchanged.
  MORVEX_TRY(rule->check_call(graph, values, operands));
  std::vector<CustomMember> members;
  members.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) members.push_back({i, values[i]});
  return push_custom_group(graph, rule, members, operands);
}

Result<std::vector<NodeId>> push_custom_group(TensorIr& graph, const CustomRuleHandle& rule,
                                              std::span<const CustomMember> members,
                                              std::span<const NodeId> operands) {
  // This is read once, before the loop, so every member shares one id. For example, three members
  // pushed onto a 10-node graph all carry group 10.
  const NodeId group = graph.node_count();
  std::vector<NodeId> ids;
  ids.reserve(members.size());
  for (const CustomMember& member : members) {
    // If a member's value node is missing, the error returns at once, and nodes already pushed for
    // earlier members stay in the graph.
    const TensorNode* value = MORVEX_TRY(graph.node(member.node));
    Shape shape = value->shape;
    const TensorDType dtype = value->dtype;
    const bool weak = value->weak;
    ids.push_back(
        graph.push_node(ops::Custom{member.node, std::vector<NodeId>(operands.begin(), operands.end()), rule,
                                    member.output, group},
                        std::move(shape), dtype, weak));
  }
  return ids;
}

CustomGroups custom_groups(const NodeList& nodes) {
  CustomGroups groups;
  // Within a group, the pairs of output index and node id come in ascending node-id order.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (const auto* call = std::get_if<ops::Custom>(&nodes[id].op))
      groups[call->group].push_back({call->output, id});
  }
  return groups;
}

bool nodes_prefer_reverse(const NodeList& nodes) {
  // The node lists still to search: the graph's, then the bodies of its region nodes.
  std::vector<const NodeList*> pending{&nodes};
  // Region bodies are queued while their list is scanned and are searched after it. The first
  // Custom rule with prefer_reverse ends the whole search.
  while (!pending.empty()) {
    const NodeList& list = *pending.back();
    pending.pop_back();
    for (const TensorNode& node : list) {
      if (const auto* call = std::get_if<ops::Custom>(&node.op)) {
        if (rule_of(call->rule).prefer_reverse) return true;
      } else if (const auto* region = std::get_if<ops::Region>(&node.op)) {
        for (const TensorExecutionPlan* body : regions::regions(*region->node))
          pending.push_back(body->nodes.get());
      }
    }
  }
  return false;
}

bool prefers_reverse_mode(const TensorIr& graph) { return nodes_prefer_reverse(graph.nodes()); }

bool has_reverse_only_custom_rule(const TensorIr& graph) {
  for (const TensorNode& node : graph.nodes()) {
    const auto* call = std::get_if<ops::Custom>(&node.op);
    // Unlike prefers_reverse_mode, this scans only the top-level node list and never enters region
    // bodies.
    if (call != nullptr && !rule_of(call->rule).tangent) return true;
  }
  return false;
}

}  // namespace morvex::custom
