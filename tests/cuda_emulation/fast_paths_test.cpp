// Running compiled plans on the emulated device through the two whole-plan fast paths: the
// whole-plan element-wise kernel and the matmul-bias-tanh epilogue, compiled through the
// facade, against the CPU evaluator in float32 and float64; the buffer pool across runs
// (nothing allocated on a repeated run, recycled buffers full of NaN change nothing),
// retained inputs, the run entries and their messages, and the interpreter that every
// other plan takes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "compiled_plans.hpp"
#include "compiler/compiler.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/device_access.hpp"
#include "cuda_fast_path_cases.hpp"
#include "device_agreement.hpp"
#include "emulated_binding.hpp"
#include "eval_checks.hpp"

namespace morvex::cuda::emulation {
namespace fast_paths_test_local {

using namespace eval_test;
using namespace cuda_fast_path_cases;
using testing::Agreement;
using testing::device_matches_cpu;
using testing::execution_path;
using testing::values_agree;

class FastPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  compiler::MorvexMultiOutputExecutable compile(const TensorIr& graph, NodeId output, TensorDType dtype) {
    return testing::compile_for_emulation(binding_, graph, {output}, dtype == F64);
  }

  template <class T>
  const backend::ExecutionPlan<T>& compiled(const compiler::MorvexMultiOutputExecutable& executable) {
    return testing::typed_plan<T>(executable);
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

testing::DeviceRun run_of(const compiler::MorvexMultiOutputExecutable& executable) {
  return [&executable](const TensorExecutionPlan&, const TensorInputs& in) {
    return compiler::execute(executable, in);
  };
}

// ---- the whole-plan element-wise kernel ---------------------------------------------

TEST_F(FastPaths, TheWholePlanKernelAgreesWithTheCpuEvaluator) {
  for (const TensorDType dtype : {F32, F64}) {
    for (const ElementwiseCase& c : kElementwiseCases) {
      SCOPED_TRACE(std::string(c.name) + (dtype == F32 ? ", float32" : ", float64"));
      Inputs in(dtype);
      const NodeId output = c.build(in);
      const auto executable = compile(in.graph, output, dtype);
      EXPECT_EQ(execution_path(executable), "fused");
      EXPECT_TRUE(device_matches_cpu(*binding_, compiler::compiled_plan(executable.plan), in.values,
                                     run_of(executable), {c.agreement}));
    }
  }
}

// ---- the matmul-bias-tanh epilogue ----------------------------------------------------

TEST_F(FastPaths, TheEpilogueAgreesWithTheCpuEvaluator) {
  for (const TensorDType dtype : {F32, F64}) {
    for (const EpilogueCase& c : kEpilogueCases) {
      SCOPED_TRACE(format("{} x {} x {}{}, {}", c.rows, c.inner, c.cols, c.bias_first ? ", bias first" : "",
                          dtype == F32 ? "float32" : "float64"));
      Inputs in(dtype);
      const NodeId output = dense_tanh_layer(in, c);
      const auto executable = compile(in.graph, output, dtype);
      EXPECT_EQ(execution_path(executable), "epilogue");
      binding_->reset_counters();
      EXPECT_TRUE(device_matches_cpu(*binding_, compiler::compiled_plan(executable.plan), in.values,
                                     run_of(executable)));
      // One launch per run, of the epilogue only.
      const EmulationCounters counters = binding_->counters();
      EXPECT_EQ(counters.launches_of("morvex_matmul_bias_tanh"), 2u);
      EXPECT_EQ(counters.launches.size(), 1u);
    }
  }
}

// ---- the pool across runs ----------------------------------------------------------------

// An element-wise chain of 1000 elements (one block of 1024 threads, or four of 256) and a
// dense layer, of float32 values; every test uses the same two programs.
std::pair<std::shared_ptr<Inputs>, NodeId> chain() {
  const std::size_t n = 1000;
  auto in = std::make_shared<Inputs>(F32);
  TensorIr& g = in->graph;
  const NodeId x = (*in)("x", {n});
  const NodeId a = *g.mul(x, (*in)("y", {n}));
  const NodeId b = *g.add(a, g.scalar_constant(1.5));
  return {in, *g.sub(*g.mul(b, b), x)};
}
std::pair<std::shared_ptr<Inputs>, NodeId> layer() {
  auto in = std::make_shared<Inputs>(F32);
  const NodeId output = dense_tanh_layer(*in, kEpilogueCases[1]);
  return {in, output};
}

TEST_F(FastPaths, ARepeatedRunTakesEveryBufferFromThePool) {
  for (auto [in, output] : {chain(), layer()}) {
    const auto executable = compile(in->graph, output, F32);
    SCOPED_TRACE(execution_path(executable));
    const auto first = compiler::execute(executable, in->values);
    ASSERT_TRUE(first.has_value()) << first.error();
    binding_->reset_counters();
    const auto second = compiler::execute(executable, in->values);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(values_agree((*first)[0], (*second)[0], Agreement::Exact));
    const EmulationCounters counters = binding_->counters();
    EXPECT_EQ(counters.allocations, 0u);
    EXPECT_EQ(counters.frees, 0u);
    EXPECT_EQ(counters.memsets, 0u);
    EXPECT_EQ(counters.uploads, in->values.size());
    EXPECT_EQ(counters.downloads, 1u);
  }
}

// Pooled buffers are handed out uncleared: a run must write everything it reads.
TEST_F(FastPaths, RecycledBuffersFullOfNaNChangeNothing) {
  for (auto [in, output] : {chain(), layer()}) {
    const auto executable = compile(in->graph, output, F32);
    SCOPED_TRACE(execution_path(executable));
    const auto first = compiler::execute(executable, in->values);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(testing::poison_state(*binding_, compiled<float>(executable)));
    const auto second = compiler::execute(executable, in->values);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(values_agree((*first)[0], (*second)[0], Agreement::Exact));
  }
}

// The chain's inputs filled with x and y, and its value there: exact in float32 for the
// integers the tests use.
TensorInputs chain_inputs(double x, double y, std::size_t y_length = 1000) {
  return inputs({{"x", value({1000}, std::vector<double>(1000, x), F32)},
                 {"y", value({y_length}, std::vector<double>(y_length, y), F32)}});
}
std::vector<double> chain_value(double x, double y) {
  const double b = x * y + 1.5;
  return std::vector<double>(1000, b * b - x);
}

TEST_F(FastPaths, ARetainedInputKeepsItsDeviceValue) {
  auto [in, output] = chain();
  const auto executable = compile(in->graph, output, F32);
  const backend::ExecutionPlan<float>& plan = compiled<float>(executable);
  const backend::RetainedInputs retained{"y"};
  // The first run uploads y, whose slot is empty; later runs keep that value.
  binding_->reset_counters();
  expect_tensor(backend::execute_retaining_inner(plan, chain_inputs(2, 3), retained, true)->value(), F32,
                {1000}, chain_value(2, 3));
  EXPECT_EQ(binding_->counters().uploads, 2u);
  binding_->reset_counters();
  expect_tensor(backend::execute_retaining_inner(plan, chain_inputs(5, 7), retained, true)->value(), F32,
                {1000}, chain_value(5, 3));
  EXPECT_EQ(binding_->counters().uploads, 1u);
  // The host entry must still be there, of the node's shape.
  EXPECT_EQ(backend::execute_retaining_inner(
                plan, inputs({{"x", value({1000}, std::vector<double>(1000, 1.0), F32)}}), retained, true)
                .error(),
            "missing input \"y\"");
  EXPECT_EQ(backend::execute_retaining_inner(plan, chain_inputs(1, 1, 5), retained, true).error(),
            "input \"y\" has shape [5], expected [1000]");
  // Without readback a run returns nothing; a run that does not retain y uploads it again.
  EXPECT_FALSE(backend::execute_retaining_inner(plan, chain_inputs(1, 1), retained, false)->has_value());
  expect_tensor(compiler::execute(executable, chain_inputs(2, 4)).value()[0], F32, {1000}, chain_value(2, 4));
}

// ---- the run entries -----------------------------------------------------------------------

TEST_F(FastPaths, RunEntriesAndTheirMessages) {
  TensorIr g;
  const NodeId x = input(g, "x", {3, 2}, F32);
  const NodeId y = input(g, "y", {3, 2}, F32);
  const NodeId output = *g.add(*g.mul(x, y), g.scalar_constant(1.0));
  const auto executable = compile(g, output, F32);
  const backend::ExecutionPlan<float>& plan = compiled<float>(executable);
  const std::vector<double> xs{1, 2, 3, 4, 5, 6};
  const std::vector<double> ys{0.5, -1, 2, 0, -3, 0.25};
  const std::vector<double> expected{1.5, -1, 7, 1, -14, 2.5};
  // Inputs of another dtype are converted on upload.
  const TensorInputs values =
      inputs({{"x", value({3, 2}, xs, F64)}, {"y", value({3, 2}, ys, TensorDType::F32)}});
  expect_tensor(execute(plan, values), F32, {3, 2}, expected);
  const auto many = execute_many(plan, values);
  ASSERT_TRUE(many.has_value()) << many.error();
  ASSERT_EQ(many->size(), 1u);
  expect_tensor((*many)[0], F32, {3, 2}, expected);

  // What the last run left: its output; the inputs went back to the pool.
  const NodeId out = plan.plan.output_node_id;
  expect_tensor(backend::computed_node_to_host(plan, out), F32, {3, 2}, expected);
  EXPECT_EQ(backend::computed_node_to_host(plan, 0).error(), "CUDA node 0 has not been evaluated");
  EXPECT_EQ(backend::computed_node_to_host(plan, 99).error(), "CUDA node 99 does not exist");
  EXPECT_EQ(*input_node_id(plan, "y"), 1u);
  EXPECT_EQ(input_node_id(plan, "z\n").error(), "CUDA plan has no input \"z\\n\"");

  EXPECT_EQ(execute(plan, inputs({{"y", value({3, 2}, ys, F32)}})).error(), "missing input \"x\"");
  EXPECT_EQ(execute(plan, inputs({{"x", value({2, 3}, xs, F32)}, {"y", value({3, 2}, ys, F32)}})).error(),
            "input \"x\" has shape [2, 3], expected [3, 2]");
  // A failed run leaves the next one to start normally.
  expect_tensor(execute(plan, values), F32, {3, 2}, expected);

  // An exception that left a critical section poisons the state for good; a node id
  // beyond the plan is still reported first.
  EXPECT_THROW((void)plan.state->with(
                   [](backend::ExecutionState<float>&) { throw std::runtime_error("interrupted"); }),
               std::runtime_error);
  EXPECT_EQ(execute(plan, values).error(), "CUDA execution plan state lock is poisoned");
  EXPECT_EQ(backend::computed_node_to_host(plan, out).error(), "CUDA execution plan state lock is poisoned");
  EXPECT_EQ(backend::computed_node_to_host(plan, 99).error(), "CUDA node 99 does not exist");
}

// The block follows the kernel's thread limit; a limit of 0 is refused before the launch.
TEST_F(FastPaths, TheLaunchFollowsTheKernelsThreadLimit) {
  auto [in, output] = chain();
  const auto executable = compile(in->graph, output, F32);
  const auto expected = evaluate_many(compiler::compiled_plan(executable.plan), in->values);
  // The emulation refuses a block above the limit, so a run that passes used 256 threads.
  binding_->set_function_limits("morvex_fused_elementwise", FunctionLimits{256, 32});
  const auto limited = compiler::execute(executable, in->values);
  ASSERT_TRUE(limited.has_value()) << limited.error();
  EXPECT_TRUE(values_agree((*expected)[0], (*limited)[0], Agreement::Exact));
  binding_->set_function_limits("morvex_fused_elementwise", FunctionLimits{0, 32});
  EXPECT_EQ(compiler::execute(executable, in->values).error(),
            "CUDA kernel reports an invalid thread limit of 0");
}

// Runs of one executable from several threads are serialised by its state lock: each
// gets the output of its own inputs.
TEST_F(FastPaths, ThreadsRunningOneExecutableEachGetTheirOwnOutput) {
  auto [in, output] = chain();
  const auto executable = compile(in->graph, output, F32);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int run = 0; run < 25; ++run) {
        const double x = t * 100 + run;
        const double y = -t;
        const auto result = compiler::execute(executable, chain_inputs(x, y));
        if (!result || (*result)[0].storage.to_vec() != chain_value(x, y)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- plans for the device interpreter ------------------------------------------------

// Two outputs, or a reduction, make a plan neither fast path serves: it runs node by node.
TEST_F(FastPaths, OtherPlansTakeTheDeviceInterpreter) {
  Inputs in(F32);
  const NodeId x = in("x", {3});
  const NodeId doubled = *in.graph.mul(x, in.graph.scalar_constant(2.0));
  auto program = compiler::multi_output_program(in.graph, {doubled, *in.graph.sum(x)});
  const auto executable =
      compiler::compile_many_checked(*program, compiler::CompileTarget::Cuda, 0, make_driver(binding_));
  ASSERT_TRUE(executable.has_value());
  EXPECT_EQ(execution_path(*executable), "interpreter");
  EXPECT_TRUE(device_matches_cpu(*binding_, compiler::compiled_plan(executable->plan), in.values,
                                 run_of(*executable), {Agreement::Exact, Agreement::Exact}));
}

}  // namespace fast_paths_test_local
}  // namespace morvex::cuda::emulation
