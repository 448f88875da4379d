// Scans as device loops on the emulated device, against the CPU evaluator: every scan body
// of the case table (an element-wise chain, an output broadcast from the carry onto more
// lanes, a packed pair of halves, a recurrent cell) at spans 0 to 100, in float32 and
// float64, each program run twice (the second time over recycled buffers filled with
// NaN). Then what a run does on the device: one launch per scan whichever of its two
// nodes comes first, the other result filed for the other node, and a result nobody
// takes freed with the run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_scan_loop_cases.hpp"
#include "loop_runs_fixture.hpp"
#include "support/format.hpp"

namespace morvex::cuda::emulation {
namespace scan_loops_test_local {

using namespace cuda_scan_loop_cases;
using testing::execution_path;
using text::scan_uses_packed_halves;

class ScanDeviceLoops : public testing::LoopRunsTest {
 protected:
  // Two runs of the compiled program (the second over recycled buffers filled with NaN)
  // against the CPU evaluator.
  ::testing::AssertionResult agrees(const LoopProgram& program, TensorDType t) {
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program.graph, program.outputs, t);
    if (!executable) return ::testing::AssertionFailure() << "compilation failed: " << executable.error();
    if (execution_path(*executable) != "interpreter") return ::testing::AssertionFailure() << "took a fast path";
    return matches_cpu(*executable, program.values);
  }
};

TEST_F(ScanDeviceLoops, EveryBodyAgreesWithTheCpuEvaluator) {
  for (const TensorDType t : {F32, F64}) {
    for (const ScanCase& c : scan_cases()) {
      for (const Form form : {Form::Forward, Form::Vjp, Form::VjpJvp}) {
        // A packed pair's reverse mode runs from the host (its gradient plans slice).
        if (form != Form::Forward && scan_uses_packed_halves(scan_plan(c, 1, t))) continue;
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        EXPECT_TRUE(agrees(scan_program(c, form, t), t));
      }
    }
  }
}

// The two nodes of one scan over `c` (span 6) pushed in the order `targets` gives, the
// first one's id the group; both are outputs of the program unless `only` names one.
struct ScanGroupProgram {
  LoopProgram program;
  std::vector<NodeId> nodes;
};
ScanGroupProgram scan_group(const ScanCase& c, std::vector<TensorScanTarget> targets,
                            std::optional<TensorScanTarget> only = std::nullopt) {
  ScanGroupProgram made;
  LoopProgram& program = made.program;
  TensorIr& g = program.graph;
  program.values.insert_or_assign("c0", sampled(1, c.carry, -1.0, 1.0, F32));
  const NodeId c0 = input(g, "c0", c.carry, F32);
  std::vector<CaptureBinding> captures;
  std::uint64_t seed = 2;
  for (const auto& [name, shape] : c.captures) {
    program.values.insert_or_assign(name, sampled(seed++, shape, -0.5, 0.5, F32));
    captures.emplace_back(name, input(g, name, shape, F32));
  }
  const auto plan = std::make_shared<const TensorScanExecutionPlan>(scan_plan(c, 6, F32));
  const NodeId group = g.node_count();
  for (const TensorScanTarget target : targets) {
    const Shape shape = target == TensorScanTarget::Carry ? plan->carry_shape().value() : plan->output_shape().value();
    made.nodes.push_back(
        g.push_node(ops::Region{Boxed(RegionNode{region::Scan{c0, plan, target, group}, captures, {}})}, shape, F32, false));
  }
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (!only || targets[k] == *only) program.outputs.push_back(made.nodes[k]);
  }
  return made;
}

TEST_F(ScanDeviceLoops, AScanIsOneLaunchWhicheverOfItsNodesComesFirst) {
  using enum TensorScanTarget;
  const ScanCase& broadcast = scan_cases()[1];
  for (const auto& targets : {std::vector{Carry, Outputs}, std::vector{Outputs, Carry}}) {
    SCOPED_TRACE(targets.front() == Carry ? "carry first" : "outputs first");
    const ScanGroupProgram made = scan_group(broadcast, targets);
    EXPECT_TRUE(agrees(made.program, F32));
    Result<compiler::MorvexMultiOutputExecutable> executable =
        compiled(made.program.graph, made.program.outputs, F32);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    binding_->reset_counters();
    ASSERT_TRUE(compiler::execute(*executable, made.program.values).has_value());
    const EmulationCounters counters = binding_->counters();
    const TensorExecutionPlan& plan = testing::typed_plan<float>(*executable).plan;
    std::size_t launches = 0;
    for (NodeId id = 0; id < plan.nodes->size(); ++id) launches += counters.launches_of(text::node_kernel_name(id));
    EXPECT_EQ(launches, 1u);
  }
}

// With only the stacked outputs asked for, the final carry stays filed until the run ends
// and goes back to the device then, not to the pool.
TEST_F(ScanDeviceLoops, AResultNobodyTakesIsFreedWithTheRun) {
  using enum TensorScanTarget;
  const ScanGroupProgram made = scan_group(scan_cases()[0], {Carry, Outputs}, Outputs);
  EXPECT_TRUE(agrees(made.program, F32));
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(made.program.graph, made.program.outputs, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  ASSERT_TRUE(plan.state->with([](backend::ExecutionState<float>& state) {
    state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  }));
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(*executable, made.program.values).has_value());
  // Every buffer handed back is pooled, so the one buffer freed is the filed final carry.
  EXPECT_EQ(binding_->counters().frees, 1u);
}

// The recurrent cell's gradient on the device against float64 central differences of its
// forward scan on the device: the loss is the sum of every result weighted by the
// cotangents the reverse-mode program seeds it with.
TEST_F(ScanDeviceLoops, ARecurrentCellsGradientMatchesCentralDifferences) {
  ScanCase cell = scan_cases()[3];
  cell.spans = {10};
  const LoopProgram forward = scan_program(cell, Form::Forward, F64);
  const LoopProgram reverse = scan_program(cell, Form::Vjp, F64);
  Result<compiler::MorvexMultiOutputExecutable> run_forward = compiled(forward.graph, forward.outputs, F64);
  Result<compiler::MorvexMultiOutputExecutable> run_reverse = compiled(reverse.graph, reverse.outputs, F64);
  ASSERT_TRUE(run_forward.has_value()) << run_forward.error();
  ASSERT_TRUE(run_reverse.has_value()) << run_reverse.error();
  const std::vector<DynamicTensor> gradients = compiler::execute(*run_reverse, reverse.values).value();
  const auto loss = [&](const TensorInputs& values) {
    const std::vector<DynamicTensor> results = compiler::execute(*run_forward, values).value();
    double total = 0.0;
    for (std::size_t k = 0; k < results.size(); ++k) {
      const std::vector<double> result = results[k].storage.to_vec();
      const std::vector<double> weight = reverse.values.at("g" + std::to_string(k)).storage.to_vec();
      for (std::size_t j = 0; j < result.size(); ++j) total += result[j] * weight[j];
    }
    return total;
  };
  // Gradients in the order "c0", "W", "U", "b".
  const std::vector<std::string> names{"c0", "W", "U", "b"};
  constexpr double h = 1e-6;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::vector<double> gradient = gradients[n].storage.to_vec();
    for (std::size_t j = 0; j < gradient.size(); ++j) {
      SCOPED_TRACE(format("{}[{}]", names[n], j));
      TensorInputs up = forward.values;
      TensorInputs down = forward.values;
      std::vector<double> values = forward.values.at(names[n]).storage.to_vec();
      const Shape& shape = forward.values.at(names[n]).shape;
      values[j] += h;
      up.insert_or_assign(names[n], value(shape, values, F64));
      values[j] -= 2 * h;
      down.insert_or_assign(names[n], value(shape, values, F64));
      const double difference = (loss(up) - loss(down)) / (2 * h);
      EXPECT_NEAR(gradient[j], difference, 1e-6 * (1.0 + std::abs(difference)));
    }
  }
}

// Every gradient of a scan (its carry and three captures) comes from one launch of the
// group's kernel; the other members take theirs from the run's cache.
TEST_F(ScanDeviceLoops, AReverseModeGroupIsOneLaunch) {
  ScanCase cell = scan_cases()[3];
  cell.spans = {6};
  const LoopProgram program = scan_program(cell, Form::Vjp, F32);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program.graph, program.outputs, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(*executable, program.values).has_value());
  const EmulationCounters counters = binding_->counters();
  const TensorExecutionPlan& plan = testing::typed_plan<float>(*executable).plan;
  std::size_t members = 0;
  std::size_t launches = 0;
  for (NodeId id = 0; id < plan.nodes->size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&(*plan.nodes)[id].op);
    if (region == nullptr || region->node->code() != RegionKindCode::ScanVjp) continue;
    ++members;
    launches += counters.launches_of(text::node_kernel_name(id));
  }
  EXPECT_EQ(members, 4u);
  EXPECT_EQ(launches, 1u);
}

// A group of one member (one gradient asked for: the carry's or one capture's) runs the
// single-target kernel, for every body whose reverse mode lowers, at a span that
// checkpoints the recurrent cell's tape (6 steps: blocks of 3) and one that does not.
TEST_F(ScanDeviceLoops, AOneMemberGroupAgreesWithTheCpuEvaluator) {
  for (const TensorDType t : {F32, F64}) {
    for (const ScanCase& c : scan_cases()) {
      if (scan_uses_packed_halves(scan_plan(c, 1, t))) continue;
      std::vector<std::string> names{"c0"};
      for (const auto& [name, shape] : c.captures) names.push_back(name);
      for (const std::string& name : names) {
        SCOPED_TRACE(format("{}, gradient of {}, {}", c.name, name, t == F32 ? "float32" : "float64"));
        ScanCase one = c;
        one.spans = {1, 6};
        LoopProgram forward = scan_program(one, Form::Forward, t);
        std::uint64_t seed = 50;
        const LoopProgram program = reverse_form(std::move(forward), {name}, seed, Form::Vjp, t);
        EXPECT_TRUE(agrees(program, t));
        Result<compiler::MorvexMultiOutputExecutable> executable =
            compiled(program.graph, program.outputs, t);
        ASSERT_TRUE(executable.has_value()) << executable.error();
        const TensorExecutionPlan& plan = compiler::compiled_plan(executable->plan);
        const std::string text = text::program_source(plan, {}).value();
        EXPECT_NE(text.find("float* carry_tape, float* out, unsigned long long carry_count"),
                  std::string::npos);
        EXPECT_EQ(text.find("float* out_0"), std::string::npos);
      }
    }
  }
}

// Forward over reverse of the recurrent cell over 100 steps: one launch for the group of
// its four gradient tangents, two checkpointed tapes (20 slots of 6 lanes: the carries and
// their tangents) given back to the pool after it.
TEST_F(ScanDeviceLoops, AForwardOverReverseGroupIsOneLaunchWithTwoTapes) {
  ScanCase cell = scan_cases()[3];
  cell.spans = {100};
  const LoopProgram program = scan_program(cell, Form::VjpJvp, F64);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program.graph, program.outputs, F64);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<double>& typed = testing::typed_plan<double>(*executable);
  ASSERT_TRUE(typed.state->with([](backend::ExecutionState<double>& state) {
    state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  }));
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(*executable, program.values).has_value());
  const EmulationCounters counters = binding_->counters();
  std::size_t members = 0;
  std::size_t launches = 0;
  for (NodeId id = 0; id < typed.plan.nodes->size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&(*typed.plan.nodes)[id].op);
    if (region == nullptr || region->node->code() != RegionKindCode::ScanVjpJvp) continue;
    ++members;
    launches += counters.launches_of(text::node_kernel_name(id));
  }
  EXPECT_EQ(members, 4u);
  EXPECT_EQ(launches, 1u);
  ASSERT_TRUE(typed.state->with([](backend::ExecutionState<double>& state) {
    ASSERT_TRUE(state.pool.free.contains(120));
    EXPECT_EQ(state.pool.free.at(120).size(), 2u);
  }));
}

}  // namespace scan_loops_test_local
}  // namespace morvex::cuda::emulation
