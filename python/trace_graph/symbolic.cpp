/*
 * Exposes the symbolic reverse-mode and forward-mode derivatives of a staged graph to Python. Each
 * method first checks that its tracers belong to the graph, then runs the autodiff routine on the
 * graph's IR through `with`. It wraps the IR that comes back in a new `TraceGraph` and turns the
 * returned node ids into tracers of that new graph. Both methods return a tuple: the new graph
 * object, a list of tracers, and a gradient dict for the vjp or a tangent list for the jvp.
 */
#include "symbolic.hpp"

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/trace_graph/trace_graph_class.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex::py {
namespace {

// A dict from str to str.
struct NameMap {
  // Filled from the Python dict; `insert_or_assign` would overwrite on a repeated key, though a
  // dict yields each key once.
  autodiff::TangentInputs names;
};

}  // namespace

template <>
struct Extract<NameMap> {
  static NameMap from(const Arg& arg) {
    // Each key and value must pass `PyUnicode_Check`, which also admits str subclasses. The first
    // pair that fails raises a type error naming the whole argument.
    if (!PyDict_Check(arg.object)) throw_argument_type_error(arg, "a dict of str to str");
    NameMap map;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(arg.object, &position, &key, &value)) {
      if (!PyUnicode_Check(key) || !PyUnicode_Check(value))
        throw_argument_type_error(arg, "a dict of str to str");
      map.names.insert_or_assign(Extract<std::string>::from(Arg{arg.function, arg.name, key}),
                                 Extract<std::string>::from(Arg{arg.function, arg.name, value}));
    }
    return map;
  }
};

namespace {

constexpr const char* kEscaped =
    "a traced output belongs to a different graph; a tracer escaped from another trace";

// Succeeds on an empty span. It fails on the first tracer of another graph, with the same message
// the inline code uses.
Result<void> owned_by(const GraphHandle& graph, std::span<const TraceTensor> tracers) {
  for (const TraceTensor& tracer : tracers) {
    if (tracer.graph != graph) return fail(kEscaped);
  }
  return {};
}

// The list steals each reference released from `make_trace_tensor`, so it owns every element.
Ref tracer_list(const std::vector<TraceTensor>& tracers) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(tracers.size())));
  for (std::size_t i = 0; i < tracers.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_trace_tensor(tracers[i]).release());
  }
  return list;
}

Ref graph_object(GraphHandle graph) { return make_native(trace_graph_type(), std::move(graph)); }

// Counts are checked before any request is built. Each output gets either a named symbolic
// cotangent or a seed of ones. When `wrt` is given, it becomes a name set passed by pointer; null
// means no `wrt` was given. Retained tracers are mapped to their nodes in the derivative graph
// through `vjp.values`.
Result<Ref> symbolic_vjp(const Native<GraphHandle>& self, std::vector<TraceTensor> outputs,
                         std::vector<Nullable<std::string>> cotangent_names,
                         std::vector<TraceTensor> retained, std::optional<std::vector<std::string>> wrt) {
  if (outputs.size() != cotangent_names.size()) {
    return fail(
        format("{} differentiated outputs with {} cotangent names", outputs.size(), cotangent_names.size()));
  }
  std::vector<autodiff::VjpRequest> requests;
  requests.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::optional<std::string>& name = cotangent_names[i].value;
    requests.push_back({outputs[i].node, name ? autodiff::SymbolicCotangent::named(std::move(*name))
                                              : autodiff::SymbolicCotangent::ones()});
  }
  MORVEX_TRY(owned_by(self.value, outputs));
  MORVEX_TRY(owned_by(self.value, retained));
  std::optional<autodiff::InputNames> wanted;
  if (wrt) wanted.emplace(wrt->begin(), wrt->end());
  autodiff::SymbolicVjpMany vjp = MORVEX_TRY(self.value->with(
      [&](TensorIr& ir) { return autodiff::symbolic_vjp_many(ir, requests, wanted ? &*wanted : nullptr); }));

  std::vector<NodeId> kept;
  kept.reserve(retained.size());
  for (const TraceTensor& tracer : retained) kept.push_back(vjp.values.at(tracer.node));
  std::vector<NodeId> gradient_nodes;
  // This loop and the dict loop below walk `vjp.gradients` in the same order, so
  // `gradient_tracers[i]` belongs to the i-th name.
  for (const auto& [name, node] : vjp.gradients) gradient_nodes.push_back(node);

  // The derivative IR goes into a fresh `TraceGraph`, separate from `self`, and every returned
  // tracer points into it.
  const GraphHandle graph = std::make_shared<TraceGraph>(kPoisonedGraphMessage, std::move(vjp.graph));
  const std::vector<TraceTensor> kept_tracers = MORVEX_TRY(tracers(graph, kept));
  const std::vector<TraceTensor> gradient_tracers = MORVEX_TRY(tracers(graph, gradient_nodes));
  Ref gradients = Ref::checked(PyDict_New());
  std::size_t i = 0;
  for (const auto& [name, node] : vjp.gradients) {
    // `PyDict_SetItem` does not steal references, so the temporary Refs drop their own; a negative
    // return means a Python error is already set.
    if (PyDict_SetItem(gradients.get(), to_str(name).get(), make_trace_tensor(gradient_tracers[i++]).get()) <
        0) {
      throw PythonError{};
    }
  }
  // Tuple layout: the new graph object, then the retained tracers, then the dict of gradients
  // keyed by input name.
  Ref result = Ref::checked(PyTuple_New(3));
  PyTuple_SET_ITEM(result.get(), 0, graph_object(graph).release());
  PyTuple_SET_ITEM(result.get(), 1, tracer_list(kept_tracers).release());
  PyTuple_SET_ITEM(result.get(), 2, gradients.release());
  return result;
}
constexpr auto kSymbolicVjp = method<&symbolic_vjp>(
    "_symbolic_vjp", {{"outputs"}, {"cotangent_names"}, {"retained"}, {"wrt", "None", true}},
    "`symbolic_vjp_many` for `morvex._transforms`: a `None` cotangent name\n"
    "seeds that output with ones; `wrt`, a list of input names, keeps the\n"
    "gradients of those inputs only.");

// The tangent name map is passed through unchanged. Values and tangents become tracers of the new
// graph, in the order the routine returns them.
Result<Ref> symbolic_jvp(const Native<GraphHandle>& self, std::vector<TraceTensor> outputs,
                         NameMap tangent_inputs) {
  MORVEX_TRY(owned_by(self.value, outputs));
  std::vector<NodeId> nodes;
  nodes.reserve(outputs.size());
  for (const TraceTensor& output : outputs) nodes.push_back(output.node);
  autodiff::SymbolicJvpMany jvp = MORVEX_TRY(self.value->with([&](TensorIr& ir) {
    return autodiff::symbolic_jvp_many_with_tangent_inputs(ir, nodes, tangent_inputs.names);
  }));
  const GraphHandle graph = std::make_shared<TraceGraph>(kPoisonedGraphMessage, std::move(jvp.graph));
  const std::vector<TraceTensor> values = MORVEX_TRY(tracers(graph, jvp.values));
  const std::vector<TraceTensor> tangents = MORVEX_TRY(tracers(graph, jvp.tangents));
  Ref result = Ref::checked(PyTuple_New(3));
  PyTuple_SET_ITEM(result.get(), 0, graph_object(graph).release());
  PyTuple_SET_ITEM(result.get(), 1, tracer_list(values).release());
  PyTuple_SET_ITEM(result.get(), 2, tracer_list(tangents).release());
  return result;
}
constexpr auto kSymbolicJvp = method<&symbolic_jvp>("_symbolic_jvp", {{"outputs"}, {"tangent_inputs"}},
                                                    "`symbolic_jvp_many` for `morvex._transforms`.");

}  // namespace

PyMethodDef symbolic_vjp_method() { return method_def<kSymbolicVjp>(); }
PyMethodDef symbolic_jvp_method() { return method_def<kSymbolicJvp>(); }

}  // namespace morvex::py
