// A forward-over-reverse group of a counted loop with the later forward-mode loop and
// reverse-mode group of the same loop, as reverse mode over a loop's gradient makes them:
// the group's forward sweep over (carry, tangent) pairs gives the forward-mode loop its
// tangent, and the group's reverse sweep, waiting for the reverse-mode group's turn, hands
// that group the carries of its steps. Every value must be the bits each node gets when it
// is evaluated alone (the oracle here), and a failure the one the walk meets when nothing
// is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "loop_body_cases.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace fori_sweep_partners_test_local {

using namespace region_test;

// x, w [3] and v [2] of one dtype with their tangents dx, dw and dv, copies x_copy and
// dx_copy of x and dx, a counted loop over x, and the nodes made from them. The carry
// tangent u = dx * 0.5 and the capture tangents (dw * 0.5, dv * 0.5) come after the loop,
// as the transform makes them, so the loop runs without the forward-mode loop.
struct Graph {
  TensorIr g;
  TensorDType t;
  NodeId x, w, v, dx, dw, dv, x_copy, dx_copy;
  std::vector<CaptureBinding> captures, tangents;
  NodeId loop = 0, u = 0, u_copy = 0;
  std::vector<NodeId> sweep, reverse;
  NodeId tangent = 0;
  // The reverse-mode group's cotangent, as an output of its own when that group is left out.
  std::optional<NodeId> cotangent;

  Graph(const TensorForiExecutionPlan& plan, TensorDType dtype, bool ready_tangents = false)
      : t(dtype),
        x(input(g, "x", {3}, t)),
        w(input(g, "w", {3}, t)),
        v(input(g, "v", {2}, t)),
        dx(input(g, "dx", {3}, t)),
        dw(input(g, "dw", {3}, t)),
        dv(input(g, "dv", {2}, t)),
        x_copy(input(g, "x_copy", {3}, t)),
        dx_copy(input(g, "dx_copy", {3}, t)) {
    for (const auto& [name, shape] : plan.external_captures) captures.emplace_back(name, name == "v" ? v : w);
    loop = expect_value(regions::fori(g, x, plan, captures));
    const auto half = [&](NodeId id) { return ready_tangents ? id : *g.mul(id, k(g, 0.5)); };
    u = half(dx);
    u_copy = half(dx_copy);
    for (const auto& [name, shape] : plan.external_captures)
      tangents.emplace_back(name, half(name == "v" ? dv : dw));
  }

  // The group over `carry` and `carry_tangent`, seeded with 2 loop and 0.25 loop.
  void add_sweep(const TensorForiVjpJvpExecutionPlan& plan, NodeId carry, NodeId carry_tangent) {
    const TensorForiVjpJvpBindings bindings{
        captures, tangents, carry, carry_tangent, *g.mul(loop, k(g, 2.0)), *g.mul(loop, k(g, 0.25))};
    const NodeId group = g.node_count();
    sweep = {expect_value(regions::fori_vjp_jvp(g, plan, bindings, LoopGradientTarget::carry(), group))};
    for (const auto& [name, id] : captures) {
      sweep.push_back(
          expect_value(regions::fori_vjp_jvp(g, plan, bindings, LoopGradientTarget::capture(name), group)));
    }
  }
  void add_tangent(const TensorForiExecutionPlan& plan, NodeId carry_tangent) {
    tangent = expect_value(regions::fori_jvp(g, x, carry_tangent, plan, captures, tangents));
  }
  void add_reverse(const TensorForiExecutionPlan& plan, NodeId carry, NodeId cotangent,
                   std::optional<std::vector<CaptureBinding>> bound = std::nullopt) {
    const std::vector<CaptureBinding> reverse_captures = bound ? *bound : captures;
    const NodeId group = g.node_count();
    reverse = {expect_value(
        regions::fori_vjp(g, carry, cotangent, plan, reverse_captures, LoopGradientTarget::carry(), group))};
    for (const auto& [name, id] : reverse_captures) {
      reverse.push_back(expect_value(regions::fori_vjp(g, carry, cotangent, plan, reverse_captures,
                                                       LoopGradientTarget::capture(name), group)));
    }
  }
  // The transform's order: the group, the forward-mode loop, its tangent doubled as the
  // cotangent of the reverse-mode group. `copies`: the group reads x_copy and dx_copy, so
  // nothing is shared. `late`: an input read on the way to that cotangent. Without
  // `with_reverse`, the cotangent is an output and the reverse-mode group is left out.
  void add_all(const TensorForiExecutionPlan& plan, const TensorForiVjpJvpExecutionPlan& sweep_plan,
               bool copies = false, std::optional<std::string> late = std::nullopt,
               bool with_reverse = true) {
    add_sweep(sweep_plan, copies ? x_copy : x, copies ? u_copy : u);
    add_tangent(plan, u);
    NodeId doubled = *g.mul(tangent, k(g, 2.0));
    if (late) doubled = *g.add(doubled, input(g, *late, {3}, t));
    if (with_reverse) {
      add_reverse(plan, x, doubled);
    } else {
      cotangent = doubled;
    }
  }
  std::vector<NodeId> outputs() const {
    std::vector<NodeId> out = sweep;
    if (tangent != 0) out.push_back(tangent);
    if (cotangent) out.push_back(*cotangent);
    out.insert(out.end(), reverse.begin(), reverse.end());
    return out;
  }
};

TensorInputs values_at(TensorDType t, double dx1 = 0.1) {
  return inputs({{"x", value({3}, {0.3, -0.2, 0.5}, t)},
                 {"w", value({3}, {0.9, 1.02, -0.7}, t)},
                 {"v", value({2}, {0.25, -1.5}, t)},
                 {"dx", value({3}, {0.4, dx1, -0.3}, t)},
                 {"dw", value({3}, {-0.2, 0.5, 0.3}, t)},
                 {"dv", value({2}, {1.0, -2.0}, t)},
                 {"x_copy", value({3}, {0.3, -0.2, 0.5}, t)},
                 {"dx_copy", value({3}, {0.4, dx1, -0.3}, t)}});
}

// The partners the walks of `p`'s plan give its group: (forward-mode loop, reverse-mode
// group), each as whether it is the graph's node; both walks agree.
std::pair<bool, bool> partners_of(const Graph& p) {
  const std::vector<NodeId> outputs = p.outputs();
  const CompiledPlan plan = compiled(p.g, outputs);
  const auto at = [&](NodeId id) {
    return plan.output_ids[static_cast<std::size_t>(std::ranges::find(outputs, id) - outputs.begin())];
  };
  std::pair<bool, bool> found{false, false};
  for (const WalkSchedule* schedule :
       {plan.plan.walks->many.fused.get(), plan.plan.walks->many.unfused.get()}) {
    expect_steps_where_their_inputs_exist(*plan.plan.nodes, *schedule);
    std::pair<bool, bool> here{false, false};
    const PartnerStep* forward = partner_step_at(*schedule, at(p.sweep.front()));
    if (forward != nullptr && forward->run == PartnerRun::SweepForward) {
      const SweepPartners& partners = schedule->loop_partners().sweep_partners_of(*forward);
      here = {p.tangent != 0 && partners.tangent == std::optional(at(p.tangent)),
              !p.reverse.empty() && partners.reverse == std::optional(at(p.reverse.front()))};
      const PartnerStep* reverse =
          p.reverse.empty() ? nullptr : partner_step_at(*schedule, at(p.reverse.front()));
      EXPECT_EQ(here.second, reverse != nullptr && reverse->run == PartnerRun::SweepReverse);
    }
    if (schedule == plan.plan.walks->many.fused.get()) {
      found = here;
    } else {
      EXPECT_EQ(found, here);
    }
  }
  return found;
}

// Every output of `p` in one plan against each alone.
void expect_each_alone(const Graph& p, const TensorInputs& at) {
  const std::vector<NodeId> outputs = p.outputs();
  const std::vector<DynamicTensor> got = expect_value(evaluate_many(compiled(p.g, outputs).plan, at));
  ASSERT_EQ(got.size(), outputs.size());
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    SCOPED_TRACE("output " + std::to_string(k));
    expect_same_bits(got[k], expect_value(execute_cpu(compiled(p.g, {outputs[k]}).plan, at)));
  }
}

TensorForiVjpJvpExecutionPlan sweep_plan_of(const TensorForiExecutionPlan& plan) {
  return expect_value(autodiff::fori_vjp_jvp_plan(plan, "ns"));
}

TEST(ForiSweepPartners, EveryNodeGetsTheBitsItGetsAlone) {
  for (const TypedBody& body_case : kTypedBodies) {
    for (const std::size_t n : {0u, 1u, 6u, 30u, 100u}) {
      for (const bool nan_tangent : {false, true}) {
        SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps" +
                     (nan_tangent ? ", a NaN carry tangent" : ""));
        const TensorForiExecutionPlan plan = fori_plan(body_case.next, 2, 2 + n, body_case.dtype);
        Graph p(plan, body_case.dtype);
        p.add_all(plan, sweep_plan_of(plan));
        EXPECT_EQ(partners_of(p), std::pair(true, true));
        const TensorInputs at = values_at(body_case.dtype, nan_tangent ? kNaN : 0.1);
        expect_each_alone(p, at);
        // The same through the walk of a graph, which releases nothing.
        for (const NodeId id : p.outputs()) {
          expect_same_bits(expect_value(evaluate(p.g, id, at)),
                           expect_value(execute_cpu(compiled(p.g, {id}).plan, at)));
        }
      }
    }
  }
}

// The program of a step that also computes the reverse-mode group's step reads that group's
// cotangent under a name of its own, even where a capture has the name it would take first.
TEST(ForiSweepPartners, TheReverseModeStepsCotangentHasANameOfItsOwn) {
  for (const char* name : {"ns_cotangent_reverse", "ns_cotangent_reverse_"}) {
    SCOPED_TRACE(name);
    const TensorForiExecutionPlan plan = fori_plan(
        [&](TensorIr& g, TensorDType t) {
          const NodeId c = c_of(g, t);
          return *g.sub(*g.tanh(*g.mul(c, named(g, name, {3}, t))), *g.mul(c, k(g, 0.5)));
        },
        0, 12, F64);
    Graph p(plan, F64);
    p.add_all(plan, sweep_plan_of(plan));
    EXPECT_EQ(partners_of(p), std::pair(true, true));
    expect_each_alone(p, values_at(F64));
  }
}

// Only the group's own loop partners it: the forward-mode loop over the group's carry, carry
// tangent and captures that no counted loop runs already, after the group; the reverse-mode
// group over the group's carry and captures, after it, when nothing before that group's turn
// reads a member of the group.
TEST(ForiSweepPartners, OnlyTheGroupsOwnLoopWithUnreadMembersIsPartnered) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 12, F64);
  const TensorForiVjpJvpExecutionPlan sweep_plan = sweep_plan_of(plan);
  const auto doubled = [](Graph& p) { return *p.g.mul(p.tangent, k(p.g, 2.0)); };
  struct Case {
    const char* label;
    std::function<void(Graph&)> build;
    bool ready_tangents;
    std::pair<bool, bool> partners;
  };
  const Case cases[] = {
      {"the transform's order", [&](Graph& p) { p.add_all(plan, sweep_plan); }, false, {true, true}},
      {"a forward-mode loop over another carry tangent node",
       [&](Graph& p) {
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_tangent(plan, p.u_copy);
         p.add_reverse(plan, p.x, doubled(p));
       },
       false,
       {false, true}},
      {"the forward-mode loop before the group",
       [&](Graph& p) {
         p.add_tangent(plan, p.u);
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_reverse(plan, p.x, doubled(p));
       },
       false,
       {false, true}},
      {"a forward-mode loop that the counted loop runs (its operands ready there)",
       [&](Graph& p) { p.add_all(plan, sweep_plan); },
       true,
       {false, true}},
      {"the forward-mode loop that the counted loop runs, keeping the group's checkpoints",
       [&](Graph& p) {
         p.add_tangent(plan, p.u);
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_reverse(plan, p.x, doubled(p));
       },
       true,
       {false, true}},
      {"a reverse-mode group over another carry node",
       [&](Graph& p) {
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_tangent(plan, p.u);
         p.add_reverse(plan, p.x_copy, doubled(p));
       },
       false,
       {true, false}},
      {"a reverse-mode group over another capture node",
       [&](Graph& p) {
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_tangent(plan, p.u);
         p.add_reverse(plan, p.x, doubled(p), std::vector<CaptureBinding>{{"w", *p.g.mul(p.w, k(p.g, 0.5))}});
       },
       false,
       {true, false}},
      {"a member of the group read before the reverse-mode group",
       [&](Graph& p) {
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_tangent(plan, p.u);
         p.add_reverse(plan, p.x, *p.g.add(doubled(p), p.sweep.front()));
       },
       false,
       {true, false}},
      {"the reverse-mode group before the group",
       [&](Graph& p) {
         p.add_reverse(plan, p.x, *p.g.mul(p.loop, k(p.g, 3.0)));
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_tangent(plan, p.u);
       },
       false,
       {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph p(plan, F64, c.ready_tangents);
    c.build(p);
    EXPECT_EQ(partners_of(p), c.partners);
    expect_each_alone(p, values_at(F64));
  }
}

// The partner steps of `schedule` over `nodes`, one line each: the run, its position and
// its members, each loop node named by its role (L the counted loop, T the forward-mode loop,
// S and R the members of the forward-over-reverse and reverse-mode groups, with the target
// of each member: c the carry, w and v the captures).
std::vector<std::string> step_listing(const NodeList& nodes, const WalkSchedule& schedule) {
  const auto name = [&](NodeId id) -> std::string {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) return "%" + std::to_string(id);
    const auto target = [](const LoopGradientTarget& of) {
      return of.external ? *of.external : std::string("c");
    };
    if (std::holds_alternative<region::Fori>(region->node->kind)) return "L";
    if (std::holds_alternative<region::ForiJvp>(region->node->kind)) return "T";
    if (const auto* sweep = std::get_if<region::ForiVjpJvp>(&region->node->kind))
      return "S." + target(sweep->target);
    if (const auto* reverse = std::get_if<region::ForiVjp>(&region->node->kind))
      return "R." + target(reverse->target);
    return "%" + std::to_string(id);
  };
  std::vector<std::string> lines;
  for (const PartnerStep& step : schedule.loop_partners().steps) {
    std::string line;
    switch (step.run) {
      case PartnerRun::LoopWithTangent: line = "loop with tangent"; break;
      case PartnerRun::SweepForward: line = "sweep forward"; break;
      case PartnerRun::SweepReverse: line = "sweep reverse"; break;
    }
    line += " at " + name(step.at) + ":";
    for (const NodeId member : step.members) line += " " + name(member);
    if (step.run == PartnerRun::LoopWithTangent) {
      if (const std::optional<NodeId> sweep = schedule.loop_partners().tangent_partners_of(step).sweep) {
        line += ", checkpoints for " + name(*sweep);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Each set of partner nodes gets its steps where the inputs of each phase of its run exist,
// naming the members whose values the phase makes: the counted loop's run at the counted
// loop (both loops' values), the group's forward sweep at its first member (the forward-mode
// loop's tangent, and without a reverse partner the group's values), and with a reverse
// partner the group's reverse sweep at that partner's first member (the group's members the
// walk still holds, then the partner's). The walk of `execute_cpu` keeps only the first
// output, S.c: the other members of the group go at their own turn, before the reverse sweep.
TEST(ForiSweepPartners, EachGroupsStepsStandWhereTheirInputsExistAndNameTheirMembers) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 12, F64);
  const TensorForiVjpJvpExecutionPlan sweep_plan = sweep_plan_of(plan);
  struct Case {
    const char* label;
    std::function<void(Graph&)> build;
    bool ready_tangents;
    std::vector<std::string> every_output, first_output;
  };
  const Case cases[] = {
      {"the transform's order",
       [&](Graph& p) { p.add_all(plan, sweep_plan); },
       false,
       {"sweep forward at S.c: T", "sweep reverse at R.c: S.c S.w R.c R.w"},
       {"sweep forward at S.c: T", "sweep reverse at R.c: S.c R.c R.w"}},
      {"a forward-mode loop that the counted loop runs",
       [&](Graph& p) { p.add_all(plan, sweep_plan); },
       true,
       {"loop with tangent at L: L T", "sweep forward at S.c:", "sweep reverse at R.c: S.c S.w R.c R.w"},
       {"loop with tangent at L: L T", "sweep forward at S.c:", "sweep reverse at R.c: S.c R.c R.w"}},
      {"the forward-mode loop that the counted loop runs, keeping the group's checkpoints",
       [&](Graph& p) {
         p.add_tangent(plan, p.u);
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_reverse(plan, p.x, *p.g.mul(p.tangent, k(p.g, 2.0)));
       },
       true,
       {"loop with tangent at L: L T, checkpoints for S.c",
        "sweep forward at S.c:", "sweep reverse at R.c: S.c S.w R.c R.w"},
       {"loop with tangent at L: L T, checkpoints for S.c",
        "sweep forward at S.c:", "sweep reverse at R.c: S.c R.c R.w"}},
      {"a member of the group read before the reverse-mode group",
       [&](Graph& p) {
         p.add_sweep(sweep_plan, p.x, p.u);
         p.add_tangent(plan, p.u);
         p.add_reverse(plan, p.x, *p.g.add(*p.g.mul(p.tangent, k(p.g, 2.0)), p.sweep.front()));
       },
       false,
       {"sweep forward at S.c: S.c S.w T"},
       {"sweep forward at S.c: S.c S.w T"}},
      {"no partner", [&](Graph& p) { p.add_all(plan, sweep_plan, true); }, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph p(plan, F64, c.ready_tangents);
    c.build(p);
    const CompiledPlan compiled_plan = compiled(p.g, p.outputs());
    const NodeList& nodes = *compiled_plan.plan.nodes;
    const PlanWalks& walks = *compiled_plan.plan.walks;
    EXPECT_EQ(step_listing(nodes, *walks.many.fused), c.every_output);
    EXPECT_EQ(step_listing(nodes, *walks.single.fused), c.first_output);
    for (const WalkSchedule* schedule : {walks.many.fused.get(), walks.single.fused.get()}) {
      expect_steps_where_their_inputs_exist(nodes, *schedule);
    }
    expect_each_alone(p, values_at(F64));
  }
}

// Two groups of the loop, each with a reverse-mode group after both: the first waits for its
// partner, the second, whose turn comes while the first waits, runs alone.
TEST(ForiSweepPartners, OneGroupWaitsAtATime) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 12, F64);
  const TensorForiVjpJvpExecutionPlan sweep_plan = sweep_plan_of(plan);
  Graph p(plan, F64);
  p.add_sweep(sweep_plan, p.x, p.u);
  const std::vector<NodeId> first = p.sweep;
  p.add_sweep(sweep_plan, p.x, p.dx_copy);
  p.add_reverse(plan, p.x, *p.g.mul(p.loop, k(p.g, 3.0)));
  const std::vector<NodeId> first_reverse = p.reverse;
  p.add_reverse(plan, p.x, *p.g.mul(p.loop, k(p.g, 5.0)));
  std::vector<NodeId> outputs = first;
  outputs.insert(outputs.end(), p.sweep.begin(), p.sweep.end());
  outputs.insert(outputs.end(), first_reverse.begin(), first_reverse.end());
  outputs.insert(outputs.end(), p.reverse.begin(), p.reverse.end());
  const CompiledPlan both = compiled(p.g, outputs);
  const WalkSchedule& schedule = *both.plan.walks->many.fused;
  const PartnerStep* waits = partner_step_at(schedule, both.output_ids[0]);
  ASSERT_NE(waits, nullptr);
  EXPECT_EQ(schedule.loop_partners().sweep_partners_of(*waits).reverse, std::optional(both.output_ids[4]));
  EXPECT_EQ(partner_step_at(schedule, both.output_ids[2]), nullptr);
  const std::vector<DynamicTensor> got = expect_value(evaluate_many(both.plan, values_at(F64)));
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    expect_same_bits(got[k], expect_value(execute_cpu(compiled(p.g, {outputs[k]}).plan, values_at(F64))));
  }
}

// The walk partners the nodes, but the run does not share what the plans do not allow: a
// forward-mode loop or a reverse-mode group of another body, a forward-mode plan whose value
// output is another computation than the body (its pairs' carries are not the reverse-mode
// group's), and, below, trip counts without checkpoints.
TEST(ForiSweepPartners, TheRunSharesOnlyWhatThePlansAllow) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 12, F64);
  const TensorForiExecutionPlan other = fori_plan(kBodies[0].next, 0, 12, F64);
  for (const bool other_tangent : {true, false}) {
    SCOPED_TRACE(other_tangent ? "a forward-mode loop of another body"
                               : "a reverse-mode group of another body");
    Graph p(plan, F64);
    p.add_sweep(sweep_plan_of(plan), p.x, p.u);
    p.add_tangent(other_tangent ? other : plan, p.u);
    p.add_reverse(other_tangent ? plan : other, p.x, *p.g.mul(p.tangent, k(p.g, 2.0)));
    EXPECT_EQ(partners_of(p), std::pair(true, true));
    expect_each_alone(p, values_at(F64));
  }
  {
    SCOPED_TRACE("another value computation");
    const TensorForiExecutionPlan changed = fori_plan_with_another_value(0, 12);
    Graph p(changed, F64);
    p.add_all(changed, sweep_plan_of(changed));
    EXPECT_EQ(partners_of(p), std::pair(true, true));
    expect_each_alone(p, values_at(F64));
  }
}

// The group after it was partnered: its reverse sweep failing (a gradient tangent plan reading
// an input nobody binds), a node failing while the group waits, and the reverse-mode group
// failing in its own steps (a gradient of the wrong shape, which only that group adds up).
// Each failure is the one of the same graph in which nothing is shared: the group's first.
// Without a reverse partner the group's reverse sweep runs at its forward step, at its first
// member, and its failure still comes before a later node's.
TEST(ForiSweepPartners, FailuresAreTheOnesOfTheWalkThatSharesNothing) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, 0, 12, F64);
  TensorForiVjpJvpExecutionPlan failing = sweep_plan_of(plan);
  {
    TensorIr g;
    const NodeId w = input(g, "w", {3}, F64);
    failing.gradient_tangent_plans.insert_or_assign("w",
                                                    plan_of(g, *g.add(w, named(g, "unbound", {3}, F64))));
  }
  struct Case {
    const char* label;
    bool group_fails;
    std::optional<std::string> late;
    bool with_reverse = true;
  };
  const Case cases[] = {
      {"the group fails", true, std::nullopt},
      {"a later node fails", false, "late"},
      {"the group and a later node fail", true, "late"},
      {"the group and a later node fail, without a reverse partner", true, "late", false},
      {"a later node fails, without a reverse partner", false, "late", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TensorForiVjpJvpExecutionPlan& sweep_plan = c.group_fails ? failing : sweep_plan_of(plan);
    Graph shared(plan, F64), alone(plan, F64);
    shared.add_all(plan, sweep_plan, false, c.late, c.with_reverse);
    alone.add_all(plan, sweep_plan, true, c.late, c.with_reverse);
    EXPECT_EQ(partners_of(shared), std::pair(true, c.with_reverse));
    EXPECT_EQ(partners_of(alone), std::pair(false, false));
    const CompiledPlan both = compiled(shared.g, shared.outputs());
    if (c.late && c.with_reverse) {
      // The failing input is read while the group waits.
      const NodeList& nodes = *both.plan.nodes;
      const auto late = std::ranges::find_if(nodes, [](const TensorNode& node) {
        const auto* in = std::get_if<ops::Input>(&node.op);
        return in != nullptr && in->name == "late";
      });
      const auto at = static_cast<NodeId>(late - nodes.begin());
      EXPECT_GT(at, both.output_ids.front());
      EXPECT_LT(at, both.output_ids[3]);
    }
    const std::string want = evaluate_many(compiled(alone.g, alone.outputs()).plan, values_at(F64)).error();
    EXPECT_FALSE(want.empty());
    if (c.group_fails) {
      EXPECT_EQ(want, execute_cpu(compiled(alone.g, {alone.sweep[1]}).plan, values_at(F64)).error());
    }
    expect_error(evaluate_many(both.plan, values_at(F64)), want);
  }
  {
    SCOPED_TRACE("the reverse-mode group fails in its steps");
    // The body c * w with a reverse-mode plan whose gradient of w has two elements.
    const TensorForiExecutionPlan product = fori_plan(kBodies[0].next, 0, 12, F64);
    TensorIr g;
    const NodeId c = c_of(g, F64);
    const NodeId w = w_of(g, F64);
    const NodeId ct = named(g, "__morvex_loop_cotangent_0", {3}, F64);
    const NodeId gradients[] = {*g.mul(ct, w), *g.slice(*g.mul(ct, c), 0, 0, 2)};
    CompiledPlan reverse = expect_value(compile_plan(g, gradients, false));
    const auto& stored = product.derivatives->vjp.get([&] {
      return Result<TensorRegionVjpPlan>(
          TensorRegionVjpPlan{std::move(reverse.plan),
                              {"__morvex_loop_cotangent_0"},
                              {{"c", reverse.output_ids[0]}, {"w", reverse.output_ids[1]}}});
    });
    ASSERT_TRUE(stored.has_value());
    const TensorForiVjpJvpExecutionPlan sweep_plan = sweep_plan_of(product);
    Graph shared(product, F64), alone(product, F64);
    shared.add_all(product, sweep_plan);
    alone.add_all(product, sweep_plan, true);
    EXPECT_EQ(partners_of(shared), std::pair(true, true));
    // The group alone does not meet the wrong shape, the reverse-mode group does.
    EXPECT_TRUE(execute_cpu(compiled(alone.g, {alone.sweep[1]}).plan, values_at(F64)).has_value());
    const std::string want = execute_cpu(compiled(alone.g, {alone.reverse[0]}).plan, values_at(F64)).error();
    EXPECT_FALSE(want.empty());
    expect_error(evaluate_many(compiled(alone.g, alone.outputs()).plan, values_at(F64)), want);
    expect_error(evaluate_many(compiled(shared.g, shared.outputs()).plan, values_at(F64)), want);
    // Without the reverse-mode group's members among the outputs, the group's values are its own.
    std::vector<NodeId> group_only = shared.sweep;
    group_only.push_back(shared.tangent);
    const std::vector<DynamicTensor> got =
        expect_value(evaluate_many(compiled(shared.g, group_only).plan, values_at(F64)));
    for (std::size_t k = 0; k < group_only.size(); ++k) {
      expect_same_bits(got[k],
                       expect_value(execute_cpu(compiled(shared.g, {group_only[k]}).plan, values_at(F64))));
    }
  }
}

}  // namespace fori_sweep_partners_test_local
}  // namespace morvex
