// Peak memory of evaluation follows the live values: long chains over a large tensor
// hold a few tensors at once, not one per node.
//
// Live storages are counted at the allocator (block_counter.hpp): the blocks of at least
// `kLargeBlock` bytes currently alive and the most alive at once. Only tensor element
// vectors of the tests below are that large. Every block of any size is counted too
// (allocations, and the most alive at once), for the runs that should allocate nothing
// per iteration.
#include <gtest/gtest.h>

#include <limits>

#include "block_counter.hpp"
#include "eval_checks.hpp"
#include "region_checks.hpp"
#include "tensor_ir/host_storage/block_cache.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/region_loops.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace {

constexpr std::size_t kLargeBlock = 512 * 1024;

// Counting starts with the program.
const bool kCountingLargeBlocks =
    (morvex::block_counter::count_sizes(kLargeBlock, std::numeric_limits<std::size_t>::max()), true);

}  // namespace

namespace morvex {
namespace {

using namespace eval_test;

// Blocks of one counted kind allocated, and the most alive at once beyond those alive at
// the start (the blocks of this thread's work when no other thread allocates meanwhile, as
// in these tests). Freed blocks that host storage keeps for reuse are let go first, so a
// block counted alive is a value or a block kept during the work.
class Probe {
 public:
  Probe(std::atomic<long>& live, std::atomic<long>& peak, std::atomic<long>& total)
      : peak_(peak),
        total_(total),
        live_at_start_((host_blocks::release(), live.load())),
        total_at_start_(total.load()) {
    peak = live_at_start_;
  }
  long allocated() const { return total_.load() - total_at_start_; }
  long peak_extra() const { return peak_.load() - live_at_start_; }

 private:
  std::atomic<long>& peak_;
  std::atomic<long>& total_;
  long live_at_start_;
  long total_at_start_;
};

// Blocks of at least `kLargeBlock` bytes: tensor element vectors.
struct LargeBlockProbe : Probe {
  LargeBlockProbe() : Probe(block_counter::live, block_counter::peak, block_counter::total) {}
};
// Blocks of every size.
struct BlockProbe : Probe {
  BlockProbe() : Probe(block_counter::any_live, block_counter::any_peak, block_counter::any_total) {}
};

constexpr std::size_t kCount = 1 << 17;  // float64 elements: 1 MiB per tensor
constexpr int kChain = 24;

TensorInputs large_input() {
  std::vector<double> x(kCount);
  for (std::size_t i = 0; i < kCount; ++i) x[i] = static_cast<double>(i % 97) * 0.01;
  return inputs({{"x", value({kCount}, std::move(x))}});
}

TEST(EvalMemory, InPlaceChainWorksInOneBuffer) {
  TensorIr g;
  NodeId y = input(g, "x", {kCount}, F64);
  for (int k = 0; k < kChain; ++k) {
    switch (k % 4) {
      case 0: y = *g.add(y, g.scalar_constant(0.5)); break;
      case 1: y = *g.sin(y); break;
      case 2: y = *g.mul(y, g.scalar_constant(1.5)); break;
      case 3: y = *g.div(y, g.scalar_constant(3.0)); break;
    }
  }
  const TensorExecutionPlan plan = plan_of(g, y);
  const TensorInputs in = large_input();
  std::vector<double> fused;
  {
    const LargeBlockProbe probe;
    const auto result = execute_cpu(plan, in);
    ASSERT_TRUE(result.has_value()) << result.error();
    // One private copy of the caller's input, then every node writes it in place.
    EXPECT_EQ(probe.allocated(), 1);
    EXPECT_EQ(probe.peak_extra(), 1);
    fused = result->storage.to_vec();
  }
  // The same graph without release or shortcuts keeps every value: one per node.
  const LargeBlockProbe probe;
  const auto kept = evaluate(g, y, in);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(probe.peak_extra(), kChain);
  EXPECT_TRUE(kept->storage.to_vec() == fused);
}

TEST(EvalMemory, ChainWithoutShortcutsHoldsTwoValues) {
  TensorIr g;
  NodeId y = input(g, "x", {kCount}, F64);
  const BinaryMathKind kinds[] = {BinaryMathKind::Atan2, BinaryMathKind::Pow, BinaryMathKind::Fmod};
  for (int k = 0; k < kChain; ++k) y = *g.binary_math(y, g.scalar_constant(1.25), kinds[k % 3]);
  const TensorExecutionPlan plan = plan_of(g, y);
  const TensorInputs in = large_input();
  {
    // Walked node by node (no fusion plan): each node makes its result while its operand
    // is alive; the operand goes next, and its block is the result of the node after.
    // Two blocks serve the whole chain.
    const LargeBlockProbe probe;
    const auto values = evaluate_tensor_nodes_fused(*plan.nodes, in, plan.output_node_ids, nullptr);
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ(probe.allocated(), 2);
    EXPECT_EQ(probe.peak_extra(), 2);
  }
  {
    // With the plan's fusion plan the whole chain is one region and one result.
    const LargeBlockProbe probe;
    const auto result = execute_cpu(plan, in);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(probe.allocated(), 1);
    EXPECT_EQ(probe.peak_extra(), 1);
  }
}

// ---- region nodes -----------------------------------------------------------------------

using region_test::body;
using region_test::body_many;
using region_test::shared;

// A counted loop over a large carry whose body holds several values at once: inside the
// body every value goes after its last reader, and nothing of an iteration outlives it,
// so the most buffers alive at once does not depend on the trip count.
TEST(EvalMemory, LoopBuffersStayFlatWithTheTripCount) {
  const TensorExecutionPlan loop_body = body([](TensorIr& g) {
    const NodeId c = input(g, "c", {kCount}, F64);
    const NodeId w = input(g, "w", {kCount}, F64);
    const NodeId once = *g.sin(*g.cumsum(*g.mul(c, w), 0, false));
    return *g.sin(*g.cumsum(*g.add(once, c), 0, true));
  });
  TensorInputs in = large_input();
  in.insert_or_assign("w", value({kCount}, std::vector<double>(kCount, 1e-6)));
  long peaks[2], allocations[2];
  const std::size_t trips[2] = {6, 12};
  for (int k = 0; k < 2; ++k) {
    TensorIr g;
    const NodeId x = input(g, "x", {kCount}, F64);
    const NodeId w = input(g, "w", {kCount}, F64);
    auto plan = TensorForiExecutionPlan::make(0, trips[k], loop_body, "c", "i");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto loop = regions::fori(g, x, std::move(*plan), {{"w", w}});
    ASSERT_TRUE(loop.has_value()) << loop.error();
    const TensorExecutionPlan outer = plan_of(g, *loop);
    const LargeBlockProbe probe;
    const auto result = execute_cpu(outer, in);
    ASSERT_TRUE(result.has_value()) << result.error();
    peaks[k] = probe.peak_extra();
    allocations[k] = probe.allocated();
  }
  EXPECT_EQ(peaks[0], peaks[1]);
  // At most the carry, a value of the body and the one made from it, and the blocks freed
  // last, which host storage keeps for the next results of their size.
  EXPECT_LE(peaks[1], static_cast<long>(3 + host_blocks::kMostSmallerBlocks));
  EXPECT_GT(allocations[1], allocations[0]);
}

// A scan's two nodes share one run of the body, and once the group's last node is stored
// the group's result is dropped: the carry node's value is then the only holder of its
// storage, so the multiplication that reads it last works in place.
TEST(EvalMemory, ScanGroupRunsOnceAndDropsItsResultAtItsLastNode) {
  const auto scan_plan = shared(TensorScanExecutionPlan::make(
      0, 2, body_many([](TensorIr& g) {
        const NodeId c = input(g, "c", {kCount}, F64);
        return std::vector<NodeId>{*g.mul(c, g.scalar_constant(1.5)), *g.add(c, g.scalar_constant(1.0))};
      }),
      "c", "i"));
  const TensorInputs in = large_input();
  long one_run = 0;
  {
    const LargeBlockProbe probe;
    ASSERT_TRUE(evaluate(*scan_plan, in.at("x"), {}).has_value());
    one_run = probe.allocated();
  }
  ASSERT_GT(one_run, 0);

  TensorIr g;
  const NodeId x = input(g, "x", {kCount}, F64);
  const auto nodes = regions::scan(g, x, *scan_plan, {});
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  const NodeId doubled = *g.mul(nodes->first, g.scalar_constant(2.0));
  const std::vector<NodeId> outputs{doubled, nodes->second};
  const auto compiled = compile_plan(g, outputs, false);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  const TensorExecutionPlan& plan = compiled->plan;
  // Walked node by node, so the multiplication may take the in-place shortcut.
  const LargeBlockProbe probe;
  const auto values = evaluate_tensor_nodes_fused(*plan.nodes, in, plan.output_node_ids, nullptr);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(probe.allocated(), one_run);
  const std::vector<double> result = (*values)[plan.output_node_ids[0]]->storage.to_vec();
  const std::vector<double> input_values = in.at("x").storage.to_vec();
  EXPECT_EQ(result[5], input_values[5] * 1.5 * 1.5 * 2.0);
}

// ---- loop derivatives ---------------------------------------------------------------------

// A counted loop over a carry of exactly one large block, c * 0.999 + w * 0.001, from 0 to
// `steps`, with its ForiVjp group (the carry's cotangent and w's gradient).
struct ForiVjpGraph {
  TensorIr g;
  std::vector<NodeId> members;
  TensorForiExecutionPlan plan;
};

constexpr std::size_t kCarryCount = kLargeBlock / sizeof(double);

ForiVjpGraph fori_vjp_graph(std::size_t steps) {
  const TensorExecutionPlan loop_body = body([](TensorIr& g) {
    const NodeId c = input(g, "c", {kCarryCount}, F64);
    const NodeId w = input(g, "w", {kCarryCount}, F64);
    return *g.add(*g.mul(c, g.scalar_constant(0.999)), *g.mul(w, g.scalar_constant(0.001)));
  });
  ForiVjpGraph out{TensorIr(), {}, *TensorForiExecutionPlan::make(0, steps, loop_body, "c", "i")};
  const NodeId x = input(out.g, "x", {kCarryCount}, F64);
  const NodeId w = input(out.g, "w", {kCarryCount}, F64);
  const NodeId u = input(out.g, "u", {kCarryCount}, F64);
  const NodeId group = out.g.node_count();
  for (const auto& target : {LoopGradientTarget::carry(), LoopGradientTarget::capture("w")}) {
    const auto member = regions::fori_vjp(out.g, x, u, out.plan, {{"w", w}}, target, group);
    EXPECT_TRUE(member.has_value()) << member.error();
    out.members.push_back(*member);
  }
  return out;
}

TensorInputs fori_vjp_inputs() {
  std::vector<double> x(kCarryCount), w(kCarryCount), u(kCarryCount);
  for (std::size_t i = 0; i < kCarryCount; ++i) {
    x[i] = static_cast<double>(i % 89) * 0.01;
    w[i] = static_cast<double>(i % 13) * 0.1;
    u[i] = 1.0 + static_cast<double>(i % 7);
  }
  return inputs({{"x", value({kCarryCount}, std::move(x))},
                 {"w", value({kCarryCount}, std::move(w))},
                 {"u", value({kCarryCount}, std::move(u))}});
}

// The most large blocks alive at once while the group's values are computed, and the
// blocks allocated.
std::pair<long, long> fori_vjp_peak(std::size_t steps) {
  const ForiVjpGraph graph = fori_vjp_graph(steps);
  const auto compiled = compile_plan(graph.g, graph.members, false);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  const TensorInputs in = fori_vjp_inputs();
  const LargeBlockProbe probe;
  const auto values = evaluate_many(compiled->plan, in);
  EXPECT_TRUE(values.has_value()) << values.error();
  return {probe.peak_extra(), probe.allocated()};
}

// Square-root checkpointing: a 10^4-step reverse sweep keeps 100 checkpoints and one
// recomputed block of at most 100 carries, besides a few values of the current step (the
// cotangent, the gradient sum, the step's gradients and the carry being advanced) and the
// freed blocks host storage keeps for the next results (one is among those four).
TEST(EvalMemory, ForiVjpHoldsAboutTwoSquareRootsOfCarries) {
  const std::size_t steps = 10000;
  const std::size_t bound = 2 * 100 + 3 + host_blocks::kMostSmallerBlocks;
  const auto [peak, allocated] = fori_vjp_peak(steps);
  EXPECT_LE(peak, static_cast<long>(bound));
  // The recomputation of a block writes the storages of the carries the sweep visited in
  // the block before: besides the blocks alive at the peak, a step program lets go of a few
  // values per block (about 30,000 carries are computed in all).
  EXPECT_LE(allocated, peak + 3 * 100);
}

// A loop of five steps keeps its whole tape: the five carries it makes stay alive until
// the reverse sweep reaches them.
TEST(EvalMemory, AFiveStepForiVjpHoldsItsTape) {
  const auto [peak, allocated] = fori_vjp_peak(5);
  EXPECT_GE(peak, 5);
  EXPECT_LE(peak, 5 + 6);
}

// Both members of a ForiVjp group are served from one run: the graph allocates what one
// direct run allocates, plus the copies of the members' values it hands back.
TEST(EvalMemory, AForiVjpGroupRunsOnce) {
  const ForiVjpGraph graph = fori_vjp_graph(12);
  const TensorInputs in = fori_vjp_inputs();
  long one_run = 0;
  {
    const LargeBlockProbe probe;
    const auto run = value_and_vjp(graph.plan, in.at("x"), inputs({{"w", in.at("w")}}), in.at("u"));
    ASSERT_TRUE(run.has_value()) << run.error();
    one_run = probe.allocated();
  }
  const auto compiled = compile_plan(graph.g, graph.members, false);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  const LargeBlockProbe probe;
  const auto values = evaluate_many(compiled->plan, in);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(probe.allocated(), one_run);
}

// A gradient program and its Hessian-vector product program, batched over two examples
// whose carries make one large block together: every member of a batched loop group is
// served by one reverse sweep, so evaluating all three gradients (or all three gradient
// tangents) allocates about what evaluating one of them does (which computes the gradient
// tangents of that member alone), and more than one sweep would show as at least the
// blocks of the loop's steps again.
TEST(EvalMemory, ABatchedGradientProgramRunsEachGroupsReverseSweepOnce) {
  constexpr std::size_t kBatch = 2;
  constexpr std::size_t kSteps = 12;
  constexpr std::size_t n = kCarryCount / kBatch;
  // loss = sum(fori(x; c * w * 0.999 + v * 0.001) * u).
  TensorIr g;
  const NodeId x = input(g, "x", {n}, F64);
  const NodeId w = input(g, "w", {n}, F64);
  const NodeId v = input(g, "v", {n}, F64);
  const NodeId u = input(g, "u", {n}, F64);
  const TensorForiExecutionPlan plan = *TensorForiExecutionPlan::make(0, kSteps, body([](TensorIr& b) {
    const NodeId c = input(b, "c", {n}, F64);
    const NodeId cw = *b.mul(*b.mul(c, input(b, "w", {n}, F64)), b.scalar_constant(0.999));
    return *b.add(cw, *b.mul(input(b, "v", {n}, F64), b.scalar_constant(0.001)));
  }), "c", "i");
  const NodeId carry = *regions::fori(g, x, plan, {{"w", w}, {"v", v}});
  const NodeId loss = *g.sum(*g.mul(carry, u));
  const autodiff::VjpRequest requests[] = {{loss, autodiff::SymbolicCotangent::ones()}};
  const autodiff::SymbolicVjpMany gradient = *autodiff::symbolic_vjp_many(g, requests);
  const std::vector<NodeId> gradients{gradient.gradients.at("x"), gradient.gradients.at("w"),
                                      gradient.gradients.at("v")};
  const autodiff::SymbolicJvpMany hvp = *autodiff::symbolic_jvp_many_with_tangent_inputs(
      gradient.graph, gradients, {{"x", "tx"}, {"w", "tw"}, {"v", "tv"}});

  struct Case {
    const char* label;
    const TensorIr& graph;
    std::vector<NodeId> outputs;
  };
  const Case cases[] = {{"gradients", gradient.graph, gradients}, {"gradient tangents", hvp.graph, hvp.tangents}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every input mapped, so that nothing is broadcast to the batch.
    TensorIr batched;
    batching::BatchedBindings bindings;
    TensorInputs in;
    for (const auto& [name, id] : c.graph.input_nodes()) {
      const std::string bound = "t_" + name;
      bindings[name] = {*batched.input_typed(bound, {kBatch, n}, F64), true};
      std::vector<double> values(kBatch * n);
      for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>((k + name.size()) % 89) * 0.01;
      in.insert_or_assign(bound, value({kBatch, n}, std::move(values)));
    }
    const auto result = batching::inline_batched(batched, c.graph, bindings, kBatch, c.outputs);
    ASSERT_TRUE(result.has_value()) << batching::error_text(result.error());
    std::vector<NodeId> all;
    for (const auto& out : *result) all.push_back(out.node);
    const auto allocated = [&](std::span<const NodeId> outputs) {
      const auto compiled = compile_plan(batched, outputs, false);
      EXPECT_TRUE(compiled.has_value()) << compiled.error();
      const LargeBlockProbe probe;
      const auto values = evaluate_many(compiled->plan, in);
      EXPECT_TRUE(values.has_value()) << values.error();
      return probe.allocated();
    };
    // A sweep makes at least a value per step; a run for one member computes that member's
    // gradients only, so all members together may make a few values more, but a second
    // sweep would make a value per step again.
    const long one = allocated(std::span(all).first(1));
    EXPECT_GE(one, static_cast<long>(kSteps));
    const long every = allocated(all);
    EXPECT_GE(every, one);
    EXPECT_LT(every, one + static_cast<long>(kSteps));
  }
}

// A counted loop whose body is one fused region keeps everything an iteration needs (the
// program's frame, the input views, the index value, two carry buffers) for the whole
// loop: once warm, an iteration allocates nothing, so a run of 1000 iterations makes
// exactly the allocations of a run of 3.
TEST(EvalMemory, WarmFusedLoopIterationsAllocateNothing) {
  struct Case {
    const char* label;
    TensorDType dtype;
    Shape carry;
    TensorExecutionPlan body;
    TensorInputs externals;
  };
  const auto arithmetic = [](TensorDType dtype) {
    return body([dtype](TensorIr& g) {
      const NodeId c = input(g, "c", {16}, dtype);
      const NodeId i = input(g, "i", {}, dtype);
      const NodeId w = input(g, "w", {16}, dtype);
      return *g.sub(*g.add(*g.mul(c, g.scalar_constant(1.0001)), w), *g.mul(i, g.scalar_constant(1e-3)));
    });
  };
  const std::vector<double> weights(16, 0.5);
  const Case cases[] = {
      {"float64 carry, index and external",
       F64,
       {16},
       arithmetic(F64),
       inputs({{"w", value({16}, weights)}})},
      {"float32 carry, index and external",
       F32,
       {16},
       arithmetic(F32),
       inputs({{"w", value({16}, weights, F32)}})},
      {"tanh",
       F64,
       {16},
       body([](TensorIr& g) {
         const NodeId c = input(g, "c", {16}, F64);
         return *g.sub(*g.tanh(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5))),
                       *g.mul(c, g.scalar_constant(0.5)));
       }),
       {}},
      {"an external read broadcast",
       F64,
       {4, 4},
       body([](TensorIr& g) {
         return *g.add(*g.mul(input(g, "c", {4, 4}, F64), input(g, "w", {4}, F64)), g.scalar_constant(0.5));
       }),
       inputs({{"w", value({4}, {0.5, 1.0, 1.5, 2.0})}})},
  };
  for (const Case& c : cases) {
    const DynamicTensor carry = value(c.carry, std::vector<double>(16, 0.25), c.dtype);
    long allocations[2];
    const std::size_t trips[2] = {3, 1000};
    // One run first, uncounted: what a thread sets up once (its scratch lanes of each
    // type) is made by whichever run comes first, not by the iterations.
    {
      const auto plan = TensorForiExecutionPlan::make(0, trips[0], c.body, "c", "i");
      ASSERT_TRUE(plan.has_value()) << plan.error();
      ASSERT_TRUE(evaluate(*plan, carry, c.externals).has_value()) << c.label;
    }
    for (int k = 0; k < 2; ++k) {
      const auto plan = TensorForiExecutionPlan::make(0, trips[k], c.body, "c", "i");
      ASSERT_TRUE(plan.has_value()) << plan.error();
      const BlockProbe probe;
      const auto result = evaluate(*plan, carry, c.externals);
      allocations[k] = probe.allocated();
      ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
      EXPECT_EQ(result->dtype, c.dtype) << c.label;
    }
    EXPECT_EQ(allocations[1], allocations[0]) << c.label;
  }
}

// A scan keeps no value per step: its outputs are written into the stacked buffer as the
// steps run. Over 10^5 steps the most blocks alive at once stays a small constant (the
// per-step tensors it used to keep until a final stack were two blocks or more each), and
// the stacked outputs take one large block, reserved once for every step.
TEST(EvalMemory, ScanOutputsGoIntoOneBlockAsTheStepsRun) {
  constexpr std::size_t kSteps = 100000;
  struct Case {
    const char* label;
    Shape output;
  };
  for (const Case& c : {Case{"scalar outputs", {}}, Case{"outputs of 8 elements", {8}}}) {
    const Shape output_shape = c.output;
    const auto plan = TensorScanExecutionPlan::make(0, kSteps, body_many([&](TensorIr& g) {
                                                      const NodeId carry = input(g, "c", {}, F64);
                                                      const NodeId next =
                                                          *g.add(carry, g.scalar_constant(1.0));
                                                      NodeId out = *g.mul(carry, g.scalar_constant(0.5));
                                                      if (!output_shape.empty())
                                                        out = *g.broadcast_to(out, output_shape);
                                                      return std::vector<NodeId>{next, out};
                                                    }),
                                                    "c", "i");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const LargeBlockProbe large;
    const BlockProbe blocks;
    const auto result = evaluate(*plan, value({}, {0.0}), {});
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    EXPECT_LT(blocks.peak_extra(), 64) << c.label;
    EXPECT_EQ(large.allocated(), 1) << c.label;
    Shape stacked{kSteps};
    stacked.insert(stacked.end(), output_shape.begin(), output_shape.end());
    EXPECT_EQ(result->outputs.shape, stacked) << c.label;
    const std::vector<double> values = result->outputs.storage.to_vec();
    const std::size_t width = values.size() / kSteps;
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, kSteps - 1}) {
      EXPECT_EQ(values[step * width], static_cast<double>(step) * 0.5) << c.label << " step " << step;
    }
    expect_tensor(result->carry, F64, {}, {static_cast<double>(kSteps)});
  }
}

// Once warm, a loop step allocates nothing: the forward loops, the scan writing its outputs
// into their stacked result, and the sweeps of reverse mode and forward over reverse with
// their recomputation from checkpoints. A run of 6400 steps then makes the allocations of a
// run of 400 steps, and the sweeps a few more for each of their extra checkpoints and
// blocks (80 of each instead of 20): far fewer than one per step.
TEST(EvalMemory, WarmLoopStepsAllocateNothing) {
  // tanh(c * w + 0.5) - c * 0.5 + i * 0.001: one fused region over the carry c [16], w and i.
  const auto next = [](TensorIr& g) {
    const NodeId c = input(g, "c", {16}, F64);
    const NodeId w = input(g, "w", {16}, F64);
    const NodeId i = input(g, "i", {}, F64);
    const NodeId n = *g.sub(*g.tanh(*g.add(*g.mul(c, w), g.scalar_constant(0.5))), *g.mul(c, g.scalar_constant(0.5)));
    return *g.add(n, *g.mul(i, g.scalar_constant(0.001)));
  };
  // The same step plus 0.01 * sum(c): a body of two fused regions and a sum.
  const auto with_sum = [&](TensorIr& g) {
    const NodeId n = next(g);
    return *g.add(n, *g.mul(*g.sum(g.input_nodes().at("c")), g.scalar_constant(0.01)));
  };
  // tanh(C @ W^T) * 0.5 + c * 0.5 with C and W the carry and w as 4 x 4 matrices: a matrix
  // product and a transpose between fused regions.
  const auto with_product = [](TensorIr& g) {
    const NodeId c = input(g, "c", {16}, F64);
    const NodeId w = input(g, "w", {16}, F64);
    const NodeId product = *g.matmul(*g.reshape(c, {4, 4}), *g.transpose(*g.reshape(w, {4, 4}), std::nullopt));
    const NodeId t = *g.tanh(*g.reshape(product, {16}));
    return *g.add(*g.mul(t, g.scalar_constant(0.5)), *g.mul(c, g.scalar_constant(0.5)));
  };
  // tanh(c * w + 0.5) * 0.001 + c * 0.999: no index, so that blocks of reverse steps run
  // joined in one loop.
  const auto unindexed = [](TensorIr& g) {
    const NodeId c = input(g, "c", {16}, F64);
    const NodeId t = *g.tanh(*g.add(*g.mul(c, input(g, "w", {16}, F64)), g.scalar_constant(0.5)));
    return *g.add(*g.mul(t, g.scalar_constant(0.001)), *g.mul(c, g.scalar_constant(0.999)));
  };
  // A scan whose per-step output is the sum of the new carry.
  const auto scan_body = [&](TensorIr& g) {
    const NodeId n = next(g);
    return std::vector<NodeId>{n, *g.sum(n)};
  };
  std::vector<double> start(16), weights(16), tangent(16);
  for (std::size_t k = 0; k < 16; ++k) {
    start[k] = 0.05 * static_cast<double>(k) - 0.4;
    weights[k] = 0.5 + 0.03 * static_cast<double>(k);
    tangent[k] = 0.1 - 0.01 * static_cast<double>(k);
  }
  const DynamicTensor carry = value({16}, start);
  const DynamicTensor carry_tangent = value({16}, tangent);
  const TensorInputs captures = inputs({{"w", value({16}, weights)}});
  const TensorInputs capture_tangents = inputs({{"w", value({16}, tangent)}});
  const auto fori = [&](const std::function<NodeId(TensorIr&)>& build, std::size_t n) {
    return expect_value(TensorForiExecutionPlan::make(0, n, body(build), "c", "i"));
  };
  const auto scan = [&](std::size_t n) {
    return expect_value(TensorScanExecutionPlan::make(0, n, body_many(scan_body), "c", "i"));
  };
  const auto rows = [&](std::size_t n) { return value({n}, std::vector<double>(n, 0.25)); };
  struct Case {
    const char* label;
    std::function<Result<void>(std::size_t)> run;
  };
  const auto done = [](const auto& result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const Case cases[] = {
      {"counted loop of two regions and a sum",
       [&](std::size_t n) { return done(evaluate(fori(with_sum, n), carry, captures)); }},
      {"counted loop with a matrix product and a transpose",
       [&](std::size_t n) { return done(evaluate(fori(with_product, n), carry, captures)); }},
      {"scan with a scalar output per step", [&](std::size_t n) { return done(evaluate(scan(n), carry, captures)); }},
      {"reverse mode of a counted loop",
       [&](std::size_t n) { return done(value_and_vjp(fori(next, n), carry, captures, carry_tangent)); }},
      {"reverse mode of a counted loop in joined blocks",
       [&](std::size_t n) { return done(value_and_vjp(fori(unindexed, n), carry, captures, carry_tangent)); }},
      {"reverse mode of a scan",
       [&](std::size_t n) { return done(vjp(scan(n), carry, captures, carry_tangent, rows(n))); }},
      {"forward over reverse of a counted loop",
       [&](std::size_t n) {
         const auto plan = expect_value(autodiff::fori_vjp_jvp_plan(fori(next, n), "ns"));
         return done(jvp(plan, carry, carry_tangent, carry_tangent, carry, captures, capture_tangents));
       }},
      {"forward over reverse of a scan",
       [&](std::size_t n) {
         const auto plan = expect_value(autodiff::scan_vjp_jvp_plan(scan(n), "ns"));
         return done(jvp(plan, carry, carry_tangent, captures, capture_tangents, carry_tangent, carry, rows(n),
                         rows(n)));
       }},
  };
  for (const Case& c : cases) {
    long allocations[2];
    const std::size_t steps[2] = {400, 6400};
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(c.run(steps[k]).has_value()) << c.label;  // warm-up: plans built once
      const BlockProbe probe;
      const Result<void> ran = c.run(steps[k]);
      allocations[k] = probe.allocated();
      ASSERT_TRUE(ran.has_value()) << c.label << ": " << ran.error();
    }
    EXPECT_LT(allocations[1] - allocations[0], 1500) << c.label << ": " << allocations[0] << " then "
                                                     << allocations[1] << " allocations";
  }
}

}  // namespace
}  // namespace morvex
