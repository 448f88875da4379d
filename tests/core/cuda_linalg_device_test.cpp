// Dense linear algebra on a real GPU through the installed cuSOLVER: the case tables of
// solves, determinants, eigh, QR, SVD and Cholesky derivatives against the CPU evaluator
// in both precisions, a singular member of a solve reported with its status, and a
// repeated solve shape that takes no device memory after its first run. Every test skips
// where the driver cannot be loaded, reports no device or finds no cuSOLVER; the same
// tables run on the emulated device in cuda_emulation/linalg_runs_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/device_access.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_linalg_cases.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {
namespace cuda_linalg_device_test_local {

using namespace cuda_linalg_cases;

#define MORVEX_REQUIRE_SOLVER(context) \
  MORVEX_REQUIRE_DEVICE(context);      \
  if (!context->binding().library_available("cusolver")) GTEST_SKIP() << "cuSOLVER is not installed here"

TEST(CudaLinalgDevice, TheCaseTablesAgreeWithTheCpuEvaluator) {
  MORVEX_REQUIRE_SOLVER(context);
  for (const TensorDType dtype : {F32, F64}) {
    for (const LinalgCase& c : kLinalgCases) {
      SCOPED_TRACE(format("{}, {}", c.name, dtype == F32 ? "float32" : "float64"));
      Inputs in(dtype);
      const std::vector<LinalgOutput> outputs = c.build(in);
      const auto executable = cuda::testing::compile_on_device(in.graph, node_ids(outputs), dtype == F64);
      const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
      ASSERT_TRUE(cpu.has_value()) << cpu.error();
      for (int run = 0; run < 2; ++run) {
        const auto device = compiler::execute(executable, in.values);
        ASSERT_TRUE(device.has_value()) << device.error();
        EXPECT_TRUE(outputs_agree(*cpu, *device, outputs)) << "run " << run;
      }
    }
  }
}

TEST(CudaLinalgDevice, ASingularMemberOfASolveIsReported) {
  MORVEX_REQUIRE_SOLVER(context);
  Inputs in(F32);
  const std::vector<double> regular{2, 1, 0, 1, 3, 1, 0, 1, 4};
  std::vector<double> stack = regular;
  for (const double v : {2.0, 1.0, 0.0, 1.0, 3.0, 1.0, 0.0, 0.0, 0.0}) stack.push_back(v);
  const NodeId a = given(in, "a", {2, 3, 3}, stack);
  const auto executable =
      cuda::testing::compile_on_device(in.graph, {*in.graph.solve(a, drawn(in, "b", {2, 3, 1}))}, false);
  const auto run = compiler::execute(executable, in.values);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "CUSOLVER solve failed with devInfo=3 for batch element 1");
}

// The second run of the same solve shape allocates nothing: the device's free memory is
// what the first run left, and the cached factor is the same buffer.
TEST(CudaLinalgDevice, ARepeatedSolveShapeTakesNoMoreMemory) {
  MORVEX_REQUIRE_SOLVER(context);
  Inputs in(F64);
  const NodeId a = drawn(in, "a", {64, 32, 32}, 8.0);
  const auto executable =
      cuda::testing::compile_on_device(in.graph, {*in.graph.solve(a, drawn(in, "b", {64, 32, 4}))}, true);
  const ExecutionPlan<double>& plan =
      *execution_plan<double>(*std::get<compiler::executable::Cuda>(executable.plan).compiled);
  const auto factor = [&] {
    driver::DevicePtr address = 0;
    EXPECT_TRUE((*plan.solver)->with([&](Solver<double>& solver) {
      ASSERT_EQ(solver.workspaces.size(), 1u);
      address = solver.workspaces.begin()->second.factor.address();
    }));
    return address;
  };
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  ASSERT_TRUE(plan.context->default_stream()->synchronize());
  const std::size_t free_after_first = context->binding().memory_info(plan.context->raw())->free;
  const driver::DevicePtr first = factor();
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  ASSERT_TRUE(plan.context->default_stream()->synchronize());
  EXPECT_EQ(context->binding().memory_info(plan.context->raw())->free, free_after_first);
  EXPECT_EQ(factor(), first);
}

}  // namespace cuda_linalg_device_test_local
}  // namespace morvex::cuda::backend
