// The fixture that holds device runs to the CPU evaluator: its tolerances, and its second
// run over NaN-filled reused memory catching a kernel that counts on zeroed buffers.
#include "device_agreement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "emulation_fixture.hpp"
#include "graph_checks.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::emulation {
namespace device_agreement_test_local {

using testing::Agreement;
using testing::EmulationTest;
using testing::values_agree;

// Builds a one-dimensional float32 tensor whose shape is the vector's length.
DynamicTensor f32(std::vector<float> values) {
  const std::size_t n = values.size();
  return *DynamicTensor::from_storage(Shape{n}, HostTensorStorage::of(std::move(values)));
}
// The same for float64, built through `make`.
DynamicTensor f64(std::vector<double> values) {
  const std::size_t n = values.size();
  return *DynamicTensor::make(Shape{n}, std::move(values));
}

// Steps n times from 1 toward 2, giving 1 + n * 2^-23. So 8 steps are about 9.5e-7 above 1, under
// the 1e-6 tolerance, and 9 steps are about 1.07e-6 above it, over the tolerance.
float ulps_from_one(int n) {
  float x = 1.0f;
  for (int i = 0; i < n; ++i) x = std::nextafter(x, 2.0f);
  return x;
}

TEST(DeviceAgreement, TolerancesFollowTheDtype) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    DynamicTensor cpu, device;
    Agreement agreement;
    bool agrees;
  };
  const Case cases[] = {
      {"f32 8 ulp (under 1e-6)", f32({1.0f}), f32({ulps_from_one(8)}), Agreement::DeviceMath, true},
      {"f32 9 ulp (over 1e-6)", f32({1.0f}), f32({ulps_from_one(9)}), Agreement::DeviceMath, false},
      {"f32 4 ulp of a tiny value", f32({1e-30f}), f32({std::nextafter(std::nextafter(1e-30f, 1.0f), 1.0f)}),
       Agreement::DeviceMath, true},
      {"f32 exact, 1 ulp off", f32({1.0f}), f32({ulps_from_one(1)}), Agreement::Exact, false},
      {"f64 1e-14 relative", f64({3.0}), f64({3.0 * (1 + 1e-14)}), Agreement::DeviceMath, true},
      {"f64 1e-12 relative", f64({3.0}), f64({3.0 * (1 + 1e-12)}), Agreement::DeviceMath, false},
      {"NaN and NaN", f64({nan}), f64({nan}), Agreement::Exact, true},
      {"NaN and a number", f64({nan}), f64({1.0}), Agreement::DeviceMath, false},
      {"inf and max", f64({INFINITY}), f64({std::numeric_limits<double>::max()}), Agreement::DeviceMath,
       false},
      {"-0 and +0 exactly", f64({-0.0}), f64({0.0}), Agreement::Exact, false},
      {"dtype differs", f32({1.0f}), f64({1.0}), Agreement::DeviceMath, false},
      {"shape differs", f64({1.0, 2.0}), f64({1.0}), Agreement::DeviceMath, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<bool>(values_agree(c.cpu, c.device, c.agreement)), c.agrees) << c.name;
}

class DeviceAgreementRuns : public EmulationTest {
 protected:
  // The plan of x * x over a float32 vector of five.
  TensorExecutionPlan squaring_plan() {
    TensorIr g;
    const NodeId x = graph_test::input(g, "x", {5}, TensorDType::F32);
    const NodeId outputs[] = {*g.mul(x, x)};
    return compile_plan(g, outputs, false)->plan;
  }

  // A hand-written stand-in for the back end: one kernel over the input into a freshly
  // allocated output.
  testing::DeviceRun run_with(const std::string& body) {
    // The plan is ignored: the run stands in for the back end and returns one float32 output per
    // call.
    return [this, body](const TensorExecutionPlan&,
                        const TensorInputs& inputs) -> Result<std::vector<DynamicTensor>> {
      // The body is spliced into a kernel in which each thread handles element threadIdx.x.
      auto module = load(
          "extern \"C\" __global__ void square(const float* x, float* out) { unsigned int i = threadIdx.x; " +
          body + " }\n");
      if (module == nullptr) return fail("no module");
      const std::vector<float> x = inputs.at("x").storage.to_f32().into_vec();
      driver::DeviceBuffer<float> in = upload(x);
      // The output is allocated rather than zeroed, so on the poisoned run it starts filled with
      // NaN. A body that reads `out` before writing it then sees NaN.
      driver::DeviceBuffer<float> out = MORVEX_TRY(driver::DeviceBuffer<float>::allocate(stream_, x.size()));
      // One block of five threads covers the five input elements.
      MORVEX_TRY(MORVEX_TRY(module->function("square"))
                     .launch(driver::LaunchConfig{1, 1, 1, 5, 1, 1, 0}, *stream_,
                             driver::KernelArgs().pointer(in.address()).pointer(out.address())));
      std::vector<DynamicTensor> outputs;
      outputs.push_back(f32(MORVEX_TRY(out.read())));
      return outputs;
    };
  }
};

TEST_F(DeviceAgreementRuns, ACorrectKernelAgreesOnBothRuns) {
  const TensorInputs inputs{{"x", f32({1, -2, 0.5f, 3, 1e10f})}};
  EXPECT_TRUE(
      testing::device_matches_cpu(*binding_, squaring_plan(), inputs, run_with("out[i] = x[i] * x[i];")));
}

TEST_F(DeviceAgreementRuns, AKernelThatCountsOnZeroedMemoryFailsTheSecondRun) {
  const TensorInputs inputs{{"x", f32({1, -2, 0.5f, 3, 1e10f})}};
  // Under `+=` the first run agrees, as the expected message prefix shows, but the second adds to
  // NaN-filled memory, so element 0 differs first.
  const ::testing::AssertionResult result =
      testing::device_matches_cpu(*binding_, squaring_plan(), inputs, run_with("out[i] += x[i] * x[i];"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      std::string(result.message()).starts_with("second device run (reused memory NaN), output 0: element 0"))
      << result.message();
}

TEST_F(DeviceAgreementRuns, AWrongKernelFailsTheFirstRun) {
  const TensorInputs inputs{{"x", f32({1, -2, 0.5f, 3, 1e10f})}};
  const ::testing::AssertionResult result =
      testing::device_matches_cpu(*binding_, squaring_plan(), inputs, run_with("out[i] = x[i] + x[i];"));
  ASSERT_FALSE(result);
  // x + x gives 2 for the first element where x * x gives 1, so the first run fails at element 0.
  EXPECT_EQ(std::string(result.message()), "first device run, output 0: element 0: device 2, CPU 1");
}

}  // namespace device_agreement_test_local
}  // namespace morvex::cuda::emulation
