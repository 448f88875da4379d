// Plans run node by node on a real GPU: the interpreter's case tables against the CPU
// evaluator in both precisions, the matrix products through the installed cuBLAS, and the
// 32-bit element limit with real allocations. Every test skips where the driver cannot be
// loaded or reports no device; the same tables run on the emulated device in
// cuda_emulation/device_program_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/device_access.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_interpreter_cases.hpp"
#include "device_tolerance.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {
namespace cuda_interpreter_device_test_local {

using namespace cuda_interpreter_cases;

compiler::MorvexMultiOutputExecutable compile_outputs(const TensorIr& graph, std::vector<NodeId> outputs,
                                                      TensorDType dtype) {
  return cuda::testing::compile_on_device(graph, std::move(outputs), dtype == F64);
}

// Each output against the CPU's by its own agreement.
void expect_case_agrees(const InterpreterCase& c, TensorDType dtype) {
  Inputs in(dtype);
  const std::vector<Output> outputs = c.build(in);
  std::vector<NodeId> ids;
  std::vector<cuda::testing::Agreement> agreements;
  for (const Output& output : outputs) {
    ids.push_back(output.node);
    agreements.push_back(output.agreement);
  }
  EXPECT_TRUE(cuda::testing::runs_agree_with_cpu(compile_outputs(in.graph, ids, dtype), in.values, agreements));
}

TEST(CudaInterpreterDevice, TheCaseTablesAgreeWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  for (const TensorDType dtype : {F32, F64}) {
    for (const InterpreterCase& c : kInterpreterCases) {
      SCOPED_TRACE(format("{}, {}", c.name, dtype == F32 ? "float32" : "float64"));
      expect_case_agrees(c, dtype);
    }
  }
}

// The products of quarters are exact whatever order the library adds in, so its results
// must equal the CPU's bit for bit.
TEST(CudaInterpreterDevice, ProductsThroughCublasAgreeWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  if (!context->binding().library_available("cublas")) GTEST_SKIP() << "cuBLAS is not installed here";
  for (const TensorDType dtype : {F32, F64}) {
    for (const InterpreterCase& c : {kInterpreterCases[2], kInterpreterCases[3]}) {
      SCOPED_TRACE(format("{}, {}", c.name, dtype == F32 ? "float32" : "float64"));
      expect_case_agrees(c, dtype);
    }
  }
}

// x [rows, 1] plus y [1, 65537] as a node of its own, summed along its columns: with 65535
// rows the node has 2^32 - 1 elements (16 GiB of float) and runs; with 65536 rows it is
// refused before any buffer is taken for it.
TEST(CudaInterpreterDevice, TheLargestNodeRunsAndOneElementMoreIsRefused) {
  MORVEX_REQUIRE_DEVICE(context);
  for (const std::size_t rows : {65535, 65536}) {
    const bool fits = rows == 65535;
    TensorIr g;
    TensorInputs values;
    std::vector<double> xs(rows);
    for (std::size_t i = 0; i < rows; ++i) xs[i] = static_cast<double>(i % 4);
    values.emplace("x", value({rows, 1}, xs, F32));
    values.emplace("y", value({1, 65537}, std::vector<double>(65537, 0.5), F32));
    const NodeId big = *g.add(input(g, "x", {rows, 1}, F32), input(g, "y", {1, 65537}, F32));
    const auto executable = compile_outputs(g, {*g.sum_axis(big, 1)}, F32);
    ASSERT_TRUE(context->default_stream()->synchronize());
    const driver::DeviceMemoryInfo before = *context->binding().memory_info(context->raw());
    if (fits && before.free < (std::size_t{17} << 30)) {
      GTEST_SKIP() << "the device has " << (before.free >> 30) << " GiB free, the node needs 16";
    }
    const auto run = compiler::execute(executable, values);
    if (!fits) {
      const NodeId node = first_node_of<ops::Add>(compiler::compiled_plan(executable.plan));
      EXPECT_EQ(run.error(), format("CUDA node {} launch exceeds u32 element count", node));
      ASSERT_TRUE(context->default_stream()->synchronize());
      // Only the inputs' buffers were taken.
      EXPECT_LT(before.free - context->binding().memory_info(context->raw())->free, std::size_t{64} << 20);
      continue;
    }
    ASSERT_TRUE(run.has_value()) << run.error();
    // Each row: 65537 copies of x_i plus 65537 halves, exact in float.
    std::vector<double> expected(rows);
    for (std::size_t i = 0; i < rows; ++i) expected[i] = 65537.0 * xs[i] + 32768.5;
    expect_tensor((*run)[0], F32, {rows}, expected);
  }
}

}  // namespace cuda_interpreter_device_test_local
}  // namespace morvex::cuda::backend
