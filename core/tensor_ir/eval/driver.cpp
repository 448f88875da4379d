// The evaluator's driver: the walk over a node list, value lifetimes and the entry points.
#include "support/format.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/eval/region_nodes.hpp"

namespace morvex {

namespace {

// The region payload's group, for the kinds whose results are several nodes of a group.
std::optional<NodeId> grouped_region(const TensorOp& op) {
  const auto* region = std::get_if<ops::Region>(&op);
  if (region == nullptr) return std::nullopt;
  return region->node->group();
}

// One reading of `id` is done: the value goes when it was the last and was not requested.
void release_one_use(TensorForwardLastUses& state, ValueTable& values, NodeId id) {
  if (id >= state.remaining_uses.size()) return;
  std::size_t& uses = state.remaining_uses[id];
  MORVEX_ASSERT(uses > 0, "a value is read more often than its readers were counted");
  if (--uses == 0 && !state.keep[id] && id < values.size()) values[id].reset();
}

// A value nobody reads and nobody asked for goes as soon as it is made.
void release_if_unread(const TensorForwardLastUses& state, ValueTable& values, NodeId id) {
  if (id < state.remaining_uses.size() && state.remaining_uses[id] == 0 && !state.keep[id] &&
      id < values.size()) {
    values[id].reset();
  }
}

// Converts a node's value to the node's dtype; most values already have it, and those
// are only relabelled.
void convert_for_store(DynamicTensor& value, const TensorNode& node) {
  if (value.storage.kind() != storage_kind_of(node.dtype)) {
    value.storage = std::move(value.storage).into_dtype(node.dtype);
  }
  value.dtype = node.dtype;
}

}  // namespace

TensorForwardLastUses TensorForwardLastUses::build(const NodeList& nodes, std::span<const NodeId> outputs) {
  const std::size_t n = nodes.size();
  TensorForwardLastUses state;
  state.remaining_uses.assign(n, 0);
  state.keep.assign(n, false);
  for (NodeId id = 0; id < n; ++id) {
    // An operand used twice by one node counts twice.
    for_each_operand(nodes[id].op, [&](NodeId x) {
      if (x < n) ++state.remaining_uses[x];
    });
    if (const std::optional<NodeId> group = grouped_region(nodes[id].op)) state.group_last_node[*group] = id;
  }
  for (const NodeId output : outputs) {
    if (output < n) state.keep[output] = true;
  }
  return state;
}

void release_consumed_values(TensorForwardLastUses& state, ValueTable& values, NodeId id,
                             std::span<const NodeId> consumed) {
  for (const NodeId x : consumed) release_one_use(state, values, x);
  release_if_unread(state, values, id);
}

Result<ValueTable> evaluate_tensor_nodes_fused(const NodeList& nodes, const TensorInputs& inputs,
                                               std::optional<std::span<const NodeId>> outputs,
                                               const CpuFusionPlan* fusion) {
  const std::size_t n = nodes.size();
  ValueTable values;
  values.reserve(n);
  std::optional<TensorForwardLastUses> state;
  if (outputs) state = TensorForwardLastUses::build(nodes, *outputs);
  eval_detail::RegionGroupCaches caches;

  for (NodeId i = 0; i < n; ++i) {
    const TensorNode& node = nodes[i];
    if (fusion != nullptr && i < fusion->roles.size()) {
      const FusionRole& role = fusion->roles[i];
      if (role.kind == FusionRoleKind::Member) {
        values.emplace_back();
        continue;
      }
      if (role.kind == FusionRoleKind::Root) {
        MORVEX_ASSERT(role.region < fusion->regions.size(), "a fusion root names a region that does not exist");
        const FusedRegion& region = fusion->regions[role.region];
        std::optional<DynamicTensor> value = MORVEX_TRY(region.program.evaluate(values));
        if (!value) {
          // The NaN watch gave up: results must not depend on fusion, so the whole list
          // is evaluated again node by node, after this walk's values and group results
          // are dropped.
          ValueTable().swap(values);
          caches = eval_detail::RegionGroupCaches();
          return evaluate_tensor_nodes_fused(nodes, inputs, outputs, nullptr);
        }
        values.push_back(std::move(*value));
        if (state) release_consumed_values(*state, values, i, region.consumed);
        continue;
      }
    }

    std::optional<DynamicTensor> value;
    if (state) value = MORVEX_TRY(eval_detail::reuse_forward(nodes, i, values, *state));
    if (!value) value = MORVEX_TRY(eval_detail::evaluate_operation(nodes, i, values, inputs, caches));
    convert_for_store(*value, node);
    values.push_back(std::move(value));
    if (state) {
      for_each_operand(node.op, [&](NodeId x) { release_one_use(*state, values, x); });
      release_if_unread(*state, values, i);
      // A group's result is kept until its last node has taken its part.
      const std::optional<NodeId> group = grouped_region(node.op);
      if (group && state->group_last_node.at(*group) == i) caches.release(*group);
    }
  }
  return values;
}

Result<DynamicTensor> evaluate(const TensorIr& graph, NodeId id, const TensorInputs& inputs) {
  if (id >= graph.node_count()) return fail(format("node {} does not exist", id));
  ValueTable values = MORVEX_TRY(evaluate_tensor_nodes_fused(graph.nodes(), inputs, std::nullopt, nullptr));
  for (NodeId k = 0; k < values.size(); ++k) {
    if (!values[k]) return fail(format("node {} has no evaluated value", k));
  }
  if (id >= values.size()) return fail(format("output node {} has no value", id));
  return *values[id];
}

Result<DynamicTensor> execute_cpu(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  const NodeId output = plan.output_node_id;
  ValueTable values = MORVEX_TRY(evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::span<const NodeId>(&output, 1),
                                                             plan.cpu_fusion.get()));
  if (output >= values.size() || !values[output]) return fail(format("output node {} has no value", output));
  return std::move(*values[output]);
}

Result<std::vector<DynamicTensor>> evaluate_many(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  ValueTable values =
      MORVEX_TRY(evaluate_tensor_nodes_fused(*plan.nodes, inputs, plan.output_node_ids, plan.cpu_fusion.get()));
  // Requests of each id still to be served: all but the last get a copy sharing storage.
  std::vector<std::size_t> pending(values.size(), 0);
  for (const NodeId id : plan.output_node_ids) {
    if (id < values.size()) ++pending[id];
  }
  std::vector<DynamicTensor> results;
  results.reserve(plan.output_node_ids.size());
  for (const NodeId id : plan.output_node_ids) {
    if (id >= values.size() || !values[id]) return fail(format("output node {} has no value", id));
    if (--pending[id] > 0) {
      results.push_back(*values[id]);
    } else {
      results.push_back(std::move(*values[id]));
      values[id].reset();
    }
  }
  return results;
}

}  // namespace morvex
