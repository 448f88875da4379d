// The forward-mode driver: the entry points and their checks, the seeds, and the one pass
// over the source nodes. The rule of each emitted node is jvp_rules.cpp.
#include "tensor_ir/autodiff/jvp.hpp"

#include <set>

#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp_state.hpp"
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"
#include "tensor_ir/graph/rewrite.hpp"

namespace morvex::autodiff {

namespace {

// An Input's value, made again under its name, and its tangent: a float64 zero for a bool
// Input, else the seed's tangent (the Input is then active) or zeros like the value.
Result<ValueTangent> emit_input(JvpState& state, NodeId id, const ops::Input& input, const TensorNode& node,
                                const JvpSeed& seed) {
  TensorIr& graph = state.graph;
  const NodeId value = MORVEX_TRY(graph.input_typed(input.name, node.shape, node.dtype));
  if (node.dtype == TensorDType::Bool) {
    return ValueTangent{value, MORVEX_TRY(symbolic_zero_tangent(graph, node.shape))};
  }
  const std::optional<NodeId> seeded =
      MORVEX_TRY(seed(graph, SeedInput{input.name, node.shape, node.dtype, value}));
  if (seeded) {
    state.active[id] = true;
    if (state.unreached != nullptr) state.reached[id] = !state.unreached->contains(input.name);
    return ValueTangent{value, *seeded};
  }
  return ValueTangent{value, MORVEX_TRY(symbolic_full_like(graph, value, 0.0))};
}

// Whether some operand of `node` is marked in `marks` (active, or reaching a derivative).
bool has_marked_operand(const std::vector<bool>& marks, const TensorNode& node) {
  bool marked = false;
  for_each_operand(node.op, [&](NodeId operand) { marked = marked || marks[operand]; });
  return marked;
}

// The value a rule returned names a node of the new graph with the source node's dtype.
Result<void> check_value(const JvpState& state, NodeId id, const TensorNode& node, NodeId value) {
  const TensorNode* rebuilt = MORVEX_TRY(state.graph.node(value));
  if (rebuilt->dtype != node.dtype) {
    return fail(
        format("symbolic JVP rebuilt node {} with dtype {}, expected {}", id, rebuilt->dtype, node.dtype));
  }
  return {};
}

// Differentiates the graph with its higher Cholesky derivative nodes expanded; the result
// names nodes of the new graph only, so it is returned as it is.
Result<SymbolicJvpMany> through_cholesky_expansion(const TensorIr& source, std::span<const NodeId> outputs,
                                                   const JvpSeed& seed, const InputNames* unreached) {
  CholeskyExpansion expanded = MORVEX_TRY(expand_all_cholesky(source));
  MORVEX_ASSERT(!has_higher_cholesky_derivatives(expanded.graph), "higher Cholesky derivatives expanded");
  std::vector<NodeId> mapped;
  mapped.reserve(outputs.size());
  for (const NodeId output : outputs) {
    if (output >= expanded.remap.size()) return fail(format("output node {} does not exist", output));
    mapped.push_back(expanded.remap[output]);
  }
  return symbolic_jvp_many_with_seed(expanded.graph, mapped, seed, unreached);
}

// The value and tangent of the one requested output.
Result<SymbolicJvp> single_result(SymbolicJvpMany many) {
  if (many.values.empty()) return fail("symbolic JVP transform has no requested value output");
  if (many.tangents.empty()) return fail("symbolic JVP transform has no requested tangent output");
  return SymbolicJvp{std::move(many.graph), many.values.back(), many.tangents.back()};
}

// The pairs of a tangent-input map in byte order of the input names: each input exists and
// is not bool, each tangent name is not an input's and is used once.
Result<void> check_tangent_inputs(const TensorIr& source, const TangentInputs& tangent_inputs) {
  if (tangent_inputs.empty()) return fail("symbolic JVP requires at least one tangent input");
  std::set<std::string_view> names;
  for (const TensorNode& node : source.nodes()) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) names.insert(input->name);
  }
  std::set<std::string_view> used;
  for (const auto& [input, tangent] : tangent_inputs) {
    if (!names.contains(input)) return fail(format("input {} does not exist", quoted_name(input)));
    MORVEX_TRY(ensure_differentiable_input(source, input));
    if (names.contains(tangent)) {
      return fail(format("tangent input name {} conflicts with an existing input", quoted_name(tangent)));
    }
    if (!used.insert(tangent).second)
      return fail(format("duplicate tangent input name {}", quoted_name(tangent)));
  }
  return {};
}

}  // namespace

JvpSeed named_tangent_seed(TangentInputs tangent_inputs) {
  return [tangents = std::move(tangent_inputs)](TensorIr& graph,
                                                const SeedInput& input) -> Result<std::optional<NodeId>> {
    const auto found = tangents.find(input.name);
    if (found == tangents.end()) return std::nullopt;
    const TensorDType dtype = MORVEX_TRY(graph.node_dtype(input.value));
    return MORVEX_TRY(graph.input_typed(found->second, input.shape, dtype));
  };
}

JvpSeed zero_seed() {
  return [](TensorIr&, const SeedInput&) -> Result<std::optional<NodeId>> { return std::nullopt; };
}

Result<SymbolicJvpMany> symbolic_jvp_many_with_seed(const TensorIr& source, std::span<const NodeId> outputs,
                                                    const JvpSeed& seed, const InputNames* unreached) {
  if (has_higher_cholesky_derivatives(source))
    return through_cholesky_expansion(source, outputs, seed, unreached);
  if (outputs.empty()) return fail("symbolic JVP requires at least one output");
  for (const NodeId output : outputs) MORVEX_TRY(source.node(output));

  // Source ids upward: every operand's pair exists before its user is processed.
  JvpState state(source, outputs, tensor_output_reachability(source.nodes(), outputs));
  if (unreached != nullptr) {
    state.unreached = unreached;
    state.reached.assign(source.node_count(), false);
  }
  const NodeList& nodes = source.nodes();
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    ValueTangent pair{kAbsentNode, kAbsentNode};
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      pair = MORVEX_TRY(emit_input(state, id, *input, node, seed));
    } else if (!state.reachable[id]) {
      state.pairs.push_back(pair);
      continue;
    } else {
      state.active[id] = has_marked_operand(state.active, node);
      if (unreached != nullptr) state.reached[id] = has_marked_operand(state.reached, node);
      pair = MORVEX_TRY(jvp_rule(state, node));
    }
    MORVEX_TRY(check_value(state, id, node, pair.value));
    state.pairs.push_back(pair);
  }

  SymbolicJvpMany result{std::move(state.graph), {}, {}};
  result.values.reserve(outputs.size());
  result.tangents.reserve(outputs.size());
  for (const NodeId output : outputs) {
    result.values.push_back(state.pairs[output].value);
    result.tangents.push_back(state.pairs[output].tangent);
  }
  return result;
}

Result<void> ensure_differentiable_input(const TensorIr& source, std::string_view input_name) {
  for (const TensorNode& node : source.nodes()) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input != nullptr && input->name == input_name && node.dtype == TensorDType::Bool) {
      return fail(format("cannot differentiate with respect to bool input {}; bool values have no tangent",
                         quoted_name(input_name)));
    }
  }
  return {};
}

Result<SymbolicJvp> symbolic_jvp(const TensorIr& source, NodeId output, std::string_view input_name) {
  MORVEX_TRY(ensure_differentiable_input(source, input_name));
  // The ones seed: the named Input's tangent is ones of its dtype and shape.
  bool found = false;
  const JvpSeed ones = [&](TensorIr& graph, const SeedInput& input) -> Result<std::optional<NodeId>> {
    if (input.name != input_name) return std::nullopt;
    found = true;
    return MORVEX_TRY(symbolic_full_like(graph, input.value, 1.0));
  };
  SymbolicJvp single =
      MORVEX_TRY(single_result(MORVEX_TRY(symbolic_jvp_many_with_seed(source, {&output, 1}, ones))));
  if (!found) return fail(format("input {} does not exist", quoted_name(input_name)));
  return single;
}

Result<SymbolicJvp> symbolic_jvp_with_tangent_inputs(const TensorIr& source, NodeId output,
                                                     const TangentInputs& tangent_inputs,
                                                     const InputNames* unreached) {
  MORVEX_TRY(check_tangent_inputs(source, tangent_inputs));
  return single_result(MORVEX_TRY(
      symbolic_jvp_many_with_seed(source, {&output, 1}, named_tangent_seed(tangent_inputs), unreached)));
}

Result<SymbolicJvpMany> symbolic_jvp_many_with_tangent_inputs(const TensorIr& source,
                                                              std::span<const NodeId> outputs,
                                                              const TangentInputs& tangent_inputs) {
  MORVEX_TRY(check_tangent_inputs(source, tangent_inputs));
  return symbolic_jvp_many_with_seed(source, outputs, named_tangent_seed(tangent_inputs));
}

}  // namespace morvex::autodiff
