#include "tensor_ir/graph/rewrite.hpp"

#include "support/format.hpp"

namespace morvex {

using namespace graph_messages;

namespace {

// Sets the flag of every node that `roots` reach, walking with an explicit stack.
// Returns the first id met that is not a node; the flags are then incomplete.
std::optional<NodeId> mark_reachable(const NodeList& nodes, std::span<const NodeId> roots,
                                     std::vector<bool>& flags) {
  std::vector<NodeId> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (id >= nodes.size()) return id;
    if (flags[id]) continue;
    flags[id] = true;
    for_each_operand(nodes[id].op, [&](NodeId operand) { stack.push_back(operand); });
  }
  return std::nullopt;
}

Result<std::vector<bool>> checked_reachability(const NodeList& nodes, std::span<const NodeId> roots) {
  std::vector<bool> flags(nodes.size(), false);
  if (const std::optional<NodeId> bad = mark_reachable(nodes, roots, flags)) {
    return fail(missing_node(*bad));
  }
  return flags;
}

std::string binding_mismatch(std::string_view name, const TensorNode& input, NodeId caller_id,
                             const TensorNode& bound) {
  return format(
      "inline binds callee input {} ({}{}) to node {} ({}{}); the shape and dtype must match",
      quoted_name(name), input.dtype, input.shape, caller_id, bound.dtype, bound.shape);
}

}  // namespace

TensorNodeRemap::TensorNodeRemap(std::size_t node_count, std::size_t expected_entries)
    // Sparse exactly when twice the expected count is below the node count, written so
    // that it cannot overflow.
    : sparse_(expected_entries < node_count && expected_entries < node_count - expected_entries) {
  if (sparse_) {
    map_.reserve(expected_entries);
  } else {
    dense_.assign(node_count, kAbsent);
  }
}

std::optional<NodeId> TensorNodeRemap::get(NodeId old_id) const {
  if (sparse_) {
    const auto it = map_.find(old_id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  if (old_id >= dense_.size() || dense_[old_id] == kAbsent) return std::nullopt;
  return dense_[old_id];
}

void TensorNodeRemap::insert(NodeId old_id, NodeId new_id) {
  if (sparse_) {
    map_.insert_or_assign(old_id, new_id);
    return;
  }
  MORVEX_ASSERT(old_id < dense_.size(),
                format("node remap entry {} beyond its {} nodes", old_id, dense_.size()));
  dense_[old_id] = new_id;
}

std::vector<bool> tensor_output_reachability(const NodeList& nodes, std::span<const NodeId> outputs) {
  std::vector<bool> flags(nodes.size(), false);
  const std::optional<NodeId> bad = mark_reachable(nodes, outputs, flags);
  MORVEX_ASSERT(!bad, format("reachability reached node {} of a list of {}", bad.value_or(0),
                             nodes.size()));
  return flags;
}

Result<std::vector<bool>> TensorIr::reachable_from(std::span<const NodeId> roots) const {
  return checked_reachability(nodes(), roots);
}

Result<PrunedTensorNodes> prune_unreachable_tensor_nodes(const NodeList& nodes,
                                                         std::span<const NodeId> outputs) {
  for (const NodeId output : outputs) {
    if (output >= nodes.size()) return fail(format("execution plan output node {} is missing", output));
  }
  const std::vector<bool> reachable = tensor_output_reachability(nodes, outputs);
  std::size_t kept = 0;
  for (const bool flag : reachable) kept += flag ? 1 : 0;

  TensorNodeRemap remap(nodes.size(), kept);
  PrunedTensorNodes out;
  out.nodes.reserve(kept);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (!reachable[id]) continue;
    remap.insert(id, out.nodes.size());
    const TensorNode& node = nodes[id];
    TensorOp op = MORVEX_TRY(remap_tensor_op(node.op, remap));
    out.nodes.push_back(TensorNode{std::move(op), node.shape, node.dtype, node.weak});
  }
  out.outputs.reserve(outputs.size());
  for (const NodeId output : outputs) {
    const std::optional<NodeId> id = remap.get(output);
    if (!id) return fail(format("execution plan output node {} is unreachable", output));
    out.outputs.push_back(*id);
  }
  return out;
}

InputMap tensor_input_nodes(const NodeList& nodes) {
  InputMap inputs;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (const auto* input = std::get_if<ops::Input>(&nodes[id].op)) {
      inputs.insert_or_assign(input->name, id);
    }
  }
  return inputs;
}

Result<NodeId> TensorIr::push_spliced(const TensorNode& source, const SpliceIdMap& ids,
                                      SpliceGroupMap& groups) {
  // Everything is read from `source` before the append, which may move it when it belongs
  // to this very graph.
  Shape shape = source.shape;
  TensorOp op = MORVEX_TRY(remap_tensor_op(source.op, [&](NodeId id) -> std::optional<NodeId> {
    const auto it = ids.find(id);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }));

  // The first spliced member of a callee group names the group in this graph; later
  // members join it.
  for_each_group(op, [&](NodeId& group) { group = groups.try_emplace(group, node_count()).first->second; });
  return push_node(std::move(op), std::move(shape), source.dtype, source.weak);
}

Result<std::vector<NodeId>> TensorIr::inline_graph(const TensorIr& callee, const InlineBindings& bindings,
                                                   std::span<const NodeId> outputs) {
  // A snapshot of the callee's nodes: when the callee is this graph, appending copies the
  // list instead of moving the nodes being read.
  const std::shared_ptr<const NodeList> callee_nodes = callee.shared_nodes();
  const NodeList& source = *callee_nodes;

  const InputMap callee_inputs = tensor_input_nodes(source);
  for (const auto& [name, caller_id] : bindings) {
    const auto input = callee_inputs.find(name);
    if (input == callee_inputs.end()) {
      return fail(format("inline binds {}, which is not a callee input", quoted_name(name)));
    }
    const TensorNode& bound = *MORVEX_TRY(node(caller_id));
    const TensorNode& declared = source[input->second];
    if (bound.shape != declared.shape || bound.dtype != declared.dtype) {
      return fail(binding_mismatch(name, declared, caller_id, bound));
    }
  }

  const std::vector<bool> reached = MORVEX_TRY(checked_reachability(source, outputs));
  SpliceIdMap ids;
  SpliceGroupMap groups;
  for (NodeId id = 0; id < source.size(); ++id) {
    if (!reached[id]) continue;
    const TensorNode& callee_node = source[id];
    if (const auto* input = std::get_if<ops::Input>(&callee_node.op)) {
      const auto binding = bindings.find(input->name);
      if (binding == bindings.end()) {
        return fail(format("inline leaves callee input {} unbound", quoted_name(input->name)));
      }
      // The binding was checked against the last input of this name; an earlier input
      // of the same name may have another type.
      const TensorNode& bound = nodes()[binding->second];
      if (bound.shape != callee_node.shape || bound.dtype != callee_node.dtype) {
        return fail(binding_mismatch(input->name, callee_node, binding->second, bound));
      }
      ids.emplace(id, binding->second);
      continue;
    }
    ids.emplace(id, MORVEX_TRY(push_spliced(callee_node, ids, groups)));
  }

  std::vector<NodeId> result;
  result.reserve(outputs.size());
  for (const NodeId output : outputs) result.push_back(ids.at(output));
  return result;
}

}  // namespace morvex
