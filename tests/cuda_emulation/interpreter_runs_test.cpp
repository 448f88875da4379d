// What a node-by-node run does on the emulated device besides computing values: one launch
// per fused region, one or two per full reduction, a repeated run that uploads no constant
// and allocates nothing, the 32-bit element limit before any kernel or buffer, the second
// stage's thread check, each failing driver step with its message and the next run
// starting normally, and the interpreter called directly: copies written into buffers
// already in their slots, a slot vector of another length, a retained input, an output
// without a buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/device_program.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/launch_config.hpp"
#include "cuda_fast_path_cases.hpp"
#include "device_agreement.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::cuda::emulation {
namespace interpreter_runs_test_local {

using namespace cuda_fast_path_cases;
using testing::compile_for_emulation;
using testing::typed_plan;
using testing::values_agree;

const std::string kInjected = "CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)";

std::size_t node_kernel_launches(const EmulationCounters& counters) {
  std::size_t launches = 0;
  for (const auto& [name, count] : counters.launches)
    launches += name.starts_with("morvex_node_") ? count : 0;
  return launches;
}

class InterpreterRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  compiler::MorvexMultiOutputExecutable compile(const TensorIr& graph, std::vector<NodeId> outputs) {
    auto executable = compile_for_emulation(binding_, graph, std::move(outputs), false);
    EXPECT_EQ(testing::execution_path(executable), "interpreter");
    return executable;
  }

  // A run's outputs against the CPU evaluator's.
  ::testing::AssertionResult agrees(const compiler::MorvexMultiOutputExecutable& executable,
                                    const TensorInputs& values) {
    const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), values);
    const auto device = compiler::execute(executable, values);
    if (!device) return ::testing::AssertionFailure() << device.error();
    for (std::size_t i = 0; i < cpu->size(); ++i) {
      if (auto same = values_agree((*cpu)[i], (*device)[i]); !same) return same << " (output " << i << ")";
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

// x [300] and a constant of the same length through a product, a cumulative sum, a fused
// region, a reversed cumulative sum, a reshape and a sum over 300 (two stages). Every
// value but the sum has 300 elements, so the pool serves a repeated run in full.
struct Chain {
  Inputs in{F32};
  std::vector<NodeId> outputs;
  Chain() {
    TensorIr& g = in.graph;
    const NodeId x = in("x", {300});
    std::vector<double> table(300);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i % 7) * 0.25 - 0.5;
    const NodeId c = g.constant(value({300}, table, F32), false);
    const NodeId b = *g.cumsum(*g.mul(x, c), 0, false);
    const NodeId d = *g.mul(*g.sub(b, c), c);
    const NodeId r = *g.reshape(*g.cumsum(d, 0, true), {3, 100});
    outputs = {*g.sum(r), r};
  }
};

// ---- launches and buffers ----------------------------------------------------------------

TEST_F(InterpreterRuns, AFusedRegionIsOneLaunchOfItsRootAndOnlyTheRootHasABuffer) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {4, 6});
  const NodeId y = in("y", {6});
  const NodeId t = *g.tanh(*g.add(*g.mul(x, y), y));
  const auto executable = compile(g, {t, *g.sum_axis(x, 1)});
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  const NodeId root = plan.plan.output_node_ids[0];
  binding_->reset_counters();
  ASSERT_TRUE(agrees(executable, in.values));
  const EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.launches_of(format("morvex_fused_region_{}", root)), 1u);
  // The sum over the axis is the only node kernel.
  EXPECT_EQ(node_kernel_launches(counters), 1u);
  ASSERT_TRUE(plan.state->with([&](backend::ExecutionState<float>& state) {
    const NodeList& nodes = *plan.plan.nodes;
    for (NodeId id = 0; id < nodes.size(); ++id) {
      const bool output = std::ranges::find(plan.plan.output_node_ids, id) != plan.plan.output_node_ids.end();
      // The members' buffers were never taken; x and y went back to the pool after their
      // last uses, which the region's release of each member counted.
      EXPECT_EQ(state.slots[id].has_value(), output) << "node " << id;
    }
  }));
}

TEST_F(InterpreterRuns, AFullReductionOverMoreThan256ElementsTakesASecondLaunch) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId a = in("a", {256});
  const NodeId b = in("b", {257});
  const auto executable = compile(g, {*g.sum(a), *g.sum(b), *g.mean(b)});
  const TensorExecutionPlan& plan = typed_plan<float>(executable).plan;
  binding_->reset_counters();
  ASSERT_TRUE(agrees(executable, in.values));
  const EmulationCounters counters = binding_->counters();
  const auto launches = [&](std::size_t output, std::string_view suffix) {
    return counters.launches_of(format("morvex_node_{}{}", plan.output_node_ids[output], suffix));
  };
  EXPECT_EQ(launches(0, ""), 1u);
  EXPECT_EQ(launches(0, "_blocks"), 0u);
  for (const std::size_t output : {1, 2}) {
    EXPECT_EQ(launches(output, ""), 1u);
    EXPECT_EQ(launches(output, "_blocks"), 1u);
  }
}

TEST_F(InterpreterRuns, ARepeatedRunUploadsNoConstantAndAllocatesNothing) {
  const Chain chain;
  const auto executable = compile(chain.in.graph, chain.outputs);
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  ASSERT_TRUE(agrees(executable, chain.in.values));
  EXPECT_EQ(plan.constant_uploads->load(), 1u);
  binding_->reset_counters();
  ASSERT_TRUE(agrees(executable, chain.in.values));
  const EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.allocations, 0u);
  EXPECT_EQ(counters.frees, 0u);
  EXPECT_EQ(counters.memsets, 0u);
  EXPECT_EQ(counters.uploads, 1u);  // x
  EXPECT_EQ(plan.constant_uploads->load(), 1u);
  const NodeId constant = first_node_of<ops::Constant>(plan.plan);
  ASSERT_TRUE(
      plan.state->with([&](backend::ExecutionState<float>& state) { EXPECT_TRUE(state.slots[constant]); }));
}

// 65536 rows of x plus 65536 columns of y: a node of 2^32 elements, refused before its
// kernel or buffer; alone it is a node of its own, and with a product after it that product
// the root of a fused region.
TEST_F(InterpreterRuns, ANodeOf2To32ElementsFailsBeforeAnyKernelOrBuffer) {
  for (const bool fused : {false, true}) {
    Inputs in(F32);
    TensorIr& g = in.graph;
    NodeId big = *g.add(in("x", {65536, 1}), in("y", {1, 65536}));
    if (fused) big = *g.mul(big, in("w", {1, 1}));
    const auto executable = compile(g, {*g.sum_axis(big, 1), *g.sum(in("z", {3}))});
    const NodeId root = [&] {
      const TensorExecutionPlan& plan = typed_plan<float>(executable).plan;
      return fused ? first_node_of<ops::Mul>(plan) : first_node_of<ops::Add>(plan);
    }();
    binding_->reset_counters();
    const auto run = compiler::execute(executable, in.values);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), format(fused ? "CUDA fusion node {} launch exceeds u32 element count"
                                        : "CUDA node {} launch exceeds u32 element count",
                                  root));
    const EmulationCounters counters = binding_->counters();
    EXPECT_TRUE(counters.launches.empty());
    // The inputs' buffers, uploaded before the node, and nothing else.
    EXPECT_EQ(counters.allocations, counters.uploads);
    const driver::Context& context = *typed_plan<float>(executable).context;
    const driver::DeviceMemoryInfo memory = *binding_->memory_info(context.raw());
    EXPECT_LT(memory.total - memory.free, std::size_t{1} << 20);
  }
}

TEST_F(InterpreterRuns, TheSecondStageIsCheckedUnderTheNameSum) {
  Inputs in(F32);
  const NodeId mean = *in.graph.mean(in("x", {300}));
  const auto executable = compile(in.graph, {mean, mean});
  const std::string second =
      format("morvex_node_{}_blocks", typed_plan<float>(executable).plan.output_node_id);
  const std::string head =
      "CUDA sum kernel needs 256 threads per block, but this device can launch it with at most 128 "
      "(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses ";
  binding_->set_function_limits(second, FunctionLimits{128, 40});
  EXPECT_EQ(compiler::execute(executable, in.values).error(), head + "40 registers per thread)");
  binding_->set_function_limits(second, FunctionLimits{128, std::nullopt});
  EXPECT_EQ(compiler::execute(executable, in.values).error(),
            head + "an unknown number of registers per thread)");
  binding_->set_function_limits(second, FunctionLimits{});
  EXPECT_TRUE(agrees(executable, in.values));
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(InterpreterRuns, EachFailingStepEndsTheRunAndTheNextRunStartsNormally) {
  const Chain chain;
  const auto executable = compile(chain.in.graph, chain.outputs);
  const TensorExecutionPlan& plan = typed_plan<float>(executable).plan;
  const NodeId product = first_node_of<ops::Mul>(plan);
  const NodeId cumsum = first_node_of<ops::CumSum>(plan);
  const NodeId sum = first_node_of<ops::Sum>(plan);
  struct Case {
    EmulationFaults faults;
    std::string message;
    // Node kernels that must not have run: those after the failing one.
    std::vector<NodeId> unrun;
  };
  const Case cases[] = {
      {{.upload_at = 1}, "failed to update CUDA input \"x\": " + kInjected, {product}},
      {{.upload_at = 2},
       format("failed to copy CUDA constant node {}: {}", first_node_of<ops::Constant>(plan), kInjected),
       {product}},
      {{.launch_at = 1}, "failed to launch CUDA node mul: " + kInjected, {cumsum, sum}},
      {{.launch_at = 2}, "failed to launch CUDA node cumsum: " + kInjected, {sum}},
      {{.launch_at = 3}, "failed to launch CUDA fusion region: " + kInjected, {sum}},
      {{.launch_at = 6},
       format("failed to launch CUDA reduction kernel morvex_node_{}_blocks: {}", sum, kInjected),
       {}},
      {{.device_copy_at = 1},
       format("failed to copy CUDA reshape node {}: {}", first_node_of<ops::Reshape>(plan), kInjected),
       {sum}},
      {{.read_at = 1}, "failed to copy CUDA program output to host: " + kInjected, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A plan of its own each time, whose constant is not resident yet.
    const auto fresh = compile(chain.in.graph, chain.outputs);
    binding_->reset_counters();
    binding_->set_faults(c.faults);
    // A run that reads its output back, as a single-output executable's does.
    EXPECT_EQ(execute(typed_plan<float>(fresh), chain.in.values).error(), c.message);
    binding_->set_faults({});
    for (const NodeId id : c.unrun)
      EXPECT_EQ(binding_->counters().launches_of(format("morvex_node_{}", id)), 0u);
    EXPECT_TRUE(agrees(fresh, chain.in.values));
  }
}

// ---- the interpreter called directly ----------------------------------------------------------

class DirectRuns : public InterpreterRuns {
 protected:
  // The plan of a region body (custom calls kept) compiled for the emulated device.
  backend::ExecutionPlan<float> compile_region(const TensorIr& graph, const std::vector<NodeId>& outputs) {
    Result<CompiledPlan> plan = compile_plan(graph, outputs, true);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    Result<backend::ExecutionPlan<float>> compiled =
        backend::compile_in_context<float>(backend::Backend{0, binding_}, std::move(plan->plan), nullptr);
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    return std::move(*compiled);
  }

  static backend::InterpreterContext<float> context_of(const backend::ExecutionPlan<float>& plan) {
    backend::InterpreterContext<float> context;
    context.stream = plan.context->default_stream();
    context.module = plan.module;
    context.cond_branches = &plan.cond_branches;
    context.constant_uploads = plan.constant_uploads;
    context.blas = plan.blas;
    return context;
  }

  driver::DeviceBuffer<float> nan_buffer(const backend::ExecutionPlan<float>& plan, std::size_t len) {
    driver::DeviceBuffer<float> buffer =
        *driver::DeviceBuffer<float>::allocate(plan.context->default_stream(), len);
    EXPECT_TRUE(buffer.upload(std::vector<float>(len, std::numeric_limits<float>::quiet_NaN())));
    return buffer;
  }
};

// A Cast, Reshape, StopGradient or Custom node writes its copy into the buffer a caller
// put in its slot, and keeps it there; its values outlive the operand's buffer, which went
// back to the pool.
TEST_F(DirectRuns, CopiesGoIntoTheBufferAlreadyInTheirSlot) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {2, 3});
  const NodeId d = *g.cumsum(x, 1, false);
  const std::vector<NodeId> outputs{*g.reshape(d, {3, 2}), *g.stop_gradient(d),
                                    g.push_node(ops::Custom{d, {x}, nullptr, 0, 4}, {2, 3}, F32, false),
                                    *g.cast(d, F64)};
  backend::ExecutionPlan<float> plan = compile_region(g, outputs);
  const auto cpu = evaluate_many(plan.plan, in.values);
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  backend::ExecutionState<float> state;
  state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  state.slots = backend::Slots<float>(plan.plan.nodes->size());
  std::vector<driver::DevicePtr> placed;
  for (const NodeId id : plan.plan.output_node_ids) {
    state.slots[id] = nan_buffer(plan, 6);
    placed.push_back(state.slots[id]->address());
  }
  const auto run = backend::execute_device_program(plan.plan, in.values, context_of(plan), state.slots,
                                                   state.pool, {}, false);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->has_value());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NodeId id = plan.plan.output_node_ids[i];
    SCOPED_TRACE(debug_string((*plan.plan.nodes)[id].op));
    ASSERT_TRUE(state.slots[id].has_value());
    EXPECT_EQ(state.slots[id]->address(), placed[i]);
    EXPECT_TRUE(values_agree((*cpu)[i], *backend::host_tensor(plan.plan, id, *state.slots[id]->read()),
                             Agreement::Exact));
  }
  // The cumulative sum's buffer is in the pool, not in its slot.
  EXPECT_FALSE(state.slots[first_node_of<ops::CumSum>(plan.plan)].has_value());
  EXPECT_EQ(state.pool.free.at(6).size(), 2u);  // x and the cumulative sum
}

TEST_F(DirectRuns, PreparationChecksTheInputsFirstThenReplacesASlotVectorOfAnotherLength) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {4});
  backend::ExecutionPlan<float> plan = compile_region(g, {*g.cumsum(x, 0, false), *g.sum(x)});
  backend::BufferPool<float> pool;
  pool.budget = std::numeric_limits<std::uint64_t>::max();
  backend::Slots<float> slots;
  slots.push_back(nan_buffer(plan, 5));
  const driver::DevicePtr stale = slots[0]->address();
  // A missing input: nothing changes, the old vector stays as it was.
  EXPECT_EQ(backend::execute_device_program(plan.plan, {}, context_of(plan), slots, pool, {}, true).error(),
            "missing input \"x\"");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]->address(), stale);
  binding_->reset_counters();
  const auto run =
      backend::execute_device_program(plan.plan, in.values, context_of(plan), slots, pool, {}, true);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(slots.size(), plan.plan.nodes->size());
  // The old buffer was freed, not pooled (the pool keeps whatever it is given).
  EXPECT_EQ(binding_->counters().frees, 1u);
  EXPECT_FALSE(pool.free.contains(5));
  const auto cpu = evaluate_many(plan.plan, in.values);
  EXPECT_TRUE(values_agree((*cpu)[0], **run, Agreement::Exact));
}

// A retained input whose slot holds a buffer is neither uploaded nor released; one whose
// slot is empty is uploaded and then kept; the others go back to the pool after their
// last use.
TEST_F(DirectRuns, RetainedInputsStayResident) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {3});
  const NodeId w = in("w", {3});
  backend::ExecutionPlan<float> plan = compile_region(g, {*g.cumsum(*g.mul(x, w), 0, false), *g.sum(w)});
  const NodeId xi = *input_node_id(plan, "x");
  const NodeId wi = *input_node_id(plan, "w");
  backend::BufferPool<float> pool;
  pool.budget = std::numeric_limits<std::uint64_t>::max();
  backend::Slots<float> slots;
  const backend::RetainedInputs retained{"w"};
  const auto run = [&](std::vector<double> xs, std::vector<double> ws) {
    return backend::execute_device_program(plan.plan,
                                           inputs({{"x", value({3}, xs, F32)}, {"w", value({3}, ws, F32)}}),
                                           context_of(plan), slots, pool, retained, true);
  };
  binding_->reset_counters();
  expect_tensor(run({1, 2, 3}, {1, 10, 100})->value(), F32, {3}, {1, 21, 321});
  EXPECT_EQ(binding_->counters().uploads, 2u);
  ASSERT_TRUE(slots[wi].has_value());
  EXPECT_FALSE(slots[xi].has_value());
  const driver::DevicePtr resident = slots[wi]->address();
  binding_->reset_counters();
  // The new host value of w is not uploaded: the resident one serves.
  expect_tensor(run({1, 1, 1}, {7, 7, 7})->value(), F32, {3}, {1, 11, 111});
  EXPECT_EQ(binding_->counters().uploads, 1u);
  EXPECT_EQ(slots[wi]->address(), resident);
}

// A readback of an output whose slot ended empty: here the plan is told that a member of
// a fused region, which never gets a buffer, is its output.
TEST_F(DirectRuns, AnOutputWithoutABufferIsReported) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {3});
  backend::ExecutionPlan<float> plan =
      compile_region(g, {*g.tanh(*g.add(*g.mul(x, x), g.scalar_constant(1.0))), *g.sum(x)});
  TensorExecutionPlan altered = plan.plan;
  altered.output_node_id = first_node_of<ops::Add>(plan.plan);
  backend::BufferPool<float> pool;
  backend::Slots<float> slots;
  EXPECT_EQ(
      backend::execute_device_program(altered, in.values, context_of(plan), slots, pool, {}, true).error(),
      "CUDA device program output is missing");
}

}  // namespace interpreter_runs_test_local
}  // namespace morvex::cuda::emulation
