// Construction of a custom rule with its checks, the avals it reads and the check of one
// call.
#include "tensor_ir/custom/custom_rule.hpp"

#include "support/format.hpp"

namespace morvex {

// Builds the text from the aval's own dtype and shape formatters, so two avals that differ only in
// the weak flag print the same.
std::string aval_text(const Aval& aval) { return format("{}{}", aval.dtype, aval.shape); }

// The part is moved out of `*this`, so the call needs an rvalue, such as
// `std::move(part).with_output_inputs(names)`, and the source is left moved-from; `graph`,
// `tangent_names` and `outputs` carry over unchanged.
TensorCustomTangent TensorCustomTangent::with_output_inputs(std::vector<std::string> names) && {
  output_names = std::move(names);
  return std::move(*this);
}

namespace custom {

const TensorCustomRule& rule_of(const CustomRuleHandle& handle) {
  // A null handle stops here as an assertion rather than coming back as an error value.
  MORVEX_ASSERT(handle != nullptr, "custom node without a rule");
  // Only a TensorCustomRule can make its name part (custom_rule_name.hpp).
  return static_cast<const TensorCustomRule&>(*handle);
}

// Only shape and dtype are read, so the weak flag of `id` takes no part in any aval comparison; an
// id outside the graph returns the lookup's failure.
Result<Aval> aval(const TensorIr& graph, NodeId id) {
  const TensorNode* node = MORVEX_TRY(graph.node(id));
  return Aval{node->shape, node->dtype};
}

// Only the graph's named inputs are searched, so an absent name counts as a value the rule graph
// ignores and succeeds. An example is a backward graph that never reads one residual.
Result<void> check_input(const TensorIr& graph, std::string_view name, const Aval& expected,
                         std::string_view role) {
  const auto input = graph.input_nodes().find(std::string(name));
  if (input == graph.input_nodes().end()) return {};
  const Aval found = MORVEX_TRY(aval(graph, input->second));
  if (found == expected) return {};
  return fail(format("custom rule {} input {} is {}, expected {}", role, quoted_name(name), aval_text(found),
                     aval_text(expected)));
}

}  // namespace custom

namespace {

// The avals of `ids` in `graph`, in order.
Result<std::vector<Aval>> avals_of(const TensorIr& graph, std::span<const NodeId> ids) {
  std::vector<Aval> avals;
  avals.reserve(ids.size());
  // The first id that fails the lookup ends the loop with its error; no partial list is returned.
  for (const NodeId id : ids) avals.push_back(MORVEX_TRY(custom::aval(graph, id)));
  return avals;
}

// The checks of the backward graph: residual and cotangent inputs, then one cotangent per
// operand of the operand's aval (never for a bool operand).
Result<void> check_backward(const TensorCustomRule& rule, const std::vector<Aval>& operands,
                            const std::vector<Aval>& outputs) {
  const std::string& name = rule.name;
  for (std::size_t i = 0; i < rule.residual_names.size(); ++i) {
    // Residual i sits after the primal outputs in `forward_outputs`. With output_count 2, residual
    // 0 is forward_outputs[2]. This index stays in range only because `create` has already checked
    // that the two counts add up to `forward_outputs.size()`.
    const Aval residual = MORVEX_TRY(custom::aval(rule.forward, rule.forward_outputs[rule.output_count + i]));
    MORVEX_TRY(custom::check_input(rule.backward, rule.residual_names[i], residual, "backward residual"));
  }
  for (std::size_t j = 0; j < rule.output_count; ++j) {
    // `outputs` and `cotangent_names` both have `output_count` entries by the time this runs,
    // because `create` checks both counts before calling here.
    MORVEX_TRY(custom::check_input(rule.backward, rule.cotangent_names[j], outputs[j], "backward cotangent"));
  }
  // This count check must come before the loop below, which indexes `backward_outputs` by operand
  // position.
  if (rule.backward_outputs.size() != operands.size()) {
    return fail(format("custom rule {} has {} backward outputs for {} operands", name,
                       rule.backward_outputs.size(), operands.size()));
  }
  for (std::size_t j = 0; j < operands.size(); ++j) {
    // An operand with no backward output gets no cotangent, and nothing is checked for it.
    if (!rule.backward_outputs[j]) continue;
    const Aval cotangent = MORVEX_TRY(custom::aval(rule.backward, *rule.backward_outputs[j]));
    // A bool operand fails even when the avals match. A bool[3] cotangent for a bool[3] operand is
    // still refused.
    if (cotangent != operands[j] || operands[j].dtype == TensorDType::Bool) {
      return fail(format("custom rule {} returns a {} cotangent for operand {}, which is {}", name,
                         aval_text(cotangent), j, aval_text(operands[j])));
    }
  }
  return {};
}

// The checks of the tangent graph: counts, the primal and tangent inputs of every operand,
// the output inputs, then one tangent per output of the output's aval.
Result<void> check_tangent(const TensorCustomRule& rule, const TensorCustomTangent& tangent,
                           const std::vector<Aval>& operands, const std::vector<Aval>& outputs) {
  const std::string& name = rule.name;
  // Both counts are compared first so that the loops below can index `tangent_names` and
  // `tangent.outputs` by operand and output position.
  if (tangent.tangent_names.size() != operands.size() || tangent.outputs.size() != rule.output_count) {
    return fail(format(
        "custom rule {} has a tangent graph with {} tangent inputs and {} outputs for {} operands "
        "and {} outputs",
        name, tangent.tangent_names.size(), tangent.outputs.size(), operands.size(), rule.output_count));
  }
  for (std::size_t k = 0; k < operands.size(); ++k) {
    // The tangent graph reads the primal operands under the same names as the forward graph, and
    // each must have the forward input's aval.
    MORVEX_TRY(custom::check_input(tangent.graph, rule.operand_names[k], operands[k], "tangent primal"));
  }
  for (std::size_t k = 0; k < operands.size(); ++k) {
    if (!tangent.tangent_names[k]) continue;
    // A tangent input must carry exactly its operand's aval, so a tangent of an f32[2] operand is
    // itself f32[2].
    MORVEX_TRY(custom::check_input(tangent.graph, *tangent.tangent_names[k], operands[k], "tangent"));
  }
  // An empty list means the tangent graph does not read the call's primal outputs, and nothing is
  // checked. Otherwise it needs exactly one name per output.
  if (!tangent.output_names.empty()) {
    if (tangent.output_names.size() != rule.output_count) {
      return fail(format("custom rule {} has a tangent graph with {} output inputs for {} outputs", name,
                         tangent.output_names.size(), rule.output_count));
    }
    for (std::size_t k = 0; k < rule.output_count; ++k) {
      MORVEX_TRY(custom::check_input(tangent.graph, tangent.output_names[k], outputs[k], "tangent output"));
    }
  }
  for (std::size_t k = 0; k < rule.output_count; ++k) {
    // Every tangent output node must exist and match its primal output's aval, f32[3] for an
    // f32[3] output.
    const Aval found = MORVEX_TRY(custom::aval(tangent.graph, tangent.outputs[k]));
    if (found != outputs[k]) {
      return fail(format("custom rule {} returns a {} tangent for output {}, which is {}", name,
                         aval_text(found), k, aval_text(outputs[k])));
    }
  }
  return {};
}

}  // namespace

Result<TensorCustomRule> TensorCustomRule::create(
    std::string name, TensorIr forward, std::vector<std::string> operand_names, std::size_t output_count,
    std::vector<NodeId> forward_outputs, TensorIr backward, std::vector<std::string> residual_names,
    std::vector<std::string> cotangent_names, std::vector<std::optional<NodeId>> backward_outputs,
    std::optional<TensorCustomTangent> tangent, bool rematerialize) {
  // The fields are filled in before any check runs because the checks read them through the rule
  // itself. On a failure the assembled rule is dropped. `chain` and `refusal` keep their defaults
  // here.
  TensorCustomRule rule(std::move(name));
  rule.operand_names = std::move(operand_names);
  rule.output_count = output_count;
  rule.forward = std::move(forward);
  rule.forward_outputs = std::move(forward_outputs);
  rule.residual_names = std::move(residual_names);
  rule.cotangent_names = std::move(cotangent_names);
  rule.backward = std::move(backward);
  rule.backward_outputs = std::move(backward_outputs);
  rule.tangent = std::move(tangent);
  rule.rematerialize = rematerialize;
  rule.prefer_reverse = !rule.tangent.has_value();

  const std::string& n = rule.name;
  // Operand avals come first, so an operand name missing from the forward graph fails before any
  // count is compared.
  const std::vector<Aval> operands = MORVEX_TRY(rule.operand_avals());
  if (output_count == 0) return fail(format("custom rule {} has no outputs", n));
  // With output_count 1 and two residual names, `forward_outputs` must hold exactly 3 ids: the
  // output, then the two residuals.
  if (output_count + rule.residual_names.size() != rule.forward_outputs.size()) {
    return fail(format("custom rule {} has {} forward outputs for {} outputs and {} residuals", n,
                       rule.forward_outputs.size(), output_count, rule.residual_names.size()));
  }
  // After the count check above, the `min` inside `output_avals` equals `output_count`, so
  // `outputs` has one aval per output.
  const std::vector<Aval> outputs = MORVEX_TRY(rule.output_avals());
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    // Bool is the only non-float dtype, so this rejects every output that is not f32 or f64.
    if (outputs[j].dtype == TensorDType::Bool) {
      return fail(
          format("custom rule {} output {} is not floating-point; a custom differentiation rule needs "
                 "floating-point outputs",
                 n, j));
    }
  }
  if (rule.cotangent_names.size() != output_count) {
    return fail(format("custom rule {} has {} cotangent inputs for {} outputs", n,
                       rule.cotangent_names.size(), output_count));
  }
  // Backward checks run before tangent checks, so a rule broken in both reports the backward
  // failure.
  MORVEX_TRY(check_backward(rule, operands, outputs));
  if (rule.tangent) MORVEX_TRY(check_tangent(rule, *rule.tangent, operands, outputs));
  return rule;
}

Result<std::vector<Aval>> TensorCustomRule::operand_avals() const {
  std::vector<Aval> avals;
  avals.reserve(operand_names.size());
  for (const std::string& operand : operand_names) {
    // Each name is looked up on its own, so a name listed twice yields the same aval twice.
    const auto input = forward.input_nodes().find(operand);
    if (input == forward.input_nodes().end()) {
      return fail(format("custom rule {} has no forward input for operand {}", name, quoted_name(operand)));
    }
    avals.push_back(MORVEX_TRY(custom::aval(forward, input->second)));
  }
  return avals;
}

Result<std::vector<Aval>> TensorCustomRule::output_avals() const {
  // The `min` keeps the span inside `forward_outputs` if it holds fewer than `output_count` ids;
  // after `create`'s count check the two are equal.
  const std::size_t count = std::min(output_count, forward_outputs.size());
  return avals_of(forward, std::span(forward_outputs).first(count));
}

Result<void> TensorCustomRule::check_call(const TensorIr& graph, std::span<const NodeId> outputs,
                                          std::span<const NodeId> operands) const {
  // The rule's operand avals are computed before the counts are compared, so a rule whose forward
  // graph lacks an operand input fails first.
  const std::vector<Aval> expected_operands = MORVEX_TRY(operand_avals());
  // Counts come before the loops so that `expected_operands[j]` stays in range. For `outputs`,
  // `output_avals` has `output_count` entries once `create` has passed.
  if (operands.size() != operand_names.size() || outputs.size() != output_count) {
    return fail(format("custom rule {} takes {} operands and {} outputs, got {} and {}", name,
                       operand_names.size(), output_count, operands.size(), outputs.size()));
  }
  for (std::size_t j = 0; j < operands.size(); ++j) {
    const Aval found = MORVEX_TRY(custom::aval(graph, operands[j]));
    if (found != expected_operands[j]) {
      return fail(format("custom rule {} operand {} is {}, expected {}", name, j, aval_text(found),
                         aval_text(expected_operands[j])));
    }
  }
  const std::vector<Aval> expected_outputs = MORVEX_TRY(output_avals());
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    const Aval found = MORVEX_TRY(custom::aval(graph, outputs[j]));
    // Each value node that will compute output j must already have the aval the forward graph
    // gives that output; weak flags are ignored.
    if (found != expected_outputs[j]) {
      return fail(format("custom rule {} output {} is {}, but its rule computes {}", name, j,
                         aval_text(found), aval_text(expected_outputs[j])));
    }
  }
  return {};
}

}  // namespace morvex
