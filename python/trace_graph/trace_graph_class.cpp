// The Python class `TensorTraceGraph`: a trace graph's owner, which declares inputs and
// constants and drives the traces of this thread (begin, lift, end).
#include <algorithm>

#include "custom_rules.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/compiler/compiler.hpp"
#include "python/dtype/dtype.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "python/trace_graph/inline.hpp"
#include "python/trace_graph/trace_graph_class.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "symbolic.hpp"
#include "tensor_ir/custom/custom_calls.hpp"

namespace morvex::py {
namespace {

using TraceGraphObject = Native<GraphHandle>;

// Each `TensorTraceGraph` object owns a graph handle made fresh by `new_graph`, so two graph
// objects never share nodes; the constructor takes no arguments.
Ref graph_new(PyTypeObject* type) { return make_native(type, new_graph()); }
constexpr auto kGraphNew = constructor<&graph_new>("TensorTraceGraph", {});

// Whether `shape` is given picks the mode. Without it, the name is looked up among the graph's
// existing inputs through `record` and `input_node_id`, and a `dtype` is refused. With it, a new
// input is added. For example, `input("x", (3,))` adds a float64 input of shape [3], and a later
// `input("x")` returns a tracer of that same node.
Result<Ref> input(const TraceGraphObject& self, std::string name, std::optional<Shape> shape,
                  std::optional<TensorDType> dtype) {
  if (!shape) {
    if (dtype) return fail("an existing input cannot be retyped; use astype");
    return make_trace_tensor(
        MORVEX_TRY(record(self.value, {}, [&](TensorIr& ir) { return ir.input_node_id(name); })));
  }
  return make_trace_tensor(
      MORVEX_TRY(add_input(self.value, std::move(name), std::move(*shape), dtype.value_or(TensorDType::F64))));
}
constexpr auto kInput = method<&input>(
    "input", {{"name"}, {"shape", "None"}, {"dtype", "None"}},
    "Adds an input when `shape` is given (`dtype` defaults to float64), or\n"
    "returns the existing input `name` otherwise.");

// If `begin_trace` fails, its error is raised and None is never returned. A successful call must
// be paired with `_end_trace` on the same thread.
Result<Ref> begin(const TraceGraphObject& self) {
  MORVEX_TRY(begin_trace(self.value));
  return Ref::borrow(Py_None);
}
constexpr auto kBeginTrace = method<&begin>(
    "_begin_trace", {},
    "Marks this graph as a trace in progress of a v0.2 transform, so\n"
    "tracers of the traces enclosing it are lifted into it as capture\n"
    "inputs. `_end_trace` must follow on the same thread.");

// `PyTuple_SET_ITEM` and `PyList_SET_ITEM` steal the reference they are given. Each `release()`
// therefore hands ownership to the container, so nothing is freed twice or leaked. The list is
// made at its final length and filled by index, which keeps the order of `end_trace`.
Result<Ref> end(const TraceGraphObject& self) {
  const std::vector<CapturedTracer> captures = MORVEX_TRY(end_trace(self.value));
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(captures.size())));
  for (std::size_t i = 0; i < captures.size(); ++i) {
    Ref pair = Ref::checked(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, to_str(captures[i].name).release());
    PyTuple_SET_ITEM(pair.get(), 1, make_trace_tensor(captures[i].outer).release());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}
constexpr auto kEndTrace = method<&end>(
    "_end_trace", {},
    "Ends the innermost trace in progress, this graph, and returns its\n"
    "capture inputs as `(input name, captured tracer)` in capture order.");

// A failure of `lift` is raised as is, and no tracer is made.
Result<Ref, Failure> lift_method(const TraceGraphObject& self, TraceTensor tensor) {
  return make_trace_tensor(MORVEX_TRY(lift(self.value, tensor)));
}
constexpr auto kLift = method<&lift_method>(
    "_lift", {{"tensor"}},
    "A result of the traced function as a tracer of this graph: a tracer\n"
    "of an enclosing trace becomes a capture input, and a tracer of any\n"
    "other graph raises `TracerError`.");

// This needs no graph, since it reads only the trace state of the calling thread. It is registered
// as a static method, so it can be called on the class.
Ref tracing_function() { return to_bool(tracing()); }
constexpr auto kTracing =
    function<&tracing_function>("_tracing", {}, "Whether a trace of a v0.2 transform is in progress on this thread.");

// The eager tensor goes through `capture_tensor`, the same path that captures a `Tensor` operand
// of a traced operation.
Result<Ref> constant(const TraceGraphObject& self, PyTensor value) {
  return make_trace_tensor(MORVEX_TRY(capture_tensor(self.value, value)));
}
constexpr auto kConstant = method<&constant>(
    "_constant", {{"value"}},
    "An eager tensor as a constant of this graph, keeping its dtype and\n"
    "weak type (the constants of `morvex.vmap` and `morvex.jacobian`).");

// ---- properties, each read under the graph's lock ---------------------------------------

Result<Ref> node_count(const TraceGraphObject& self) {
  // The count comes from inside `with`, which holds the graph's lock. A failure of `with` is
  // raised, so reading this property can fail.
  return to_int(MORVEX_TRY(self.value->with([](TensorIr& ir) { return ir.node_count(); })));
}

// This is True as soon as one node has dtype F32, whether or not an output depends on it. A graph
// with no nodes gives False.
Result<Ref> has_f32_nodes(const TraceGraphObject& self) {
  return to_bool(MORVEX_TRY(self.value->with([](TensorIr& ir) {
    return std::any_of(ir.nodes().begin(), ir.nodes().end(),
                       [](const TensorNode& node) { return node.dtype == TensorDType::F32; });
  })));
}

// Both mode queries delegate to the `custom` functions over the locked graph and add no logic of
// their own.
Result<Ref> has_reverse_only_custom_rule(const TraceGraphObject& self) {
  return to_bool(MORVEX_TRY(self.value->with([](TensorIr& ir) { return custom::has_reverse_only_custom_rule(ir); })));
}

Result<Ref> prefers_reverse_mode(const TraceGraphObject& self) {
  return to_bool(MORVEX_TRY(self.value->with([](TensorIr& ir) { return custom::prefers_reverse_mode(ir); })));
}

// The method table mixes methods defined in this file with those defined next to compilation,
// inlining, custom rules and symbolic derivatives. `_tracing` is the only static entry, and
// `_has_f32_nodes` has no docstring.
TypeDefinition define_trace_graph() {
  return {.name = "morvex._morvex.TensorTraceGraph",
          .basicsize = sizeof(TraceGraphObject),
          .constructor = constructor_of<kGraphNew>(),
          .methods = {method_def<kInput>(), compile_cpu_method(), compile_method(), as_program_method(),
                      inline_method(), custom_rule_method(), custom_call_method(), symbolic_vjp_method(),
                      symbolic_jvp_method(), method_def<kBeginTrace>(), method_def<kEndTrace>(),
                      method_def<kLift>(), static_method_def<kTracing>(), inline_batched_method(),
                      method_def<kConstant>()},
          .getters = {getter<&node_count>("_node_count",
                                          "Number of nodes in the graph, including nodes no output depends on."),
                      getter<&has_reverse_only_custom_rule>(
                          "_has_reverse_only_custom_rule",
                          "Whether forward mode through the graph fails on a `custom_vjp` call."),
                      getter<&prefers_reverse_mode>(
                          "_prefers_reverse_mode",
                          "Whether `jacobian` and `hessian` use reverse mode for the graph\n"
                          "because it calls a `custom_vjp` function (see\n"
                          "`TensorIr::prefers_reverse_mode`)."),
                      getter<&has_f32_nodes>("_has_f32_nodes", nullptr)},
          .slots = {native_dealloc<GraphHandle>()}};
}

// `trace_graph_type` reaches the class only through this object, which is built from
// `define_trace_graph`.
LazyType trace_graph_class(&define_trace_graph);

}  // namespace

PyTypeObject* trace_graph_type() { return trace_graph_class.get(); }

// The handle pointer is read out of the Python object passed in. It is null when `object` is not a
// `TensorTraceGraph`.
const GraphHandle* as_trace_graph(PyObject* object) {
  return native_value<GraphHandle>(object, trace_graph_type());
}

// Both types are passed as borrowed references to the module, with `TensorTraceGraph` first.
void init_tensor_trace(PyObject* module) {
  add_public(module, "TensorTraceGraph", Ref::borrow(reinterpret_cast<PyObject*>(trace_graph_type())));
  add_public(module, "TraceTensor", Ref::borrow(reinterpret_cast<PyObject*>(trace_tensor_type())));
}

}  // namespace morvex::py
