// Tracing a Python function into a new graph, the named input values of a run, and the
// snapshots of trace graphs that compilation works on.
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/compiler/compiler.hpp"
#include "python/tensor/tensor.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::py {

// A fresh graph is created, with one input per spec in spec order, and the function receives these
// inputs as positional arguments with no keywords. It must return a single tracer of that same
// graph; the graph and that tracer form the result.
Result<TensorTraceResult, Failure> trace_tensor_python_function(PyObject* function,
                                                                std::vector<TensorInputSpec> specs) {
  GraphHandle graph = new_graph();
  Ref arguments = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(specs.size())));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    TensorInputSpec& spec = specs[i];
    // Each spec's name and shape are moved into the graph, so `specs` is consumed. A failing
    // `add_input` returns before the function is ever called.
    TraceTensor input = MORVEX_TRY(add_input(graph, std::move(spec.name), std::move(spec.shape), spec.dtype));
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i),
                     make_trace_tensor(std::move(input)).release());
  }
  // No trace frame is pushed: the graph is reachable only through the tracers passed in.
  const Ref returned = Ref::checked(into_python([&] { return PyObject_Call(function, arguments.get(), nullptr); }));
  // Any return value that is not a tracer, such as a tuple of tracers or a number, is refused with
  // a type error.
  const TraceTensor* output = as_trace_tensor(returned.get());
  if (output == nullptr) return fail(type_error("trace_tensor function must return a TraceTensor"));
  // Catches a tracer captured from another trace and returned instead of a result of this one.
  if (output->graph != graph) return fail("trace_tensor function returned a tensor from a different graph");
  return TensorTraceResult{std::move(graph), *output};
}

// Errors are raised as exceptions here rather than returned as a `Result`. The `name` view points
// into the key's UTF-8 buffer; `add` keeps a reference to the key, so the view stays valid for as
// long as `lent` holds it.
LentTensors LentTensors::from(const Arg& arg) {
  if (!PyDict_Check(arg.object)) throw_argument_type_error(arg, "dict");
  LentTensors lent;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(arg.object, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) throw_argument_type_error(Arg{arg.function, arg.name, key}, "str keys");
    Py_ssize_t length = 0;
    // Returns null with a Python error set when the key cannot be encoded; `PythonError` passes
    // that error on.
    const char* text = PyUnicode_AsUTF8AndSize(key, &length);
    if (text == nullptr) throw PythonError{};
    const std::string_view name(text, static_cast<std::size_t>(length));
    const PyTensor* tensor = as_tensor(value);
    if (tensor == nullptr) {
      // The error names the entry, for example inputs["x"], and not just the argument.
      const std::string item = format("{}[{}]", arg.name, quoted_name(name));
      throw_argument_type_error(Arg{arg.function, item, value}, "Tensor");
    }
    lent.add(key, value, LentInput{name, tensor});
  }
  return lent;
}

// The first `kInline` entries are stored inline, with two held references per entry: the key at
// index 2i and the value at 2i+1.
void LentTensors::add(PyObject* key, PyObject* value, LentInput input) {
  // Every entry moves to the spilled vectors together once the inline room is exceeded,
  // so the inputs stay contiguous.
  if (size_ == kInline) {
    // This runs only on the add that finds `size_` equal to `kInline`; afterwards `size_` is past
    // `kInline`, so the copy happens once. The key and value references keep their interleaved
    // order in `held_spilled_`.
    spilled_.assign(inline_.begin(), inline_.end());
    for (Ref& held : held_inline_) held_spilled_.push_back(std::move(held));
  }
  if (size_ < kInline) {
    inline_[size_] = input;
    // Holding the key keeps alive the UTF-8 buffer that the entry's name views.
    held_inline_[2 * size_] = Ref::borrow(key);
    held_inline_[2 * size_ + 1] = Ref::borrow(value);
  } else {
    spilled_.push_back(input);
    held_spilled_.push_back(Ref::borrow(key));
    held_spilled_.push_back(Ref::borrow(value));
  }
  ++size_;
}

// The lent view exists only for this expression, so `tensor_inputs` must build owned inputs before
// it is destroyed.
TensorInputs extract_tensor_map(const Arg& arg) { return tensor_inputs(LentTensors::from(arg).inputs()); }

// ---- snapshots ----------------------------------------------------------------------

Result<compiler::MorvexMultiOutputProgram> into_multi_output_program(GraphHandle graph,
                                                                     std::vector<NodeId> outputs) {
  // The lock is taken either way, for its poison check; nobody else can wait on it when
  // this is the last reference.
  const bool last_reference = graph.use_count() == 1;
  // When this handle is the last reference, the IR is moved out, because no one can observe the
  // emptied graph. Otherwise it is copied, so other holders keep their graph intact.
  TensorIr ir = MORVEX_TRY(graph->with([&](TensorIr& held) -> TensorIr {
    if (last_reference) return std::move(held);
    return held;
  }));
  // Drops this handle before the program is built; as the last reference, that frees the graph and
  // its moved-from IR.
  graph.reset();
  return compiler::multi_output_program(std::move(ir), std::move(outputs));
}

Result<compiler::MorvexExecutable> compile_executable(const GraphHandle& graph, NodeId output,
                                                      compiler::CompileTarget target,
                                                      std::size_t device_ordinal) {
  // Always copies, since the caller keeps using the graph after compiling.
  TensorIr snapshot = MORVEX_TRY(graph->with([](TensorIr& held) { return held; }));
  const compiler::MorvexProgram program = MORVEX_TRY(compiler::program(std::move(snapshot), output));
  return compiler::compile_without_build_check(program, target, device_ordinal);
}

// Compiles directly from the live IR under its lock, with no snapshot.
Result<TensorExecutionPlan> compile_region_plan(TraceGraph& graph, NodeId output) {
  return graph.with([&](TensorIr& held) { return compile_region(held, output); });
}

// ---- shared by the compile entries ---------------------------------------------------

std::optional<compiler::CompileTarget> compile_target_from_name(std::string_view name) {
  // Matching is exact string equality against each target's `target_name`; Cpu, Cuda and Mlx are
  // tried in turn.
  for (const compiler::CompileTarget target :
       {compiler::CompileTarget::Cpu, compiler::CompileTarget::Cuda, compiler::CompileTarget::Mlx}) {
    if (name == compiler::target_name(target)) return target;
  }
  return std::nullopt;
}

// Errors about an unavailable target and about an unsupported operation become
// `UnsupportedOperation` with the device's name. An unavailable target is reported under the
// caller's `unavailable_op` label, an unsupported one under its own op. Plan and CUDA errors pass
// on as plain messages.
Failure compile_failure(compiler::CompileError error, compiler::CompileTarget target,
                        std::string_view unavailable_op) {
  const std::string device(compiler::target_name(target));
  return std::visit(
      Overloaded{
          [&](compiler::compile_error::TargetUnavailable& e) -> Failure {
            return UnsupportedOperation{std::move(e.message), std::string(unavailable_op), device};
          },
          [](compiler::compile_error::Plan& e) -> Failure { return std::move(e.message); },
          [&](compiler::compile_error::Unsupported& e) -> Failure {
            return UnsupportedOperation{std::move(e.message), std::move(e.op), device};
          },
          [](compiler::compile_error::Cuda& e) -> Failure { return std::move(e.message); },
      },
      error);
}

Ref tensor_from_value(DynamicTensor value) {
  return make_tensor(PyTensor{std::move(value.storage), std::move(value.shape), false, value.dtype});
}

// The list keeps the order of `values`, and each value is moved into its own Python tensor.
Ref tensor_list(std::vector<DynamicTensor> values) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    tensor_from_value(std::move(values[i])).release());
  }
  return list;
}

}  // namespace morvex::py
