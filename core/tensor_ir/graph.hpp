// The tensor graph: a list of typed nodes in which a node's position is its id, and a
// map from input names to input nodes.
//
// Both containers are shared and copy-on-write: copying a `TensorIr` copies two
// references, so a copy is an O(1) snapshot, and the first append to a graph whose
// container is also held elsewhere copies that container first. Nodes are only ever
// appended; rewrites build new graphs. Every operand id is smaller than its user's id,
// so forward passes walk ids upward and reverse passes downward.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensor_ir/op.hpp"

namespace morvex {

struct TensorNode {
  TensorOp op;
  Shape shape;
  TensorDType dtype;
  // Set for values that stem from Python numbers and have not met a typed tensor yet.
  bool weak = false;
};

std::string debug_string(const TensorNode& node);

using NodeList = std::vector<TensorNode>;
using InputMap = std::unordered_map<std::string, NodeId>;

class TensorIr {
 public:
  // An empty graph.
  TensorIr();

  // The IR listing: one line per node in id order, joined by line feeds.
  std::string lower_text() const;
  // The graph as a StableHLO module returning `output`; fails on the first node outside
  // the exported subset (inputs, convert, add, multiply, tanh, pow).
  Result<std::string> stablehlo_text(NodeId output) const;

  const NodeList& nodes() const { return *nodes_; }
  const InputMap& input_nodes() const { return *input_nodes_; }
  std::size_t node_count() const { return nodes_->size(); }

  // The containers themselves, for holders that keep a snapshot (plans).
  std::shared_ptr<const NodeList> shared_nodes() const { return nodes_; }
  std::shared_ptr<const InputMap> shared_input_nodes() const { return input_nodes_; }

  // Appends a node as given and returns its id. No checks: the builders validate
  // operands and types before they call this.
  NodeId append_node(TensorNode node);
  // Binds an input name to a node id (replacing an earlier binding of the name).
  void bind_input(std::string name, NodeId id);

 private:
  std::shared_ptr<NodeList> nodes_;
  std::shared_ptr<InputMap> input_nodes_;
};

std::string debug_string(const TensorIr& graph);

}  // namespace morvex
