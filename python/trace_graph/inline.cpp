/*
 * Splices a staged callee graph into a target trace. Each Python binding becomes a tracer, a
 * number or an eager tensor value. The target graph is chosen from the traced bindings, which are
 * lifted to a common graph when they come from several. Under both graph locks, each binding
 * becomes a target node, the callee's output nodes are copied across with `inline_graph`, and a
 * finish step picks the final ids. `inline_checked` runs the lock-free checks and returns a Python
 * list; `_inline` passes an identity finish, while `_custom_call` passes one that builds Custom
 * nodes.
 */
#include "python/trace_graph/inline.hpp"

#include <algorithm>
#include <optional>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/function.hpp"
#include "python/binding/native.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::py {

// Types are tried in the order tracer, tensor, number. A bool passes `PyLong_Check`, so True binds
// as 1.0. `PyFloat_AsDouble` signals failure with -1.0 plus a set error, which is rethrown as a
// Python exception; a real -1 has no error set and binds normally.
Result<InlineBinding, Failure> inline_binding(PyObject* object) {
  if (const TraceTensor* tracer = as_trace_tensor(object)) return InlineBinding(*tracer);
  if (const PyTensor* tensor = as_tensor(object))
    return InlineBinding(MORVEX_TRY(tensor->to_dynamic_tensor()));
  if (PyFloat_Check(object) || PyLong_Check(object)) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return InlineBinding(value);
  }
  return fail(type_error(format(
      "an inline binding must be a TraceTensor, a Tensor, or a Python number, got {}", type_name(object))));
}

namespace {

// The target graph and the traced bindings lifted into it, in binding order.
struct InlineTarget {
  GraphHandle graph;
  // Same order and count as the traced bindings; `bind` consumes exactly one entry for each traced
  // binding.
  std::vector<TraceTensor> lifted;
};

// The traced bindings, in binding order.
std::vector<TraceTensor> traced_bindings(const std::vector<InlineBinding>& bindings) {
  std::vector<TraceTensor> traced;
  for (const InlineBinding& binding : bindings) {
    if (const auto* tracer = std::get_if<TraceTensor>(&binding)) traced.push_back(*tracer);
  }
  return traced;
}

// Also true for an empty vector, since `all_of` never calls the lambda; the only callers pass a
// nonempty vector or have already checked its size.
bool one_graph(const std::vector<TraceTensor>& tracers) {
  return std::all_of(tracers.begin(), tracers.end(),
                     [&](const TraceTensor& tracer) { return tracer.graph == tracers[0].graph; });
}

// No traced binding means the call lands in the innermost trace in progress, and it fails when
// there is none. Bindings from one graph use that graph directly. Otherwise the bindings are
// lifted, and the common graph is read from the first lifted tracer.
Result<InlineTarget> choose_target(const std::vector<InlineBinding>& bindings) {
  std::vector<TraceTensor> traced = traced_bindings(bindings);
  if (traced.empty()) {
    GraphHandle innermost = innermost_trace();
    if (!innermost) return fail("inlining needs at least one traced binding");
    return InlineTarget{std::move(innermost), {}};
  }
  // One graph needs no lifting and no trace in progress.
  if (one_graph(traced)) {
    GraphHandle graph = traced[0].graph;
    return InlineTarget{std::move(graph), std::move(traced)};
  }
  std::vector<TraceTensor> lifted = MORVEX_TRY(lifted_to_common_graph(traced));
  GraphHandle graph = lifted[0].graph;
  return InlineTarget{std::move(graph), std::move(lifted)};
}

// Appends the target node bound to `name`; `lifted` yields the traced bindings in order.
Result<NodeId> bind(TensorIr& target, const TensorIr& callee, const std::string& name, InlineBinding& binding,
                    std::vector<TraceTensor>::const_iterator& lifted) {
  // A tracer takes the next lifted node, which keeps the iterator aligned with the order of
  // `traced_bindings`. A number becomes an F64 scalar constant, cast only when the callee input
  // differs: 2 bound to an F32 input gives cast(2.0, F32). An eager tensor is moved into a
  // constant node, which consumes the binding.
  return std::visit(
      Overloaded{
          [&](const TraceTensor&) -> Result<NodeId> { return (lifted++)->node; },
          [&](double value) -> Result<NodeId> {
            const NodeId scalar = target.scalar_constant(value);
            const NodeId input = MORVEX_TRY(callee.input_node_id(name));
            const TensorDType dtype = MORVEX_TRY(callee.node_dtype(input));
            if (dtype == TensorDType::F64) return scalar;
            return target.cast(scalar, dtype);
          },
          [&](DynamicTensor& value) -> Result<NodeId> { return target.constant(std::move(value), false); },
      },
      binding);
}

}  // namespace

// The target is chosen, and batched or self-targeting bindings are rejected, before any lock is
// taken. Bindings are then turned into nodes in order, and a name bound twice fails before the
// splice; `operands` records each binding's target node for `finish`.
Result<std::vector<TraceTensor>> inline_into_with(const GraphHandle& callee,
                                                  std::span<const std::string> names,
                                                  std::vector<InlineBinding> bindings,
                                                  std::span<const TraceTensor> outputs,
                                                  const InlineFinish& finish) {
  const InlineTarget target = MORVEX_TRY(choose_target(bindings));
  for (const TraceTensor& tracer : target.lifted) {
    if (tracer.batch_axis) return fail("a batched (vmap) tracer cannot be bound to an inlined graph");
  }
  // Checked after choosing the target because the target comes from the bindings, for example when
  // a tracer of the callee itself is bound to one of its inputs.
  if (target.graph == callee) return fail("a staged graph cannot be inlined into itself");

  // Callee first, then target; the guards go in reverse order, the target's first.
  auto callee_guard = MORVEX_TRY(callee->lock());
  auto target_guard = MORVEX_TRY(target.graph->lock());
  const TensorIr& callee_ir = *callee_guard;
  TensorIr& target_ir = *target_guard;

  InlineBindings map;
  std::vector<NodeId> operands;
  operands.reserve(bindings.size());
  auto lifted = target.lifted.cbegin();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const NodeId node = MORVEX_TRY(bind(target_ir, callee_ir, names[i], bindings[i], lifted));
    if (!map.emplace(names[i], node).second)
      return fail(format("callee input {} is bound twice", quoted_name(names[i])));
    operands.push_back(node);
  }
  std::vector<NodeId> output_nodes;
  output_nodes.reserve(outputs.size());
  for (const TraceTensor& output : outputs) output_nodes.push_back(output.node);
  std::vector<NodeId> spliced = MORVEX_TRY(target_ir.inline_graph(callee_ir, map, output_nodes));
  // `finish` runs before the guards are released, so any nodes it adds go into the same locked
  // target IR.
  const std::vector<NodeId> finished = MORVEX_TRY(finish(target_ir, operands, std::move(spliced)));

  std::vector<TraceTensor> results;
  results.reserve(finished.size());
  for (const NodeId node : finished) {
    // Each result has no batch axis, and its shape is the one the target IR reports for the final
    // node.
    results.push_back(TraceTensor{std::nullopt, MORVEX_TRY(target_ir.node_shape(node)), target.graph, node});
  }
  return results;
}

// Liftability is only probed here, so that a failure surfaces as a TracerError; the actual lift
// happens later in `choose_target`. The count check must come first, because `inline_into_with`
// reads `names[i]` for every binding.
Result<Ref, Failure> inline_checked(const GraphHandle& self, const std::vector<std::string>& input_names,
                                    std::vector<InlineBinding> bindings, const std::vector<TraceTensor>& outputs,
                                    const InlineFinish& finish) {
  const std::vector<TraceTensor> traced = traced_bindings(bindings);
  if (traced.size() >= 2 && !one_graph(traced)) {
    if (Result<void> liftable = ensure_liftable(traced); !liftable) {
      return fail(tracer_error_of(std::move(liftable).error()));
    }
  }
  for (const TraceTensor& output : outputs) {
    if (output.graph != self) {
      return fail("a traced output belongs to a different graph; a tracer escaped from another trace");
    }
  }
  if (input_names.size() != bindings.size()) {
    return fail(format("{} callee inputs with {} bindings", input_names.size(), bindings.size()));
  }
  const std::vector<TraceTensor> results =
      MORVEX_TRY(inline_into_with(self, input_names, std::move(bindings), outputs, finish));
  // `PyList_SET_ITEM` steals the reference, so each tracer object is released into the list rather
  // than decref'd.
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
  for (std::size_t i = 0; i < results.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_trace_tensor(results[i]).release());
  }
  return list;
}

namespace {

// Every binding is converted before any graph work, so a bad object fails without touching a
// graph.
Result<Ref, Failure> inline_graph_method(const Native<GraphHandle>& self,
                                         std::vector<std::string> input_names, Sequence bindings,
                                         std::vector<TraceTensor> outputs) {
  std::vector<InlineBinding> converted;
  converted.reserve(static_cast<std::size_t>(bindings.size()));
  for (Py_ssize_t i = 0; i < bindings.size(); ++i)
    converted.push_back(MORVEX_TRY(inline_binding(bindings[i])));
  // Returns the spliced ids unchanged, so `_inline` yields exactly the copied outputs.
  const InlineFinish identity = [](TensorIr&, std::span<const NodeId>, std::vector<NodeId> spliced) {
    return Result<std::vector<NodeId>>(std::move(spliced));
  };
  return inline_checked(self.value, input_names, std::move(converted), outputs, identity);
}
constexpr auto kInline =
    method<&inline_graph_method>("_inline", {{"input_names"}, {"bindings"}, {"outputs"}},
                                 "`inline_into` for `morvex._transforms`: each binding is a tracer of\n"
                                 "the enclosing trace, a Python number, or an eager array.");

}  // namespace

PyMethodDef inline_method() { return method_def<kInline>(); }

}  // namespace morvex::py
