// Counted loops as device loops on the emulated device, against the CPU evaluator: every
// loop body of the case table as the loop itself, its forward mode, its reverse mode (a
// group of the carry and every capture) and its forward over reverse, at the trip counts
// of the table, in float32 and float64, each program run twice (the second time over
// recycled buffers filled with NaN). Then what a run does on the device: one launch per
// loop node and one per reverse-mode group with at most one reduction per member, the
// tape's size, checkpointing exactly when every capture has the carry's shape, and the
// tapes back in the pool after their launch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/device_loops/fori_launch.hpp"
#include "cuda/backend/device_loops/fori_nodes.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "host_compiler.hpp"
#include "loop_runs_fixture.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::cuda::emulation {
namespace fori_loops_test_local {

using namespace cuda_fori_loop_cases;
using testing::execution_path;

class ForiDeviceLoops : public testing::LoopRunsTest {
 protected:
  ::testing::AssertionResult agrees(const LoopProgram& program, TensorDType t) {
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, t);
    if (!executable) return ::testing::AssertionFailure() << "compilation failed: " << executable.error();
    return agrees(program, *executable);
  }

  // Two runs of the compiled program (the second over recycled buffers filled with NaN)
  // against the CPU evaluator.
  ::testing::AssertionResult agrees(const LoopProgram& program,
                                    const compiler::MorvexMultiOutputExecutable& executable) {
    if (execution_path(executable) != "interpreter")
      return ::testing::AssertionFailure() << "took a fast path";
    return matches_cpu(executable, program.values);
  }
};

TEST_F(ForiDeviceLoops, EveryFormOfEveryBodyAgreesWithTheCpuEvaluator) {
  for (const TensorDType t : {F32, F64}) {
    for (const LoopCase& c : loop_cases()) {
      for (const Form form : differential_forms(c)) {
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        EXPECT_TRUE(agrees(loop_program(c, form, t), t));
      }
    }
  }
}

// ---- what a run does on the device -----------------------------------------------------------

// The ForiVjp nodes of a plan, in id order.
std::vector<NodeId> fori_vjp_nodes(const TensorExecutionPlan& plan) {
  std::vector<NodeId> ids;
  for (NodeId id = 0; id < plan.nodes->size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&(*plan.nodes)[id].op);
    if (region != nullptr && region->node->code() == RegionKindCode::ForiVjp) ids.push_back(id);
  }
  return ids;
}

// Launches of kernels whose name starts with `prefix`.
std::size_t launches_starting(const EmulationCounters& counters, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& [name, launches] : counters.launches) count += name.starts_with(prefix) ? launches : 0;
  return count;
}

// One span of a case, as its own program.
LoopCase with_span(const LoopCase& c, std::size_t span) {
  LoopCase one = c;
  one.spans = {span};
  return one;
}

TEST_F(ForiDeviceLoops, AGroupOfThreeTargetsIsOneLoopLaunchAndItsTapeIsPooledAfterIt) {
  struct Case {
    const LoopCase& loop;
    bool checkpointed;
  };
  for (const Case& c : {Case{loop_cases()[0], false}, Case{carry_shaped_case(), true}}) {
    SCOPED_TRACE(c.loop.name);
    const LoopProgram program = loop_program(with_span(c.loop, 10), Form::Vjp, F32);
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F32);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
    const std::vector<NodeId> members = fori_vjp_nodes(plan.plan);
    ASSERT_EQ(members.size(), c.loop.captures.size() + 1);
    // Every buffer handed back is kept, so the pool shows what the run gave back.
    ASSERT_TRUE(plan.state->with([](backend::ExecutionState<float>& state) {
      state.pool.budget = std::numeric_limits<std::uint64_t>::max();
    }));
    binding_->reset_counters();
    ASSERT_TRUE(compiler::execute(*executable, program.values).has_value());
    const EmulationCounters counters = binding_->counters();
    const std::string producer = text::node_kernel_name(members.front());
    std::size_t loop_launches = 0;
    for (const NodeId member : members) loop_launches += counters.launches_of(text::node_kernel_name(member));
    EXPECT_EQ(loop_launches, 1u);
    EXPECT_EQ(counters.launches_of(producer), 1u);
    // One reduction for each capture smaller than the carry ([1, 3] and []), none for the
    // carry or a capture of its shape.
    EXPECT_EQ(launches_starting(counters, producer + "_capture_"), c.checkpointed ? 0u : 2u);
    // Ten steps keep 11 carries of 6 elements, or 7 with checkpoints (block 4).
    const std::size_t tape = (c.checkpointed ? 7 : 11) * 6;
    ASSERT_TRUE(plan.state->with([&](backend::ExecutionState<float>& state) {
      EXPECT_TRUE(state.pool.free.contains(tape)) << tape;
      EXPECT_FALSE(state.pool.free.contains(c.checkpointed ? 66 : 42));
    }));
    const std::string text = text::program_source(plan.plan, {}).value();
    EXPECT_EQ(text.find("unsigned long long block_start") != std::string::npos, c.checkpointed);
  }
}

TEST_F(ForiDeviceLoops, ForwardOverReverseTakesTwoTapesAndGivesBothBack) {
  const LoopProgram program = loop_program(with_span(carry_shaped_case(), 100), Form::VjpJvp, F64);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F64);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<double>& plan = testing::typed_plan<double>(*executable);
  ASSERT_TRUE(plan.state->with([](backend::ExecutionState<double>& state) {
    state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  }));
  ASSERT_TRUE(compiler::execute(*executable, program.values).has_value());
  // 100 steps with checkpoints: 20 slots of 6 elements, one tape for the carries and one
  // for their tangents, for each of the two ForiVjpJvp nodes (the carry and w); the second
  // node reuses the first node's pair.
  ASSERT_TRUE(plan.state->with([](backend::ExecutionState<double>& state) {
    ASSERT_TRUE(state.pool.free.contains(120));
    EXPECT_EQ(state.pool.free.at(120).size(), 2u);
  }));
}

// A kernel whose registers allow fewer than 1024 threads a block (the device reports its
// limit, here 96 for every loop kernel) runs in blocks of that size over the whole carry.
TEST_F(ForiDeviceLoops, LoopKernelsLaunchWithinTheirThreadLimit) {
  for (const Form form : {Form::Forward, Form::Vjp}) {
    SCOPED_TRACE(form_name(form));
    const LoopProgram program = loop_program(register_heavy_case(), form, F32);
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F32);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    const TensorExecutionPlan& plan = testing::typed_plan<float>(*executable).plan;
    for (NodeId id = 0; id < plan.nodes->size(); ++id) {
      if (std::holds_alternative<ops::Region>((*plan.nodes)[id].op)) {
        binding_->set_function_limits(text::node_kernel_name(id),
                                      FunctionLimits{.max_threads_per_block = 96});
      }
    }
    EXPECT_TRUE(agrees(program, *executable));
  }
}

// The two forms of a capture-gradient reduction meet at 256 lanes per capture element:
// one thread per element below, one block of 256 threads per element from there on.
TEST_F(ForiDeviceLoops, ReductionsChangeFormAtTwoHundredFiftySixLanesPerElement) {
  for (const std::size_t lanes : {255, 256}) {
    SCOPED_TRACE(lanes);
    const LoopCase scalar{"scalar capture",
                          {lanes},
                          {{"s", {}}},
                          [lanes](TensorIr& g, TensorDType t) {
                            const NodeId c = body_input(g, "c", {lanes}, t);
                            return *g.mul(*g.sin(c), body_input(g, "s", {}, t));
                          },
                          {3}};
    const LoopProgram program = loop_program(scalar, Form::Vjp, F64);
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F64);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    EXPECT_TRUE(agrees(program, *executable));
    const std::string text = text::program_source(testing::typed_plan<double>(*executable).plan, {}).value();
    EXPECT_EQ(text.find("__shared__ double partial[256];\n    double value = 0.0;") != std::string::npos,
              lanes == 256);
  }
}

// A loop node whose slot already holds a buffer writes its value there and takes none.
TEST_F(ForiDeviceLoops, ALoopNodeWritesIntoTheBufferAlreadyInItsSlot) {
  const LoopProgram program = loop_program(with_span(loop_cases()[0], 4), Form::Forward, F32);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  const NodeList& nodes = *plan.plan.nodes;
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  backend::Slots<float> slots(nodes.size());
  backend::BufferPool<float> pool;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (const auto* input = std::get_if<ops::Input>(&nodes[id].op)) {
      const std::vector<double> values = program.values.at(input->name).storage.to_vec();
      slots[id] = driver::DeviceBuffer<float>::allocate(stream, values.size()).value();
      ASSERT_TRUE(slots[id]->upload(std::vector<float>(values.begin(), values.end())));
    }
  }
  const NodeId loop = program.outputs.at(0);
  slots[loop] = driver::DeviceBuffer<float>::allocate(stream, 6).value();
  const driver::DevicePtr before = slots[loop]->address();
  backend::ForiVjpCache<float> cache;
  backend::ScanCache<float> scans;
  backend::ScanVjpCache<float> scan_vjp;
  backend::ScanVjpJvpCache<float> scan_vjp_jvp;
  backend::LoopNodeRun<float> run{plan.plan, stream, *plan.module, slots, pool, cache, scans, scan_vjp, scan_vjp_jvp};
  binding_->reset_counters();
  ASSERT_TRUE(backend::run_fori_loop(run, loop, *std::get<ops::Region>(nodes[loop].op).node, 6).has_value());
  EXPECT_EQ(slots[loop]->address(), before);
  EXPECT_EQ(binding_->counters().allocations, 0u);
  EXPECT_EQ(binding_->counters().launches_of(text::node_kernel_name(loop)), 1u);
}

// A group filed by its producer whose run fails before the last member's turn: what was
// filed is freed with the run, and the next run computes the group again.
TEST_F(ForiDeviceLoops, AFailureBetweenProducerAndConsumerFreesTheFiledResult) {
  const LoopCase c = with_span(loop_cases()[0], 6);
  const auto loop = std::make_shared<const TensorForiExecutionPlan>(loop_plan(c, 6, F32));
  TensorIr g;
  TensorInputs values;
  const auto add_input = [&](const std::string& name, const Shape& shape, std::uint64_t seed) {
    values.insert_or_assign(name, sampled(seed, shape, -0.5, 0.5, F32));
    return input(g, name, shape, F32);
  };
  const NodeId carry = add_input("c0", {2, 3}, 1);
  const NodeId cotangent = add_input("g", {2, 3}, 2);
  const std::vector<CaptureBinding> captures{{"s", add_input("s", {}, 3)}, {"w", add_input("w", {1, 3}, 4)}};
  const NodeId producer =
      regions::fori_vjp(g, carry, cotangent, *loop, captures, TensorForiVjpTarget::carry(), 77).value();
  const NodeId between = *g.exp(add_input("x", {5}, 5));
  const NodeId consumer =
      regions::fori_vjp(g, carry, cotangent, *loop, captures, TensorForiVjpTarget::capture("w"), 77).value();
  const LoopProgram program{std::move(g), {producer, between, consumer}, std::move(values)};
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  ASSERT_TRUE(plan.state->with([](backend::ExecutionState<float>& state) {
    state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  }));
  // Launches: the group's kernel, w's reduction, then exp, which fails.
  binding_->reset_counters();
  binding_->set_faults({.launch_at = 3});
  const auto failed = compiler::execute(*executable, program.values);
  binding_->set_faults({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "failed to launch CUDA node exp: CUDA_ERROR_INVALID_VALUE: invalid argument (injected "
            "failure)");
  // The filed result of w is the one buffer freed (the pool keeps everything else).
  EXPECT_EQ(binding_->counters().frees, 1u);
  binding_->reset_counters();
  EXPECT_TRUE(agrees(program, F32));
  EXPECT_EQ(binding_->counters().launches_of(text::node_kernel_name(producer)), 2u);  // two agreeing runs
}

// The group step's refusals, through the interpreter's counted-loop case itself.
TEST_F(ForiDeviceLoops, MembersFindTheirGroupsResultOrRefuse) {
  const LoopProgram program = loop_program(with_span(loop_cases()[0], 4), Form::Vjp, F32);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  const std::vector<NodeId> members = fori_vjp_nodes(plan.plan);
  ASSERT_EQ(members.size(), 3u);
  const NodeId consumer = members[1];
  const RegionNode& region = *std::get<ops::Region>((*plan.plan.nodes)[consumer].op).node;
  const NodeId group = std::get<region::ForiVjp>(region.kind).group;
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  backend::Slots<float> slots(plan.plan.nodes->size());
  backend::BufferPool<float> pool;
  backend::ForiVjpCache<float> cache;
  backend::ScanCache<float> scans;
  backend::ScanVjpCache<float> scan_vjp;
  backend::ScanVjpJvpCache<float> scan_vjp_jvp;
  backend::LoopNodeRun<float> run{plan.plan, stream, *plan.module, slots, pool, cache, scans, scan_vjp, scan_vjp_jvp};
  const std::uint64_t count = element_count((*plan.plan.nodes)[consumer].shape).value();
  EXPECT_EQ(backend::run_fori_loop(run, consumer, region, count).error(),
            format("CUDA Fori VJP group {} reached node {} before its producer", group, consumer));
  cache[group].results.emplace(members[2], driver::DeviceBuffer<float>::allocate(stream, 1).value());
  EXPECT_EQ(backend::run_fori_loop(run, consumer, region, count).error(),
            format("CUDA Fori VJP group {} has no cached result for node {}", group, consumer));
  cache[group].results.emplace(consumer, driver::DeviceBuffer<float>::allocate(stream, count).value());
  slots[consumer] = driver::DeviceBuffer<float>::allocate(stream, count).value();
  EXPECT_EQ(backend::run_fori_loop(run, consumer, region, count).error(),
            format("CUDA Fori VJP node {} unexpectedly owns a result buffer before cache reuse", consumer));
  // The cache kept the other member's result; the filed one of the consumer is gone.
  EXPECT_EQ(cache.at(group).results.size(), 1u);
  // With its slot free the consumer takes its result, and the last one empties the entry.
  slots[consumer].reset();
  cache[group].results.emplace(consumer, driver::DeviceBuffer<float>::allocate(stream, count).value());
  ASSERT_TRUE(backend::run_fori_loop(run, consumer, region, count).has_value());
  EXPECT_TRUE(slots[consumer].has_value());
  const RegionNode& last = *std::get<ops::Region>((*plan.plan.nodes)[members[2]].op).node;
  ASSERT_TRUE(backend::run_fori_loop(run, members[2], last, 1).has_value());
  EXPECT_FALSE(cache.contains(group));
}

TEST_F(ForiDeviceLoops, AOneMemberGroupRunsTheOneTargetKernelAndFilesNothing) {
  // A loop without captures: its reverse mode has the carry's cotangent alone.
  const LoopCase plain{"no captures",
                       {2, 3},
                       {},
                       [](TensorIr& g, TensorDType t) {
                         return *g.mul(*g.sin(body_input(g, "c", {2, 3}, t)), g.scalar_constant(0.75));
                       },
                       {0, 5, 100}};
  const LoopProgram program = loop_program(plain, Form::Vjp, F32);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  EXPECT_TRUE(agrees(program, *executable));
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  const std::vector<NodeId> members = fori_vjp_nodes(plan.plan);
  ASSERT_EQ(members.size(), 3u);  // three loops, each its own group
  const std::string text = text::program_source(plan.plan, {}).value();
  EXPECT_EQ(text.find("out_0"), std::string::npos);
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(*executable, program.values).has_value());
  for (const NodeId member : members) {
    EXPECT_EQ(binding_->counters().launches_of(text::node_kernel_name(member)), 1u) << member;
  }
}

// ---- the launch's arguments ---------------------------------------------------------------------

class ForiLaunchArguments : public testing::EmulationTest {};

TEST_F(ForiLaunchArguments, TheParameterListOrderWithTheCountOfTheCarrysBuffer) {
  // Slots 0 to 4: captures a and b, the tangent of a, the carry and its tangent.
  backend::Slots<float> slots;
  for (const std::size_t len : {3, 1, 3, 6, 6}) slots.emplace_back(zeros<float>(len));
  driver::DeviceBuffer<float> out = zeros<float>(6);
  const std::vector<CaptureBinding> captures{{"a", 0}, {"b", 1}};
  const std::vector<CaptureBinding> tangents{{"a", 2}};
  backend::LoopWrites<float> writes;
  writes.outputs.push_back(&out);
  const backend::LoopOperands operands{
      .carry = 3, .carry_tangent = 4, .captures = captures, .tangent_captures = tangents};
  const driver::KernelArgs args =
      backend::fori_kernel_arguments<float>(text::ForiKernel::Jvp, operands, writes, slots).value();
  std::vector<std::uint64_t> got;
  for (const driver::KernelArgs::Arg& arg : args.args()) got.push_back(arg.value.u64);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{slots[0]->address(), slots[1]->address(), slots[2]->address(),
                                             slots[3]->address(), slots[4]->address(), out.address(), 6}));
  EXPECT_EQ(args.args().back().kind, driver::KernelArgs::Kind::U64);
  // Operands are looked up among the slots below the loop node only.
  const std::span<const backend::Slot<float>> below = std::span<const backend::Slot<float>>(slots).first(4);
  EXPECT_EQ(backend::fori_kernel_arguments<float>(text::ForiKernel::Jvp, operands, writes, below).error(),
            "CUDA operand node 4 is missing its buffer");
}

// ---- the tape fragments, step by step ---------------------------------------------------------

// A host function that runs the forward fragment of a loop from lower = 5 over `span` steps
// of carry = carry * 0.5 + index (and tangent = tangent * 0.5 + carry), then the reverse
// loop with the restore fragment, writing what it restores at each step into `restored`
// (and `restored_tangent`), and the final values after the last entry.
std::string tape_function(const std::string& name, std::size_t span, std::optional<std::size_t> block,
                          bool tangent) {
  constexpr std::size_t kFirst = 5;
  const text::LoopTapeSource source = text::loop_tape_source(
      kFirst, kFirst + span, "count", "carry * 0.5f + loop_index",
      tangent ? std::optional<std::string_view>("carry_tangent * 0.5f + carry") : std::nullopt, block);
  std::string text = format(
      "extern \"C\" __attribute__((visibility(\"default\"))) void {}(float* restored, float* "
      "restored_tangent, float* carry_tape, float* carry_tangent_tape, unsigned long long "
      "count) {\n",
      name);
  text += "unsigned long long index = 0ULL;\nfloat carry = 1.0f;\nfloat carry_tangent = -1.0f;\n";
  text += source.forward;
  text += format("restored[{}] = carry; restored_tangent[{}] = carry_tangent;\n", span, span);
  text += format("for (unsigned long long reverse = {}ULL; reverse > {}ULL; --reverse) {\n", kFirst + span,
                 kFirst);
  text += "unsigned long long step = reverse - 1ULL;\nfloat loop_index = (float)step;\n";
  text += source.restore;
  text += format("\nrestored[step - {}ULL] = carry; restored_tangent[step - {}ULL] = carry_tangent;\n}\n}\n",
                 kFirst, kFirst);
  return text;
}

// The fragments need no thread of a device: they are compiled as host functions (the
// kernels that hold them compile through NVRTC in the suites above) and run on tapes of
// exactly their slot count, followed by guard values that must stay untouched.
TEST(ForiCarryTapes, TheTapeRestoresEveryStepsCarryOverTwoHundredSpans) {
  struct Run {
    std::size_t span;
    std::optional<std::size_t> block;
    bool tangent;
    std::string name() const {
      return format("tape_{}_{}_{}", span, block.value_or(0), tangent ? "tangent" : "carry");
    }
  };
  std::vector<Run> runs;
  for (std::size_t span = 0; span <= 200; ++span) {
    runs.push_back({span, std::nullopt, false});
    // The square-root block where checkpointing pays, and blocks of 2 and 3 below it.
    if (const std::optional<std::size_t> block = checkpoint_block_size(span)) {
      runs.push_back({span, block, false});
    } else if (span >= 2) {
      runs.push_back({span, span % 2 == 0 ? 2 : 3, false});
    }
  }
  for (const std::size_t span : {0, 1, 5, 6, 10, 37, 100, 200}) {
    runs.push_back({span, std::nullopt, true});
    if (const std::optional<std::size_t> block = checkpoint_block_size(span))
      runs.push_back({span, block, true});
  }
  std::string program;
  for (const Run& run : runs) program += tape_function(run.name(), run.span, run.block, run.tangent);
  const Result<std::string> path = host_shared_object(program);
  ASSERT_TRUE(path.has_value()) << path.error();
  void* library = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using TapeFunction = void (*)(float*, float*, float*, float*, unsigned long long);
  constexpr float kGuard = -12345.0f;
  constexpr std::size_t kGuards = 8;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name());
    const auto function = reinterpret_cast<TapeFunction>(::dlsym(library, run.name().c_str()));
    ASSERT_NE(function, nullptr);
    const std::size_t slots = text::loop_tape_states(5, 5 + run.span, run.block).value();
    std::vector<float> restored(run.span + 1), restored_tangent(run.span + 1);
    std::vector<float> tape(slots + kGuards, kGuard), tangent_tape(slots + kGuards, kGuard);
    function(restored.data(), restored_tangent.data(), tape.data(), tangent_tape.data(), 1);
    std::vector<float> carries{1.0f};
    std::vector<float> tangents{-1.0f};
    for (std::size_t k = 0; k < run.span; ++k) {
      tangents.push_back(tangents.back() * 0.5f + carries.back());
      carries.push_back(carries.back() * 0.5f + static_cast<float>(5 + k));
    }
    EXPECT_EQ(restored, carries);
    if (run.tangent) {
      EXPECT_EQ(restored_tangent, tangents);
    }
    EXPECT_EQ(std::vector<float>(tape.begin() + static_cast<std::ptrdiff_t>(slots), tape.end()),
              std::vector<float>(kGuards, kGuard));
    // A carry-only tape leaves the tangent tape alone altogether.
    const std::size_t tangent_slots = run.tangent ? slots : 0;
    EXPECT_EQ(std::vector<float>(tangent_tape.begin() + static_cast<std::ptrdiff_t>(tangent_slots),
                                 tangent_tape.end()),
              std::vector<float>(tangent_tape.size() - tangent_slots, kGuard));
  }
  ::dlclose(library);
}

// ---- central differences ------------------------------------------------------------------------

// The float64 gradients of sum_k <g_k, loop_k(c0, w, s)> on the device against central
// differences of the loops run by the CPU evaluator.
TEST_F(ForiDeviceLoops, Float64GradientsAgreeWithCentralDifferences) {
  const LoopCase& c = loop_cases()[0];
  const LoopProgram gradients = loop_program(c, Form::Vjp, F64);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(gradients, F64);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const std::vector<DynamicTensor> device = compiler::execute(*executable, gradients.values).value();
  const LoopProgram forward = loop_program(c, Form::Forward, F64);
  const TensorExecutionPlan loops = compile_plan(forward.graph, forward.outputs, false).value().plan;
  const auto loss = [&](const TensorInputs& at) {
    const std::vector<DynamicTensor> outputs = evaluate_many(loops, at).value();
    double total = 0;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const std::vector<double> cotangent = gradients.values.at("g" + std::to_string(k)).storage.to_vec();
      const std::vector<double> carry = outputs[k].storage.to_vec();
      for (std::size_t j = 0; j < carry.size(); ++j) total += cotangent[j] * carry[j];
    }
    return total;
  };
  const std::vector<std::string> names{"c0", "w", "s"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const DynamicTensor& base = forward.values.at(names[i]);
    const std::vector<double> values = base.storage.to_vec();
    const std::vector<double> gradient = device[i].storage.to_vec();
    ASSERT_EQ(gradient.size(), values.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
      constexpr double h = 1e-6;
      const auto moved = [&](double by) {
        TensorInputs at = forward.values;
        std::vector<double> shifted = values;
        shifted[j] += by;
        at.insert_or_assign(names[i], value(base.shape, shifted, F64));
        return loss(at);
      };
      const double difference = (moved(h) - moved(-h)) / (2 * h);
      EXPECT_NEAR(gradient[j], difference, 1e-6 * std::max(1.0, std::abs(difference)))
          << names[i] << "[" << j << "]";
    }
  }
}

}  // namespace fori_loops_test_local
}  // namespace morvex::cuda::emulation
