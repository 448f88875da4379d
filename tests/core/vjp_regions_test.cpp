// Region nodes in reverse mode: every kind re-emitted around its own plans with its
// operands and groups renumbered, the refusals of kinds that receive a cotangent, and the
// failures of the re-emission functions.
#include <gtest/gtest.h>

#include <functional>

#include "region_sources.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex {
namespace vjp_regions_test_local {

using namespace region_test;
using namespace autodiff;

const std::string kWhileRefusal =
    "reverse-mode differentiation through while_loop is not supported because its trip count is data "
    "dependent; "
    "use forward mode (jvp) or rewrite it as a bounded fori_loop whose body masks finished iterations with "
    "where";

const RegionNode& region_of(const TensorNode& node) { return *std::get<ops::Region>(node.op).node; }
const RegionNode& region_of(const TensorIr& graph, NodeId id) { return region_of(graph.nodes()[id]); }

TEST(VjpRegions, EveryKindIsReemittedAsItStands) {
  // Nothing pruned and one new node per source node: the new graph begins with the source.
  RegionSource s = region_source();
  const NodeId f = *s.graph.mul(s.c, s.w);
  const VjpRequest request[] = {{f, SymbolicCotangent::named("ct")}};
  const SymbolicVjpMany vjp = expect_value(symbolic_vjp_many(s.graph, request));
  const std::string source_listing = s.graph.lower_text(regions::lower_text);
  EXPECT_EQ(vjp.graph.lower_text(regions::lower_text).substr(0, source_listing.size()), source_listing);
  for (const NodeId id : s.regions) {
    SCOPED_TRACE(id);
    const RegionNode& before = region_of(s.graph, id);
    const RegionNode& after = region_of(vjp.graph, vjp.values[id]);
    EXPECT_EQ(after, before);  // plans shared, captures and groups equal
  }
  EXPECT_TRUE(test::graph_verified(vjp.graph));
}

TEST(VjpRegions, ReemissionRenumbersOperandsAndGroups) {
  // An unused node before the regions is pruned, so every later id moves down by one; the
  // regions reach the output only through stop_gradient and receive no cotangent.
  RegionSource s = region_source(true);
  const NodeId blocked = *s.graph.stop_gradient(sum_of_regions(s));
  const NodeId f = *s.graph.mul(blocked, s.c);
  const SymbolicVjp vjp = expect_value(symbolic_vjp(s.graph, f, "ct"));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  const VjpRequest request[] = {{f, SymbolicCotangent::named("ct")}};
  const SymbolicVjpMany many = expect_value(symbolic_vjp_many_impl(s.graph, request, true));
  EXPECT_EQ(many.values[2], kAbsentNode);
  for (const NodeId id : s.regions) {
    SCOPED_TRACE(id);
    ASSERT_EQ(many.values[id], id - 1);
    const TensorNode& before_node = s.graph.nodes()[id];
    const TensorNode& after_node = many.graph.nodes()[id - 1];
    EXPECT_EQ(after_node.shape, before_node.shape);
    EXPECT_EQ(after_node.dtype, before_node.dtype);
    const RegionNode& before = region_of(s.graph, id);
    const RegionNode& after = region_of(many.graph, id - 1);
    EXPECT_EQ(after.code(), before.code());
    std::vector<NodeId> expected;
    for (const NodeId operand : before.operands()) expected.push_back(many.values[operand]);
    EXPECT_EQ(after.operands(), expected);
    // A group is renamed after the new id of its first node.
    if (before.group()) {
      EXPECT_EQ(after.group(), std::optional<NodeId>(many.values[*before.group()]));
    }
  }
  EXPECT_EQ(region_of(many.graph, s.fori_vjp_w - 1).group(), std::optional<NodeId>(s.fori_vjp_carry - 1));
  EXPECT_EQ(region_of(many.graph, s.scan_outputs - 1).group(), std::optional<NodeId>(s.scan_carry - 1));
  // The plans are shared, not rebuilt.
  EXPECT_EQ(std::get<region::Fori>(region_of(many.graph, s.fori - 1).kind).loop_plan,
            std::get<region::Fori>(region_of(s.graph, s.fori).kind).loop_plan);
}

TEST(VjpRegions, AScanGroupReemittedFromItsOutputsMemberMakesBothNodes) {
  RegionSource s = region_source();
  const NodeId f = *s.graph.sum(s.scan_outputs);
  const VjpRequest request[] = {{*s.graph.stop_gradient(f), SymbolicCotangent::named("ct")}};
  const SymbolicVjpMany vjp = expect_value(symbolic_vjp_many_impl(s.graph, request, true));
  // Only the Outputs member is reachable; the group still appends Carry, then Outputs.
  EXPECT_EQ(vjp.values[s.scan_carry], kAbsentNode);
  const NodeId outputs = vjp.values[s.scan_outputs];
  const auto& carry = std::get<region::Scan>(region_of(vjp.graph, outputs - 1).kind);
  EXPECT_EQ(carry.target, TensorScanTarget::Carry);
  EXPECT_EQ(carry.group, outputs - 1);
  EXPECT_EQ(std::get<region::Scan>(region_of(vjp.graph, outputs).kind).group, outputs - 1);
  EXPECT_EQ(vjp.graph.nodes()[outputs].shape, Shape{3});
  EXPECT_TRUE(test::graph_verified(vjp.graph));
}

// Conditionals, counted loops and scans are differentiated (region_vjp_test.cpp), and so
// are the loop derivative kinds (vjp_loop_derivatives_test.cpp); a while loop that a
// cotangent reaches is refused.
TEST(VjpRegions, ACotangentReachingAWhileLoopIsRefused) {
  RegionSource s = region_source();
  expect_error(symbolic_vjp(s.graph, s.loop, "ct"), kWhileRefusal);
  const VjpRequest through_a_sum[] = {{sum_of_regions(s), SymbolicCotangent::ones()}};
  EXPECT_FALSE(symbolic_vjp_many(s.graph, through_a_sum).has_value());
  // A scan's gradient group that a cotangent reaches is differentiated.
  RegionSource t = region_source();
  const SymbolicVjp vjp = expect_value(symbolic_vjp(t.graph, t.scan_vjp, "ct"));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
}

TEST(VjpRegions, ForwardOverReverseLoopNodesAreRefusedWhenReemitted) {
  struct Case {
    RegionKind kind;
    std::string message;
  };
  const Case cases[] = {
      {region::ForiVjpJvp{.group = 2}, "symbolic VJP through a Fori VJP JVP result is not implemented"},
      {region::ScanVjpJvp{.group = 2}, "symbolic VJP through a Scan VJP JVP result is not implemented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    TensorIr source;
    const NodeId c = input(source, "c", {}, F64);
    const NodeId x = input(source, "x", {}, F64);
    source.push_node(region_op(RegionNode{k.kind, {}, {}}), {}, F64, false);
    // Not needed by the output: refused without pruning, skipped with it.
    const VjpRequest request[] = {{*source.mul(x, x), SymbolicCotangent::ones()}};
    expect_error(symbolic_vjp_many(source, request), k.message);
    EXPECT_TRUE(symbolic_vjp_many_impl(source, request, true).has_value());
    (void)c;
  }
}

TEST(VjpRegions, WhileLoopsAreRefusedOnlyWhenACotangentReachesThem) {
  RegionSource s = region_source();
  const NodeId unrelated = *s.graph.mul(s.c, s.w);
  const VjpRequest unrelated_request[] = {{unrelated, SymbolicCotangent::named("ct")}};
  // Pruned away, or re-emitted without a cotangent.
  const SymbolicVjpMany pruned = expect_value(symbolic_vjp_many_impl(s.graph, unrelated_request, true));
  EXPECT_EQ(pruned.values[s.loop], kAbsentNode);
  const SymbolicVjpMany kept = expect_value(symbolic_vjp_many_impl(s.graph, unrelated_request, false));
  EXPECT_NE(kept.values[s.loop], kAbsentNode);
  // Reached only through blocks: re-emitted, never refused.
  for (const auto& block : std::vector<std::function<NodeId(TensorIr&, NodeId)>>{
           [](TensorIr&g, NodeId loop) { return *g.stop_gradient(loop); },
           [](TensorIr&g, NodeId loop) { return *g.greater(loop, g.scalar_constant(1.0)); },
           [](TensorIr&g, NodeId loop) {
             return *g.cast(*g.compare(loop, g.scalar_constant(1.0), TensorComparison::Less), F64);
           }}) {
    RegionSource b = region_source();
    const NodeId f = *b.graph.mul(block(b.graph, b.loop), b.w);
    const SymbolicVjp vjp = expect_value(symbolic_vjp(b.graph, f, "ct"));
    EXPECT_TRUE(test::graph_verified(vjp.graph));
  }
  // Reached by a cotangent: refused.
  RegionSource r = region_source();
  const NodeId f = *r.graph.mul(r.loop, r.w);
  expect_error(symbolic_vjp(r.graph, f, "ct"), kWhileRefusal);
}

TEST(VjpRegions, CloneFailures) {
  const auto fori = increment_loop();
  const auto loop = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(input(g, "c", {}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
      }),
      increment_body(), "c"));
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  const auto scan = counting_scan();
  // Source 0 has new node 0; source 1 was pruned; source 2 and beyond have none.
  const IdTable ids = {0, kAbsentNode};
  const std::vector<CaptureBinding> bad_capture = {{"k", 0}, {"w", 9}};
  const std::vector<CaptureBinding> pruned_capture = {{"w", 1}};
  struct Case {
    const char* label;
    std::function<Result<NodeId>(TensorIr&)> clone;
    std::string message;
  };
  const Case cases[] = {
      {"fori carry before captures",
       [&](TensorIr& g) { return symbolic_clone_fori(g, 7, fori, bad_capture, ids); },
       "fori carry node 7 has no symbolic value"},
      {"fori capture", [&](TensorIr& g) { return symbolic_clone_fori(g, 0, fori, bad_capture, ids); },
       "fori capture node 9 has no symbolic value"},
      {"fori pruned carry", [&](TensorIr& g) { return symbolic_clone_fori(g, 1, fori, {}, ids); },
       "fori carry node 1 has no symbolic value"},
      {"while carry", [&](TensorIr& g) { return symbolic_clone_while(g, 7, loop, {}, ids); },
       "while carry node 7 has no symbolic value"},
      {"while capture", [&](TensorIr& g) { return symbolic_clone_while(g, 0, loop, pruned_capture, ids); },
       "while capture node 1 has no symbolic value"},
      {"cond capture", [&](TensorIr& g) { return symbolic_clone_cond(g, 0, cond, bad_capture, ids); },
       "conditional capture node 9 has no symbolic value"},
      {"scan carry",
       [&](TensorIr& g) -> Result<NodeId> {
         return MORVEX_TRY(symbolic_clone_scan(g, 7, scan, {}, ids)).carry;
       },
       "scan carry node 7 has no symbolic value"},
      {"scan capture",
       [&](TensorIr& g) -> Result<NodeId> {
         return MORVEX_TRY(symbolic_clone_scan(g, 0, scan, bad_capture, ids)).carry;
       },
       "scan capture node 9 has no symbolic value"},
      {"derivative loop operand",
       [&](TensorIr& g) {
         const TensorNode source{region_op(RegionNode{region::ForiVjp{0, 1, fori, {}, 3}}), {}, F64, false};
         GroupMap groups;
         return symbolic_clone_region(g, source, region_of(source), ids, groups);
       },
       "region operand node 1 has no symbolic value"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph;
    input(graph, "c", {}, F64);
    expect_error(k.clone(graph), k.message);
    EXPECT_EQ(graph.node_count(), 1u);
  }
}

}  // namespace vjp_regions_test_local
}  // namespace morvex
