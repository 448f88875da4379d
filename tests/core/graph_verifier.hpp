// The test-side graph verifier, run after every transform under test.
//
// It checks the invariants every pass may assume: each operand id is below its user's id,
// and each node's shape, dtype and weak flag are exactly what the type rules (the
// builders' own, infer_type.hpp) derive from its operands. A failure names the first bad
// node and shows the listing lines around it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/format.hpp"
#include "tensor_ir/graph.hpp"
#include "tensor_ir/infer_type.hpp"
#include "tensor_ir/listing.hpp"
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
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult graph_verified(const TensorIr& graph) { return graph_verified(graph.nodes()); }

}  // namespace morvex::test
