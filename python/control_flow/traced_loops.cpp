// Counted loops (`tensor_fori_loop` unrolled into the current graph, and
// `tensor_fori_loop_region` traced once into a `Fori` node) and data-dependent loops
// (`tensor_while_loop_region`, a `While` node).
#include <algorithm>

#include "control_flow_parts.hpp"
#include "python/binding/errors.hpp"
#include "python/compiler/compiler.hpp"
#include "python/control_flow/region_tracing.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::py {

// The body's operations are appended straight to init's graph, one copy per index. For example,
// `lower = 2` and `upper = 5` call it with the Python ints 2, 3 and 4. Each returned carry is
// compared with `init`, not with the previous carry, and its batch axis is not checked here.
Result<Ref, Failure> tensor_fori_loop(std::size_t lower, std::size_t upper, PyObject* body, TraceTensor init) {
  if (upper < lower) return fail(format("tensor_fori_loop requires upper >= lower, got {} < {}", upper, lower));
  TraceTensor carry = init;
  for (std::size_t i = lower; i < upper; ++i) {
    const Ref index = Ref::checked(PyLong_FromSize_t(i));
    const Ref returned = call_with_tracers(body, index.get(), std::span(&carry, 1));
    // `next` points into the object owned by `returned`, which stays alive until the carry is
    // copied at the end of this iteration.
    const TraceTensor* next = as_trace_tensor(returned.get());
    if (next == nullptr) return fail(type_error("tensor_fori_loop body must return a TraceTensor"));
    if (next->graph != init.graph) return fail("tensor_fori_loop body returned a TraceTensor from a different graph");
    if (next->shape != init.shape) {
      return fail(format("tensor_fori_loop body changed carry shape from {} to {}", init.shape, next->shape));
    }
    carry = *next;
  }
  return make_trace_tensor(std::move(carry));
}

// The work runs in order: operand checks, then a fresh region graph with the index, carry and
// capture inputs, then a single call of the body, validation of its result, compiling, the float32
// index check, the `Fori` plan and its bindings. Only then is one node recorded in init's graph.
Result<Ref, Failure> tensor_fori_loop_region(std::size_t lower, std::size_t upper, PyObject* body,
                                             TraceTensor init, std::vector<TraceTensor> operands) {
  constexpr std::string_view kName = "tensor_fori_loop_region";
  if (upper < lower) return fail(format("{} requires upper >= lower, got {} < {}", kName, upper, lower));
  MORVEX_TRY(check_loop_operands(kName, init, operands));

  const GraphHandle region = new_graph();
  const TensorDType dtype = MORVEX_TRY(trace_dtype(init));
  const std::vector<TraceTensor> arguments =
      MORVEX_TRY(add_loop_inputs(region, dtype, init, {kForiCarry, kForiIndex, kForiCapture}, operands));
  // The body runs exactly once, and every tracer it receives belongs to `region`.
  const Ref returned = call_with_tracers(body, nullptr, arguments);
  const TraceTensor* next = as_trace_tensor(returned.get());
  if (next == nullptr) return fail(type_error(format("{} body must return a TraceTensor", kName)));
  // A body that returns a tracer of the enclosing graph, such as an outer value used directly,
  // fails here.
  if (next->graph != region) return fail(format("{} body returned a TraceTensor from a different graph", kName));
  // The optional axes are compared as a whole, so both must be unbatched or both batched at the
  // same axis.
  if (next->batch_axis != init.batch_axis) return fail(format("{} body output must preserve the carry batch axis", kName));
  if (next->shape != init.shape) {
    return fail(format("{} body changed carry shape from {} to {}", kName, init.shape, next->shape));
  }

  // The body plan is made to read the carry input even when the traced body ignores it.
  TensorExecutionPlan body_plan = MORVEX_TRY(compile_loop_body(region, next->node, kForiCarry));
  // With equal bounds the body never runs and no index is produced, so the check is skipped;
  // otherwise the largest index reached is `upper - 1`.
  if (upper > lower) MORVEX_TRY(check_float32_loop_index(kName, dtype, body_plan, kForiIndex, upper - 1));
  TensorForiExecutionPlan plan = MORVEX_TRY(TensorForiExecutionPlan::make(
      lower, upper, std::move(body_plan), std::string(kForiCarry), std::string(kForiIndex)));
  // Bindings are built only after the plan exists, because just the captures the plan lists as
  // external get one.
  std::vector<CaptureBinding> bindings = capture_bindings(kForiCapture, operands, plan.external_captures);
  TraceTensor result = MORVEX_TRY(record(init.graph, {}, [&](TensorIr& ir) {
    return regions::fori(ir, init.node, std::move(plan), std::move(bindings));
  }));
  // The `Fori` result takes init's batch axis, which the carry check above has already required of
  // the body output.
  result.batch_axis = init.batch_axis;
  return make_trace_tensor(std::move(result));
}

namespace {

// One of the two callables of a while loop traced into its own region graph, called with
// the carry and the operands; `role` names it in messages.
Result<TraceTensor, Failure> trace_while_region(PyObject* callable, const TraceTensor& init,
                                                std::span<const TraceTensor> operands, std::string_view role) {
  // Each call creates its own graph, so `cond` and `body` never share nodes.
  const GraphHandle region = new_graph();
  const TensorDType dtype = MORVEX_TRY(trace_dtype(init));
  // The carry input is always unbatched; the caller rejects batched values before tracing.
  std::vector<TraceTensor> arguments{MORVEX_TRY(add_input(region, std::string(kWhileCarry), init.shape, dtype))};
  for (TraceTensor& capture : MORVEX_TRY(add_capture_inputs(region, kWhileCapture, operands))) {
    arguments.push_back(std::move(capture));
  }
  const Ref returned = call_with_tracers(callable, nullptr, arguments);
  const TraceTensor* result = as_trace_tensor(returned.get());
  if (result == nullptr) return fail(type_error(format("tensor_while_loop_region {} must return a TraceTensor", role)));
  if (result->graph != region) {
    return fail(format("tensor_while_loop_region {} returned a TraceTensor from a different graph", role));
  }
  return *result;
}

}  // namespace

// The predicate region is traced and checked before `body` is called, so a bad `cond` result stops
// the work before the body ever runs.
Result<Ref, Failure> tensor_while_loop_region(PyObject* cond, PyObject* body, TraceTensor init,
                                              std::vector<TraceTensor> operands) {
  const auto batched = [](const TraceTensor& tracer) { return tracer.batch_axis.has_value(); };
  if (batched(init) || std::ranges::any_of(operands, batched)) {
    return fail(
        "the tensor_vmap_* helpers cannot batch a while_loop; morvex.vmap batches it, stopping each batch "
        "element at its own trip count");
  }
  if (std::ranges::any_of(operands, [&](const TraceTensor& operand) { return operand.graph != init.graph; })) {
    return fail("cannot combine TraceTensor values from different graphs");
  }
  const TraceTensor predicate = MORVEX_TRY(trace_while_region(cond, init, operands, "cond_fun"));
  // `trace_dtype` is evaluated again inside the message, and its failure would be returned in
  // place of the type error.
  if (!predicate.shape.empty() || MORVEX_TRY(trace_dtype(predicate)) != TensorDType::Bool) {
    return fail(type_error(format("while_loop cond_fun must return a scalar bool, got shape {} and dtype {}",
                                  predicate.shape, MORVEX_TRY(trace_dtype(predicate)))));
  }
  const TraceTensor next = MORVEX_TRY(trace_while_region(body, init, operands, "body_fun"));
  if (next.shape != init.shape) {
    return fail(format("tensor_while_loop_region body changed carry shape from {} to {}", init.shape, next.shape));
  }

  // The predicate is compiled as it is and may ignore the carry; only the body plan is forced to
  // read it.
  TensorExecutionPlan predicate_plan = MORVEX_TRY(compile_region_plan(*predicate.graph, predicate.node));
  TensorExecutionPlan body_plan = MORVEX_TRY(compile_loop_body(next.graph, next.node, kWhileCarry));
  TensorWhileExecutionPlan plan = MORVEX_TRY(
      TensorWhileExecutionPlan::make(std::move(predicate_plan), std::move(body_plan), std::string(kWhileCarry)));
  // Operands that neither region reads as an external capture of the plan get no binding.
  std::vector<CaptureBinding> bindings = capture_bindings(kWhileCapture, operands, plan.external_captures);
  TraceTensor result = MORVEX_TRY(record(init.graph, {}, [&](TensorIr& ir) {
    return regions::while_loop(ir, init.node, std::move(plan), std::move(bindings));
  }));
  return make_trace_tensor(std::move(result));
}

}  // namespace morvex::py
