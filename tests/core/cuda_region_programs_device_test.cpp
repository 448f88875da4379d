// Region programs on a real GPU: the conditional cases against the CPU evaluator for every
// predicate value in both precisions, the capture stream a host-driven loop with a
// recordable region program gets at compilation, and such a program recorded as a graph
// and relaunched. Every test skips where the driver cannot
// be loaded or reports no device; the same cases run on the emulated device in
// cuda_emulation/cond_runs_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/host_run.hpp"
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

// A region program recorded as a CUDA graph on its third run by the real driver and
// relaunched on the next two, with the copies retargeted at each step's carries and index
// (graph-exec memcpy updates), gives the values of the same program run directly.
TEST(CudaRegionProgramsDevice, ARecordedRegionRelaunchesWithTheDirectRunsValues) {
  MORVEX_REQUIRE_DEVICE(context);
  const TensorExecutionPlan body = region_test::body([](TensorIr& g) {
    const NodeId c = input(g, "c", {2, 2}, F32);
    const NodeId flat = *g.reshape(*g.tanh(*g.matmul(c, input(g, "W", {2, 2}, F32))), {4});
    const NodeId step = *g.add(*g.reshape(*g.cumsum(flat, 0, false), {2, 2}), *g.mul(c, g.scalar_constant(0.5)));
    return *g.add(step, *g.mul(input(g, "i", {}, F32), g.scalar_constant(0.25)));
  });
  const Backend backend{0, context->shared_binding()};
  const auto loop_of = [&](bool capturable) {
    HostLoop<float> loop{{}, {}, {capturable}, *driver::Stream::create(context)};
    loop.plans.push_back(*compile_in_context<float>(backend, body, context));
    return loop;
  };
  const auto run_steps = [&](const HostLoop<float>& loop) {
    const std::shared_ptr<const driver::Stream> stream = context->default_stream();
    const auto buffer = [&](std::vector<float> values) {
      driver::DeviceBuffer<float> out = *driver::DeviceBuffer<float>::allocate(stream, values.size());
      EXPECT_TRUE(out.upload(values).has_value());
      return out;
    };
    const driver::DeviceBuffer<float> weights = buffer({0.25f, -1, 0.5f, 0.5f});
    const driver::DeviceBuffer<float> carries[] = {buffer({0.5f, -0.25f, 1, 0.75f}), buffer({0, 0, 0, 0})};
    const NamedBuffers<float> captures{{"W", &weights}};
    const NamedBuffers<float>* const maps[] = {&captures};
    host_loops::HostRun<float> run = *host_loops::HostRun<float>::create(loop, stream);
    const host_loops::LoopIndex<float> index = *host_loops::LoopIndex<float>::create(run, 0, 5);
    std::vector<std::vector<float>> values;
    for (std::size_t j = 0; j < 5; ++j) {
      const host_loops::RegionBinding<float> bindings[] = {
          {"c", host_loops::DeviceView<float>::whole(carries[j % 2])}, {"i", index.at(j)}};
      const host_loops::DeviceView<float> out[] = {host_loops::DeviceView<float>::whole(carries[(j + 1) % 2])};
      const Result<void> ran = run.run_into(0, maps, bindings, out);
      EXPECT_TRUE(ran.has_value()) << ran.error();
      values.push_back(carries[(j + 1) % 2].read().value_or(std::vector<float>{}));
    }
    EXPECT_EQ(std::holds_alternative<host_loops::graph_states::Recorded>(run.regions()[0].graph),
              loop.capturable[0]);
    return values;
  };
  // The library may pick another product kernel inside a capture: agreement to float32
  // rounding, not bits.
  const std::vector<std::vector<float>> recorded = run_steps(loop_of(true)), direct = run_steps(loop_of(false));
  ASSERT_EQ(recorded.size(), direct.size());
  for (std::size_t j = 0; j < direct.size(); ++j) {
    ASSERT_EQ(recorded[j].size(), direct[j].size());
    for (std::size_t k = 0; k < direct[j].size(); ++k) EXPECT_NEAR(recorded[j][k], direct[j][k], 1e-5) << j;
  }
}

}  // namespace cuda_region_programs_device_test_local
}  // namespace morvex::cuda::backend
