// The test-side graph verifier, run after every transform under test.
//
// It checks the invariants every pass may assume: each operand id is below its user's id,
// and each node's shape, dtype and weak flag are exactly what the type rules (the
// builders' own, graph/infer_type.hpp) derive from its operands. A failure names the first bad
// node and shows the listing lines around it.
//
// And two facts of grouped nodes (the results of one loop derivative, scan or custom call,
// stored as one node per result), on which the evaluator's per-group results and the
// reverse sweep's once-per-group handling rely:
// - a group's id is the id of its first member, and all members of a group read the same
//   operands, so no two operations of one kind share a group id;
// - no node that reads a member lies between the group's first and last member.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/infer_type.hpp"
#include "tensor_ir/graph/listing.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::test {

// Listing lines of the nodes within `radius` of `id`, the bad one marked.
inline std::string listing_around(const NodeList& nodes, NodeId id, std::size_t radius = 3) {
  const NodeId first = id > radius ? id - radius : 0;
  const NodeId last = std::min(nodes.size(), id + radius + 1);
  std::string text;
  for (NodeId k = first; k < last; ++k) {
    text += k == id ? "  > " : "    ";
    text += lower_node_line(k, nodes[k], regions::lower_text);
    text += '\n';
  }
  return text;
}

inline std::string describe(const NodeType& type) {
  return format("{} {}{}", type.dtype, type.shape, type.weak ? " weak" : "");
}

// The members of every group, by (kind, group id), in id order. The kind is the region
// kind of a region node and one past the last region kind for a custom call.
inline std::map<std::pair<std::size_t, NodeId>, std::vector<NodeId>> group_members(const NodeList& nodes) {
  std::map<std::pair<std::size_t, NodeId>, std::vector<NodeId>> groups;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorOp& op = nodes[id].op;
    const auto* region = std::get_if<ops::Region>(&op);
    const std::size_t kind = region != nullptr ? static_cast<std::size_t>(region->node->code())
                                               : std::variant_size_v<RegionKind>;
    for_each_group(op, [&](NodeId group) { groups[{kind, group}].push_back(id); });
  }
  return groups;
}

// What every member of one group reads: the operand list of a custom call (each member
// also reads its own output's primal value), every operand of a region node.
inline std::vector<NodeId> group_operands(const TensorOp& op) {
  if (const auto* call = std::get_if<ops::Custom>(&op)) return call->operands;
  return tensor_op_inputs(op);
}

inline ::testing::AssertionResult groups_verified(const NodeList& nodes) {
  for (const auto& [key, members] : group_members(nodes)) {
    const NodeId group = key.second;
    const NodeId first = members.front();
    std::string problem;
    if (group != first) {
      problem = format("is the first member of group {}, which is not named after it", group);
    }
    const std::vector<NodeId> operands = group_operands(nodes[first].op);
    for (const NodeId member : members) {
      if (problem.empty() && group_operands(nodes[member].op) != operands) {
        problem = format("shares group {} with node {} but reads other operands", group, member);
      }
    }
    for (NodeId id = first + 1; problem.empty() && id < members.back(); ++id) {
      if (std::ranges::binary_search(members, id)) continue;
      for (const NodeId operand : tensor_op_inputs(nodes[id].op)) {
        if (std::ranges::binary_search(members, operand)) {
          problem = format("starts group {}, whose member {} is read by node {} before the group's last member {}",
                           group, operand, id, members.back());
          break;
        }
      }
    }
    if (!problem.empty()) {
      return ::testing::AssertionFailure() << "node " << first << " " << problem << "\n"
                                           << listing_around(nodes, first, std::min<std::size_t>(members.back() - first + 3, 12));
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult graph_verified(const NodeList& nodes) {
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    std::string problem;
    for (const NodeId operand : tensor_op_inputs(node.op)) {
      if (operand >= id && problem.empty()) problem = format("reads node {}, which does not precede it", operand);
    }
    if (problem.empty()) {
      const Result<NodeType> derived = infer_type(nodes, node.op, node);
      const NodeType held{node.shape, node.dtype, node.weak};
      if (!derived) {
        problem = format("breaks the type rules: {}", derived.error());
      } else if (*derived != held) {
        problem = format("is {}, but its operands make it {}", describe(held), describe(*derived));
      }
    }
    if (!problem.empty()) {
      return ::testing::AssertionFailure() << "node " << id << " " << problem << "\n" << listing_around(nodes, id);
    }
  }
  return groups_verified(nodes);
}

inline ::testing::AssertionResult graph_verified(const TensorIr& graph) { return graph_verified(graph.nodes()); }

}  // namespace morvex::test
