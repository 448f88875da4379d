// `tensor_cond`: two branches traced into private graphs, aligned on the same inputs and
// joined into one `Cond` node of the predicate's graph.
#include <algorithm>

#include "control_flow_parts.hpp"
#include "python/compiler/compiler.hpp"
#include "python/control_flow/region_tracing.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::py {

namespace {

// The names of `from` that `plan` has no input of, in byte-wise order.
std::vector<std::string> inputs_missing_from(const TensorExecutionPlan& plan, const TensorExecutionPlan& from) {
  std::vector<std::string> missing;
  for (std::string& name : region_input_names(from)) {
    if (!plan.input_nodes->contains(name)) missing.push_back(std::move(name));
  }
  return missing;
}

}  // namespace

Result<Ref, Failure> tensor_cond(TraceTensor predicate, PyObject* on_true, PyObject* on_false,
                                 std::vector<TraceTensor> operands) {
  // Every check that needs no branch runs before either branch is called.
  if (!predicate.shape.empty()) return fail(format("tensor_cond predicate must be scalar, got shape {}", predicate.shape));
  const auto batched = [](const TraceTensor& tracer) { return tracer.batch_axis.has_value(); };
  if (batched(predicate) || std::ranges::any_of(operands, batched)) {
    return fail("tensor_cond does not yet support vmapped predicates or operands");
  }
  if (std::ranges::any_of(operands, [&](const TraceTensor& operand) { return operand.graph != predicate.graph; })) {
    return fail("cannot combine TraceTensor values from different graphs");
  }
  std::vector<TensorInputSpec> specs;
  specs.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    specs.push_back(TensorInputSpec{capture_name(kCondCapture, i), operands[i].shape, MORVEX_TRY(trace_dtype(operands[i]))});
  }

  const TensorTraceResult true_trace = MORVEX_TRY(trace_tensor_python_function(on_true, specs));
  const TensorTraceResult false_trace = MORVEX_TRY(trace_tensor_python_function(on_false, std::move(specs)));
  CompiledBranch true_branch = MORVEX_TRY(compile_cpu_region(true_trace.output));
  CompiledBranch false_branch = MORVEX_TRY(compile_cpu_region(false_trace.output));

  // Both branches must read the same inputs: each is extended by what only the other reads.
  const std::vector<std::string> true_lacks = inputs_missing_from(true_branch.plan, false_branch.plan);
  const std::vector<std::string> false_lacks = inputs_missing_from(false_branch.plan, true_branch.plan);
  TensorExecutionPlan true_plan = MORVEX_TRY(retain_region_inputs(std::move(true_branch), true_lacks));
  TensorExecutionPlan false_plan = MORVEX_TRY(retain_region_inputs(std::move(false_branch), false_lacks));
  TensorCondExecutionPlan plan = MORVEX_TRY(TensorCondExecutionPlan::make(std::move(true_plan), std::move(false_plan)));

  // The branch captures in name order, each bound to the operand its name counts.
  std::vector<CaptureBinding> bindings;
  for (const auto& entry : plan.on_true.captures) {
    const std::size_t index = MORVEX_TRY(cond_capture_index(entry.first, operands.size()));
    bindings.emplace_back(entry.first, operands[index].node);
  }

  TraceTensor result = MORVEX_TRY(record(predicate.graph, {}, [&](TensorIr& ir) {
    return regions::cond_with_captures(ir, predicate.node, std::move(plan), std::move(bindings));
  }));
  return make_trace_tensor(std::move(result));
}

}  // namespace morvex::py
