// Staged compilation: the methods of `TensorTraceGraph` that turn an ordered list of its
// output tracers into a `StagedExecutable` (`_compile`, `_compile_cpu`) or a `Program`
// (`_as_program`), and the `StagedExecutable` class, whose inputs are positional.
#include <map>
#include <string_view>
#include <unordered_set>

#include "python/binding/convert.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/compiler/compiler.hpp"
#include "python/eager/eager_bridge.hpp"
#include "python/tensor/tensor.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

using GraphObject = Native<GraphHandle>;

// ---- StagedExecutable -----------------------------------------------------------------

struct StagedExecutable {
  // The compiled program; its plan supplies the node list and the output node ids that the repr,
  // `node_count` and the interrupt and GIL choices in `call` read.
  compiler::MorvexMultiOutputExecutable executable;
  // The positional input order, as given: distinct names of the graph's inputs.
  std::vector<std::string> input_names;
};

using StagedObject = Native<StagedExecutable>;

// Unwraps the executable's plan through `compiler::compiled_plan`; the repr and the getters read
// node and output counts through this.
const TensorExecutionPlan& staged_plan(const StagedExecutable& staged) {
  return compiler::compiled_plan(staged.executable.plan);
}

// Each Python tensor is converted before the count is checked, so a conversion failure is reported
// first. Values are then paired with names by position: with `input_names` ["x", "y"], a call with
// [a, b] runs with {x: a, y: b}, and a call with [a] fails with "staged program expects 2 inputs,
// got 1".
Result<Ref> call(const StagedObject& self, std::vector<PyTensor> inputs) {
  const StagedExecutable& staged = self.value;
  std::vector<DynamicTensor> values;
  values.reserve(inputs.size());
  for (const PyTensor& tensor : inputs) values.push_back(MORVEX_TRY(tensor.to_dynamic_tensor()));
  if (values.size() != staged.input_names.size()) {
    return fail(format("staged program expects {} inputs, got {}", staged.input_names.size(), values.size()));
  }
  // The scope lives until `call` returns, so it covers the whole execution; whether interrupts are
  // enabled depends on `may_run_long` over the plan's nodes measured against
  // `kInterruptibleElements`.
  const InterruptScope interruptible(may_run_long(*staged_plan(staged).nodes, kInterruptibleElements));
  TensorInputs named;
  // The names were checked to be distinct when compiled, so each position gives its own entry and
  // no value is overwritten.
  for (std::size_t i = 0; i < values.size(); ++i) {
    named.insert_or_assign(staged.input_names[i], std::move(values[i]));
  }
  // Whether to release the GIL is decided from the plan's nodes. The lambda works only on C++
  // values (`named`, the executable), and its results become a Python list only after
  // `without_gil` returns.
  const bool release = worth_releasing_gil(*compiler::compiled_plan(staged.executable.plan).nodes);
  return tensor_list(MORVEX_TRY(without_gil([&] { return compiler::execute(staged.executable, named); }, release)));
}
// Binds `call` as the type's `__call__`, with a single parameter, the input list.
constexpr auto kCall = method<&call>("__call__", {{"inputs"}}, "");

// Shows counts only, for example "StagedExecutable(inputs=2, outputs=3)"; the output count is the
// number of output node ids in the plan.
Ref staged_repr(PyObject* self) {
  const StagedExecutable& staged = reinterpret_cast<StagedObject*>(self)->value;
  return to_str(format("StagedExecutable(inputs={}, outputs={})", staged.input_names.size(),
                       staged_plan(staged).output_node_ids.size()));
}

Ref node_count(const StagedObject& self) { return to_int(staged_plan(self.value).nodes->size()); }

// Builds a new list on each access. `PyList_SET_ITEM` takes over the reference that `release`
// hands out, so each string is owned only by the list.
Ref input_names(const StagedObject& self) {
  const std::vector<std::string>& names = self.value.input_names;
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_str(names[i]).release());
  }
  return list;
}

// The call slot makes instances callable, and `native_dealloc` destroys the held
// `StagedExecutable` together with the instance.
TypeDefinition define_staged_executable() {
  return {
      .name = "morvex._morvex.StagedExecutable",
      .doc =
          "A multi-output program compiled for the v0.2 transforms.\n\n"
          "Inputs are positional, in the order of `input_names`, so a call builds\n"
          "no name-keyed dictionary in Python; outputs follow program order. The\n"
          "class is not registered in the extension module: it is an implementation\n"
          "detail of `morvex._transforms`.",
      .basicsize = sizeof(StagedObject),
      .getters = {getter<&node_count>("node_count",
                                      "Number of nodes in the frozen plan (after DCE and structural CSE)."),
                  getter<&input_names>("input_names", nullptr)},
      .slots = {native_dealloc<StagedExecutable>(), call_slot<kCall>(), slot<Py_tp_repr, &staged_repr>()}};
}

// Created on first use: the class is not registered in the module.
LazyType staged_executable_class(&define_staged_executable);

// The first `get` on the lazy class creates the type; later calls reuse it.
Ref make_staged(compiler::MorvexMultiOutputExecutable executable, std::vector<std::string> names) {
  return make_native(staged_executable_class.get(),
                     StagedExecutable{std::move(executable), std::move(names)});
}

// ---- the methods of TensorTraceGraph --------------------------------------------------

// Every output must be a tracer of this very graph (an empty list passes).
Result<std::vector<NodeId>> owned_outputs(const GraphObject& self, const std::vector<TraceTensor>& outputs) {
  // Ownership is tested by comparing graph handles, so a tracer of another graph fails even when
  // it has the same node id. Node ids are kept in the given order, which becomes the program's
  // output order.
  std::vector<NodeId> nodes;
  nodes.reserve(outputs.size());
  for (const TraceTensor& output : outputs) {
    if (output.graph != self.value) {
      return fail("a traced output belongs to a different graph; a tracer escaped from another trace");
    }
    nodes.push_back(output.node);
  }
  return nodes;
}

// The positional names must be distinct inputs of the graph: a name the graph lacks could
// never be used, and a repeated one would let one position silently override another.
Result<void> checked_input_names(const GraphObject& self, const std::vector<std::string>& names) {
  // Runs under the graph's lock through `with`. The views in `seen` point into `names`, which
  // outlives the lambda.
  return self.value->with([&](const TensorIr& ir) -> Result<void> {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names) {
      if (!ir.input_nodes().contains(name)) {
        return fail(format("input name {} is not an input of the graph", quoted_name(name)));
      }
      // `insert` reports false for a repeat, so for names ["x", "x"] the second "x" fails.
      if (!seen.insert(name).second) return fail(format("input name {} is given twice", quoted_name(name)));
    }
    return {};
  });
}

// Tracer ownership and input names are checked before the target and precision, so an escaped
// tracer is reported ahead of a bad target. The program is built only after every argument has
// passed.
Result<Ref, Failure> compile_staged(const GraphObject& self, std::vector<TraceTensor> outputs,
                                    std::vector<std::string> names, std::optional<std::string> target_text,
                                    std::optional<std::size_t> device_ordinal,
                                    std::optional<std::string> precision) {
  std::vector<NodeId> nodes = MORVEX_TRY(owned_outputs(self, outputs));
  MORVEX_TRY(checked_input_names(self, names));
  // A missing target means "cpu"; a name that matches no target fails.
  const std::optional<compiler::CompileTarget> target = compile_target_from_name(target_text.value_or("cpu"));
  if (!target) return fail("unknown compilation target");
  // Only "float64" is accepted; the compiler then receives just whether a precision was given.
  if (precision && *precision != "float64") {
    return fail(format("precision must be None or \"float64\", got {}", quoted_name(*precision)));
  }
  // Snapshots the graph's IR, moving it when this handle is the last reference, together with the
  // chosen output nodes.
  const compiler::MorvexMultiOutputProgram program =
      MORVEX_TRY(into_multi_output_program(self.value, std::move(nodes)));
  auto executable = compiler::compile_many_checked_with_precision(
      program, *target, device_ordinal.value_or(0), precision.has_value());
  // Compile errors are mapped by `compile_failure`; "jit" is the operation named when the target
  // is unavailable.
  if (!executable) return fail(compile_failure(std::move(executable).error(), *target, "jit"));
  return make_staged(std::move(*executable), std::move(names));
}
constexpr auto kCompile = method<&compile_staged>(
    "_compile",
    {{"outputs"}, {"input_names"}, {"target", "\"cpu\""}, {"device_ordinal", "0"}, {"precision", "None"}},
    "Compiles the ordered v0.2 output program for an explicitly selected backend.\n"
    "`precision=\"float64\"` runs float64 nodes natively on CUDA (see\n"
    "`MorvexPrecision`); `None` keeps the backend's default.");

// Runs the same ownership and name checks as `_compile`, but always on the CPU at ordinal 0 with
// no precision option. Compile errors pass through `MORVEX_TRY` unmapped instead of going through
// `compile_failure`.
Result<Ref> compile_cpu_staged(const GraphObject& self, std::vector<TraceTensor> outputs,
                               std::vector<std::string> names) {
  std::vector<NodeId> nodes = MORVEX_TRY(owned_outputs(self, outputs));
  MORVEX_TRY(checked_input_names(self, names));
  const compiler::MorvexMultiOutputProgram program =
      MORVEX_TRY(into_multi_output_program(self.value, std::move(nodes)));
  return make_staged(MORVEX_TRY(compiler::compile_many(program, compiler::CompileTarget::Cpu, 0)),
                     std::move(names));
}
constexpr auto kCompileCpu = method<&compile_cpu_staged>("_compile_cpu", {{"outputs"}, {"input_names"}},
                                                         "`compile_cpu_many` for `morvex._transforms`.");

// Only ownership is checked, and the node ids are discarded: the program is built from the tracers
// themselves and takes no input names.
Result<Ref> as_program(const GraphObject& self, std::vector<TraceTensor> outputs) {
  MORVEX_TRY(owned_outputs(self, outputs));
  return program_from_outputs(self.value, std::move(outputs));
}
constexpr auto kAsProgram = method<&as_program>("_as_program", {{"outputs"}}, "");

}  // namespace

// These method definitions are exported so the trace-graph type can list `_compile_cpu`,
// `_compile` and `_as_program`.
PyMethodDef compile_cpu_method() { return method_def<kCompileCpu>(); }
PyMethodDef compile_method() { return method_def<kCompile>(); }
PyMethodDef as_program_method() { return method_def<kAsProgram>(); }

}  // namespace morvex::py
