// The splices of a rule's graphs into a graph being built: the forward graph over the
// operands, the backward graph over residuals and cotangents, and the tangent graph over
// operands, their tangents and the primal outputs.
#include "support/format.hpp"
#include "tensor_ir/custom/custom_rule.hpp"

namespace morvex {

namespace custom {

Result<std::vector<NodeId>> splice(TensorIr& graph, const TensorIr& callee,
                                   std::span<const std::string> names, std::span<const NodeId> values,
                                   std::span<const NodeId> requested) {
  InlineBindings bindings;
  // Pairing stops at the shorter list. Three names and two values bind at most the first two
  // names.
  const std::size_t pairs = std::min(names.size(), values.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    // A name the callee has no input for is dropped, so `inline_graph` only sees bindings of
    // existing inputs. `insert_or_assign` lets the later of two equal names win.
    if (callee.input_nodes().contains(names[i])) bindings.insert_or_assign(names[i], values[i]);
  }
  // `requested` holds node ids of `callee`; the result gives their ids in `graph`, in the same
  // order.
  return graph.inline_graph(callee, bindings, requested);
}

}  // namespace custom

Result<std::vector<NodeId>> TensorCustomRule::splice_forward(TensorIr& graph,
                                                             std::span<const NodeId> operands) const {
  // No refusal check is made here, so a refused rule's forward graph still splices; the result has
  // `forward_outputs.size()` ids, outputs then residuals.
  return custom::splice(graph, forward, operand_names, operands, forward_outputs);
}

Result<std::vector<std::optional<NodeId>>> TensorCustomRule::splice_backward(
    TensorIr& graph, std::span<const NodeId> residuals, std::span<const NodeId> cotangents) const {
  // The refusal is checked before any node is appended, so a refused call leaves `graph`
  // unchanged.
  if (refusal) return fail(*refusal);
  std::vector<NodeId> values;
  values.reserve(residuals.size() + cotangents.size());
  for (const NodeId residual : residuals) {
    if (!rematerialize) {
      values.push_back(residual);
      continue;
    }
    // The backward graph reads a product of its own rather than the forward value, a
    // weak 1 so that the product keeps the residual's dtype.
    const TensorNode* node = MORVEX_TRY(graph.node(residual));
    // Bool residuals go through as they are, with no product node.
    if (node->dtype == TensorDType::Bool) {
      values.push_back(residual);
      continue;
    }
    // Each non-bool residual gets a new scalar (shape {}) constant node and its own product node.
    const NodeId one = graph.push_node(ops::ScalarConstant{1.0}, {}, TensorDType::F64, true);
    values.push_back(MORVEX_TRY(graph.mul(residual, one)));
  }
  // Values keep the order of `names` below: residuals, then cotangents. With two residuals and one
  // cotangent, names [r0, r1, c0] pair with [r0', r1', c0].
  values.insert(values.end(), cotangents.begin(), cotangents.end());

  std::vector<std::string> names = residual_names;
  names.insert(names.end(), cotangent_names.begin(), cotangent_names.end());
  std::vector<NodeId> requested;
  // Only present outputs are requested, so `spliced` holds one id per present entry, in
  // `backward_outputs` order.
  for (const std::optional<NodeId>& output : backward_outputs) {
    if (output) requested.push_back(*output);
  }
  const std::vector<NodeId> spliced = MORVEX_TRY(custom::splice(graph, backward, names, values, requested));

  std::vector<std::optional<NodeId>> gradients;
  gradients.reserve(backward_outputs.size());
  auto next = spliced.begin();
  // `next` advances only on present entries. For [n5, none, n9], spliced [a, b] becomes gradients
  // [a, none, b].
  for (const std::optional<NodeId>& output : backward_outputs) {
    gradients.push_back(output ? std::optional<NodeId>(*next++) : std::nullopt);
  }
  return gradients;
}

Result<std::vector<NodeId>> TensorCustomRule::splice_tangent(TensorIr& graph,
                                                             std::span<const NodeId> operands,
                                                             std::span<const NodeId> tangents,
                                                             std::span<const NodeId> outputs) const {
  // Refusal comes before the missing-tangent check, so a refused rule reports its own message.
  if (refusal) return fail(*refusal);
  if (!tangent) {
    return fail(
        format("forward-mode differentiation (jvp, or jacobian in forward mode) of {} is not supported: "
               "it defines only a reverse-mode rule; use morvex.custom_jvp, or a reverse-mode transform",
               name));
  }
  std::vector<std::string> names = operand_names;
  std::vector<NodeId> values(operands.begin(), operands.end());
  // Pairing stops at the shorter list, so an operand beyond the values binds nothing.
  names.resize(std::min(names.size(), values.size()));
  // Without this truncation, the tangent names appended below would pair with the wrong values.
  // Three operand names with two operands would otherwise bind the third name to the first
  // tangent.
  values.resize(names.size());
  const std::size_t paired = std::min(tangent->tangent_names.size(), tangents.size());
  for (std::size_t i = 0; i < paired; ++i) {
    // A missing tangent input skips both the name and the value, which keeps the two lists aligned
    // position by position.
    if (!tangent->tangent_names[i]) continue;
    names.push_back(*tangent->tangent_names[i]);
    values.push_back(tangents[i]);
  }
  if (!tangent->output_names.empty()) {
    // Unlike operands and tangents, which are truncated, a mismatch in the number of primal
    // outputs is an error when the tangent graph reads them.
    if (outputs.size() != tangent->output_names.size()) {
      return fail(format("custom rule {} tangent reads {} outputs, got {}", name,
                         tangent->output_names.size(), outputs.size()));
    }
    names.insert(names.end(), tangent->output_names.begin(), tangent->output_names.end());
    values.insert(values.end(), outputs.begin(), outputs.end());
  }
  // The result holds one id per entry of `tangent->outputs`, in output order.
  return custom::splice(graph, tangent->graph, names, values, tangent->outputs);
}

}  // namespace morvex
