// The evaluator with and without the plan's fusion plan: results never depend on
// whether fusion ran, including when a fused region gives up on NaN operands and the
// evaluator walks the plan again node by node.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "elementwise_graph_gen.hpp"
#include "graph_verifier.hpp"
#include "graph_checks.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex {
namespace eval_fusion_test_local {

using namespace graph_test;

// Results are compared bit for bit against the tests' own reference, NaN payloads, signed
// zeros and float32 rounding included. Where an addition or multiplication meets NaN in
// both operands every unfused evaluator keeps the left one's NaN (quieted); fused programs
// give up on exactly those lanes and the walk computes them node by node.
using test::same_value_bits;

TensorInputs inputs_of(const std::map<std::string, DynamicTensor>& values) {
  return TensorInputs(values.begin(), values.end());
}

// How many of the plan's regions decline to run on these values.
std::size_t declining_regions(const TensorExecutionPlan& plan, const ValueTable& unfused) {
  std::size_t declined = 0;
  for (const FusedRegion& region : plan.cpu_fusion->regions) {
    const auto value = region.program.evaluate(unfused);
    EXPECT_TRUE(value.has_value()) << value.error();
    if (value.has_value() && !value->has_value()) ++declined;
  }
  return declined;
}

TEST(EvalFusion, RandomGraphsAgreeWithAndWithoutFusion) {
  std::size_t fused_plans = 0;
  std::size_t fallbacks = 0;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    std::mt19937_64 rng(seed);
    test::GraphGenOptions options;
    options.nan_rate = seed % 2 == 0 ? 0.2 : 0.02;
    const test::GeneratedGraph generated = test::generate_elementwise_graph(rng, options);
    const TensorInputs inputs = inputs_of(generated.inputs);
    const auto compiled = compile_plan(generated.graph, generated.outputs, false);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    const TensorExecutionPlan& plan = compiled->plan;
    // Graphs with raw bool arithmetic are outside the type rules; the others must stay
    // within them through compilation.
    if (test::graph_verified(generated.graph)) {
      EXPECT_TRUE(test::graph_verified(*plan.nodes)) << "seed " << seed;
    }

    const auto fused = evaluate_many(plan, inputs);
    ASSERT_TRUE(fused.has_value()) << "seed " << seed << ": " << fused.error();
    // The same plan walked without its fusion plan.
    const auto unfused = evaluate_tensor_nodes_fused(*plan.nodes, inputs, plan.output_node_ids, nullptr);
    ASSERT_TRUE(unfused.has_value()) << unfused.error();
    const auto unreleased = evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::nullopt, nullptr);
    ASSERT_TRUE(unreleased.has_value()) << unreleased.error();
    // The source graph's node-by-node reference values are the independent oracle.
    const auto reference = test::reference_values(generated.graph.nodes(), generated.inputs);
    ASSERT_TRUE(reference.has_value()) << reference.error();

    for (std::size_t k = 0; k < generated.outputs.size(); ++k) {
      const DynamicTensor& got = (*fused)[k];
      const DynamicTensor& walked = *(*unfused)[plan.output_node_ids[k]];
      const DynamicTensor& expected = *(*reference)[generated.outputs[k]];
      EXPECT_TRUE(same_value_bits(got, walked)) << "seed " << seed << " output " << k;
      EXPECT_TRUE(same_value_bits(got, expected)) << "seed " << seed << " output " << k;
    }
    if (!plan.cpu_fusion->regions.empty()) ++fused_plans;
    fallbacks += declining_regions(plan, *unreleased) > 0 ? 1 : 0;
  }
  // The generator must exercise both fused runs and the fallback walk.
  EXPECT_GT(fused_plans, 800u);
  EXPECT_GT(fallbacks, 50u);
}

TEST(EvalFusion, RegionThatGivesUpIsWalkedNodeByNode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TensorIr g;
  const NodeId x = input(g, "x", {4}, F64);
  const NodeId y = input(g, "y", {4}, F64);
  const NodeId two = g.scalar_constant(2);
  const NodeId out = *g.mul(*g.add(x, y), two);
  const TensorExecutionPlan plan = *compile_cpu(g, out);
  ASSERT_EQ(plan.cpu_fusion->regions.size(), 1u);

  TensorInputs inputs;
  inputs.emplace("x", *DynamicTensor::make({4}, {1, nan, -0.0, 3}));
  inputs.emplace("y", *DynamicTensor::make({4}, {2, -nan, -0.0, 4}));
  const auto unfused = evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::nullopt, nullptr);
  ASSERT_TRUE(unfused.has_value());
  EXPECT_EQ(declining_regions(plan, *unfused), 1u);  // both operands of lane 1 are NaN

  const DynamicTensor result = *execute_cpu(plan, inputs);
  const auto reference = test::reference_values(g.nodes(), {inputs.begin(), inputs.end()});
  ASSERT_TRUE(reference.has_value()) << reference.error();
  EXPECT_TRUE(same_value_bits(result, *(*unfused)[plan.output_node_id]));
  EXPECT_TRUE(same_value_bits(result, *(*reference)[out]));
  const std::vector<double> values = result.storage.to_vec();
  EXPECT_EQ(values[0], 6.0);
  // x's NaN (positive), not y's (negative): the left operand's.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(values[1]), std::bit_cast<std::uint64_t>(nan));
  EXPECT_TRUE(values[2] == 0.0 && std::signbit(values[2]));
  EXPECT_EQ(values[3], 14.0);

  // One NaN operand per lane does not stop the fused run.
  inputs.insert_or_assign("y", *DynamicTensor::make({4}, {2, 1, -0.0, 4}));
  const auto single = evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::nullopt, nullptr);
  EXPECT_EQ(declining_regions(plan, *single), 0u);
  EXPECT_TRUE(test::same_value_bits(*execute_cpu(plan, inputs), *(*single)[plan.output_node_id]));
}

TEST(EvalFusion, ShapesWithoutAStorableCountFailAlikeWithAndWithoutFusion) {
  // A broadcast to a shape that passes the shape rules but has no element count (a zero
  // extent, a product past the machine word, however it wraps) or one no host can store,
  // feeding element-wise nodes that fuse with it and a reduction: the fused plan must
  // fail exactly as the node-by-node walk does, never hold a value of a wrapped size.
  struct Case {
    const char* label;
    Shape target;
    bool mean;
    std::string message;
  };
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::string overflow = "tensor element count overflows usize";
  const Case cases[] = {
      {"zero extent", {0}, false, "tensor extents must be greater than zero"},
      {"zero beside a huge extent", {max, 0}, true, "tensor extents must be greater than zero"},
      {"largest extents", {max, max}, true, overflow},
      {"count wrapping to zero", {std::size_t{1} << 32, std::size_t{1} << 32}, false, overflow},
      {"count wrapping to one", {3, 0xAAAA'AAAA'AAAA'AAABull}, false, overflow},
      {"count no host can store", {std::size_t{1} << 20, std::size_t{1} << 20}, true,
       "cannot allocate a tensor of 1099511627776 elements"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr g;
    const NodeId x = input(g, "x", {1}, F64);
    const NodeId wide = expect_value(g.broadcast_to(x, k.target));
    const NodeId scaled = expect_value(g.mul(expect_value(g.exp(wide)), g.scalar_constant(2.0)));
    const NodeId out = expect_value(k.mean ? g.mean(scaled) : g.sum(scaled));
    const TensorExecutionPlan plan = *compile_cpu(g, out);
    EXPECT_TRUE(test::graph_verified(*plan.nodes));
    TensorInputs inputs;
    inputs.emplace("x", *DynamicTensor::make({1}, {0.5}));
    expect_error(execute_cpu(plan, inputs), k.message);
    expect_error(evaluate_tensor_nodes_fused(*plan.nodes, inputs, plan.output_node_ids, nullptr), k.message);
    expect_error(evaluate(g, out, inputs), k.message);
  }
}

}  // namespace eval_fusion_test_local
}  // namespace morvex
