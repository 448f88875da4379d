// The derivative plans of loop bodies: generated input names, the gradients and tangents
// they compute, stored build failures and the sharing of the built plans by loop plan
// copies.
#include "tensor_ir/autodiff/loops/body_plans.hpp"

#include <gtest/gtest.h>

#include <array>

#include "region_checks.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"

namespace morvex {
namespace loop_body_plans_test_local {

using namespace region_test;

// The body c * w + i over float64 vectors c and w of shape [2], with `extra` scalar
// inputs added in as well.
TensorExecutionPlan weighted_body(const std::vector<std::string>& extra = {}) {
  return body([&](TensorIr& g) {
    NodeId out = *g.add(*g.mul(input(g, "c", {2}, F64), input(g, "w", {2}, F64)), input(g, "i", {}, F64));
    for (const std::string& name : extra) out = *g.add(out, input(g, name, {}, F64));
    return out;
  });
}

std::shared_ptr<const TensorForiExecutionPlan> weighted_loop(const std::vector<std::string>& extra = {}) {
  return shared(TensorForiExecutionPlan::make(0, 4, weighted_body(extra), "c", "i"));
}

std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(LoopBodyPlans, ReversePlanSeedsOneCotangentAndSkipsTheIndex) {
  const auto loop = weighted_loop();
  const TensorRegionVjpPlan& plan = expect_value(Result<TensorRegionVjpPlan>(autodiff::vjp_plan(*loop)));
  EXPECT_EQ(plan.cotangent_names, std::vector<std::string>{"__morvex_loop_cotangent_0"});
  EXPECT_EQ(keys(plan.gradient_node_ids), (std::vector<std::string>{"c", "w"}));
  EXPECT_EQ(plan.plan.output_node_ids.size(), 2u);
  // d(c * w + i) seeded with g: g * w for c, g * c for w.
  const auto gradients =
      evaluate(plan, inputs({{"c", value({2}, {2, 3})}, {"w", value({2}, {5, 7})}, {"i", value({}, {1})}}),
               std::array<DynamicTensor, 1>{value({2}, {10, 100})});
  ASSERT_TRUE(gradients.has_value()) << gradients.error();
  EXPECT_EQ(keys(*gradients), (std::vector<std::string>{"c", "w"}));
  expect_tensor(gradients->at("c"), F64, {2}, {50, 700});
  expect_tensor(gradients->at("w"), F64, {2}, {20, 300});
}

TEST(LoopBodyPlans, GeneratedNamesStepAroundBodyInputs) {
  // One "_" per taken name.
  const auto once = weighted_loop({"__morvex_loop_cotangent_0"});
  EXPECT_EQ(autodiff::vjp_plan(*once)->cotangent_names,
            std::vector<std::string>{"__morvex_loop_cotangent_0_"});
  const auto twice = weighted_loop({"__morvex_loop_cotangent_0", "__morvex_loop_cotangent_0_"});
  EXPECT_EQ(autodiff::vjp_plan(*twice)->cotangent_names,
            std::vector<std::string>{"__morvex_loop_cotangent_0__"});

  // A scan body: the next carry's cotangent, then the per-step output's.
  const auto scan = counting_scan();
  EXPECT_EQ(autodiff::vjp_plan(*scan)->cotangent_names,
            (std::vector<std::string>{"__morvex_loop_cotangent_0", "__morvex_loop_cotangent_1"}));

  // Tangents are numbered by position among all captures in name order (the generated-
  // looking name at 0, a at 1, c at 2, i at 3 and w at 4), so the skipped index leaves a
  // gap; w's name is taken and gets "_".
  const auto loop = weighted_loop({"a", "__morvex_loop_tangent_4"});
  const TensorRegionJvpPlan& forward =
      expect_value(Result<TensorRegionJvpPlan>(autodiff::forward_jvp_plan(*loop)));
  EXPECT_EQ(forward.tangent_names, (std::map<std::string, std::string, std::less<>>{
                                       {"__morvex_loop_tangent_4", "__morvex_loop_tangent_0"},
                                       {"a", "__morvex_loop_tangent_1"},
                                       {"c", "__morvex_loop_tangent_2"},
                                       {"w", "__morvex_loop_tangent_4_"}}));
}

TEST(LoopBodyPlans, ForwardPlanGivesValueAndTangent) {
  const auto loop = weighted_loop();
  const TensorRegionJvpPlan& plan =
      expect_value(Result<TensorRegionJvpPlan>(autodiff::forward_jvp_plan(*loop)));
  EXPECT_EQ(plan.plan.output_node_ids.size(), 2u);
  const TensorInputs in =
      inputs({{"c", value({2}, {2, 3})}, {"w", value({2}, {5, 7})}, {"i", value({}, {4})}});
  const auto step = evaluate(plan, in, "c", value({2}, {1, -1}), inputs({{"w", value({2}, {0.5, 2})}}));
  ASSERT_TRUE(step.has_value()) << step.error();
  expect_tensor(step->first, F64, {2}, {14, 25});
  // dc * w + c * dw
  expect_tensor(step->second, F64, {2}, {1 * 5 + 2 * 0.5, -1 * 7 + 3 * 2});

  expect_error(evaluate(plan, in, "c", value({2}, {1, 1}), {}), "loop JVP lacks a tangent for capture \"w\"");
  // A plan that returns only a value.
  const TensorRegionJvpPlan single{weighted_body(), {}};
  expect_error(evaluate(single, in, "c", value({2}, {1, 1}), {}),
               "loop JVP plan did not return a value and a tangent");
}

TEST(LoopBodyPlans, CopiesShareOneBuildOfEachPlan) {
  const auto loop = weighted_loop();
  const TensorForiExecutionPlan first = *loop;
  const TensorForiExecutionPlan second = first;
  const Result<TensorRegionVjpPlan>& built = autodiff::vjp_plan(first);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(&autodiff::vjp_plan(second), &built);
  EXPECT_EQ(&autodiff::vjp_plan(*loop), &built);
  // The same plan, not a second build of an equal one.
  EXPECT_EQ(autodiff::vjp_plan(second)->plan.nodes, built->plan.nodes);
  const Result<TensorRegionJvpPlan>& forward = autodiff::forward_jvp_plan(second);
  EXPECT_EQ(&autodiff::forward_jvp_plan(first), &forward);
  // A rebuilt loop plan has slots of its own.
  const auto rebuilt = loop->with_body(weighted_body());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(&autodiff::vjp_plan(*rebuilt), &built);
}

TEST(LoopBodyPlans, AFailedBuildIsStoredAndReportedByEveryCopy) {
  const auto loop = shared(TensorForiExecutionPlan::make(0, 2, underivable_body(), "c", "i"));
  const TensorForiExecutionPlan copy = *loop;
  expect_error(autodiff::forward_jvp_plan(copy), kNoForwardMode);
  const auto* stored = loop->derivatives->forward_jvp.peek();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(&autodiff::forward_jvp_plan(*loop), stored);
  expect_error(autodiff::vjp_plan(*loop), kNoReverseMode);
  EXPECT_EQ(&autodiff::vjp_plan(copy), loop->derivatives->vjp.peek());
  // The direct builds fail alike.
  const NodeId output = loop->body.plan.output_node_id;
  const NodeId outputs[] = {output};
  expect_error(autodiff::region_vjp_plan(loop->body.plan, outputs, loop->body.captures, "i"), kNoReverseMode);
  expect_error(autodiff::loop_body_jvp_plan(loop->body, output, loop->body.captures, "i"), kNoForwardMode);
  expect_error(autodiff::region_jvp_plan(loop->body.plan, output, {}),
               "symbolic JVP requires at least one tangent input");
}

TEST(LoopBodyPlans, ABodyWithOnlyTheIndexToDifferentiateHasNoGradientToReturn) {
  // Every gradient but the index's is dropped; none remains to compile.
  const TensorExecutionPlan index_only =
      body([](TensorIr& g) { return *g.mul(input(g, "i", {}, F64), g.scalar_constant(2.0)); });
  const NodeId outputs[] = {index_only.output_node_id};
  const CaptureShapes captures{{"i", {}}};
  expect_error(autodiff::region_vjp_plan(index_only, outputs, captures, "i"),
               "execution plan requires at least one output");
}

}  // namespace loop_body_plans_test_local
}  // namespace morvex
