// The derivative rules of axis extrema (ties share the derivative equally) and of gathers
// (the cotangent scattered back, repeated positions in reverse order).
#include "tensor_ir/autodiff/rules/extremum_gather.hpp"

#include <gtest/gtest.h>

#include "eval_checks.hpp"

namespace morvex {
namespace extremum_gather_rules_test_local {

using namespace eval_test;
using namespace autodiff;

// Wraps the positions in a shared const list, so a rule can hand the same list object to the nodes
// it builds.
IndexList positions(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

// Compiles a plan that computes only `id` and runs it on the CPU with the given inputs.
Result<DynamicTensor> value_of(const TensorIr& graph, NodeId id, const TensorInputs& values) {
  return execute_cpu(plan_of(graph, id), values);
}

// With g = 6 and dx = [1, 10, 100], the tied positions split both derivatives evenly. Max over [1,
// 3, 3] ties at positions 1 and 2, so the cotangent is [0, 3, 3] and the tangent is (10 + 100) / 2
// = 55. All three tie in [4, 4, 4], so each gets 2 and the tangent is 111 / 3 = 37.
TEST(ExtremumRules, TiesShareTheDerivative) {
  struct Case {
    const char* label;
    TensorExtremum kind;
    std::vector<double> x;
    std::vector<double> cotangent_share;  // the cotangent's part at each position
    double tangent;                       // of dx = [1, 10, 100]
  };
  const Case cases[] = {
      {"max over [1, 3, 3]", TensorExtremum::Max, {1, 3, 3}, {0, 0.5, 0.5}, 55.0},
      {"min over [2, 5, 7]", TensorExtremum::Min, {2, 5, 7}, {1, 0, 0}, 1.0},
      {"three ties", TensorExtremum::Max, {4, 4, 4}, {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}, 37.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph;
    const NodeId x = input(graph, "x", {3}, F64);
    const NodeId dx = input(graph, "dx", {3}, F64);
    const NodeId g = input(graph, "g", {}, F64);
    const NodeId m = *graph.extremum_axis(x, 0, k.kind);
    const NodeId cotangent = expect_value(extremum_axis_vjp(graph, x, m, g, 0));
    const NodeId tangent = expect_value(extremum_axis_jvp(graph, x, m, dx, 0));
    expect_well_formed(graph.nodes());
    const auto values =
        inputs({{"x", value({3}, k.x)}, {"dx", value({3}, {1, 10, 100})}, {"g", value({}, {6.0})}});
    std::vector<double> expected;
    for (const double share : k.cotangent_share) expected.push_back(6.0 * share);
    const auto got = value_of(graph, cotangent, values);
    ASSERT_TRUE(got.has_value()) << got.error();
    const std::vector<double> elements = ref::read_elements(*got);
    // The tolerance lets 6 * (1/3) differ from the rule's own division in the last bit.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(elements[i], expected[i], 1e-15);
    expect_tensor(value_of(graph, tangent, values), F64, {}, {k.tangent});
  }
}

// Nodes %0 to %2 are x, the max and g. The rule reshapes the max to 2x1 so it broadcasts against
// x, marks equal elements, and counts them per row. It then multiplies the mask by the reshaped g
// and divides by the reshaped count.
TEST(ExtremumRules, CotangentAndCountKeepTheReducedAxis) {
  TensorIr graph;
  const NodeId x = input(graph, "x", {2, 3}, F32);
  const NodeId m = *graph.extremum_axis(x, 1, TensorExtremum::Max);
  const NodeId g = input(graph, "g", {2}, F32);
  // The listing starts at the rule's first node, so the three setup nodes are left out.
  const NodeId first = graph.node_count();
  ASSERT_TRUE(extremum_axis_vjp(graph, x, m, g, 1).has_value());
  EXPECT_EQ(listing_from(graph, first),
            "%3 = reshape(%1) : tensor<2x1xf32>\n"
            "%4 = compare(%0, %3, kind=equal) : tensor<2x3xi1>\n"
            "%5 = cast(%4) : tensor<2x3xf32>\n"
            "%6 = sum(%5, axis=1) : tensor<2xf32>\n"
            "%7 = reshape(%2) : tensor<2x1xf32>\n"
            "%8 = reshape(%6) : tensor<2x1xf32>\n"
            "%9 = mul(%5, %7) : tensor<2x3xf32>\n"
            "%10 = div(%9, %8) : tensor<2x3xf32>");
  const NodeId dx = input(graph, "dx", {2, 3}, F32);
  const NodeId tangent_first = graph.node_count();
  ASSERT_TRUE(extremum_axis_jvp(graph, x, m, dx, 1).has_value());
  // The tangent rule rebuilds its own mask and count (%12 to %15) instead of reusing the
  // cotangent's. Skipping four nodes leaves the masked dx (%11) summed per row and divided by the
  // count %15.
  EXPECT_EQ(listing_from(graph, tangent_first + 4),
            "%16 = mul(%11, %14) : tensor<2x3xf32>\n"
            "%17 = sum(%16, axis=1) : tensor<2xf32>\n"
            "%18 = div(%17, %15) : tensor<2xf32>");
}

// With distinct positions, a single scatter_add with the gather's indices is enough.
TEST(GatherCotangent, DirectWithoutRepeats) {
  TensorIr graph;
  const NodeId base = input(graph, "base", {3, 2}, F64);
  const NodeId g = input(graph, "g", {3, 2}, F64);
  const IndexList indices = positions({2, 0, 1});
  const NodeId result = expect_value(gather_cotangent(graph, base, g, indices, 0));
  EXPECT_EQ(listing_from(graph, 2), "%2 = scatter_add(%0, %1, axis=0, indices=[2, 0, 1]) : tensor<3x2xf64>");
  // The node shares the gather's own list.
  EXPECT_EQ(std::get<ops::ScatterAdd>(graph.nodes()[result].op).indices, indices);
}

// Cotangents of repeated positions are added in reverse order. g is gathered as [30, 20, 10] and
// scattered to [3, 1, 1]. Base [1, 2, 3, 4] gets 30 at 3 and 20 + 10 at 1, which gives [1, 32, 3,
// 34].
TEST(GatherCotangent, RepeatsScatterInReverseOrder) {
  TensorIr graph;
  const NodeId base = input(graph, "base", {4}, F64);
  const NodeId g = input(graph, "g", {3}, F64);
  const NodeId result = expect_value(gather_cotangent(graph, base, g, positions({1, 1, 3}), 0));
  EXPECT_EQ(listing_from(graph, 2),
            "%2 = gather(%1, axis=0, indices=[2, 1, 0]) : tensor<3xf64>\n"
            "%3 = scatter_add(%0, %2, axis=0, indices=[3, 1, 1]) : tensor<4xf64>");
  const auto values = inputs({{"base", value({4}, {1, 2, 3, 4})}, {"g", value({3}, {10, 20, 30})}});
  expect_tensor(value_of(graph, result, values), F64, {4}, {1, 32, 3, 34});
}

}  // namespace extremum_gather_rules_test_local
}  // namespace morvex
