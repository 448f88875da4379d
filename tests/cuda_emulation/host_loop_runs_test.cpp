// Loops run from the host on the emulated device, against the CPU evaluator: the loops of
// the host-loop case table (bodies with matrix products, reductions or a conditional, a
// while loop) in every form and both precisions, each program run twice (the second time
// over recycled buffers filled with NaN); element-wise loops run as device kernels and,
// with the test switch, from the host, which must agree; loop groups whose members repeat
// a target. Then what a run does on the device: region runs per step of the reverse sweep
// (seen through the recorded graphs they relaunch), no read-back in counted loops, one per
// iteration in a while loop, and what a failing run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/selection.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "cuda_host_loop_cases.hpp"
#include "loop_runs_fixture.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::cuda::emulation {
namespace host_loop_runs_test_local {

using namespace cuda_host_loop_cases;
using cuda::testing::Agreement;
using cuda::testing::values_agree;

const char* precision_name(TensorDType t) { return t == F32 ? "float32" : "float64"; }

// An input of `program` of element type `t`, its value sampled from `seed` in [-0.5, 0.5).
NodeId sampled_input(LoopProgram& program, const std::string& name, const Shape& shape, std::uint64_t seed,
                     TensorDType t) {
  program.values.insert_or_assign(name, sampled(seed, shape, -0.5, 0.5, t));
  return input(program.graph, name, shape, t);
}

class HostLoopRuns : public testing::LoopRunsTest {
 protected:
  // The number of loop groups the executable runs from the host.
  static std::size_t host_loop_count(const compiler::MorvexMultiOutputExecutable& executable, TensorDType t) {
    return t == F32 ? testing::typed_plan<float>(executable).host_loops.size()
                    : testing::typed_plan<double>(executable).host_loops.size();
  }

  ::testing::AssertionResult agrees(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                    const TensorInputs& values, TensorDType t, bool host_driven = true) {
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(graph, outputs, t);
    if (!executable) return ::testing::AssertionFailure() << "compilation failed: " << executable.error();
    if (host_driven && host_loop_count(*executable, t) == 0)
      return ::testing::AssertionFailure() << "no loop runs from the host";
    return matches_cpu(*executable, values);
  }
};

// Every form in float64; float32, whose programs differ only in their element type, in the
// forward and reverse forms (and forward over reverse for two loops, in the next test),
// which keeps the suite's compilations in bounds.
TEST_F(HostLoopRuns, EveryFormOfEveryLoopAgreesWithTheCpuEvaluator) {
  for (const TensorDType t : {F32, F64}) {
    for (const HostLoopCase& c : host_loop_cases()) {
      for (const Form form : {Form::Forward, Form::Jvp, Form::Vjp, Form::VjpJvp}) {
        if (!c.reverse && (form == Form::Vjp || form == Form::VjpJvp)) continue;
        if (t == F32 && (form == Form::Jvp || form == Form::VjpJvp)) continue;
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), precision_name(t)));
        const LoopProgram program = host_loop_program(c, form, t);
        EXPECT_TRUE(agrees(program.graph, program.outputs, program.values, t));
      }
    }
  }
}

// Beyond the table above: forward over reverse in float32 of a counted loop and of a scan,
// and a scan's reverse mode over a hundred steps, whose tape is recomputed block by block.
TEST_F(HostLoopRuns, SecondOrderFormsInFloat32AndAHundredStepScanAgreeWithTheCpuEvaluator) {
  struct Run {
    const HostLoopCase& loop_case;
    std::vector<std::size_t> spans;
    Form form;
    TensorDType t;
  };
  const HostLoopCase& reductions = host_loop_cases()[1];
  const HostLoopCase& scan = host_loop_cases()[3];
  const Run runs[] = {
      {reductions, {10}, Form::VjpJvp, F32}, {scan, {4}, Form::VjpJvp, F32}, {scan, {100}, Form::Vjp, F64}};
  for (const Run& r : runs) {
    HostLoopCase c = r.loop_case;
    c.spans = r.spans;
    SCOPED_TRACE(format("{}, {}, {}, {} steps at most", c.name, form_name(r.form), precision_name(r.t),
                        c.spans.back()));
    const LoopProgram program = host_loop_program(c, r.form, r.t);
    EXPECT_TRUE(agrees(program.graph, program.outputs, program.values, r.t));
  }
}

// ---- device loops and their host-driven forms ------------------------------------------------

// Every output of two executables' runs agrees.
::testing::AssertionResult same_outputs(const compiler::MorvexMultiOutputExecutable& first,
                                        const compiler::MorvexMultiOutputExecutable& second,
                                        const TensorInputs& values) {
  const auto a = compiler::execute(first, values);
  if (!a) return ::testing::AssertionFailure() << "the first run failed: " << a.error();
  const auto b = compiler::execute(second, values);
  if (!b) return ::testing::AssertionFailure() << "the second run failed: " << b.error();
  if (a->size() != b->size()) return ::testing::AssertionFailure() << "the output counts differ";
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (::testing::AssertionResult same = values_agree((*a)[i], (*b)[i], Agreement::Accumulated); !same)
      return ::testing::AssertionFailure() << "output " << i << ": " << same.message();
  }
  return ::testing::AssertionSuccess();
}

// An element-wise loop runs as device kernels; with the switch on, the same program runs
// it from the host, and both give the same values in every form.
TEST_F(HostLoopRuns, DeviceLoopsAndTheirHostDrivenFormsAgree) {
  namespace fori = cuda_fori_loop_cases;
  fori::LoopCase spans = fori::loop_cases()[0];
  spans.spans = {0, 1, 10};
  fori::LoopCase second_order = fori::carry_shaped_case();
  second_order.spans = {9};
  const std::pair<const fori::LoopCase*, Form> cases[] = {
      {&spans, Form::Forward}, {&spans, Form::Jvp}, {&spans, Form::Vjp}, {&second_order, Form::VjpJvp}};
  for (const auto& [c, form] : cases) {
    SCOPED_TRACE(form_name(form));
    const LoopProgram program = fori::loop_program(*c, form, F64);
    Result<compiler::MorvexMultiOutputExecutable> device = compiled(program.graph, program.outputs, F64);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_EQ(host_loop_count(*device, F64), 0u);
    Result<compiler::MorvexMultiOutputExecutable> host = [&] {
      const backend::host_loops::ForceHostDrivenLoops forced;
      return compiled(program.graph, program.outputs, F64);
    }();
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_GT(host_loop_count(*host, F64), 0u);
    EXPECT_TRUE(same_outputs(*device, *host, program.values));
  }
}

// The members of a reverse-mode group over the element-wise loop: the carry's cotangent
// twice, then the gradients of both captures.
LoopProgram repeated_target_group(std::size_t span) {
  namespace fori = cuda_fori_loop_cases;
  fori::LoopCase c = fori::loop_cases()[0];
  const auto loop = fori::loop_plan(c, span, F64);
  LoopProgram program;
  TensorIr& g = program.graph;
  const auto add_input = [&](const std::string& name, const Shape& shape, std::uint64_t seed) {
    return sampled_input(program, name, shape, seed, F64);
  };
  const NodeId carry = add_input("c0", {2, 3}, 1);
  const NodeId cotangent = add_input("g", {2, 3}, 2);
  const std::vector<CaptureBinding> captures{{"s", add_input("s", {}, 3)}, {"w", add_input("w", {1, 3}, 4)}};
  for (const LoopGradientTarget& target : {LoopGradientTarget::carry(), LoopGradientTarget::carry(),
                                           LoopGradientTarget::capture("w"), LoopGradientTarget::capture("s")}) {
    program.outputs.push_back(regions::fori_vjp(g, carry, cotangent, loop, captures, target, 40).value());
  }
  return program;
}

// Two members naming the same target each get the whole gradient from the host-driven
// loop, as from the device loop and the CPU evaluator.
TEST_F(HostLoopRuns, GroupMembersRepeatingATargetEachGetTheWholeGradient) {
  for (const std::size_t span : {0, 6}) {
    SCOPED_TRACE(format("span {}", span));
    const LoopProgram program = repeated_target_group(span);
    Result<compiler::MorvexMultiOutputExecutable> device = compiled(program.graph, program.outputs, F64);
    ASSERT_TRUE(device.has_value()) << device.error();
    const backend::ExecutionPlan<double>& plan = testing::typed_plan<double>(*device);
    std::size_t members = 0;
    for (const TensorNode& node : *plan.plan.nodes) {
      const auto* region = std::get_if<ops::Region>(&node.op);
      members += region != nullptr && region->node->code() == RegionKindCode::ForiVjp;
    }
    ASSERT_EQ(members, 4u) << "the plan merged the repeated members";
    Result<compiler::MorvexMultiOutputExecutable> host = [&] {
      const backend::host_loops::ForceHostDrivenLoops forced;
      return compiled(program.graph, program.outputs, F64);
    }();
    ASSERT_TRUE(host.has_value()) << host.error();
    ASSERT_EQ(host_loop_count(*host, F64), 1u);
    EXPECT_TRUE(same_outputs(*device, *host, program.values));
    EXPECT_TRUE(agrees(program.graph, program.outputs, program.values, F64, false));
    const auto ran = compiler::execute(*host, program.values);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(values_agree((*ran)[0], (*ran)[1], Agreement::Exact));
  }
}

// ---- what a run does on the device ------------------------------------------------------------

// A reverse-mode group over the reduction loop of `span` steps: the carry's cotangent and
// both captures' gradients.
LoopProgram reduction_gradients(std::size_t span) {
  LoopProgram program;
  TensorIr& g = program.graph;
  std::uint64_t seed = 5;
  const auto add_input = [&](const std::string& name, const Shape& shape) {
    return sampled_input(program, name, shape, seed++, F64);
  };
  const NodeId carry = add_input("c0", {4});
  const NodeId cotangent = add_input("g", {4});
  const std::vector<CaptureBinding> captures{{"s", add_input("s", {})}, {"w", add_input("w", {4})}};
  const auto loop = TensorForiExecutionPlan::make(0, span, reduction_body(F64), "c", "i").value();
  for (const LoopGradientTarget& target :
       {LoopGradientTarget::carry(), LoopGradientTarget::capture("w"), LoopGradientTarget::capture("s")}) {
    program.outputs.push_back(regions::fori_vjp(g, carry, cotangent, loop, captures, target, 9).value());
  }
  return program;
}

// Region runs of the reverse sweep, seen through the graphs: each region runs directly
// twice and is relaunched as a recorded graph from its third run. Over 9 steps (blocks of
// 3) the forward step runs 8 times in the forward sweep and 6 more recomputing blocks, the
// reverse step 9 times; over 10 steps (blocks of 4) 9 + 7 and 10; over 1 step the reverse
// step runs once and the forward step never. Nothing is read back but the outputs.
TEST_F(HostLoopRuns, ReverseSweepsRunEachRegionAsOftenAsTheirBlocksNeed) {
  struct Case {
    std::size_t span;
    std::size_t forward_runs;
    std::size_t reverse_runs;
  };
  const auto relaunches = [](std::size_t runs) { return runs > 2 ? runs - 2 : 0; };
  for (const Case& c : {Case{1, 0, 1}, Case{9, 14, 9}, Case{10, 16, 10}}) {
    SCOPED_TRACE(format("span {}", c.span));
    const LoopProgram program = reduction_gradients(c.span);
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program.graph, program.outputs, F64);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    ASSERT_EQ(host_loop_count(*executable, F64), 1u);
    binding_->reset_counters();
    const auto ran = compiler::execute(*executable, program.values);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    const EmulationCounters counters = binding_->counters();
    EXPECT_EQ(counters.graph_launches, relaunches(c.forward_runs) + relaunches(c.reverse_runs));
    EXPECT_EQ(counters.instantiations.size(), std::size_t(c.forward_runs > 2) + std::size_t(c.reverse_runs > 2));
    EXPECT_EQ(counters.downloads, program.outputs.size());
  }
}

// A counted loop reads nothing back and relaunches its body from the third step; a while
// loop reads its predicate back once per test.
TEST_F(HostLoopRuns, OnlyWhileLoopsReadBackAndOncePerIteration) {
  const HostLoopCase& reductions = host_loop_cases()[1];
  HostLoopCase counted = reductions;
  counted.spans = {10};
  const LoopProgram fori = host_loop_program(counted, Form::Forward, F32);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(fori.graph, fori.outputs, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(*executable, fori.values).has_value());
  EXPECT_EQ(binding_->counters().downloads, 1u);
  EXPECT_EQ(binding_->counters().graph_launches, 8u);

  // From c = (0, 0) with A = 0 each step adds 0.25 to both elements: sums 0, 0.5, ...,
  // 3.5 pass the test (sum < 6 - 2), 4 fails it, so 8 iterations read the predicate 9 times.
  HostLoopCase bounded = host_loop_cases()[4];
  bounded.spans = {6};
  LoopProgram looped = host_loop_program(bounded, Form::Forward, F32);
  looped.values.insert_or_assign("x", value({1, 2}, {0.0, 0.0}, F32));
  looped.values.insert_or_assign("A", value({2, 2}, {0.0, 0.0, 0.0, 0.0}, F32));
  executable = compiled(looped.graph, looped.outputs, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  binding_->reset_counters();
  const auto ran = compiler::execute(*executable, looped.values);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(values_agree(value({1, 2}, {2.0, 2.0}, F32), (*ran)[0], Agreement::Exact));
  EXPECT_EQ(binding_->counters().downloads, 1u + 9u);
}

// ---- refusals and failures --------------------------------------------------------------------

// A loop run for a node that is not a loop, or without its operands' buffers, is refused
// before any region runs.
TEST_F(HostLoopRuns, ALoopRunsOnlyForALoopNodeWithItsBuffers) {
  HostLoopCase fori = host_loop_cases()[1];
  fori.spans = {3};
  LoopProgram program = host_loop_program(fori, Form::Forward, F32);
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program.graph, program.outputs, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  ASSERT_EQ(plan.host_loops.size(), 1u);
  const auto& [node, loop] = *plan.host_loops.begin();
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  const backend::Slots<float> slots(plan.plan.nodes->size());
  binding_->reset_counters();
  // Node 0 is an input of the program.
  EXPECT_EQ(loop->execute(plan.plan, 0, slots, stream).error(), "CUDA host-driven loop node has no captures");
  // Without the operands' buffers the loop's own node fails on its first capture.
  const RegionNode& region = *std::get<ops::Region>((*plan.plan.nodes)[node].op).node;
  EXPECT_EQ(loop->execute(plan.plan, node, slots, stream).error(),
            format("CUDA operand node {} is missing its buffer", region.captures.front().second));
  EXPECT_EQ(binding_->counters().graph_launches, 0u);
  EXPECT_TRUE(binding_->counters().launches.empty());
}

// A scan group of two steps whose run fails between its members: the stacked outputs the
// loop filed for the later member are freed with the run, and the next run computes the
// group again.
TEST_F(HostLoopRuns, AFailureBeforeALaterMemberFreesItsFiledResult) {
  LoopProgram program;
  TensorIr& g = program.graph;
  std::uint64_t seed = 30;
  const auto add_input = [&](const std::string& name, const Shape& shape) {
    return sampled_input(program, name, shape, seed++, F32);
  };
  const NodeId c0 = add_input("c0", {1, 3});
  const std::vector<CaptureBinding> captures{{"M", add_input("M", {3, 3})}, {"w", add_input("w", {3})}};
  const NodeId x = add_input("x", {5});
  const auto scan = std::make_shared<const TensorScanExecutionPlan>(
      TensorScanExecutionPlan::make(0, 2, scan_body(F32), "c", "i").value());
  const NodeId group = g.node_count();
  const auto member = [&](TensorScanTarget target, const Shape& shape) {
    return g.push_node(ops::Region{Boxed(RegionNode{region::Scan{c0, scan, target, group}, captures, {}})},
                       shape, F32, false);
  };
  program.outputs.push_back(member(TensorScanTarget::Carry, scan->carry_shape().value()));
  program.outputs.push_back(*g.exp(x));
  program.outputs.push_back(member(TensorScanTarget::Outputs, scan->output_shape().value()));
  Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program.graph, program.outputs, F32);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const backend::ExecutionPlan<float>& plan = testing::typed_plan<float>(*executable);
  ASSERT_EQ(plan.host_loops.size(), 1u);
  ASSERT_TRUE(plan.state->with([](backend::ExecutionState<float>& state) {
    state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  }));
  EXPECT_TRUE(matches_cpu(*executable, program.values));
  // With every pool unlimited, what a run frees is what its host-driven loop's own run
  // frees when it ends. Two steps record no graph, so the last launch is exp's.
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(*executable, program.values).has_value());
  const EmulationCounters ran = binding_->counters();
  ASSERT_EQ(ran.graph_launches, 0u);
  std::size_t launches = 0;
  for (const auto& [name, count] : ran.launches) launches += count;
  binding_->reset_counters();
  binding_->set_faults({.launch_at = launches});
  const auto failed = compiler::execute(*executable, program.values);
  binding_->set_faults({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "failed to launch CUDA node exp: CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)");
  EXPECT_EQ(binding_->counters().frees, ran.frees + 1);
  EXPECT_TRUE(matches_cpu(*executable, program.values));
}

// A buffer for every node of `plan` below `node`, of the node's element count: what a loop
// reads of its parent's values, here all 0.25.
backend::Slots<double> parent_values(const TensorExecutionPlan& plan, NodeId node,
                                     const std::shared_ptr<const driver::Stream>& stream) {
  backend::Slots<double> slots(plan.nodes->size());
  for (NodeId id = 0; id < node; ++id) {
    const std::uint64_t count = element_count((*plan.nodes)[id].shape).value();
    slots[id] = driver::DeviceBuffer<double>::allocate(stream, count).value();
    EXPECT_TRUE(slots[id]->upload(std::vector<double>(count, 0.25)).has_value());
  }
  return slots;
}

// The region record of kind `Record` of node `id`, to be changed.
template <class Record>
Record& record_of(NodeList& nodes, NodeId id) {
  return std::get<Record>(std::get<ops::Region>(nodes[id].op).node->kind);
}

// Loops at odds with their nodes, which no program makes, built by spoiling a compiled
// loop or a copy of its parent plan: each is refused with its own message, while the loop
// as compiled runs over the same values. Neither run writes the parent's values.
TEST_F(HostLoopRuns, ALoopAtOddsWithItsNodeIsRefused) {
  namespace kinds = backend::host_loops::kinds;
  // Spoils the loop of a node (the last argument) or the nodes, and gives the refusal expected.
  using Spoil = std::function<std::string(NodeList&, backend::HostLoop<double>&, NodeId)>;
  struct Refusal {
    const char* name;
    const HostLoopCase& loop_case;
    Form form;
    // The kind of the loop to spoil, among the program's host-driven loops.
    RegionKindCode kind;
    Spoil spoil;
  };
  // A scan's tangent input `name` gone from the forward-over-reverse step.
  const auto without_scan_tangent = [](std::string TensorScanVjpJvpExecutionPlan::*name) {
    return [name](NodeList& nodes, backend::HostLoop<double>& loop, NodeId node) {
      const std::string& missing = held(record_of<region::ScanVjpJvp>(nodes, node).plan).*name;
      std::get<kinds::ScanVjpJvp>(loop.kind).tangent_names.erase(missing);
      return "CUDA Scan VJP JVP has no tangent input for \"" + missing + "\"";
    };
  };
  const std::vector<HostLoopCase>& cases = host_loop_cases();
  const Refusal refusals[] = {
      {"a counted loop compiled for a while node", cases[4], Form::Forward, RegionKindCode::While,
       [](NodeList&, backend::HostLoop<double>& loop, NodeId node) {
         loop.kind = kinds::Fori{backend::host_loops::loop_names(0, 1, "c", "i")};
         return format("CUDA host-driven loop node {} does not match its compiled regions", node);
       }},
      {"a scan group of two carry members", cases[3], Form::Forward, RegionKindCode::Scan,
       [](NodeList& nodes, backend::HostLoop<double>&, NodeId node) {
         const NodeId group = record_of<region::Scan>(nodes, node).group;
         for (TensorNode& member : nodes) {
           auto* region = std::get_if<ops::Region>(&member.op);
           auto* scan = region == nullptr ? nullptr : std::get_if<region::Scan>(&region->node->kind);
           if (scan != nullptr && scan->group == group) scan->target = TensorScanTarget::Carry;
         }
         return std::string("CUDA Scan group repeats target Carry");
       }},
      {"forward over reverse of a counted loop without its cotangent's tangent", cases[1], Form::VjpJvp,
       RegionKindCode::ForiVjpJvp,
       [](NodeList& nodes, backend::HostLoop<double>& loop, NodeId node) {
         std::get<kinds::ForiVjpJvp>(loop.kind).tangent_names.erase(
             held(record_of<region::ForiVjpJvp>(nodes, node).plan).cotangent_name);
         return std::string("CUDA Fori VJP JVP has no cotangent tangent");
       }},
      {"forward over reverse of a scan without its carry cotangent's tangent", cases[3], Form::VjpJvp,
       RegionKindCode::ScanVjpJvp,
       without_scan_tangent(&TensorScanVjpJvpExecutionPlan::carry_cotangent_name)},
      {"forward over reverse of a scan without its output cotangent's tangent", cases[3], Form::VjpJvp,
       RegionKindCode::ScanVjpJvp,
       without_scan_tangent(&TensorScanVjpJvpExecutionPlan::output_cotangent_name)},
  };
  // Each program once: rows of one program follow each other.
  const Refusal* compiled_for = nullptr;
  Result<compiler::MorvexMultiOutputExecutable> executable = fail("not compiled yet");
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    if (compiled_for == nullptr || &compiled_for->loop_case != &r.loop_case || compiled_for->form != r.form) {
      HostLoopCase one = r.loop_case;
      one.spans = {one.spans.back()};
      const LoopProgram program = host_loop_program(one, r.form, F64);
      executable = compiled(program.graph, program.outputs, F64);
      compiled_for = &r;
    }
    ASSERT_TRUE(executable.has_value()) << executable.error();
    const backend::ExecutionPlan<double>& plan = testing::typed_plan<double>(*executable);
    const auto found = std::find_if(plan.host_loops.begin(), plan.host_loops.end(), [&](const auto& entry) {
      return std::get<ops::Region>((*plan.plan.nodes)[entry.first].op).node->code() == r.kind;
    });
    ASSERT_NE(found, plan.host_loops.end());
    const auto& [node, loop] = *found;
    const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
    const backend::Slots<double> slots = parent_values(plan.plan, node, stream);
    ASSERT_TRUE(loop->execute(plan.plan, node, slots, stream).has_value());
    auto nodes = std::make_shared<NodeList>(*plan.plan.nodes);
    backend::HostLoop<double> spoiled = *loop;
    const std::string message = r.spoil(*nodes, spoiled, node);
    TensorExecutionPlan spoiled_plan = plan.plan;
    spoiled_plan.nodes = nodes;
    EXPECT_EQ(spoiled.execute(spoiled_plan, node, slots, stream).error(), message);
    for (NodeId id = 0; id < node; ++id) {
      EXPECT_EQ(read(*slots[id]), std::vector<double>(slots[id]->len(), 0.25)) << "the parent's node " << id;
    }
  }
}

}  // namespace host_loop_runs_test_local
}  // namespace morvex::cuda::emulation
