// The working state of one forward-mode run, which the driver (jvp.cpp) owns and lends to
// the tangent rules (jvp_rules.cpp).
#pragma once

#include <vector>

#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/graph.hpp"

namespace morvex::autodiff {

struct JvpState {
  explicit JvpState(const TensorIr& source_graph) : source(source_graph) {
    pairs.reserve(source_graph.node_count());
  }

  const TensorIr& source;
  // The graph being built.
  TensorIr graph;
  // The pair table: for every source id below the one being processed, its value and
  // tangent in `graph`, or `kAbsentNode` twice for a node no output reaches.
  std::vector<ValueTangent> pairs;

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

// Runs the tangent rule of a reachable source node other than an input: appends its value
// and tangent nodes to the new graph and returns their ids.
Result<ValueTangent> jvp_rule(JvpState& state, const TensorNode& node);

}  // namespace morvex::autodiff
