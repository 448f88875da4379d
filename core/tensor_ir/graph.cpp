/*
 * Implements the copy-on-write storage of `TensorIr` and its debug text. `unshared` gives a
 * mutation a container that no other graph holds, so `append_node` and `bind_input` never change a
 * snapshot kept by a copy.
 */
#include "tensor_ir/graph.hpp"

#include "support/format.hpp"

namespace morvex {

namespace {
template <class T>
T& unshared(std::shared_ptr<T>& shared) {
  // A count of 1 means this graph is the sole holder. After copying a graph, both copies hold a
  // count of 2, so the first append on either one clones the list.
  if (shared.use_count() != 1) shared = std::make_shared<T>(*shared);
  return *shared;
}
}  // namespace

TensorIr::TensorIr()
    : nodes_(std::make_shared<NodeList>()), input_nodes_(std::make_shared<InputMap>()) {}

NodeId TensorIr::append_node(TensorNode node) {
  NodeList& nodes = unshared(nodes_);
  nodes.push_back(std::move(node));
  // The new node is the last element, so a list of size 3 after the push yields id 2.
  return nodes.size() - 1;
}

void TensorIr::bind_input(std::string name, NodeId id) {
  unshared(input_nodes_).insert_or_assign(std::move(name), id);
}

std::string debug_string(const TensorNode& node) {
  return format("TensorNode { op: {}, shape: {}, dtype: {}, weak: {} }", debug_string(node.op),
                node.shape, dtype_debug_name(node.dtype), node.weak);
}

std::string debug_string(const TensorIr& graph) {
  std::string out = "TensorIr { nodes: [";
  for (std::size_t i = 0; i < graph.node_count(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(graph.nodes()[i]);
  }
  out += "], input_nodes: {";
  bool first = true;
  // `std::unordered_map` iterates in an unspecified order, so the order of the input bindings in
  // this text is not fixed.
  for (const auto& [name, id] : graph.input_nodes()) {
    if (!first) out += ", ";
    first = false;
    out += format("{}: {}", quoted_name(name), id);
  }
  out += "} }";
  return out;
}

}  // namespace morvex
