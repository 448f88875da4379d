// The batched form of a custom rule: each of its graphs batched into a new graph whose
// inputs carry the batch axis wherever the call's operand (or the flowing value) does.
#include "tensor_ir/batching/batched_custom_rule.hpp"

#include <algorithm>

#include "tensor_ir/batching/batching_run.hpp"

namespace morvex::custom {

namespace {

using batching::batched_shape;
using batching::BatchedValue;

// Prepends the batch axis and keeps the dtype: with `batch_size` 8, a [3, 4] float aval becomes
// [8, 3, 4] float.
Aval batched_aval(const Aval& aval, std::size_t batch_size) {
  return Aval{batched_shape(batch_size, aval.shape), aval.dtype};
}

// A new input `name` of `aval` in `graph`, recorded as a binding.
Result<void> add_input(TensorIr& graph, std::vector<BatchedBinding>& bindings, const std::string& name,
                       const Aval& aval, bool mapped) {
  // The input is created under the rule's own name, so that `splice_batched` can later bind it to
  // the callee input of that name; the binding carries the mapped flag the callee will see.
  const NodeId input = MORVEX_TRY(graph.input_typed(name, aval.shape, aval.dtype));
  bindings.push_back(BatchedBinding{name, input, mapped});
  return {};
}

// `splice_batched` with its error as a message: a rule's failure is always one.
Result<std::vector<BatchedValue>> splice_message(TensorIr& graph, const TensorIr& callee,
                                                 std::span<const BatchedBinding> bindings,
                                                 std::size_t batch_size, std::span<const NodeId> requested) {
  auto spliced = splice_batched(graph, callee, bindings, batch_size, requested);
  // A batching error is turned into plain text here, so the callers below deal in ordinary
  // messages and not in `BatchingError`.
  if (!spliced) return fail(batching::error_text(spliced.error()));
  return std::move(*spliced);
}

// The forward graph over the operands: every primal output mapped (broadcast when it
// depends on no mapped operand); residuals as they come, with their flags.
struct BatchedForward {
  TensorIr graph;
  // The first `output_count` entries are the primal outputs, all mapped; the entries after them
  // are the residuals, in rule order.
  std::vector<NodeId> outputs;
  // One flag per residual: residual j's flag belongs to `outputs[output_count + j]`.
  std::vector<bool> residuals_mapped;
};

Result<BatchedForward> batched_forward(const TensorCustomRule& rule, const std::vector<Aval>& operands,
                                       const std::vector<bool>& mapped, std::size_t operand_count,
                                       std::size_t batch_size) {
  BatchedForward out;
  std::vector<BatchedBinding> bindings;
  // Only the first `operand_count` operands are bound, each carrying the batch axis only when its
  // flag is set.
  for (std::size_t i = 0; i < operand_count; ++i) {
    const Aval aval = mapped[i] ? batched_aval(operands[i], batch_size) : operands[i];
    MORVEX_TRY(add_input(out.graph, bindings, rule.operand_names[i], aval, mapped[i]));
  }
  const std::vector<BatchedValue> results =
      MORVEX_TRY(splice_message(out.graph, rule.forward, bindings, batch_size, rule.forward_outputs));
  // The results follow `rule.forward_outputs`: entries below `output_count` are primal outputs,
  // the rest residuals.
  for (std::size_t j = 0; j < results.size(); ++j) {
    if (j < rule.output_count) {
      // A primal output that depends on no mapped operand is broadcast, so every primal output is
      // mapped.
      out.outputs.push_back(
          MORVEX_TRY(conform_batch(out.graph, results[j].node, results[j].mapped, batch_size)));
    } else {
      // A residual keeps its own layout; its flag is recorded so that the backward graph binds it
      // the same way.
      out.outputs.push_back(results[j].node);
      out.residuals_mapped.push_back(results[j].mapped);
    }
  }
  return out;
}

// The backward graph over the batched residuals and mapped output cotangents: one entry
// per operand flag, each cotangent summed over the batch or broadcast to it so that it is
// mapped exactly when its operand is.
struct BatchedBackward {
  TensorIr graph;
  std::vector<std::optional<NodeId>> outputs;
};

Result<BatchedBackward> batched_backward(const TensorCustomRule& rule, const BatchedForward& forward,
                                         const std::vector<Aval>& output_avals,
                                         const std::vector<bool>& mapped, std::size_t batch_size) {
  BatchedBackward out;
  std::vector<BatchedBinding> bindings;
  // With `output_count` 2, residual 0 is read from `forward.outputs[2]`; the minimum keeps the
  // loop inside both lists.
  const std::size_t residuals = std::min(rule.residual_names.size(), forward.residuals_mapped.size());
  for (std::size_t j = 0; j < residuals; ++j) {
    // The aval is read from the batched forward graph, so it already carries the batch axis when
    // the residual is mapped.
    const Aval residual = MORVEX_TRY(custom::aval(forward.graph, forward.outputs[rule.output_count + j]));
    MORVEX_TRY(add_input(out.graph, bindings, rule.residual_names[j], residual, forward.residuals_mapped[j]));
  }
  const std::size_t cotangents = std::min(output_avals.size(), rule.cotangent_names.size());
  for (std::size_t j = 0; j < cotangents; ++j) {
    // Each output cotangent is bound mapped, because every primal output of the batched forward
    // graph is mapped.
    MORVEX_TRY(add_input(out.graph, bindings, rule.cotangent_names[j],
                         batched_aval(output_avals[j], batch_size), true));
  }
  std::vector<NodeId> requested;
  // Only the present backward outputs are requested; an absent one means its operand gets no
  // cotangent.
  for (const std::optional<NodeId>& output : rule.backward_outputs) {
    if (output) requested.push_back(*output);
  }
  const std::vector<BatchedValue> results =
      MORVEX_TRY(splice_message(out.graph, rule.backward, bindings, batch_size, requested));

  // The results come back in request order, so this cursor pairs each present backward output with
  // its result.
  auto next = results.begin();
  const std::size_t count = std::min(mapped.size(), rule.backward_outputs.size());
  for (std::size_t j = 0; j < count; ++j) {
    if (!rule.backward_outputs[j]) {
      out.outputs.push_back(std::nullopt);
      continue;
    }
    // Fewer results than present backward outputs leaves an operand without its cotangent, which
    // is reported here.
    if (next == results.end()) return fail("custom rule backward output is missing");
    const BatchedValue result = *next++;
    if (result.mapped && !mapped[j]) {
      // The operand is shared by all members, so its cotangent is the sum of the members'
      // contributions: a [8, 3] result becomes [3].
      out.outputs.push_back(MORVEX_TRY(out.graph.sum_axis(result.node, 0)));
    } else if (!result.mapped && mapped[j]) {
      // An unmapped cotangent for a mapped operand is broadcast, so each member receives the same
      // value.
      out.outputs.push_back(MORVEX_TRY(conform_batch(out.graph, result.node, false, batch_size)));
    } else {
      out.outputs.push_back(result.node);
    }
  }
  return out;
}

// The tangent graph over the operands, their tangents (batched as their operands) and the
// mapped primal outputs; every tangent output mapped.
Result<TensorCustomTangent> batched_tangent(const TensorCustomRule& rule, const TensorCustomTangent& tangent,
                                            const std::vector<Aval>& operands,
                                            const std::vector<Aval>& output_avals,
                                            const std::vector<bool>& mapped, std::size_t operand_count,
                                            std::size_t batch_size) {
  TensorIr graph;
  std::vector<BatchedBinding> bindings;
  // One layout serves an operand and its tangent, so the tangent graph binds both the same way.
  const auto operand_aval = [&](std::size_t i) {
    return mapped[i] ? batched_aval(operands[i], batch_size) : operands[i];
  };
  for (std::size_t i = 0; i < operand_count; ++i) {
    MORVEX_TRY(add_input(graph, bindings, rule.operand_names[i], operand_aval(i), mapped[i]));
  }
  const std::size_t tangents = std::min(operand_count, tangent.tangent_names.size());
  for (std::size_t i = 0; i < tangents; ++i) {
    // An operand with no tangent name gets no tangent input.
    if (!tangent.tangent_names[i]) continue;
    MORVEX_TRY(add_input(graph, bindings, *tangent.tangent_names[i], operand_aval(i), mapped[i]));
  }
  const std::size_t output_inputs = std::min(tangent.output_names.size(), output_avals.size());
  // The primal outputs are bound mapped, matching the batched forward graph, which maps them all.
  for (std::size_t k = 0; k < output_inputs; ++k) {
    MORVEX_TRY(
        add_input(graph, bindings, tangent.output_names[k], batched_aval(output_avals[k], batch_size), true));
  }
  const std::vector<BatchedValue> results =
      MORVEX_TRY(splice_message(graph, tangent.graph, bindings, batch_size, tangent.outputs));
  std::vector<NodeId> outputs;
  outputs.reserve(results.size());
  for (const BatchedValue& result : results) {
    // Each tangent output is broadcast when unmapped, so every tangent output is mapped.
    outputs.push_back(MORVEX_TRY(conform_batch(graph, result.node, result.mapped, batch_size)));
  }
  // The tangent names and output names are kept, so the batched graph keeps the interface of the
  // source tangent.
  return TensorCustomTangent{std::move(graph), tangent.tangent_names, std::move(outputs),
                             tangent.output_names};
}

}  // namespace

Result<std::vector<BatchedValue>, batching::BatchingError> splice_batched(
    TensorIr& graph, const TensorIr& callee, std::span<const BatchedBinding> bindings, std::size_t batch_size,
    std::span<const NodeId> requested) {
  batching::BatchedBindings map;
  for (const BatchedBinding& binding : bindings) {
    // A binding whose name is not a callee input is dropped; through `insert_or_assign`, a later
    // binding of a name replaces an earlier one.
    if (callee.input_nodes().contains(binding.name)) {
      map.insert_or_assign(binding.name, BatchedValue{binding.node, binding.mapped});
    }
  }
  return batching::inline_batched(graph, callee, map, batch_size, requested);
}

Result<NodeId> conform_batch(TensorIr& graph, NodeId node, bool mapped, std::size_t batch_size) {
  if (mapped) return node;
  const Shape shape = MORVEX_TRY(graph.node_shape(node));
  return graph.broadcast_to(node, batched_shape(batch_size, shape));
}

Result<TensorCustomRule> batched(const TensorCustomRule& rule, const std::vector<bool>& mapped,
                                 std::size_t batch_size) {
  // Operands beyond the shorter of the name list and the flag list are neither bound nor batched.
  const std::size_t operand_count = std::min(rule.operand_names.size(), mapped.size());
  const std::vector<Aval> operands = MORVEX_TRY(rule.operand_avals());
  const std::vector<Aval> outputs = MORVEX_TRY(rule.output_avals());

  // The forward graph is built first, because the backward graph reads its residual avals and
  // flags from it.
  BatchedForward forward = MORVEX_TRY(batched_forward(rule, operands, mapped, operand_count, batch_size));
  BatchedBackward backward = MORVEX_TRY(batched_backward(rule, forward, outputs, mapped, batch_size));
  std::optional<TensorCustomTangent> tangent;
  if (rule.tangent) {
    tangent = MORVEX_TRY(
        batched_tangent(rule, *rule.tangent, operands, outputs, mapped, operand_count, batch_size));
  }
  // The batched graphs go through `create` again, so the batched rule is checked like any user
  // rule.
  TensorCustomRule out = MORVEX_TRY(TensorCustomRule::create(
      rule.name, std::move(forward.graph), rule.operand_names, rule.output_count, std::move(forward.outputs),
      std::move(backward.graph), rule.residual_names, rule.cotangent_names, std::move(backward.outputs),
      std::move(tangent), rule.rematerialize));
  // These fields are not taken by `create`, so they are copied over afterwards.
  out.prefer_reverse = rule.prefer_reverse;
  out.refusal = rule.refusal;
  out.chain = rule.chain;
  return out;
}

}  // namespace morvex::custom
