// Forward over reverse through loops: Hessian-vector products of losses that run through a
// counted loop or a scan (the forward-mode transform applied to the gradient graph) against
// float64 central differences of the gradient program, their symmetry, the gradient
// tangents of some captures against a full tape of (carry, tangent) pairs, the kept joined
// program, empty ranges, the numbering of the new groups and the generated input names of
// the forward-over-reverse plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include "loop_body_cases.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace loop_vjp_jvp_test_local {

using namespace region_test;

std::vector<double> elements(const DynamicTensor& t) { return ref::read_elements(t); }

// tanh(c * w + 0.5) - c * 0.5 + i * w * 0.01 over the carry c [3], the index i and w [3].
NodeId fori_step(TensorIr& g) {
  const NodeId c = input(g, "c", {3}, F64);
  const NodeId w = input(g, "w", {3}, F64);
  const NodeId i = input(g, "i", {}, F64);
  const NodeId next =
      *g.sub(*g.tanh(*g.add(*g.mul(c, w), g.scalar_constant(0.5))), *g.mul(c, g.scalar_constant(0.5)));
  return *g.add(next, *g.mul(*g.mul(i, w), g.scalar_constant(0.01)));
}

TensorForiExecutionPlan fori_plan(std::size_t lower, std::size_t upper) {
  return expect_value(TensorForiExecutionPlan::make(lower, upper, body(fori_step), "c", "i"));
}

// The scan body: the fori step as the next carry, tanh(c) * w as the per-step output.
TensorScanExecutionPlan scan_plan(std::size_t lower, std::size_t upper) {
  return expect_value(TensorScanExecutionPlan::make(lower, upper, body_many([](TensorIr& g) {
                                                      const NodeId next = fori_step(g);
                                                      const NodeId c = g.input_nodes().at("c");
                                                      const NodeId w = g.input_nodes().at("w");
                                                      return std::vector<NodeId>{next, *g.mul(*g.tanh(c), w)};
                                                    }),
                                                    "c", "i"));
}

// A loss over the inputs x [3] (the initial carry) and w [3]: sum(c_n * u) after the loop,
// plus for a scan 0.5 * sum(y) over the stacked outputs. The loss is linear in the loop's
// results, so its gradient graph reads the loop only through the reverse nodes.
struct Loss {
  TensorIr g;
  NodeId loss = 0;
};

// The constant u = [0.7, -1.1, 0.4].
NodeId weights(TensorIr& g) { return g.constant(value({3}, {0.7, -1.1, 0.4}), false); }

Loss fori_loss(const TensorForiExecutionPlan& plan) {
  Loss out;
  const NodeId x = input(out.g, "x", {3}, F64);
  const NodeId w = input(out.g, "w", {3}, F64);
  const NodeId carry = expect_value(regions::fori(out.g, x, plan, {{"w", w}}));
  out.loss = *out.g.sum(*out.g.mul(carry, weights(out.g)));
  return out;
}

Loss scan_loss(const TensorScanExecutionPlan& plan) {
  Loss out;
  const NodeId x = input(out.g, "x", {3}, F64);
  const NodeId w = input(out.g, "w", {3}, F64);
  const auto [carry, outputs] = expect_value(regions::scan(out.g, x, plan, {{"w", w}}));
  const NodeId stacked = *out.g.mul(*out.g.sum(outputs), out.g.scalar_constant(0.5));
  out.loss = *out.g.add(*out.g.sum(*out.g.mul(carry, weights(out.g))), stacked);
  return out;
}

// The gradient graph of a loss (seeded with one) and its gradients of x and w.
struct Gradient {
  TensorIr g;
  std::vector<NodeId> outputs;  // d/dx, d/dw
};

Gradient gradient_of(const Loss& loss) {
  const autodiff::VjpRequest requests[] = {{loss.loss, autodiff::SymbolicCotangent::ones()}};
  autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(loss.g, requests));
  return {std::move(vjp.graph), {vjp.gradients.at("x"), vjp.gradients.at("w")}};
}

const std::vector<double> kX{0.3, -0.2, 0.5};
const std::vector<double> kW{0.9, 1.02, -0.7};

TensorInputs point(const std::vector<double>& x, const std::vector<double>& w) {
  return inputs({{"x", value({3}, x)}, {"w", value({3}, w)}});
}

std::vector<std::vector<double>> run(const TensorIr& g, const std::vector<NodeId>& outputs,
                                     const TensorInputs& at) {
  const CompiledPlan compiled = expect_value(compile_plan(g, outputs, false));
  std::vector<std::vector<double>> out;
  for (const DynamicTensor& t : expect_value(evaluate_many(compiled.plan, at))) out.push_back(elements(t));
  return out;
}

// The Hessian-vector product along (dx, dw) through the forward-mode transform of the
// gradient graph, as (H v)_x followed by (H v)_w.
std::vector<double> hvp(const Gradient& gradient, const std::vector<double>& dx,
                        const std::vector<double>& dw) {
  const autodiff::TangentInputs tangents{{"w", "tw"}, {"x", "tx"}};
  const autodiff::SymbolicJvpMany jvp =
      expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(gradient.g, gradient.outputs, tangents));
  TensorInputs at = point(kX, kW);
  at.emplace("tx", value({3}, dx));
  at.emplace("tw", value({3}, dw));
  const auto parts = run(jvp.graph, jvp.tangents, at);
  // The value nodes beside the tangents are the gradients themselves, bit for bit.
  const auto gradients = run(gradient.g, gradient.outputs, at);
  const auto values = run(jvp.graph, jvp.values, at);
  for (std::size_t k = 0; k < gradients.size(); ++k) {
    for (std::size_t j = 0; j < gradients[k].size(); ++j)
      EXPECT_TRUE(same_bits(values[k][j], gradients[k][j]));
  }
  std::vector<double> out = parts[0];
  out.insert(out.end(), parts[1].begin(), parts[1].end());
  return out;
}

// Central differences of the gradient program along (dx, dw).
std::vector<double> gradient_differences(const Gradient& gradient, const std::vector<double>& dx,
                                         const std::vector<double>& dw) {
  constexpr double h = 1e-5;
  const auto at = [&](double s) {
    std::vector<double> x = kX, w = kW;
    for (std::size_t j = 0; j < 3; ++j) x[j] += s * dx[j], w[j] += s * dw[j];
    const auto parts = run(gradient.g, gradient.outputs, point(x, w));
    std::vector<double> out = parts[0];
    out.insert(out.end(), parts[1].begin(), parts[1].end());
    return out;
  };
  const std::vector<double> up = at(h), down = at(-h);
  std::vector<double> out;
  for (std::size_t j = 0; j < up.size(); ++j) out.push_back((up[j] - down[j]) / (2 * h));
  return out;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
  return sum;
}

const std::vector<double> kU{0.4, 0.1, -0.3, -0.2, 0.5, 0.3};
const std::vector<double> kV{-0.6, 0.8, 0.2, 0.7, -0.1, 0.4};

std::vector<double> first(const std::vector<double>& v) { return {v.begin(), v.begin() + 3}; }
std::vector<double> second(const std::vector<double>& v) { return {v.begin() + 3, v.end()}; }

std::size_t count_kind(const TensorIr& g, RegionKindCode code) {
  std::size_t n = 0;
  for (const TensorNode& node : g.nodes()) {
    if (const auto* region = std::get_if<ops::Region>(&node.op); region && region->node->code() == code) ++n;
  }
  return n;
}

TEST(LoopVjpJvp, HessianVectorProductsMatchDifferencesOfTheGradientAndAreSymmetric) {
  struct Case {
    const char* label;
    std::function<Loss()> loss;
    RegionKindCode tangent_kind;
  };
  const Case cases[] = {
      {"fori of 1 step", [] { return fori_loss(fori_plan(0, 1)); }, RegionKindCode::ForiVjpJvp},
      {"fori of 5 steps", [] { return fori_loss(fori_plan(2, 7)); }, RegionKindCode::ForiVjpJvp},
      {"fori of 12 steps", [] { return fori_loss(fori_plan(1, 13)); }, RegionKindCode::ForiVjpJvp},
      {"scan of 1 step", [] { return scan_loss(scan_plan(0, 1)); }, RegionKindCode::ScanVjpJvp},
      {"scan of 6 steps", [] { return scan_loss(scan_plan(3, 9)); }, RegionKindCode::ScanVjpJvp},
      {"scan of 12 steps", [] { return scan_loss(scan_plan(0, 12)); }, RegionKindCode::ScanVjpJvp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Gradient gradient = gradient_of(c.loss());
    const std::vector<double> hv = hvp(gradient, first(kV), second(kV));
    const std::vector<double> want = gradient_differences(gradient, first(kV), second(kV));
    ASSERT_EQ(hv.size(), want.size());
    for (std::size_t j = 0; j < hv.size(); ++j) {
      EXPECT_NEAR(hv[j], want[j], 1e-6 * std::max(1.0, std::abs(want[j]))) << "element " << j;
    }
    const std::vector<double> hu = hvp(gradient, first(kU), second(kU));
    const double uhv = dot(kU, hv), vhu = dot(kV, hu);
    EXPECT_NEAR(uhv, vhu, 1e-13 * std::max(1.0, std::abs(uhv)));
    // The loop stays one node per gradient: nothing is unrolled.
    const autodiff::SymbolicJvpMany jvp = expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(
        gradient.g, gradient.outputs, autodiff::TangentInputs{{"x", "tx"}, {"w", "tw"}}));
    EXPECT_EQ(count_kind(jvp.graph, c.tangent_kind), 2u);
  }
}

// ---- the runs ------------------------------------------------------------------------------

const TensorInputs kCaptures = inputs({{"w", value({3}, kW)}});
const TensorInputs kCaptureTangents = inputs({{"w", value({3}, {-0.2, 0.5, 0.3})}});

// The starting values of a counted loop's forward-over-reverse run.
struct ForiStart {
  DynamicTensor carry, carry_tangent, cotangent, cotangent_tangent;
  TensorInputs captures, capture_tangents;
};

const ForiStart kStart{value({3}, kX),          value({3}, {0.4, 0.1, -0.3}), value({3}, {0.7, -1.1, 0.4}),
                       value({3}, {0.2, 0.3, -0.5}), kCaptures,                    kCaptureTangents};

TensorForiVjpJvpEvaluation run_fori(const TensorForiVjpJvpExecutionPlan& plan, const ForiStart& at) {
  return expect_value(jvp(plan, at.carry, at.carry_tangent, at.cotangent, at.cotangent_tangent, at.captures,
                          at.capture_tangents));
}

// The same sweep by hand, each plan walked on its own map of named values.
TensorForiVjpJvpEvaluation fori_over_tape(const TensorForiVjpJvpExecutionPlan& plan, const ForiStart& at) {
  return expect_value(region_test::fori_vjp_jvp_by_hand(plan, at.carry, at.carry_tangent, at.cotangent,
                                                        at.cotangent_tangent, at.captures,
                                                        at.capture_tangents));
}

void expect_same_bits(const TensorForiVjpJvpEvaluation& got, const TensorForiVjpJvpEvaluation& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, tensor] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    expect_tensor(got.at(name), tensor.dtype, tensor.shape, elements(tensor));
  }
}

// With `wanted`, the run computes the gradient tangents of those captures only (the steps
// run a joined plan cut down to them, when no plan left out can fail): the carry's and
// theirs keep their bits, the others stay zeros; the plans walked one by one are the
// reference. (Every way of the steps against the walk, for all gradient tangents, is the
// case table of step_ways_test.cpp.)
TEST(LoopVjpJvp, ReverseStepsGiveTheBitsOfThePlansRunOneByOne) {
  struct Case {
    const char* label;
    double nan_in_capture_tangent;
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {"slices, w wanted", 0.0, {"w"}},
      {"slices, v wanted, NaN capture tangent", kNaN, {"v"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t n : {1u, 6u, 30u}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(n) + " steps");
      const auto plan =
          expect_value(autodiff::fori_vjp_jvp_plan(region_test::fori_plan(carry_slices, 2, 2 + n), "ns"));
      ForiStart at{value({3}, kX),
                   value({3}, {0.4, 0.1, -0.3}),
                   value({3}, {0.7, -1.1, 0.4}),
                   value({3}, {0.2, 0.0, -0.5}),
                   {},
                   {}};
      for (const auto& [name, shape] : plan.loop_plan.external_captures) {
        const bool w = name == "w";
        at.captures.emplace(name, value(shape, w ? kW : std::vector<double>{0.25, -1.5}));
        at.capture_tangents.emplace(name,
                                    value(shape, w ? std::vector<double>{-0.2, c.nan_in_capture_tangent, 0.3}
                                                   : std::vector<double>{1.0, -2.0}));
      }
      const TensorForiVjpJvpEvaluation want = fori_over_tape(plan, at);
      const TensorForiVjpJvpEvaluation got =
          expect_value(jvp(plan, at.carry, at.carry_tangent, at.cotangent, at.cotangent_tangent, at.captures,
                           at.capture_tangents, std::nullopt, nullptr, &c.wanted));
      for (const auto& [name, tangent] : want) {
        SCOPED_TRACE(name);
        const bool kept = name == "c" || std::ranges::binary_search(c.wanted, name);
        const DynamicTensor zeros = value(tangent.shape, std::vector<double>(elements(tangent).size(), 0.0));
        region_test::expect_same_bits(got.at(name), kept ? tangent : zeros);
      }
    }
  }
}

// The program of a reverse step is kept by the plan and shared by its copies; a copy whose
// plans or names were changed after the first run makes its own, and a plan that lacks an
// entry runs the plans one by one and stops with the message of the missing one.
TEST(LoopVjpJvp, ACopyWithOtherPlansDoesNotRunTheKeptProgram) {
  const auto plan = expect_value(autodiff::fori_vjp_jvp_plan(fori_plan(0, 7), "ns"));
  expect_same_bits(run_fori(plan, kStart), fori_over_tape(plan, kStart));
  ASSERT_NE(plan.steps->peek(), nullptr);
  ASSERT_TRUE(plan.steps->peek()->has_value());

  // The carry's and w's gradient tangent plans swapped: the kept program would give the bits
  // of the original.
  TensorForiVjpJvpExecutionPlan swapped = plan;
  EXPECT_EQ(swapped.steps, plan.steps);
  std::swap(swapped.gradient_tangent_plans.at("c"), swapped.gradient_tangent_plans.at("w"));
  expect_same_bits(run_fori(swapped, kStart), fori_over_tape(swapped, kStart));

  struct Case {
    const char* label;
    std::function<void(TensorForiVjpJvpExecutionPlan&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no carry tangent name", [](auto& p) { p.tangent_names.erase("c"); }, "Fori VJP JVP has no carry tangent input"},
      {"no cotangent tangent name", [](auto& p) { p.tangent_names.erase(p.cotangent_name); },
       "Fori VJP JVP has no cotangent tangent input"},
      {"no carry plan", [](auto& p) { p.gradient_tangent_plans.erase("c"); },
       "Fori VJP JVP has no carry gradient plan"},
      {"no capture plan", [](auto& p) { p.gradient_tangent_plans.erase("w"); },
       "Fori VJP JVP has no gradient plan for \"w\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TensorForiVjpJvpExecutionPlan changed = plan;
    c.change(changed);
    expect_error(jvp(changed, kStart.carry, kStart.carry_tangent, kStart.cotangent, kStart.cotangent_tangent,
                     kStart.captures, kStart.capture_tangents),
                 c.message);
  }
}

TEST(LoopVjpJvp, AnEmptyRangeRunsNoBodyPlan) {
  const auto plan = expect_value(autodiff::fori_vjp_jvp_plan(fori_plan(4, 4), "ns"));
  const DynamicTensor ct_tangent = value({3}, {0.2, 0.3, -0.5});
  const TensorForiVjpJvpEvaluation got = expect_value(
      jvp(plan, value({3}, kX), value({3}, kX), value({3}, kX), ct_tangent, kCaptures, kCaptureTangents));
  EXPECT_EQ(got.at("c").storage.identity(), ct_tangent.storage.identity());
  expect_tensor(got.at("w"), F64, {3}, {0, 0, 0});
  EXPECT_FALSE(got.contains("i"));
  EXPECT_EQ(plan.loop_plan.derivatives->vjp.peek(), nullptr);
  EXPECT_EQ(plan.loop_plan.derivatives->forward_jvp.peek(), nullptr);
}

TEST(LoopVjpJvp, RunsCheckTheirShapes) {
  const auto fori = expect_value(autodiff::fori_vjp_jvp_plan(fori_plan(0, 3), "ns"));
  const DynamicTensor c = value({3}, kX);
  const DynamicTensor row = value({1, 3}, kX);
  expect_error(jvp(fori, c, c, c, row, kCaptures, kCaptureTangents),
               "Fori VJP JVP carry or cotangent shape does not match carry shape");
  expect_error(jvp(fori, c, row, c, c, kCaptures, kCaptureTangents),
               "Fori VJP JVP carry or cotangent shape does not match carry shape");
  const auto scan = expect_value(autodiff::scan_vjp_jvp_plan(scan_plan(0, 2), "ns"));
  const DynamicTensor stacked = value({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(jvp(scan, c, c, kCaptures, kCaptureTangents, c, c, stacked, stacked).has_value());
  // A per-step-shaped output cotangent tangent.
  expect_error(jvp(scan, c, c, kCaptures, kCaptureTangents, c, c, stacked, c),
               "Scan VJP JVP input shapes do not match the Scan result shapes");
}

// ---- the transform rule ----------------------------------------------------------------------

TEST(LoopVjpJvp, EachSourceGroupGetsTwoNewGroupsAndOnePlan) {
  const TensorForiExecutionPlan plan = fori_plan(0, 4);
  TensorIr g;
  const NodeId c = input(g, "c", {3}, F64);
  const NodeId w = input(g, "w", {3}, F64);
  const NodeId u = input(g, "u", {3}, F64);
  std::vector<NodeId> members;
  for (int group = 0; group < 2; ++group) {
    const NodeId id = g.node_count();
    members.push_back(
        expect_value(regions::fori_vjp(g, c, u, plan, {{"w", w}}, LoopGradientTarget::carry(), id)));
    members.push_back(
        expect_value(regions::fori_vjp(g, c, u, plan, {{"w", w}}, LoopGradientTarget::capture("w"), id)));
  }
  const autodiff::SymbolicJvpMany jvp = expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(
      g, members, autodiff::TangentInputs{{"c", "dc"}, {"u", "du"}, {"w", "dw"}}));
  std::vector<NodeId> value_groups, tangent_groups;
  std::vector<const TensorForiVjpJvpExecutionPlan*> plans;
  for (std::size_t m = 0; m < members.size(); ++m) {
    const auto& value_node =
        std::get<region::ForiVjp>(std::get<ops::Region>(jvp.graph.nodes()[jvp.values[m]].op).node->kind);
    const auto& tangent_node =
        std::get<region::ForiVjpJvp>(std::get<ops::Region>(jvp.graph.nodes()[jvp.tangents[m]].op).node->kind);
    value_groups.push_back(value_node.group);
    tangent_groups.push_back(tangent_node.group);
    plans.push_back(tangent_node.plan.get());
    EXPECT_EQ(jvp.tangents[m], jvp.values[m] + 1);
  }
  // The first member's two nodes name the groups; the second member reuses them and the plan.
  EXPECT_EQ(value_groups[0], jvp.values[0]);
  EXPECT_EQ(tangent_groups[0], jvp.values[0] + 1);
  EXPECT_EQ(value_groups[2], jvp.values[2]);
  EXPECT_EQ(tangent_groups[2], jvp.values[2] + 1);
  for (const std::size_t m : {1u, 3u}) {
    EXPECT_EQ(value_groups[m], value_groups[m - 1]);
    EXPECT_EQ(tangent_groups[m], tangent_groups[m - 1]);
    EXPECT_EQ(plans[m]->gradient_tangent_plans.at("c").nodes,
              plans[m - 1]->gradient_tangent_plans.at("c").nodes);
  }
  EXPECT_NE(plans[0]->gradient_tangent_plans.at("c").nodes, plans[2]->gradient_tangent_plans.at("c").nodes);
  std::set<NodeId> groups{value_groups.begin(), value_groups.end()};
  groups.insert(tangent_groups.begin(), tangent_groups.end());
  EXPECT_EQ(groups.size(), 4u);
  EXPECT_EQ(plans[0]->input_namespace, "__morvex_fori_vjp_jvp_" + std::to_string(members[0]));
}

// ---- generated names ---------------------------------------------------------------------------

TEST(LoopVjpJvp, TangentNamesNumberEveryCaptureAndStepAroundTakenNames) {
  // Captures a (the carry), b (the index), c: the index's number stays unused.
  const auto gapped = expect_value(autodiff::fori_vjp_jvp_plan(
      expect_value(TensorForiExecutionPlan::make(0, 2, body([](TensorIr& g) {
                                                   const NodeId a = input(g, "a", {}, F64);
                                                   return *g.mul(*g.mul(a, input(g, "b", {}, F64)),
                                                                 input(g, "c", {}, F64));
                                                 }),
                                                 "a", "b")),
      "ns"));
  EXPECT_EQ(gapped.cotangent_name, "ns_cotangent");
  const std::map<std::string, std::string, std::less<>> want{
      {"a", "ns_tangent_0"}, {"c", "ns_tangent_2"}, {"ns_cotangent", "ns_cotangent_tangent"}};
  EXPECT_EQ(gapped.tangent_names, want);
  EXPECT_EQ(gapped.gradient_tangent_plans.size(), 2u);

  // Body inputs named ns_tangent_0 and ns_tangent_0_ push the carry's tangent name on.
  const auto taken = expect_value(autodiff::fori_vjp_jvp_plan(
      expect_value(TensorForiExecutionPlan::make(0, 2, body([](TensorIr& g) {
                                                   const NodeId a = input(g, "a", {}, F64);
                                                   const NodeId p = input(g, "ns_tangent_0", {}, F64);
                                                   const NodeId q = input(g, "ns_tangent_0_", {}, F64);
                                                   return *g.add(*g.mul(a, p),
                                                                 *g.mul(input(g, "b", {}, F64), q));
                                                 }),
                                                 "a", "b")),
      "ns"));
  const std::map<std::string, std::string, std::less<>> want_taken{{"a", "ns_tangent_0__"},
                                                                   {"ns_cotangent", "ns_cotangent_tangent"},
                                                                   {"ns_tangent_0", "ns_tangent_2"},
                                                                   {"ns_tangent_0_", "ns_tangent_3"}};
  EXPECT_EQ(taken.tangent_names, want_taken);

  const auto scan = expect_value(autodiff::scan_vjp_jvp_plan(scan_plan(0, 2), "ns"));
  const std::map<std::string, std::string, std::less<>> want_scan{
      {"c", "ns_tangent_0"},
      {"ns_carry_cotangent", "ns_carry_cotangent_tangent"},
      {"ns_output_cotangent", "ns_output_cotangent_tangent"},
      {"w", "ns_tangent_2"}};
  EXPECT_EQ(scan.tangent_names, want_scan);
  EXPECT_EQ(scan.carry_gradient_tangent_plans.size(), 2u);
  EXPECT_EQ(scan.output_gradient_tangent_plans.size(), 2u);
}

}  // namespace loop_vjp_jvp_test_local
}  // namespace morvex
