// Forward mode of conditionals and counted loops, and what the loop rules share with them:
// generated tangent names, the differentiation of one compiled body and the binding of a
// derivative region's captures to the pair table.
#include "tensor_ir/autodiff/regions/region_jvp.hpp"

#include <algorithm>
#include <optional>

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/regions/region_jvp_shared.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::autodiff {

// Each message set fills the fields of JvpCaptureMessages in order: unknown capture, no value, no
// parent binding, no tangent. The first and third get a quoted name and the second and fourth a
// source id, so one binding procedure can report errors for a Cond, a Scan or a While.
const JvpCaptureMessages kCondCaptureMessages{"symbolic JVP region has unknown capture {}",
                                              "conditional capture node {} has no symbolic JVP value",
                                              "symbolic JVP tangent capture {} has no parent binding",
                                              "conditional capture node {} has no symbolic JVP tangent"};
const JvpCaptureMessages kScanCaptureMessages{"symbolic Scan JVP has unknown capture {}",
                                              "scan capture node {} has no symbolic JVP value",
                                              "symbolic Scan JVP tangent capture {} has no parent binding",
                                              "scan capture node {} has no symbolic JVP tangent"};
const JvpCaptureMessages kWhileCaptureMessages{"symbolic While JVP has unknown capture {}",
                                               "while capture node {} has no symbolic JVP value",
                                               "symbolic While JVP tangent capture {} has no parent binding",
                                               "while capture node {} has no symbolic JVP tangent"};

// Takes the first free name, e.g. ns "__morvex_cond_jvp_7" at position 2 gives
// "__morvex_cond_jvp_7_tangent_2". If a capture already has that name it becomes "..._tangent_2_",
// then "..._tangent_2__", until no capture matches; the loop ends because `taken` is finite.
std::string jvp_tangent_name(std::string_view ns, std::size_t position, const CaptureShapes& taken) {
  std::string name = format("{}_tangent_{}", ns, position);
  while (taken.contains(name)) name += '_';
  return name;
}

// An id past the end of the table and a node that was never emitted both give nothing, so each
// caller reports the two cases with one message. Only the value is checked, since an absent node
// holds kAbsentNode in both fields.
std::optional<ValueTangent> jvp_pair(JvpPairs pairs, NodeId source) {
  if (source >= pairs.size() || pairs[source].value == kAbsentNode) return std::nullopt;
  return pairs[source];
}

// Takes the back of each list; with the single requested output that symbolic_jvp_region asks for,
// back is that output.
Result<ValueTangent> last_value_and_tangent(const SymbolicJvpMany& jvp) {
  if (jvp.values.empty()) return fail("symbolic JVP transform has no requested value output");
  if (jvp.tangents.empty()) return fail("symbolic JVP transform has no requested tangent output");
  return ValueTangent{jvp.values.back(), jvp.tangents.back()};
}

// Names come only from the true branch's captures, and a collision is checked only against them.
TangentInputs symbolic_cond_tangent_names(std::string_view ns, const TensorRegion& on_true) {
  TangentInputs names;
  std::size_t position = 0;
  // Iterates the capture map in ascending name order and numbers only the captures that are not
  // bool. E.g. {a: f32, m: bool, x: f32} gives a→"{ns}_tangent_0" and x→"{ns}_tangent_1". A
  // capture whose dtype lookup fails is kept and numbered.
  for (const auto& [name, shape] : on_true.captures) {
    const Result<TensorDType> dtype = on_true.plan.input_dtype(name);
    if (dtype.has_value() && *dtype == TensorDType::Bool) continue;
    names.emplace(name, jvp_tangent_name(ns, position++, on_true.captures));
  }
  return names;
}

// Collects the primal inputs and the generated tangent inputs of the differentiated graph alike.
std::vector<std::string> symbolic_region_input_names(const TensorIr& graph) {
  std::vector<std::string> names;
  for (const TensorNode& node : graph.nodes()) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) names.push_back(input->name);
  }
  return names;
}

Result<std::pair<TensorExecutionPlan, TensorExecutionPlan>> symbolic_jvp_region(const TensorRegion& region,
                                                                                const TangentInputs& names,
                                                                                const InputNames* unreached) {
  // The body's IR is rebuilt from its compiled plan, and its single output is the point to
  // differentiate.
  const TensorIr body = plan_graph(region.plan);
  const NodeId output = region.plan.output_node_id;
  TensorIr graph;
  ValueTangent result{};
  // With no tangent names, the zero seed gives every input a zero tangent, so the tangent output
  // is a zero derivative with the value's result. A branch with only bool captures takes this
  // path.
  if (names.empty()) {
    SymbolicJvpMany jvp = MORVEX_TRY(symbolic_jvp_many_with_seed(body, {&output, 1}, zero_seed()));
    result = MORVEX_TRY(last_value_and_tangent(jvp));
    graph = std::move(jvp.graph);
  } else {
    // Each capture named in `names` is seeded with its own tangent input; `unreached` is passed on
    // unchanged.
    SymbolicJvp jvp = MORVEX_TRY(symbolic_jvp_with_tangent_inputs(body, output, names, unreached));
    result = {jvp.value, jvp.tangent};
    graph = std::move(jvp.graph);
  }
  // Both plans read every input, primal and tangent, so that the plans of two branches
  // capture the same names however differently the branches prune.
  const std::vector<std::string> inputs = symbolic_region_input_names(graph);
  // The input list is read before either call, so both result nodes keep the same names, and both
  // are rebuilt in the one graph.
  const NodeId value = MORVEX_TRY(retain_inputs(graph, inputs, result.value));
  const NodeId tangent = MORVEX_TRY(retain_inputs(graph, inputs, result.tangent));
  // The value plan and the tangent plan are compiled separately from the shared graph, each from
  // its own output, so each stays a plain single-output body.
  CompiledPlan value_plan = MORVEX_TRY(compile_plan(graph, {&value, 1}, true));
  CompiledPlan tangent_plan = MORVEX_TRY(compile_plan(graph, {&tangent, 1}, true));
  return std::pair{std::move(value_plan.plan), std::move(tangent_plan.plan)};
}

namespace {

// The binding procedure over `capture_names` (ascending): a name the node binds (`find`
// gives its binding) takes `value_of` that binding; a generated tangent name takes
// `tangent_of` the binding of the capture it belongs to.
template <class Find, class ValueOf, class TangentOf>
Result<std::vector<CaptureBinding>> bind_jvp_captures(const std::vector<std::string>& capture_names,
                                                      const TangentInputs& names,
                                                      const JvpCaptureMessages& messages, const Find& find,
                                                      const ValueOf& value_of, const TangentOf& tangent_of) {
  std::vector<CaptureBinding> bindings;
  bindings.reserve(capture_names.size());
  // Bindings come out in the order of `capture_names`, which the callers take from an ascending
  // capture map.
  for (const std::string& name : capture_names) {
    // A name that the source node binds is a primal input and gets the value side of its binding.
    if (const auto bound = find(name)) {
      bindings.emplace_back(name, MORVEX_TRY(value_of(*bound)));
      continue;
    }
    // Otherwise the name must be a generated tangent name. The map is searched by value to find
    // the capture it belongs to, scanning all entries.
    const auto parent =
        std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.second == name; });
    if (parent == names.end()) return fail(format(messages.unknown_capture, quoted_name(name)));
    // The owning capture must itself be bound by the node; its binding supplies the tangent.
    const auto bound = find(parent->first);
    if (!bound) return fail(format(messages.no_parent_binding, quoted_name(parent->first)));
    bindings.emplace_back(name, MORVEX_TRY(tangent_of(*bound)));
  }
  return bindings;
}

// The entry of `name` in a map built from a binding list (the first binding of a name).
template <class Map>
std::optional<typename Map::mapped_type> bound_entry(const Map& bound, std::string_view name) {
  // Transparent lookup (std::less<>) lets a string_view key be searched without building a string.
  const auto found = bound.find(name);
  if (found == bound.end()) return std::nullopt;
  return found->second;
}

}  // namespace

Result<std::vector<CaptureBinding>> symbolic_jvp_captures(const std::vector<std::string>& capture_names,
                                                          const std::vector<CaptureBinding>& captures,
                                                          JvpPairs pairs, const TangentInputs& names,
                                                          const JvpCaptureMessages& messages) {
  // The range constructor keeps the first binding of a duplicated name. The keys view the strings
  // in `captures`, which outlive the map during this call.
  const std::map<std::string_view, NodeId, std::less<>> bound(captures.begin(), captures.end());
  return bind_jvp_captures(
      capture_names, names, messages, [&](std::string_view name) { return bound_entry(bound, name); },
      [&](NodeId source) -> Result<NodeId> {
        // A capture whose source has no pair fails with the kind's "no value" message and its
        // source id.
        const std::optional<ValueTangent> pair = jvp_pair(pairs, source);
        if (!pair) return fail(format(messages.no_value, source));
        return pair->value;
      },
      [&](NodeId source) -> Result<NodeId> {
        // The tangent side uses the same lookup with the "no tangent" message.
        const std::optional<ValueTangent> pair = jvp_pair(pairs, source);
        if (!pair) return fail(format(messages.no_tangent, source));
        return pair->tangent;
      });
}

Result<std::vector<CaptureBinding>> symbolic_jvp_captures_by_name(const std::vector<std::string>& capture_names,
                                                                  const std::vector<NamedValueTangent>& captures,
                                                                  const TangentInputs& names,
                                                                  const JvpCaptureMessages& messages) {
  // Pairs are given directly by name, so the value and tangent projections cannot fail. Only an
  // unknown name or a missing parent can fail.
  const std::map<std::string_view, ValueTangent, std::less<>> bound(captures.begin(), captures.end());
  return bind_jvp_captures(
      capture_names, names, messages, [&](std::string_view name) { return bound_entry(bound, name); },
      [](const ValueTangent& pair) -> Result<NodeId> { return pair.value; },
      [](const ValueTangent& pair) -> Result<NodeId> { return pair.tangent; });
}

Result<std::vector<CaptureBinding>> symbolic_jvp_cond_captures(const TensorCondExecutionPlan& plan,
                                                               const std::vector<CaptureBinding>& captures,
                                                               JvpPairs pairs, const TangentInputs& names) {
  // Binds in the true branch's ascending capture order. This matches the names both differentiated
  // branches capture, since each keeps every input.
  return symbolic_jvp_captures(capture_names(plan.on_true.captures), captures, pairs, names,
                               kCondCaptureMessages);
}

Result<ValueTangent> symbolic_jvp_cond(TensorIr& graph, NodeId predicate, const TensorCondExecutionPlan& plan,
                                       const std::vector<CaptureBinding>& captures, JvpPairs pairs,
                                       std::string_view ns, const InputNames* unreached) {
  // The tangent names are computed once and shared, so both branches read the same tangent input
  // names.
  const TangentInputs names = symbolic_cond_tangent_names(ns, plan.on_true);
  // Both branches are differentiated and both Cond plans are built before anything is appended to
  // `graph`.
  auto [true_value, true_tangent] = MORVEX_TRY(symbolic_jvp_region(plan.on_true, names, unreached));
  auto [false_value, false_tangent] = MORVEX_TRY(symbolic_jvp_region(plan.on_false, names, unreached));
  // Pairs the two value bodies and the two tangent bodies; make can fail if the branch plans do
  // not fit together.
  TensorCondExecutionPlan value_plan =
      MORVEX_TRY(TensorCondExecutionPlan::make(std::move(true_value), std::move(false_value)));
  TensorCondExecutionPlan tangent_plan =
      MORVEX_TRY(TensorCondExecutionPlan::make(std::move(true_tangent), std::move(false_tangent)));
  // Both nodes bind the same inputs: the value node also reads the tangents, which leave
  // its result unchanged.
  std::vector<CaptureBinding> value_bindings =
      MORVEX_TRY(symbolic_jvp_cond_captures(value_plan, captures, pairs, names));
  // The value node is appended before the tangent node on the same predicate. If a later step
  // fails, the value node is already in `graph`, which the caller then drops.
  const NodeId value = MORVEX_TRY(
      regions::cond_with_captures(graph, predicate, std::move(value_plan), std::move(value_bindings)));
  std::vector<CaptureBinding> tangent_bindings =
      MORVEX_TRY(symbolic_jvp_cond_captures(tangent_plan, captures, pairs, names));
  const NodeId tangent = MORVEX_TRY(
      regions::cond_with_captures(graph, predicate, std::move(tangent_plan), std::move(tangent_bindings)));
  return ValueTangent{value, tangent};
}

Result<ValueTangent> symbolic_jvp_fori(TensorIr& graph, const TensorForiExecutionPlan& plan, NodeId carry,
                                       const std::vector<CaptureBinding>& captures, JvpPairs pairs) {
  // The carry is checked first, then every capture, so a missing pair fails before any node is
  // appended.
  const std::optional<ValueTangent> carry_pair = jvp_pair(pairs, carry);
  if (!carry_pair) return fail(format("fori carry node {} has no symbolic JVP pair", carry));
  std::vector<CaptureBinding> primal;
  std::vector<CaptureBinding> tangents;
  primal.reserve(captures.size());
  tangents.reserve(captures.size());
  // Each capture is split under its own name into a primal binding to its pair's value and a
  // tangent binding to its pair's tangent.
  for (const auto& [name, source] : captures) {
    const std::optional<ValueTangent> pair = jvp_pair(pairs, source);
    if (!pair) return fail(format("fori capture node {} has no symbolic JVP pair", source));
    primal.emplace_back(name, pair->value);
    tangents.emplace_back(name, pair->tangent);
  }
  // The loop is not differentiated here: the copies of the plan share its derivative
  // slots, so the body's forward-mode plan is built once, when the tangent is evaluated.
  const NodeId value = MORVEX_TRY(regions::fori(graph, carry_pair->value, plan, primal));
  const NodeId tangent = MORVEX_TRY(regions::fori_jvp(graph, carry_pair->value, carry_pair->tangent, plan,
                                                      std::move(primal), std::move(tangents)));
  return ValueTangent{value, tangent};
}

}  // namespace morvex::autodiff
