// The device trainers behind the package's `Trainer`: `_cuda_trainer_optimizer` with its
// `TensorCudaAdamOptimizer`, and `_mlx_trainer_optimizer` with its `TensorMlxAdamOptimizer`.
//
// Both entries check their arguments in the order a construction needs them (settings,
// precision, the loss tracer, the value-and-gradient program, the compile, the values)
// and hand the compiled plan to the trainer. The CUDA trainer's logic after compilation
// lives in the core (`cuda::Trainer`); this file turns arguments into its inputs and its
// results into Python values. The calls hold the interpreter lock throughout, device work
// included, so calls on one object never interleave; the trainer's own lock stands behind
// that for callers from C++.
//
// This build has no MLX back end: the MLX entry runs every check, compiles for the "mlx"
// target and then fails where the MLX plan is made, so no `TensorMlxAdamOptimizer` ever
// comes into being; its class is registered with members that forward to the MLX plan.
#include <thread>

#include "cuda/trainer.hpp"
#include "cuda/value_and_grad.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/compiler/compiler.hpp"
#include "python/training/training.hpp"
#include "training_parts.hpp"
#include "support/format.hpp"
#include "tensor_ir/mlx/mlx_adam_plan.hpp"

namespace morvex::py {

// A dict argument, checked by the binding layer and converted later, at its turn among
// the construction's checks.
struct DictArgument {
  // The argument is kept whole so that its later conversion still names the right parameter in
  // messages.
  Arg arg;
};
template <>
struct Extract<DictArgument> {
  static DictArgument from(const Arg& arg) {
    // Only the dict type is checked at binding time; its contents are converted by
    // extract_tensor_map after the settings, loss and compile checks, so those failures are
    // reported first.
    if (!PyDict_Check(arg.object)) throw_argument_type_error(arg, "dict");
    return {arg};
  }
};

namespace {

using compiler::CompileTarget;
using device_optimizer::DeviceOptimizerConfig;

constexpr std::string_view kMlxSeedName = "__morvex_mlx_loss_cotangent";
constexpr const char* kLearningRateDoc = "Learning rate of the next step; host schedules set it between steps.";

// ---- shared by both entries -----------------------------------------------------------

// The loss, a traced scalar, as a snapshot of its graph and its node.
Result<std::pair<TensorIr, NodeId>, Failure> loss_program_source(PyObject* loss) {
  // as_trace_tensor gives null for any object that is not a TraceTensor, which becomes a TypeError
  // here.
  const TraceTensor* tracer = as_trace_tensor(loss);
  if (tracer == nullptr) return fail(type_error("Trainer loss must be a TraceTensor"));
  // The lambda returns the held graph by value, so the pair carries a copy of it together with the
  // loss node.
  TensorIr snapshot = MORVEX_TRY(tracer->graph->with([](TensorIr& held) { return held; }));
  return std::pair{std::move(snapshot), tracer->node};
}

// The values of a call (`inputs` of `step` or `loss`): none when absent or None.
std::optional<TensorInputs> call_inputs(PyObject* inputs, std::string_view method) {
  // nullptr stands for an omitted argument; both it and None mean the call brings no new values.
  if (inputs == nullptr || inputs == Py_None) return std::nullopt;
  // The method name goes into the Arg so conversion errors name step or loss.
  return extract_tensor_map(Arg{method, "inputs", inputs});
}

// ---- TensorCudaAdamOptimizer ------------------------------------------------------------

using CudaOptimizerObject = Native<std::unique_ptr<cuda::Trainer>>;

cuda::Trainer& trainer_of(const CudaOptimizerObject& self) { return *self.value; }

Result<Ref> cuda_step(const CudaOptimizerObject& self, std::optional<PyObject*> inputs) {
  const std::optional<TensorInputs> values = call_inputs(inputs.value_or(nullptr), "step");
  // The trainer gets a null pointer when no values were passed, else the address of the local map,
  // which lives until step returns.
  MORVEX_TRY(trainer_of(self).step(values ? &*values : nullptr));
  return Ref::borrow(Py_None);
}
constexpr auto kCudaStep = method<&cuda_step>("step", {{"inputs", "None"}}, "");

Result<Ref> cuda_loss(const CudaOptimizerObject& self, std::optional<PyObject*> inputs) {
  const std::optional<TensorInputs> values = call_inputs(inputs.value_or(nullptr), "loss");
  return tensor_from_value(MORVEX_TRY(trainer_of(self).loss(values ? &*values : nullptr)));
}
constexpr auto kCudaLoss = method<&cuda_loss>("loss", {{"inputs", "None"}}, "");

Result<Ref> cuda_parameters(const CudaOptimizerObject& self) {
  return tensor_dict(MORVEX_TRY(trainer_of(self).parameters()));
}
constexpr auto kCudaParameters = method<&cuda_parameters>("parameters", {}, "");

Ref cuda_learning_rate(const CudaOptimizerObject& self) { return to_float(trainer_of(self).learning_rate()); }
Result<void> set_cuda_learning_rate(const CudaOptimizerObject& self, double rate) {
  // The setter returns the trainer's Result, so a rate the trainer refuses fails the Python
  // assignment.
  return trainer_of(self).set_learning_rate(rate);
}

Result<Ref> cuda_device_buffer_count(const CudaOptimizerObject& self) {
  // The trainer's count is cast to size_t for to_int.
  return to_int(static_cast<std::size_t>(MORVEX_TRY(trainer_of(self).device_buffer_count())));
}

Ref cuda_optimizer_repr(PyObject* self) {
  // The repr slot receives a raw PyObject*, cast back to the native object that holds the trainer.
  const cuda::Trainer& trainer = trainer_of(*reinterpret_cast<CudaOptimizerObject*>(self));
  return to_str(format("TensorCudaAdamOptimizer(parameter_count={}, retained_input_count={})",
                       trainer.parameter_count(), trainer.retained_input_count()));
}

TypeDefinition define_cuda_optimizer() {
  return {.name = "morvex._morvex.TensorCudaAdamOptimizer",
          .basicsize = sizeof(CudaOptimizerObject),
          .methods = {method_def<kCudaStep>(), method_def<kCudaParameters>(), method_def<kCudaLoss>()},
          .getters = {property<&cuda_learning_rate, &set_cuda_learning_rate>("learning_rate", kLearningRateDoc),
                      getter<&cuda_device_buffer_count>("device_buffer_count", nullptr)},
          .slots = {native_dealloc<std::unique_ptr<cuda::Trainer>>(), slot<Py_tp_repr, &cuda_optimizer_repr>()}};
}

LazyType cuda_optimizer_class(&define_cuda_optimizer);

// ---- _cuda_trainer_optimizer ------------------------------------------------------------

// The value-and-gradient program compiled for device `ordinal`: float32 without a
// precision, float64 where the program has float64 nodes under "float64".
Result<std::shared_ptr<const cuda::Executable>, Failure> compile_trainer_program(
    const compiler::MorvexMultiOutputProgram& program, bool float64, std::size_t ordinal) {
  // The variant starts as a Cpu plan only so it can be assigned below; any plan that is not Cuda
  // is refused after compilation.
  compiler::ExecutablePlan compiled = compiler::executable::Cpu{};
  if (float64) {
    // With a precision, the compile goes through the checked precision path with its flag set to
    // true, and its failure becomes a Trainer compile message.
    auto executable = compiler::compile_many_checked_with_precision(program, CompileTarget::Cuda, ordinal, true);
    if (!executable) return fail(compile_failure(std::move(executable).error(), CompileTarget::Cuda, "Trainer"));
    compiled = std::move(executable->plan);
  } else {
    // Without a precision, the program compiles without the build check.
    compiled = MORVEX_TRY(compiler::compile_many_without_build_check(program, CompileTarget::Cuda, ordinal)).plan;
  }
  auto* cuda_plan = std::get_if<compiler::executable::Cuda>(&compiled);
  // The facade's plan variant is checked so a plan for another target is reported rather than
  // used.
  if (cuda_plan == nullptr) {
    return fail(format("compiler facade returned a {} executable for a {} target", compiler::target_name(compiled),
                       compiler::target_name(CompileTarget::Cuda)));
  }
  return std::move(cuda_plan->compiled);
}

Result<Ref, Failure> cuda_trainer_optimizer(PyObject* loss, std::vector<std::string> parameter_names,
                                            DictArgument inputs, std::vector<std::string> retained_input_names,
                                            std::string optimizer, double learning_rate, double beta1,
                                            double beta2, double epsilon, double weight_decay,
                                            Nullable<double> clip_norm, Nullable<std::string> precision,
                                            std::size_t device_ordinal) {
  // trainer_settings already accepts only a missing precision or "float64", so
  // precision.value.has_value() below means float64.
  const DeviceOptimizerConfig config = MORVEX_TRY(
      trainer_settings(optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm.value, precision.value));
  auto [source, loss_node] = MORVEX_TRY(loss_program_source(loss));
  // built.outputs lists the loss and the gradient outputs; built.names gives the parameter names
  // in gradient order, passed to the trainer.
  cuda::ScalarValueAndGrad built =
      MORVEX_TRY(cuda::build_scalar_value_and_grad_program(source, loss_node, std::move(parameter_names)));
  const compiler::MorvexMultiOutputProgram program =
      MORVEX_TRY(compiler::multi_output_program(std::move(built.graph), std::move(built.outputs)));
  std::shared_ptr<const cuda::Executable> compiled =
      MORVEX_TRY(compile_trainer_program(program, precision.value.has_value(), device_ordinal));
  // The inputs dict is converted only here, after the program compiled, so compile errors come
  // before value errors.
  std::unique_ptr<cuda::Trainer> trainer = MORVEX_TRY(cuda::Trainer::make(
      std::move(compiled), built.names, extract_tensor_map(inputs.arg), retained_input_names, config));
  return make_native(cuda_optimizer_class.get(), std::move(trainer));
}
constexpr auto kCudaTrainerOptimizer = function<&cuda_trainer_optimizer>(
    "_cuda_trainer_optimizer",
    {{"loss"}, {"parameter_names"}, {"inputs"}, {"retained_input_names"}, {"optimizer"}, {"learning_rate"},
     {"beta1"}, {"beta2"}, {"epsilon"}, {"weight_decay"}, {"clip_norm"}, {"precision"}, {"device_ordinal"}},
    "The executor behind `morvex.optim.Trainer(..., device=\"cuda\")`.\n"
    "\n"
    "It takes the full device optimizer configuration (`optimizer` is\n"
    "`\"adam\"` or `\"sgd\"`; a nonzero `weight_decay` makes Adam AdamW) and\n"
    "`jit`'s `precision`, and keeps the hyperparameters in float64. It is\n"
    "private: `Trainer` is the public entry.");

// ---- TensorMlxAdamOptimizer -------------------------------------------------------------

struct MlxTrainer {
  // The names of the parameters being trained, kept in sorted order; parameters() and the repr
  // read it.
  std::set<std::string, std::less<>> trainable;
  // Values accumulate across calls: merge_inputs replaces entries by name and keeps the rest.
  TensorInputs inputs;
  mlx::MlxAdamPlan plan;
  // The default initializer records the thread that constructs the MlxTrainer, which is the thread
  // running mlx_trainer_optimizer.
  std::thread::id owner = std::this_thread::get_id();
};
using MlxOptimizerObject = Native<MlxTrainer>;

// The object belongs to the thread that made it.
MlxTrainer& owned(MlxOptimizerObject& self) {
  // Each method, getter, setter and the repr pass through this check, so use from another thread
  // raises RuntimeError.
  if (self.value.owner != std::this_thread::get_id()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "morvex::tensor_trace::TensorMlxAdamOptimizer is bound to the thread that created it");
    throw PythonError{};
  }
  return self.value;
}

void merge_inputs(MlxTrainer& trainer, PyObject* inputs, std::string_view method) {
  if (std::optional<TensorInputs> values = call_inputs(inputs, method)) {
    // insert_or_assign replaces a value already held under the same name; names absent from this
    // call keep their earlier values.
    for (auto& [name, value] : *values) trainer.inputs.insert_or_assign(name, std::move(value));
  }
}

Result<Ref> mlx_step(MlxOptimizerObject& self, std::optional<PyObject*> inputs) {
  MlxTrainer& trainer = owned(self);
  merge_inputs(trainer, inputs.value_or(nullptr), "step");
  MORVEX_TRY(trainer.plan.step());
  return Ref::borrow(Py_None);
}
constexpr auto kMlxStep = method<&mlx_step>("step", {{"inputs", "None"}}, "");

Result<Ref> mlx_loss(MlxOptimizerObject& self, std::optional<PyObject*> inputs) {
  MlxTrainer& trainer = owned(self);
  merge_inputs(trainer, inputs.value_or(nullptr), "loss");
  return tensor_from_value(MORVEX_TRY(trainer.plan.loss()));
}
constexpr auto kMlxLoss = method<&mlx_loss>("loss", {{"inputs", "None"}}, "");

Result<Ref> mlx_parameters(MlxOptimizerObject& self) {
  MlxTrainer& trainer = owned(self);
  std::vector<std::pair<std::string, DynamicTensor>> parameters;
  // Parameters are read in the set's sorted name order, so the dict's keys come out sorted; the
  // first failing read ends the call.
  for (const std::string& name : trainer.trainable) parameters.emplace_back(name, MORVEX_TRY(trainer.plan.parameter(name)));
  return tensor_dict(std::move(parameters));
}
constexpr auto kMlxParameters = method<&mlx_parameters>("parameters", {}, "");

// The MLX plan of this build keeps no learning rate.
Ref mlx_learning_rate(MlxOptimizerObject& self) {
  // owned is called only for its thread check; the getter always returns 0.0.
  owned(self);
  return to_float(0.0);
}
Result<void> set_mlx_learning_rate(MlxOptimizerObject& self, double rate) {
  // The plan takes a float, so the double rate is narrowed here.
  return owned(self).plan.set_learning_rate(static_cast<float>(rate));
}

Ref mlx_optimizer_repr(PyObject* self) {
  MlxTrainer& trainer = owned(*reinterpret_cast<MlxOptimizerObject*>(self));
  return to_str(format("TensorMlxAdamOptimizer(parameter_count={})", trainer.trainable.size()));
}

TypeDefinition define_mlx_optimizer() {
  return {.name = "morvex._morvex.TensorMlxAdamOptimizer",
          .basicsize = sizeof(MlxOptimizerObject),
          .methods = {method_def<kMlxStep>(), method_def<kMlxLoss>(), method_def<kMlxParameters>()},
          .getters = {property<&mlx_learning_rate, &set_mlx_learning_rate>("learning_rate", kLearningRateDoc)},
          .slots = {native_dealloc<MlxTrainer>(), slot<Py_tp_repr, &mlx_optimizer_repr>()}};
}

LazyType mlx_optimizer_class(&define_mlx_optimizer);

// ---- _mlx_trainer_optimizer -------------------------------------------------------------

Result<Ref, Failure> mlx_trainer_optimizer(PyObject* loss, std::vector<std::string> parameter_names,
                                           DictArgument inputs, std::vector<std::string> retained_input_names,
                                           std::string optimizer, double learning_rate, double beta1,
                                           double beta2, double epsilon, double weight_decay,
                                           Nullable<double> clip_norm) {
  // Unlike the CUDA entry this calls trainer_optimizer_config directly, so it has no precision
  // check.
  const DeviceOptimizerConfig config = MORVEX_TRY(device_optimizer::trainer_optimizer_config(
      optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm.value));
  auto [source, loss_node] = MORVEX_TRY(loss_program_source(loss));
  // The build is told the MLX target and the reserved seed name, so the program reads its seed
  // from that input.
  cuda::ScalarValueAndGrad built = MORVEX_TRY(cuda::build_scalar_value_and_grad_program(
      source, loss_node, std::move(parameter_names), {.target = "MLX", .seed = kMlxSeedName}));
  const compiler::MorvexMultiOutputProgram program =
      MORVEX_TRY(compiler::multi_output_program(std::move(built.graph), std::move(built.outputs)));
  compiler::MorvexMultiOutputExecutable compiled =
      MORVEX_TRY(compiler::compile_many_without_build_check(program, CompileTarget::Mlx, 0));
  const TensorExecutionPlan& plan = compiler::compiled_plan(compiled.plan);
  // Output 0 of the compiled plan is the loss, and output k + 1 is the gradient of built.names[k]:
  // names "w" then "b" map w to output 1 and b to output 2.
  const NodeId loss_output = plan.output_node_ids[0];
  std::map<std::string, NodeId, std::less<>> gradients;
  for (std::size_t k = 0; k < built.names.size(); ++k) gradients.insert_or_assign(built.names[k], plan.output_node_ids[k + 1]);
  auto* mlx_plan = std::get_if<compiler::executable::Mlx>(&compiled.plan);
  // The output ids were read above through compiled_plan; the variant must still hold an MLX plan
  // before it is moved into the trainer.
  if (mlx_plan == nullptr) {
    return fail(format("compiler facade returned a {} executable for a {} target",
                       compiler::target_name(compiled.plan), compiler::target_name(CompileTarget::Mlx)));
  }
  MlxTrainer trainer;
  trainer.trainable.insert(built.names.begin(), built.names.end());
  trainer.inputs = extract_tensor_map(inputs.arg);
  // A user input under the seed name is refused before the seed is stored.
  if (trainer.inputs.contains(kMlxSeedName))
    return fail(format("Trainer reserves input name {}", quoted_name(kMlxSeedName)));
  // The seed is a scalar (shape {}) of value 1.0.
  trainer.inputs.insert_or_assign(std::string(kMlxSeedName), MORVEX_TRY(DynamicTensor::make({}, {1.0})));
  std::set<std::string, std::less<>> retained(retained_input_names.begin(), retained_input_names.end());
  retained.insert(std::string(kMlxSeedName));
  // The retained set covers the caller's retained inputs, the seed and every trainable parameter.
  retained.insert(trainer.trainable.begin(), trainer.trainable.end());
  trainer.plan = MORVEX_TRY(mlx::MlxAdamPlan::with_config(std::move(mlx_plan->plan), std::move(gradients),
                                                          std::move(retained), loss_output, trainer.inputs, config));
  return make_native(mlx_optimizer_class.get(), std::move(trainer));
}
constexpr auto kMlxTrainerOptimizer = function<&mlx_trainer_optimizer>(
    "_mlx_trainer_optimizer",
    {{"loss"}, {"parameter_names"}, {"inputs"}, {"retained_input_names"}, {"optimizer"}, {"learning_rate"},
     {"beta1"}, {"beta2"}, {"epsilon"}, {"weight_decay"}, {"clip_norm"}},
    "The executor behind `morvex.optim.Trainer(..., device=\"mlx\")`, with the\n"
    "full device optimizer configuration (see `_cuda_trainer_optimizer`). MLX\n"
    "has no float64, so there is no `precision`; `Trainer` rejects it first.\n"
    "It is private: `Trainer` is the public entry.");

}  // namespace

// Keys are added in vector order; a repeated name would leave the later value in the dict.
Ref tensor_dict(std::vector<std::pair<std::string, DynamicTensor>> values) {
  Ref dict = Ref::checked(PyDict_New());
  for (auto& [name, value] : values) {
    // A failed insertion has already set a Python error, raised through PythonError.
    if (PyDict_SetItem(dict.get(), to_str(name).get(), tensor_from_value(std::move(value)).get()) < 0)
      throw PythonError{};
  }
  return dict;
}

void init_trainer_classes(PyObject* module) {
  // Both classes are added through add_public, while the entry functions below are set as plain
  // module attributes.
  add_public(module, "TensorCudaAdamOptimizer", Ref::borrow(reinterpret_cast<PyObject*>(cuda_optimizer_class.get())));
  add_public(module, "TensorMlxAdamOptimizer", Ref::borrow(reinterpret_cast<PyObject*>(mlx_optimizer_class.get())));
}

void add_trainer_entries(PyObject* module) {
  set_attribute(module, "_cuda_trainer_optimizer", builtin_function<kCudaTrainerOptimizer>(module));
  set_attribute(module, "_mlx_trainer_optimizer", builtin_function<kMlxTrainerOptimizer>(module));
}

}  // namespace morvex::py
