// Batched while plans. When every member runs the same number of iterations (the batched
// predicate is unmapped), the batched predicate and body form an ordinary while plan.
// Otherwise the loop becomes a masked while: it runs while any member's predicate holds,
// and each iteration gives a member the body's new carry only where its own predicate
// holds. A member whose predicate has turned false keeps its carry, so its predicate stays
// false and it stays frozen until the loop ends.
#include <map>
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/batching/region_batching.hpp"

namespace morvex::region_batching {

namespace {

using batching::BatchedBindings;
using batching::BatchedValue;

// Input name -> input node of the masked graph.
using InputTable = std::map<std::string, NodeId, std::less<>>;

// Declares every input of `plan` not yet in `table`, with the plan's (batched) shape.
Result<void> declare_inputs(TensorIr& graph, const TensorExecutionPlan& plan, InputTable& table) {
  for (const TensorNode& node : *plan.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input == nullptr || table.contains(input->name)) continue;
    table.emplace(input->name, MORVEX_TRY(graph.input_typed(input->name, node.shape, node.dtype)));
  }
  return {};
}

// The plan's output copied into `graph` with its inputs bound through `table`. With every
// binding unmapped the batching transform copies the nodes the output needs unchanged, as
// a plain inline does, and it reads the plan's node list in place.
Result<NodeId, BatchingError> splice_plan(TensorIr& graph, const TensorExecutionPlan& plan,
                                          const InputTable& table, std::size_t batch) {
  BatchedBindings bindings;
  for (const auto& entry : *plan.input_nodes) {
    const auto bound = table.find(entry.first);
    MORVEX_ASSERT(bound != table.end(),
                  format("masked while input {} was not declared", quoted_name(entry.first)));
    bindings.emplace(entry.first, BatchedValue{bound->second, false});
  }
  const std::vector<BatchedValue> out = MORVEX_TRY(batching::inline_batched(
      graph, plan.nodes, bindings, batch, std::span<const NodeId>(&plan.output_node_id, 1)));
  return out[0].node;
}

// The masked while over a mapped predicate and a mapped carry, built in one new graph: the
// body region holds the predicate too, since the mask is computed again every iteration.
Result<TensorWhileExecutionPlan, BatchingError> masked_while_plan(const TensorExecutionPlan& predicate,
                                                                  const TensorExecutionPlan& body,
                                                                  const std::string& carry_name,
                                                                  std::size_t batch) {
  TensorIr graph;
  InputTable table;
  MORVEX_TRY(declare_inputs(graph, predicate, table));
  MORVEX_TRY(declare_inputs(graph, body, table));
  const NodeId holds = MORVEX_TRY(splice_plan(graph, predicate, table, batch));
  const NodeId next = MORVEX_TRY(splice_plan(graph, body, table, batch));
  const auto carry_entry = table.find(carry_name);
  if (carry_entry == table.end())
    return fail(format("batched while body lost its carry {}", quoted_name(carry_name)));
  const NodeId carry = carry_entry->second;

  const std::size_t rank = MORVEX_TRY(graph.node_shape(carry)).size();
  MORVEX_ASSERT(rank >= 1, "the carry of a masked while has no batch axis");
  Shape mask_shape(rank, 1);
  mask_shape[0] = batch;
  const NodeId mask = MORVEX_TRY(graph.reshape(holds, std::move(mask_shape)));
  const NodeId masked_next = MORVEX_TRY(graph.where_select(mask, next, carry));
  const NodeId any = MORVEX_TRY(graph.bool_count_reduction("any", holds, std::nullopt, false));

  TensorExecutionPlan predicate_region = MORVEX_TRY(compile_region(graph, any));
  TensorExecutionPlan body_region = MORVEX_TRY(compile_region(graph, masked_next));
  return MORVEX_TRY(
      TensorWhileExecutionPlan::make(std::move(predicate_region), std::move(body_region), carry_name));
}

}  // namespace

Result<BatchedWhile, BatchingError> batch_while_plan(const TensorWhileExecutionPlan& plan,
                                                     MappedNames mapped_names, std::size_t batch) {
  // At most two passes: the second has the carry mapped, which the first lacked.
  while (true) {
    BatchedBody body =
        MORVEX_TRY(batch_loop_body(plan.body.plan, plan.carry_name, std::move(mapped_names), batch, false));
    BatchedPlan predicate =
        MORVEX_TRY(batch_region_plan(plan.predicate.plan, body.mapped_inputs, batch, {false}));
    MORVEX_ASSERT(!predicate.output_mapped.empty(), "a batched while predicate without its output flag");
    if (!predicate.output_mapped[0]) {
      // Every member runs the same number of iterations.
      TensorWhileExecutionPlan batched =
          MORVEX_TRY(TensorWhileExecutionPlan::make(std::move(predicate.plan), body.plan, plan.carry_name));
      return BatchedWhile{std::move(batched), std::move(body)};
    }
    if (body.mapped_inputs.contains(plan.carry_name)) {
      TensorWhileExecutionPlan masked =
          MORVEX_TRY(masked_while_plan(predicate.plan, body.plan, plan.carry_name, batch));
      return BatchedWhile{std::move(masked), std::move(body)};
    }
    // Members may stop at different iterations, so each needs its own carry.
    mapped_names = std::move(body.mapped_inputs);
    mapped_names.emplace(plan.carry_name);
  }
}

}  // namespace morvex::region_batching
