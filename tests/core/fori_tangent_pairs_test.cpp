// A counted loop and its forward-mode loop over the same carry and captures, evaluated in
// one walk: the walk runs the forward-mode loop once, at the counted loop, when the body's
// forward-mode plan computes the body's value on the way. Every value must be the bits each
// node gets when it is evaluated alone (the oracle here), whether the two ran together or
// not, and a failure must be the one the forward-mode node reports alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "loop_body_cases.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace fori_tangent_pairs_test_local {

using namespace region_test;

// x, w [3] and v [2] of the loop's dtype with their tangents dx, dw and dv, a counted loop
// over x capturing what its body reads of w and v, and its forward-mode loop.
struct Pair {
  TensorIr g;
  NodeId x, w, v, dx, dw, dv, loop = 0, tangent = 0;

  explicit Pair(TensorDType t)
      : x(input(g, "x", {3}, t)),
        w(input(g, "w", {3}, t)),
        v(input(g, "v", {2}, t)),
        dx(input(g, "dx", {3}, t)),
        dw(input(g, "dw", {3}, t)),
        dv(input(g, "dv", {2}, t)) {}
  void add(const TensorForiExecutionPlan& plan) {
    std::vector<CaptureBinding> captures, tangents;
    for (const auto& [name, shape] : plan.external_captures) {
      captures.emplace_back(name, name == "w" ? w : v);
      tangents.emplace_back(name, name == "w" ? dw : dv);
    }
    loop = expect_value(regions::fori(g, x, plan, captures));
    tangent = expect_value(regions::fori_jvp(g, x, dx, plan, captures, tangents));
  }
};

TensorInputs values_at(TensorDType t, std::vector<double> dx = {0.4, 0.1, -0.3}) {
  return inputs({{"x", value({3}, {0.3, -0.2, 0.5}, t)},
                 {"w", value({3}, {0.9, 1.02, -0.7}, t)},
                 {"v", value({2}, {0.25, -1.5}, t)},
                 {"dx", value({3}, std::move(dx), t)},
                 {"dw", value({3}, {-0.2, 0.5, 0.3}, t)},
                 {"dv", value({2}, {1.0, -2.0}, t)}});
}

// Whether the walks of the plan of `p`'s two nodes run the counted loop together with
// its forward-mode loop: a partner step at the counted loop makes both values.
bool runs_together(const Pair& p) {
  const CompiledPlan plan = compiled(p.g, {p.loop, p.tangent});
  const std::vector<NodeId> both{plan.output_ids[0], plan.output_ids[1]};
  bool together = true;
  for (const WalkSchedule* schedule :
       {plan.plan.walks->many.fused.get(), plan.plan.walks->many.unfused.get()}) {
    expect_steps_where_their_inputs_exist(*plan.plan.nodes, *schedule);
    const PartnerStep* step = partner_step_at(*schedule, both[0]);
    together =
        together && step != nullptr && step->run == PartnerRun::LoopWithTangent && step->members == both;
  }
  return together;
}

// Both nodes as outputs of one plan against each alone.
void expect_each_alone(const Pair& p, const TensorInputs& at) {
  const CompiledPlan both = compiled(p.g, {p.loop, p.tangent});
  const std::vector<DynamicTensor> got = expect_value(evaluate_many(both.plan, at));
  expect_same_bits(got[0], expect_value(execute_cpu(compiled(p.g, {p.loop}).plan, at)));
  expect_same_bits(got[1], expect_value(execute_cpu(compiled(p.g, {p.tangent}).plan, at)));
}

TEST(ForiTangentPairs, BothNodesGetTheBitsTheyGetAlone) {
  for (const TypedBody& body_case : kTypedBodies) {
    for (const std::size_t n : {1u, 6u, 30u}) {
      for (const bool nan_tangent : {false, true}) {
        SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps" +
                     (nan_tangent ? ", a NaN carry tangent" : ""));
        Pair p(body_case.dtype);
        p.add(fori_plan(body_case.next, 2, 2 + n, body_case.dtype));
        EXPECT_TRUE(runs_together(p));
        expect_each_alone(p, values_at(body_case.dtype, {0.4, nan_tangent ? kNaN : 0.1, -0.3}));
      }
    }
  }
}

// The walk pairs a counted loop only with a later forward-mode loop over the same carry
// and captures whose other operands are ready at the counted loop.
TEST(ForiTangentPairs, OnlyMatchingLoopsWithReadyOperandsRunTogether) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 6, F64);
  struct Case {
    const char* label;
    std::function<void(Pair&)> build;
    bool together;
  };
  const Case cases[] = {
      {"the transform's order", [&](Pair& p) { p.add(plan); }, true},
      {"another capture node",
       [&](Pair& p) {
         const NodeId w2 = *p.g.mul(p.w, k(p.g, 1.0));
         p.loop = expect_value(regions::fori(p.g, p.x, plan, {{"w", p.w}}));
         p.tangent = expect_value(regions::fori_jvp(p.g, p.x, p.dx, plan, {{"w", w2}}, {{"w", p.dw}}));
       },
       false},
      {"another carry",
       [&](Pair& p) {
         const NodeId x2 = *p.g.mul(p.x, k(p.g, 1.0));
         p.loop = expect_value(regions::fori(p.g, p.x, plan, {{"w", p.w}}));
         p.tangent = expect_value(regions::fori_jvp(p.g, x2, p.dx, plan, {{"w", p.w}}, {{"w", p.dw}}));
       },
       false},
      {"a carry tangent made after the loop",
       [&](Pair& p) {
         p.loop = expect_value(regions::fori(p.g, p.x, plan, {{"w", p.w}}));
         const NodeId dx2 = *p.g.mul(p.dx, p.w);
         p.tangent = expect_value(regions::fori_jvp(p.g, p.x, dx2, plan, {{"w", p.w}}, {{"w", p.dw}}));
       },
       false},
      {"a capture tangent made after the loop",
       [&](Pair& p) {
         p.loop = expect_value(regions::fori(p.g, p.x, plan, {{"w", p.w}}));
         const NodeId dw2 = *p.g.mul(p.dw, p.w);
         p.tangent = expect_value(regions::fori_jvp(p.g, p.x, p.dx, plan, {{"w", p.w}}, {{"w", dw2}}));
       },
       false},
      {"the forward-mode loop first",
       [&](Pair& p) {
         p.tangent = expect_value(regions::fori_jvp(p.g, p.x, p.dx, plan, {{"w", p.w}}, {{"w", p.dw}}));
         p.loop = expect_value(regions::fori(p.g, p.x, plan, {{"w", p.w}}));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Pair p(F64);
    c.build(p);
    EXPECT_EQ(runs_together(p), c.together);
    expect_each_alone(p, values_at(F64));
  }
}

// The walk pairs the nodes, but the run does not serve them together: a forward-mode plan
// whose value output is another computation than the body, a range without steps, and a
// forward-mode loop that fails (the failure is its own, as alone).
TEST(ForiTangentPairs, LoopsRunAloneWhenTheForwardModePlanCannotServeBoth) {
  {
    SCOPED_TRACE("another value computation");
    const TensorForiExecutionPlan plan = fori_plan_with_another_value(0, 4);
    Pair p(F64);
    p.add(plan);
    EXPECT_TRUE(runs_together(p));
    // The counted loop's value is the body's, not the forward-mode plan's.
    expect_each_alone(p, values_at(F64));
  }
  {
    SCOPED_TRACE("no steps");
    const TensorForiExecutionPlan plan = fori_plan(tanh_body, 3, 3, F64);
    Pair p(F64);
    p.add(plan);
    expect_each_alone(p, values_at(F64));
    EXPECT_EQ(plan.derivatives->forward_jvp.peek(), nullptr);
  }
  {
    SCOPED_TRACE("a failing forward-mode loop");
    // The body's value, and a tangent reading an input nobody binds.
    const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 4, F64);
    TensorIr g;
    const NodeId outputs[] = {tanh_body(g, F64), *g.add(c_of(g, F64), named(g, "unbound", {3}, F64))};
    fill_forward_slot(plan.derivatives, compile_region_many(g, outputs)->plan);
    Pair p(F64);
    p.add(plan);
    const std::string alone = execute_cpu(compiled(p.g, {p.tangent}).plan, values_at(F64)).error();
    EXPECT_FALSE(alone.empty());
    expect_error(evaluate_many(compiled(p.g, {p.loop, p.tangent}).plan, values_at(F64)), alone);
    // Nothing of the failed run stays behind: the loop alone is unaffected.
    EXPECT_TRUE(execute_cpu(compiled(p.g, {p.loop}).plan, values_at(F64)).has_value());
  }
  {
    SCOPED_TRACE("a forward-mode plan that cannot be built");
    const auto plan = shared(TensorForiExecutionPlan::make(0, 3, underivable_body(), "c", "i"));
    TensorIr g;
    const NodeId x = input(g, "x", {}, F64);
    const NodeId dx = input(g, "dx", {}, F64);
    const NodeId loop = expect_value(regions::fori(g, x, *plan, {}));
    const NodeId tangent = expect_value(regions::fori_jvp(g, x, dx, *plan, {}, {}));
    const TensorInputs at = inputs({{"x", value({}, {0.5})}, {"dx", value({}, {1.0})}});
    expect_error(evaluate_many(compiled(g, {loop, tangent}).plan, at), kNoForwardMode);
    EXPECT_TRUE(execute_cpu(compiled(g, {loop}).plan, at).has_value());
  }
}

// The failures of a counted loop and its forward-mode loop come in node order, as when each
// runs alone: a node between the two fails before the forward-mode loop, whether the shared
// run served both (the forward-mode loop's value then waits for its turn unused) or failed
// (the forward-mode loop's own failure then waits for its turn).
TEST(ForiTangentPairs, FailuresComeInNodeOrder) {
  struct Case {
    const char* label;
    bool tangent_fails;
    bool between_fails;
  };
  const Case cases[] = {
      {"the forward-mode loop fails", true, false},
      {"a node between the loops fails", false, true},
      {"both fail", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 4, F64);
    if (c.tangent_fails) {
      // The body's value, and a tangent reading an input nobody binds.
      TensorIr g;
      const NodeId outputs[] = {tanh_body(g, F64), *g.add(c_of(g, F64), named(g, "unbound", {3}, F64))};
      fill_forward_slot(plan.derivatives, compile_region_many(g, outputs)->plan);
    }
    Pair p(F64);
    p.loop = expect_value(regions::fori(p.g, p.x, plan, {{"w", p.w}}));
    const NodeId between = input(p.g, c.between_fails ? "unbound_between" : "x_again", {3}, F64);
    p.tangent = expect_value(regions::fori_jvp(p.g, p.x, p.dx, plan, {{"w", p.w}}, {{"w", p.dw}}));
    EXPECT_TRUE(runs_together(p));
    TensorInputs at = values_at(F64);
    at.emplace("x_again", at.at("x"));
    const std::vector<NodeId> outputs{p.loop, between, p.tangent};
    const CompiledPlan both = compiled(p.g, outputs);
    ASSERT_LT(both.output_ids[0], both.output_ids[1]);
    ASSERT_LT(both.output_ids[1], both.output_ids[2]);
    // The first failure of the nodes evaluated one by one, in node order.
    std::string want;
    for (const NodeId id : outputs) {
      if (Result<DynamicTensor> alone = execute_cpu(compiled(p.g, {id}).plan, at); !alone) {
        want = alone.error();
        break;
      }
    }
    ASSERT_FALSE(want.empty());
    expect_error(evaluate_many(both.plan, at), want);
  }
}

// A counted loop, its forward-mode loop, and a forward-over-reverse group of the same loop
// seeded with a cotangent made from the loop's results, as the tangent of a loss gradient
// has them: when the group's carry tangent is the forward-mode loop's, the run of the pair
// keeps the checkpoints of its (carry, tangent) pairs for the group, whose forward sweep
// they are. The reference reads the same carry tangent from another node, which the walk
// does not pair; every value must have the same bits.
TEST(ForiTangentPairs, AForwardOverReverseGroupTakesTheCheckpointsOfTheLoopsSweep) {
  struct Graph {
    CompiledPlan plan;
    bool shares = false;
  };
  // Outputs: the loop, its tangent, and the group's carry and capture members.
  // `swept`: the loop of the group (another loop's group must run its own sweep).
  const auto build = [](const TensorForiExecutionPlan& plan, bool same_tangent_node,
                        const TensorForiExecutionPlan& swept) {
    Pair p(F64);
    const NodeId dx_copy = input(p.g, "dx_copy", {3}, F64);
    p.add(plan);
    const NodeId ct = *p.g.mul(p.loop, k(p.g, 2.0));
    const NodeId ct_tangent = *p.g.mul(p.tangent, k(p.g, 2.0));
    const TensorForiVjpJvpExecutionPlan sweep = expect_value(autodiff::fori_vjp_jvp_plan(swept, "ns"));
    const TensorForiVjpJvpBindings bindings{{{"w", p.w}}, {{"w", p.dw}}, p.x, same_tangent_node ? p.dx : dx_copy,
                                           ct, ct_tangent};
    const NodeId group = p.g.node_count();
    const NodeId carry_member =
        expect_value(regions::fori_vjp_jvp(p.g, sweep, bindings, LoopGradientTarget::carry(), group));
    const NodeId w_member =
        expect_value(regions::fori_vjp_jvp(p.g, sweep, bindings, LoopGradientTarget::capture("w"), group));
    Graph out{compiled(p.g, {p.loop, p.tangent, carry_member, w_member})};
    const WalkSchedule& schedule = *out.plan.plan.walks->many.fused;
    const PartnerStep* step = partner_step_at(schedule, out.plan.output_ids[0]);
    out.shares =
        step != nullptr && step->run == PartnerRun::LoopWithTangent &&
        schedule.loop_partners().tangent_partners_of(*step).sweep == std::optional(out.plan.output_ids[2]);
    return out;
  };
  for (const std::size_t n : {1u, 6u, 30u, 100u}) {
    for (const bool nan_tangent : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + " steps" + (nan_tangent ? ", a NaN carry tangent" : ""));
      const TensorForiExecutionPlan plan = fori_plan(tanh_body, 1, 1 + n, F64);
      const Graph shared = build(plan, true, plan);
      const Graph alone = build(plan, false, plan);
      EXPECT_TRUE(shared.shares);
      EXPECT_FALSE(alone.shares);
      // The group of a loop with another body over the same carry: the walk pairs it, the
      // run must not hand it the checkpoints of the first loop.
      const TensorForiExecutionPlan other = fori_plan(kBodies[0].next, 1, 1 + n, F64);
      const Graph other_shared = build(plan, true, other);
      const Graph other_alone = build(plan, false, other);
      EXPECT_TRUE(other_shared.shares);
      TensorInputs at = values_at(F64, {0.4, nan_tangent ? kNaN : 0.1, -0.3});
      at.emplace("dx_copy", at.at("dx"));
      const std::vector<DynamicTensor> got = expect_value(evaluate_many(shared.plan.plan, at));
      const std::vector<DynamicTensor> want = expect_value(evaluate_many(alone.plan.plan, at));
      ASSERT_EQ(got.size(), 4u);
      for (std::size_t k = 0; k < got.size(); ++k) expect_same_bits(got[k], want[k]);
      const std::vector<DynamicTensor> other_got = expect_value(evaluate_many(other_shared.plan.plan, at));
      const std::vector<DynamicTensor> other_want = expect_value(evaluate_many(other_alone.plan.plan, at));
      for (std::size_t k = 0; k < other_got.size(); ++k) expect_same_bits(other_got[k], other_want[k]);
    }
  }
}

}  // namespace fori_tangent_pairs_test_local
}  // namespace morvex
