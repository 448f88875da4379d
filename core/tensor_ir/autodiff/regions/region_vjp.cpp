/*
 * Reverse-mode rules for Fori, Scan and Cond nodes: each one appends gradient nodes to the graph
 * being built and adds their results to the cotangent slots of the source nodes. The loop rules
 * map the node's captures through the id table, then let append_loop_group drive a builder
 * callback that appends the loop's derivative node and gathers contributions, which are added in
 * order at the end. A conditional is differentiated at transform time: each branch body yields one
 * gradient plan per capture, compiled with every input kept so that the two branches' plans pair
 * into one Cond plan. For each non-bool capture that Cond is bound to the incoming cotangent and
 * the mapped captures, and its result is added to the capture's source.
 */
#include "tensor_ir/autodiff/regions/region_vjp.hpp"

#include <algorithm>

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::autodiff {

namespace {

// The new value bound to the Cond capture `name`: "symbolic VJP region has unknown
// capture {}" when the node binds no such capture.
Result<NodeId> cond_capture_value(const std::vector<CaptureBinding>& captures, const IdTable& ids,
                                  std::string_view name) {
  // The projection on CaptureBinding::first finds the first binding with this name.
  const auto found = std::ranges::find(captures, name, &CaptureBinding::first);
  if (found == captures.end()) {
    return fail(format("symbolic VJP region has unknown capture {}", quoted_name(name)));
  }
  // map_captures works on a list, so the single binding is wrapped and mapped under the
  // "conditional" label; its mapped node is returned.
  const std::vector<CaptureBinding> one{*found};
  return MORVEX_TRY(map_captures(one, ids, "conditional")).front().second;
}

// The gradient plan of capture `name` from one branch's plans ("{which} conditional region
// has no gradient for capture {}").
Result<TensorExecutionPlan> branch_gradient(const RegionGradientPlans& plans, std::string_view which,
                                            std::string_view name) {
  // A capture with no gradient plan in a branch fails instead of defaulting to zero.
  const auto found = plans.find(name);
  if (found == plans.end()) {
    return fail(format("{} conditional region has no gradient for capture {}", which, quoted_name(name)));
  }
  return found->second;
}

}  // namespace

// Contributions are added in list order. The first failure stops the loop, and any earlier
// additions stay in `graph`.
Result<void> accumulate_contributions(TensorIr& graph, CotangentSlots& slots, const Contributions& contributions) {
  for (const Contribution& c : contributions) MORVEX_TRY(symbolic_accumulate(graph, slots, c.source, c.value));
  return {};
}

Result<void> symbolic_vjp_fori(TensorIr& graph, const TensorForiExecutionPlan& plan,
                               const LoopVjpOperands& operands, NodeId cotangent, CotangentSlots& slots) {
  // Captures are mapped before any node is appended, so a mapping failure leaves the graph
  // unchanged.
  const std::vector<CaptureBinding> mapped = MORVEX_TRY(map_captures(operands.captures, operands.ids, "fori"));
  Contributions contributions;
  // The callback receives a target and a group node, and appends one fori_vjp over the new carry,
  // the incoming cotangent and the mapped captures.
  MORVEX_TRY(append_loop_group(graph, operands.source_carry, operands.captures, contributions,
                               [&](LoopGradientTarget target, NodeId group) {
                                 return regions::fori_vjp(graph, operands.carry, cotangent, plan, mapped,
                                                          std::move(target), group);
                               }));
  return accumulate_contributions(graph, slots, contributions);
}

Result<void> symbolic_vjp_scan(TensorIr& graph, const TensorScanExecutionPlan& plan,
                               const LoopVjpOperands& operands, NodeId final_carry_cotangent,
                               NodeId output_cotangent, CotangentSlots& slots) {
  // As in the fori rule, mapping comes first and a failure appends nothing.
  const std::vector<CaptureBinding> mapped = MORVEX_TRY(map_captures(operands.captures, operands.ids, "scan"));
  Contributions contributions;
  MORVEX_TRY(append_loop_group(graph, operands.source_carry, operands.captures, contributions,
                               [&](LoopGradientTarget target, NodeId group) {
                                 // The scan derivative gets the mapped captures, the new carry and
                                 // both cotangents, for the final carry and for the stacked
                                 // outputs.
                                 TensorScanVjpBindings bindings{mapped, operands.carry, final_carry_cotangent,
                                                                output_cotangent};
                                 return regions::scan_vjp(graph, plan, std::move(bindings), std::move(target),
                                                          group);
                               }));
  return accumulate_contributions(graph, slots, contributions);
}

Result<void> symbolic_vjp_cond(TensorIr& graph, NodeId predicate, const TensorCondExecutionPlan& plan,
                               const std::vector<CaptureBinding>& captures, const IdTable& ids,
                               NodeId cotangent, CotangentSlots& slots, NodeId source_id,
                               const InputNames* unreached) {
  // Both branches take the same named inputs, so a name new to one is new to both.
  std::string cotangent_name = format("__morvex_cond_vjp_cotangent_{}", source_id);
  while (plan.on_true.captures.contains(cotangent_name)) cotangent_name += '_';
  // Both branches are differentiated before any node is appended.
  const RegionGradientPlans on_true =
      MORVEX_TRY(symbolic_vjp_region(plan.on_true, cotangent_name, unreached));
  const RegionGradientPlans on_false =
      MORVEX_TRY(symbolic_vjp_region(plan.on_false, cotangent_name, unreached));

  // Walks the node's bindings in order, so a source bound under two names gets one gradient per
  // name, each added to its slot.
  for (const auto& [name, source] : captures) {
    // A bool capture (a mask the branches select with) has no gradient.
    if (MORVEX_TRY(plan.on_true.plan.input_dtype(name)) == TensorDType::Bool) continue;
    TensorExecutionPlan true_gradient = MORVEX_TRY(branch_gradient(on_true, "true", name));
    TensorExecutionPlan false_gradient = MORVEX_TRY(branch_gradient(on_false, "false", name));
    TensorCondExecutionPlan gradient_plan =
        MORVEX_TRY(TensorCondExecutionPlan::make(std::move(true_gradient), std::move(false_gradient)));
    std::vector<CaptureBinding> bindings;
    bindings.reserve(gradient_plan.on_true.captures.size());
    // Inputs are bound in the true branch's capture order. The generated cotangent name takes the
    // incoming cotangent, and every other input is looked up among the node's captures and mapped.
    for (const auto& [input, shape] : gradient_plan.on_true.captures) {
      const NodeId value = input == cotangent_name ? cotangent : MORVEX_TRY(cond_capture_value(captures, ids, input));
      bindings.emplace_back(input, value);
    }
    const NodeId gradient =
        MORVEX_TRY(regions::cond_with_captures(graph, predicate, std::move(gradient_plan), std::move(bindings)));
    MORVEX_TRY(symbolic_accumulate(graph, slots, source, gradient));
  }
  return {};
}

Result<RegionGradientPlans> symbolic_vjp_region(const TensorRegion& branch, std::string_view cotangent_name,
                                                const InputNames* unreached) {
  // The branch's IR is rebuilt from its plan and differentiated at its output, with the cotangent
  // entering as an input named `cotangent_name`.
  const TensorIr source = plan_graph(branch.plan);
  SymbolicVjp vjp =
      MORVEX_TRY(symbolic_vjp(source, branch.plan.output_node_id, std::string(cotangent_name), unreached));
  // Every gradient plan keeps every input, the cotangent's too, so that the plans of the
  // two branches take identical inputs whatever each gradient reads.
  std::vector<std::string> names;
  // Input names are gathered from the differentiated graph, so the cotangent input is among them.
  for (const TensorNode& node : vjp.graph.nodes()) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) names.push_back(input->name);
  }
  RegionGradientPlans plans;
  for (const auto& [name, gradient] : vjp.gradients) {
    // Each gradient gets its own output node that keeps every input, and is compiled alone into
    // one plan stored under its capture's name.
    const NodeId output = MORVEX_TRY(retain_inputs(vjp.graph, names, gradient));
    const NodeId outputs[] = {output};
    CompiledPlan compiled = MORVEX_TRY(compile_plan(vjp.graph, outputs, true));
    plans.emplace(name, std::move(compiled.plan));
  }
  return plans;
}

}  // namespace morvex::autodiff
