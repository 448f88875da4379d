// What the emulation catches of a kernel that would misbehave on a device: a barrier left
// out (every launch runs again with its blocks and threads in descending order, and both
// runs must agree) and a read outside the kernel's buffers (the launch fails, naming the
// kernel and the test, instead of taking the suite down).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "emulation_fixture.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::cuda::emulation {
namespace fault_checks_test_local {

using testing::EmulationTest;

class EmulationFaultChecks : public EmulationTest {};

// The failures the statement reported to the running test, kept from reaching it.
template <class Statement>
std::vector<std::string> captured_failures(Statement&& statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    statement();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.emplace_back(results.GetTestPartResult(i).message());
  return messages;
}

// The kernel of a sum along an axis of 300 elements (the one-block-per-row form, whose
// thread 0 clears a flag that any thread may set before a barrier), as the generator
// writes it.
std::string wide_axis_sum_kernel() {
  TensorIr graph;
  const NodeId input = graph.input_typed("x", {2, 300}, TensorDType::F32).value();
  graph.sum_axis(input, 1).value();
  return text::node_kernel_source(graph.nodes(), 1, "wide_sum").value();
}

TEST_F(EmulationFaultChecks, ABarrierLeftOutOfAReductionFailsTheLaunchInTheOtherOrder) {
  const std::string intact = wide_axis_sum_kernel();
  const std::string clear = "if (thread == 0U) extreme = 0U;\n    __syncthreads();\n";
  const std::size_t at = intact.find(clear);
  ASSERT_NE(at, std::string::npos) << intact;
  std::string broken = intact;
  broken.replace(at, clear.size(), "if (thread == 0U) extreme = 0U;\n");

  // Row 0 holds values so large that the serial float sum (the CPU's) overflows to
  // infinity where a double sum would not; threads 5, 6 and 7 meet them.
  std::vector<float> values(600, 1.0f);
  const float big = std::numeric_limits<float>::max() * 0.9f;
  values[5] = big;
  values[6] = big;
  values[7] = -big;
  const auto launch = [&](const std::string& source) -> Result<std::vector<float>> {
    auto module = load(source);
    if (module == nullptr) return fail("no module");
    driver::DeviceBuffer<float> in = upload(values);
    driver::DeviceBuffer<float> out = zeros<float>(2);
    const driver::KernelArgs args = driver::KernelArgs().pointer(in.address()).pointer(out.address()).u64(2);
    MORVEX_TRY(
        module->function("wide_sum")->launch(driver::LaunchConfig{2, 1, 1, 256, 1, 1, 0}, *stream_, args));
    return read(out);
  };

  const Result<std::vector<float>> sums = launch(intact);
  ASSERT_TRUE(sums.has_value()) << sums.error();
  EXPECT_TRUE(std::isinf((*sums)[0])) << (*sums)[0];
  EXPECT_EQ((*sums)[1], 300.0f);

  // In ascending order thread 0 clears the flag before thread 5 sets it, as if the barrier
  // were there; in descending order thread 0 clears it last, and the rows take the double
  // sum instead.
  Result<std::vector<float>> refused;
  const std::vector<std::string> failures = captured_failures([&] { refused = launch(broken); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().starts_with("kernel wide_sum computed other values when its blocks and threads ran "
                                  "in descending order: byte "))
      << refused.error();
  EXPECT_NE(
      refused.error().find("(a barrier is missing, or threads race) in test "
                           "EmulationFaultChecks.ABarrierLeftOutOfAReductionFailsTheLaunchInTheOtherOrder"),
      std::string::npos)
      << refused.error();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(refused.error()), std::string::npos) << failures[0];
}

TEST_F(EmulationFaultChecks, AReadPastTheEndOfABufferFailsItsTestAndTheSuiteGoesOn) {
  auto module = load(R"(extern "C" __global__ void overrun(const float* x, float* y) {
  y[threadIdx.x] = x[threadIdx.x + 60];
}
)");
  ASSERT_NE(module, nullptr);
  // 64 floats fill the allocation up to the guard page behind it: thread 4 reads x[64].
  driver::DeviceBuffer<float> in = upload(std::vector<float>(64, 1.0f));
  driver::DeviceBuffer<float> out = zeros<float>(8);
  const driver::KernelArgs args = driver::KernelArgs().pointer(in.address()).pointer(out.address());
  Result<void> launched;
  const std::vector<std::string> failures = captured_failures([&] {
    launched = module->function("overrun")->launch(driver::LaunchConfig{1, 1, 1, 8, 1, 1, 0}, *stream_, args);
  });
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(
      launched.error().starts_with("CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was "
                                   "encountered (kernel overrun touched host address 0x"))
      << launched.error();
  EXPECT_NE(launched.error().find(
                ", outside the buffers it was given, in block (0, 0, 0), thread (4, 0, 0) in "
                "test EmulationFaultChecks.AReadPastTheEndOfABufferFailsItsTestAndTheSuiteGoesOn"),
            std::string::npos)
      << launched.error();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("kernel overrun touched host address"), std::string::npos) << failures[0];

  // The emulated device goes on: the same kernel within bounds, and others, still run.
  driver::DeviceBuffer<float> wide = upload(std::vector<float>(128, 2.0f));
  ASSERT_TRUE(module->function("overrun")->launch(
      driver::LaunchConfig{1, 1, 1, 8, 1, 1, 0}, *stream_,
      driver::KernelArgs().pointer(wide.address()).pointer(out.address())));
  EXPECT_EQ(read(out), std::vector<float>(8, 2.0f));
  // Now known to meet no barrier, the kernel runs its threads in turn on this thread's own
  // stack rather than as fibers; a fault there is caught alike.
  const std::vector<std::string> again = captured_failures([&] {
    launched = module->function("overrun")->launch(driver::LaunchConfig{1, 1, 1, 8, 1, 1, 0}, *stream_, args);
  });
  ASSERT_FALSE(launched.has_value());
  EXPECT_NE(launched.error().find("thread (4, 0, 0)"), std::string::npos) << launched.error();
  EXPECT_EQ(again.size(), 1u);
}

}  // namespace fault_checks_test_local
}  // namespace morvex::cuda::emulation
