/*
 * Emits the forward-over-reverse kernel of a scan as a group kernel. Each carry lane runs the scan
 * forward with its tangent beside it, then sweeps back from the last step, restoring each step's
 * carry and adding up, per target, the tangent of that target's gradient. vjp_jvp_step builds the
 * step expressions shared by both passes: the body's JVP for the forward pass, and bindings of the
 * cotangent names for the reverse pass. tangent_contribution places each directional plan at a
 * carry lane. When the step output is a direct broadcast of a carry-shaped value, the output side
 * uses plans built by scan_vjp_jvp_directional_plan instead of the node's own;
 * scan_vjp_jvp_is_lowerable runs the same construction, and the group kernel calls it before
 * emitting any text.
 */
#include "cuda/text/loops/scan_vjp_jvp.hpp"

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/loop_body.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "cuda/text/loops/scan_vjp.hpp"
#include "cuda/text/offsets.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

// The entries of the tangent names whose input the body reads (the carry and the external
// captures), with the output cotangent's when `with_output_cotangent`.
autodiff::TangentInputs tangent_inputs(const TensorScanVjpJvpExecutionPlan& plan, bool with_output_cotangent) {
  autodiff::TangentInputs inputs;
  // Entries are dropped unless their input is a body capture, or the output cotangent when asked
  // for, so the carry cotangent's tangent never enters the returned inputs.
  for (const auto& [input, tangent] : plan.tangent_names) {
    if (plan.scan_plan.body.captures.contains(input) ||
        (with_output_cotangent && input == plan.output_cotangent_name)) {
      inputs.emplace(input, tangent);
    }
  }
  return inputs;
}

// How the kernel reads one step's output cotangent and its tangent: one value a lane
// (per-step) or the sum over the output lanes a carry lane reaches (aggregate).
enum class OutputForm { PerStep, Aggregate };

// The step expressions every part of the kernel shares.
struct VjpJvpStep {
  Shape carry;
  // The carry-shaped operand of a broadcast step output, or nothing when output and carry have the
  // same lane count.
  std::optional<NodeId> broadcast;
  // The forward bindings plus the cotangent names and their tangents, each bound to the reverse
  // sweep's local variables.
  ElementwiseBindings reverse;
  // next_carry and next_tangent are the value and the tangent of the body's next-carry output,
  // both rendered at lane "index".
  std::string next_carry;
  std::string next_tangent;
};

// Fails through scan_direct_broadcast_output_input when the output neither matches the carry lanes
// nor broadcasts directly, so each caller inherits that check.
Result<VjpJvpStep> vjp_jvp_step(const TensorScanVjpJvpExecutionPlan& plan,
                                const std::vector<CaptureBinding>& captures, OutputForm form) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  VjpJvpStep step;
  step.carry = MORVEX_TRY(scan.carry_shape());
  step.broadcast = MORVEX_TRY(scan_direct_broadcast_output_input(scan));
  const autodiff::TangentInputs body_tangents = tangent_inputs(plan, false);
  // The forward pass differentiates only body output 0, the next carry, and carries tangents for
  // the body's captures but none for the output cotangent.
  const autodiff::SymbolicJvp jvp = MORVEX_TRY(autodiff::symbolic_jvp_with_tangent_inputs(
      autodiff::plan_graph(scan.body.plan), scan.body.plan.output_node_ids.at(0), body_tangents));
  const NodeId outputs[] = {jvp.value, jvp.tangent};
  // Value and tangent come out of one compiled plan, so both expressions are rendered under the
  // same forward bindings.
  const CompiledPlan compiled = MORVEX_TRY(compile_plan(jvp.graph, outputs, false));
  const ElementwiseBindings forward = MORVEX_TRY(
      detail::loop_step_bindings(scan.carry_name, scan.index_name, captures, body_tangents, "Scan VJP JVP"));
  const TensorExecutionPlan& forward_plan = compiled.plan;
  step.next_carry = MORVEX_TRY(elementwise_plan_expression_with_index(
      forward_plan, forward_plan.output_node_ids.at(0), forward, step.carry, "index"));
  step.next_tangent = MORVEX_TRY(elementwise_plan_expression_with_index(
      forward_plan, forward_plan.output_node_ids.at(1), forward, step.carry, "index"));
  const bool per_step = form == OutputForm::PerStep;
  const std::string output = per_step ? "output_cotangent_step" : "output_cotangent_aggregate";
  const std::string output_tangent = per_step ? "output_cotangent_tangent_step" : "output_cotangent_tangent_aggregate";
  // The reverse bindings start from the forward ones so that the restored carry and the captures
  // resolve the same way. Each cotangent is then bound under two names: the node's own names, read
  // by its directional plans, and the internal kScanVjp names, read by the plans of
  // scan_vjp_plans.
  step.reverse = forward;
  step.reverse.insert_or_assign(plan.carry_cotangent_name, ElementwiseInput::expression("carry_cotangent"));
  step.reverse.insert_or_assign(plan.output_cotangent_name, ElementwiseInput::expression(output));
  step.reverse.insert_or_assign(std::string(kScanVjpCarryCotangentName),
                                ElementwiseInput::expression("carry_cotangent"));
  step.reverse.insert_or_assign(std::string(kScanVjpOutputCotangentName), ElementwiseInput::expression(output));
  // Only the tangent names of the two cotangent inputs are rebound; every other entry keeps what
  // the forward bindings give it.
  for (const auto& [input, tangent] : plan.tangent_names) {
    if (input == plan.carry_cotangent_name) {
      step.reverse.insert_or_assign(tangent, ElementwiseInput::expression("carry_cotangent_tangent"));
    } else if (input == plan.output_cotangent_name) {
      step.reverse.insert_or_assign(tangent, ElementwiseInput::expression(output_tangent));
    }
  }
  return step;
}

// The shape of a target's gradient: the carry's shape for the carry name, else the capture's
// recorded shape; an unknown name fails.
Result<Shape> target_shape(const TensorScanExecutionPlan& scan, std::string_view name) {
  if (name == scan.carry_name) return scan.carry_shape();
  const auto found = scan.external_captures.find(name);
  if (found == scan.external_captures.end()) {
    return fail(format("CUDA Scan VJP JVP has no capture {}", quoted_name(name)));
  }
  return found->second;
}

// The expression at carry lane `index` of a directional plan's contribution to a target of
// `shape`.
Result<std::string> tangent_contribution(const TensorExecutionPlan& directional, const Shape& shape,
                                         const VjpJvpStep& step) {
  // Picks the node of the directional plan that yields the target-shaped value at this carry lane,
  // then renders it under the reverse bindings.
  const NodeId node =
      MORVEX_TRY(vjp_elementwise_output_node(*directional.nodes, directional.output_node_id, shape, step.carry));
  return elementwise_plan_expression_with_index(directional, node, step.reverse, step.carry, "index");
}

// Any name other than the carry name is taken as a capture; it is not checked here.
TensorScanVjpTarget target_named(const TensorScanExecutionPlan& scan, const std::string& name) {
  return name == scan.carry_name ? TensorScanVjpTarget::carry() : TensorScanVjpTarget::capture(name);
}

}  // namespace

// Defined only for a broadcast step output. The body is differentiated backward from the
// broadcast's operand, seeded with the output cotangent. Then the target's gradient is
// differentiated forward, with the output cotangent's tangent among the tangent inputs.
Result<TensorExecutionPlan> scan_vjp_jvp_directional_plan(const TensorScanVjpJvpExecutionPlan& plan,
                                                          const TensorScanVjpTarget& target) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  const std::optional<NodeId> operand = MORVEX_TRY(scan_direct_broadcast_output_input(scan));
  if (!operand) return fail("CUDA Scan VJP JVP direct-broadcast directional plan requires unequal output lanes");
  const autodiff::SymbolicVjp vjp =
      MORVEX_TRY(autodiff::symbolic_vjp(autodiff::plan_graph(scan.body.plan), *operand, plan.output_cotangent_name));
  // The carry target is looked up among the gradients under the carry's name.
  const std::string& name = target.external ? *target.external : scan.carry_name;
  const auto gradient = vjp.gradients.find(name);
  if (gradient == vjp.gradients.end()) {
    return fail(format("CUDA Scan VJP JVP body has no output gradient for {}", quoted_name(name)));
  }
  const autodiff::SymbolicJvp jvp =
      MORVEX_TRY(autodiff::symbolic_jvp_with_tangent_inputs(vjp.graph, gradient->second, tangent_inputs(plan, true)));
  // Only the gradient's tangent is compiled, since the kernel uses the directional value alone.
  return compile_cpu(jvp.graph, jvp.tangent);
}

// Does the same checks and expression building as the group kernel without emitting text, and
// stops at the first failure.
Result<void> scan_vjp_jvp_is_lowerable(const TensorScanVjpJvpExecutionPlan& plan) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  MORVEX_TRY(scan_body_is_lowerable(scan));
  const Shape carry = MORVEX_TRY(scan.carry_shape());
  const std::optional<NodeId> broadcast = MORVEX_TRY(scan_direct_broadcast_output_input(scan));
  for (const auto& [name, shape] : scan.external_captures) {
    if (!broadcasts_onto(shape, carry)) {
      return fail(format("CUDA Scan VJP JVP capture {} shape {} cannot broadcast to carry shape {}",
                         quoted_name(name), list_form(shape), list_form(carry)));
    }
  }
  // The step is built in the per-step form from trial_captures over the recorded capture shapes.
  // Only whether each expression can be built is checked here.
  const VjpJvpStep step = MORVEX_TRY(vjp_jvp_step(plan, trial_captures(scan.external_captures), OutputForm::PerStep));
  for (const auto& [name, directional] : plan.carry_gradient_tangent_plans) {
    MORVEX_TRY(tangent_contribution(directional, MORVEX_TRY(target_shape(scan, name)), step));
  }
  // With equal lane counts the node's own output-side plans are checked. With a broadcast output,
  // plans built here for the carry and for every capture are checked in their place.
  if (!broadcast) {
    for (const auto& [name, directional] : plan.output_gradient_tangent_plans) {
      MORVEX_TRY(tangent_contribution(directional, MORVEX_TRY(target_shape(scan, name)), step));
    }
    return {};
  }
  std::vector<std::string> names{scan.carry_name};
  for (const auto& [name, shape] : scan.external_captures) names.push_back(name);
  for (const std::string& name : names) {
    const TensorExecutionPlan directional =
        MORVEX_TRY(scan_vjp_jvp_directional_plan(plan, target_named(scan, name)));
    MORVEX_TRY(tangent_contribution(directional, MORVEX_TRY(target_shape(scan, name)), step));
  }
  return {};
}

Result<std::string> scan_vjp_jvp_group_kernel_source(NodeId id, const TensorScanVjpJvpExecutionPlan& plan,
                                                     const std::vector<CaptureBinding>& captures,
                                                     const std::vector<TensorScanVjpTarget>& targets) {
  // An empty target list fails before any other check.
  if (targets.empty()) return fail("CUDA Scan VJP JVP group has no targets");
  MORVEX_TRY(scan_vjp_jvp_is_lowerable(plan));
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  const std::optional<NodeId> broadcast = MORVEX_TRY(scan_direct_broadcast_output_input(scan));
  // A broadcast output must sum its cotangents over the output lanes that reach each carry lane,
  // so it takes the aggregate form.
  const OutputForm form = broadcast ? OutputForm::Aggregate : OutputForm::PerStep;
  const VjpJvpStep step = MORVEX_TRY(vjp_jvp_step(plan, captures, form));
  // The carry target's gradient plans move the carry cotangent back one step; their two
  // expressions are summed into nc below.
  const ScanVjpPlans moves = MORVEX_TRY(scan_vjp_plans(scan, TensorScanVjpTarget::carry()));
  const std::string carry_move = MORVEX_TRY(
      elementwise_plan_expression_with_index(moves.carry, moves.carry.output_node_id, step.reverse, step.carry, "index"));
  const std::string output_move = MORVEX_TRY(elementwise_plan_expression_with_index(
      moves.output, moves.output.output_node_id, step.reverse, step.carry, "index"));
  // The output side's directional plan of a target: the node's own, or for a broadcast
  // output the one made here.
  const auto output_side = [&](const std::string& name, std::string_view missing) -> Result<TensorExecutionPlan> {
    // With a broadcast output the node's own output-side plans are ignored, so a missing entry
    // fails only in the equal-lanes case.
    if (broadcast) return scan_vjp_jvp_directional_plan(plan, target_named(scan, name));
    const auto found = plan.output_gradient_tangent_plans.find(name);
    if (found == plan.output_gradient_tangent_plans.end()) return fail(std::string(missing));
    return found->second;
  };
  const std::string name = node_kernel_name(id);
  std::vector<std::string> declarations;
  std::vector<std::string> accumulations;
  std::vector<std::string> writes;
  std::string trailing;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TensorScanVjpTarget& target = targets[i];
    const std::string& target_name = target.external ? *target.external : scan.carry_name;
    const Shape shape = MORVEX_TRY(target_shape(scan, target_name));
    const auto carry_side = plan.carry_gradient_tangent_plans.find(target_name);
    if (carry_side == plan.carry_gradient_tangent_plans.end()) {
      return fail(format("CUDA Scan VJP JVP has no carry directional plan for {}", quoted_name(target_name)));
    }
    const TensorExecutionPlan output_plan = MORVEX_TRY(output_side(
        target_name, format("CUDA Scan VJP JVP has no output directional plan for {}", quoted_name(target_name))));
    const std::string from_carry = MORVEX_TRY(tangent_contribution(carry_side->second, shape, step));
    const std::string from_output = MORVEX_TRY(tangent_contribution(output_plan, shape, step));
    declarations.push_back(format("float gradient_{} = 0.0f;", i));
    // Each reverse step adds the directional contributions of both sides, so after the sweep
    // gradient_i holds their sum over all steps.
    accumulations.push_back(format("gradient_{} += ({} + {});", i, from_carry, from_output));
    // The carry target writes the tangent of the carry cotangent left after the last reverse step,
    // which is the initial carry's.
    if (!target.external) {
      writes.push_back(format("out_{}[index] = carry_cotangent_tangent;", i));
      continue;
    }
    // Capture targets write through capture_gradient_write, which may also return a reduction
    // kernel that is appended after the loop kernel.
    const CaptureGradientWrite write =
        MORVEX_TRY(capture_gradient_write(name, i, format("out_{}", i), format("gradient_{}", i), step.carry, shape));
    writes.push_back(write.statement);
    trailing += write.kernel;
  }
  // The carry's own carry-side and output-side directional plans, added together, give the new
  // tangent of the carry cotangent, just as carry_move and output_move give its new value.
  const auto carry_side = plan.carry_gradient_tangent_plans.find(scan.carry_name);
  if (carry_side == plan.carry_gradient_tangent_plans.end()) {
    return fail("CUDA Scan VJP JVP has no carry directional carry plan");
  }
  const TensorExecutionPlan carry_output_side =
      MORVEX_TRY(output_side(scan.carry_name, "CUDA Scan VJP JVP has no output directional carry plan"));
  const std::string cotangent_tangent =
      format("({} + {})",
             MORVEX_TRY(elementwise_plan_expression_with_index(carry_side->second, carry_side->second.output_node_id,
                                                               step.reverse, step.carry, "index")),
             MORVEX_TRY(elementwise_plan_expression_with_index(carry_output_side, carry_output_side.output_node_id,
                                                               step.reverse, step.carry, "index")));
  std::vector<std::string> output_step;
  // The per-step form reads row step - lower of a steps-by-carry_count array. For example, with
  // lower 2 and carry_count 8, step 4 at lane 3 reads element (4 - 2) * 8 + 3 = 19.
  if (form == OutputForm::PerStep) {
    output_step = {
        format("float output_cotangent_step = output_cotangent[(step - {}ULL) * carry_count + index];", scan.lower),
        format("float output_cotangent_tangent_step = output_cotangent_tangent[(step - {}ULL) * carry_count + index];",
               scan.lower)};
  } else {
    // The aggregate form walks every lane of the step output, keeps those whose offset into the
    // carry shape equals this lane, and sums both the value and the tangent.
    const Shape& output = (*scan.body.plan.nodes)[scan.body.plan.output_node_ids.at(1)].shape;
    output_step = {
        "float output_cotangent_aggregate = 0.0f;", "float output_cotangent_tangent_aggregate = 0.0f;",
        "for (unsigned long long output_index = 0ULL; output_index < output_count; ++output_index) {",
        format("if ({} == index) {", offset_expression_with_index(output, step.carry, "output_index")),
        format("output_cotangent_aggregate += output_cotangent[(step - {}ULL) * output_count + output_index];",
               scan.lower),
        format("output_cotangent_tangent_aggregate += output_cotangent_tangent[(step - {}ULL) * output_count + "
               "output_index];",
               scan.lower),
        "}", "}"};
  }
  const CarryTape tape = MORVEX_TRY(scan_carry_tape(scan));
  // The forward source advances carry and tangent with next_carry and next_tangent and fills the
  // tape block; source.restore later sets a step's incoming carry back from the tape.
  const LoopTapeSource source = loop_tape_source(scan.lower, scan.upper, "carry_count", step.next_carry,
                                                 std::string_view(step.next_tangent), tape.block);
  // The reverse sweep starts from the final carry's cotangent and its tangent.
  std::vector<std::string> body{"float carry = initial_carry[index];",
                                "float carry_tangent = initial_carry_tangent[index];", source.forward,
                                "float carry_cotangent = final_carry_cotangent[index];",
                                "float carry_cotangent_tangent = final_carry_cotangent_tangent[index];"};
  body.insert(body.end(), declarations.begin(), declarations.end());
  // reverse_step counts down from upper to lower + 1, so step runs from upper - 1 down to lower
  // without unsigned underflow. When upper equals lower the loop body never runs.
  body.push_back(format("for (unsigned long long reverse_step = {}ULL; reverse_step > {}ULL; --reverse_step) {",
                        scan.upper, scan.lower));
  body.insert(body.end(), {"unsigned long long step = reverse_step - 1ULL;", "float loop_index = (float)step;",
                           source.restore});
  body.insert(body.end(), output_step.begin(), output_step.end());
  body.insert(body.end(), accumulations.begin(), accumulations.end());
  // nc and nct go into temporaries first, so nct reads the cotangent leaving this step, as the
  // accumulations above did, and not the updated one.
  body.push_back(format("float nc = ({} + {});", carry_move, output_move));
  body.push_back(format("float nct = {};", cotangent_tangent));
  body.insert(body.end(), {"carry_cotangent = nc;", "carry_cotangent_tangent = nct;", "}"});
  // The writes come after the sweep, once every step has been accumulated.
  body.insert(body.end(), writes.begin(), writes.end());
  const std::vector<LoopParameter> parameters =
      scan_kernel_parameters(ScanKernel::VjpJvpGroup, captures.size(), captures.size(), targets.size());
  return detail::loop_kernel(name, loop_parameter_list(parameters), body, trailing, "carry_count");
}

}  // namespace morvex::cuda::text
