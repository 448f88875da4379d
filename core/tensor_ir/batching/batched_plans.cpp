// Re-tracing a compiled body for a batch, and the loop body on top of it.
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/batching/region_batching.hpp"

namespace morvex::region_batching {

namespace {

using batching::BatchedBindings;
using batching::BatchedValue;

// The batched plan has exactly the source plan's input names.
bool same_input_names(const TensorExecutionPlan& source, const TensorExecutionPlan& batched) {
  if (batched.input_nodes->size() != source.input_nodes->size()) return false;
  for (const auto& entry : *source.input_nodes) {
    if (!batched.input_nodes->contains(entry.first)) return false;
  }
  return true;
}

}  // namespace

Result<BatchedPlan, BatchingError> batch_region_plan(const TensorExecutionPlan& plan,
                                                     const MappedNames& mapped_names, std::size_t batch,
                                                     const std::vector<bool>& force_mapped) {
  // The inputs are declared in the plan's node order, each with its batched shape when
  // its name is mapped.
  TensorIr graph;
  BatchedBindings bindings;
  for (const TensorNode& node : *plan.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input == nullptr) continue;
    const bool mapped = mapped_names.contains(input->name);
    Shape shape = mapped ? batching::batched_shape(batch, node.shape) : node.shape;
    const NodeId id = MORVEX_TRY(graph.input_typed(input->name, std::move(shape), node.dtype));
    bindings.insert_or_assign(input->name, BatchedValue{id, mapped});
  }

  const std::vector<BatchedValue> outputs =
      MORVEX_TRY(batching::inline_batched(graph, plan.nodes, bindings, batch, plan.output_node_ids));
  std::vector<NodeId> ids;
  std::vector<bool> flags;
  ids.reserve(outputs.size());
  flags.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    BatchedValue out = outputs[i];
    if (!out.mapped && i < force_mapped.size() && force_mapped[i]) {
      Shape shape = batching::batched_shape(batch, MORVEX_TRY(graph.node_shape(out.node)));
      out = BatchedValue{MORVEX_TRY(graph.broadcast_to(out.node, std::move(shape))), true};
    }
    ids.push_back(out.node);
    flags.push_back(out.mapped);
  }
  MORVEX_ASSERT(!flags.empty(), "a batched region body without outputs");

  CompiledPlan compiled = MORVEX_TRY(compile_plan(graph, ids, true));
  if (!same_input_names(plan, compiled.plan))
    return fail("vmap changed the inputs of a region body while batching it");
  return BatchedPlan{std::move(compiled.plan), std::move(flags)};
}

Result<BatchedBody, BatchingError> batch_loop_body(const TensorExecutionPlan& plan,
                                                   std::string_view carry_name, MappedNames mapped_names,
                                                   std::size_t batch, bool force_all_mapped) {
  MORVEX_ASSERT(!plan.output_node_ids.empty(), "a loop body without outputs");
  // At most two passes: the second has the carry mapped, which the first lacked.
  while (true) {
    const bool carry_mapped = mapped_names.contains(carry_name);
    std::vector<bool> force(plan.output_node_ids.size(), force_all_mapped);
    force[0] = carry_mapped;
    BatchedPlan batched = MORVEX_TRY(batch_region_plan(plan, mapped_names, batch, force));
    if (!batched.output_mapped[0] || carry_mapped) {
      return BatchedBody{std::move(batched.plan), std::move(batched.output_mapped), std::move(mapped_names)};
    }
    // The next carry depends on a mapped input while the carry itself is unmapped: the
    // carry must enter every iteration mapped as well.
    mapped_names.emplace(carry_name);
  }
}

MappedNames body_inputs_except(const TensorExecutionPlan& plan, std::string_view name) {
  MappedNames names;
  for (const auto& entry : *plan.input_nodes) {
    if (entry.first != name) names.insert(entry.first);
  }
  return names;
}

}  // namespace morvex::region_batching
