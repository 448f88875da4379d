// The CPU fusion planner (region membership, order, passthrough and fallback rules,
// consumed lists) and single-node fused kernels.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "graph_checks.hpp"
#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {
namespace fusion_plan_test_local {

using graph_test::Bool;
using graph_test::F32;
using graph_test::F64;
using graph_test::input;
// A node id from a builder that must succeed.
constexpr auto ok = [](Result<NodeId> id) { return graph_test::expect_value(std::move(id)); };

// A graph and the node ids the plan must produce; the planner sees only the graph's nodes and
// these outputs.
struct Planned {
  TensorIr graph;
  std::vector<NodeId> outputs;
};

// One table row: a label printed on failure, a builder that makes a fresh graph on each call, and
// the expected debug_string of the plan.
struct MembershipCase {
  const char* name;
  std::function<Planned()> build;
  // debug_string of the plan.
  const char* roles;
};

// Membership cases: roles are listed per node id.
const MembershipCase kCases[] = {
    {"an empty list", [] { return Planned{}; }, "CpuFusionPlan { roles: [], regions: 0 }"},
    {"exp(x) alone is not fused",
     [] {
       Planned p;
       // Ids follow push order: x is 0 and exp(x) is 1. A single unary node forms no region, so
       // both stay Node.
       const NodeId x = input(p.graph, "x", {4}, F64);
       p.outputs = {ok(p.graph.exp(x))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node], regions: 0 }"},
    {"x + 1 has one non-constant member",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       // x is 0, the constant 1 and the add 2. The add is the only non-constant operation, so no
       // region forms and even the constant stays Node.
       p.outputs = {ok(p.graph.add(x, p.graph.scalar_constant(1.0)))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node], regions: 0 }"},
    {"exp(x) + 1 is fused with its constant",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       const NodeId e = ok(p.graph.exp(x));
       // exp (1) and the constant (2) become Members under the add (3). Root(0) names region index
       // 0.
       p.outputs = {ok(p.graph.add(e, p.graph.scalar_constant(1.0)))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Member, Member, Root(0)], regions: 1 }"},
    {"exp(x) * y",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       const NodeId y = input(p.graph, "y", {4}, F64);
       // The input y is read by the region but stays Node; exp(x) at 2 is a Member under the mul
       // at 3.
       p.outputs = {ok(p.graph.mul(ok(p.graph.exp(x)), y))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Member, Root(0)], regions: 1 }"},
    {"an output is a root, never an interior member",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       const NodeId y = input(p.graph, "y", {4}, F64);
       const NodeId b = ok(p.graph.mul(ok(p.graph.exp(x)), p.graph.scalar_constant(2.0)));
       const NodeId d = ok(p.graph.add(ok(p.graph.sin(b)), y));
       // b (4) is an output, so it roots its own region instead of joining d's. Regions are
       // numbered from the highest root down, so d (6), with sin at 5 as its member, is region 0
       // and b is region 1.
       p.outputs = {b, d};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Member, Member, Root(1), Member, Root(0)], regions: 2 }"},
    {"a node with a consumer outside the region stays on its own",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       const NodeId a = ok(p.graph.exp(x));
       const NodeId c = ok(p.graph.cos(ok(p.graph.sin(a))));
       // The sum reads a as well, so a has a consumer outside the sin/cos/add chain and keeps role
       // Node. The sum (4) is an ordinary node that the region reads.
       const NodeId s = p.graph.push_node(ops::Sum{a}, {}, F64, false);
       p.outputs = {ok(p.graph.add(c, s))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Member, Member, Node, Root(0)], regions: 1 }"},
    {"a row operand is read as a broadcast input; a one-element operand is absorbed",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {2, 3}, F64);
       const NodeId r = input(p.graph, "r", {3}, F64);
       const NodeId t = input(p.graph, "t", {1}, F64);
       // Ids are x 0, r 1, t 2, exp(r) 3, add 4, sin 5, exp(t) 6, mul 7. exp(r), shaped {3}
       // against {2, 3}, stays Node as a broadcast input, while exp(t), shaped {1}, becomes a
       // Member.
       const NodeId s = ok(p.graph.sin(ok(p.graph.add(ok(p.graph.exp(r)), x))));
       p.outputs = {ok(p.graph.mul(s, ok(p.graph.exp(t))))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node, Node, Member, Member, Member, Root(0)], regions: 1 }"},
    {"an integer power beyond the signed range is neither root nor member",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       // Both Powi nodes (1 and 3) stay Node, which leaves exp (2) with no fusable neighbour; only
       // cos (4) and sin (5) form a region.
       const NodeId q = p.graph.push_node(ops::Powi{x, 0xffff'ffffu}, {4}, F64, false);
       const NodeId e = ok(p.graph.exp(q));
       const NodeId w = p.graph.push_node(ops::Powi{e, 0x8000'0000u}, {4}, F64, false);
       p.outputs = {ok(p.graph.sin(ok(p.graph.cos(w))))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node, Node, Member, Root(0)], regions: 1 }"},
    {"StopGradient(Cast(x)) of a float64 x passes x through",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       // The Cast keeps the dtype F64, so StopGradient passes x straight through and nothing is
       // left to compute.
       const NodeId c = p.graph.push_node(ops::Cast{x}, {4}, F64, false);
       p.outputs = {ok(p.graph.stop_gradient(c))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node], regions: 0 }"},
    {"StopGradient of a widened float32 x is a region: the widening into float64 lanes is computed",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F32);
       // The widening cast (1) is a Member and the StopGradient (2) is the Root.
       p.outputs = {ok(p.graph.stop_gradient(ok(p.graph.cast(x, F64))))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Member, Root(0)], regions: 1 }"},
    {"StopGradient of a bool x read as float32 passes x through",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, Bool);
       p.outputs = {ok(p.graph.stop_gradient(ok(p.graph.cast(x, F32))))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node], regions: 0 }"},
    {"a widening Cast of StopGradient(x) is a region",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F32);
       // The StopGradient (1) becomes a Member under the widening cast (2).
       p.outputs = {ok(p.graph.cast(ok(p.graph.stop_gradient(x)), F64))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Member, Root(0)], regions: 1 }"},
    {"two chains feeding a matrix product, the higher root first",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {2, 2}, F64);
       const NodeId y = input(p.graph, "y", {2, 2}, F64);
       const NodeId a = ok(p.graph.sin(ok(p.graph.exp(x))));
       const NodeId b = ok(p.graph.cos(ok(p.graph.exp(y))));
       // Matmul (6) is not element-wise and stays Node. The chain on y, rooted at cos (5), has the
       // higher root and so is region 0; the chain on x, rooted at sin (3), is region 1.
       p.outputs = {p.graph.push_node(ops::Matmul{a, b}, {2, 2}, F64, false)};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Member, Root(1), Member, Root(0), Node], regions: 2 }"},
    {"a sum of two NaN constants folded inside the region gives up at planning time",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       const NodeId nan = p.graph.scalar_constant(std::numeric_limits<double>::quiet_NaN());
       // Ids are x 0, the two NaN constants 1 and 2, add 3, mul 4, exp 5. Because the folded add
       // would meet NaN in both operands, the planner gives up on the whole region and every node
       // is Node.
       const NodeId s = ok(p.graph.add(nan, p.graph.scalar_constant(-std::numeric_limits<double>::quiet_NaN())));
       p.outputs = {ok(p.graph.exp(ok(p.graph.mul(s, x))))};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node, Node, Node, Node], regions: 0 }"},
    {"nodes no output needs take no part",
     [] {
       Planned p;
       const NodeId x = input(p.graph, "x", {4}, F64);
       const NodeId a = ok(p.graph.sin(x));
       // exp and cos are pushed but no output reaches them, and sin alone forms no region, so all
       // four nodes are Node.
       ok(p.graph.cos(ok(p.graph.exp(a))));
       p.outputs = {a};
       return p;
     },
     "CpuFusionPlan { roles: [Node, Node, Node, Node], regions: 0 }"},
};

TEST(FusionPlanner, RegionMembership) {
  for (const MembershipCase& c : kCases) {
    const Planned p = c.build();
    // The roles list must cover every node, unused ones included.
    const CpuFusionPlan plan = CpuFusionPlan::build(p.graph.nodes(), p.outputs);
    EXPECT_EQ(debug_string(plan), c.roles) << c.name;
    EXPECT_EQ(plan.roles.size(), p.graph.node_count()) << c.name;
  }
}

TEST(FusionPlanner, RegionInputsAndAccess) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F64);
  const NodeId r = input(g, "r", {3}, F64);
  const NodeId t = input(g, "t", {1}, F64);
  const NodeId er = ok(g.exp(r));
  const NodeId s = ok(g.sin(ok(g.add(er, x))));
  const NodeId out = ok(g.mul(s, ok(g.exp(t))));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{out});
  ASSERT_EQ(plan.regions.size(), 1u);
  const FusedProgram& program = plan.regions[0].program;
  // The row exp(r) is broadcast; x is read in place; t is a uniform.
  ASSERT_EQ(program.inputs.size(), 3u);
  EXPECT_EQ(program.inputs[0].node, er);
  EXPECT_EQ(program.inputs[0].access.kind, fusion::Access::Kind::Broadcast);
  // The row of 3 advances by 1 along the last axis and repeats for each of the 2 rows.
  EXPECT_EQ(program.inputs[0].access.strides, (std::vector<std::size_t>{1}));
  EXPECT_EQ(program.inputs[1].node, x);
  EXPECT_EQ(program.inputs[1].access.kind, fusion::Access::Kind::Contiguous);
  EXPECT_EQ(program.inputs[2].node, t);
  EXPECT_EQ(program.shape, (Shape{2, 3}));
  // count is the element total of the result shape, 2 * 3 = 6.
  EXPECT_EQ(program.count, 6u);

  // And the values: sin(exp(r) + x) * exp(t).
  ValueTable values(g.node_count());
  // Only region inputs get values; exp(r) is supplied directly as 10, 20, 30 rather than computed
  // from r.
  values[x] = test::f64({2, 3}, {0, 1, 2, 3, 4, 5});
  values[er] = test::f64({3}, {10, 20, 30});
  values[t] = test::f64({1}, {0.5});
  const auto result = program.evaluate(values);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const double e = std::exp(0.5);
  // Element (1, 0) traces as sin(10 + x[1][0]) * e^0.5 = sin(13) * e^0.5.
  test::expect_f64(**result, {2, 3},
                   {std::sin(10.0) * e, std::sin(21.0) * e, std::sin(32.0) * e, std::sin(13.0) * e,
                    std::sin(24.0) * e, std::sin(35.0) * e});
}

TEST(FusionPlanner, ConsumedListsKeepRepetitions) {
  // z = x + y and w = z * y: the operands of z, then those of w.
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId y = input(g, "y", {3}, F64);
  const NodeId z = ok(g.add(x, y));
  const NodeId w = ok(g.mul(z, y));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{w});
  ASSERT_EQ(plan.regions.size(), 1u);
  // Operands are listed member by member in ascending member id, so y appears once for z and again
  // for w.
  EXPECT_EQ(plan.regions[0].consumed, (std::vector<NodeId>{x, y, z, y}));
  // An operand used twice by one member occurs twice.
  TensorIr h;
  const NodeId a = input(h, "a", {3}, F64);
  const NodeId sq = ok(h.mul(a, a));
  const NodeId root = ok(h.exp(sq));
  const CpuFusionPlan again = CpuFusionPlan::build(h.nodes(), std::vector<NodeId>{root});
  ASSERT_EQ(again.regions.size(), 1u);
  // mul(a, a) contributes a twice, followed by sq, the operand of exp.
  EXPECT_EQ(again.regions[0].consumed, (std::vector<NodeId>{a, a, sq}));
}

TEST(FusionPlanner, CompiledPlansCarryTheirRegions) {
  TensorIr g;
  const NodeId x = input(g, "x", {5}, F32);
  const NodeId y = ok(g.exp(ok(g.add(ok(g.mul(x, g.scalar_constant(2.0))), g.scalar_constant(1.0)))));
  const CompiledPlan compiled = compile_plan(g, std::vector<NodeId>{y}, false).value();
  const CpuFusionPlan& plan = *compiled.plan.cpu_fusion;
  ASSERT_EQ(plan.regions.size(), 1u);
  // An id past the end of the node list reads as Node.
  EXPECT_EQ(plan.role(compiled.output_ids[0]), FusionRoleKind::Root);
  EXPECT_EQ(plan.role(compiled.plan.nodes->size() + 3), FusionRoleKind::Node);
  ValueTable values(compiled.plan.nodes->size());
  values[compiled.plan.input_nodes->at("x")] = test::f32({5}, {0, 1, -1, 0.5f, 100});
  const auto result = plan.regions[0].program.evaluate(values);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->dtype, F32);
  // The expected values are computed in double and rounded once to float, and the comparison is
  // exact. Inputs 0, 1, -1 and 0.5 give exp(1), exp(3), exp(-1) and exp(2); exp(201) overflows
  // float to infinity.
  const std::vector<float> expected{ref::to_f32(std::exp(1.0)), ref::to_f32(std::exp(3.0)),
                                    ref::to_f32(std::exp(-1.0)), ref::to_f32(std::exp(2.0)),
                                    std::numeric_limits<float>::infinity()};
  EXPECT_EQ(*(*result)->storage.f32(), expected);
}

// ---- fused kernels --------------------------------------------------------------------

TEST(FusedKernels, WhichNodesGetAKernel) {
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId y = input(g, "y", {3}, F64);
  const NodeId e = ok(g.exp(y));
  const NodeId z = ok(g.mul(e, x));
  const NodeId lone = ok(g.sin(x));
  const std::vector<NodeId> both{x, y};
  // There is no kernel for an id past the graph, for the lone sin that forms no region, or for z
  // when y, which feeds exp, is not listed.
  EXPECT_FALSE(fused_kernel(g, g.node_count(), both).has_value());
  EXPECT_FALSE(fused_kernel(g, lone, both).has_value());
  EXPECT_FALSE(fused_kernel(g, z, std::vector<NodeId>{x}).has_value());

  // Positions follow the program's slots (y through exp first, then x), not the
  // operand order; the first listing of a node counts; extra ids are ignored.
  const auto kernel = fused_kernel(g, z, std::vector<NodeId>{x, y, x, e, lone});
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(kernel->operand_positions, (std::vector<std::size_t>{1, 0}));

  const DynamicTensor xs = test::f64({3}, {1, 2, 3});
  const DynamicTensor ys = test::f64({3}, {0, 1, -1});
  // Operands are passed in listing order, x at 0 and y at 1, and the kernel picks them through
  // operand_positions.
  const std::vector<std::optional<fusion::InputView>> operands{fusion::InputView::of(xs), fusion::InputView::of(ys)};
  const auto result = kernel->evaluate(operands);
  ASSERT_TRUE(result.has_value() && result->has_value());
  test::expect_f64(**result, {3}, {std::exp(0.0) * 1, std::exp(1.0) * 2, std::exp(-1.0) * 3});
}

TEST(FusedKernels, UnfusedAncestorsMustBeOperands) {
  // s = sum(x) feeds the region; listing s without x is not enough.
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId s = g.push_node(ops::Sum{x}, {}, F64, false);
  const NodeId y = input(g, "y", {3}, F64);
  const NodeId out = ok(g.exp(ok(g.mul(y, s))));
  // Listing s and y is not enough, because the unfused sum's own operand x must be listed too.
  EXPECT_FALSE(fused_kernel(g, out, std::vector<NodeId>{s, y}).has_value());
  const auto kernel = fused_kernel(g, out, std::vector<NodeId>{x, s, y});
  ASSERT_TRUE(kernel.has_value());
  // Slot 0 is y at list position 2 and slot 1 is s at position 1; x is needed for the kernel to
  // exist but fills no slot.
  EXPECT_EQ(kernel->operand_positions, (std::vector<std::size_t>{2, 1}));
}

TEST(FusedKernels, OperandsThatAreNotArrays) {
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId y = input(g, "y", {3}, F64);
  const auto kernel = fused_kernel(g, ok(g.exp(ok(g.add(x, y)))), std::vector<NodeId>{x, y});
  ASSERT_TRUE(kernel.has_value());
  const DynamicTensor xs = test::f64({3}, {1, 2, 3});
  const std::vector<std::optional<fusion::InputView>> missing_second{fusion::InputView::of(xs), std::nullopt};
  // An empty entry is reported by its position in the operand list.
  test::expect_error(kernel->evaluate(missing_second), "fused kernel operand 1 is not an array");
  const std::vector<std::optional<fusion::InputView>> too_few{fusion::InputView::of(xs)};
  // A list that is one entry short gives the same error for index 1.
  test::expect_error(kernel->evaluate(too_few), "fused kernel operand 1 is not an array");
}

}  // namespace fusion_plan_test_local
}  // namespace morvex
