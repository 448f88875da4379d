/*
 * Decides whether a counted loop's body can run independently per carry element, and emits the
 * single-launch CUDA kernel text for the loop and for its forward mode. fori_body_is_lowerable
 * sorts each body node with loop_body_op and node_refusal. The kernel builders call it first, turn
 * the body output into one expression whose captures are read by slot, and wrap the loop in
 * loop_kernel's per-thread frame. The forward-mode path differentiates the body symbolically using
 * fori_jvp_tangent_names. It compiles the value and tangent outputs into one plan and binds
 * tangents through loop_step_bindings in the slots after the captures.
 */
#include "cuda/text/loops/fori_loops.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "cuda/text/kernel_names.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::text {

namespace {

// Shared message for every refused operation, naming the node id and its CUDA operation name.
std::string unsupported(NodeId id, const TensorOp& op) {
  return format("body node {} uses unsupported {} operation", id, cuda_op_name(op));
}

// The rule of one body node; nothing when it may run inside a fused loop.
std::optional<std::string> node_refusal(const TensorForiExecutionPlan& plan, NodeId id) {
  // The caller must pass an id below nodes->size(); fori_body_is_lowerable loops over exactly that
  // range.
  const NodeList& nodes = *plan.body.plan.nodes;
  const TensorNode& node = nodes[id];
  // Only Judged operations reach the visit below; PerElement and Refused are settled by the
  // operation alone.
  switch (detail::loop_body_op(node.op)) {
    case detail::LoopBodyOp::PerElement:
      return std::nullopt;
    case detail::LoopBodyOp::Refused:
      return unsupported(id, node.op);
    case detail::LoopBodyOp::Judged:
      break;
  }
  using R = std::optional<std::string>;
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) -> R {
            // Every body input must be declared in body.captures, and that includes the carry and
            // the index.
            if (plan.body.captures.contains(o.name)) return std::nullopt;
            return format("body input {} is not a declared capture", quoted_name(o.name));
          },
          [&](const ops::Constant&) -> R { return detail::array_constant_refusal(id); },
          [&](const ops::Reshape& o) -> R {
            // A reshape passes only when the shape is unchanged, so each lane keeps its element:
            // [4] to [4] passes, while [4] to [2, 2] is refused.
            if (nodes[o.input].shape == node.shape) return std::nullopt;
            return unsupported(id, node.op);
          },
          // Concatenations and slices move elements between lanes.
          [&](const auto&) -> R { return unsupported(id, node.op); },
      },
      node.op);
}

}  // namespace

namespace detail {

std::string array_constant_refusal(NodeId id) {
  return format("body node {} is an array constant; fused CUDA device loops read arrays only through captures",
                id);
}

LoopBodyOp loop_body_op(const TensorOp& op) {
  return std::visit(
      Overloaded{
          [](const ops::ScalarConstant& o) {
            // A NaN or infinite scalar constant is refused; any finite value is evaluated per
            // element.
            return std::isfinite(o.value) ? LoopBodyOp::PerElement : LoopBodyOp::Refused;
          },
          [](const ops::UnaryMath& o) {
            return o.kind != UnaryMathKind::Erfc ? LoopBodyOp::PerElement : LoopBodyOp::Refused;
          },
          []<OneOf<ops::Input, ops::Constant, ops::Reshape, ops::Concat, ops::Slice> Record>(const Record&) {
            return LoopBodyOp::Judged;
          },
          []<OneOf<ops::Cast, ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater, ops::Compare, ops::Where,
                   ops::Sqrt, ops::SqrtDerivative, ops::Powi, ops::BinaryMath, ops::StopGradient,
                   ops::Broadcast, ops::Custom>
                 Record>(const Record&) { return LoopBodyOp::PerElement; },
          []<OneOf<ops::Region, ops::Sum, ops::SumAxis, ops::ExtremumAxis, ops::Matmul, ops::Solve,
                   ops::Cholesky, ops::CholeskyAd, ops::Triangular, ops::Linalg, ops::Mean, ops::MeanAxis,
                   ops::Transpose, ops::CumSum, ops::PadSlice, ops::Gather, ops::ScatterAdd>
                 Record>(const Record&) { return LoopBodyOp::Refused; },
      },
      op);
}

Result<ElementwiseBindings> loop_step_bindings(
    const TensorForiExecutionPlan& plan, const std::vector<CaptureBinding>& captures,
    const std::map<std::string, std::string, std::less<>>& tangents, std::string_view construct,
    std::string_view skip) {
  return loop_step_bindings(plan.carry_name, plan.index_name, captures, tangents, construct, skip);
}

Result<ElementwiseBindings> loop_step_bindings(
    std::string_view carry_name, std::string_view index_name, const std::vector<CaptureBinding>& captures,
    const std::map<std::string, std::string, std::less<>>& tangents, std::string_view construct,
    std::string_view skip) {
  ElementwiseBindings bindings;
  // These names match the kernel variables that the loop bodies declare, "carry" and "loop_index".
  bindings.insert_or_assign(std::string(carry_name), ElementwiseInput::expression("carry"));
  bindings.insert_or_assign(std::string(index_name), ElementwiseInput::expression("loop_index"));
  const std::size_t n = captures.size();
  for (std::size_t k = 0; k < n; ++k)
    bindings.insert_or_assign(captures[k].first, ElementwiseInput::capture(k));
  for (const auto& [input, tangent] : tangents) {
    // An empty skip disables skipping; otherwise that one input's tangent gets no binding at all.
    if (!skip.empty() && input == skip) continue;
    // The carry's tangent is the running register variable, not a parameter slot.
    if (input == carry_name) {
      bindings.insert_or_assign(tangent, ElementwiseInput::expression("carry_tangent"));
      continue;
    }
    // Linear search by name, so the first capture carrying that name wins.
    const auto found =
        std::ranges::find_if(captures, [&](const CaptureBinding& capture) { return capture.first == input; });
    if (found == captures.end())
      return fail(format("CUDA {} has no capture {}", construct, quoted_name(input)));
    // With n = 3 captures, the tangent of capture 1 goes to slot 3 + 1 = 4.
    bindings.insert_or_assign(
        tangent, ElementwiseInput::capture(n + static_cast<std::size_t>(found - captures.begin())));
  }
  return bindings;
}

std::string loop_kernel(std::string_view name, std::string_view parameters,
                        const std::vector<std::string>& body, std::string_view trailing, std::string_view count) {
  std::string text = format("extern \"C\" __global__ void {}({}) {\n", name, parameters);
  // The cast makes the multiplication 64-bit, so large grids do not wrap the unsigned 32-bit
  // product.
  text += "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n";
  // The grid can hold more threads than elements; the surplus threads exit before touching memory.
  text += format("    if (index >= {}) return;\n", count);
  for (const std::string& line : body) {
    text.append("    ").append(line);
    // Only the end of each entry is checked, so an entry may carry its own newline without a blank
    // line appearing.
    if (!line.ends_with('\n')) text += '\n';
  }
  text += "}\n";
  // The trailing text goes after the kernel's closing brace; the reverse-mode builders put their
  // reduction kernels there.
  text += trailing;
  return text;
}

}  // namespace detail

Result<void> fori_body_is_lowerable(const TensorForiExecutionPlan& plan) {
  // Shape failures are reported before any node check, and the first refusal in node order wins.
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const Shape output = MORVEX_TRY(plan.body.output_shape());
  if (carry != output) return fail("body output shape does not match carry shape");
  for (NodeId id = 0; id < plan.body.plan.nodes->size(); ++id) {
    if (std::optional<std::string> refusal = node_refusal(plan, id)) return fail(std::move(*refusal));
  }
  return {};
}

CaptureSlots capture_slots(const std::vector<CaptureBinding>& captures) {
  CaptureSlots slots;
  // If a name appears twice, emplace keeps its first position.
  for (std::size_t k = 0; k < captures.size(); ++k) slots.emplace(captures[k].first, k);
  return slots;
}

std::vector<CaptureBinding> trial_captures(const CaptureShapes& external_captures) {
  std::vector<CaptureBinding> captures;
  // Only names and positions matter to lowerability checks, so every capture is bound to node 0.
  for (const auto& [name, shape] : external_captures) captures.emplace_back(name, 0);
  return captures;
}

std::vector<CaptureBinding> trial_captures(const TensorForiExecutionPlan& plan) {
  return trial_captures(plan.external_captures);
}

Result<std::string> fori_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                            const std::vector<CaptureBinding>& captures) {
  // The builder checks lowerability itself, so it never emits text for a body that would be
  // refused.
  MORVEX_TRY(fori_body_is_lowerable(plan));
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const std::string update =
      MORVEX_TRY(fori_body_expression(plan, plan.body.plan.output_node_id, capture_slots(captures), carry));
  const std::vector<LoopParameter> parameters = fori_kernel_parameters(ForiKernel::Forward, captures.size());
  // The bounds become ULL literals; when lower >= upper the loop runs zero times and the initial
  // carry is stored unchanged.
  return detail::loop_kernel(
      node_kernel_name(id), loop_parameter_list(parameters),
      {"float carry = initial_carry[index];",
       format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {", plan.lower, plan.upper),
       "float loop_index = (float)step;", format("carry = {};", update), "}", "out[index] = carry;"});
}

Result<std::pair<std::string, std::string>> fori_jvp_expressions(
    const TensorForiExecutionPlan& plan, const std::vector<CaptureBinding>& captures) {
  MORVEX_TRY(fori_body_is_lowerable(plan));
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  // The same map is used to name the JVP's tangent inputs and to bind them, so the two always
  // agree.
  const std::map<std::string, std::string, std::less<>> tangent_names = fori_jvp_tangent_names(plan);
  const autodiff::SymbolicJvp jvp = MORVEX_TRY(autodiff::symbolic_jvp_with_tangent_inputs(
      autodiff::plan_graph(plan.body.plan), plan.body.plan.output_node_id, tangent_names));
  // Output 0 of the compiled plan is the next carry and output 1 is its tangent; both are read by
  // these positions below.
  const NodeId outputs[] = {jvp.value, jvp.tangent};
  const CompiledPlan compiled = MORVEX_TRY(compile_plan(jvp.graph, outputs, false));
  const ElementwiseBindings bindings =
      MORVEX_TRY(detail::loop_step_bindings(plan, captures, tangent_names, "Fori JVP"));
  const TensorExecutionPlan& step = compiled.plan;
  std::string next_carry = MORVEX_TRY(
      elementwise_plan_expression_with_index(step, step.output_node_ids.at(0), bindings, carry, "index"));
  std::string next_tangent = MORVEX_TRY(
      elementwise_plan_expression_with_index(step, step.output_node_ids.at(1), bindings, carry, "index"));
  return std::pair{std::move(next_carry), std::move(next_tangent)};
}

Result<void> fori_jvp_is_lowerable(const TensorForiExecutionPlan& plan) {
  // Generating over the trial captures checks the whole forward-mode path without a node; the
  // texts are discarded.
  MORVEX_TRY(fori_jvp_expressions(plan, trial_captures(plan)));
  return {};
}

Result<std::string> fori_jvp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures) {
  const auto [next_carry, next_tangent] = MORVEX_TRY(fori_jvp_expressions(plan, captures));
  const std::vector<LoopParameter> parameters =
      fori_kernel_parameters(ForiKernel::Jvp, captures.size(), captures.size());
  // Both next values go into temporaries before carry is assigned, because the tangent expression
  // reads `carry` and must see the step's incoming value.
  return detail::loop_kernel(
      node_kernel_name(id), loop_parameter_list(parameters),
      {"float carry = initial_carry[index];", "float carry_tangent = initial_carry_tangent[index];",
       format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {", plan.lower, plan.upper),
       "float loop_index = (float)step;", format("float next_carry = {};", next_carry),
       format("float next_carry_tangent = {};", next_tangent), "carry = next_carry;",
       "carry_tangent = next_carry_tangent;", "}", "out[index] = carry_tangent;"});
}

}  // namespace morvex::cuda::text
