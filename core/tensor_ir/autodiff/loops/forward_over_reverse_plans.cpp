/*
 * Builds the forward-over-reverse plans of a counted loop and of a scan. Each takes the body's
 * plan graph, forms its reverse-mode graph seeded by a named cotangent input, chooses a fresh
 * tangent input name for every capture but the index and for each cotangent, then differentiates
 * the gradient of the carry and of every external capture in forward mode along those names and
 * compiles each tangent into its own plan. The scan does this once per body output and also builds
 * the forward-mode plan of its carry output. The loop plan, names and plans are moved into the
 * returned execution plan.
 */
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex::autodiff {

namespace {

using NameMap = std::map<std::string, std::string, std::less<>>;
using PlanMap = std::map<std::string, TensorExecutionPlan, std::less<>>;

// `candidate` extended by "_" while a body capture, one of `reserved`, or a name of
// `chosen` already has it.
std::string fresh_name(std::string candidate, const CaptureShapes& captures,
                       std::initializer_list<std::string_view> reserved, const NameMap& chosen) {
  // A name is taken when it is a body capture, a reserved cotangent name, or a tangent name
  // already chosen, checked against the values of `chosen`, not its keys.
  const auto taken = [&](const std::string& name) {
    if (captures.contains(name)) return true;
    if (std::ranges::find(reserved, std::string_view(name)) != reserved.end()) return true;
    return std::ranges::any_of(chosen, [&](const auto& entry) { return entry.second == name; });
  };
  while (taken(candidate)) candidate += '_';
  return candidate;
}

// The tangent name of every body capture but the index, numbered by the capture's position
// in name order.
NameMap capture_tangent_names(std::string_view ns, const CaptureShapes& captures, std::string_view index_name,
                              std::initializer_list<std::string_view> cotangent_names) {
  NameMap names;
  std::size_t position = 0;
  for (const auto& [name, shape] : captures) {
    // The position advances before the index is skipped, so the index uses up a number: with
    // captures "a", "i" (the index), "z", "a" gets "{ns}_tangent_0" and "z" gets "{ns}_tangent_2".
    const std::size_t p = position++;
    if (name == index_name) continue;
    // Passing `names` makes each later tangent name avoid those chosen for earlier captures.
    names.emplace(name, fresh_name(format("{}_tangent_{}", ns, p), captures, cotangent_names, names));
  }
  return names;
}

// For the carry and each external capture, in that order: the plan of the tangent of its
// gradient in `vjp`, differentiated along `tangent_inputs`.
Result<PlanMap> gradient_tangent_plans(const GradientMap& gradients, const TensorIr& reverse_graph,
                                       const std::string& carry_name, const CaptureShapes& externals,
                                       const TangentInputs& tangent_inputs, std::string_view label) {
  PlanMap plans;
  // One lambda serves the carry and every external, so a missing gradient for any of them fails
  // the whole map.
  const auto add = [&](const std::string& name) -> Result<void> {
    const auto gradient = gradients.find(name);
    if (gradient == gradients.end()) {
      return fail(format("{} body VJP has no gradient for capture {}", label, quoted_name(name)));
    }
    const SymbolicJvp jvp =
        MORVEX_TRY(symbolic_jvp_with_tangent_inputs(reverse_graph, gradient->second, tangent_inputs));
    const NodeId outputs[] = {jvp.tangent};
    CompiledPlan compiled = MORVEX_TRY(compile_plan(jvp.graph, outputs, false));
    // If the carry's name is also an external capture's name, the external's plan replaces the
    // carry's.
    plans.insert_or_assign(name, std::move(compiled.plan));
    return {};
  };
  MORVEX_TRY(add(carry_name));
  for (const auto& [name, shape] : externals) MORVEX_TRY(add(name));
  return plans;
}

}  // namespace

Result<TensorForiVjpJvpExecutionPlan> fori_vjp_jvp_plan(TensorForiExecutionPlan loop_plan,
                                                        std::string_view input_namespace) {
  std::string cotangent_name = format("{}_cotangent", input_namespace);
  const TensorRegion& body = loop_plan.body;
  // The reverse graph is seeded at the body's single output by an input named "{ns}_cotangent".
  SymbolicVjp vjp = MORVEX_TRY(symbolic_vjp(plan_graph(body.plan), body.plan.output_node_id, cotangent_name));
  // The cotangent name is reserved so no capture tangent can take it.
  NameMap tangent_names =
      capture_tangent_names(input_namespace, body.captures, loop_plan.index_name, {cotangent_name});
  // The cotangent's tangent name avoids the body captures, the cotangent name and every capture
  // tangent chosen above.
  std::string cotangent_tangent = fresh_name(format("{}_cotangent_tangent", input_namespace), body.captures,
                                             {cotangent_name}, tangent_names);
  // Keyed by the cotangent's own name, so the gradient tangents also vary with the cotangent's
  // tangent, not just with the captures'.
  tangent_names.emplace(cotangent_name, std::move(cotangent_tangent));
  PlanMap plans = MORVEX_TRY(gradient_tangent_plans(vjp.gradients, vjp.graph, loop_plan.carry_name,
                                                    loop_plan.external_captures, tangent_names, "Fori"));
  // `body` refers into `loop_plan`, so every use of it must come before this move.
  return TensorForiVjpJvpExecutionPlan{std::move(loop_plan), std::string(input_namespace),
                                       std::move(cotangent_name), std::move(tangent_names), std::move(plans)};
}

Result<TensorScanVjpJvpExecutionPlan> scan_vjp_jvp_plan(TensorScanExecutionPlan scan_plan,
                                                        std::string_view input_namespace) {
  std::string carry_cotangent = format("{}_carry_cotangent", input_namespace);
  std::string output_cotangent = format("{}_output_cotangent", input_namespace);
  const TensorMultiRegion& body = scan_plan.body;
  // Both cotangent names are reserved against the capture tangents.
  const NameMap capture_names = capture_tangent_names(input_namespace, body.captures, scan_plan.index_name,
                                                      {carry_cotangent, output_cotangent});
  // This name is checked only against the body captures and the capture tangent names.
  std::string carry_cotangent_tangent =
      fresh_name(format("{}_carry_cotangent_tangent", input_namespace), body.captures, {}, capture_names);
  // Reserving the carry cotangent's tangent keeps the two cotangent tangents apart.
  std::string output_cotangent_tangent = fresh_name(format("{}_output_cotangent_tangent", input_namespace),
                                                    body.captures, {carry_cotangent_tangent}, capture_names);
  // `capture_names` stays separate because the forward plan and each reverse graph's inputs start
  // from the captures alone.
  NameMap tangent_names = capture_names;
  tangent_names.emplace(carry_cotangent, carry_cotangent_tangent);
  tangent_names.emplace(output_cotangent, output_cotangent_tangent);

  // Index 0 is read as the carry output and index 1 as the per-step output below.
  MORVEX_ASSERT(body.plan.output_node_ids.size() == 2, "a scan body returns the carry and a per-step output");
  // One copy of the body graph serves both reverse passes.
  const TensorIr source = plan_graph(body.plan);
  const SymbolicVjp carry_vjp =
      MORVEX_TRY(symbolic_vjp(source, body.plan.output_node_ids[0], carry_cotangent));
  const SymbolicVjp output_vjp =
      MORVEX_TRY(symbolic_vjp(source, body.plan.output_node_ids[1], output_cotangent));
  // Each reverse graph has its own cotangent input only; the other's tangent is left out.
  const auto tangent_inputs = [&](const std::string& own) {
    // The carry reverse graph gets the capture tangents plus "{ns}_carry_cotangent" mapped to its
    // tangent, but not the output cotangent, which that graph lacks.
    TangentInputs inputs = capture_names;
    inputs.emplace(own, tangent_names.at(own));
    return inputs;
  };
  PlanMap carry_plans = MORVEX_TRY(gradient_tangent_plans(carry_vjp.gradients, carry_vjp.graph,
                                                          scan_plan.carry_name, scan_plan.external_captures,
                                                          tangent_inputs(carry_cotangent), "Scan"));
  PlanMap output_plans = MORVEX_TRY(gradient_tangent_plans(output_vjp.gradients, output_vjp.graph,
                                                           scan_plan.carry_name, scan_plan.external_captures,
                                                           tangent_inputs(output_cotangent), "Scan"));
  // Forward mode of the carry output along the capture tangents only; the body graph has no
  // cotangent inputs.
  TensorRegionJvpPlan forward =
      MORVEX_TRY(region_jvp_plan(body.plan, body.plan.output_node_ids[0], capture_names));
  // `body` refers into `scan_plan`, so it is moved only after every use.
  return TensorScanVjpJvpExecutionPlan{std::move(scan_plan),       std::string(input_namespace),
                                       std::move(carry_cotangent), std::move(output_cotangent),
                                       std::move(tangent_names),   std::move(carry_plans),
                                       std::move(output_plans),    std::move(forward)};
}

}  // namespace morvex::autodiff
