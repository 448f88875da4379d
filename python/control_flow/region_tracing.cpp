/*
 * These helpers are shared by the cond, loop and scan tracers. They add named inputs to a fresh
 * region graph, call the Python body with tracers of those inputs, compile the returned node into
 * a region plan, and pair each capture the plan keeps with its parent operand.
 * `add_capture_inputs`, `capture_bindings` and `cond_capture_index` all rely on the single
 * prefix-plus-position naming of `capture_name`, which lets position `i` of the operand list be
 * recovered from a capture's name. `retain_region_inputs` and `compile_loop_body` rewrite the
 * region graph under its lock and then recompile, so they run only after the body has returned its
 * result tracer.
 */
#include "python/control_flow/region_tracing.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "python/binding/gil.hpp"
#include "python/compiler/compiler.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"

namespace morvex::py {

// For example, `capture_name(kForiCapture, 3)` gives `__morvex_fori_capture_3`, the form that
// `cond_capture_index` parses back.
std::string capture_name(std::string_view prefix, std::size_t position) {
  return format("{}{}", prefix, position);
}

// A whole `TensorRegion` is built from the plan only to read the keys of its captures, in the
// order that map holds them.
std::vector<std::string> region_input_names(const TensorExecutionPlan& plan) {
  const TensorRegion region = TensorRegion::make(plan);
  std::vector<std::string> names;
  names.reserve(region.captures.size());
  for (const auto& entry : region.captures) names.push_back(entry.first);
  return names;
}

// A compile failure is passed on by `MORVEX_TRY`. On success the tracer is copied next to its
// plan, so the branch can later be recompiled on the same graph and node.
Result<CompiledBranch> compile_cpu_region(const TraceTensor& tracer) {
  TensorExecutionPlan plan = MORVEX_TRY(compile_region_plan(*tracer.graph, tracer.node));
  return CompiledBranch{tracer, std::move(plan)};
}

// The branch is taken by value and its plan moved out. For example, if the true branch reads only
// capture 0 and the false branch reads only capture 1, then the true branch is passed `{capture
// 1}` and recompiled from the rewritten output node.
Result<TensorExecutionPlan> retain_region_inputs(CompiledBranch branch, std::span<const std::string> names) {
  if (names.empty()) return std::move(branch.plan);
  const NodeId output = MORVEX_TRY(branch.tracer.graph->with(
      [&](TensorIr& ir) { return autodiff::retain_inputs(ir, names, branch.tracer.node); }));
  return compile_region_plan(*branch.tracer.graph, output);
}

// Example: a body that returns a constant compiles without the carry input. The rewrite selects on
// a scalar 0 condition, so it yields `output` while adding a read of the carry. If the graph has
// no input named `required`, `input_node_id` fails and that failure is returned.
Result<TensorExecutionPlan> compile_loop_body(const GraphHandle& graph, NodeId output, std::string_view required) {
  TensorExecutionPlan plan = MORVEX_TRY(compile_region_plan(*graph, output));
  if (plan.input_nodes->contains(std::string(required))) return plan;
  const NodeId kept = MORVEX_TRY(graph->with([&](TensorIr& ir) -> Result<NodeId> {
    const NodeId input = MORVEX_TRY(ir.input_node_id(required));
    const NodeId zero = ir.scalar_constant(0.0);
    return ir.where_select(zero, input, output);
  }));
  return compile_region_plan(*graph, kept);
}

// Input `i` is added for `operands[i]` in order, so the `i`-th returned tracer and the capture
// named with `i` both stand for that operand. A dtype failure stops the loop partway through.
Result<std::vector<TraceTensor>> add_capture_inputs(const GraphHandle& region, std::string_view prefix,
                                                    std::span<const TraceTensor> operands) {
  std::vector<TraceTensor> inputs;
  inputs.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const TraceTensor& operand = operands[i];
    const TensorDType dtype = MORVEX_TRY(trace_dtype(operand));
    std::string name = capture_name(prefix, i);
    inputs.push_back(operand.batch_axis ? MORVEX_TRY(add_batched_input(region, std::move(name), operand.shape, dtype))
                                        : MORVEX_TRY(add_input(region, std::move(name), operand.shape, dtype)));
  }
  return inputs;
}

// The carry is created before the index, but the returned order is index, carry, then captures,
// which is the `(index, carry, *operands)` order the body receives.
Result<std::vector<TraceTensor>> add_loop_inputs(const GraphHandle& region, TensorDType dtype,
                                                 const TraceTensor& init, const LoopInputNames& names,
                                                 std::span<const TraceTensor> operands) {
  std::string carry_name(names.carry);
  TraceTensor carry = init.batch_axis ? MORVEX_TRY(add_batched_input(region, std::move(carry_name), init.shape, dtype))
                                      : MORVEX_TRY(add_input(region, std::move(carry_name), init.shape, dtype));
  std::vector<TraceTensor> inputs;
  inputs.reserve(2 + operands.size());
  // The index is a scalar (shape `{}`) of the carry's dtype, never batched, whatever the batch
  // state of `init`.
  inputs.push_back(MORVEX_TRY(add_input(region, std::string(names.index), {}, dtype)));
  inputs.push_back(std::move(carry));
  for (TraceTensor& capture : MORVEX_TRY(add_capture_inputs(region, names.capture, operands))) {
    inputs.push_back(std::move(capture));
  }
  return inputs;
}

// Positions are kept when operands are skipped. For example, with operands `a` and `b`, where the
// plan lists only `prefix1` as external, the result is the single binding `(prefix1, b.node)`.
std::vector<CaptureBinding> capture_bindings(std::string_view prefix, std::span<const TraceTensor> operands,
                                             const CaptureShapes& external_captures) {
  std::vector<CaptureBinding> bindings;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    std::string name = capture_name(prefix, i);
    if (external_captures.contains(name)) bindings.emplace_back(std::move(name), operands[i].node);
  }
  return bindings;
}

// The checks run in a fixed order. First, init batched at an axis other than 0 fails. Second, a
// batched operand next to an unbatched init fails. Third, any operand batched off axis 0 fails.
// Fourth, with a batched init of shape `[4, 3]`, a batched operand of shape `[5]` or `[]` fails on
// batch size. Graph identity is checked last.
Result<void> check_loop_operands(std::string_view function, const TraceTensor& init,
                                 std::span<const TraceTensor> operands) {
  const std::string not_canonical = format("{} only supports canonical batch axis zero", function);
  if (init.batch_axis && *init.batch_axis != 0) return fail(not_canonical);
  const auto batched = [](const TraceTensor& operand) { return operand.batch_axis.has_value(); };
  if (!init.batch_axis && std::ranges::any_of(operands, batched)) {
    return fail(format("{} requires a vmapped carry when an operand is vmapped", function));
  }
  if (std::ranges::any_of(operands, [](const TraceTensor& operand) {
        return operand.batch_axis && *operand.batch_axis != 0;
      })) {
    return fail(not_canonical);
  }
  if (init.batch_axis && std::ranges::any_of(operands, [&](const TraceTensor& operand) {
        return operand.batch_axis && (operand.shape.empty() || operand.shape[0] != init.shape[0]);
      })) {
    return fail(format("{} vmapped operands must share the carry batch size", function));
  }
  if (std::ranges::any_of(operands, [&](const TraceTensor& operand) { return operand.graph != init.graph; })) {
    return fail("cannot combine TraceTensor values from different graphs");
  }
  return {};
}

// 2^24 is 16777216. For example, a float32 carry with `upper = 20000000` gives a largest index of
// 19999999, which fails only if the body plan has the index input. A float64 carry never fails
// this check.
Result<void> check_float32_loop_index(std::string_view function, TensorDType carry_dtype,
                                      const TensorExecutionPlan& body, std::string_view index_name,
                                      std::size_t largest_index) {
  constexpr std::size_t kLargestExactFloat32 = std::size_t{1} << 24;
  if (carry_dtype != TensorDType::F32 || largest_index <= kLargestExactFloat32) return {};
  if (!body.input_nodes->contains(std::string(index_name))) return {};
  return fail(format(
      "{} body reads the loop index, but a float32 loop carry represents loop indices exactly only up to "
      "16777216, and the largest index is {}; use a float64 carry",
      function, largest_index));
}

// `PyTuple_SET_ITEM` steals a reference. So `leading` is borrowed and then released into slot 0,
// giving the tuple its own reference, and each new `TraceTensor` is released into the next slot
// after it. The call passes no keyword arguments.
Ref call_with_tracers(PyObject* callable, PyObject* leading, std::span<const TraceTensor> tracers) {
  const std::size_t offset = leading == nullptr ? 0 : 1;
  Ref arguments = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(offset + tracers.size())));
  if (leading != nullptr) PyTuple_SET_ITEM(arguments.get(), 0, Ref::borrow(leading).release());
  for (std::size_t i = 0; i < tracers.size(); ++i) {
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(offset + i), make_trace_tensor(tracers[i]).release());
  }
  return Ref::checked(into_python([&] { return PyObject_Call(callable, arguments.get(), nullptr); }));
}

// Examples with `operand_count` 3: suffix `2` or `+2` gives 2. Suffix `2x` fails because parsing
// stops before the end. An empty suffix fails, and `3` is out of range. `from_chars` accepts no
// `+` sign, hence the explicit strip; for an unsigned value it also rejects `-`.
Result<std::size_t> cond_capture_index(std::string_view name, std::size_t operand_count) {
  if (!name.starts_with(kCondCapture)) return fail("conditional branch capture is not an operand");
  std::string_view digits = name.substr(kCondCapture.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return fail("conditional branch capture index is invalid");
  }
  if (index >= operand_count) return fail("conditional branch capture index is out of range");
  return static_cast<std::size_t>(index);
}

}  // namespace morvex::py
