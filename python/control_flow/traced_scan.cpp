// Scans: `tensor_scan` unrolled into the current graph with its per-step outputs stacked,
// and `tensor_scan_region` traced once into a scan group (a `Carry` and an `Outputs`
// node).
#include <numeric>

#include "control_flow_parts.hpp"
#include "python/binding/errors.hpp"
#include "python/compiler/compiler.hpp"
#include "python/control_flow/region_tracing.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::py {

namespace {

// This holds the two tracers of one body result, copied out of the returned tuple.
struct StepResult {
  TraceTensor carry;
  TraceTensor output;
};

// A body's result: a tuple of the next carry and the step's output, both of `graph`.
Result<StepResult, Failure> step_result(std::string_view function, PyObject* returned, const GraphHandle& graph) {
  // `PyTuple_Check` also accepts tuple subclasses; a list or a tuple of any other size fails with
  // a type error.
  if (!PyTuple_Check(returned)) return fail(type_error(format("{} body must return a (carry, output) tuple", function)));
  if (PyTuple_GET_SIZE(returned) != 2) return fail(type_error(format("{} body must return exactly two values", function)));
  const TraceTensor* carry = as_trace_tensor(PyTuple_GET_ITEM(returned, 0));
  if (carry == nullptr) return fail(type_error(format("{} carry must be a TraceTensor", function)));
  const TraceTensor* output = as_trace_tensor(PyTuple_GET_ITEM(returned, 1));
  if (output == nullptr) return fail(type_error(format("{} output must be a TraceTensor", function)));
  // `graph` is init's graph for the unrolled scan and the region graph for the region scan, so
  // outer tracers are refused in the region form.
  if (carry->graph != graph || output->graph != graph) {
    return fail(format("{} body returned a TraceTensor from a different graph", function));
  }
  return StepResult{*carry, *output};
}

// The per-step outputs, all of one graph and one stored shape, stacked along a new axis 0
// of their per-example shapes (after the batch axis of a batched output).
Result<TraceTensor> stack_outputs(const std::vector<TraceTensor>& outputs) { return try_stack(outputs, 0); }

// Both slots are filled by stolen references to new `TraceTensor` objects, giving the Python
// caller a `(carry, outputs)` tuple.
Ref tracer_pair(TraceTensor first, TraceTensor second) {
  Ref pair = Ref::checked(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, make_trace_tensor(std::move(first)).release());
  PyTuple_SET_ITEM(pair.get(), 1, make_trace_tensor(std::move(second)).release());
  return pair;
}

// The scan body's two outputs compiled together; a body that ignores its carry keeps it
// as where(0, carry input, next carry), as a loop body does.
Result<TensorExecutionPlan> compile_scan_body(const GraphHandle& graph, NodeId next_carry, NodeId output) {
  // Position 0 is the next carry and position 1 is the step output, in the plan's output order.
  const std::array<NodeId, 2> outputs{next_carry, output};
  CompiledPlan compiled = MORVEX_TRY(graph->with([&](TensorIr& ir) { return compile_region_many(ir, outputs); }));
  if (compiled.plan.input_nodes->contains(std::string(kScanCarry))) return std::move(compiled.plan);
  // The first compiled plan is replaced by a second compile of the rewritten carry with the same
  // output node.
  compiled = MORVEX_TRY(graph->with([&](TensorIr& ir) -> Result<CompiledPlan> {
    const NodeId carry = MORVEX_TRY(ir.input_node_id(kScanCarry));
    const NodeId zero = ir.scalar_constant(0.0);
    // A zero condition selects `next_carry`, so the value is unchanged while the plan gains the
    // carry input.
    const NodeId kept = MORVEX_TRY(ir.where_select(zero, carry, next_carry));
    const std::array<NodeId, 2> kept_outputs{kept, output};
    return compile_region_many(ir, kept_outputs);
  }));
  return std::move(compiled.plan);
}

}  // namespace

// For example, with `length` 3 the body is called with the Python ints 0, 1 and 2 on tracers of
// init's graph. Three unbatched outputs of shape `[2]` stack to `[3, 2]`.
Result<Ref, Failure> tensor_scan(std::size_t length, PyObject* body, TraceTensor init) {
  if (length == 0) return fail("tensor_scan length must be positive");
  TraceTensor carry = init;
  std::vector<TraceTensor> outputs;
  for (std::size_t i = 0; i < length; ++i) {
    const Ref index = Ref::checked(PyLong_FromSize_t(i));
    const Ref returned = call_with_tracers(body, index.get(), std::span(&carry, 1));
    StepResult step = MORVEX_TRY(step_result("tensor_scan", returned.get(), init.graph));
    if (step.carry.shape != init.shape) {
      return fail(format("tensor_scan body changed carry shape from {} to {}", init.shape, step.carry.shape));
    }
    // Every step's output shape is compared with the first step's output.
    if (!outputs.empty() && step.output.shape != outputs.front().shape) {
      return fail(
          format("tensor_scan body changed output shape from {} to {}", outputs.front().shape, step.output.shape));
    }
    // The next call receives this step's carry.
    carry = std::move(step.carry);
    outputs.push_back(std::move(step.output));
  }
  TraceTensor stacked = MORVEX_TRY(stack_outputs(outputs));
  return tracer_pair(std::move(carry), std::move(stacked));
}

// The bounds must satisfy `upper > lower`, so the `upper - 1` passed to the index check below
// cannot wrap.
Result<Ref, Failure> tensor_scan_region(std::size_t lower, std::size_t upper, PyObject* body, TraceTensor init,
                                        std::vector<TraceTensor> operands) {
  constexpr std::string_view kName = "tensor_scan_region";
  if (upper <= lower) return fail(format("{} requires upper > lower, got {} <= {}", kName, upper, lower));
  MORVEX_TRY(check_loop_operands(kName, init, operands));

  const GraphHandle region = new_graph();
  const TensorDType dtype = MORVEX_TRY(trace_dtype(init));
  const std::vector<TraceTensor> arguments =
      MORVEX_TRY(add_loop_inputs(region, dtype, init, {kScanCarry, kScanIndex, kScanCapture}, operands));
  const Ref returned = call_with_tracers(body, nullptr, arguments);
  const StepResult step = MORVEX_TRY(step_result(kName, returned.get(), region));
  // A batched carry needs init and the output batched at the same axis as the carry. An unbatched
  // carry needs both unbatched. For example, init batched at 0 with an unbatched next carry fails.
  const bool axes_kept = step.carry.batch_axis ? init.batch_axis == step.carry.batch_axis &&
                                                     step.output.batch_axis == step.carry.batch_axis
                                               : !init.batch_axis && !step.output.batch_axis;
  if (!axes_kept) return fail(format("{} body results must preserve the carry batch axis", kName));
  if (step.carry.shape != init.shape) {
    return fail(format("{} body changed carry shape from {} to {}", kName, init.shape, step.carry.shape));
  }

  // Both results are compiled into one plan, with the carry input kept as in `compile_loop_body`.
  TensorExecutionPlan body_plan = MORVEX_TRY(compile_scan_body(region, step.carry.node, step.output.node));
  MORVEX_TRY(check_float32_loop_index(kName, dtype, body_plan, kScanIndex, upper - 1));
  TensorScanExecutionPlan plan = MORVEX_TRY(TensorScanExecutionPlan::make(
      lower, upper, std::move(body_plan), std::string(kScanCarry), std::string(kScanIndex)));
  std::vector<CaptureBinding> bindings = capture_bindings(kScanCapture, operands, plan.external_captures);

  struct Group {
    TraceTensor carry;
    TraceTensor outputs;
  };
  // The scan group is built and its shapes read in a single `with` on init's graph, which yields
  // the carry node and the stacked outputs node.
  const Group group = MORVEX_TRY(init.graph->with([&](TensorIr& ir) -> Result<Group> {
    auto [carry, outputs] = MORVEX_TRY(regions::scan(ir, init.node, std::move(plan), std::move(bindings)));
    Shape carry_shape = MORVEX_TRY(ir.node_shape(carry));
    // Example: with a batch of 4, per-step outputs of `[4, 3]` and 5 steps, the stacked node has
    // the steps first. The order `[0, 1, 2]` becomes `[1, 0, 2]`, giving `[4, 5, 3]`.
    if (init.batch_axis) {
      // The steps lead the stacked outputs; the batch axis is moved back in front.
      std::vector<std::int64_t> order(MORVEX_TRY(ir.node_shape(outputs)).size());
      std::iota(order.begin(), order.end(), 0);
      std::swap(order[0], order[1]);
      outputs = MORVEX_TRY(ir.transpose(outputs, std::move(order)));
    }
    Shape outputs_shape = MORVEX_TRY(ir.node_shape(outputs));
    // Both tracers take init's batch axis, and their shapes are read back from the IR rather than
    // computed here.
    return Group{TraceTensor{init.batch_axis, std::move(carry_shape), init.graph, carry},
                 TraceTensor{init.batch_axis, std::move(outputs_shape), init.graph, outputs}};
  }));
  // The pair is returned as `(carry, outputs)`, matching the unrolled `tensor_scan`.
  return tracer_pair(group.carry, group.outputs);
}

}  // namespace morvex::py
