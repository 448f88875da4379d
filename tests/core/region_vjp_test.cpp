// Reverse mode through conditionals, counted loops and scans: the derivative nodes each
// region appends (one derivative loop group per loop, one conditional per differentiable
// capture), their gradients against float64 central differences of the source graph, the
// two facts about groups that the graph verifier checks, and the failures of the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "region_checks.hpp"
#include "tensor_ir/autodiff/regions/region_vjp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace region_vjp_test_local {

using namespace region_test;
using namespace autodiff;

const RegionNode& region_of(const TensorNode& node) { return *std::get<ops::Region>(node.op).node; }

// The ids of the nodes of one region kind, in id order.
std::vector<NodeId> nodes_of_kind(const TensorIr& graph, RegionKindCode kind) {
  std::vector<NodeId> ids;
  for (NodeId id = 0; id < graph.node_count(); ++id) {
    const auto* region = std::get_if<ops::Region>(&graph.nodes()[id].op);
    if (region != nullptr && region->node->code() == kind) ids.push_back(id);
  }
  return ids;
}

// ---- sources ----------------------------------------------------------------------------

// A source graph with named float64 inputs and their values.
struct Source {
  TensorIr graph;
  TensorInputs values;

  NodeId in(const std::string& name, Shape shape, std::vector<double> data) {
    values.insert_or_assign(name, value(shape, std::move(data)));
    return input(graph, name, std::move(shape), F64);
  }
  // The sum of every node given, each summed to a scalar first.
  NodeId loss(std::initializer_list<NodeId> parts) {
    std::optional<NodeId> total;
    for (const NodeId part : parts) {
      const NodeId scalar = graph.nodes()[part].shape.empty() ? part : *graph.sum(part);
      total = total ? *graph.add(*total, scalar) : scalar;
    }
    return *total;
  }
};

// The body c * w + v * i - c * 0.5 of a counted loop over a carry of shape [2], with the
// external captures w ([2]) and v (scalar), a capture multiplied by the index.
TensorForiExecutionPlan affine_fori(std::size_t lower, std::size_t upper) {
  return *TensorForiExecutionPlan::make(lower, upper, body([](TensorIr& g) {
                                          const NodeId c = input(g, "c", {2}, F64);
                                          const NodeId i = input(g, "i", {}, F64);
                                          const NodeId w = input(g, "w", {2}, F64);
                                          const NodeId v = input(g, "v", {}, F64);
                                          const NodeId next = *g.add(*g.mul(c, w), *g.mul(v, i));
                                          return *g.sub(next, *g.mul(c, g.scalar_constant(0.5)));
                                        }),
                                        "c", "i");
}

// The scan body (tanh(c * w + 0.5) - c * 0.5, c * c * w) over a carry of shape [2].
TensorScanExecutionPlan tanh_scan(std::size_t lower, std::size_t upper) {
  return *TensorScanExecutionPlan::make(
      lower, upper, body_many([](TensorIr& g) {
        const NodeId c = input(g, "c", {2}, F64);
        const NodeId w = input(g, "w", {2}, F64);
        const NodeId next = *g.sub(*g.tanh(*g.add(*g.mul(c, w), g.scalar_constant(0.5))),
                                   *g.mul(c, g.scalar_constant(0.5)));
        return std::vector<NodeId>{next, *g.mul(*g.mul(c, c), w)};
      }),
      "c", "i");
}

// The branches tanh(x * w) and where(m, x - w * 0.5, x * x) over x, w of shape [2] and a
// bool mask m.
TensorCondExecutionPlan masked_cond() {
  const auto branch = [](bool taken) {
    return body([&](TensorIr& g) {
      const NodeId x = input(g, "x", {2}, F64);
      const NodeId w = input(g, "w", {2}, F64);
      const NodeId m = input(g, "m", {2}, Bool);
      if (taken) return *g.add(*g.tanh(*g.mul(x, w)), *g.where_select(m, w, w));
      return *g.where_select(m, *g.sub(x, *g.mul(w, g.scalar_constant(0.5))), *g.mul(x, x));
    });
  };
  return *TensorCondExecutionPlan::make(branch(true), branch(false));
}

// ---- checks -----------------------------------------------------------------------------

// The central difference of the scalar `loss` along every element of input `name`.
std::vector<double> central_difference(const Source& s, NodeId loss, const std::string& name) {
  const DynamicTensor& at = s.values.at(name);
  std::vector<double> point = ref::read_elements(at);
  std::vector<double> gradient;
  const double h = 1e-6;
  for (std::size_t k = 0; k < point.size(); ++k) {
    double sides[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<double> moved = point;
      moved[k] += side == 0 ? h : -h;
      TensorInputs values = s.values;
      values.insert_or_assign(name, value(at.shape, moved));
      const Result<DynamicTensor> result = evaluate(s.graph, loss, values);
      EXPECT_TRUE(result.has_value()) << result.error();
      sides[side] = ref::read_elements(*result).at(0);
    }
    gradient.push_back((sides[0] - sides[1]) / (2 * h));
  }
  return gradient;
}

// The gradient graph of the scalar `loss`, verified, and every float input's gradient
// against central differences of the source graph's node `differenced` (by default the
// loss itself; a loss with parts behind stop_gradient names the part that is not).
SymbolicVjp expect_gradients(const Source& s, NodeId loss, std::optional<NodeId> differenced = std::nullopt) {
  SymbolicVjp vjp = expect_value(symbolic_vjp(s.graph, loss, "ct"));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  // The recomputed loss first, so that every loop the loss runs is in the plan too.
  std::vector<NodeId> outputs{vjp.value};
  for (const auto& [name, id] : vjp.gradients) outputs.push_back(id);
  const CompiledPlan plan = expect_value(compile_plan(vjp.graph, outputs, false));
  TensorInputs values = s.values;
  values.insert_or_assign("ct", value({}, {1.0}));
  const std::vector<DynamicTensor> results = expect_value(evaluate_many(plan.plan, values));
  EXPECT_EQ(ref::read_elements(results.at(0)), ref::read_elements(expect_value(evaluate(s.graph, loss, s.values))));
  std::size_t k = 1;
  for (const auto& [name, id] : vjp.gradients) {
    SCOPED_TRACE(name);
    const std::vector<double> got = ref::read_elements(results[k++]);
    const std::vector<double> want = central_difference(s, differenced.value_or(loss), name);
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t e = 0; e < std::min(got.size(), want.size()); ++e) {
      EXPECT_NEAR(got[e], want[e], 1e-6 * (1 + std::abs(want[e]))) << "element " << e;
    }
  }
  return vjp;
}

// The members of the one group of `kind` in `graph`: consecutive, grouped under the first
// one's id, the carry's gradient first and then one per capture in `captures` order.
void expect_one_group(const TensorIr& graph, RegionKindCode kind, const std::vector<std::string>& captures) {
  const std::vector<NodeId> members = nodes_of_kind(graph, kind);
  ASSERT_EQ(members.size(), captures.size() + 1);
  for (std::size_t k = 0; k < members.size(); ++k) {
    const RegionNode& member = region_of(graph.nodes()[members[k]]);
    EXPECT_EQ(members[k], members[0] + k);
    EXPECT_EQ(member.group(), std::optional<NodeId>(members[0]));
    const LoopGradientTarget want =
        k == 0 ? LoopGradientTarget::carry() : LoopGradientTarget::capture(captures[k - 1]);
    std::visit(
        [&](const auto& record) {
          if constexpr (requires { record.target == want; }) {
            EXPECT_EQ(record.target, want) << "member " << k;
          }
        },
        member.kind);
  }
}

// ---- counted loops ----------------------------------------------------------------------

TEST(RegionVjp, ForiGradientsAreOneGroupWithTheCapturesInListOrder) {
  struct Case {
    const char* label;
    std::size_t lower, upper;
  };
  for (const Case& k : {Case{"several steps", 1, 6}, Case{"zero steps", 3, 3}}) {
    SCOPED_TRACE(k.label);
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const NodeId v = s.in("v", {}, {0.4});
    // Captures bound in the order v, w: the group follows the node's order, not names.
    const NodeId fori = *regions::fori(s.graph, c, affine_fori(k.lower, k.upper), {{"v", v}, {"w", w}});
    const NodeId loss = s.loss({*s.graph.mul(fori, fori)});
    const SymbolicVjp vjp = expect_gradients(s, loss);
    expect_one_group(vjp.graph, RegionKindCode::ForiVjp, {"v", "w"});
  }
}

TEST(RegionVjp, AForiWithoutCapturesGivesOneNodeAndACarryBoundTwiceGetsBoth) {
  {
    Source s;
    const NodeId c = s.in("c", {}, {0.8});
    const auto plan = TensorForiExecutionPlan::make(0, 4, body([](TensorIr& g) {
                                                      const NodeId c = input(g, "c", {}, F64);
                                                      return *g.sin(*g.mul(c, g.scalar_constant(1.5)));
                                                    }),
                                                    "c", "i");
    const NodeId fori = *regions::fori(s.graph, c, *plan, {});
    const SymbolicVjp vjp = expect_gradients(s, fori);
    expect_one_group(vjp.graph, RegionKindCode::ForiVjp, {});
  }
  {
    // c is the carry and also the capture w: its gradient is the sum of both.
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId v = s.in("v", {}, {0.4});
    const NodeId fori = *regions::fori(s.graph, c, affine_fori(0, 3), {{"w", c}, {"v", v}});
    const SymbolicVjp vjp = expect_gradients(s, s.loss({*s.graph.mul(fori, fori)}));
    expect_one_group(vjp.graph, RegionKindCode::ForiVjp, {"w", "v"});
  }
}

TEST(RegionVjp, AllMembersOfAGroupPrecedeTheAddsThatReadThem) {
  // The carry and a capture also feed another node, so their slots are filled when the
  // loop is visited and accumulation appends adds reading the members: those come after
  // the group's last member (the verifier inside `expect_gradients` checks it).
  Source s;
  const NodeId c = s.in("c", {2}, {0.3, -0.7});
  const NodeId w = s.in("w", {2}, {0.9, 1.2});
  const NodeId v = s.in("v", {}, {0.4});
  const NodeId fori = *regions::fori(s.graph, c, affine_fori(0, 4), {{"w", w}, {"v", v}});
  const NodeId other = *s.graph.mul(*s.graph.mul(c, w), v);
  const SymbolicVjp vjp = expect_gradients(s, s.loss({fori, other}));
  const std::vector<NodeId> members = nodes_of_kind(vjp.graph, RegionKindCode::ForiVjp);
  ASSERT_EQ(members.size(), 3u);
  std::size_t adds_reading_members = 0;
  for (NodeId id = members.back() + 1; id < vjp.graph.node_count(); ++id) {
    for (const NodeId operand : tensor_op_inputs(vjp.graph.nodes()[id].op)) {
      adds_reading_members += std::ranges::count(members, operand);
    }
  }
  EXPECT_EQ(adds_reading_members, 3u);
}

TEST(RegionVjp, TheVerifierFlagsAnAddBetweenTheMembersOfAGroup) {
  TensorIr graph;
  const NodeId c = input(graph, "c", {2}, F64);
  const NodeId w = input(graph, "w", {2}, F64);
  const NodeId v = input(graph, "v", {}, F64);
  const TensorForiExecutionPlan plan = affine_fori(0, 2);
  const std::vector<CaptureBinding> captures{{"w", w}, {"v", v}};
  const NodeId group = graph.node_count();
  const NodeId carry = *regions::fori_vjp(graph, c, c, plan, captures, LoopGradientTarget::carry(), group);
  (void)*graph.add(c, carry);
  (void)*regions::fori_vjp(graph, c, c, plan, captures, LoopGradientTarget::capture("w"), group);
  EXPECT_FALSE(test::graph_verified(graph));
}

// ---- the group ids of new loop derivatives ------------------------------------------------

TEST(RegionVjp, ALoopGradientNeverSharesTheGroupOfAReemittedGroup) {
  // Source: two unused nodes (pruned), a Fori node at source id 5, two nodes, then an
  // earlier gradient's ForiVjp group read only through stop_gradient. Re-emitted, that group
  // moves down to new id 5, the Fori's own source id.
  Source s;
  const NodeId c = s.in("c", {2}, {0.3, -0.7});
  const NodeId w = s.in("w", {2}, {0.9, 1.2});
  const NodeId v = s.in("v", {}, {0.4});
  (void)*s.graph.exp(w);
  (void)*s.graph.exp(v);
  const TensorForiExecutionPlan plan = affine_fori(0, 3);
  const std::vector<CaptureBinding> captures{{"w", w}, {"v", v}};
  const NodeId fori = *regions::fori(s.graph, c, plan, captures);
  ASSERT_EQ(fori, 5u);
  const NodeId seed = *s.graph.sin(w);
  ASSERT_EQ(seed, 6u);
  const NodeId group = s.graph.node_count();
  const NodeId old_carry = *regions::fori_vjp(s.graph, w, seed, plan, captures, LoopGradientTarget::carry(), group);
  const NodeId old_w =
      *regions::fori_vjp(s.graph, w, seed, plan, captures, LoopGradientTarget::capture("w"), group);
  const NodeId old_v =
      *regions::fori_vjp(s.graph, w, seed, plan, captures, LoopGradientTarget::capture("v"), group);
  const NodeId held =
      s.loss({*s.graph.stop_gradient(old_carry), *s.graph.stop_gradient(old_w), *s.graph.stop_gradient(old_v)});
  const NodeId own = s.loss({*s.graph.mul(fori, fori)});
  const NodeId loss = s.loss({own, held});

  const SymbolicVjp vjp = expect_gradients(s, loss, own);
  const std::vector<NodeId> members = nodes_of_kind(vjp.graph, RegionKindCode::ForiVjp);
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(region_of(vjp.graph.nodes()[members[0]]).group(), std::optional<NodeId>(fori));
  EXPECT_EQ(region_of(vjp.graph.nodes()[members[3]]).group(), std::optional<NodeId>(members[3]));
}

// ---- scans ------------------------------------------------------------------------------

TEST(RegionVjp, ScanGradientsForEitherOrBothResults) {
  struct Case {
    const char* label;
    bool carry, outputs;
  };
  for (const Case& k : {Case{"final carry", true, false}, Case{"stacked outputs", false, true},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(k.label);
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const auto [carry, outputs] = *regions::scan(s.graph, c, tanh_scan(1, 5), {{"w", w}});
    NodeId loss = 0;
    if (k.carry && k.outputs) loss = s.loss({*s.graph.mul(carry, carry), outputs});
    else if (k.carry) loss = s.loss({*s.graph.mul(carry, carry)});
    else loss = s.loss({outputs});
    const SymbolicVjp vjp = expect_gradients(s, loss);
    expect_one_group(vjp.graph, RegionKindCode::ScanVjp, {"w"});
  }
}

TEST(RegionVjp, AScanGroupOfOneMemberTakesZerosForTheOtherResult) {
  // A graph holding only one node of a scan: the missing result's cotangent is zeros of
  // its shape and of the body's dtype for it.
  for (const TensorScanTarget target : {TensorScanTarget::Carry, TensorScanTarget::Outputs}) {
    SCOPED_TRACE(target == TensorScanTarget::Carry ? "carry" : "outputs");
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const auto plan = std::make_shared<const TensorScanExecutionPlan>(tanh_scan(1, 4));
    const Shape shape = target == TensorScanTarget::Carry ? Shape{2} : *plan->output_shape();
    const NodeId group = s.graph.node_count();
    const NodeId member =
        s.graph.push_node(region_op(RegionNode{region::Scan{c, plan, target, group}, {{"w", w}}, {}}), shape, F64,
                          false);
    const SymbolicVjp vjp = expect_gradients(s, s.loss({*s.graph.mul(member, member)}));
    expect_one_group(vjp.graph, RegionKindCode::ScanVjp, {"w"});
  }
}

TEST(RegionVjp, AScanGroupWithTwoMembersOfOneResultIsRefused) {
  for (const TensorScanTarget target : {TensorScanTarget::Carry, TensorScanTarget::Outputs}) {
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const auto plan = std::make_shared<const TensorScanExecutionPlan>(tanh_scan(0, 2));
    const auto [carry, outputs] = *regions::scan(s.graph, c, *plan, {{"w", w}});
    const NodeId group = carry;
    const Shape shape = s.graph.nodes()[target == TensorScanTarget::Carry ? carry : outputs].shape;
    const NodeId again = s.graph.push_node(region_op(RegionNode{region::Scan{c, plan, target, group}, {{"w", w}}, {}}),
                                           shape, F64, false);
    const NodeId loss = s.loss({carry, outputs, again});
    expect_error(symbolic_vjp(s.graph, loss, "ct"),
                 format("symbolic Scan group {} has multiple {} results", group,
                        target == TensorScanTarget::Carry ? "carry" : "output"));
  }
}

// ---- conditionals -----------------------------------------------------------------------

TEST(RegionVjp, CondGradientsTakenEitherWayOneCondPerFloatCapture) {
  for (const double a : {-1.0, 1.0}) {
    SCOPED_TRACE(a);
    Source s;
    const NodeId p = s.in("p", {}, {a});
    const NodeId x = s.in("x", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const NodeId m = input(s.graph, "m", {2}, Bool);
    s.values.insert_or_assign("m", value({2}, {1.0, 0.0}, Bool));
    const NodeId predicate = *s.graph.greater(p, s.graph.scalar_constant(0.0));
    const NodeId cond =
        *regions::cond_with_captures(s.graph, predicate, masked_cond(), {{"w", w}, {"m", m}, {"x", x}});
    const SymbolicVjp vjp = expect_gradients(s, s.loss({*s.graph.mul(cond, x)}));
    // The re-emitted conditional, then the gradients of w and x on the same predicate.
    const std::vector<NodeId> conds = nodes_of_kind(vjp.graph, RegionKindCode::Cond);
    ASSERT_EQ(conds.size(), 3u);
    for (const NodeId id : conds) {
      EXPECT_EQ(std::get<region::Cond>(region_of(vjp.graph.nodes()[id]).kind).predicate,
                std::get<region::Cond>(region_of(vjp.graph.nodes()[conds[0]]).kind).predicate);
    }
    EXPECT_EQ(vjp.graph.nodes()[conds[1]].shape, Shape{2});
  }
}

TEST(RegionVjp, TheCondCotangentNameAvoidsTheBranchInputs) {
  // The conditional is source node 1, so its cotangent would be named
  // "__morvex_cond_vjp_cotangent_1"; a branch input of that name moves it to "..._1_".
  const std::string taken = "__morvex_cond_vjp_cotangent_1";
  const auto branch = [&](double scale) {
    return body([&](TensorIr& g) {
      return *g.mul(*g.mul(input(g, taken, {}, F64), input(g, "x", {}, F64)), g.scalar_constant(scale));
    });
  };
  Source s;
  const NodeId x = s.in("x", {}, {0.6});
  const NodeId cond = *regions::cond_with_captures(
      s.graph, x, *TensorCondExecutionPlan::make(branch(2.0), branch(3.0)), {{"x", x}, {taken, x}});
  ASSERT_EQ(cond, 1u);
  const SymbolicVjp vjp = expect_gradients(s, cond);
  const std::vector<NodeId> conds = nodes_of_kind(vjp.graph, RegionKindCode::Cond);
  ASSERT_EQ(conds.size(), 3u);
  const RegionNode& gradient = region_of(vjp.graph.nodes()[conds[1]]);
  std::vector<std::string> names;
  for (const auto& [name, id] : gradient.captures) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{taken, taken + "_", "x"}));
}

// ---- nested regions ---------------------------------------------------------------------

TEST(RegionVjp, RegionsInsideBodiesAreDifferentiatedByTheSameRules) {
  // A conditional inside a counted-loop body and a counted loop inside a scan body: the
  // bodies' reverse-mode plans, built when the derivative groups run, meet the inner
  // regions through the same transform.
  const auto inner_cond = [] {
    return body([](TensorIr& g) {
      const NodeId c = input(g, "c", {2}, F64);
      const NodeId w = input(g, "w", {2}, F64);
      const NodeId i = input(g, "i", {}, F64);
      const NodeId p = *g.greater(i, g.scalar_constant(1.5));
      return expect_value(
          regions::cond_with_captures(g, p, masked_cond(), {{"x", c}, {"w", w}, {"m", *g.compare(w, c, TensorComparison::Less)}}));
    });
  };
  {
    SCOPED_TRACE("cond in fori");
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const auto plan = TensorForiExecutionPlan::make(0, 4, inner_cond(), "c", "i");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_gradients(s, s.loss({*regions::fori(s.graph, c, *plan, {{"w", w}})}));
  }
  {
    SCOPED_TRACE("fori in scan");
    Source s;
    const NodeId c = s.in("c", {2}, {0.3, -0.7});
    const NodeId w = s.in("w", {2}, {0.9, 1.2});
    const auto plan = TensorScanExecutionPlan::make(0, 3, body_many([](TensorIr& g) {
                                                      const NodeId c = input(g, "c", {2}, F64);
                                                      const NodeId v = input(g, "v", {2}, F64);
                                                      const NodeId inner = *regions::fori(
                                                          g, c, affine_fori(0, 3), {{"w", v}, {"v", *g.sum(c)}});
                                                      return std::vector<NodeId>{inner, *g.mul(inner, c)};
                                                    }),
                                                    "c", "i");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto [carry, outputs] = *regions::scan(s.graph, c, *plan, {{"v", w}});
    expect_gradients(s, s.loss({carry, outputs}));
  }
}

// ---- failures ---------------------------------------------------------------------------

TEST(RegionVjp, Failures) {
  const auto fori = affine_fori(0, 2);
  const auto scan = tanh_scan(0, 2);
  const auto cond = masked_cond();
  TensorIr source;
  const NodeId c = input(source, "c", {2}, F64);
  const NodeId w = input(source, "w", {2}, F64);
  // Source c has new node 0; source w (and anything beyond) has none.
  const IdTable ids = {0, kAbsentNode};
  struct Case {
    const char* label;
    std::function<Result<void>(TensorIr&, CotangentSlots&)> rule;
    std::string message;
  };
  const std::vector<CaptureBinding> captures{{"w", w}, {"v", 9}};
  const Case cases[] = {
      {"fori capture",
       [&](TensorIr& g, CotangentSlots& slots) {
         return symbolic_vjp_fori(g, fori, {captures, ids, c, 0}, 0, slots);
       },
       "fori capture node 1 has no symbolic value"},
      {"scan capture",
       [&](TensorIr& g, CotangentSlots& slots) {
         return symbolic_vjp_scan(g, scan, {{{"w", 9}}, ids, c, 0}, 0, 0, slots);
       },
       "scan capture node 9 has no symbolic value"},
      {"conditional capture",
       [&](TensorIr& g, CotangentSlots& slots) {
         return symbolic_vjp_cond(g, 0, cond, {{"m", c}, {"w", w}, {"x", c}}, ids, 0, slots, 5);
       },
       "conditional capture node 1 has no symbolic value"},
      {"a branch input the conditional does not bind",
       [&](TensorIr& g, CotangentSlots& slots) {
         return symbolic_vjp_cond(g, 0, cond, {{"x", c}}, ids, 0, slots, 5);
       },
       "symbolic VJP region has unknown capture \"m\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph;
    input(graph, "c", {2}, F64);
    CotangentSlots slots(2);
    const Result<void> result = k.rule(graph, slots);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), k.message);
    EXPECT_FALSE(slots[0].has_value());
  }
}

}  // namespace region_vjp_test_local
}  // namespace morvex
