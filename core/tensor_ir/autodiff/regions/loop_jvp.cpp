// Forward mode of scans and while loops: a new loop plan over the carry packed with its
// tangent, built at transform time from the body differentiated by the forward transform
// and cloned into a body graph whose inputs are the halves of the packed carry, the
// captures and their tangent inputs; then one Scan group or While node over the packed
// initial carry, whose result is unpacked into the source node's value and tangent.
#include <optional>

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/autodiff/regions/region_jvp.hpp"
#include "tensor_ir/autodiff/regions/region_jvp_shared.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::autodiff {

namespace {

// [2] followed by `shape`: a value and its tangent stacked on a new leading axis.
Shape packed_shape(const Shape& shape) {
  Shape packed{2};
  packed.insert(packed.end(), shape.begin(), shape.end());
  return packed;
}

// The body's single output differentiated with the tangent inputs of `names`.
Result<std::pair<SymbolicJvpMany, ValueTangent>> differentiate(const TensorIr& body, NodeId output,
                                                               const TangentInputs& names,
                                                               const InputNames* unreached) {
  SymbolicJvpMany jvp =
      MORVEX_TRY(symbolic_jvp_many_with_seed(body, {&output, 1}, named_tangent_seed(names), unreached));
  const ValueTangent result = MORVEX_TRY(last_value_and_tangent(jvp));
  return std::pair{std::move(jvp), result};
}

// A value and its tangent copied from a differentiated body into `target`, each by a
// clone of its own.
Result<ValueTangent> clone_pair(TensorIr& target, const TensorIr& jvp, ValueTangent result,
                                const InputReplacements& replacements) {
  const NodeId value =
      MORVEX_TRY(symbolic_clone_with_input_replacements(target, jvp.nodes(), result.value, replacements));
  const NodeId tangent =
      MORVEX_TRY(symbolic_clone_with_input_replacements(target, jvp.nodes(), result.tangent, replacements));
  return ValueTangent{value, tangent};
}

// Makes the tangent input of every capture of `names` (the carry's is `carry_tangent`) in
// `target`, with the capture's shape and the dtype `dtype_of` gives its name.
template <class DTypeOf>
Result<void> add_tangent_inputs(TensorIr& target, InputReplacements& replacements, const TangentInputs& names,
                                const CaptureShapes& captures, const std::string& carry_name,
                                NodeId carry_tangent, std::string_view missing, const DTypeOf& dtype_of) {
  for (const auto& [name, tangent] : names) {
    if (name == carry_name) {
      replacements.insert_or_assign(tangent, carry_tangent);
      continue;
    }
    const auto capture = captures.find(name);
    if (capture == captures.end()) return fail(format(missing, quoted_name(name)));
    const TensorDType dtype = MORVEX_TRY(dtype_of(name));
    replacements.insert_or_assign(tangent, MORVEX_TRY(target.input_typed(tangent, capture->second, dtype)));
  }
  return {};
}

// The source carry's value and tangent ("{word} carry node {} has no symbolic JVP pair").
Result<ValueTangent> carry_pair(JvpPairs pairs, NodeId carry, std::string_view word) {
  const std::optional<ValueTangent> pair = jvp_pair(pairs, carry);
  if (!pair) return fail(format("{} carry node {} has no symbolic JVP pair", word, carry));
  return *pair;
}

// The carry's value and tangent packed into the derivative loop's initial carry, then the
// loop's capture bindings, `bind` of the names of its external captures.
struct PackedLoopInputs {
  NodeId carry;
  std::vector<CaptureBinding> bindings;
};
template <class Bind>
Result<PackedLoopInputs> packed_loop_inputs(TensorIr& graph, ValueTangent carry, const Shape& carry_shape,
                                            const CaptureShapes& externals, const Bind& bind) {
  const NodeId packed = MORVEX_TRY(symbolic_pack_tensor_pair(graph, carry.value, carry.tangent, carry_shape));
  return PackedLoopInputs{packed, MORVEX_TRY(bind(capture_names(externals)))};
}

// The Scan group of `jvp_plan` (made from `plan` by symbolic_jvp_scan_plan) over the
// packed carry, its two results unpacked into the pairs of the source scan's results.
template <class Bind>
Result<ScanJvpPairs> scan_jvp_group(TensorIr& graph, const TensorScanExecutionPlan& plan,
                                    TensorScanExecutionPlan jvp_plan, ValueTangent carry, const Bind& bind) {
  const Shape carry_shape = MORVEX_TRY(plan.carry_shape());
  const Shape stacked_shape = MORVEX_TRY(plan.output_shape());
  PackedLoopInputs loop =
      MORVEX_TRY(packed_loop_inputs(graph, carry, carry_shape, jvp_plan.external_captures, bind));
  const auto [final_carry, stacked] =
      MORVEX_TRY(regions::scan(graph, loop.carry, std::move(jvp_plan), std::move(loop.bindings)));
  const TensorPair carry_halves = MORVEX_TRY(symbolic_unpack_tensor_pair(graph, final_carry, carry_shape));
  const TensorPair output_halves =
      MORVEX_TRY(symbolic_unpack_tensor_pair_axis(graph, stacked, stacked_shape));
  return ScanJvpPairs{{carry_halves.first, carry_halves.second}, {output_halves.first, output_halves.second}};
}

}  // namespace

Result<std::pair<TensorScanExecutionPlan, TangentInputs>> symbolic_jvp_scan_plan(
    const TensorScanExecutionPlan& plan, std::string_view ns, const InputNames* unreached) {
  const CaptureShapes& captures = plan.body.captures;
  const auto carry = captures.find(plan.carry_name);
  if (carry == captures.end()) return fail("scan carry capture is missing");
  const Shape carry_shape = carry->second;
  MORVEX_TRY(plan.output_shape());
  const std::vector<NodeId>& outputs = plan.body.plan.output_node_ids;
  if (outputs.size() < 2 || plan.body.output_shapes.size() < 2) return fail("scan body output is missing");

  // Every capture is numbered by its position; the index takes its number but no tangent.
  TangentInputs names;
  std::size_t position = 0;
  for (const auto& [name, shape] : captures) {
    const std::size_t p = position++;
    if (name != plan.index_name) names.emplace(name, jvp_tangent_name(ns, p, captures));
  }

  const TensorIr body = plan_graph(plan.body.plan);
  const auto [carry_jvp, next] = MORVEX_TRY(differentiate(body, outputs[0], names, unreached));
  const auto [step_jvp, step] = MORVEX_TRY(differentiate(body, outputs[1], names, unreached));

  const TensorExecutionPlan& body_plan = plan.body.plan;
  const auto dtype_of = [&](std::string_view name) { return body_plan.input_dtype(name); };
  TensorIr graph;
  const TensorDType carry_dtype = MORVEX_TRY(dtype_of(plan.carry_name));
  const NodeId packed =
      MORVEX_TRY(graph.input_typed(std::string(kScanJvpCarryName), packed_shape(carry_shape), carry_dtype));
  const TensorPair halves = MORVEX_TRY(symbolic_unpack_tensor_pair(graph, packed, carry_shape));
  InputReplacements replacements;
  for (const auto& [name, shape] : captures) {
    if (name == plan.carry_name) {
      replacements.insert_or_assign(name, halves.first);
      continue;
    }
    const Shape input_shape = name == plan.index_name ? Shape{} : shape;
    replacements.insert_or_assign(
        name, MORVEX_TRY(graph.input_typed(name, input_shape, MORVEX_TRY(dtype_of(name)))));
  }
  MORVEX_TRY(add_tangent_inputs(graph, replacements, names, captures, plan.carry_name, halves.second,
                                "scan body capture {} is missing", dtype_of));

  const ValueTangent next_carry = MORVEX_TRY(clone_pair(graph, carry_jvp.graph, next, replacements));
  const ValueTangent step_output = MORVEX_TRY(clone_pair(graph, step_jvp.graph, step, replacements));
  const NodeId packed_outputs[] = {
      MORVEX_TRY(symbolic_pack_tensor_pair(graph, next_carry.value, next_carry.tangent, carry_shape)),
      MORVEX_TRY(symbolic_pack_tensor_pair(graph, step_output.value, step_output.tangent,
                                           plan.body.output_shapes[1])),
  };
  CompiledPlan compiled = MORVEX_TRY(compile_plan(graph, packed_outputs, true));
  TensorScanExecutionPlan jvp_plan = MORVEX_TRY(TensorScanExecutionPlan::make(
      plan.lower, plan.upper, std::move(compiled.plan), std::string(kScanJvpCarryName), plan.index_name));
  return std::pair{std::move(jvp_plan), std::move(names)};
}

Result<ScanJvpPairs> symbolic_jvp_scan(TensorIr& graph, const TensorScanExecutionPlan& plan, NodeId carry,
                                       const std::vector<CaptureBinding>& captures, JvpPairs pairs,
                                       std::string_view ns, const InputNames* unreached) {
  auto [jvp_plan, names] = MORVEX_TRY(symbolic_jvp_scan_plan(plan, ns, unreached));
  const ValueTangent initial = MORVEX_TRY(carry_pair(pairs, carry, "scan"));
  return scan_jvp_group(graph, plan, std::move(jvp_plan), initial, [&](const std::vector<std::string>& bound) {
    return symbolic_jvp_captures(bound, captures, pairs, names, kScanCaptureMessages);
  });
}

Result<ScanJvpPairs> symbolic_jvp_scan_along(TensorIr& graph, const TensorScanExecutionPlan& plan,
                                             ValueTangent carry, const std::vector<NamedValueTangent>& captures,
                                             std::string_view ns) {
  auto [jvp_plan, names] = MORVEX_TRY(symbolic_jvp_scan_plan(plan, ns));
  return scan_jvp_group(graph, plan, std::move(jvp_plan), carry, [&](const std::vector<std::string>& bound) {
    return symbolic_jvp_captures_by_name(bound, captures, names, kScanCaptureMessages);
  });
}

Result<std::pair<TensorWhileExecutionPlan, TangentInputs>> symbolic_jvp_while_plan(
    const TensorWhileExecutionPlan& plan, std::string_view ns, const InputNames* unreached) {
  const auto carry = plan.body.captures.find(plan.carry_name);
  if (carry == plan.body.captures.end()) return fail("while loop carry capture is missing");
  const Shape carry_shape = carry->second;
  CaptureShapes all = plan.external_captures;
  all.insert_or_assign(plan.carry_name, carry_shape);

  // Every name is numbered by its position, the carry's included.
  TangentInputs names;
  std::size_t position = 0;
  for (const auto& [name, shape] : all) names.emplace(name, jvp_tangent_name(ns, position++, all));

  const auto [body_jvp, next] =
      MORVEX_TRY(differentiate(plan_graph(plan.body.plan), plan.body.plan.output_node_id, names, unreached));

  // A name only the predicate reads has its dtype there.
  const auto dtype_of = [&](std::string_view name) -> Result<TensorDType> {
    if (Result<TensorDType> in_body = plan.body.plan.input_dtype(name)) return in_body;
    return plan.predicate.plan.input_dtype(name);
  };
  TensorIr graph;
  const NodeId packed = MORVEX_TRY(graph.input_typed(format("{}_carry", ns), packed_shape(carry_shape),
                                                     MORVEX_TRY(dtype_of(plan.carry_name))));
  const TensorPair halves = MORVEX_TRY(symbolic_unpack_tensor_pair(graph, packed, carry_shape));
  InputReplacements replacements;
  for (const auto& [name, shape] : all) {
    const NodeId replacement = name == plan.carry_name
                                   ? halves.first
                                   : MORVEX_TRY(graph.input_typed(name, shape, MORVEX_TRY(dtype_of(name))));
    replacements.insert_or_assign(name, replacement);
  }
  MORVEX_TRY(add_tangent_inputs(graph, replacements, names, all, plan.carry_name, halves.second,
                                "while loop capture {} is missing", dtype_of));

  const ValueTangent next_carry = MORVEX_TRY(clone_pair(graph, body_jvp.graph, next, replacements));
  const NodeId packed_next =
      MORVEX_TRY(symbolic_pack_tensor_pair(graph, next_carry.value, next_carry.tangent, carry_shape));
  // The predicate is copied, not differentiated: it reads the primal half only, so the
  // loop stops after the source loop's iterations.
  const NodeId predicate = MORVEX_TRY(symbolic_clone_with_input_replacements(
      graph, *plan.predicate.plan.nodes, plan.predicate.plan.output_node_id, replacements));
  TensorExecutionPlan predicate_plan = MORVEX_TRY(compile_region(graph, predicate));
  TensorExecutionPlan body_plan = MORVEX_TRY(compile_region(graph, packed_next));
  TensorWhileExecutionPlan jvp_plan = MORVEX_TRY(TensorWhileExecutionPlan::make(
      std::move(predicate_plan), std::move(body_plan), format("{}_carry", ns)));
  return std::pair{std::move(jvp_plan), std::move(names)};
}

Result<ValueTangent> symbolic_jvp_while(TensorIr& graph, const TensorWhileExecutionPlan& plan, NodeId carry,
                                        const std::vector<CaptureBinding>& captures, JvpPairs pairs,
                                        std::string_view ns, const InputNames* unreached) {
  auto [jvp_plan, names] = MORVEX_TRY(symbolic_jvp_while_plan(plan, ns, unreached));
  const Shape carry_shape = plan.body.captures.at(plan.carry_name);
  const ValueTangent initial = MORVEX_TRY(carry_pair(pairs, carry, "while"));
  PackedLoopInputs loop = MORVEX_TRY(packed_loop_inputs(
      graph, initial, carry_shape, jvp_plan.external_captures, [&](const std::vector<std::string>& bound) {
        return symbolic_jvp_captures(bound, captures, pairs, names, kWhileCaptureMessages);
      }));
  const NodeId node =
      MORVEX_TRY(regions::while_loop(graph, loop.carry, std::move(jvp_plan), std::move(loop.bindings)));
  const TensorPair halves = MORVEX_TRY(symbolic_unpack_tensor_pair(graph, node, carry_shape));
  return ValueTangent{halves.first, halves.second};
}

}  // namespace morvex::autodiff
