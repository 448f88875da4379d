// Conditionals on the emulated device: the case programs against the CPU evaluator for
// every predicate value in both precisions, over fresh and reused (NaN-filled) memory;
// the branch run handing the caller's own buffer back, a constant result uploaded once,
// a capture of the wrong length refused before any slot changes, the predicate's
// readback and its refusals, and the loop nodes a run meets: a host-driven loop, which
// runs, and a while loop that never reaches the dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/cond_regions.hpp"
#include "cuda/backend/device_program.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda_cond_cases.hpp"
#include "device_agreement.hpp"
#include "emulated_binding.hpp"
#include "region_checks.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::cuda::emulation {
namespace cond_runs_test_local {

using namespace cuda_cond_cases;
using testing::compile_for_emulation;
using testing::typed_plan;

class CondRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

// The first Cond node of a plan.
NodeId cond_node(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region != nullptr && region->node->code() == RegionKindCode::Cond) return id;
  }
  ADD_FAILURE() << "the plan has no Cond node";
  return 0;
}

TEST_F(CondRuns, TheCasesAgreeWithTheCpuEvaluatorForEveryPredicate) {
  for (const TensorDType dtype : {F32, F64}) {
    for (const CondCase& c : kCondCases) {
      SCOPED_TRACE(format("{}, {}", c.name, dtype == F32 ? "float32" : "float64"));
      Inputs in(dtype);
      const std::vector<NodeId> outputs = c.build(in);
      const auto executable = compile_for_emulation(binding_, in.graph, outputs, dtype == F64);
      EXPECT_EQ(testing::execution_path(executable), "interpreter");
      for (const double predicate : kPredicates) {
        SCOPED_TRACE(format("p = {}", predicate));
        in.values.insert_or_assign("p", value({}, {predicate}, dtype));
        EXPECT_TRUE(testing::device_matches_cpu(*binding_, compiler::compiled_plan(executable.plan),
                                                in.values, testing::poisoned_runs(*binding_, executable)));
      }
    }
  }
}

// A non-finite predicate is refused after its readback; the readback's own failure names
// the node.
TEST_F(CondRuns, ThePredicateIsReadBackAndMustBeFinite) {
  Inputs in(F32);
  const std::vector<NodeId> outputs = kCondCases[0].build(in);
  const auto executable = compile_for_emulation(binding_, in.graph, outputs, false);
  const NodeId cond = cond_node(typed_plan<float>(executable).plan);
  for (const double predicate : {kNaN, kInf, -kInf}) {
    in.values.insert_or_assign("p", value({}, {predicate}, F32));
    EXPECT_EQ(compiler::execute(executable, in.values).error(), "conditional predicate must be finite");
  }
  // The predicate is the first value a run reads back.
  in.values.insert_or_assign("p", value({}, {1.0}, F32));
  binding_->set_faults({.read_at = 1});
  EXPECT_EQ(compiler::execute(executable, in.values).error(),
            format("failed to read CUDA Cond node {} predicate: CUDA_ERROR_INVALID_VALUE: invalid argument "
                   "(injected failure)",
                   cond));
  binding_->set_faults({});
  EXPECT_TRUE(compiler::execute(executable, in.values).has_value());
}

// A branch run returns the buffer it was handed, holding the branch's result: computed
// into it, copied from a capture, or copied from a constant that is uploaded once.
TEST_F(CondRuns, ABranchWritesIntoTheCallersBuffer) {
  struct Expectation {
    std::size_t case_index;
    bool first;  // which branch
    std::vector<double> result;
  };
  for (const auto& [case_index, first, result] :
       {Expectation{1, true, {1.5, -2, 0.25}}, Expectation{1, false, {-0.75, 4, 8}},
        Expectation{2, true, {0.5, -1.25, 3, 2}}}) {
    SCOPED_TRACE(format("{}, {} branch", kCondCases[case_index].name, first ? "first" : "second"));
    Inputs in(F32);
    const std::vector<NodeId> outputs = kCondCases[case_index].build(in);
    const auto executable = compile_for_emulation(binding_, in.graph, outputs, false);
    const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
    const backend::CondBranches<float>& branches = plan.cond_branches.at(cond_node(plan.plan));
    const backend::ExecutionPlan<float>& branch = first ? *branches.first : *branches.second;
    const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
    const driver::DeviceBuffer<float> capture = *driver::DeviceBuffer<float>::allocate(stream, 4);
    ASSERT_TRUE(capture.upload(std::vector<float>{0.5f, -1.25f, 3, 2}).has_value());
    backend::NamedBuffers<float> captures;
    if (case_index == 2) captures.emplace("a", &capture);
    for (int run = 0; run < 2; ++run) {
      driver::DeviceBuffer<float> output = *driver::DeviceBuffer<float>::zeroed(stream, result.size());
      const driver::DevicePtr address = output.address();
      Result<driver::DeviceBuffer<float>> returned =
          backend::execute_region(branch, captures, std::move(output));
      ASSERT_TRUE(returned.has_value()) << returned.error();
      EXPECT_EQ(returned->address(), address);
      const std::vector<float> values = *returned->read();
      EXPECT_EQ(std::vector<double>(values.begin(), values.end()), result);
    }
    // The capture stayed the caller's, and a constant was uploaded by the first run only.
    EXPECT_EQ(*capture.read(), (std::vector<float>{0.5f, -1.25f, 3, 2}));
    if (case_index == 1) {
      EXPECT_EQ(branch.constant_uploads->load(), 1u);
    }
  }
}

// The interpreter checks a branch run's captures before it touches the slots.
TEST_F(CondRuns, ACaptureOfAnotherLengthIsRefusedBeforeAnySlotChanges) {
  Inputs in(F32);
  const std::vector<NodeId> outputs = kCondCases[2].build(in);
  const auto executable = compile_for_emulation(binding_, in.graph, outputs, false);
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  const backend::ExecutionPlan<float>& branch = *plan.cond_branches.at(cond_node(plan.plan)).second;
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  const driver::DeviceBuffer<float> short_capture = *driver::DeviceBuffer<float>::zeroed(stream, 3);
  binding_->reset_counters();
  backend::InterpreterContext<float> context = backend::interpreter_context(branch, stream);
  backend::Slots<float> slots(1);
  backend::BufferPool<float> pool;
  const auto run = [&] {
    return backend::execute_device_program(branch.plan, {}, context, slots, pool, {}, false);
  };
  context.captures.emplace("a", &short_capture);
  EXPECT_EQ(run().error(), "CUDA Cond region capture \"a\" has 3 elements, expected shape [4]");
  context.captures = {{"b", &short_capture}};
  EXPECT_EQ(run().error(), "CUDA Cond region capture \"a\" is not bound");
  // Neither run replaced the slot vector of the wrong length.
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_EQ(binding_->counters().allocations, 0u);
}

// A host-driven loop node runs from the host; a while loop missing from the host loops
// never reaches the dispatch; a Cond node needs its branches.
TEST_F(CondRuns, LoopNodesAndMissingBranchesEndTheRun) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = in("x", {2});
  const auto loop = region_test::shared(TensorWhileExecutionPlan::make(
      region_test::body([](TensorIr& p) {
        return *p.compare(*p.sum(input(p, "c", {2}, F32)), p.scalar_constant(4.0), TensorComparison::Less);
      }),
      region_test::body([](TensorIr& b) { return *b.add(input(b, "c", {2}, F32), b.scalar_constant(1.0)); }),
      "c"));
  const NodeId looped = *regions::while_loop(g, x, *loop, {});
  const auto executable = compile_for_emulation(binding_, g, {looped, *g.sum(x)}, false);
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  ASSERT_EQ(plan.host_loops.size(), 1u);
  const NodeId node = plan.host_loops.begin()->first;
  const auto ran = compiler::execute(executable, in.values);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  EXPECT_TRUE(testing::values_agree((*cpu)[0], (*ran)[0], testing::Agreement::DeviceMath));

  const std::map<NodeId, std::shared_ptr<const backend::HostLoop<float>>> no_loops;
  const std::map<NodeId, backend::CondBranches<float>> no_branches;
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  backend::ExecutionState<float> state;
  backend::InterpreterContext<float> context = backend::interpreter_context(plan, stream);
  context.host_loops = &no_loops;
  EXPECT_EQ(backend::execute_device_program(plan.plan, in.values, context, state.slots, state.pool, {}, false)
                .error(),
            format("CUDA While node {} reached execution without validation", node));

  Inputs conditional(F32);
  const std::vector<NodeId> outputs = kCondCases[0].build(conditional);
  const auto with_cond = compile_for_emulation(binding_, conditional.graph, outputs, false);
  const backend::ExecutionPlan<float>& cond_plan = typed_plan<float>(with_cond);
  backend::InterpreterContext<float> without = backend::interpreter_context(cond_plan, stream);
  without.cond_branches = &no_branches;
  EXPECT_EQ(backend::execute_device_program(cond_plan.plan, conditional.values, without, state.slots,
                                            state.pool, {}, false)
                .error(),
            format("CUDA Cond node {} has no compiled regions", cond_node(cond_plan.plan)));
}

}  // namespace cond_runs_test_local
}  // namespace morvex::cuda::emulation
