// What the emulation catches of a kernel that would misbehave on a device: a barrier left
// out (every launch runs again with its blocks and threads in descending order, and both
// runs must agree) and a read or write outside the kernel's buffers, one element past the
// end included (the launch fails, naming the kernel, the buffer and the test, instead of
// taking the suite down).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "emulation_fixture.hpp"
#include "support/format.hpp"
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

// One element past a buffer of any size is caught, on either side of a 256-byte boundary
// and in a block handed out again for fewer bytes than it first held: the guard page
// starts right after the last byte asked for, and the failure names the allocation.
TEST_F(EmulationFaultChecks, OneElementPastABufferOfAnySizeFailsTheLaunchNamingTheBuffer) {
  auto module =
      load(R"(extern "C" __global__ void touch(float* x, unsigned long long at, unsigned long long write) {
  if (threadIdx.x != 0) return;
  if (write != 0ULL) x[at] = 1.0f; else x[0] = x[at];
}
extern "C" __global__ void touch_double(double* x, unsigned long long at, unsigned long long write) {
  if (threadIdx.x != 0) return;
  if (write != 0ULL) x[at] = 1.0; else x[0] = x[at];
}
)");
  ASSERT_NE(module, nullptr);
  const auto hex = [](driver::DevicePtr address) {
    std::ostringstream out;
    out << "0x" << std::hex << address;
    return out.str();
  };
  struct Case {
    const char* name;
    std::size_t elements;
    bool float64;
    bool reused;  // a block of 64 floats freed, then handed out for `elements`
  };
  const Case cases[] = {
      {"6 floats", 6, false, false},
      {"600 floats", 600, false, false},
      {"64 floats", 64, false, false},
      {"5 doubles", 5, true, false},
      {"6 floats in a reused block of 64", 6, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bytes = c.elements * (c.float64 ? 8 : 4);
    std::optional<driver::DeviceBuffer<float>> floats;
    std::optional<driver::DeviceBuffer<double>> doubles;
    if (c.reused) {
      std::vector<float> counting(64);
      for (std::size_t k = 0; k < counting.size(); ++k) counting[k] = static_cast<float>(k);
      driver::DevicePtr first = 0;
      {
        driver::DeviceBuffer<float> full = upload(counting);
        first = full.address();
      }
      floats = *driver::DeviceBuffer<float>::allocate(stream_, c.elements);
      ASSERT_EQ(floats->address(), first);
      // The bytes it held stay at their offsets.
      EXPECT_EQ(read(*floats), std::vector<float>(counting.begin(), counting.begin() + 6));
    } else if (c.float64) {
      doubles = upload(std::vector<double>(c.elements, 2.0));
    } else {
      floats = upload(std::vector<float>(c.elements, 2.0f));
    }
    const driver::DevicePtr address = c.float64 ? doubles->address() : floats->address();
    const driver::Function touch = *module->function(c.float64 ? "touch_double" : "touch");
    const auto launch = [&](std::size_t at, bool write) {
      return touch.launch(driver::LaunchConfig{1, 1, 1, 32, 1, 1, 0}, *stream_,
                          driver::KernelArgs().pointer(address).u64(at).u64(write ? 1 : 0));
    };
    // The last element is the buffer's own.
    EXPECT_TRUE(launch(c.elements - 1, true).has_value());
    EXPECT_TRUE(launch(c.elements - 1, false).has_value());
    for (const bool write : {false, true}) {
      SCOPED_TRACE(write ? "write" : "read");
      Result<void> launched;
      const std::vector<std::string> failures =
          captured_failures([&] { launched = launch(c.elements, write); });
      ASSERT_FALSE(launched.has_value());
      const std::string named = format(
          " (0 bytes past the end of the allocation at {} of {} bytes), outside the "
          "buffers it was given, in block (0, 0, 0), thread (0, 0, 0)",
          hex(address), bytes);
      EXPECT_NE(launched.error().find(named), std::string::npos) << launched.error();
      EXPECT_EQ(failures.size(), 1u);
    }
  }
}

}  // namespace fault_checks_test_local
}  // namespace morvex::cuda::emulation
