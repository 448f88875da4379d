// Compiled plans on a real GPU: the whole-plan fast paths against the CPU evaluator, a
// kernel whose thread limit is 256, and the device memory of a repeated run. Every test
// skips where the driver cannot be loaded or reports no device; the same tables run on
// the emulated device in cuda_emulation/fast_paths_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/backend/launch_config.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_fast_path_cases.hpp"
#include "cuda_ptx.hpp"
#include "device_tolerance.hpp"

namespace morvex::cuda::backend {
namespace cuda_plan_device_test_local {

using namespace cuda_fast_path_cases;
using cuda::testing::values_agree;

// Compiles one output for the CUDA target; the last argument asks for float64 only when the inputs
// are F64.
compiler::MorvexMultiOutputExecutable compile_for_device(const TensorIr& graph, NodeId output,
                                                         TensorDType dtype) {
  auto program = compiler::multi_output_program(graph, {output});
  auto executable =
      compiler::compile_many_checked_with_precision(*program, compiler::CompileTarget::Cuda, 0, dtype == F64);
  EXPECT_TRUE(executable.has_value());
  return std::move(*executable);
}

// Two runs, the second over the buffers the first handed back, each against the CPU.
void expect_runs_agree(const Inputs& in, NodeId output, Agreement agreement) {
  // The CPU evaluator runs the same compiled plan once, giving the reference for both device runs.
  const auto executable = compile_for_device(in.graph, output, in.dtype);
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  for (int run = 0; run < 2; ++run) {
    const auto device = compiler::execute(executable, in.values);
    ASSERT_TRUE(device.has_value()) << device.error();
    // Each case carries its own agreement mode, which sets the tolerance `values_agree` allows.
    EXPECT_TRUE(values_agree((*cpu)[0], (*device)[0], agreement)) << "run " << run;
  }
}

TEST(CudaPlanDevice, TheFastPathsAgreeWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  // Every elementwise case and every dense-tanh epilogue shape runs in both precisions. The
  // epilogues use device-math tolerance because they go through tanh.
  for (const TensorDType dtype : {F32, F64}) {
    for (const ElementwiseCase& c : kElementwiseCases) {
      SCOPED_TRACE(c.name);
      Inputs in(dtype);
      const NodeId output = c.build(in);
      expect_runs_agree(in, output, c.agreement);
    }
    for (const EpilogueCase& c : kEpilogueCases) {
      SCOPED_TRACE(format("{} x {} x {}", c.rows, c.inner, c.cols));
      Inputs in(dtype);
      const NodeId output = dense_tanh_layer(in, c);
      expect_runs_agree(in, output, Agreement::DeviceMath);
    }
  }
}

// `__launch_bounds__(256)` caps the kernel at 256 threads per block, below what the device could
// otherwise allow.
constexpr const char* kBounded = R"(extern "C" __global__ void __launch_bounds__(256)
morvex_bounded(const float* input, float* output, unsigned long long count) {
  unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count) output[index] = input[index] + 1.0f;
}
)";

TEST(CudaPlanDevice, AKernelLimitedTo256ThreadsLaunchesWithBlocksOf256) {
  MORVEX_REQUIRE_DEVICE(context);
  MORVEX_COMPILE_CUDA_OR_SKIP(program, kBounded);
  const std::shared_ptr<const driver::Module> module = *driver::Module::load(context, program);
  const driver::Function function = *module->function("morvex_bounded");
  EXPECT_EQ(*function.attribute(driver::FunctionAttribute::MaxThreadsPerBlock), 256);
  // 1000 elements in blocks of the 256-thread limit need ceil(1000 / 256) = 4 blocks, with no
  // dynamic shared memory.
  const driver::LaunchConfig config = *elementwise_launch(function, 1000);
  EXPECT_EQ(config, (driver::LaunchConfig{4, 1, 1, 256, 1, 1, 0}));
  // A fixed launch asking for 1024 threads is refused, and the message names both the request and
  // the kernel's limit.
  const Result<driver::LaunchConfig> refused =
      fixed_block_launch(function, driver::LaunchConfig{1, 1, 1, 1024, 1, 1, 0}, "bounded");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(
      refused.error().find("needs 1024 threads per block, but this device can launch it with at most 256"),
      std::string::npos);

  const std::shared_ptr<const driver::Stream> stream = context->default_stream();
  std::vector<float> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  const driver::DeviceBuffer<float> input = *driver::DeviceBuffer<float>::allocate(stream, 1000);
  ASSERT_TRUE(input.upload(values));
  const driver::DeviceBuffer<float> output = *driver::DeviceBuffer<float>::zeroed(stream, 1000);
  driver::KernelArgs args;
  // Arguments go in the kernel's parameter order: input pointer, output pointer, then the count as
  // a u64.
  args.pointer(input.address()).pointer(output.address()).u64(1000);
  ASSERT_TRUE(function.launch(config, *stream, args));
  const std::vector<float> back = *output.read();
  // Adding 1.0f to multiples of 0.5 is exact in float, so the results must match bit for bit.
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], values[i] + 1.0f) << i;
}

// The pool keeps the first run's buffers, so the second takes no device memory.
TEST(CudaPlanDevice, ARepeatedRunTakesNoDeviceMemory) {
  MORVEX_REQUIRE_DEVICE(context);
  driver::Binding& binding = context->binding();
  // 2^22 = 4,194,304 elements, so each float buffer is 16 MiB and is easy to see in the
  // free-memory figure.
  const std::size_t n = std::size_t{1} << 22;
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {n});
  // The output is ((x * y + 1.5) * x) - x, so both inputs and the output must reach the device.
  const NodeId output = *g.sub(*g.mul(*g.add(*g.mul(x, in("y", {n})), g.scalar_constant(1.5)), x), x);
  const auto executable = compile_for_device(g, output, F32);
  // Synchronizing before each reading makes the free-memory figures follow finished work.
  ASSERT_TRUE(context->default_stream()->synchronize());
  const driver::DeviceMemoryInfo before = *binding.memory_info(context->raw());
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  ASSERT_TRUE(context->default_stream()->synchronize());
  const driver::DeviceMemoryInfo first = *binding.memory_info(context->raw());
  // Two inputs and the output stay with the plan.
  EXPECT_GE(before.free - first.free, 3 * n * sizeof(float));
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  ASSERT_TRUE(context->default_stream()->synchronize());
  // Free memory after the second run equals that after the first, to the byte.
  EXPECT_EQ(binding.memory_info(context->raw())->free, first.free);
}

}  // namespace cuda_plan_device_test_local
}  // namespace morvex::cuda::backend
