// Training on a real GPU: ten steps of SGD, Adam and AdamW with and without clipping on
// resident parameters against the host loop, then the loss through the primary plan.
// Skips where the driver cannot be loaded or reports no device; the same steps run on the
// emulated device in cuda_emulation/optimizer_step_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda_device_checks.hpp"
#include "cuda_training_cases.hpp"

namespace morvex::cuda {
namespace cuda_training_device_test_local {

using namespace training_cases;

TEST(CudaTrainingDevice, TenStepsOnResidentParametersAgreeWithTheHostLoop) {
  MORVEX_REQUIRE_DEVICE(context);
  const std::vector<DeviceOptimizerConfig> configs = {
      {0.05, std::nullopt, std::nullopt},
      {0.05, 1.5, std::nullopt},
      {0.01, std::nullopt, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.0}},
      {0.01, 1.5, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.1}},
  };
  for (const TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
    for (const DeviceOptimizerConfig& config : configs) {
      const LinearLoss loss({3000, 5}, dtype);
      const TrainingProgram program = compile_training(loss.graph, loss.loss, loss.parameters, dtype, Driver());
      HostValues values;
      for (const std::string& name : loss.parameters)
        values[name] = std::vector<double>(loss.shapes.at(name)[0], stored(0.25, dtype));
      HostTrainer host{config, dtype, values, {}, {}, {}};
      const RetainedInputs retained(loss.parameters.begin(), loss.parameters.end());
      HostValues run;
      for (int t = 1; t <= 10; ++t) {
        HostValues gradients;
        for (std::size_t k = 0; k < loss.parameters.size(); ++k) {
          for (std::size_t i = 0; i < values.at(loss.parameters[k]).size(); ++i)
            gradients[loss.parameters[k]].push_back(stored(gradient_at(k, i, t), dtype));
        }
        run = values;
        for (const auto& [name, g] : gradients) run["g" + name.substr(1)] = g;
        const auto ran = program.plan().execute_retaining(training_inputs(run, loss.shapes, dtype), retained, false);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        const Result<void> stepped = program.plan().optimizer_step(program.gradients(), config);
        ASSERT_TRUE(stepped.has_value()) << stepped.error();
        host.step(gradients);
      }
      // The device may contract products into fused multiply-adds: within rounding.
      for (const std::string& name : loss.parameters) {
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
      const Result<DynamicTensor> value =
          program.plan().execute_primary_retaining(training_inputs(run, loss.shapes, dtype), retained);
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_NEAR(value->storage.to_vec().at(0), expected, 1e-3 * std::max(1.0, std::abs(expected)));
    }
  }
}

}  // namespace cuda_training_device_test_local
}  // namespace morvex::cuda
