// Region programs on a real GPU: the conditional cases against the CPU evaluator for every
// predicate value in both precisions, and the capture stream a host-driven loop with a
// recordable region program gets at compilation. Every test skips where the driver cannot
// be loaded or reports no device; the same cases run on the emulated device in
// cuda_emulation/cond_runs_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/device_access.hpp"
#include "cuda_cond_cases.hpp"
#include "cuda_device_checks.hpp"
#include "region_checks.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {
namespace cuda_region_programs_device_test_local {

using namespace cuda_cond_cases;

TEST(CudaRegionProgramsDevice, ConditionalsAgreeWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  for (const TensorDType dtype : {F32, F64}) {
    for (const CondCase& c : kCondCases) {
      SCOPED_TRACE(format("{}, {}", c.name, dtype == F32 ? "float32" : "float64"));
      Inputs in(dtype);
      const std::vector<NodeId> outputs = c.build(in);
      const auto executable = cuda::testing::compile_on_device(in.graph, outputs, dtype == F64);
      for (const double predicate : kPredicates) {
        in.values.insert_or_assign("p", value({}, {predicate}, dtype));
        EXPECT_TRUE(cuda::testing::runs_agree_with_cpu(executable, in.values)) << "p = " << predicate;
      }
    }
  }
}

// A counted loop whose body may be recorded as a graph: its host loop gets a capture
// stream of the plan's context, which the driver creates non-blocking.
TEST(CudaRegionProgramsDevice, ARecordableLoopGetsACaptureStream) {
  MORVEX_REQUIRE_DEVICE(context);
  TensorIr g;
  const NodeId x = input(g, "x", {2, 2}, F32);
  const auto loop =
      region_test::shared(TensorForiExecutionPlan::make(0, 3, region_test::body([](TensorIr& b) {
                                                          const NodeId c = input(b, "c", {2, 2}, F32);
                                                          return *b.tanh(*b.matmul(c, c));
                                                        }),
                                                        "c", "i"));
  const auto executable =
      cuda::testing::compile_on_device(g, {*regions::fori(g, x, *loop, {}), *g.sum(x)}, false);
  const ExecutionPlan<float>* plan =
      execution_plan<float>(*std::get<compiler::executable::Cuda>(executable.plan).compiled);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->host_loops.size(), 1u);
  const HostLoop<float>& host_loop = *plan->host_loops.begin()->second;
  EXPECT_EQ(host_loop.capturable, (std::vector<bool>{true}));
  ASSERT_NE(host_loop.capture_stream, nullptr);
  EXPECT_NE(host_loop.capture_stream->raw(), plan->context->default_stream()->raw());
  EXPECT_TRUE(host_loop.capture_stream->synchronize().has_value());
}

}  // namespace cuda_region_programs_device_test_local
}  // namespace morvex::cuda::backend
