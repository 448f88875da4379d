// Training on a real GPU: ten steps of SGD, Adam and AdamW with and without clipping on
// resident parameters against the host loop, then the loss through the primary plan; the
// trainer driving the same steps; and, on two GPUs with NCCL, the data-parallel
// value-and-gradient function against the CPU on the whole batch. Skips where the driver
// cannot be loaded or reports too few devices; the same steps run on the emulated device
// (cuda_emulation/optimizer_step_test.cpp, trainer_test.cpp, data_parallel_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/data_parallel.hpp"
#include "cuda/trainer.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_training_cases.hpp"

namespace morvex::cuda {
namespace cuda_training_device_test_local {

using namespace training_cases;

// Eight runs in all: each of the four configs with each dtype, ten steps per run, every run on a
// freshly compiled program.
TEST(CudaTrainingDevice, TenStepsOnResidentParametersAgreeWithTheHostLoop) {
  MORVEX_REQUIRE_DEVICE(context);
  // The entries differ in which optional fields are set, so optimizer_step is exercised both with
  // and without the second field and with and without the Adam settings, whose last value is 0.0
  // in one entry and 0.1 in the other.
  const std::vector<DeviceOptimizerConfig> configs = {
      {0.05, std::nullopt, std::nullopt},
      {0.05, 1.5, std::nullopt},
      {0.01, std::nullopt, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.0}},
      {0.01, 1.5, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.1}},
  };
  for (const TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    for (const DeviceOptimizerConfig& config : configs) {
      // Loss and program are rebuilt inside the config loop, so nothing retained by an earlier
      // run's plan carries into this one.
      const LinearLoss loss({3000, 5}, dtype);
      const TrainingProgram program = compile_training(loss.graph, loss.loss, loss.parameters, dtype, Driver());
      HostValues values;
      // Every parameter starts with the same value on both sides, one element per entry of the
      // first dimension of its shape.
      for (const std::string& name : loss.parameters)
        values[name] = std::vector<double>(loss.shapes.at(name)[0], stored(0.25, dtype));
      HostTrainer host{config, dtype, values, {}, {}, {}};
      // run always carries the starting parameter values. The device result can only match ten
      // host steps if the retained parameters keep their stepped values instead of being reloaded
      // from run on every execute.
      const RetainedInputs retained(loss.parameters.begin(), loss.parameters.end());
      HostValues run;
      // Steps count from 1 and t is passed to gradient_at, so each step feeds different gradient
      // data.
      for (int t = 1; t <= 10; ++t) {
        HostValues gradients;
        for (std::size_t k = 0; k < loss.parameters.size(); ++k) {
          for (std::size_t i = 0; i < values.at(loss.parameters[k]).size(); ++i)
            gradients[loss.parameters[k]].push_back(stored(gradient_at(k, i, t), dtype));
        }
        // The gradient for a parameter is fed as an input whose name is the parameter's name with
        // its first character replaced by "g". For example, a parameter "wa" is fed as "ga".
        run = values;
        for (const auto& [name, g] : gradients) run["g" + name.substr(1)] = g;
        const auto ran = program.plan().execute_retaining(training_inputs(run, loss.shapes, dtype), retained, false);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        // The step uses the gradient outputs named by program.gradients(), so it must follow the
        // execute of the same step. The host takes the identical gradient values on the next line.
        const Result<void> stepped = program.plan().optimizer_step(program.gradients(), config);
        ASSERT_TRUE(stepped.has_value()) << stepped.error();
        host.step(gradients);
      }
      // The device may contract products into fused multiply-adds: within rounding.
      for (const std::string& name : loss.parameters) {
        // Only after all ten steps is each retained parameter copied back and compared with the
        // host loop's value.
        const Result<DynamicTensor> device = program.plan().retained_input_to_host(name);
        ASSERT_TRUE(device.has_value()) << device.error();
        EXPECT_TRUE(agree(device->storage.to_vec(), host.parameters.at(name), false)) << name;
      }
      EXPECT_EQ(program.plan().nonfinite_clip_seen(), false);
      // The loss of the trained parameters on the last step's data.
      double expected = 0.0;
      for (const std::string& name : loss.parameters) {
        const std::vector<double>& p = host.parameters.at(name);
        const std::vector<double>& g = run.at("g" + name.substr(1));
        for (std::size_t i = 0; i < p.size(); ++i) expected += p[i] * g[i];
      }
      // The expected value uses trained parameters, while run still holds the starting ones, so
      // this also checks that the primary plan reads the retained values.
      const Result<DynamicTensor> value =
          program.plan().execute_primary_retaining(training_inputs(run, loss.shapes, dtype), retained);
      ASSERT_TRUE(value.has_value()) << value.error();
      // The tolerance is relative 1e-3 with a floor at 1.0. An expected value of 250 allows 0.25,
      // and one of 0.2 still allows 1e-3.
      EXPECT_NEAR(value->storage.to_vec().at(0), expected, 1e-3 * std::max(1.0, std::abs(expected)));
    }
  }
}

TEST(CudaTrainingDevice, TheTrainerTakesTheSameStepsAsTheHostLoop) {
  MORVEX_REQUIRE_DEVICE(context);
  // Only the config with both the second field and the Adam settings set is run here, for each
  // dtype.
  const DeviceOptimizerConfig config{0.01, 1.5, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.1}};
  for (const TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    const LinearLoss loss({3000, 5}, dtype);
    const TrainingProgram program = compile_training(loss.graph, loss.loss, loss.parameters, dtype, Driver());
    HostValues values;
    for (const std::string& name : loss.parameters)
      values[name] = std::vector<double>(loss.shapes.at(name)[0], stored(0.25, dtype));
    HostTrainer host{config, dtype, values, {}, {}, {}};
    TensorInputs inputs = training_inputs(values, loss.shapes, dtype);
    // The loss cotangent input is removed here and again from each step's inputs, so the trainer
    // receives it neither at make nor at step.
    inputs.erase(std::string(kLossCotangentName));
    // std::get throws if the executable's plan does not hold the Cuda alternative, which would
    // fail the test before make is reached.
    auto trainer = Trainer::make(std::get<compiler::executable::Cuda>(program.executable.plan).compiled, program.names,
                                 inputs, std::vector<std::string>{}, config);
    ASSERT_TRUE(trainer.has_value()) << trainer.error();
    for (int t = 1; t <= 10; ++t) {
      HostValues gradients, data;
      for (std::size_t k = 0; k < loss.parameters.size(); ++k) {
        for (std::size_t i = 0; i < values.at(loss.parameters[k]).size(); ++i)
          gradients[loss.parameters[k]].push_back(stored(gradient_at(k, i, t), dtype));
        // Each step passes only the "g" inputs. The parameters were given once to make and are
        // kept by the trainer.
        data["g" + loss.parameters[k].substr(1)] = gradients[loss.parameters[k]];
      }
      TensorInputs call = training_inputs(data, loss.shapes, dtype);
      call.erase(std::string(kLossCotangentName));
      ASSERT_TRUE((*trainer)->step(&call).has_value());
      host.step(gradients);
    }
    // parameters() returns every trained parameter by name, and each one is compared with the host
    // loop's value of the same name.
    const auto parameters = (*trainer)->parameters();
    ASSERT_TRUE(parameters.has_value()) << parameters.error();
    for (const auto& [name, value] : *parameters)
      EXPECT_TRUE(agree(value.storage.to_vec(), host.parameters.at(name), false)) << name;
  }
}

TEST(CudaTrainingDevice, DataParallelOnTwoGpusMatchesTheWholeBatch) {
  MORVEX_REQUIRE_DEVICE(context);
  driver::Binding& binding = context->binding();
  // The test skips both when the count query fails and when it reports fewer than two devices.
  if (Result<int> count = binding.device_count(); !count || *count < 2) GTEST_SKIP() << "fewer than two CUDA devices";
  if (!binding.nccl_available()) GTEST_SKIP() << "NCCL is not available here";
  // loss = sum((x @ w)^2) over x [rows, 4] and the parameter w [4, 1].
  const auto graph_of = [](std::size_t rows, NodeId& loss) {
    TensorIr graph;
    const NodeId x = *graph.input_typed("x", {rows, 4}, TensorDType::F64);
    const NodeId w = *graph.input_typed("w", {4, 1}, TensorDType::F64);
    const NodeId product = *graph.matmul(x, w);
    loss = *graph.sum(*graph.mul(product, product));
    return graph;
  };
  NodeId sliced_loss = 0, whole_loss = 0;
  // The 64-row graph is half of the 128-row batch, one half for each of the two devices.
  const TensorIr sliced = graph_of(64, sliced_loss);
  const TensorIr whole = graph_of(128, whole_loss);
  std::vector<double> x(128 * 4);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3 * static_cast<double>(i));
  const TensorInputs values = eval_test::inputs(
      {{"x", eval_test::value({128, 4}, x)}, {"w", eval_test::value({4, 1}, {0.5, -1, 0.25, 2})}});
  // The function is built from the 64-row graph but given the whole-batch shapes, with "x" listed
  // for splitting across devices 0 and 1. Because the loss sums over rows, adding the two halves'
  // losses and gradients with Sum must equal the whole-batch result.
  auto function = DataParallelValueAndGrad::make(sliced, sliced_loss, {"w"}, {{"x", {128, 4}}, {"w", {4, 1}}}, {"x"},
                                                 {0, 1}, ReplicaReduction::Sum);
  ASSERT_TRUE(function.has_value()) << function.error();
  const auto computed = (**function)(values);
  ASSERT_TRUE(computed.has_value()) << computed.error();
  const TrainingProgram reference = compile_training(whole, whole_loss, {"w"}, TensorDType::F64, Driver());
  TensorInputs seeded = values;
  // The reference program takes the loss cotangent as an input. A scalar 1.0 makes its gradient
  // output the plain gradient of the loss.
  seeded.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {1.0}));
  const auto expected = compiler::execute(reference.executable, seeded);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  // The reference returns the loss first and the gradient of "w" second. gradients holds (name,
  // tensor) pairs, and "w" is its only entry.
  EXPECT_TRUE(agree(computed->loss.storage.to_vec(), (*expected)[0].storage.to_vec(), false));
  EXPECT_TRUE(agree(computed->gradients.at(0).second.storage.to_vec(), (*expected)[1].storage.to_vec(), false));
}

}  // namespace cuda_training_device_test_local
}  // namespace morvex::cuda
