// Reverse mode over the derivative nodes of loops: Hessians through counted loops and
// scans as the gradient of a gradient (reverse over reverse), against float64 central
// differences and against the forward-over-reverse products; the gradient of a counted
// loop's tangent against second differences; the direction a group's cotangents make; the
// failures and their wrapping; and the groups the rules append. Every graph built here
// passes the graph verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "region_checks.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/cotangents_of_loop_derivatives.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace vjp_loop_derivatives_test_local {

using namespace region_test;
using autodiff::SymbolicCotangent;
using autodiff::VjpRequest;

// ---- the loops --------------------------------------------------------------------------------

// tanh(c * w + 0.5) - c * 0.5 + i * w * 0.01 over the carry c [3], the index i and w [3].
NodeId step(TensorIr& g, NodeId c, NodeId w, NodeId i) {
  const NodeId next =
      *g.sub(*g.tanh(*g.add(*g.mul(c, w), g.scalar_constant(0.5))), *g.mul(c, g.scalar_constant(0.5)));
  return *g.add(next, *g.mul(*g.mul(i, w), g.scalar_constant(0.01)));
}

// The inputs of a body: the carry c, the index i and the captures named.
struct BodyInputs {
  NodeId c, i;
  std::vector<NodeId> captures;
};
BodyInputs body_inputs(TensorIr& g, const std::vector<std::string>& captures) {
  BodyInputs in{input(g, "c", {3}, F64), input(g, "i", {}, F64), {}};
  for (const std::string& name : captures) in.captures.push_back(input(g, name, {3}, F64));
  return in;
}

// Counted loops over the captures: w; w and z (the step plus z * z * c * 0.05).
TensorForiExecutionPlan fori_plan(std::size_t lower, std::size_t upper) {
  return expect_value(TensorForiExecutionPlan::make(lower, upper, body([](TensorIr& g) {
                                                      const BodyInputs in = body_inputs(g, {"w"});
                                                      return step(g, in.c, in.captures[0], in.i);
                                                    }),
                                                    "c", "i"));
}
TensorForiExecutionPlan fori_plan_wz(std::size_t lower, std::size_t upper) {
  return expect_value(TensorForiExecutionPlan::make(lower, upper, body([](TensorIr& g) {
                                                      const BodyInputs in = body_inputs(g, {"w", "z"});
                                                      const NodeId z = in.captures[1];
                                                      return *g.add(step(g, in.c, in.captures[0], in.i),
                                                                    *g.mul(*g.mul(*g.mul(z, z), in.c),
                                                                           g.scalar_constant(0.05)));
                                                    }),
                                                    "c", "i"));
}

// Scans whose per-step output is tanh(c) * w: over w; over w and z (the step plus
// z * c * 0.1, the output plus z * 0.2); over a and b (tanh(c * a + 0.5) - c * 0.5 +
// b * b * c * 0.1, the output tanh(c) * a * b).
TensorScanExecutionPlan scan_plan(std::size_t lower, std::size_t upper) {
  return expect_value(TensorScanExecutionPlan::make(
      lower, upper, body_many([](TensorIr& g) {
        const BodyInputs in = body_inputs(g, {"w"});
        const NodeId w = in.captures[0];
        return std::vector<NodeId>{step(g, in.c, w, in.i), *g.mul(*g.tanh(in.c), w)};
      }),
      "c", "i"));
}
TensorScanExecutionPlan scan_plan_wz(std::size_t lower, std::size_t upper) {
  return expect_value(TensorScanExecutionPlan::make(
      lower, upper, body_many([](TensorIr& g) {
        const BodyInputs in = body_inputs(g, {"w", "z"});
        const NodeId w = in.captures[0], z = in.captures[1];
        const NodeId next = *g.add(step(g, in.c, w, in.i), *g.mul(*g.mul(z, in.c), g.scalar_constant(0.1)));
        const NodeId out = *g.add(*g.mul(*g.tanh(in.c), w), *g.mul(z, g.scalar_constant(0.2)));
        return std::vector<NodeId>{next, out};
      }),
      "c", "i"));
}
TensorScanExecutionPlan scan_plan_ab(std::size_t lower, std::size_t upper) {
  return expect_value(TensorScanExecutionPlan::make(
      lower, upper, body_many([](TensorIr& g) {
        const BodyInputs in = body_inputs(g, {"a", "b"});
        const NodeId a = in.captures[0], b = in.captures[1];
        const NodeId t = *g.sub(*g.tanh(*g.add(*g.mul(in.c, a), g.scalar_constant(0.5))),
                                *g.mul(in.c, g.scalar_constant(0.5)));
        const NodeId next = *g.add(t, *g.mul(*g.mul(*g.mul(b, b), in.c), g.scalar_constant(0.1)));
        return std::vector<NodeId>{next, *g.mul(*g.mul(*g.tanh(in.c), a), b)};
      }),
      "c", "i"));
}

// ---- the programs -----------------------------------------------------------------------------

// A loss over the inputs x [3] (the initial carry) and w [3], nonlinear in the loop's
// results, so that its gradient reads the loop forward as well as backward.
using LossBuilder = std::function<NodeId(TensorIr&, NodeId x, NodeId w)>;

NodeId weights(TensorIr& g) { return g.constant(value({3}, {0.7, -1.1, 0.4}), false); }
NodeId squares(TensorIr& g, NodeId c) { return *g.sum(*g.mul(*g.mul(c, c), weights(g))); }

NodeId fori_loss(TensorIr& g, NodeId x, NodeId w) {
  return squares(g, expect_value(regions::fori(g, x, fori_plan(2, 7), {{"w", w}})));
}
// The carry also feeds another node: loss = f(fori(x; w)) + 0.2 * sum(x^3).
NodeId fori_and_carry_loss(TensorIr& g, NodeId x, NodeId w) {
  const NodeId cube = *g.mul(*g.sum(*g.mul(*g.mul(x, x), x)), g.scalar_constant(0.2));
  return *g.add(fori_loss(g, x, w), cube);
}
NodeId long_fori_loss(TensorIr& g, NodeId x, NodeId w) {
  return squares(g, expect_value(regions::fori(g, x, fori_plan(1, 41), {{"w", w}})));
}
// The carry node is also bound as the capture z.
NodeId fori_carry_captured_loss(TensorIr& g, NodeId x, NodeId w) {
  return squares(g, expect_value(regions::fori(g, x, fori_plan_wz(0, 6), {{"w", w}, {"z", x}})));
}
// sum(c_n^2 u) + 0.5 * sum(y^2) over the scan's final carry and stacked outputs.
NodeId scan_result_loss(TensorIr& g, const std::pair<NodeId, NodeId>& results) {
  const NodeId outputs = *g.mul(*g.sum(*g.mul(results.second, results.second)), g.scalar_constant(0.5));
  return *g.add(squares(g, results.first), outputs);
}
NodeId scan_loss(TensorIr& g, NodeId x, NodeId w) {
  return scan_result_loss(g, expect_value(regions::scan(g, x, scan_plan(3, 9), {{"w", w}})));
}
NodeId scan_carry_captured_loss(TensorIr& g, NodeId x, NodeId w) {
  return scan_result_loss(g, expect_value(regions::scan(g, x, scan_plan_wz(0, 5), {{"z", x}, {"w", w}})));
}
NodeId scan_one_node_twice_loss(TensorIr& g, NodeId x, NodeId w) {
  return scan_result_loss(g, expect_value(regions::scan(g, x, scan_plan_ab(1, 7), {{"a", w}, {"b", w}})));
}

const std::vector<double> kX{0.3, -0.2, 0.5};
const std::vector<double> kW{0.9, 1.02, -0.7};
const std::vector<double> kVx{-0.6, 0.8, 0.2};
const std::vector<double> kVw{0.7, -0.1, 0.4};
const std::vector<double> kZero{0, 0, 0};

// The loss graph and its gradient graph (seeded with one), whose outputs are d/dx, d/dw.
struct Programs {
  TensorIr loss;
  TensorIr gradient;
  NodeId gx = 0, gw = 0;
};

Programs programs(const LossBuilder& build) {
  Programs p;
  const NodeId x = input(p.loss, "x", {3}, F64);
  const NodeId w = input(p.loss, "w", {3}, F64);
  const NodeId loss = build(p.loss, x, w);
  EXPECT_TRUE(test::graph_verified(p.loss));
  const VjpRequest request[] = {{loss, SymbolicCotangent::ones()}};
  autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(p.loss, request));
  p.gradient = std::move(vjp.graph);
  p.gx = vjp.gradients.at("x");
  p.gw = vjp.gradients.at("w");
  EXPECT_TRUE(test::graph_verified(p.gradient));
  return p;
}

// The flat values of `outputs` of `g`, one after the other.
std::vector<double> run(const TensorIr& g, const std::vector<NodeId>& outputs, const TensorInputs& at) {
  const CompiledPlan compiled = expect_value(compile_plan(g, outputs, false));
  std::vector<double> out;
  for (const DynamicTensor& t : expect_value(evaluate_many(compiled.plan, at))) {
    const std::vector<double> part = ref::read_elements(t);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TensorInputs point(const std::vector<double>& x, const std::vector<double>& w) {
  return inputs({{"x", value({3}, x)}, {"w", value({3}, w)}});
}

// x + s * dx (elementwise).
std::vector<double> moved(const std::vector<double>& x, double s, const std::vector<double>& dx) {
  std::vector<double> out = x;
  for (std::size_t j = 0; j < out.size(); ++j) out[j] += s * dx[j];
  return out;
}

// Central differences of `outputs` of `g` at (kX, kW) along (dx, dw).
std::vector<double> differences(const TensorIr& g, const std::vector<NodeId>& outputs,
                                const std::vector<double>& dx, const std::vector<double>& dw,
                                double h = 1e-5) {
  const std::vector<double> up = run(g, outputs, point(moved(kX, h, dx), moved(kW, h, dw)));
  const std::vector<double> down = run(g, outputs, point(moved(kX, -h, dx), moved(kW, -h, dw)));
  std::vector<double> out;
  for (std::size_t j = 0; j < up.size(); ++j) out.push_back((up[j] - down[j]) / (2 * h));
  return out;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (const double e : v) m = std::max(m, std::abs(e));
  return m;
}

// Every element within `tolerance` relative to the larger of |want| and 1.
void expect_near_each(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j) {
    EXPECT_NEAR(got[j], want[j], tolerance * std::max(1.0, std::abs(want[j]))) << "element " << j;
  }
}

// The two agree to `tolerance` relative to the largest element of `want`.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  const double scale = max_abs(want);
  for (std::size_t j = 0; j < got.size(); ++j) {
    EXPECT_LE(std::abs(got[j] - want[j]), tolerance * scale)
        << "element " << j << ": " << got[j] << " vs " << want[j];
  }
}

// The gradient, with respect to x then w, of the scalar `scalar` of `g` (reverse mode over
// it, seeded with one), evaluated at (kX, kW) and the other inputs of `at`.
struct Reverse {
  TensorIr graph;
  std::vector<double> gradient;
};
Reverse gradient_of(const TensorIr& g, NodeId scalar, const TensorInputs& at, bool prune = true) {
  const VjpRequest request[] = {{scalar, SymbolicCotangent::ones()}};
  Result<autodiff::SymbolicVjpMany> vjp = autodiff::symbolic_vjp_many_impl(g, request, prune);
  EXPECT_TRUE(vjp.has_value()) << vjp.error();
  if (!vjp) return {};
  EXPECT_TRUE(test::graph_verified(vjp->graph));
  std::vector<double> gradient = run(vjp->graph, {vjp->gradients.at("x"), vjp->gradients.at("w")}, at);
  return {std::move(vjp->graph), std::move(gradient)};
}

// <a, va> summed, with the constant va.
NodeId dot(TensorIr& g, NodeId a, const std::vector<double>& va) {
  return *g.sum(*g.mul(a, g.constant(value({3}, va), false)));
}

// The Hessian-vector product along (dx, dw) by forward over reverse: the tangents of the
// gradients.
std::vector<double> forward_over_reverse(const TensorIr& g, const std::vector<NodeId>& outputs,
                                         const std::vector<double>& dx, const std::vector<double>& dw) {
  const autodiff::SymbolicJvpMany jvp = expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(
      g, outputs, autodiff::TangentInputs{{"w", "tw"}, {"x", "tx"}}));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  TensorInputs at = point(kX, kW);
  at.emplace("tx", value({3}, dx));
  at.emplace("tw", value({3}, dw));
  return run(jvp.graph, jvp.tangents, at);
}

NodeId group_of(const TensorIr& g, NodeId id) {
  return *std::get<ops::Region>(g.nodes()[id].op).node->group();
}

// The region nodes of `kind` in `g`, in id order.
std::vector<NodeId> members(const TensorIr& g, RegionKindCode kind) {
  std::vector<NodeId> out;
  for (NodeId id = 0; id < g.node_count(); ++id) {
    const auto* region = std::get_if<ops::Region>(&g.nodes()[id].op);
    if (region != nullptr && region->node->code() == kind) out.push_back(id);
  }
  return out;
}

// ---- Hessians, reverse over reverse ---------------------------------------------------------------

TEST(VjpLoopDerivatives, HessiansByReverseOverReverseMatchDifferencesAndForwardOverReverse) {
  // Which gradients the second reverse pass weighs: both (every member of the loop's
  // group receives a cotangent), that of x only (only the Carry member) or that of w only
  // (only the External member).
  enum class Weighed { Both, CarryOnly, CaptureOnly };
  struct Case {
    const char* label;
    LossBuilder loss;
    Weighed weighed = Weighed::Both;
    bool prune = true;
  };
  const Case cases[] = {
      {"fori", fori_loss},
      {"fori, unpruned", fori_loss, Weighed::Both, false},
      {"fori whose carry feeds another node", fori_and_carry_loss},
      {"fori of 40 steps", long_fori_loss},
      {"fori whose carry node is also a capture", fori_carry_captured_loss},
      {"fori, only the Carry member", fori_loss, Weighed::CarryOnly},
      {"fori, only the External member", fori_loss, Weighed::CaptureOnly},
      {"scan", scan_loss},
      {"scan, unpruned", scan_loss, Weighed::Both, false},
      {"scan whose carry node is also a capture", scan_carry_captured_loss},
      {"scan with two captures on one node", scan_one_node_twice_loss},
      {"scan, only the Carry member", scan_loss, Weighed::CarryOnly},
      {"scan, only the External member", scan_loss, Weighed::CaptureOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Programs p = programs(c.loss);
    const std::vector<double>& vx = c.weighed == Weighed::CaptureOnly ? kZero : kVx;
    const std::vector<double>& vw = c.weighed == Weighed::CarryOnly ? kZero : kVw;
    // s = <d/dx, vx> + <d/dw, vw>: its gradient is the Hessian times (vx, vw).
    NodeId s = 0;
    if (c.weighed == Weighed::CarryOnly) {
      s = dot(p.gradient, p.gx, vx);
    } else if (c.weighed == Weighed::CaptureOnly) {
      s = dot(p.gradient, p.gw, vw);
    } else {
      s = *p.gradient.add(dot(p.gradient, p.gx, vx), dot(p.gradient, p.gw, vw));
    }
    const Reverse hv = gradient_of(p.gradient, s, point(kX, kW), c.prune);
    expect_near_each(hv.gradient, differences(p.gradient, {p.gx, p.gw}, vx, vw), 1e-6);
    expect_close(hv.gradient, forward_over_reverse(p.gradient, {p.gx, p.gw}, vx, vw), 1e-12);
    // The loops stay loops: the gradient's group became one forward-over-reverse group.
    const bool scan = !members(p.gradient, RegionKindCode::ScanVjp).empty();
    EXPECT_FALSE(members(hv.graph, scan ? RegionKindCode::ScanVjpJvp : RegionKindCode::ForiVjpJvp).empty());
  }
}

TEST(VjpLoopDerivatives, ANodeBoundTwiceToAScanKeepsOneDirectionPerBinding) {
  // The members of a scan's gradient group are weighed apart, so the directions of the
  // two bindings of one node differ: the carry and the capture z of x, the captures a and
  // b of w. Each binding must take its own direction into the scan's forward mode; one
  // tangent per node would give both the direction of the later binding.
  struct Case {
    const char* label;
    LossBuilder loss;
  };
  const Case cases[] = {
      {"carry node also a capture", scan_carry_captured_loss},
      {"two captures on one node", scan_one_node_twice_loss},
  };
  const std::vector<std::vector<double>> weights_of{{-0.6, 0.8, 0.2}, {0.3, 0.5, -0.9}, {0.7, -0.1, 0.4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Programs p = programs(c.loss);
    const std::vector<NodeId> group = members(p.gradient, RegionKindCode::ScanVjp);
    ASSERT_EQ(group.size(), 3u);
    NodeId s = dot(p.gradient, group[0], weights_of[0]);
    for (std::size_t m = 1; m < group.size(); ++m)
      s = *p.gradient.add(s, dot(p.gradient, group[m], weights_of[m]));
    const Reverse reverse = gradient_of(p.gradient, s, point(kX, kW));
    // Oracle: central differences of s itself, coordinate by coordinate.
    std::vector<double> want;
    for (std::size_t k = 0; k < 6; ++k) {
      std::vector<double> ex(3, 0.0), ew(3, 0.0);
      (k < 3 ? ex : ew)[k % 3] = 1.0;
      want.push_back(differences(p.gradient, {s}, ex, ew).front());
    }
    expect_near_each(reverse.gradient, want, 1e-6);
    // And the adjoint identity against forward over reverse of the members: for a
    // direction t, <grad s, t> = sum_m <weights_m, d member_m [t]>.
    const std::vector<double> tangents = forward_over_reverse(p.gradient, group, kVx, kVw);
    double along = 0, back = 0;
    for (std::size_t j = 0; j < 3; ++j)
      along += reverse.gradient[j] * kVx[j] + reverse.gradient[3 + j] * kVw[j];
    for (std::size_t m = 0; m < group.size(); ++m) {
      for (std::size_t j = 0; j < 3; ++j) back += weights_of[m][j] * tangents[3 * m + j];
    }
    EXPECT_NEAR(along, back, 1e-12 * std::max(1.0, std::abs(back)));
  }
}

// ---- the gradient of a counted loop's tangent --------------------------------------------------

TEST(VjpLoopDerivatives, TheGradientOfAForiTangentMatchesSecondDifferences) {
  struct Case {
    const char* label;
    LossBuilder loss;
  };
  const Case cases[] = {
      {"fori", fori_loss},
      {"fori whose carry node is also a capture", fori_carry_captured_loss},
      {"fori of 40 steps", long_fori_loss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Programs p = programs(c.loss);
    const NodeId loss = p.loss.node_count() - 1;
    // T(x, w, tx, tw) = <grad loss, (tx, tw)>, through a Fori and a ForiJvp node.
    const NodeId outputs[] = {loss};
    const autodiff::SymbolicJvpMany jvp = expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(
        p.loss, outputs, autodiff::TangentInputs{{"w", "tw"}, {"x", "tx"}}));
    ASSERT_EQ(members(jvp.graph, RegionKindCode::ForiJvp).size(), 1u);
    TensorInputs at = point(kX, kW);
    at.emplace("tx", value({3}, kVx));
    at.emplace("tw", value({3}, kVw));
    const VjpRequest request[] = {{jvp.tangents[0], SymbolicCotangent::ones()}};
    const autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(jvp.graph, request));
    EXPECT_TRUE(test::graph_verified(vjp.graph));
    const auto& grads = vjp.gradients;
    // The tangents receive the gradient itself.
    expect_close(run(vjp.graph, {grads.at("tx"), grads.at("tw")}, at), run(p.gradient, {p.gx, p.gw}, at),
                 1e-12);
    // The primal inputs receive the Hessian times (tx, tw): against forward over reverse,
    // and, along two directions e, against the mixed second difference of the loss.
    const std::vector<double> hv = run(vjp.graph, {grads.at("x"), grads.at("w")}, at);
    expect_close(hv, forward_over_reverse(p.gradient, {p.gx, p.gw}, kVx, kVw), 1e-12);
    const std::vector<std::vector<double>> directions{{0.4, 0.1, -0.3, -0.2, 0.5, 0.3},
                                                      {1.0, 0.0, 0.0, 0.0, 0.0, -1.0}};
    for (const std::vector<double>& e : directions) {
      const std::vector<double> ex(e.begin(), e.begin() + 3), ew(e.begin() + 3, e.end());
      constexpr double h = 1e-4;
      const auto loss_at = [&](double se, double st) {
        const std::vector<double> x = moved(moved(kX, se, ex), st, kVx);
        const std::vector<double> w = moved(moved(kW, se, ew), st, kVw);
        return run(p.loss, {loss}, point(x, w)).front();
      };
      const double second = (loss_at(h, h) - loss_at(h, -h) - loss_at(-h, h) + loss_at(-h, -h)) / (4 * h * h);
      double along = 0;
      for (std::size_t j = 0; j < 6; ++j) along += hv[j] * e[j];
      EXPECT_NEAR(along, second, 1e-6 * std::max(1.0, std::abs(second)));
    }
  }
}

// ---- the direction ------------------------------------------------------------------------------

TEST(VjpLoopDerivatives, TheDirectionReadsTheGroupsMembersByTargetAndFillsZeros) {
  // A source graph with one ForiVjp group over captures bound in the order w, a: its
  // Carry member and three External members (a twice, w never reached), and a member of
  // another group; slots on the second a member, the first a member and the other group.
  TensorIr source;
  const NodeId x = input(source, "x", {3}, F64);
  const NodeId w = input(source, "w", {3}, F64);
  const NodeId a = input(source, "a", {}, F64);
  const auto plan =
      expect_value(TensorForiExecutionPlan::make(0, 2, body([](TensorIr& g) {
                                                   const NodeId c = input(g, "c", {3}, F64);
                                                   const NodeId s = input(g, "a", {}, F64);
                                                   return *g.mul(*g.mul(c, input(g, "w", {3}, F64)), s);
                                                 }),
                                                 "c", "i"));
  const std::vector<CaptureBinding> captures{{"w", w}, {"a", a}};
  const NodeId group = source.node_count();
  const auto member = [&](LoopGradientTarget target, NodeId group_id) {
    return expect_value(regions::fori_vjp(source, x, x, plan, captures, std::move(target), group_id));
  };
  const NodeId carry = member(LoopGradientTarget::carry(), group);
  const NodeId a_first = member(LoopGradientTarget::capture("a"), group);
  member(LoopGradientTarget::capture("w"), group);
  const NodeId a_second = member(LoopGradientTarget::capture("a"), group);
  const NodeId other = member(LoopGradientTarget::carry(), source.node_count());

  TensorIr graph;
  autodiff::IdTable ids;
  for (NodeId id = 0; id < source.node_count(); ++id) {
    ids.push_back(id < 3 ? input(graph, std::string(std::get<ops::Input>(source.nodes()[id].op).name),
                                 source.nodes()[id].shape, F64)
                         : autodiff::kAbsentNode);
  }
  autodiff::CotangentSlots slots(source.node_count());
  slots[a_first] = graph.scalar_constant(1.0);
  slots[a_second] = graph.scalar_constant(2.0);
  slots[other] = graph.scalar_constant(3.0);
  (void)carry;
  const NodeId before = graph.node_count();
  const autodiff::LoopVjpDirection d = expect_value(
      autodiff::symbolic_loop_vjp_direction(graph, {"ns", source, ids, group}, x, captures, slots));
  // The captures in the node's order, translated; the later a member wins; zeros shaped
  // like the carry and like w where no member received a cotangent.
  EXPECT_EQ(d.captures, (std::vector<CaptureBinding>{{"w", ids[w]}, {"a", ids[a]}}));
  ASSERT_EQ(d.capture_directions.size(), 2u);
  EXPECT_EQ(d.capture_directions[1], (CaptureBinding{"a", *slots[a_second]}));
  for (const NodeId zeros : {d.carry, d.capture_directions[0].second}) {
    EXPECT_GE(zeros, before);
    EXPECT_EQ(graph.nodes()[zeros].shape, Shape{3});
    EXPECT_EQ(run(graph, {zeros}, inputs({{"x", value({3}, kX)}})), kZero);
  }
  EXPECT_EQ(d.capture_directions[0].first, "w");
  // A carry without a new value.
  autodiff::IdTable pruned = ids;
  pruned[x] = autodiff::kAbsentNode;
  expect_error(
      autodiff::symbolic_loop_vjp_direction(graph, {"ns", source, pruned, group}, x, captures, slots),
      "node 0 has no symbolic value");
}

// ---- failures ------------------------------------------------------------------------------------

// A counted-loop body over the carry c [3] and the capture w [3] that holds a ForiJvp node
// (c + fori_jvp(c, w) of an inner loop), which forward mode refuses.
TensorExecutionPlan body_with_a_tangent() {
  return body([](TensorIr& g) {
    const NodeId c = input(g, "c", {3}, F64);
    const NodeId w = input(g, "w", {3}, F64);
    const auto inner = expect_value(TensorForiExecutionPlan::make(
        0, 2,
        body([](TensorIr& b) { return *b.mul(*b.tanh(input(b, "c", {3}, F64)), b.scalar_constant(0.9)); }),
        "c", "i"));
    const NodeId tangent = expect_value(regions::fori_jvp(g, c, w, inner, {}, {}));
    return *g.add(*g.mul(c, w), tangent);
  });
}

TEST(VjpLoopDerivatives, ABodyWithoutForwardModeFailsWithTheWrapperWhereTheRuleAppliesIt) {
  const std::string wrapper =
      "reverse mode over a loop's reverse pass (a Hessian through the loop) differentiates the loop body in "
      "forward mode: ";
  const auto fori = expect_value(TensorForiExecutionPlan::make(0, 3, body_with_a_tangent(), "c", "i"));
  const auto scan = expect_value(TensorScanExecutionPlan::make(
      0, 3, body_many([](TensorIr& g) {
        const NodeId c = input(g, "c", {3}, F64);
        const NodeId w = input(g, "w", {3}, F64);
        const auto inner = expect_value(TensorForiExecutionPlan::make(
            0, 2, body([](TensorIr& b) { return *b.tanh(input(b, "c", {3}, F64)); }), "c", "i"));
        const NodeId t = expect_value(regions::fori_jvp(g, c, w, inner, {}, {}));
        return std::vector<NodeId>{*g.add(*g.mul(c, w), t), *g.mul(c, c)};
      }),
      "c", "i"));
  struct Case {
    const char* label;
    LossBuilder loss;
    std::string message;
  };
  const Case cases[] = {
      // The body's forward-mode plan fails on the inner tangent.
      {"fori",
       [&](TensorIr& g, NodeId x, NodeId w) {
         return squares(g, expect_value(regions::fori(g, x, fori, {{"w", w}})));
       },
       wrapper + "symbolic JVP through a Fori JVP result is not implemented"},
      // The forward-over-reverse plan fails: forward mode over the body's gradient meets
      // the inner loop's forward-over-reverse group.
      {"scan",
       [&](TensorIr& g, NodeId x, NodeId w) {
         return scan_result_loss(g, expect_value(regions::scan(g, x, scan, {{"w", w}})));
       },
       wrapper + "symbolic JVP through a Fori VJP JVP result is not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Programs p = programs(c.loss);
    const NodeId s = *p.gradient.add(dot(p.gradient, p.gx, kVx), dot(p.gradient, p.gw, kVw));
    const VjpRequest request[] = {{s, SymbolicCotangent::ones()}};
    expect_error(autodiff::symbolic_vjp_many(p.gradient, request), c.message);
  }

  // Reverse mode over the loop's tangent builds the same forward-over-reverse plan, but
  // passes its failure on as it is.
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId w = input(g, "w", {3}, F64);
  const NodeId outputs[] = {*g.sum(expect_value(regions::fori(g, x, fori, {{"w", w}})))};
  const autodiff::SymbolicJvpMany jvp = expect_value(
      autodiff::symbolic_jvp_many_with_tangent_inputs(g, outputs, autodiff::TangentInputs{{"x", "tx"}}));
  const VjpRequest request[] = {{jvp.tangents[0], SymbolicCotangent::ones()}};
  expect_error(autodiff::symbolic_vjp_many(jvp.graph, request),
               "symbolic JVP through a Fori VJP JVP result is not implemented");
}

// A ForiJvp node over a loop with the captures a and b, as a graph holds it.
struct TangentNode {
  TensorIr graph;
  NodeId x = 0, t = 0, a = 0, b = 0, ta = 0, tb = 0, node = 0;
  TensorForiExecutionPlan plan;
};
TangentNode tangent_node(bool with_b_tangent) {
  TangentNode n{.plan = expect_value(TensorForiExecutionPlan::make(0, 3, body([](TensorIr& g) {
                                                                     const NodeId c = input(g, "c", {}, F64);
                                                                     const NodeId a = input(g, "a", {}, F64);
                                                                     const NodeId b = input(g, "b", {}, F64);
                                                                     return *g.mul(*g.tanh(*g.mul(c, a)), b);
                                                                   }),
                                                                   "c", "i"))};
  TensorIr& g = n.graph;
  n.x = input(g, "x", {}, F64);
  n.t = input(g, "t", {}, F64);
  n.a = input(g, "a", {}, F64);
  n.b = input(g, "b", {}, F64);
  n.ta = input(g, "ta", {}, F64);
  n.tb = input(g, "tb", {}, F64);
  std::vector<CaptureBinding> tangents{{"a", n.ta}};
  if (with_b_tangent) tangents.emplace_back("b", n.tb);
  // Pushed as it stands: the builder would refuse a tangent list that misses a capture.
  n.node = g.push_node(
      region_op(RegionNode{region::ForiJvp{n.x, n.t, std::make_shared<const TensorForiExecutionPlan>(n.plan)},
                           {{"a", n.a}, {"b", n.b}},
                           tangents}),
      {}, F64, false);
  return n;
}

TEST(VjpLoopDerivatives, AForiTangentCaptureWithoutATangentFailsAfterTheEarlierMembers) {
  TangentNode n = tangent_node(false);
  const VjpRequest request[] = {{n.node, SymbolicCotangent::ones()}};
  expect_error(autodiff::symbolic_vjp_many(n.graph, request), "fori JVP capture \"b\" has no tangent");

  // Called directly: the ForiVjp members of the carry and of a exist, no slot was touched.
  TensorIr graph;
  autodiff::IdTable ids;
  for (NodeId id = 0; id < n.graph.node_count() - 1; ++id) {
    ids.push_back(input(graph, std::string(std::get<ops::Input>(n.graph.nodes()[id].op).name), {}, F64));
  }
  const NodeId cotangent = graph.scalar_constant(1.0);
  autodiff::CotangentSlots slots(n.graph.node_count());
  const NodeId before = graph.node_count();
  const RegionNode& region = *std::get<ops::Region>(n.graph.nodes()[n.node].op).node;
  expect_error(
      autodiff::symbolic_vjp_fori_jvp(
          graph, {"ns", region.captures, region.tangent_captures, ids, n.x, n.t, cotangent}, n.plan, slots),
      "fori JVP capture \"b\" has no tangent");
  ASSERT_EQ(graph.node_count(), before + 2);
  const auto& carry_member =
      std::get<region::ForiVjp>(std::get<ops::Region>(graph.nodes()[before].op).node->kind);
  const auto& a_member =
      std::get<region::ForiVjp>(std::get<ops::Region>(graph.nodes()[before + 1].op).node->kind);
  EXPECT_EQ(carry_member.target, LoopGradientTarget::carry());
  EXPECT_EQ(a_member.target, LoopGradientTarget::capture("a"));
  EXPECT_TRUE(std::ranges::all_of(slots, [](const std::optional<NodeId>& slot) { return !slot; }));
}

TEST(VjpLoopDerivatives, AForiTangentGivesTwoGroupsEachNamedAfterItsFirstMember) {
  TangentNode n = tangent_node(true);
  const VjpRequest request[] = {{n.node, SymbolicCotangent::ones()}};
  const autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(n.graph, request));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  // A ForiVjp group (Carry, a, b) to the tangents, then a ForiVjpJvp group (Carry, a, b)
  // to the primal operands.
  for (const RegionKindCode kind : {RegionKindCode::ForiVjp, RegionKindCode::ForiVjpJvp}) {
    const std::vector<NodeId> group = members(vjp.graph, kind);
    ASSERT_EQ(group.size(), 3u);
    for (const NodeId id : group) EXPECT_EQ(group_of(vjp.graph, id), group.front());
  }
  EXPECT_LT(members(vjp.graph, RegionKindCode::ForiVjp).back(),
            members(vjp.graph, RegionKindCode::ForiVjpJvp).front());
  // Each input's gradient against central differences of the node's value.
  const TensorInputs at = inputs({{"x", value({}, {0.4})},
                                  {"t", value({}, {-0.7})},
                                  {"a", value({}, {1.3})},
                                  {"b", value({}, {0.8})},
                                  {"ta", value({}, {0.25})},
                                  {"tb", value({}, {-0.5})}});
  for (const char* name : {"x", "t", "a", "b", "ta", "tb"}) {
    SCOPED_TRACE(name);
    const auto shifted = [&](double s) {
      TensorInputs moved_at = at;
      moved_at.insert_or_assign(name, value({}, {ref::read_elements(at.at(name))[0] + s}));
      return run(n.graph, {n.node}, moved_at).front();
    };
    constexpr double h = 1e-5;
    const double want = (shifted(h) - shifted(-h)) / (2 * h);
    EXPECT_NEAR(run(vjp.graph, {vjp.gradients.at(name)}, at).front(), want,
                1e-7 * std::max(1.0, std::abs(want)));
  }
}

}  // namespace vjp_loop_derivatives_test_local
}  // namespace morvex
