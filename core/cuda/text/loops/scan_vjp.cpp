/*
 * Builds the reverse-mode kernels of a scan for one target (the initial carry or an external
 * capture), or for a group of targets. scan_vjp_plan differentiates one body output by symbolic
 * VJP, seeded by a named cotangent, and compiles the gradient with respect to the target.
 * scan_vjp_plans does this for the next-carry output and for the per-step output. The kernel
 * generators turn those plans into per-lane expressions. Each thread replays the forward scan to
 * fill a carry tape, then walks the steps backwards: it restores the carry, adds each step's
 * contributions and carries the carry cotangent one step back. At the end it writes the carry
 * cotangent or the accumulated capture gradient.
 */
#include "cuda/text/loops/scan_vjp.hpp"

#include <variant>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/loop_body.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "cuda/text/offsets.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

// The body's carry, index and captures as kernel variables and capture parameters, plus
// the cotangent `cotangent` read as `variable`.
ElementwiseBindings reverse_bindings(const TensorScanExecutionPlan& plan, const std::vector<CaptureBinding>& captures,
                                     std::string_view cotangent, std::string_view variable) {
  // Bindings are inserted in order and later ones overwrite earlier ones: carry, index, captures
  // by slot, then the cotangent. scan_vjp_plan refuses a cotangent name that is also a body
  // capture.
  ElementwiseBindings bindings;
  bindings.insert_or_assign(plan.carry_name, ElementwiseInput::expression("carry"));
  bindings.insert_or_assign(plan.index_name, ElementwiseInput::expression("loop_index"));
  for (std::size_t k = 0; k < captures.size(); ++k)
    bindings.insert_or_assign(captures[k].first, ElementwiseInput::capture(k));
  bindings.insert_or_assign(std::string(cotangent), ElementwiseInput::expression(std::string(variable)));
  return bindings;
}

// A carry target has the carry's shape. An external target has its capture's shape, and a name
// absent from external_captures fails.
Result<Shape> target_shape(const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target) {
  if (!target.external) return plan.carry_shape();
  const auto found = plan.external_captures.find(*target.external);
  if (found == plan.external_captures.end()) {
    return fail(format("CUDA Scan VJP has no capture {}", quoted_name(*target.external)));
  }
  return found->second;
}

// The expression, at lane `lane` of the `seed` shape, of what `gradient` (a plan of
// `target`) adds per step.
Result<std::string> contribution(const TensorExecutionPlan& gradient, const Shape& target, const Shape& seed,
                                 const ElementwiseBindings& bindings, std::string_view lane = "index") {
  // Picks the gradient plan node that matches the target and seed shapes, then renders it at lane
  // `lane` of the seed shape.
  const NodeId node = MORVEX_TRY(vjp_elementwise_output_node(*gradient.nodes, gradient.output_node_id, target, seed));
  return elementwise_plan_expression_with_index(gradient, node, bindings, seed, lane);
}

// "float output_cotangent_step = output_cotangent[...]": the cotangent of output lane
// `lane` at `step`.
std::string output_cotangent_read(const TensorScanExecutionPlan& plan, std::string_view lane) {
  // Cotangent rows are laid out one per step starting at lower, each output_count floats long.
  return format("float output_cotangent_step = output_cotangent[(step - {}ULL) * output_count + {}];",
                plan.lower, lane);
}

// The tape of both reverse kernels: the forward pass over `next_carry` that fills it, and
// the restore of each reverse step.
Result<LoopTapeSource> reverse_tape(const TensorScanExecutionPlan& plan, std::string_view next_carry) {
  // The tape records the carry of each of the carry_count lanes for steps lower to upper, advanced
  // by the next-carry expression, so the reverse loop can restore each step's carry.
  const CarryTape tape = MORVEX_TRY(scan_carry_tape(plan));
  return loop_tape_source(plan.lower, plan.upper, "carry_count", next_carry, std::nullopt, tape.block);
}

}  // namespace

// Equal output and carry counts return nothing. Otherwise the per-step output must be a Broadcast
// of a carry-shaped value, and that value's node is returned. For a [3] carry and a [2,3] output =
// Broadcast(x), with x of shape [3], the result is x's id.
Result<std::optional<NodeId>> scan_direct_broadcast_output_input(const TensorScanExecutionPlan& plan) {
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const NodeList& nodes = *plan.body.plan.nodes;
  const TensorNode& output = nodes[plan.body.plan.output_node_ids.at(1)];
  if (MORVEX_TRY(element_count(output.shape)) == MORVEX_TRY(element_count(carry))) return std::optional<NodeId>();
  if (const auto* broadcast = std::get_if<ops::Broadcast>(&output.op);
      broadcast != nullptr && nodes[broadcast->input].shape == carry) {
    return std::optional<NodeId>(broadcast->input);
  }
  return fail("CUDA Scan VJP with unequal output and carry lanes requires a direct broadcast from the carry shape");
}

Result<TensorExecutionPlan> scan_vjp_plan(const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target,
                                          std::size_t output, std::string_view cotangent) {
  // The forward lowering rules run first, and their message is returned when the body does not
  // lower.
  MORVEX_TRY(scan_body_is_lowerable(plan));
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  for (const auto& [name, shape] : plan.external_captures) {
    if (!broadcasts_onto(shape, carry)) {
      return fail(format("capture {} shape {} cannot broadcast to carry shape {}", quoted_name(name),
                         list_form(shape), list_form(carry)));
    }
  }
  // The cotangent is bound by name in the same map as the body captures, so a shared name is
  // refused.
  if (plan.body.captures.contains(cotangent)) {
    return fail("CUDA Scan VJP internal cotangent name collides with a body capture");
  }
  const std::vector<NodeId>& outputs = plan.body.plan.output_node_ids;
  if (outputs.size() <= output) return fail(format("CUDA Scan VJP body output {} is missing", output));
  NodeId seed = outputs[output];
  Shape seed_shape = (*plan.body.plan.nodes)[seed].shape;
  // For the per-step output with unequal lanes, the seed moves to the carry-shaped broadcast
  // operand, so the gradient takes a carry-shaped cotangent. The kernels supply it as the sum over
  // the output lanes that map to each carry lane.
  if (output == 1) {
    if (const std::optional<NodeId> operand = MORVEX_TRY(scan_direct_broadcast_output_input(plan))) {
      seed = *operand;
      seed_shape = carry;
    }
  }
  const autodiff::SymbolicVjp vjp =
      MORVEX_TRY(autodiff::symbolic_vjp(autodiff::plan_graph(plan.body.plan), seed, std::string(cotangent)));
  // The gradient is looked up under the capture's name, or under the carry's name for a carry
  // target.
  const std::string& name = target.external ? *target.external : plan.carry_name;
  const auto gradient = vjp.gradients.find(name);
  if (gradient == vjp.gradients.end()) {
    return fail(format("CUDA Scan VJP body has no gradient for {}", quoted_name(name)));
  }
  TensorExecutionPlan compiled = MORVEX_TRY(compile_cpu(vjp.graph, gradient->second));
  const Shape shape = MORVEX_TRY(target_shape(plan, target));
  // Renders the contribution once with trial captures, only to prove that it generates; the text
  // is discarded and the compiled plan is returned.
  MORVEX_TRY(contribution(compiled, shape, seed_shape,
                          reverse_bindings(plan, trial_captures(plan.external_captures), cotangent, "cotangent")));
  return compiled;
}

Result<ScanVjpPlans> scan_vjp_plans(const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target) {
  ScanVjpPlans plans;
  // carry holds the gradient of the cotangent arriving through output 0 (the next carry), and
  // output holds the gradient of the cotangent arriving through output 1.
  plans.carry = MORVEX_TRY(scan_vjp_plan(plan, target, 0, kScanVjpCarryCotangentName));
  plans.output = MORVEX_TRY(scan_vjp_plan(plan, target, 1, kScanVjpOutputCotangentName));
  return plans;
}

Result<std::string> scan_vjp_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures,
                                                const TensorScanVjpTarget& target) {
  const ScanVjpPlans own = MORVEX_TRY(scan_vjp_plans(plan, target));
  // The plans that move the carry's cotangent, which an external target needs beside its own.
  std::optional<ScanVjpPlans> moves;
  // A capture target still needs the carry's cotangent moved back through each step, and only the
  // carry target's plans compute that.
  if (target.external) moves = MORVEX_TRY(scan_vjp_plans(plan, TensorScanVjpTarget::carry()));
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const Shape& output = plan.body.output_shapes.at(1);
  const bool equal_lanes = MORVEX_TRY(element_count(output)) == MORVEX_TRY(element_count(carry));
  const Shape shape = MORVEX_TRY(target_shape(plan, target));
  const std::string next_carry = MORVEX_TRY(scan_body_expression_in_half(
      plan, plan.body.plan.output_node_ids.at(0), capture_slots(captures), carry, "carry", std::nullopt));
  // Equal lane counts: the output plans run on the output lane that matches the carry lane,
  // reading the carry there from the tape (the same carry lane, in the output's layout) when
  // the two shapes differ. Otherwise they run once on the carry lane over the summed
  // cotangents of the lanes it broadcasts to.
  const std::string carry_of_output = offset_expression_with_index(output, carry, "output_index");
  const ElementwiseBindings carry_bindings =
      reverse_bindings(plan, captures, kScanVjpCarryCotangentName, "carry_cotangent");
  ElementwiseBindings output_bindings =
      reverse_bindings(plan, captures, kScanVjpOutputCotangentName,
                       equal_lanes ? "output_cotangent_step" : "output_cotangent_aggregate");
  // With equal counts but different shapes, output lane output_index need not sit at carry lane
  // output_index. The carry is therefore read from the tape at the matching carry lane of this
  // step.
  if (equal_lanes && output != carry) {
    output_bindings.insert_or_assign(
        plan.carry_name, ElementwiseInput::expression(format("carry_tape[(step - {}ULL) * carry_count + {}]",
                                                             plan.lower, carry_of_output)));
  }
  // With equal lanes, the output plans are rendered at output_index in the output's shape.
  // Otherwise they are rendered at this carry lane in the carry's shape, over the aggregated
  // cotangent.
  const std::string_view output_lane = equal_lanes ? "output_index" : "index";
  const Shape& output_seed = equal_lanes ? output : carry;
  const std::string from_carry = MORVEX_TRY(contribution(own.carry, shape, carry, carry_bindings));
  const std::string from_output =
      MORVEX_TRY(contribution(own.output, shape, output_seed, output_bindings, output_lane));
  std::string carry_move;
  std::string output_move;
  if (target.external) {
    carry_move = MORVEX_TRY(contribution(moves->carry, carry, carry, carry_bindings));
    output_move = MORVEX_TRY(contribution(moves->output, carry, output_seed, output_bindings, output_lane));
  }
  // The output side's terms: added per matching output lane, or once after the sum.
  std::vector<std::string> output_terms{
      format(equal_lanes ? "output_contribution += {};" : "output_contribution = {};", from_output)};
  if (target.external) {
    output_terms.push_back(
        format(equal_lanes ? "output_reverse_contribution += {};" : "output_reverse_contribution = {};",
               output_move));
  }
  const std::string name = node_kernel_name(id);
  CaptureGradientWrite write;
  std::vector<std::string> update;
  // For the carry target, the step's contribution becomes the next carry cotangent, and the final
  // cotangent is the result. For a capture, the contribution accumulates into gradient, and the
  // carry cotangent moves back through the carry plans plus the output move.
  if (!target.external) {
    update.push_back("carry_cotangent = contribution;");
    write.statement = "out[index] = carry_cotangent;";
  } else {
    update = {"gradient += contribution;",
              format("carry_cotangent = {} + output_reverse_contribution;", carry_move)};
    // The write turns the carry-lane gradient into the capture's shape; any kernel text it returns
    // is appended after the main kernel.
    write = MORVEX_TRY(capture_gradient_write(name, 0, "out", "gradient", carry, shape));
  }
  const LoopTapeSource source = MORVEX_TRY(reverse_tape(plan, next_carry));
  // The forward pass runs from initial_carry and fills the tape before the cotangent is seeded
  // from final_carry_cotangent.
  std::vector<std::string> body{"float carry = initial_carry[index];", source.forward,
                                "float carry_cotangent = final_carry_cotangent[index];",
                                "float gradient = 0.0f;"};
  // The reverse head built from the tape source restores the carry of each step.
  const std::vector<std::string> head = reverse_loop_head(plan.lower, plan.upper, source);
  body.insert(body.end(), head.begin(), head.end());
  // At each step, every output lane is scanned and the ones whose carry lane equals this thread's
  // index are kept; their step cotangent is read and added to the aggregate.
  body.insert(body.end(),
              {"float output_contribution = 0.0f;", "float output_reverse_contribution = 0.0f;",
               "float output_cotangent_aggregate = 0.0f;",
               "for (unsigned long long output_index = 0ULL; output_index < output_count; ++output_index) {",
               format("if ({} == index) {", carry_of_output), output_cotangent_read(plan, "output_index"),
               "output_cotangent_aggregate += output_cotangent_step;"});
  if (equal_lanes) body.insert(body.end(), output_terms.begin(), output_terms.end());
  body.insert(body.end(), {"}", "}"});
  if (!equal_lanes) body.insert(body.end(), output_terms.begin(), output_terms.end());
  // The contribution and the update both read carry_cotangent before it is replaced, so every term
  // uses the cotangent arriving at this step.
  body.push_back(format("float contribution = ({} + output_contribution);", from_carry));
  body.insert(body.end(), update.begin(), update.end());
  body.push_back("}");
  // After the reverse loop, this writes either the cotangent moved back to the initial carry or
  // the capture gradient.
  body.push_back(write.statement);
  return detail::loop_kernel(name,
                             loop_parameter_list(scan_kernel_parameters(ScanKernel::Vjp, captures.size())),
                             body, write.kernel, "carry_count");
}

// The group kernel serves all targets with one reverse pass. The carry cotangent is moved once by
// the carry target's plans. Each capture target adds its own two contributions into gradient_i,
// and target i writes to out_i.
Result<std::string> scan_vjp_group_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                                 const std::vector<CaptureBinding>& captures,
                                                 const std::vector<TensorScanVjpTarget>& targets) {
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const ScanVjpPlans moves = MORVEX_TRY(scan_vjp_plans(plan, TensorScanVjpTarget::carry()));
  const std::string next_carry = MORVEX_TRY(scan_body_expression_in_half(
      plan, plan.body.plan.output_node_ids.at(0), capture_slots(captures), carry, "carry", std::nullopt));
  const ElementwiseBindings carry_bindings =
      reverse_bindings(plan, captures, kScanVjpCarryCotangentName, "carry_cotangent");
  const ElementwiseBindings output_bindings =
      reverse_bindings(plan, captures, kScanVjpOutputCotangentName, "output_cotangent_step");
  const std::string carry_move = MORVEX_TRY(contribution(moves.carry, carry, carry, carry_bindings));
  const std::string output_move = MORVEX_TRY(contribution(moves.output, carry, carry, output_bindings));
  const Shape& output = plan.body.output_shapes.at(1);
  std::vector<std::string> output_step;
  // With equal counts, the step cotangent is read at this lane. Otherwise it is the sum of the
  // cotangents of the output lanes whose carry lane is index.
  if (MORVEX_TRY(element_count(output)) == MORVEX_TRY(element_count(carry))) {
    output_step.push_back(output_cotangent_read(plan, "index"));
  } else {
    output_step = {"float output_cotangent_step = 0.0f;",
                   "for (unsigned long long output_index = 0ULL; output_index < output_count; ++output_index) {",
                   format("if ({} == index) {", offset_expression_with_index(output, carry, "output_index")),
                   format("output_cotangent_step += output_cotangent[(step - {}ULL) * output_count + output_index];",
                          plan.lower),
                   "}", "}"};
  }
  const std::string name = node_kernel_name(id);
  std::vector<std::string> declarations;
  std::vector<std::string> accumulations;
  std::vector<std::string> writes;
  std::string trailing;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TensorScanVjpTarget& target = targets[i];
    const std::string out = format("out_{}", i);
    // A carry target needs no accumulator: its result is the carry cotangent left when the reverse
    // loop ends.
    if (!target.external) {
      writes.push_back(format("{}[index] = carry_cotangent;", out));
      continue;
    }
    const Shape shape = MORVEX_TRY(target_shape(plan, target));
    const ScanVjpPlans plans = MORVEX_TRY(scan_vjp_plans(plan, target));
    const std::string from_carry = MORVEX_TRY(contribution(plans.carry, shape, carry, carry_bindings));
    // Here the output plans are rendered in the carry's shape, over the single step cotangent read
    // above.
    const std::string from_output = MORVEX_TRY(contribution(plans.output, shape, carry, output_bindings));
    declarations.push_back(format("float gradient_{} = 0.0f;", i));
    accumulations.push_back(format("gradient_{} += ({} + {});", i, from_carry, from_output));
    const CaptureGradientWrite write =
        MORVEX_TRY(capture_gradient_write(name, i, out, format("gradient_{}", i), carry, shape));
    writes.push_back(write.statement);
    // Each capture write's extra kernel text is appended after the main kernel, in target order.
    trailing += write.kernel;
  }
  const LoopTapeSource source = MORVEX_TRY(reverse_tape(plan, next_carry));
  std::vector<std::string> body{"float carry = initial_carry[index];", source.forward,
                                "float carry_cotangent = final_carry_cotangent[index];"};
  body.insert(body.end(), declarations.begin(), declarations.end());
  const std::vector<std::string> head = reverse_loop_head(plan.lower, plan.upper, source);
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), output_step.begin(), output_step.end());
  body.insert(body.end(), accumulations.begin(), accumulations.end());
  // The carry cotangent is updated after the accumulations, which must still read this step's
  // incoming cotangent.
  body.push_back(format("carry_cotangent = ({} + {});", carry_move, output_move));
  body.push_back("}");
  body.insert(body.end(), writes.begin(), writes.end());
  // Parameters for the group form, sized by the capture count and the number of targets.
  const std::vector<LoopParameter> parameters =
      scan_kernel_parameters(ScanKernel::VjpGroup, captures.size(), 0, targets.size());
  return detail::loop_kernel(name, loop_parameter_list(parameters), body, trailing, "carry_count");
}

}  // namespace morvex::cuda::text
