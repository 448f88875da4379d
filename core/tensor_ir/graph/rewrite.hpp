// Shared machinery of the transforms that build a new graph from an old one: rebuilding
// an operation with translated operand ids, the old-to-new id table of pruning,
// reachability from outputs, pruning with dense renumbering and the input map of a
// node list. Splicing one graph into another is `TensorIr::push_spliced` and
// `TensorIr::inline_graph` (graph/graph.hpp).
//
// Nothing here recurses: graph walks keep an explicit stack, so the depth of a graph is
// bounded by memory, not by the native stack.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/graph_messages.hpp"

namespace morvex {

// A translation of old node ids to new ones; nothing means the id has no new node.
template <class F>
concept NodeIdLookup = requires(F& lookup, NodeId id) {
  { lookup(id) } -> std::convertible_to<std::optional<NodeId>>;
};

// `op` rebuilt with every operand id passed through `lookup`, in operand order. The first
// id without a translation fails the call ("node {} is missing from execution plan
// remap"); nothing partial is returned. Constants, index lists and custom rules are
// shared with `op`; lists and region payloads are copied; a custom call's or region's
// `group` is kept as it was.
template <NodeIdLookup Lookup>
Result<TensorOp> remap_tensor_op(const TensorOp& op, Lookup&& lookup) {
  TensorOp out = op;
  std::optional<NodeId> missing;
  for_each_operand(out, [&](NodeId& id) {
    if (missing) return;
    if (const std::optional<NodeId> found = lookup(id)) {
      id = *found;
    } else {
      missing = id;
    }
  });
  if (missing) return fail(graph_messages::missing_from_remap(*missing));
  return out;
}

// Old node id -> new node id. Dense (one entry per old id) when many entries are
// expected, sparse (a hash map) when fewer than half of the old nodes will have one, so
// that pruning a large graph down to a small program costs memory in proportion to what
// survives.
class TensorNodeRemap {
 public:
  // The dense form's mark of an id without entry.
  static constexpr NodeId kAbsent = std::numeric_limits<NodeId>::max();

  TensorNodeRemap(std::size_t node_count, std::size_t expected_entries);

  bool is_sparse() const { return sparse_; }
  std::optional<NodeId> get(NodeId old_id) const;
  // Records (or replaces) the new id of `old_id`, which must be below the node count
  // given at creation.
  void insert(NodeId old_id, NodeId new_id);

  std::optional<NodeId> operator()(NodeId old_id) const { return get(old_id); }

 private:
  bool sparse_;
  std::vector<NodeId> dense_;
  std::unordered_map<NodeId, NodeId> map_;
};

// One flag per node: set for every output and every node an output reaches through
// operand edges. Output ids must be below the node count (callers check it and report
// their own message).
std::vector<bool> tensor_output_reachability(const NodeList& nodes, std::span<const NodeId> outputs);

struct PrunedTensorNodes {
  NodeList nodes;
  std::vector<NodeId> outputs;  // in request order, duplicates kept
};

// Keeps exactly the nodes the outputs reach, in their old order, renumbered densely
// from 0, and translates the outputs.
Result<PrunedTensorNodes> prune_unreachable_tensor_nodes(const NodeList& nodes,
                                                         std::span<const NodeId> outputs);

// Every `Input` node's name bound to its id; of two inputs with one name the later wins.
InputMap tensor_input_nodes(const NodeList& nodes);

}  // namespace morvex
