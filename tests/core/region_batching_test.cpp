// Batched region bodies: a compiled body re-traced with chosen inputs mapped and chosen
// outputs forced mapped, the loop body that makes its carry mapped in a second pass, the
// input names of a body, and batched while plans, plain and masked, with the values a
// masked while gives members that need different numbers of iterations.
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "region_batching_fixtures.hpp"
#include "region_checks.hpp"
#include "tensor_ir/batching/region_batching.hpp"

namespace morvex {
namespace region_batching_test_local {

using namespace region_batching_test;
using batching::BatchingError;
using region_batching::BatchedBody;
using region_batching::BatchedPlan;
using region_batching::MappedNames;

constexpr std::size_t kB = 3;

// A successful result, whose plans (and the bodies nested in them) pass the verifier.
template <class T>
T ok(Result<T, BatchingError> result) {
  // A failure ends the test (gtest reports the exception) before anything reads the value.
  if (!result) throw std::runtime_error("unexpected failure: " + batching::error_text(result.error()));
  if constexpr (std::is_same_v<T, region_batching::BatchedWhile>) {
    EXPECT_TRUE(verified_with_bodies(*result->plan.predicate.plan.nodes));
    EXPECT_TRUE(verified_with_bodies(*result->plan.body.plan.nodes));
    EXPECT_TRUE(verified_with_bodies(*result->body.plan.nodes));
  } else {
    EXPECT_TRUE(verified_with_bodies(*result->plan.nodes));
  }
  return std::move(*result);
}

// The shape of each input of `plan`, by name.
std::map<std::string, Shape> input_shapes(const TensorExecutionPlan& plan) {
  std::map<std::string, Shape> shapes;
  for (const auto& [name, id] : *plan.input_nodes) shapes[name] = (*plan.nodes)[id].shape;
  return shapes;
}

// A body of two outputs over c [2] and w [2]: (c * w, c + 1).
TensorExecutionPlan two_output_body() {
  return region_test::body_many([](TensorIr& g) {
    const NodeId c = input(g, "c", {2}, F64);
    const NodeId w = input(g, "w", {2}, F64);
    return std::vector<NodeId>{*g.mul(c, w), *g.add(c, g.scalar_constant(1.0))};
  });
}

// A plan of exp(a) that also holds an input "b" its output does not read, as no compiled
// plan does: re-tracing it loses "b".
TensorExecutionPlan plan_with_an_unread_input() {
  TensorIr g;
  const NodeId a = input(g, "a", {2}, F64);
  (void)input(g, "b", {2}, F64);
  const NodeId out = *g.exp(a);
  TensorExecutionPlan plan;
  plan.nodes = g.shared_nodes();
  plan.input_nodes = g.shared_input_nodes();
  plan.output_node_id = out;
  plan.output_node_ids = {out};
  return plan;
}

// ---- batch_region_plan ----------------------------------------------------------------

TEST(BatchRegionPlan, NothingMappedComesBackUnmappedWithTheSourceInputShapes) {
  const TensorExecutionPlan source = two_output_body();
  const BatchedPlan batched = ok(region_batching::batch_region_plan(source, {"x", "y"}, kB, {}));
  EXPECT_EQ(batched.output_mapped, (std::vector<bool>{false, false}));
  EXPECT_EQ(input_shapes(batched.plan), input_shapes(source));
}

TEST(BatchRegionPlan, MappedInputsTakeTheBatchAxisInTheSourceNodeOrder) {
  const TensorExecutionPlan source = two_output_body();
  const BatchedPlan batched = ok(region_batching::batch_region_plan(source, {"w"}, kB, {}));
  EXPECT_EQ(batched.output_mapped, (std::vector<bool>{true, false}));
  EXPECT_EQ(plan_listing(batched.plan),
            "%0 = input[name=c] : tensor<2xf64>\n"
            "%1 = input[name=w] : tensor<3x2xf64>\n"
            "%2 = mul(%0, %1) : tensor<3x2xf64>\n"
            "%3 = constant[value=1] : tensor<f64>\n"
            "%4 = add(%0, %3) : tensor<2xf64>");
}

TEST(BatchRegionPlan, ForcedOutputsAreBroadcastOnlyWhenUnmapped) {
  const TensorExecutionPlan source = two_output_body();
  // Output 0 is mapped already and gets no broadcast; output 1 is broadcast.
  const BatchedPlan both = ok(region_batching::batch_region_plan(source, {"w"}, kB, {true, true}));
  EXPECT_EQ(both.output_mapped, (std::vector<bool>{true, true}));
  EXPECT_EQ(plan_listing(both.plan),
            "%0 = input[name=c] : tensor<2xf64>\n"
            "%1 = input[name=w] : tensor<3x2xf64>\n"
            "%2 = mul(%0, %1) : tensor<3x2xf64>\n"
            "%3 = constant[value=1] : tensor<f64>\n"
            "%4 = add(%0, %3) : tensor<2xf64>\n"
            "%5 = broadcast(%4) : tensor<3x2xf64>");
  // A force list shorter than the outputs leaves the later ones as they come.
  const BatchedPlan first = ok(region_batching::batch_region_plan(source, {}, kB, {true}));
  EXPECT_EQ(first.output_mapped, (std::vector<bool>{true, false}));
  EXPECT_EQ((*first.plan.nodes)[first.plan.output_node_ids[0]].shape, (Shape{kB, 2}));
  EXPECT_EQ((*first.plan.nodes)[first.plan.output_node_ids[1]].shape, (Shape{2}));
}

TEST(BatchRegionPlan, ABodyThatLosesAnInputIsRefused) {
  expect_batching_message(region_batching::batch_region_plan(plan_with_an_unread_input(), {"a"}, kB, {}),
                          "vmap changed the inputs of a region body while batching it");
}

TEST(BatchRegionPlan, TheSourcePlanIsNotChanged) {
  const TensorExecutionPlan source = two_output_body();
  const std::string before = plan_listing(source);
  (void)ok(region_batching::batch_region_plan(source, {"c", "w"}, kB, {true, true}));
  EXPECT_EQ(plan_listing(source), before);
}

// ---- batch_loop_body ------------------------------------------------------------------

TEST(BatchLoopBody, AnUnmappedCarryMadeMappedByACaptureIsBatchedAgainWithTheCarryMapped) {
  const BatchedBody body = ok(region_batching::batch_loop_body(two_output_body(), "c", {"w"}, kB, false));
  EXPECT_EQ(body.output_mapped, (std::vector<bool>{true, true}));
  EXPECT_EQ(body.mapped_inputs, (MappedNames{"c", "w"}));
  EXPECT_EQ(input_shapes(body.plan), (std::map<std::string, Shape>{{"c", {kB, 2}}, {"w", {kB, 2}}}));
}

TEST(BatchLoopBody, AnUnmappedCarryThatStaysUnmappedTakesOnePass) {
  // The next carry c + 1 reads nothing mapped; only the second output reads w.
  const TensorExecutionPlan source = region_test::body_many([](TensorIr& g) {
    const NodeId c = input(g, "c", {2}, F64);
    const NodeId w = input(g, "w", {2}, F64);
    return std::vector<NodeId>{*g.add(c, g.scalar_constant(1.0)), *g.mul(c, w)};
  });
  const BatchedBody body = ok(region_batching::batch_loop_body(source, "c", {"w"}, kB, false));
  EXPECT_EQ(body.output_mapped, (std::vector<bool>{false, true}));
  EXPECT_EQ(body.mapped_inputs, (MappedNames{"w"}));
  EXPECT_EQ(input_shapes(body.plan), (std::map<std::string, Shape>{{"c", {2}}, {"w", {kB, 2}}}));
}

TEST(BatchLoopBody, TheCarryOutputIsForcedExactlyWhenTheCarryIsMapped) {
  // The next carry 2 reads nothing: with the carry mapped it is still broadcast.
  const TensorExecutionPlan source = region_test::body_many([](TensorIr& g) {
    const NodeId c = input(g, "c", {}, F64);
    const NodeId w = input(g, "w", {}, F64);
    return std::vector<NodeId>{*g.where_select(g.scalar_constant(0.0), c, g.scalar_constant(2.0)), w};
  });
  const BatchedBody carry = ok(region_batching::batch_loop_body(source, "c", {"c"}, kB, false));
  EXPECT_EQ(carry.output_mapped, (std::vector<bool>{true, false}));
  // Forcing all outputs forces every output but the carry's, which follows the carry.
  const BatchedBody all = ok(region_batching::batch_loop_body(source, "c", {}, kB, true));
  EXPECT_EQ(all.output_mapped, (std::vector<bool>{false, true}));
  EXPECT_EQ(all.mapped_inputs, (MappedNames{}));
  EXPECT_EQ(input_shapes(all.plan), (std::map<std::string, Shape>{{"c", {}}, {"w", {}}}));
}

TEST(BatchLoopBody, FailuresOfTheBodyPassThrough) {
  expect_batching_message(
      region_batching::batch_loop_body(plan_with_an_unread_input(), "a", {"a"}, kB, false),
      "vmap changed the inputs of a region body while batching it");
}

TEST(BodyInputsExcept, EveryInputNameButTheOneGiven) {
  EXPECT_EQ(region_batching::body_inputs_except(two_output_body(), "c"), (MappedNames{"w"}));
  EXPECT_EQ(region_batching::body_inputs_except(two_output_body(), "x"), (MappedNames{"c", "w"}));
}

// ---- batch_while_plan -----------------------------------------------------------------

// while c < limit: c = c * 2 + w, over a scalar carry and scalar captures.
TensorWhileExecutionPlan doubling_while(bool reads_w = true) {
  auto plan = TensorWhileExecutionPlan::make(
      region_test::body([](TensorIr& g) {
        return *g.compare(input(g, "c", {}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
      }),
      region_test::body([&](TensorIr& g) {
        const NodeId doubled = *g.mul(input(g, "c", {}, F64), g.scalar_constant(2.0));
        return reads_w ? *g.add(doubled, input(g, "w", {}, F64)) : *g.add(doubled, g.scalar_constant(1.0));
      }),
      "c");
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return std::move(*plan);
}

TEST(BatchWhilePlan, AnUnmappedPredicateGivesAPlainWhileOverTheBatchedBody) {
  // The predicate reads only limit, which is unmapped, while w makes the body's carry
  // mapped: every member runs the same iterations of the batched body.
  TensorWhileExecutionPlan source = doubling_while();
  source.predicate = TensorRegion::make(region_test::body([](TensorIr& g) {
    return *g.compare(input(g, "limit", {}, F64), g.scalar_constant(0.0), TensorComparison::Less);
  }));
  const region_batching::BatchedWhile plain = ok(region_batching::batch_while_plan(source, {"w"}, kB));
  EXPECT_EQ(plain.body.mapped_inputs, (MappedNames{"c", "w"}));
  EXPECT_EQ(plain.body.output_mapped, (std::vector<bool>{true}));
  EXPECT_EQ(plan_listing(plain.plan.predicate.plan),
            "%0 = input[name=limit] : tensor<f64>\n"
            "%1 = constant[value=0] : tensor<f64>\n"
            "%2 = compare(%0, %1, kind=less) : tensor<i1>");
  EXPECT_EQ(input_shapes(plain.plan.body.plan), (std::map<std::string, Shape>{{"c", {kB}}, {"w", {kB}}}));
  EXPECT_EQ(plain.plan.external_captures, (CaptureShapes{{"limit", {}}, {"w", {kB}}}));
}

TEST(BatchWhilePlan, AMappedPredicateMakesTheCarryMappedAndMasksTheBody) {
  // Only limit is mapped: the predicate comes out mapped while the carry is unmapped, so the
  // loop is batched again with the carry mapped and becomes a masked while.
  const region_batching::BatchedWhile masked =
      ok(region_batching::batch_while_plan(doubling_while(false), {"limit"}, kB));
  EXPECT_EQ(masked.body.mapped_inputs, (MappedNames{"c", "limit"}));
  EXPECT_EQ(plan_listing(masked.plan.predicate.plan),
            "%0 = input[name=limit] : tensor<3xf64>\n"
            "%1 = input[name=c] : tensor<3xf64>\n"
            "%2 = compare(%1, %0, kind=less) : tensor<3xi1>\n"
            "%3 = cast(%2) : tensor<3xf64>\n"
            "%4 = sum(%3) : tensor<f64>\n"
            "%5 = constant[value=0] : tensor<f64>\n"
            "%6 = compare(%4, %5, kind=greater) : tensor<i1>");
  EXPECT_EQ(plan_listing(masked.plan.body.plan),
            "%0 = input[name=limit] : tensor<3xf64>\n"
            "%1 = input[name=c] : tensor<3xf64>\n"
            "%2 = compare(%1, %0, kind=less) : tensor<3xi1>\n"
            "%3 = constant[value=2] : tensor<f64>\n"
            "%4 = mul(%1, %3) : tensor<3xf64>\n"
            "%5 = constant[value=1] : tensor<f64>\n"
            "%6 = add(%4, %5) : tensor<3xf64>\n"
            "%7 = where(%2, %6, %1) : tensor<3xf64>");
  EXPECT_EQ(masked.plan.carry_name, "c");
}

TEST(BatchWhilePlan, AMaskedVectorCarryTakesTheMaskPerMember) {
  auto plan = TensorWhileExecutionPlan::make(
      region_test::body([](TensorIr& g) {
        const NodeId below =
            *g.compare(input(g, "c", {2}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
        return *g.bool_count_reduction("any", below, std::nullopt, false);
      }),
      region_test::body([](TensorIr& g) { return *g.add(input(g, "c", {2}, F64), g.scalar_constant(1.0)); }),
      "c");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const region_batching::BatchedWhile masked = ok(region_batching::batch_while_plan(*plan, {"limit"}, kB));
  const std::string body = plan_listing(masked.plan.body.plan);
  EXPECT_NE(body.find("= reshape(%"), std::string::npos) << body;
  EXPECT_NE(body.find(" : tensor<3x1xi1>"), std::string::npos) << body;
}

TEST(BatchWhilePlan, AMaskedWhileWhoseBodyLostItsCarryIsRefused) {
  // A plan no constructor makes: its predicate and body read "limit" and "w", never the carry.
  TensorWhileExecutionPlan plan = doubling_while();
  plan.predicate = TensorRegion::make(region_test::body([](TensorIr& g) {
    return *g.compare(input(g, "w", {}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
  }));
  plan.body = TensorRegion::make(
      region_test::body([](TensorIr& g) { return *g.add(input(g, "w", {}, F64), g.scalar_constant(1.0)); }));
  expect_batching_message(region_batching::batch_while_plan(plan, {"limit"}, kB),
                          "batched while body lost its carry \"c\"");
}

// ---- masked while values --------------------------------------------------------------

// The while loop c = c * 2 + 1 while c < limit over the callee inputs c and limit of
// `shape`, batched with c and limit as flagged, evaluated on the members' values.
std::vector<double> run_doubling(const Shape& shape, bool c_mapped, const std::vector<double>& c,
                                 const std::vector<double>& limit) {
  TensorIr callee;
  const NodeId c_in = input(callee, "c", shape, F64);
  const NodeId limit_in = input(callee, "limit", {}, F64);
  const Result<NodeId> loop = while_loop(
      callee, c_in, {{"limit", limit_in}},
      [](TensorIr& g, const Names& n) -> Result<NodeId> {
        const NodeId below = MORVEX_TRY(g.compare(n.at("c"), n.at("limit"), TensorComparison::Less));
        if (MORVEX_TRY(g.node_shape(below)).empty()) return below;
        return g.bool_count_reduction("any", below, std::nullopt, false);
      },
      [](TensorIr& g, const Names& n) -> Result<NodeId> {
        return g.add(MORVEX_TRY(g.mul(n.at("c"), g.scalar_constant(2.0))), g.scalar_constant(1.0));
      });
  EXPECT_TRUE(loop.has_value()) << loop.error();
  TensorIr target;
  const Shape c_shape = c_mapped ? with_batch(kB, shape) : shape;
  const batching::BatchedBindings bindings{{"c", {*target.input_typed("c", c_shape, F64), c_mapped}},
                                           {"limit", {*target.input_typed("limit", {kB}, F64), true}}};
  const std::vector<batching::BatchedValue> result =
      batched_ok(batching::inline_batched(target, callee, bindings, kB, std::vector<NodeId>{*loop}));
  EXPECT_TRUE(result.empty() || result[0].mapped);
  EXPECT_TRUE(verified_with_bodies(target));
  const Result<DynamicTensor> value_of =
      evaluate(target, result.at(0).node, inputs({{"c", value(c_shape, c)}, {"limit", value({kB}, limit)}}));
  EXPECT_TRUE(value_of.has_value()) << value_of.error();
  return value_of ? ref::read_elements(*value_of) : std::vector<double>{};
}

TEST(MaskedWhile, MembersNeedingOneThreeAndFiveIterationsEachKeepTheirOwnCarry) {
  // From 0, c runs 1, 3, 7, 15, 31: the limits 1, 7 and 31 stop after 1, 3 and 5
  // iterations; the loop runs 5 and the first two members stay frozen.
  EXPECT_EQ(run_doubling({}, false, {0.0}, {1.0, 7.0, 31.0}), (std::vector<double>{1.0, 7.0, 31.0}));
  EXPECT_EQ(run_doubling({}, true, {0.0, 0.0, 0.0}, {1.0, 7.0, 31.0}), (std::vector<double>{1.0, 7.0, 31.0}));
  // A vector carry runs while any of its elements is below the member's limit.
  EXPECT_EQ(run_doubling({2}, true, {0.0, 3.0, 0.0, 0.0, 1.0, 0.0}, {1.0, 7.0, 31.0}),
            (std::vector<double>{1.0, 7.0, 7.0, 7.0, 63.0, 31.0}));
}

TEST(MaskedWhile, NoMemberHoldingAtTheStartRunsNoIteration) {
  const std::vector<double> unchanged = run_doubling({}, true, {5.0, -0.0, 9.0}, {1.0, -1.0, 9.0});
  EXPECT_EQ(unchanged, (std::vector<double>{5.0, -0.0, 9.0}));
  ASSERT_EQ(unchanged.size(), 3u);
  EXPECT_TRUE(std::signbit(unchanged[1]));
}

}  // namespace region_batching_test_local
}  // namespace morvex
