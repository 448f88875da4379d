// The classes `Compiler`, `Program` and `Executable`.
//
// A `Program` is one of two forms: a traced program (`Compiler.trace`: the graph and the
// one output tracer) or a program of output tracers (`_as_program`: the graph and any
// number of outputs). It refers to its graph through the shared handle, so its listing
// shows nodes recorded later; what it compiles is a snapshot. An `Executable` holds the
// compiled program only: a single-output executable of a traced program, whose runs give
// one `Tensor`, or a multi-output one, whose runs give a list.
#include <variant>

#include "python/binding/convert.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/compiler/compiler.hpp"
#include "python/eager/eager_bridge.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::py {
namespace {

using compiler::CompileTarget;

// Raised by `target_of`, so `compile`, `capability` and any other caller reject a target name with
// the same text.
constexpr const char* kUnknownTarget = "target must be one of 'cpu', 'cuda', or 'mlx'";
constexpr const char* kSingleOutputOnly =
    "Program transforms require a single-output Compiler.trace program; use Python transforms before "
    "lowering a multi-output function";

// Turns the optional lookup into a `Result` so callers can `MORVEX_TRY` it. Only the exact names
// are accepted, so "CPU" or " cpu" fails here before anything is compiled.
Result<CompileTarget> target_of(std::string_view name) {
  const std::optional<CompileTarget> target = compile_target_from_name(name);
  if (!target) return fail(kUnknownTarget);
  return *target;
}

// Whether this build compiles for the target (no device or library is probed).
bool built_for(CompileTarget target) {
  // "mlx" is an accepted name but answers false here. So `capability("mlx")` returns False rather
  // than raising, while the name still passes `target_of`.
  switch (target) {
    case CompileTarget::Cpu: return true;
    case CompileTarget::Cuda: return true;
    case CompileTarget::Mlx: return false;
  }
  // Reached only if the enum holds a value outside its three named targets.
  MORVEX_UNREACHABLE("unknown compile target");
}

// ---- Executable -----------------------------------------------------------------------

using ExecutableForm = std::variant<compiler::MorvexExecutable, compiler::MorvexMultiOutputExecutable>;

// Both executable forms keep their plan in a member named `plan`. The reference points into `form`
// and is valid only while that variant lives.
const compiler::ExecutablePlan& executable_plan(const ExecutableForm& form) {
  return std::visit([](const auto& executable) -> const compiler::ExecutablePlan& { return executable.plan; },
                    form);
}

// An executable and what a call needs to know of its plan, decided once when it is made
// rather than by a walk over the plan's nodes on every call: whether a run may take long
// enough to be worth interrupting, and whether it is worth giving up the interpreter lock.
struct ExecutableState {
  // The plan is read from the member `form`, not from the parameter `executable`. By this point
  // the parameter has been moved from, so reading it would see an empty executable.
  explicit ExecutableState(ExecutableForm executable) : form(std::move(executable)) {
    const TensorExecutionPlan& plan = compiler::compiled_plan(executable_plan(form));
    // Decided once from the node list and the element threshold. Every later call reuses this flag
    // without walking the nodes again.
    interruptible = may_run_long(*plan.nodes, kInterruptibleElements);
    release_gil = worth_releasing_gil(*plan.nodes);
  }
  ExecutableForm form;
  bool interruptible = false;
  bool release_gil = false;
};
using ExecutableObject = Native<ExecutableState>;

// Read-only `target` property: the name of the target the plan was compiled for.
Ref executable_target(const ExecutableObject& self) {
  return to_str(compiler::target_name(executable_plan(self.value.form)));
}

// Read-only `node_count` property: the number of nodes in the compiled plan.
Ref executable_node_count(const ExecutableObject& self) {
  return to_int(compiler::compiled_plan(executable_plan(self.value.form)).nodes->size());
}

// Runs without the interpreter lock when the plan is worth it: the inputs are immutable
// tensors held for the call, and an executable never changes.
Result<Ref> evaluate(const ExecutableObject& self, LentTensors lent) {
  // Interrupt handling is switched on only for plans judged long-running. The scope lasts for the
  // whole call, including the conversion of the result.
  const InterruptScope interruptible(self.value.interruptible);
  const bool release = self.value.release_gil;
  // The span points into `lent`, which is a by-value parameter. It stays valid until `evaluate`
  // returns, so both branches can read it from inside `without_gil`.
  const std::span<const LentInput> inputs = lent.inputs();
  return std::visit(Overloaded{
                        [&](const compiler::MorvexExecutable& single) -> Result<Ref> {
                          // Only `execute_lent` runs inside the function passed to `without_gil`.
                          // A failed run propagates through `MORVEX_TRY` before any Python object
                          // is made, and the new `Tensor` is created outside that function.
                          return tensor_from_value(
                              MORVEX_TRY(without_gil([&] { return compiler::execute_lent(single, inputs); }, release)));
                        },
                        [&](const compiler::MorvexMultiOutputExecutable& multi) -> Result<Ref> {
                          // A multi-output executable returns a list of tensors in the order of
                          // its outputs, even when there is only one output.
                          return tensor_list(
                              MORVEX_TRY(without_gil([&] { return compiler::execute_lent(multi, inputs); }, release)));
                        },
                    },
                    self.value.form);
}
// The same function is bound twice, so `exe(inputs)` and `exe.evaluate(inputs)` behave
// identically.
constexpr auto kEvaluate = method<&evaluate>("evaluate", {{"inputs"}}, "");
constexpr auto kCall = method<&evaluate>("__call__", {{"inputs"}}, "");

// The slot receives a bare `PyObject*`, which is cast back to the native wrapper. The repr shows
// the target name and the node count of the compiled plan.
Ref executable_repr(PyObject* self) {
  const ExecutableForm& form = reinterpret_cast<ExecutableObject*>(self)->value.form;
  const compiler::ExecutablePlan& plan = executable_plan(form);
  return to_str(format("Executable(target={}, node_count={})", compiler::target_name(plan),
                       compiler::compiled_plan(plan).nodes->size()));
}

// No constructor is given, so Python code cannot build an `Executable` directly. Instances come
// only from `make_executable`.
TypeDefinition define_executable() {
  return {
      .name = "morvex._morvex.Executable",
      .basicsize = sizeof(ExecutableObject),
      .methods = {method_def<kEvaluate>()},
      .getters = {getter<&executable_target>("target", nullptr),
                  getter<&executable_node_count>("node_count", nullptr)},
      .slots = {native_dealloc<ExecutableState>(), call_slot<kCall>(), slot<Py_tp_repr, &executable_repr>()}};
}

LazyType executable_class(&define_executable);

// Building the `ExecutableState` here is what computes the interrupt and lock-release flags, once
// per executable.
Ref make_executable(ExecutableForm form) {
  return make_native(executable_class.get(), ExecutableState(std::move(form)));
}

// ---- Program --------------------------------------------------------------------------

struct OutputsProgram {
  // The outputs keep the caller's order and may be empty. `compile` refuses an empty list, while
  // listing and shapes still work.
  std::vector<TraceTensor> outputs;
  GraphHandle graph;
};

using ProgramForm = std::variant<TensorTraceResult, OutputsProgram>;
using ProgramObject = Native<ProgramForm>;

// Returns a reference into `form`. Callers must keep the program alive while they use it.
const GraphHandle& graph_of(const ProgramForm& form) {
  return std::visit(Overloaded{
                        [](const TensorTraceResult& traced) -> const GraphHandle& { return traced.graph; },
                        [](const OutputsProgram& outputs) -> const GraphHandle& { return outputs.graph; },
                    },
                    form);
}

// A traced program always yields exactly one node; an outputs program yields one node per output,
// in order.
std::vector<NodeId> output_nodes(const ProgramForm& form) {
  return std::visit(
      Overloaded{
          [](const TensorTraceResult& traced) { return std::vector<NodeId>{traced.output.node}; },
          [](const OutputsProgram& program) {
            std::vector<NodeId> nodes;
            for (const TraceTensor& output : program.outputs) nodes.push_back(output.node);
            return nodes;
          },
      },
      form);
}

// The traced program, or the refusal of a member that needs one.
Result<const TensorTraceResult*, UnsupportedOperation> traced_program(const ProgramForm& form,
                                                                      const char* member) {
  // `member` names the refused attribute or method in the error, for example "jvp" on a
  // multi-output program.
  if (const auto* traced = std::get_if<TensorTraceResult>(&form)) return traced;
  return fail(UnsupportedOperation{kSingleOutputOnly, member, std::nullopt});
}

// The shape of every output, read under one lock of the graph.
Result<std::vector<Shape>> output_shapes_of(const ProgramForm& form) {
  // The node ids are gathered before taking the lock, so only the shape reads run under it. The
  // first unreadable shape fails the whole result.
  const std::vector<NodeId> nodes = output_nodes(form);
  return graph_of(form)->with([&](TensorIr& ir) -> Result<std::vector<Shape>> {
    std::vector<Shape> shapes;
    for (const NodeId node : nodes) shapes.push_back(MORVEX_TRY(ir.node_shape(node)));
    return shapes;
  });
}

// "[[2, 3], [4]]".
std::string shapes_text(const std::vector<Shape>& shapes) {
  // An empty vector gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < shapes.size(); ++i) out += (i == 0 ? "" : ", ") + list_form(shapes[i]);
  return out + "]";
}

// Works only for a traced program; a program of outputs raises the unsupported-operation failure
// here, and callers should use `output_shapes` instead.
Result<Ref, Failure> output_shape(const ProgramObject& self) {
  const TensorTraceResult* traced = MORVEX_TRY(traced_program(self.value, "output_shape"));
  const Shape shape =
      MORVEX_TRY(traced->graph->with([&](TensorIr& ir) { return ir.node_shape(traced->output.node); }));
  return to_int_list(shape);
}

// Works for both forms; a traced program gives a one-element list.
Result<Ref> output_shapes(const ProgramObject& self) {
  const std::vector<Shape> shapes = MORVEX_TRY(output_shapes_of(self.value));
  // `PyList_SET_ITEM` takes over the reference that `release()` gives up, so each shape list is
  // owned by the list afterwards.
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_int_list(shapes[i]).release());
  }
  return list;
}

// The listing covers the whole current graph, including nodes recorded after this `Program` was
// made. The outputs form adds a trailing line, for example "outputs: [[2, 3], [4]]".
Result<Ref> lower_text(const ProgramObject& self) {
  const std::string listing =
      MORVEX_TRY(graph_of(self.value)->with([](TensorIr& ir) { return ir.lower_text(regions::lower_text); }));
  if (std::holds_alternative<TensorTraceResult>(self.value)) return to_str(listing);
  return to_str(format("{}\noutputs: {}\n", listing, shapes_text(MORVEX_TRY(output_shapes_of(self.value)))));
}
constexpr auto kLowerText = method<&lower_text>("lower_text", {}, "");

// Only the traced form has a single output node to render; the other form is refused through
// `traced_program`.
Result<Ref, Failure> stablehlo_text(const ProgramObject& self) {
  const TensorTraceResult* traced = MORVEX_TRY(traced_program(self.value, "stablehlo_text"));
  return to_str(
      MORVEX_TRY(traced->graph->with([&](TensorIr& ir) { return ir.stablehlo_text(traced->output.node); })));
}
constexpr auto kStablehloText = method<&stablehlo_text>(
    "stablehlo_text", {},
    "The program in the StableHLO inspection subset (single-output\nprograms only); not an execution path.");

// An empty output list is refused before any snapshot is taken, so no lock is held for it.
Result<Ref, Failure> compile_outputs(const OutputsProgram& program, CompileTarget target,
                                     std::size_t device_ordinal) {
  if (program.outputs.empty()) {
    return fail(
        UnsupportedOperation{"an inspection Program with no array outputs has no native executable; use "
                             "Lowered.compile() to assemble "
                             "constant outputs",
                             "compile", std::nullopt});
  }
  std::vector<NodeId> nodes;
  for (const TraceTensor& output : program.outputs) nodes.push_back(output.node);
  const compiler::MorvexMultiOutputProgram snapshot =
      MORVEX_TRY(into_multi_output_program(program.graph, std::move(nodes)));
  // `compile_many_checked` reports its failure as a value. It is mapped with the op name
  // "compile", so an unavailable target is raised as an unsupported `compile` on that target.
  auto executable = compiler::compile_many_checked(snapshot, target, device_ordinal);
  if (!executable) return fail(compile_failure(std::move(executable).error(), target, "compile"));
  return make_executable(std::move(*executable));
}

// The target defaults to "cpu" and the device ordinal to 0. The target name is checked before
// either form is looked at, so a bad name fails the same way for both.
Result<Ref, Failure> compile(const ProgramObject& self, std::optional<std::string> target_text,
                             std::optional<std::size_t> device_ordinal) {
  const CompileTarget target = MORVEX_TRY(target_of(target_text.value_or("cpu")));
  const std::size_t ordinal = device_ordinal.value_or(0);
  return std::visit(
      Overloaded{
          [&](const OutputsProgram& program) { return compile_outputs(program, target, ordinal); },
          [&](const TensorTraceResult& traced) -> Result<Ref, Failure> {
            // The traced form compiles a single-output executable, whose runs return one `Tensor`
            // rather than a list.
            return make_executable(
                MORVEX_TRY(compile_executable(traced.graph, traced.output.node, target, ordinal)));
          },
      },
      self.value);
}
constexpr auto kCompile = method<&compile>("compile", {{"target", "\"cpu\""}, {"device_ordinal", "0"}}, "");

// A new `Program` object of `form` (the class is defined below).
Ref make_program(ProgramForm form);

// The result is a new traced `Program` over a new graph, so it can itself be compiled or
// differentiated again.
Result<Ref, Failure> jvp(const ProgramObject& self, std::string input_name) {
  const TensorTraceResult* traced = MORVEX_TRY(traced_program(self.value, "jvp"));
  return make_program(ProgramForm(MORVEX_TRY(symbolic_jvp_result(*traced, input_name))));
}
constexpr auto kJvp = method<&jvp>("jvp", {{"input_name"}}, "");

Result<Ref, Failure> vjp(const ProgramObject& self, std::string cotangent_name) {
  const TensorTraceResult* traced = MORVEX_TRY(traced_program(self.value, "vjp"));
  auto results = MORVEX_TRY(symbolic_vjp_results(*traced, std::move(cotangent_name)));
  // The map iterates in byte order of the names, so the dict's keys come in that order.
  Ref dict = Ref::checked(PyDict_New());
  // The local map is consumed: each result is moved into its `Program`, and the map is not used
  // afterwards.
  for (auto& [name, result] : results) {
    Ref program = make_program(ProgramForm(std::move(result)));
    // A failed insertion has already set a Python exception; throwing `PythonError` carries that
    // exception out of the call.
    if (PyDict_SetItem(dict.get(), to_str(name).get(), program.get()) < 0) throw PythonError{};
  }
  return dict;
}
constexpr auto kVjp = method<&vjp>("vjp", {{"cotangent_name"}}, "");

// Shapes that cannot be read show as an empty list.
Ref program_repr(PyObject* self) {
  // A shape read that fails must not make the repr raise. It is shown as an empty list instead.
  const ProgramForm& form = reinterpret_cast<ProgramObject*>(self)->value;
  const Result<std::vector<Shape>> shapes = output_shapes_of(form);
  // The traced form expects exactly one shape; any other count also prints "[]".
  if (std::holds_alternative<TensorTraceResult>(form)) {
    return to_str(
        format("Program(output_shape={})", shapes && shapes->size() == 1 ? list_form((*shapes)[0]) : "[]"));
  }
  return to_str(format("Program(output_shapes={})", shapes ? shapes_text(*shapes) : "[]"));
}

// Like `Executable`, this type has no constructor. Programs come only from `trace`, `jvp`, `vjp`
// and `program_from_outputs`.
TypeDefinition define_program() {
  return {.name = "morvex._morvex.Program",
          .basicsize = sizeof(ProgramObject),
          .methods = {method_def<kLowerText>(), method_def<kStablehloText>(), method_def<kJvp>(), method_def<kVjp>(),
                      method_def<kCompile>()},
          .getters = {getter<&output_shape>("output_shape", nullptr),
                      getter<&output_shapes>("output_shapes", nullptr)},
          .slots = {native_dealloc<ProgramForm>(), slot<Py_tp_repr, &program_repr>()}};
}

LazyType program_class(&define_program);

Ref make_program(ProgramForm form) { return make_native(program_class.get(), std::move(form)); }

// ---- Compiler -------------------------------------------------------------------------

Ref compiler_new(PyTypeObject* type) { return Ref::checked(type->tp_alloc(type, 0)); }
// `Compiler()` takes no arguments and the object holds no state. Its methods never read `self`.
constexpr auto kCompilerNew = constructor<&compiler_new>("Compiler", {});

// Each declaration is read in order, and the first bad one fails before the function is traced.
// Input ids therefore follow the declarations' order.
Result<Ref, Failure> trace(PyObject*, PyObject* function, Sequence input_specs) {
  std::vector<TensorInputSpec> specs;
  specs.reserve(static_cast<std::size_t>(input_specs.size()));
  for (Py_ssize_t i = 0; i < input_specs.size(); ++i)
    specs.push_back(MORVEX_TRY(extract_input_spec(input_specs[i])));
  TensorTraceResult traced = MORVEX_TRY(trace_tensor_python_function(function, std::move(specs)));
  return make_native(program_class.get(), ProgramForm(std::move(traced)));
}
constexpr auto kTrace = method<&trace>("trace", {{"function"}, {"input_specs"}}, "");

// An unknown name raises the target error; a known name gives whether this build compiles for it.
Result<Ref> capability(PyObject*, std::string target) {
  return to_bool(built_for(MORVEX_TRY(target_of(target))));
}
constexpr auto kCapability = method<&capability>("capability", {{"target"}}, "");

// Has one key for each of the three targets, named by `compiler::target_name`, in Cpu, Cuda, Mlx
// order. Values come from `built_for`, so Mlx maps to False.
Ref capabilities(PyObject*) {
  Ref dict = Ref::checked(PyDict_New());
  for (const CompileTarget target : {CompileTarget::Cpu, CompileTarget::Cuda, CompileTarget::Mlx}) {
    const std::string name(compiler::target_name(target));
    // `PyDict_SetItemString` returns a negative value with an exception set; it is rethrown as
    // `PythonError`.
    if (PyDict_SetItemString(dict.get(), name.c_str(), to_bool(built_for(target)).get()) < 0)
      throw PythonError{};
  }
  return dict;
}
constexpr auto kCapabilities = method<&capabilities>("capabilities", {}, "");

TypeDefinition define_compiler() {
  return {.name = "morvex._morvex.Compiler",
          .constructor = constructor_of<kCompilerNew>(),
          .methods = {method_def<kTrace>(), method_def<kCapability>(), method_def<kCapabilities>()}};
}

LazyType compiler_class(&define_compiler);

}  // namespace

// Each output is checked by reading its shape under one lock. An id the graph does not know fails
// before any `Program` is made, and an empty list passes.
Result<Ref> program_from_outputs(GraphHandle graph, std::vector<TraceTensor> outputs) {
  MORVEX_TRY(graph->with([&](TensorIr& ir) -> Result<void> {
    for (const TraceTensor& output : outputs) MORVEX_TRY(ir.node_shape(output.node));
    return {};
  }));
  return make_native(program_class.get(), ProgramForm(OutputsProgram{std::move(outputs), std::move(graph)}));
}

// The three classes are published under their public names in the order Compiler, Program,
// Executable. Each is passed as a borrowed reference to its class object.
void init_compiler(PyObject* module) {
  add_public(module, "Compiler", Ref::borrow(reinterpret_cast<PyObject*>(compiler_class.get())));
  add_public(module, "Program", Ref::borrow(reinterpret_cast<PyObject*>(program_class.get())));
  add_public(module, "Executable", Ref::borrow(reinterpret_cast<PyObject*>(executable_class.get())));
}

}  // namespace morvex::py
