// `tensor_value_and_grad_data_parallel_cuda_fn` and the callable it makes
// (`TensorCudaDataParallelValueAndGradFunction`, not a module attribute): a loss function
// traced once with per-replica shapes, its value-and-gradient program compiled once per
// device, and calls that split the mapped inputs along axis 0, run every replica and
// return the loss and the parameter gradients combined across the replicas.
//
// The object holds no Python object: the function is not kept after tracing. Calls run
// with the interpreter lock held; the plan's communicator lock serialises them anyway.
#include <set>

#include "cuda/data_parallel.hpp"
#include "cuda/value_and_grad.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/compiler/compiler.hpp"
#include "python/training/training.hpp"
#include "training_parts.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

using cuda::ReplicaReduction;
using Names = cuda::DataParallelValueAndGrad::Names;
using Shapes = cuda::DataParallelValueAndGrad::Shapes;

// Also the registered name of the entry in kMakeFunction, repeated here so the reserved-name
// message in make_function can name the function.
constexpr std::string_view kFunctionName = "tensor_value_and_grad_data_parallel_cuda_fn";

using FunctionObject = Native<std::unique_ptr<cuda::DataParallelValueAndGrad>>;

// {"a", "b"}: the names in order, quoted.
std::string set_form(const Names& names) {
  std::string out = "{";
  // Only "{" has been written while out.size() is 1, so the first name gets no separator; names
  // "a" then "b" give {"a", "b"} with each name in quoted_name's form.
  for (const std::string& name : names) out += (out.size() == 1 ? "" : ", ") + quoted_name(name);
  return out + "}";
}

// The making checks that need no trace, in order; the specs come back with per-replica
// shapes.
Result<Shapes> checked_specs(std::vector<TensorInputSpec>& specs, const std::vector<std::string>& parameters,
                             const Names& mapped, std::size_t replicas) {
  // The checks run in a fixed order so that the first failing one decides the message: an empty
  // mapped set, then mapped parameters, duplicate names, undeclared mapped names, and rank and
  // divisibility.
  if (mapped.empty()) return fail("CUDA data-parallel value-and-grad requires at least one mapped input");
  for (const std::string& name : parameters) {
    if (mapped.contains(name)) {
      return fail(
          "CUDA data-parallel value-and-grad only supports replicated parameter gradients; mapped inputs cannot be "
          "requested parameters");
    }
  }
  Shapes shapes;
  for (const TensorInputSpec& spec : specs) {
    // try_emplace leaves the map unchanged and returns false for a repeated name. The map is
    // filled before the loop below divides the specs, so it keeps the declared full shapes: a spec
    // of shape [8, 3] over 2 replicas leaves [8, 3] here and [4, 3] in the spec.
    if (!shapes.try_emplace(spec.name, spec.shape).second)
      return fail(format("duplicate CUDA data-parallel input name {}", quoted_name(spec.name)));
  }
  for (const std::string& name : mapped) {
    // The message lists the whole mapped set, not only the names that are missing.
    if (!shapes.contains(name))
      return fail(format("CUDA data-parallel mapped inputs must be declared in input_specs: {}", set_form(mapped)));
  }
  for (TensorInputSpec& spec : specs) {
    if (!mapped.contains(spec.name)) continue;
    if (spec.shape.empty())
      return fail(format("CUDA data-parallel mapped input {} must have rank at least one", quoted_name(spec.name)));
    // The batch extent must split evenly: 8 over 4 replicas gives 2 rows each, while 10 over 4
    // fails.
    if (spec.shape[0] % replicas != 0) {
      return fail(format("CUDA data-parallel mapped input {} batch extent {} is not divisible by {} replicas",
                         quoted_name(spec.name), spec.shape[0], replicas));
    }
    // Each mapped spec shrinks to one replica's share, the shape the function is then traced with.
    spec.shape[0] /= replicas;
  }
  return shapes;
}

Result<Ref, Failure> make_function(PyObject* function, Sequence input_specs, std::vector<std::string> parameter_names,
                                   std::vector<std::string> mapped_input_names,
                                   std::vector<std::size_t> device_ordinals, std::optional<std::string> reduction_text) {
  std::vector<TensorInputSpec> specs;
  for (Py_ssize_t i = 0; i < input_specs.size(); ++i) specs.push_back(MORVEX_TRY(extract_input_spec(input_specs[i])));
  for (const TensorInputSpec& spec : specs) {
    // The cotangent name is reserved because the value-and-gradient program uses it as an input of
    // its own, so a user input of that name is refused before any tracing.
    if (spec.name == cuda::kLossCotangentName)
      return fail(format("{} reserves input name {}", kFunctionName, quoted_name(cuda::kLossCotangentName)));
  }
  if (device_ordinals.size() < 2)
    return fail("CUDA data-parallel value-and-grad requires at least two device ordinals");
  // An omitted or None reduction means "mean".
  const std::string reduction_name = reduction_text.value_or("mean");
  if (reduction_name != "sum" && reduction_name != "mean")
    return fail("CUDA data-parallel reduction must be 'sum' or 'mean'");
  const ReplicaReduction reduction = reduction_name == "sum" ? ReplicaReduction::Sum : ReplicaReduction::Mean;
  Names mapped(mapped_input_names.begin(), mapped_input_names.end());
  // This must run before tracing, since it rewrites the specs to per-replica shapes; the returned
  // full shapes go to make.
  Shapes input_shapes = MORVEX_TRY(checked_specs(specs, parameter_names, mapped, device_ordinals.size()));
  const TensorTraceResult traced = MORVEX_TRY(trace_tensor_python_function(function, std::move(specs)));
  // The lambda returns the held graph by value, so source is a copy of the traced graph taken
  // through with.
  const TensorIr source = MORVEX_TRY(traced.graph->with([](TensorIr& held) { return held; }));
  // make receives the traced loss node, the full input shapes and the mapped set, and compiles the
  // program for each listed device.
  std::unique_ptr<cuda::DataParallelValueAndGrad> made = MORVEX_TRY(cuda::DataParallelValueAndGrad::make(
      source, traced.output.node, std::move(parameter_names), std::move(input_shapes), std::move(mapped),
      std::move(device_ordinals), reduction));
  return make_native(data_parallel_function_class(), std::move(made));
}
constexpr auto kMakeFunction = function<&make_function>(
    "tensor_value_and_grad_data_parallel_cuda_fn",
    {{"function"}, {"input_specs"}, {"parameter_names"}, {"mapped_input_names"}, {"device_ordinals"},
     {"reduction", "\"mean\""}},
    "Creates a fixed-shape, single-node CUDA data-parallel value-and-gradient\n"
    "callable. Mapped inputs are split along axis zero; requested parameters must\n"
    "be replicated and are therefore the only gradients all-reduced by NCCL.");

// ---- calls ------------------------------------------------------------------------------

Result<Ref> call(const FunctionObject& self, TensorInputs values) {
  // The values are the whole batch; the plan splits the mapped ones along axis 0 across the
  // replicas.
  cuda::DataParallelValueAndGrad::Values computed = MORVEX_TRY((*self.value)(values));
  Ref dict = tensor_dict(std::move(computed.gradients));
  Ref loss = tensor_from_value(std::move(computed.loss));
  // The result is the tuple (loss, dict of parameter gradients keyed by name).
  return Ref::checked(PyTuple_Pack(2, loss.get(), dict.get()));
}
constexpr auto kCall = method<&call>("__call__", {{"values"}}, "");

Ref replica_count(const FunctionObject& self) { return to_int(self.value->replica_count()); }

Ref device_ordinals(const FunctionObject& self) { return to_int_list(self.value->device_ordinals()); }

double seconds(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // Whole seconds and the nanosecond remainder are converted apart: 1,500,000,000 ns gives 1 +
  // 500,000,000 / 1e9 = 1.5.
  return static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
}

Result<Ref> last_timing(const FunctionObject& self) {
  const std::optional<cuda::DataParallelTiming> timing = MORVEX_TRY(self.value->last_timing());
  // The getter returns None when the plan reports no timing.
  if (!timing) return Ref::borrow(Py_None);
  Ref dict = Ref::checked(PyDict_New());
  for (const auto& [key, duration] : {std::pair{"collective", timing->collective},
                                      std::pair{"output_readback", timing->output_readback},
                                      std::pair{"replica_enqueue", timing->replica_enqueue}}) {
    // A failed insertion has already set a Python error, which PythonError carries out.
    if (PyDict_SetItemString(dict.get(), key, to_float(seconds(duration)).get()) < 0) throw PythonError{};
  }
  return dict;
}

TypeDefinition define_data_parallel_function() {
  // The type stores the plan as a unique_ptr inside the object; the dealloc slot destroys it, and
  // call_slot makes instances callable through call.
  return {.name = "morvex._morvex.TensorCudaDataParallelValueAndGradFunction",
          .basicsize = sizeof(FunctionObject),
          .getters = {getter<&replica_count>("replica_count", nullptr),
                      getter<&device_ordinals>("device_ordinals", nullptr),
                      getter<&last_timing>("last_timing", nullptr)},
          .slots = {native_dealloc<std::unique_ptr<cuda::DataParallelValueAndGrad>>(), call_slot<kCall>()}};
}

// The type object is built from define_data_parallel_function on its first get.
LazyType data_parallel_function_type(&define_data_parallel_function);

}  // namespace

PyTypeObject* data_parallel_function_class() { return data_parallel_function_type.get(); }

// Registers the data-parallel entry, then the device trainer entries and the host trainer helpers,
// on the same module.
void init_training_functions(PyObject* module) {
  add_function<kMakeFunction>(module);
  add_trainer_entries(module);
  add_host_trainer_entries(module);
}

}  // namespace morvex::py
