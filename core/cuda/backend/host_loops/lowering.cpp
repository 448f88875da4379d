/*
 * Lowers a loop region op into a `HostLoopIr`: the kind's record plus its region programs, listed
 * in the order the drivers address them by index. The forward kinds reuse the body plan, or for
 * While the predicate and body plans, as already compiled. The derivative kinds build symbolic JVP
 * or VJP graphs of the body, append an accumulator input and a running sum for each differentiated
 * capture, and compile the result with only the listed outputs, whose order is the layout the
 * runner reads by position. Any name added to a graph is made unique by appending underscores and
 * is then recorded, so later names avoid it.
 */
#include "cuda/backend/host_loops/lowering.hpp"

#include <optional>
#include <utility>

#include "cuda/text/loops/fori_jvp_names.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend::host_loops {

namespace {

// Bases of the fresh names given to a reverse step's cotangent inputs; `take_fresh` suffixes them
// when a capture already uses the name.
constexpr std::string_view kCotangentBase = "__morvex_cuda_loop_cotangent";
constexpr std::string_view kOutputCotangentBase = "__morvex_cuda_loop_output_cotangent";

// Only the names are kept, because collision checks need no shapes.
NameSet capture_names(const CaptureShapes& captures) {
  NameSet names;
  for (const auto& [name, shape] : captures) names.insert(name);
  return names;
}

// A fresh name from `base`, recorded in `taken`.
std::string take_fresh(std::string_view base, NameSet& taken) {
  // Recording the result means a second `take_fresh` from the same set, such as the output
  // cotangent after the carry cotangent, never returns the same name.
  std::string name = fresh_name(std::string(base), taken);
  taken.insert(name);
  return name;
}

Result<TensorExecutionPlan> compiled(const TensorIr& graph, std::span<const NodeId> outputs) {
  // Only the plan of the compilation is kept; the listed nodes become the program's outputs in
  // order.
  return MORVEX_TRY(compile_plan(graph, outputs, false)).plan;
}

// The forward-mode program of one body output: outputs its value, then its tangent.
Result<TensorExecutionPlan> forward_step(const TensorIr& body, NodeId output, const TangentInputs& tangents) {
  const autodiff::SymbolicJvp jvp =
      MORVEX_TRY(autodiff::symbolic_jvp_with_tangent_inputs(body, output, tangents));
  // ForiJvp's driver depends on this order, keeping the last output as the node's tangent.
  const NodeId outputs[] = {jvp.value, jvp.tangent};
  return compiled(jvp.graph, outputs);
}

// The reverse program of a reverse graph: the carry's gradient when it has one, then the
// accumulator sums.
Result<std::pair<TensorExecutionPlan, ReverseLayout>> reverse_step(
    TensorIr graph, const autodiff::GradientMap& gradients, std::string cotangent,
    std::string_view carry_name, const CaptureShapes& captures, NameSet& taken) {
  std::vector<NodeId> outputs;
  ReverseLayout layout{std::move(cotangent), {}, false};
  if (const auto carry = gradients.find(carry_name); carry != gradients.end()) {
    outputs.push_back(carry->second);
    // Recorded so the runner knows whether output 0 is the carry gradient or already the first
    // sum.
    layout.has_carry_gradient = true;
  }
  // The sums are appended after the carry gradient, one per external capture the VJP reached.
  layout.accumulators = MORVEX_TRY(push_accumulators(graph, gradients, captures, taken, outputs));
  TensorExecutionPlan program = MORVEX_TRY(compiled(graph, outputs));
  return std::pair{std::move(program), std::move(layout)};
}

// The tangent names without the entries of the cotangent inputs, which the body lacks.
TangentInputs without(const TangentInputs& names, std::initializer_list<std::string_view> cotangents) {
  // The forward step runs the plain body, which has no cotangent inputs, so their tangent entries
  // are dropped. For example, entries for x and ct with cotangent ct leave only the entry for x.
  TangentInputs kept = names;
  for (const std::string_view name : cotangents) {
    if (const auto found = kept.find(name); found != kept.end()) kept.erase(found);
  }
  return kept;
}

Result<void> require_two_outputs(const TensorExecutionPlan& body) {
  // Every scan lowering indexes `output_node_ids` 0 (the next carry) and 1 (the per-step output),
  // which is only valid after this check.
  if (body.output_node_ids.size() != 2) return fail("scan body must return a carry and an output");
  return {};
}

LoopNames names_of(const TensorForiExecutionPlan& loop) {
  return loop_names(loop.lower, loop.upper, loop.carry_name, loop.index_name);
}
LoopNames names_of(const TensorScanExecutionPlan& scan) {
  return loop_names(scan.lower, scan.upper, scan.carry_name, scan.index_name);
}

// A second-order kind from its forward-mode step and the reverse graph of a step: the
// forward-over-reverse step, whose reverse inputs the cotangent `cotangent` seeds.
template <class Kind>
Result<HostLoopIr> second_order(LoopNames names, TensorExecutionPlan forward, const TensorIr& vjp,
                                const autodiff::GradientMap& gradients, const CaptureShapes& captures,
                                TangentInputs step_tangents, const TangentInputs& tangent_names,
                                const std::string& cotangent) {
  // Region 0 is the forward-mode step that replays the states, and region 1 is the
  // forward-over-reverse step. The Kind keeps both the step's tangent names and the full list,
  // which also holds the cotangent inputs.
  ForwardOverReverse reverse =
      MORVEX_TRY(forward_over_reverse_region(vjp, gradients, names.carry_name, captures, tangent_names));
  ReverseLayout layout{cotangent, std::move(reverse.accumulators), reverse.has_carry_gradient};
  return HostLoopIr{Kind{std::move(names), std::move(step_tangents), tangent_names, std::move(layout)},
                    {std::move(forward), std::move(reverse.program)}};
}

Result<HostLoopIr> fori_jvp(const TensorForiExecutionPlan& loop) {
  // A single region, the forward step over the body output, so each step yields the next carry and
  // its tangent.
  TangentInputs tangents = text::fori_jvp_tangent_names(loop);
  TensorExecutionPlan step =
      MORVEX_TRY(forward_step(autodiff::plan_graph(loop.body.plan), loop.body.plan.output_node_id, tangents));
  return HostLoopIr{kinds::ForiJvp{names_of(loop), std::move(tangents)}, {std::move(step)}};
}

Result<HostLoopIr> fori_vjp(const TensorForiExecutionPlan& loop) {
  // Names are checked against the body's captures, but accumulators are made only for the loop's
  // external captures.
  NameSet taken = capture_names(loop.body.captures);
  std::string cotangent = take_fresh(kCotangentBase, taken);
  // The VJP seeds the body output with an input carrying the fresh cotangent name, so the reverse
  // step receives the carry's cotangent under that name.
  autodiff::SymbolicVjp vjp = MORVEX_TRY(
      autodiff::symbolic_vjp(autodiff::plan_graph(loop.body.plan), loop.body.plan.output_node_id, cotangent));
  auto [step, layout] = MORVEX_TRY(reverse_step(std::move(vjp.graph), vjp.gradients, std::move(cotangent),
                                                loop.carry_name, loop.external_captures, taken));
  // Region 0 is the body plan itself, rerun forward; region 1 is the reverse step.
  return HostLoopIr{kinds::ForiVjp{names_of(loop), std::move(layout)}, {loop.body.plan, std::move(step)}};
}

Result<HostLoopIr> fori_vjp_jvp(const TensorForiVjpJvpExecutionPlan& plan) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  const TensorIr body = autodiff::plan_graph(loop.body.plan);
  const NodeId output = loop.body.plan.output_node_id;
  // Here the cotangent name comes from the plan rather than from `take_fresh`, and it is removed
  // from the forward step's tangents.
  TangentInputs step_tangents = without(plan.tangent_names, {plan.cotangent_name});
  TensorExecutionPlan forward = MORVEX_TRY(forward_step(body, output, step_tangents));
  const autodiff::SymbolicVjp vjp = MORVEX_TRY(autodiff::symbolic_vjp(body, output, plan.cotangent_name));
  return second_order<kinds::ForiVjpJvp>(names_of(loop), std::move(forward), vjp.graph, vjp.gradients,
                                         loop.external_captures, std::move(step_tangents), plan.tangent_names,
                                         plan.cotangent_name);
}

// The reverse graph of a scan body seeded at both outputs: the next carry by `carry`, the
// per-step output by `output`.
Result<autodiff::SymbolicVjpMany> scan_vjp_graph(const TensorIr& body, const TensorExecutionPlan& plan,
                                                 const std::string& carry, const std::string& output) {
  // Each body output gets its own named cotangent input, so one reverse step takes the carry
  // cotangent and the step's output cotangent together.
  const autodiff::VjpRequest requests[] = {
      {plan.output_node_ids[0], autodiff::SymbolicCotangent::named(carry)},
      {plan.output_node_ids[1], autodiff::SymbolicCotangent::named(output)},
  };
  return autodiff::symbolic_vjp_many_impl(body, requests, false);
}

Result<HostLoopIr> scan_vjp(const TensorScanExecutionPlan& scan) {
  const TensorExecutionPlan& plan = scan.body.plan;
  MORVEX_TRY(require_two_outputs(plan));
  const TensorIr body = autodiff::plan_graph(plan);
  // Region 0 computes only the next carry, because replaying the forward states needs no per-step
  // output.
  const NodeId next_carry[] = {plan.output_node_ids[0]};
  TensorExecutionPlan carry_step = MORVEX_TRY(compiled(body, next_carry));
  NameSet taken = capture_names(scan.body.captures);
  std::string cotangent = take_fresh(kCotangentBase, taken);
  // Taken after the carry cotangent, so the two never share a name.
  std::string output_cotangent = take_fresh(kOutputCotangentBase, taken);
  autodiff::SymbolicVjpMany vjp = MORVEX_TRY(scan_vjp_graph(body, plan, cotangent, output_cotangent));
  auto [step, layout] = MORVEX_TRY(reverse_step(std::move(vjp.graph), vjp.gradients, std::move(cotangent),
                                                scan.carry_name, scan.external_captures, taken));
  return HostLoopIr{kinds::ScanVjp{names_of(scan), std::move(output_cotangent), std::move(layout)},
                    {std::move(carry_step), std::move(step)}};
}

Result<HostLoopIr> scan_vjp_jvp(const TensorScanVjpJvpExecutionPlan& plan) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  const TensorExecutionPlan& body_plan = scan.body.plan;
  MORVEX_TRY(require_two_outputs(body_plan));
  const TensorIr body = autodiff::plan_graph(body_plan);
  TangentInputs step_tangents =
      without(plan.tangent_names, {plan.carry_cotangent_name, plan.output_cotangent_name});
  // Only the carry is differentiated forward: the reverse sweep needs no per-step output.
  TensorExecutionPlan forward = MORVEX_TRY(forward_step(body, body_plan.output_node_ids[0], step_tangents));
  // Both cotangent names come from the plan here, and the forward-over-reverse step is seeded with
  // the carry cotangent.
  const autodiff::SymbolicVjpMany vjp =
      MORVEX_TRY(scan_vjp_graph(body, body_plan, plan.carry_cotangent_name, plan.output_cotangent_name));
  return second_order<kinds::ScanVjpJvp>(names_of(scan), std::move(forward), vjp.graph, vjp.gradients,
                                         scan.external_captures, std::move(step_tangents), plan.tangent_names,
                                         plan.carry_cotangent_name);
}

std::string no_lowering(const TensorOp& op) {
  return format("{} has no host-driven CUDA loop lowering", cuda_op_name(op));
}

}  // namespace

LoopNames loop_names(std::uint64_t lower, std::uint64_t upper, std::string carry_name,
                     std::string index_name) {
  return LoopNames{std::move(carry_name), std::move(index_name), lower, upper};
}

Result<HostLoopIr> host_loop_ir(const TensorOp& op) {
  const auto* region = std::get_if<ops::Region>(&op);
  // Any op other than a region has no lowering, and the visit below rejects Cond.
  if (region == nullptr) return fail(no_lowering(op));
  using R = Result<HostLoopIr>;
  return std::visit(
      Overloaded{
          [&](const region::Cond&) -> R { return fail(no_lowering(op)); },
          [](const region::While& r) -> R {
            // Region 0 is the predicate and region 1 the body, the indices the While driver runs.
            const TensorWhileExecutionPlan& loop = held(r.loop_plan);
            return HostLoopIr{kinds::While{loop.carry_name}, {loop.predicate.plan, loop.body.plan}};
          },
          [](const region::Fori& r) -> R {
            const TensorForiExecutionPlan& loop = held(r.loop_plan);
            return HostLoopIr{kinds::Fori{names_of(loop)}, {loop.body.plan}};
          },
          [](const region::ForiJvp& r) -> R { return fori_jvp(held(r.loop_plan)); },
          [](const region::ForiVjp& r) -> R { return fori_vjp(held(r.loop_plan)); },
          [](const region::ForiVjpJvp& r) -> R { return fori_vjp_jvp(held(r.plan)); },
          [](const region::Scan& r) -> R {
            const TensorScanExecutionPlan& scan = held(r.scan_plan);
            // One region, the body, whose two outputs the Scan driver writes into the next carry
            // and into one window of the stacked buffer.
            return HostLoopIr{kinds::Scan{names_of(scan)}, {scan.body.plan}};
          },
          [](const region::ScanVjp& r) -> R { return scan_vjp(held(r.scan_plan)); },
          [](const region::ScanVjpJvp& r) -> R { return scan_vjp_jvp(held(r.plan)); },
      },
      region->node->kind);
}

// Collects every Input node's name, so that accumulator inputs added to a JVP graph avoid them.
NameSet graph_input_names(const TensorIr& graph) {
  NameSet names;
  for (const TensorNode& node : graph.nodes()) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) names.insert(input->name);
  }
  return names;
}

// Appends underscores until the name is unused. For example, base "s" with "s" and "s_" taken
// gives "s__".
std::string fresh_name(std::string base, const NameSet& taken) {
  while (taken.contains(base)) base += '_';
  return base;
}

Result<std::vector<Accumulator>> push_accumulators(TensorIr& graph, const autodiff::GradientMap& gradients,
                                                   const CaptureShapes& captures, NameSet& taken,
                                                   std::vector<NodeId>& outputs) {
  std::vector<Accumulator> accumulators;
  // `position` counts every capture, including those without a gradient, so an accumulator's name
  // keeps its capture's position. For example, with captures a, b and c and gradients only for a
  // and c, the inputs are suffixed 0 and 2.
  std::size_t position = 0;
  for (const auto& [name, shape] : captures) {
    const std::size_t p = position++;
    const auto gradient = gradients.find(name);
    if (gradient == gradients.end()) continue;
    std::string input_name = take_fresh(format("__morvex_cuda_loop_accumulator_{}", p), taken);
    // The accumulator input has the capture's shape and the gradient's dtype. Its output is the
    // input plus this step's gradient, so each reverse step returns the running sum.
    const TensorDType dtype = MORVEX_TRY(graph.node_dtype(gradient->second));
    const NodeId input = MORVEX_TRY(graph.input_typed(input_name, shape, dtype));
    outputs.push_back(MORVEX_TRY(graph.add(input, gradient->second)));
    // Accumulators follow capture order, the same order in which their sums were appended to
    // `outputs`.
    accumulators.push_back({name, std::move(input_name), shape});
  }
  return accumulators;
}

Result<ForwardOverReverse> forward_over_reverse_region(const TensorIr& vjp,
                                                       const autodiff::GradientMap& gradients,
                                                       std::string_view carry_name,
                                                       const CaptureShapes& captures,
                                                       const TangentInputs& tangent_names) {
  // The requested nodes are the carry gradient first, when present, then the capture gradients in
  // capture order; `jvp.values` and `jvp.tangents` follow this order.
  std::vector<NodeId> requested;
  const auto carry = gradients.find(carry_name);
  const bool has_carry_gradient = carry != gradients.end();
  if (has_carry_gradient) requested.push_back(carry->second);
  std::vector<std::string> captured;
  for (const auto& [name, shape] : captures) {
    const auto gradient = gradients.find(name);
    if (gradient == gradients.end()) continue;
    captured.push_back(name);
    requested.push_back(gradient->second);
  }
  autodiff::SymbolicJvpMany jvp =
      MORVEX_TRY(autodiff::symbolic_jvp_many_with_tangent_inputs(vjp, requested, tangent_names));
  std::vector<NodeId> outputs;
  // The carry gradient and its tangent take outputs 0 and 1, so the sums start at output 2 with a
  // carry gradient and at output 0 without one.
  if (has_carry_gradient) outputs = {jvp.values[0], jvp.tangents[0]};
  // The capture gradients' tangents are what the accumulators sum; their values are no
  // outputs.
  const std::size_t first = has_carry_gradient ? 1 : 0;
  autodiff::GradientMap tangents;
  // `captured[k]` is requested node first + k, so its tangent is `jvp.tangents[first + k]`.
  for (std::size_t k = 0; k < captured.size(); ++k) tangents.emplace(captured[k], jvp.tangents[first + k]);
  // Fresh names avoid every existing input of the JVP graph, not just the captures' names.
  NameSet taken = graph_input_names(jvp.graph);
  std::vector<Accumulator> accumulators =
      MORVEX_TRY(push_accumulators(jvp.graph, tangents, captures, taken, outputs));
  TensorExecutionPlan program = MORVEX_TRY(compiled(jvp.graph, outputs));
  return ForwardOverReverse{std::move(program), has_carry_gradient, std::move(accumulators)};
}

Result<std::uint64_t> scan_output_count(const TensorOp& op) {
  const auto* region = std::get_if<ops::Region>(&op);
  const auto* scan = region == nullptr ? nullptr : std::get_if<region::Scan>(&region->node->kind);
  if (scan == nullptr) return fail("CUDA host-driven Scan node is not a Scan");
  // Shape 1 is the per-step output, and its element count is the size of each step's window in the
  // stacked buffer.
  const std::vector<Shape>& shapes = held(scan->scan_plan).body.output_shapes;
  MORVEX_ASSERT(shapes.size() >= 2, "a scan body without its per-step output");
  return MORVEX_TRY(element_count(shapes[1]));
}

std::string mismatch(NodeId node) {
  return format("CUDA host-driven loop node {} does not match its compiled regions", node);
}

}  // namespace morvex::cuda::backend::host_loops
