/*
 * Generates the CUDA source of one ForiVjpJvp node, which is the tangent of a reverse-mode loop
 * result, computed per carry element inside one kernel. forward_step differentiates the loop body
 * in forward mode and turns its value and tangent into expressions. The node kernel then binds the
 * cotangent and its tangent as texts and builds the reverse update and the directional gradient
 * expressions. It wraps these in the carry tape's forward and restore code.
 * fori_vjp_jvp_is_lowerable runs the same generation and keeps only its success or failure.
 */
#include "cuda/text/loops/fori_vjp_jvp.hpp"

#include <algorithm>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/fori_vjp.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"

namespace morvex::cuda::text {

namespace {

// The forward step over the node's captures: its bindings, the next carry and the next
// carry tangent.
struct ForwardStep {
  ElementwiseBindings bindings;
  std::string next;
  std::string next_tangent;
};

Result<ForwardStep> forward_step(const TensorForiVjpJvpExecutionPlan& plan,
                                 const std::vector<CaptureBinding>& captures, const Shape& carry) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  autodiff::TangentInputs tangents(plan.tangent_names.begin(), plan.tangent_names.end());
  // The cotangent's entry is removed so that the forward-mode transform differentiates the body
  // only along the remaining tangents. Its own tangent is bound separately by the node kernel.
  tangents.erase(plan.cotangent_name);
  const autodiff::SymbolicJvp jvp = MORVEX_TRY(autodiff::symbolic_jvp_with_tangent_inputs(
      autodiff::plan_graph(loop.body.plan), loop.body.plan.output_node_id, tangents));
  // Output 0 is the next carry and output 1 is its tangent, the order in which the two expressions
  // below read them.
  const NodeId outputs[] = {jvp.value, jvp.tangent};
  const CompiledPlan compiled = MORVEX_TRY(compile_plan(jvp.graph, outputs, false));
  const TensorExecutionPlan& plan_of_step = compiled.plan;
  ForwardStep step;
  step.bindings = MORVEX_TRY(
      detail::loop_step_bindings(loop, captures, plan.tangent_names, "Fori VJP JVP", plan.cotangent_name));
  // Each expression is finished on its own builder, so nodes shared by the value and the tangent
  // are written out in both texts.
  step.next = MORVEX_TRY(elementwise_plan_expression_with_index(
      plan_of_step, plan_of_step.output_node_ids.at(0), step.bindings, carry, "index"));
  step.next_tangent = MORVEX_TRY(elementwise_plan_expression_with_index(
      plan_of_step, plan_of_step.output_node_ids.at(1), step.bindings, carry, "index"));
  return step;
}

// The expression of a directional gradient plan's output at a carry element.
Result<std::string> gradient_tangent(const TensorExecutionPlan& plan, const ElementwiseBindings& bindings,
                                     const Shape& carry) {
  return elementwise_plan_expression_with_index(plan, plan.output_node_id, bindings, carry, "index");
}

}  // namespace

Result<std::string> fori_vjp_jvp_node_kernel_source(NodeId id, const TensorForiVjpJvpExecutionPlan& plan,
                                                    const std::vector<CaptureBinding>& captures,
                                                    const TensorForiVjpTarget& target) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  MORVEX_TRY(fori_body_is_lowerable(loop));
  const Shape carry = MORVEX_TRY(loop.carry_shape());
  for (const auto& [name, shape] : loop.external_captures) {
    if (shape != carry) {
      return fail(format("CUDA Fori VJP JVP capture {} shape {} must match carry shape {}", quoted_name(name),
                         list_form(shape), list_form(carry)));
    }
  }
  ForwardStep step = MORVEX_TRY(forward_step(plan, captures, carry));
  ElementwiseBindings& bindings = step.bindings;
  // tangent_names maps an input name to its tangent's name. The cotangent needs an entry, because
  // its tangent is read from output_cotangent_tangent.
  const auto cotangent_tangent = plan.tangent_names.find(plan.cotangent_name);
  if (cotangent_tangent == plan.tangent_names.end())
    return fail("CUDA Fori VJP JVP has no cotangent tangent name");
  // The cotangent binds under both the plan's name and kForiVjpCotangentName, so gradient plans
  // using either name read the running cotangent. insert_or_assign replaces any binding that
  // loop_step_bindings gave these names.
  bindings.insert_or_assign(plan.cotangent_name, ElementwiseInput::expression("cotangent"));
  bindings.insert_or_assign(std::string(kForiVjpCotangentName), ElementwiseInput::expression("cotangent"));
  bindings.insert_or_assign(cotangent_tangent->second, ElementwiseInput::expression("cotangent_tangent"));
  // Every directional gradient plan must be an expression, not only the two this node reads:
  // the nodes of one group lower or not together.
  for (const auto& [name, gradient] : plan.gradient_tangent_plans) {
    MORVEX_TRY(gradient_tangent(gradient, bindings, carry));
  }
  const std::string reverse = MORVEX_TRY(detail::fori_vjp_carry_update(loop, captures));
  // With an external target unset, the target is the carry, and target_plan and carry_plan below
  // find the same entry.
  const std::string& target_name = target.external ? *target.external : loop.carry_name;
  const auto target_plan = plan.gradient_tangent_plans.find(target_name);
  if (target_plan == plan.gradient_tangent_plans.end()) {
    return fail(
        format("CUDA Fori VJP JVP has no directional gradient plan for {}", quoted_name(target_name)));
  }
  const std::string target_tangent = MORVEX_TRY(gradient_tangent(target_plan->second, bindings, carry));
  const auto carry_plan = plan.gradient_tangent_plans.find(loop.carry_name);
  if (carry_plan == plan.gradient_tangent_plans.end()) {
    return fail("CUDA Fori VJP JVP has no carry directional gradient plan");
  }
  const std::string carry_tangent = MORVEX_TRY(gradient_tangent(carry_plan->second, bindings, carry));
  const CarryTape tape = MORVEX_TRY(fori_carry_tape(loop));
  const LoopTapeSource source = loop_tape_source(loop.lower, loop.upper, "count", step.next,
                                                 std::string_view(step.next_tangent), tape.block);
  const std::vector<LoopParameter> parameters =
      fori_kernel_parameters(ForiKernel::VjpJvp, captures.size(), captures.size());
  // reverse counts down from upper to lower+1 and handles step = reverse - 1, so lower 2 and upper
  // 5 reverse steps 4, 3 and 2. When upper <= lower, no step runs and the output is 0 or the input
  // cotangent tangent. Both next values are computed before either is stored, so each reads this
  // step's cotangent. The gradient adds the target's tangent before the cotangent moves back a
  // step.
  return detail::loop_kernel(
      node_kernel_name(id), loop_parameter_list(parameters),
      {"float carry = initial_carry[index];", "float carry_tangent = initial_carry_tangent[index];",
       source.forward, "float cotangent = output_cotangent[index];",
       "float cotangent_tangent = output_cotangent_tangent[index];", "float gradient = 0.0f;",
       format("for (unsigned long long reverse = {}ULL; reverse > {}ULL; --reverse) {", loop.upper,
              loop.lower),
       "unsigned long long step = reverse - 1ULL;", "float loop_index = (float)step;", source.restore,
       format("gradient += {};", target_tangent), format("float next_cotangent = {};", reverse),
       format("float next_cotangent_tangent = {};", carry_tangent), "cotangent = next_cotangent;",
       "cotangent_tangent = next_cotangent_tangent;", "}",
       target.external ? "out[index] = gradient;" : "out[index] = cotangent_tangent;"});
}

Result<void> fori_vjp_jvp_is_lowerable(const TensorForiVjpJvpExecutionPlan& plan,
                                       const TensorForiVjpTarget& target) {
  // The id only names the kernel, so 0 is enough here; the text is discarded.
  MORVEX_TRY(fori_vjp_jvp_node_kernel_source(0, plan, trial_captures(plan.loop_plan), target));
  return {};
}

}  // namespace morvex::cuda::text
