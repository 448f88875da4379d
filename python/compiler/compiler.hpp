// The ahead-of-time path from Python: `Compiler` traces a Python function into a
// `Program`, a `Program` is inspected and compiled into an `Executable`, and an
// `Executable` runs on a dict of eager tensors. The staged path of the package's
// transform layer compiles an ordered list of output tracers of a `TensorTraceGraph`
// (`_compile`, `_compile_cpu`) into a `StagedExecutable` whose inputs are positional,
// or makes a `Program` of them (`_as_program`).
//
// Compilation always works on a snapshot of the trace graph, taken under the graph's
// lock, so nodes recorded into the graph later never reach an executable; the lock is
// never held while compiling a program or while Python code runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compiler.hpp"
#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"
#include "python/compiler/input_spec.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/failure.hpp"

namespace morvex::py {

// ---- tracing a Python function ------------------------------------------------------

// A single-output traced program: the graph and the tracer the function returned, which
// belongs to that graph.
struct TensorTraceResult {
  GraphHandle graph;
  TraceTensor output;
};

// Records `function` into a new graph: one input per declaration (ids in declaration
// order), then one call with their tracers as positional arguments. A rejected
// declaration fails before the call; an exception of the function propagates.
Result<TensorTraceResult, Failure> trace_tensor_python_function(PyObject* function,
                                                                std::vector<TensorInputSpec> specs);

// The forward-mode program of a traced program: the tangent of its output when input
// `input_name` has a tangent of ones and every other input a zero tangent, over a new
// graph.
Result<TensorTraceResult> symbolic_jvp_result(const TensorTraceResult& traced, std::string_view input_name);

// The reverse-mode programs of a traced program, its output's cotangent a new input
// named `cotangent_name`: one per non-bool input (in byte order of the names), the
// gradient of that input, all over one new graph.
Result<std::map<std::string, TensorTraceResult, std::less<>>> symbolic_vjp_results(const TensorTraceResult& traced,
                                                                                   std::string cotangent_name);

// A dict from input name to eager `Tensor` as the values of a run, lent rather than
// copied: each key and value is held (one reference) while this object lives, so a dict
// changed by another thread while the run goes on without the interpreter lock frees
// neither. A non-dict, a key that is no `str` or a value that is no `Tensor` is the
// argument's TypeError, checked in the dict's order. Destroyed with the lock held.
class LentTensors {
 public:
  static LentTensors from(const Arg& arg);
  std::span<const LentInput> inputs() const {
    return {size_ <= kInline ? inline_.data() : spilled_.data(), size_};
  }

 private:
  // Room for the usual few inputs without an allocation per call.
  static constexpr std::size_t kInline = 4;
  void add(PyObject* key, PyObject* value, LentInput input);

  std::size_t size_ = 0;
  std::array<LentInput, kInline> inline_{};
  std::array<Ref, 2 * kInline> held_inline_;
  std::vector<LentInput> spilled_;
  std::vector<Ref> held_spilled_;
};

template <>
struct Extract<LentTensors> {
  static LentTensors from(const Arg& arg) { return LentTensors::from(arg); }
};

// The same dict as the named values of a run, ordered by name; every value shares its
// tensor's storage.
TensorInputs extract_tensor_map(const Arg& arg);

template <>
struct Extract<TensorInputs> {
  static TensorInputs from(const Arg& arg) { return extract_tensor_map(arg); }
};

// ---- graph snapshots --------------------------------------------------------------

// The graph with these outputs as a compiler program: the last reference to a graph
// hands its graph over, any other takes an O(1) copy under the lock.
Result<compiler::MorvexMultiOutputProgram> into_multi_output_program(GraphHandle graph,
                                                                     std::vector<NodeId> outputs);

// A snapshot of the graph compiled for one output, the lock released before compiling.
Result<compiler::MorvexExecutable> compile_executable(const GraphHandle& graph, NodeId output,
                                                      compiler::CompileTarget target,
                                                      std::size_t device_ordinal);

// The body of a region node: one output, compiled as a region body while the graph's
// lock is held.
Result<TensorExecutionPlan> compile_region_plan(TraceGraph& graph, NodeId output);

// ---- classes ------------------------------------------------------------------------

// A `Program` of the given output tracers (possibly none) of `graph`; every output must
// name a node of the graph. Ownership of the tracers is the caller's check.
Result<Ref> program_from_outputs(GraphHandle graph, std::vector<TraceTensor> outputs);

// The staged methods of `TensorTraceGraph`: `_compile_cpu`, `_compile` and `_as_program`.
PyMethodDef compile_cpu_method();
PyMethodDef compile_method();
PyMethodDef as_program_method();

// Registers the classes `Compiler`, `Program` and `Executable`, in that order.
void init_compiler(PyObject* module);

// ---- shared by the compile entries ---------------------------------------------------

// "cpu", "cuda" and "mlx" exactly; none for any other text.
std::optional<compiler::CompileTarget> compile_target_from_name(std::string_view name);

// A failure of the checked compilation as the Python layer raises it: an unavailable
// target as an unsupported operation `unavailable_op` on `target`, an unsupported
// construct with its own op on `target`, the other kinds as plain messages.
Failure compile_failure(compiler::CompileError error, compiler::CompileTarget target,
                        std::string_view unavailable_op);

// A host value as a new `Tensor` sharing its storage (not weak).
Ref tensor_from_value(DynamicTensor value);
// A new list of such tensors, in order.
Ref tensor_list(std::vector<DynamicTensor> values);

}  // namespace morvex::py
