// Region nodes in forward mode: a node of every kind without a tangent rule is refused
// with its kind's message, and region nodes no output reaches are not emitted at all.
#include <gtest/gtest.h>

#include "region_sources.hpp"
#include "tensor_ir/autodiff/jvp.hpp"

namespace morvex {
namespace {

using namespace region_test;
using namespace autodiff;

TEST(JvpRegions, AReachableRegionIsRefused) {
  struct Case {
    const char* label;
    NodeId RegionSource::*node;
    std::string message;
  };
  const Case cases[] = {
      {"cond", &RegionSource::cond, "symbolic JVP through Cond regions is not available yet"},
      {"while", &RegionSource::loop, "symbolic JVP through While regions is not available yet"},
      {"fori", &RegionSource::fori, "symbolic JVP through Fori regions is not available yet"},
      {"scan carry", &RegionSource::scan_carry, "symbolic JVP through Scan regions is not available yet"},
      {"scan outputs", &RegionSource::scan_outputs, "symbolic JVP through Scan regions is not available yet"},
      {"fori jvp", &RegionSource::fori_jvp, "symbolic JVP through a Fori JVP result is not implemented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    RegionSource s = region_source();
    // Directly, and through a node that only blocks its tangent.
    expect_error(symbolic_jvp(s.graph, s.*(k.node), "c"), k.message);
    const NodeId blocked = *s.graph.stop_gradient(s.*(k.node));
    expect_error(symbolic_jvp(s.graph, blocked, "c"), k.message);
  }
}

// Nodes reading only the input c, so that no other region is reached before them.
TEST(JvpRegions, DerivativeLoopNodesAreRefusedWhenReached) {
  struct Case {
    RegionKind kind;
    std::string message;
  };
  const Case cases[] = {
      {region::ForiVjpJvp{.group = 2}, "symbolic JVP through a Fori VJP JVP result is not implemented"},
      {region::ScanVjpJvp{.group = 2}, "symbolic JVP through a Scan VJP JVP result is not implemented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    TensorIr source;
    const NodeId c = input(source, "c", {}, F64);
    const NodeId node = source.push_node(region_op(RegionNode{k.kind, {}, {}}), {}, F64, false);
    expect_error(symbolic_jvp(source, node, "c"), k.message);
    EXPECT_TRUE(symbolic_jvp(source, *source.mul(c, c), "c").has_value());
  }
}

TEST(JvpRegions, RegionsNoOutputReachesAreNotEmitted) {
  RegionSource s = region_source();
  const NodeId f = *s.graph.mul(s.c, s.w);
  const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(s.graph, f, {{"w", "dw"}}));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  for (const TensorNode& node : jvp.graph.nodes()) {
    EXPECT_FALSE(std::holds_alternative<ops::Region>(node.op)) << debug_string(node);
  }
  const auto compiled = compile_plan(jvp.graph, std::vector<NodeId>{jvp.tangent}, false);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  const auto tangent = evaluate_many(
      compiled->plan, inputs({{"c", value({}, {3})}, {"w", value({}, {5})}, {"dw", value({}, {2})}}));
  ASSERT_TRUE(tangent.has_value()) << tangent.error();
  expect_tensor(tangent->front(), F64, {}, {6});
}

}  // namespace
}  // namespace morvex
