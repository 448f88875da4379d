// Host-driven loops on the emulated device, as far as this build takes them: one compiled
// loop per group under its first member, region programs in the parent's context with
// pools that keep every buffer, a capture stream exactly when some region program may be
// recorded, each compile failure with its message and nothing left alive; then the
// binding of region programs over emulated buffers (precedence, loop-invariant inputs,
// lengths checked before any buffer is taken, one device copy per binding) and a few
// steps of a loop body run the way a host loop will run them, against the CPU evaluator.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/region_binding.hpp"
#include "cuda/backend/host_loops/selection.hpp"
#include "cuda_text_checks.hpp"
#include "device_agreement.hpp"
#include "emulated_binding.hpp"
#include "emulation_fixture.hpp"
#include "region_checks.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda::emulation {
namespace host_loops_test_local {

using namespace region_test;
using backend::HostLoop;
using cuda_text_test::typed;
using namespace backend::host_loops;

// tanh(c @ W) + c * 0.5 + i * 0.25 over c [2, 2], W [2, 2] and the index i, in float32.
TensorExecutionPlan product_body() {
  return body([](TensorIr& g) {
    const NodeId c = input(g, "c", {2, 2}, F32);
    const NodeId step =
        *g.add(*g.tanh(*g.matmul(c, input(g, "W", {2, 2}, F32))), *g.mul(c, g.scalar_constant(0.5)));
    return *g.add(step, *g.mul(input(g, "i", {}, F32), g.scalar_constant(0.25)));
  });
}

// The loss sum(fori(x) * x) over x [2, 2] and W [2, 2], its body `body`; with `gradient`
// the graph of its gradients instead, whose reverse-mode loop nodes form one group.
struct LoopProgram {
  TensorIr graph;
  std::vector<NodeId> outputs;
};
LoopProgram loop_program(const TensorExecutionPlan& body, bool gradient) {
  LoopProgram program;
  TensorIr& g = program.graph;
  const NodeId x = input(g, "x", {2, 2}, F32);
  const NodeId w = input(g, "W", {2, 2}, F32);
  const auto loop = shared(TensorForiExecutionPlan::make(0, 3, body, "c", "i"));
  const NodeId loss = *g.sum(*g.mul(expect_value(regions::fori(g, x, *loop, {{"W", w}})), x));
  program.outputs = {loss, *g.sum(x)};
  if (!gradient) return program;
  const autodiff::VjpRequest requests[] = {{loss, autodiff::SymbolicCotangent::ones()}};
  autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(g, requests));
  LoopProgram gradients;
  gradients.graph = std::move(vjp.graph);
  gradients.outputs = {vjp.gradients.at("x"), vjp.gradients.at("W")};
  return gradients;
}

class HostLoops : public testing::EmulationTest {
 protected:
  backend::Backend backend() const { return backend::Backend{0, binding_}; }

  Result<backend::ExecutionPlan<float>> compile(const LoopProgram& program) {
    return backend::compile_in_context<float>(
        backend(), expect_value(compile_plan(program.graph, program.outputs, false)).plan, nullptr);
  }
};

std::set<NodeId> keys(const std::map<NodeId, std::shared_ptr<const HostLoop<float>>>& loops) {
  std::set<NodeId> out;
  for (const auto& [id, loop] : loops) out.insert(id);
  return out;
}

// ---- compilation ---------------------------------------------------------------------------

TEST_F(HostLoops, EachGroupCompilesOneLoopUnderItsFirstMember) {
  binding_->reset_counters();
  Result<backend::ExecutionPlan<float>> compiled = compile(loop_program(product_body(), true));
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  const std::set<NodeId> host_driven = host_driven_nodes(compiled->plan);
  // The forward loop alone, and the reverse loop's group of two (the carry's gradient and
  // W's), under its first member.
  ASSERT_EQ(host_driven.size(), 3u);
  const NodeId fori = *host_driven.begin();
  const NodeId group = *std::next(host_driven.begin());
  EXPECT_EQ(keys(compiled->host_loops), (std::set<NodeId>{fori, group}));
  const HostLoop<float>& reverse = *compiled->host_loops.at(group);
  EXPECT_TRUE(std::holds_alternative<kinds::ForiVjp>(reverse.kind));
  ASSERT_EQ(reverse.plans.size(), 2u);
  for (const backend::ExecutionPlan<float>& region : reverse.plans) {
    EXPECT_EQ(region.context, compiled->context);
    EXPECT_FALSE(region.fused_elementwise || region.epilogue.has_value());
    EXPECT_EQ(
        region.state->with([](backend::ExecutionState<float>& state) { return state.pool.budget; }).value(),
        std::numeric_limits<std::uint64_t>::max());
  }
  // Matrix products and element-wise nodes may be recorded: one capture stream per loop.
  EXPECT_EQ(reverse.capturable, (std::vector<bool>{true, true}));
  EXPECT_NE(reverse.capture_stream, nullptr);
  // The fixture's context, the plan's and the two loops' capture streams.
  EXPECT_EQ(binding_->live_objects().streams, 4u);
  // The parent's module and one per region program: one for the forward loop, two for the
  // reverse loop.
  EXPECT_EQ(binding_->counters().module_loads, 4u);
}

TEST_F(HostLoops, ACaptureStreamOnlyWhenSomeRegionMayBeRecorded) {
  const TensorExecutionPlan with_linalg = body([](TensorIr& g) {
    const NodeId c = input(g, "c", {2, 2}, F32);
    const NodeId log_det = *g.linalg(*g.add(c, input(g, "W", {2, 2}, F32)), LinalgKind::LogAbsDet);
    return *g.add(*g.mul(c, log_det), input(g, "i", {}, F32));
  });
  const auto cond = shared(
      TensorCondExecutionPlan::make(body([](TensorIr& g) {
                                      return *g.mul(input(g, "c", {2, 2}, F32), g.scalar_constant(0.5));
                                    }),
                                    body([](TensorIr& g) {
                                      return *g.sub(input(g, "c", {2, 2}, F32), g.scalar_constant(0.5));
                                    })));
  const TensorExecutionPlan with_cond = body([&](TensorIr& g) {
    const NodeId c =
        *g.add(input(g, "c", {2, 2}, F32), *g.add(input(g, "W", {2, 2}, F32), input(g, "i", {}, F32)));
    const NodeId positive = *g.compare(*g.sum(c), g.scalar_constant(0.0), TensorComparison::Greater);
    return *regions::cond_with_captures(g, positive, *cond, {{"c", c}});
  });
  for (const TensorExecutionPlan* region : {&with_linalg, &with_cond}) {
    Result<backend::ExecutionPlan<float>> compiled = compile(loop_program(*region, false));
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    ASSERT_EQ(compiled->host_loops.size(), 1u);
    const HostLoop<float>& loop = *compiled->host_loops.begin()->second;
    EXPECT_EQ(loop.capturable, (std::vector<bool>{false}));
    EXPECT_EQ(loop.capture_stream, nullptr);
    EXPECT_EQ(binding_->live_objects().streams, 2u);  // the fixture's context and the plan's
  }
}

TEST_F(HostLoops, CapturableRegionPrograms) {
  backend::ExecutionPlan<float> plan;
  plan.plan = cuda_text_test::plan_of(NodeList{});
  EXPECT_TRUE(backend::graph_capturable(plan));
  const NodeList kept{typed(ops::Input{"x"}), typed(ops::Matmul{0, 0}), typed(ops::Sum{1}),
                      typed(ops::Add{1, 2})};
  plan.plan = cuda_text_test::plan_of(kept);
  EXPECT_TRUE(backend::graph_capturable(plan));
  const TensorOp refused[] = {ops::Solve{0, 0},
                              ops::Cholesky{0},
                              ops::CholeskyAd{{0, 0}, CholeskyAdKind::Jvp},
                              ops::Triangular{0, true},
                              ops::Linalg{0, LinalgKind::QrQ},
                              region_op(RegionNode{region::Fori{0, increment_loop()}})};
  for (const TensorOp& op : refused) {
    NodeList nodes = kept;
    nodes.push_back(typed(op));
    plan.plan = cuda_text_test::plan_of(nodes);
    EXPECT_FALSE(backend::graph_capturable(plan)) << debug_string(op);
  }
  plan.plan = cuda_text_test::plan_of(kept);
  plan.fused_elementwise = true;
  EXPECT_FALSE(backend::graph_capturable(plan));
  plan.fused_elementwise = false;
  plan.cond_branches.emplace(0, backend::CondBranches<float>{});
  EXPECT_FALSE(backend::graph_capturable(plan));
}

TEST_F(HostLoops, EachCompileFailureWithItsMessageAndNothingLeftAlive) {
  const std::string injected_load =
      "CUDA_ERROR_INVALID_IMAGE: device kernel image is invalid (injected failure)";
  const LoopProgram program = loop_program(product_body(), false);
  const TensorExecutionPlan plan = expect_value(compile_plan(program.graph, program.outputs, false)).plan;
  const NodeId fori = *host_driven_nodes(plan).begin();
  // The region program's module (after the parent's), then the capture stream (after the
  // context's default one).
  const std::pair<EmulationFaults, std::string> cases[] = {
      {{.load_at = 2},
       format("CUDA loop node {} region cannot lower: failed to load CUDA device program: {}", fori,
              injected_load)},
      {{.stream_at = 2},
       format("failed to create the CUDA loop node {} capture stream: CUDA_ERROR_OUT_OF_MEMORY: out "
              "of memory (injected failure)",
              fori)},
  };
  for (const auto& [faults, message] : cases) {
    SCOPED_TRACE(message);
    binding_->set_faults(faults);
    Result<backend::ExecutionPlan<float>> compiled =
        backend::compile_in_context<float>(backend(), plan, nullptr);
    binding_->set_faults({});
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error(), message);
  }
  EXPECT_EQ(binding_->live_objects().modules, 0u);
  EXPECT_EQ(binding_->live_objects().streams, 1u);  // the fixture's context

  // A node without a host-driven form is refused before any device work.
  binding_->reset_counters();
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  EXPECT_EQ(
      HostLoop<float>::compile(backend(), context_, 4, region_op(RegionNode{region::Cond{0, cond}})).error(),
      "cond has no host-driven CUDA loop lowering");
  EXPECT_EQ(binding_->counters().compiles, 0u);
}

// ---- binding region programs ---------------------------------------------------------------

class RegionBinding : public testing::EmulationTest {
 protected:
  driver::DeviceBuffer<float> buffer(std::vector<float> values) { return upload<float>(values); }
  std::vector<float> slot(NodeId id) { return read<float>(*slots_[id]); }

  Result<void> bind(std::optional<std::vector<const backend::NamedBuffers<float>*>> maps,
                    std::vector<backend::host_loops::RegionBinding<float>> bindings) {
    NameMaps<float> spans;
    if (maps) spans = std::span<const backend::NamedBuffers<float>* const>(*maps);
    return bind_region_inputs<float>(stream_, inputs_, slots_, pool_, spans, bindings);
  }

  // "a" [3] in slot 0, "b" [2] in slot 1, "c" [1] in slot 2.
  std::vector<RegionInput> inputs_{{"a", 0, 3, false}, {"b", 1, 2, false}, {"c", 2, 1, false}};
  backend::Slots<float> slots_ = backend::Slots<float>(3);
  backend::BufferPool<float> pool_{.budget = std::numeric_limits<std::uint64_t>::max()};
};

using View = DeviceView<float>;

TEST_F(RegionBinding, BindingsBeatEarlierMapsBeatLaterMaps) {
  const auto a1 = buffer({1, 2, 3}), a2 = buffer({4, 5, 6}), b1 = buffer({7, 8}), b2 = buffer({9, 10}),
             c1 = buffer({11}), c2 = buffer({12});
  const backend::NamedBuffers<float> first{{"b", &b1}, {"c", &c1}};
  const backend::NamedBuffers<float> second{{"a", &a1}, {"b", &b2}, {"c", &c2}};
  binding_->reset_counters();
  // "a" from the second map; "b" and "c" from bindings, the first of two "c" bindings.
  ASSERT_TRUE(
      bind(std::vector{&first, &second},
           {{"c", View::whole(c2)}, {"b", View::whole(b2)}, {"c", View::whole(c1)}, {"z", View::whole(a2)}})
          .has_value());
  EXPECT_EQ(slot(0), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(slot(1), (std::vector<float>{9, 10}));
  EXPECT_EQ(slot(2), (std::vector<float>{12}));
  EXPECT_EQ(std::vector<bool>({inputs_[0].invariant, inputs_[1].invariant, inputs_[2].invariant}),
            (std::vector<bool>{true, false, false}));
  // One device copy per input, into a buffer of exactly its length.
  EXPECT_EQ(binding_->counters().device_copies, 3u);
  EXPECT_EQ(slots_[0]->len(), 3u);
  EXPECT_EQ(binding_->counters().allocations, 3u);

  // A later run: the invariant input keeps its value and costs no copy; the others come
  // from bindings into the buffers already in their slots.
  binding_->reset_counters();
  ASSERT_TRUE(bind(std::nullopt, {{"b", View::whole(b1)}, {"c", View::part(a2, 2, 1)}}).has_value());
  EXPECT_EQ(slot(0), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(slot(1), (std::vector<float>{7, 8}));
  EXPECT_EQ(slot(2), (std::vector<float>{6}));
  EXPECT_EQ(binding_->counters().device_copies, 2u);
  EXPECT_EQ(binding_->counters().allocations, 0u);
  EXPECT_EQ(bind(std::nullopt, {{"a", View::whole(a2)}}).error(),
            "CUDA loop region input \"a\" changed from loop-invariant to per-iteration");
  EXPECT_EQ(bind(std::nullopt, {{"b", View::whole(b1)}}).error(),
            "CUDA loop region input \"c\" is not bound");
}

TEST_F(RegionBinding, WhatFailsAndWhatStays) {
  const auto a = buffer({1, 2, 3}), long_b = buffer({1, 2, 3});
  // Maps given but none: every input without a binding is unbound.
  EXPECT_EQ(bind(std::vector<const backend::NamedBuffers<float>*>{}, {{"a", View::whole(a)}}).error(),
            "CUDA loop region input \"b\" is not bound");
  // "a" was bound before "b" failed, and stays bound; "b" took no buffer.
  binding_->reset_counters();
  EXPECT_EQ(bind(std::vector<const backend::NamedBuffers<float>*>{},
                 {{"a", View::whole(a)}, {"b", View::whole(long_b)}})
                .error(),
            "CUDA loop region input \"b\" has 3 elements, expected 2");
  EXPECT_TRUE(slots_[0].has_value());
  EXPECT_FALSE(slots_[1].has_value());
  EXPECT_EQ(binding_->counters().allocations, 0u);
  EXPECT_EQ(binding_->counters().device_copies, 1u);

  // An input beyond the slots; an empty input list binds nothing.
  std::vector<RegionInput> beyond{{"d", 9, 3, false}};
  const backend::NamedBuffers<float> d{{"d", &a}};
  const std::vector<const backend::NamedBuffers<float>*> maps{&d};
  EXPECT_EQ(bind_region_inputs<float>(stream_, beyond, slots_, pool_, maps, {}).error(),
            "CUDA loop region input \"d\" has no buffer slot");
  EXPECT_TRUE(bind_region_inputs<float>(stream_, {}, slots_, pool_, std::nullopt, {}).has_value());

  // While the pool records a graph an empty slot takes only a pooled buffer of its length.
  backend::Slots<float> slots(3);
  pool_.recording = true;
  std::vector<RegionInput> one{{"a", 1, 3, false}};
  const backend::host_loops::RegionBinding<float> per_step[] = {{"a", View::whole(a)}};
  EXPECT_EQ(bind_region_inputs<float>(stream_, one, slots, pool_, maps, per_step).error(),
            "CUDA node 1 needs a new buffer while its loop region is recorded as a graph");
  pool_.recycle(buffer({0, 0, 0}));
  EXPECT_TRUE(bind_region_inputs<float>(stream_, one, slots, pool_, maps, per_step).has_value());
  EXPECT_EQ(read<float>(*slots[1]), (std::vector<float>{1, 2, 3}));
}

TEST_F(RegionBinding, OutputsAndNamedValues) {
  slots_[0] = buffer({1, 2, 3});
  slots_[2] = buffer({4});
  const auto three = buffer({0, 0, 0, 0, 0}), one = buffer({0});
  const NodeId two_outputs[] = {0, 2};
  const View targets[] = {View::part(three, 1, 3), View::whole(one)};
  const View short_second[] = {View::whole(one), View::whole(one)};
  binding_->reset_counters();
  EXPECT_EQ(copy_region_outputs<float>(stream_, two_outputs, slots_, std::span(targets, 1)).error(),
            "CUDA loop region has 2 outputs, the loop expected 1");
  EXPECT_EQ(binding_->counters().device_copies, 0u);
  EXPECT_EQ(copy_region_outputs<float>(stream_, two_outputs, slots_, short_second).error(),
            "CUDA loop region output node 0 has 3 elements, expected 1");
  const View mismatched_second[] = {View::part(three, 1, 3), View::part(three, 0, 2)};
  EXPECT_EQ(copy_region_outputs<float>(stream_, two_outputs, slots_, mismatched_second).error(),
            "CUDA loop region output node 2 has 1 elements, expected 2");
  EXPECT_EQ(binding_->counters().device_copies, 1u);  // the first output's
  ASSERT_TRUE(copy_region_outputs<float>(stream_, two_outputs, slots_, targets).has_value());
  EXPECT_EQ(read<float>(three), (std::vector<float>{0, 1, 2, 3, 0}));
  EXPECT_EQ(read<float>(one), (std::vector<float>{4}));
  EXPECT_TRUE(copy_region_outputs<float>(stream_, {}, slots_, {}).has_value());
  const NodeId missing[] = {1};
  EXPECT_EQ(copy_region_outputs<float>(stream_, missing, slots_, std::span(targets, 1)).error(),
            "CUDA operand node 1 is missing its buffer");

  const CaptureBinding pairs[] = {{"x", 0}, {"y", 2}, {"x", 2}};
  const backend::NamedBuffers<float> named = expect_value(named_values<float>(pairs, slots_));
  EXPECT_EQ(named, (backend::NamedBuffers<float>{{"x", &*slots_[2]}, {"y", &*slots_[2]}}));
  EXPECT_TRUE(expect_value(named_values<float>({}, slots_)).empty());
  const CaptureBinding unbound[] = {{"x", 0}, {"y", 1}, {"z", 7}};
  EXPECT_EQ(named_values<float>(unbound, slots_).error(), "CUDA operand node 1 is missing its buffer");
}

TEST_F(RegionBinding, TangentsRenamedForDifferentiatedPrograms) {
  const auto tc = buffer({1}), tw = buffer({2});
  const backend::NamedBuffers<float> tangents{{"c", &tc}, {"w", &tw}};
  const autodiff::TangentInputs names{{"c", "t0"}, {"ct", "t9"}, {"w", "t1"}};
  EXPECT_EQ(forward_tangent_bindings<float>("ct", names, tangents).value(),
            (backend::NamedBuffers<float>{{"t0", &tc}, {"t1", &tw}}));
  EXPECT_EQ(forward_tangent_bindings<float>("c", names, tangents).error(),
            "CUDA loop JVP lacks tangent capture \"ct\"");
  EXPECT_TRUE(forward_tangent_bindings<float>("ct", {}, {}).value().empty());
  EXPECT_TRUE(forward_tangent_bindings<float>("ct", {{"ct", "t9"}}, {}).value().empty());
  const auto [reverse, chosen] = reverse_tangent_bindings<float>("ct", names, {{"w", &tw}});
  EXPECT_EQ(reverse, (backend::NamedBuffers<float>{{"t1", &tw}}));
  EXPECT_EQ(chosen, std::optional<std::string_view>("t9"));
  EXPECT_FALSE(reverse_tangent_bindings<float>("q", names, tangents).second.has_value());
}

// Three steps of a loop body the way a host loop runs them: captures from a name map at
// the first step only, the carry and the index bound per step, the next carry copied out
// into the buffer the next step binds.
TEST_F(RegionBinding, StepsOfARegionProgramAgreeWithTheCpu) {
  const TensorExecutionPlan body = product_body();
  Result<backend::ExecutionPlan<float>> compiled =
      backend::compile_in_context<float>(backend::Backend{0, binding_}, body, context_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  std::vector<RegionInput> bound = expect_value(region_inputs(compiled->plan));
  const backend::RetainedInputs names = input_names(bound);
  EXPECT_EQ(names, (backend::RetainedInputs{"W", "c", "i"}));

  const std::vector<float> x{0.5f, -0.25f, 1, 0.75f}, w{0.25f, -1, 0.5f, 0.5f};
  const auto weights = buffer(w);
  std::vector<driver::DeviceBuffer<float>> carries;
  carries.push_back(buffer(x));
  const backend::NamedBuffers<float> captures{{"W", &weights}};
  TensorInputs cpu = eval_test::inputs(
      {{"c", value({2, 2}, {0.5, -0.25, 1, 0.75}, F32)}, {"W", value({2, 2}, {0.25, -1, 0.5, 0.5}, F32)}});
  auto state = expect_value(compiled->state->lock());
  // The runner sizes the slots before the first binding; the interpreter keeps them.
  state->slots = backend::Slots<float>(compiled->plan.nodes->size());
  for (std::size_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(format("step {}", step));
    const auto index = buffer({static_cast<float>(step)});
    carries.push_back(buffer({0, 0, 0, 0}));
    backend::hand_back(*compiled->plan.nodes, *state);
    const std::vector<const backend::NamedBuffers<float>*> first{&captures};
    NameMaps<float> maps;
    if (step == 0) maps = std::span<const backend::NamedBuffers<float>* const>(first);
    const backend::host_loops::RegionBinding<float> bindings[] = {{"c", View::whole(carries[step])},
                                                                  {"i", View::whole(index)}};
    const Result<void> bound_step =
        bind_region_inputs<float>(stream_, bound, state->slots, state->pool, maps, bindings);
    ASSERT_TRUE(bound_step.has_value()) << bound_step.error();
    const Result<void> ran = execute_region_program(*compiled, stream_, state->slots, state->pool, names);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    const View next[] = {View::whole(carries.back())};
    ASSERT_TRUE(
        copy_region_outputs<float>(stream_, compiled->plan.output_node_ids, state->slots, next).has_value());

    cpu.insert_or_assign("i", value({}, {static_cast<double>(step)}, F32));
    const DynamicTensor expected = expect_value(execute_cpu(body, cpu));
    const std::vector<float> got = read<float>(carries.back());
    EXPECT_TRUE(
        testing::values_agree(expected, value({2, 2}, std::vector<double>(got.begin(), got.end()), F32)));
    cpu.insert_or_assign("c", expected);
  }
  // An Input slot the runner left empty is refused by the interpreter.
  state->slots[compiled->plan.input_nodes->at("c")].reset();
  EXPECT_EQ(execute_region_program(*compiled, stream_, state->slots, state->pool, names).error(),
            "CUDA loop region input \"c\" is not bound");
}

}  // namespace host_loops_test_local
}  // namespace morvex::cuda::emulation
