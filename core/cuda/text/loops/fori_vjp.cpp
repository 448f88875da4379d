/*
 * Builds the reverse-mode kernel text for counted loops. fori_vjp_plan differentiates the body for
 * one target and compiles the gradient, then checks that it can be emitted at a carry element.
 * Under reverse_bindings, these plans yield the per-step contribution and carry-update
 * expressions. The kernel builders join these to the carry tape from reverse_kernel_parts. A
 * forward pass fills the tape, the reverse loop head restores each step's carry, and each step
 * updates the running cotangent and adds up capture gradients. Results are written after the loop,
 * with any reduction kernels appended as trailing text.
 */
#include "cuda/text/loops/fori_vjp.hpp"

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex::cuda::text {

namespace {

// The carry, the index and the cotangent as kernel variables; capture k of `captures` as
// parameter "capture_{k}".
ElementwiseBindings reverse_bindings(const TensorForiExecutionPlan& plan,
                                     const std::vector<CaptureBinding>& captures) {
  // The only failure of loop_step_bindings is a tangent with no matching capture, so value()
  // cannot fail with an empty tangent map.
  ElementwiseBindings bindings = detail::loop_step_bindings(plan, captures, {}, "Fori VJP").value();
  // The cotangent name is bound to the kernel's running "cotangent" variable.
  bindings.insert_or_assign(std::string(kForiVjpCotangentName), ElementwiseInput::expression("cotangent"));
  return bindings;
}

// The shape of the gradient `target` names: the carry's, or the external capture's.
Result<Shape> target_shape(const TensorForiExecutionPlan& plan, const TensorForiVjpTarget& target) {
  // A target with no external name means the carry.
  if (!target.external) return plan.carry_shape();
  const auto found = plan.external_captures.find(*target.external);
  if (found == plan.external_captures.end()) {
    return fail(format("CUDA Fori VJP has no capture {}", quoted_name(*target.external)));
  }
  return found->second;
}

// The contribution of `target` to its gradient in one reverse step, from its gradient plan.
Result<std::string> contribution_of(const TensorForiExecutionPlan& plan, const TensorExecutionPlan& gradient,
                                    const TensorForiVjpTarget& target, const ElementwiseBindings& bindings) {
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const Shape shape = MORVEX_TRY(target_shape(plan, target));
  // Picks the gradient-plan node that gives the per-carry-element value for a target of `shape`,
  // which may sit below the reductions that fold it.
  const NodeId node =
      MORVEX_TRY(vjp_elementwise_output_node(*gradient.nodes, gradient.output_node_id, shape, carry));
  return elementwise_plan_expression_with_index(gradient, node, bindings, carry, "index");
}

// What both reverse-mode kernels share: the tape, and the carry update of the forward pass.
struct ReverseKernelParts {
  Shape carry;
  LoopTapeSource tape;
};

Result<ReverseKernelParts> reverse_kernel_parts(const TensorForiExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures) {
  ReverseKernelParts parts;
  parts.carry = MORVEX_TRY(plan.carry_shape());
  const std::string update = MORVEX_TRY(
      fori_body_expression(plan, plan.body.plan.output_node_id, capture_slots(captures), parts.carry));
  const CarryTape tape = MORVEX_TRY(fori_carry_tape(plan));
  // The tape is sized by the literal bounds, and its forward text replays `update` over the thread
  // count "count".
  parts.tape = loop_tape_source(plan.lower, plan.upper, "count", update, std::nullopt, tape.block);
  return parts;
}

}  // namespace

namespace detail {

Result<std::string> fori_vjp_contribution(const TensorForiExecutionPlan& plan,
                                          const std::vector<CaptureBinding>& captures,
                                          const TensorForiVjpTarget& target) {
  // The gradient plan is rebuilt on every call; the group builder calls this once per capture
  // target.
  const TensorExecutionPlan gradient = MORVEX_TRY(fori_vjp_plan(plan, target));
  return contribution_of(plan, gradient, target, reverse_bindings(plan, captures));
}

Result<std::string> fori_vjp_carry_update(const TensorForiExecutionPlan& plan,
                                          const std::vector<CaptureBinding>& captures) {
  const TensorExecutionPlan gradient = MORVEX_TRY(fori_vjp_plan(plan, TensorForiVjpTarget::carry()));
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  // The carry gradient is already carry-shaped, so the output node is used directly without
  // searching for a contribution node.
  return elementwise_plan_expression_with_index(gradient, gradient.output_node_id,
                                                reverse_bindings(plan, captures), carry, "index");
}

}  // namespace detail

Result<TensorExecutionPlan> fori_vjp_plan(const TensorForiExecutionPlan& plan,
                                          const TensorForiVjpTarget& target) {
  MORVEX_TRY(fori_body_is_lowerable(plan));
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  // Every external capture must broadcast onto the carry, whichever one the target names.
  for (const auto& [name, shape] : plan.external_captures) {
    if (!broadcasts_onto(shape, carry)) {
      return fail(format("capture {} shape {} cannot broadcast to carry shape {}", quoted_name(name),
                         list_form(shape), list_form(carry)));
    }
  }
  // If a body capture shared this name, reverse_bindings would overwrite its binding with the
  // cotangent.
  if (plan.body.captures.contains(kForiVjpCotangentName)) {
    return fail("CUDA Fori VJP internal cotangent name collides with a body capture");
  }
  const autodiff::SymbolicVjp vjp =
      MORVEX_TRY(autodiff::symbolic_vjp(autodiff::plan_graph(plan.body.plan), plan.body.plan.output_node_id,
                                        std::string(kForiVjpCotangentName)));
  const std::string& name = target.external ? *target.external : plan.carry_name;
  const auto gradient = vjp.gradients.find(name);
  if (gradient == vjp.gradients.end()) {
    return fail(format("CUDA Fori VJP body has no gradient for {}", quoted_name(name)));
  }
  TensorExecutionPlan compiled = MORVEX_TRY(compile_cpu(vjp.graph, gradient->second));
  // A dry run with trial captures, so a plan is returned only when its contribution can be
  // emitted; the text is discarded.
  MORVEX_TRY(contribution_of(plan, compiled, target, reverse_bindings(plan, trial_captures(plan))));
  return compiled;
}

Result<std::string> fori_vjp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures,
                                                const TensorForiVjpTarget& target) {
  const std::string contribution = MORVEX_TRY(detail::fori_vjp_contribution(plan, captures, target));
  const ReverseKernelParts parts = MORVEX_TRY(reverse_kernel_parts(plan, captures));
  const std::string name = node_kernel_name(id);
  // Order matters: the carry is loaded, the forward pass fills the tape, and only then is the
  // output cotangent read.
  std::vector<std::string> body{"float carry = initial_carry[index];", parts.tape.forward,
                                "float cotangent = output_cotangent[index];", "float gradient = 0.0f;"};
  // These lines open the backward loop; the "}" pushed later closes it.
  for (std::string& line : reverse_loop_head(plan.lower, plan.upper, parts.tape))
    body.push_back(std::move(line));
  body.push_back(format("float contribution = {};", contribution));
  CaptureGradientWrite write;
  // For the carry, the contribution becomes the next cotangent, and the final cotangent is the
  // output.
  if (!target.external) {
    body.push_back("cotangent = contribution;");
    write.statement = "out[index] = cotangent;";
  } else {
    // The contribution is added before the cotangent is updated, because it must read the
    // cotangent leaving this step.
    body.push_back("gradient += contribution;");
    body.push_back(format("cotangent = {};", MORVEX_TRY(detail::fori_vjp_carry_update(plan, captures))));
    const Shape capture = MORVEX_TRY(target_shape(plan, target));
    // The returned kernel text, if any, becomes the trailing reduction kernel for position 0.
    write = MORVEX_TRY(capture_gradient_write(name, 0, "out", "gradient", parts.carry, capture));
  }
  body.push_back("}");
  body.push_back(write.statement);
  return detail::loop_kernel(name,
                             loop_parameter_list(fori_kernel_parameters(ForiKernel::Vjp, captures.size())),
                             body, write.kernel);
}

Result<std::string> fori_vjp_group_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                                 const std::vector<CaptureBinding>& captures,
                                                 const std::vector<TensorForiVjpTarget>& targets) {
  const ReverseKernelParts parts = MORVEX_TRY(reverse_kernel_parts(plan, captures));
  const std::string carry_update = MORVEX_TRY(detail::fori_vjp_carry_update(plan, captures));
  const std::string name = node_kernel_name(id);
  std::vector<std::string> declarations;
  std::vector<std::string> updates;
  std::vector<std::string> writes;
  std::string trailing;
  // Output i belongs to target i, keeping member order.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TensorForiVjpTarget& target = targets[i];
    if (!target.external) {
      // A carry member needs no accumulator; it stores the final cotangent.
      writes.push_back(format("out_{}[index] = cotangent;", i));
      continue;
    }
    const Shape capture = MORVEX_TRY(target_shape(plan, target));
    const std::string contribution = MORVEX_TRY(detail::fori_vjp_contribution(plan, captures, target));
    declarations.push_back(format("float gradient_{} = 0.0f;", i));
    // All contribution updates come before the cotangent line, so each one reads the cotangent
    // leaving the step.
    updates.push_back(format("gradient_{} += {};", i, contribution));
    const CaptureGradientWrite write = MORVEX_TRY(
        capture_gradient_write(name, i, format("out_{}", i), format("gradient_{}", i), parts.carry, capture));
    writes.push_back(write.statement);
    // Reduction kernels are concatenated in member order after the loop kernel.
    trailing += write.kernel;
  }
  std::vector<std::string> body{"float carry = initial_carry[index];", parts.tape.forward,
                                "float cotangent = output_cotangent[index];"};
  body.insert(body.end(), declarations.begin(), declarations.end());
  for (std::string& line : reverse_loop_head(plan.lower, plan.upper, parts.tape))
    body.push_back(std::move(line));
  body.insert(body.end(), updates.begin(), updates.end());
  body.push_back(format("cotangent = {};", carry_update));
  body.push_back("}");
  body.insert(body.end(), writes.begin(), writes.end());
  // One output parameter per target, matching the out_{i} names written above.
  const std::vector<LoopParameter> parameters =
      fori_kernel_parameters(ForiKernel::VjpGroup, captures.size(), 0, targets.size());
  return detail::loop_kernel(name, loop_parameter_list(parameters), body, trailing);
}

}  // namespace morvex::cuda::text
