// Custom differentiation rules: the construction checks and their order, the check of a
// call, custom calls in graphs, both transforms through a call (the rule's derivative, not
// the primal nodes'), rematerialised residuals, and loop-body cloning with input
// replacements.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "custom_rule_fixtures.hpp"
#include "eval_checks.hpp"
#include "graph_verifier.hpp"
#include "region_checks.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/custom/custom_calls.hpp"
#include "tensor_ir/regions/region_builders.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex {
namespace custom_rule_test_local {

using namespace eval_test;
using namespace autodiff;
using custom_test::scaled_sine_rule;

// The search restarts one character after each match, so overlapping matches count. For example,
// "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// On a failed result this records the test failure and returns an empty vector, so the comparison
// that follows fails instead of dereferencing an error.
std::vector<double> elements(const Result<DynamicTensor>& result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? ref::read_elements(*result) : std::vector<double>{};
}

// ---- construction ---------------------------------------------------------------------

// The parts of a valid one-operand rule "r" over x: f64[2]: forward sin(x) with the
// residual cos(x); backward reads "res" and "ct"; tangent reads "x" and "tx".
struct RuleParts {
  TensorIr forward;
  std::vector<std::string> operand_names{"x"};
  // With one output, the second forward output is taken as the residual. In general the forward
  // outputs are output_count outputs followed by one node per residual name.
  std::size_t output_count = 1;
  std::vector<NodeId> forward_outputs;
  TensorIr backward;
  std::vector<std::string> residual_names{"res"};
  std::vector<std::string> cotangent_names{"ct"};
  // A nullopt entry gives its operand no cotangent, which the bool-operand test requires for bool
  // operands.
  std::vector<std::optional<NodeId>> backward_outputs;
  std::optional<TensorCustomTangent> tangent;

  RuleParts() {
    const NodeId x = input(forward, "x", {2}, F64);
    forward_outputs = {*forward.sin(x), *forward.cos(x)};
    const NodeId res = input(backward, "res", {2}, F64);
    backward_outputs = {*backward.mul(input(backward, "ct", {2}, F64), res)};
    TensorIr graph;
    const NodeId primal = input(graph, "x", {2}, F64);
    const NodeId out = *graph.mul(input(graph, "tx", {2}, F64), *graph.cos(primal));
    tangent = TensorCustomTangent{std::move(graph), {"tx"}, {out}, {}};
  }

  // build is rvalue-qualified and moves the graphs out, so every case below starts from a new
  // RuleParts.
  Result<TensorCustomRule> build() && {
    return TensorCustomRule::create("r", std::move(forward), operand_names, output_count, forward_outputs,
                                    std::move(backward), residual_names, cotangent_names, backward_outputs,
                                    std::move(tangent), false);
  }
};

// Each case changes one part of the valid rule. The first case breaks two things at once and
// expects the operand error, so a missing forward input for an operand is reported before a zero
// output count.
TEST(CustomRule, ConstructionChecksInOrder) {
  struct Case {
    std::string label;
    std::function<void(RuleParts&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"operand without forward input, before the output count",
       [](RuleParts& p) {
         p.operand_names = {"y"};
         p.output_count = 0;
       },
       "custom rule r has no forward input for operand \"y\""},
      {"no outputs", [](RuleParts& p) { p.output_count = 0; }, "custom rule r has no outputs"},
      {"forward outputs against outputs and residuals",
       [](RuleParts& p) {
         // Two outputs plus one residual need three forward outputs, and four are given.
         p.output_count = 2;
         p.forward_outputs.push_back(p.forward_outputs[0]);
         p.forward_outputs.push_back(p.forward_outputs[0]);
       },
       "custom rule r has 4 forward outputs for 2 outputs and 1 residuals"},
      {"output outside the forward graph", [](RuleParts& p) { p.forward_outputs[0] = 99; },
       "node 99 does not exist"},
      {"bool output",
       [](RuleParts& p) {
         // A comparison yields a bool node, which cannot be a differentiable output.
         p.forward_outputs[0] =
             *p.forward.compare(p.forward_outputs[0], p.forward_outputs[1], TensorComparison::Less);
       },
       "custom rule r output 0 is not floating-point; a custom differentiation rule needs floating-point "
       "outputs"},
      {"cotangent names against outputs", [](RuleParts& p) { p.cotangent_names.push_back("ct2"); },
       "custom rule r has 2 cotangent inputs for 1 outputs"},
      {"residual outside the forward graph", [](RuleParts& p) { p.forward_outputs[1] = 77; },
       "node 77 does not exist"},
      {"backward residual input of another dtype",
       [](RuleParts& p) {
         // The backward residual input must have the forward residual's type, f64[2], even though
         // a cast would make the graph itself compute.
         TensorIr backward;
         const NodeId res = input(backward, "res", {2}, F32);
         p.backward_outputs = {*backward.mul(input(backward, "ct", {2}, F64), *backward.cast(res, F64))};
         p.backward = std::move(backward);
       },
       "custom rule backward residual input \"res\" is f32[2], expected f64[2]"},
      {"backward cotangent input of another shape",
       [](RuleParts& p) {
         TensorIr backward;
         const NodeId ct = input(backward, "ct", {}, F64);
         p.backward_outputs = {*backward.mul(input(backward, "res", {2}, F64), ct)};
         p.backward = std::move(backward);
       },
       "custom rule backward cotangent input \"ct\" is f64[], expected f64[2]"},
      {"backward outputs against operands", [](RuleParts& p) { p.backward_outputs.push_back(std::nullopt); },
       "custom rule r has 2 backward outputs for 1 operands"},
      {"cotangent of another shape",
       [](RuleParts& p) { p.backward_outputs = {*p.backward.sum(*p.backward_outputs[0])}; },
       "custom rule r returns a f64[] cotangent for operand 0, which is f64[2]"},
      {"tangent counts", [](RuleParts& p) { p.tangent->outputs.push_back(p.tangent->outputs[0]); },
       "custom rule r has a tangent graph with 1 tangent inputs and 2 outputs for 1 operands and 1 outputs"},
      {"tangent primal input",
       [](RuleParts& p) {
         TensorIr graph;
         (void)input(graph, "x", {3}, F64);
         p.tangent->outputs = {input(graph, "tx", {2}, F64)};
         p.tangent->graph = std::move(graph);
       },
       "custom rule tangent primal input \"x\" is f64[3], expected f64[2]"},
      {"tangent input",
       [](RuleParts& p) {
         TensorIr graph;
         p.tangent->outputs = {*graph.cast(input(graph, "tx", {2}, F32), F64)};
         p.tangent->graph = std::move(graph);
       },
       "custom rule tangent input \"tx\" is f32[2], expected f64[2]"},
      {"tangent output inputs against outputs",
       [](RuleParts& p) {
         // Two output inputs are named for a rule with one output.
         p.tangent = std::move(*p.tangent).with_output_inputs({"y", "z"});
       },
       "custom rule r has a tangent graph with 2 output inputs for 1 outputs"},
      {"tangent output input",
       [](RuleParts& p) {
         (void)input(p.tangent->graph, "y", {1}, F64);
         p.tangent = std::move(*p.tangent).with_output_inputs({"y"});
       },
       "custom rule tangent output input \"y\" is f64[1], expected f64[2]"},
      {"tangent of another shape",
       [](RuleParts& p) { p.tangent->outputs = {*p.tangent->graph.sum(p.tangent->outputs[0])}; },
       "custom rule r returns a f64[] tangent for output 0, which is f64[2]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    RuleParts parts;
    k.change(parts);
    expect_error(std::move(parts).build(), k.message);
  }
}

// Inputs are checked only by name and type when the graph declares them, so an undeclared output
// input or an unread residual is not an error.
TEST(CustomRule, InputsAGraphDoesNotReadAreNoError) {
  // A backward graph without the residual input and a tangent graph that names an output
  // input it never declares both pass.
  RuleParts parts;
  TensorIr backward;
  parts.backward_outputs = {*backward.mul(input(backward, "ct", {2}, F64), backward.scalar_constant(2.0))};
  parts.backward = std::move(backward);
  parts.tangent = std::move(*parts.tangent).with_output_inputs({"never_declared"});
  const TensorCustomRule rule = expect_value(std::move(parts).build());
  EXPECT_FALSE(rule.prefer_reverse);
  EXPECT_EQ(rule.tangent->output_names, std::vector<std::string>{"never_declared"});

  RuleParts reverse_only;
  reverse_only.tangent.reset();
  EXPECT_TRUE(expect_value(std::move(reverse_only).build()).prefer_reverse);
}

// The forward graph selects x or sin(x) by a bool flag. Only nullopt is accepted for the bool
// operand, and the message shows that a bool cotangent of the matching type bool[2] is still
// refused.
TEST(CustomRule, BoolOperandsNeverReceiveACotangent) {
  const auto build = [](bool give_cotangent) {
    TensorIr forward;
    const NodeId flag = input(forward, "flag", {2}, TensorDType::Bool);
    const NodeId x = input(forward, "x", {2}, F64);
    const NodeId y = *forward.where_select(flag, x, *forward.sin(x));
    TensorIr backward;
    const NodeId ct = input(backward, "ct", {2}, F64);
    const NodeId bool_ct = input(backward, "b", {2}, TensorDType::Bool);
    std::vector<std::optional<NodeId>> outputs{std::nullopt, ct};
    if (give_cotangent) outputs[0] = bool_ct;
    return TensorCustomRule::create("sel", std::move(forward), {"flag", "x"}, 1, {y}, std::move(backward), {},
                                    {"ct"}, outputs, std::nullopt, false);
  };
  expect_error(build(true), "custom rule sel returns a bool[2] cotangent for operand 0, which is bool[2]");
  EXPECT_TRUE(build(false).has_value());
}

TEST(CustomRule, CheckCallAndAvals) {
  const auto rule = scaled_sine_rule("r", {2}, 3.0, true);
  EXPECT_EQ(aval_text({{2, 3}, TensorDType::F32}), "f32[2, 3]");
  EXPECT_EQ(aval_text({{}, F64}), "f64[]");

  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId x32 = input(g, "x32", {2}, F32);
  // A scalar constant broadcast to [2] is accepted as an operand in place of the f64[2] input.
  const NodeId weak = *g.broadcast_to(g.scalar_constant(1.0), {2});
  const NodeId y = *g.sin(x);
  const NodeId scalar = *g.sum(y);
  struct Case {
    std::vector<NodeId> outputs, operands;
    std::string message;  // empty: passes
  };
  // Each case pairs output nodes with operand nodes. A count mismatch in either is reported with
  // both counts, and an output of the wrong shape is reported against the rule's computed type.
  const std::vector<Case> cases = {
      {{y}, {x}, ""},
      {{y}, {weak}, ""},
      {{y, y}, {x}, "custom rule r takes 1 operands and 1 outputs, got 1 and 2"},
      {{y}, {}, "custom rule r takes 1 operands and 1 outputs, got 0 and 1"},
      {{y}, {x32}, "custom rule r operand 0 is f32[2], expected f64[2]"},
      {{y}, {42}, "node 42 does not exist"},
      {{scalar}, {x}, "custom rule r output 0 is f64[], but its rule computes f64[2]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    const Result<void> checked = rule->check_call(g, k.outputs, k.operands);
    if (k.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      expect_error(checked, k.message);
    }
  }
}

// ---- custom calls in graphs -------------------------------------------------------------

std::shared_ptr<const TensorCustomRule> pair_rule(bool reads_outputs) {
  return custom_test::pair_rule("pair", {2}, reads_outputs);
}

TEST(CustomCalls, AppendGroupsAndListThem) {
  const auto rule = pair_rule(false);
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId a = *g.exp(x);
  const NodeId b = *g.sin(x);
  const std::size_t before = g.node_count();
  // The failed call must leave the graph unchanged, as the node count on the next line checks.
  expect_error(custom::custom(g, rule, std::vector<NodeId>{a}, std::vector<NodeId>{x}),
               "custom rule pair takes 1 operands and 2 outputs, got 1 and 1");
  EXPECT_EQ(g.node_count(), before);

  const std::vector<NodeId> first =
      expect_value(custom::custom(g, rule, std::vector<NodeId>{a, b}, std::vector<NodeId>{x}));
  const std::vector<NodeId> second =
      expect_value(custom::custom(g, rule, std::vector<NodeId>{b, a}, std::vector<NodeId>{a}));
  // A call appends one node per rule output, consecutively after the graph's existing nodes.
  EXPECT_EQ(first, (std::vector<NodeId>{before, before + 1}));
  // Each output node takes as its argument the primal value passed for it, and its operands are
  // listed separately. Both nodes of a call carry the id of the call's first node as their group,
  // 3 and 5. The second call passes {b, a}, so its output 0 reads %2.
  EXPECT_EQ(listing_from(g, before),
            "%3 = custom(%1) {rule = \"pair\", output = 0, group = 3, operands = [%0]} : tensor<2xf64>\n"
            "%4 = custom(%2) {rule = \"pair\", output = 1, group = 3, operands = [%0]} : tensor<2xf64>\n"
            "%5 = custom(%2) {rule = \"pair\", output = 0, group = 5, operands = [%1]} : tensor<2xf64>\n"
            "%6 = custom(%1) {rule = \"pair\", output = 1, group = 5, operands = [%1]} : tensor<2xf64>");
  // custom_groups maps each group id to its (output index, node) pairs.
  EXPECT_EQ(custom::custom_groups(g.nodes()), (custom::CustomGroups{{3, {{0, first[0]}, {1, first[1]}}},
                                                                    {5, {{0, second[0]}, {1, second[1]}}}}));
  // The pair rule has a tangent graph, so neither query reports reverse-only use.
  EXPECT_FALSE(custom::prefers_reverse_mode(g));
  EXPECT_FALSE(custom::has_reverse_only_custom_rule(g));
}

// prefers_reverse_mode finds the reverse-only call inside the fori body, while
// has_reverse_only_custom_rule on the outer graph does not. On the body graph itself it does find
// it.
TEST(CustomCalls, ModePreferenceLooksIntoRegionBodiesButReverseOnlyDoesNot) {
  // A counted loop whose body calls a reverse-only rule.
  TensorIr body;
  const NodeId c = input(body, "c", {}, F64);
  const NodeId v = *body.sin(c);
  const auto rule = scaled_sine_rule("rev", {}, 2.0, false);
  const NodeId call =
      expect_value(custom::custom(body, rule, std::vector<NodeId>{v}, std::vector<NodeId>{c}))[0];
  auto plan = TensorForiExecutionPlan::make(0, 3, region_test::body([&](TensorIr& g) {
                                              g = body;
                                              return call;
                                            }),
                                            "c", "i");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  TensorIr g;
  const NodeId x = input(g, "x", {}, F64);
  (void)expect_value(regions::fori(g, x, std::move(*plan), {}));
  EXPECT_TRUE(custom::prefers_reverse_mode(g));
  EXPECT_FALSE(custom::has_reverse_only_custom_rule(g));
  EXPECT_TRUE(custom::has_reverse_only_custom_rule(body));
}

// ---- the transforms through a call ------------------------------------------------------

// out = w * custom(sin x), the call of a rule whose derivative is 3 (not cos x).
struct ScaledCall {
  TensorIr graph;
  NodeId x = 0, w = 0, out = 0;

  // with_tangent decides whether the rule carries a tangent graph, and so whether forward mode
  // through x can work.
  explicit ScaledCall(bool with_tangent) {
    x = input(graph, "x", {2}, F64);
    w = input(graph, "w", {2}, F64);
    const auto rule = scaled_sine_rule("scaled", {2}, 3.0, with_tangent);
    // sin(x) is passed as the call's primal value, while the derivative comes from the rule's
    // backward graph (3 · ct), not from cos(x).
    const NodeId primal = *graph.sin(x);
    const NodeId call =
        expect_value(custom::custom(graph, rule, std::vector<NodeId>{primal}, std::vector<NodeId>{x}))[0];
    out = *graph.mul(w, call);
  }
};

TEST(CustomCalls, ReverseModeUsesTheRulesBackwardGraph) {
  const ScaledCall call(false);
  const SymbolicVjp vjp = expect_value(symbolic_vjp(call.graph, call.out, "ct"));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  const TensorInputs values =
      inputs({{"x", value({2}, {0.5, -1.0})}, {"w", value({2}, {2.0, 4.0})}, {"ct", value({2}, {1.0, 0.5})}});
  // d out / dx by the rule: 3 * w * ct, where the true derivative is cos(x) * w * ct.
  EXPECT_EQ(elements(evaluate(vjp.graph, vjp.gradients.at("x"), values)), (std::vector<double>{6.0, 6.0}));
  // The gradient for w is the call's value, sin(x), times ct: sin(0.5)·1 and sin(−1)·0.5.
  EXPECT_EQ(elements(evaluate(vjp.graph, vjp.gradients.at("w"), values)),
            (std::vector<double>{std::sin(0.5), 0.5 * std::sin(-1.0)}));
}

TEST(CustomCalls, ForwardModeUsesTheRulesTangentGraph) {
  const ScaledCall call(true);
  const SymbolicJvp jvp = expect_value(symbolic_jvp(call.graph, call.out, "x"));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  const TensorInputs values = inputs({{"x", value({2}, {0.5, -1.0})}, {"w", value({2}, {2.0, 4.0})}});
  // The expected tangents equal 3·w, {6, 12}. Using sin(x) would give cos(x)·w instead.
  EXPECT_EQ(elements(evaluate(jvp.graph, jvp.tangent, values)), (std::vector<double>{6.0, 12.0}));
  EXPECT_EQ(elements(evaluate(jvp.graph, jvp.value, values)),
            (std::vector<double>{2.0 * std::sin(0.5), 4.0 * std::sin(-1.0)}));
}

TEST(CustomCalls, ReverseOnlyRulesFailInForwardModeOnlyWithAnActiveOperand) {
  const ScaledCall call(false);
  // The tangent flows through w only: the call gets zero tangents, its rule unused.
  const SymbolicJvp through_w = expect_value(symbolic_jvp(call.graph, call.out, "w"));
  const TensorInputs values = inputs({{"x", value({2}, {0.5, -1.0})}, {"w", value({2}, {2.0, 4.0})}});
  EXPECT_EQ(elements(evaluate(through_w.graph, through_w.tangent, values)),
            (std::vector<double>{std::sin(0.5), std::sin(-1.0)}));
  // With x active, the call needs a tangent, and a rule without a tangent graph makes the
  // transform fail with this message.
  expect_error(
      symbolic_jvp(call.graph, call.out, "x"),
      "forward-mode differentiation (jvp, or jacobian in forward mode) of scaled is not supported: it "
      "defines only a reverse-mode rule; use morvex.custom_jvp, or a reverse-mode transform");
}

// A rule that serves no derivative: scaled_sine_rule with a refusal.
std::shared_ptr<const TensorCustomRule> refusing_rule() {
  // The rule is copied out of the shared pointer so that refusal can be set on the copy.
  TensorCustomRule rule = *scaled_sine_rule("last", {2}, 3.0, true);
  rule.refusal = "no derivative of last here";
  return std::make_shared<const TensorCustomRule>(std::move(rule));
}

TEST(CustomCalls, ARefusingRuleRefusesOnlyTheDerivativesThatAreWanted) {
  // out = w * last(x).
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId w = input(g, "w", {2}, F64);
  const NodeId call = expect_value(
      custom::custom(g, refusing_rule(), std::vector<NodeId>{*g.sin(x)}, std::vector<NodeId>{x}))[0];
  const NodeId out = *g.mul(w, call);
  const std::vector<VjpRequest> request{{out, SymbolicCotangent::named("ct")}};
  const TensorInputs values =
      inputs({{"x", value({2}, {0.5, -1.0})}, {"w", value({2}, {2.0, 4.0})}, {"ct", value({2}, {1.0, 1.0})}});

  // Reverse mode: a cotangent reaches the call, whose operand leads to x.
  expect_error(symbolic_vjp_many(g, request), "no derivative of last here");
  const InputNames x_only{"x"};
  expect_error(symbolic_vjp_many(g, request, &x_only), "no derivative of last here");
  // Wanting w alone, the call is not differentiated; its value stays a refusing call, so
  // the gradient's own derivative along x refuses in turn.
  const InputNames w_only{"w"};
  // With only w wanted, the call is not differentiated, and w's gradient is sin(x)·ct = sin(x) for
  // ct of ones.
  const SymbolicVjpMany by_w = expect_value(symbolic_vjp_many(g, request, &w_only));
  EXPECT_TRUE(test::graph_verified(by_w.graph));
  ASSERT_EQ(by_w.gradients.size(), 1u);
  const NodeId gradient = by_w.gradients.at("w");
  EXPECT_EQ(elements(evaluate(by_w.graph, gradient, values)),
            (std::vector<double>{std::sin(0.5), std::sin(-1.0)}));
  // The gradient graph still contains the refusing call, so differentiating it again, in either
  // mode, reaches the call and refuses.
  expect_error(symbolic_vjp(by_w.graph, gradient, "ct2"), "no derivative of last here");
  expect_error(symbolic_jvp(by_w.graph, gradient, "x"), "no derivative of last here");

  // Forward mode: along w the call's tangent is zeros, along x it is refused.
  const SymbolicJvp along_w = expect_value(symbolic_jvp(g, out, "w"));
  // Along w, the call's tangent is zeros and out's tangent is sin(x). Along x, the call's tangent
  // is needed and refused.
  EXPECT_EQ(elements(evaluate(along_w.graph, along_w.tangent, values)),
            (std::vector<double>{std::sin(0.5), std::sin(-1.0)}));
  expect_error(symbolic_jvp(g, out, "x"), "no derivative of last here");

  // As the primal value another call wraps, its tangent is never read: that call's rule
  // gives the tangent (3 * tx).
  const NodeId outer = expect_value(custom::custom(g, scaled_sine_rule("outer", {2}, 3.0, true),
                                                   std::vector<NodeId>{call}, std::vector<NodeId>{x}))[0];
  const SymbolicJvp wrapped = expect_value(symbolic_jvp(g, outer, "x"));
  EXPECT_EQ(elements(evaluate(wrapped.graph, wrapped.tangent, values)), (std::vector<double>{3.0, 3.0}));
}

TEST(CustomCalls, EachGroupSplicesItsForwardGraphOnceAndItsBackwardGraphOnce) {
  // Both outputs of one call used, the second one twice: the rule's forward graph (the
  // only sin) and backward graph (the only tanh) appear once each.
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const auto calls = expect_value(
      custom::custom(g, pair_rule(false), std::vector<NodeId>{*g.exp(x), *g.exp(x)}, std::vector<NodeId>{x}));
  // Output 0 is used once and output 1 twice, through the product.
  const NodeId out = *g.add(calls[0], *g.mul(calls[1], calls[1]));
  const SymbolicVjp vjp = expect_value(symbolic_vjp(g, out, "ct"));
  const std::string listing = vjp.graph.lower_text(regions::lower_text);
  EXPECT_EQ(occurrences(listing, "= sin("), 1u);
  EXPECT_EQ(occurrences(listing, "= tanh("), 1u);
  const TensorInputs values = inputs({{"x", value({2}, {0.25, 2.0})}, {"ct", value({2}, {1.0, 1.0})}});
  // 2 * ct + tanh(x) * (2 * cos x * ct).
  const std::vector<double> want{2.0 + std::tanh(0.25) * (std::cos(0.25) + std::cos(0.25)),
                                 2.0 + std::tanh(2.0) * (std::cos(2.0) + std::cos(2.0))};
  EXPECT_EQ(elements(evaluate(vjp.graph, vjp.gradients.at("x"), values)), want);

  // Only output 1 used: output 0's cotangent is zeros like its forward value.
  const SymbolicVjp second = expect_value(symbolic_vjp(g, calls[1], "ct"));
  EXPECT_EQ(elements(evaluate(second.graph, second.gradients.at("x"), values)),
            (std::vector<double>{std::tanh(0.25), std::tanh(2.0)}));
}

TEST(CustomCalls, ForwardModeSuppliesMissingPrimalOutputsWithOneForwardSplice) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const auto calls = expect_value(
      custom::custom(g, pair_rule(true), std::vector<NodeId>{*g.exp(x), *g.exp(x)}, std::vector<NodeId>{x}));
  // Only output 1 is reachable; its tangent graph reads both outputs.
  const SymbolicJvp jvp = expect_value(symbolic_jvp(g, calls[1], "x"));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  EXPECT_EQ(occurrences(jvp.graph.lower_text(regions::lower_text), "= sin("), 1u);
  const TensorInputs values = inputs({{"x", value({2}, {0.25, 2.0})}});
  // t1 = t0 + 0·y1 with t0 = 5·tx + 0·y0, so a tangent of ones gives 5.
  EXPECT_EQ(elements(evaluate(jvp.graph, jvp.tangent, values)), (std::vector<double>{5.0, 5.0}));
}

TEST(CustomCalls, RematerializedResidualsAreReadThroughAProductWithOne) {
  const auto build = [](bool rematerialize) {
    TensorIr forward;
    const NodeId x = input(forward, "x", {2}, F64);
    const NodeId flag = *forward.compare(x, forward.scalar_constant(0.0), TensorComparison::Less);
    const std::vector<NodeId> outs{*forward.sin(x), *forward.cos(x), flag};
    TensorIr backward;
    const NodeId dx = *backward.mul(input(backward, "ct", {2}, F64), backward.scalar_constant(2.0));
    return std::make_shared<const TensorCustomRule>(expect_value(
        TensorCustomRule::create("remat", std::move(forward), {"x"}, 1, outs, std::move(backward),
                                 {"cos", "flag"}, {"ct"}, {dx}, std::nullopt, rematerialize)));
  };
  for (const bool rematerialize : {false, true}) {
    SCOPED_TRACE(rematerialize);
    TensorIr g;
    // res, flag and ct are nodes 0 to 2, so listing from node 3 shows only what splice_backward
    // appended.
    const NodeId res = input(g, "res", {2}, F64);
    const NodeId flag = input(g, "flag", {2}, TensorDType::Bool);
    const NodeId ct = input(g, "ct", {2}, F64);
    const NodeId residuals[] = {res, flag};
    const auto grads = expect_value(build(rematerialize)->splice_backward(g, residuals, std::span(&ct, 1)));
    ASSERT_EQ(grads.size(), 1u);
    // The backward graph reads no residual; a rematerializing rule still makes the float
    // residual's product (the bool one is used as it is).
    EXPECT_EQ(listing_from(g, 3), rematerialize ? "%3 = constant[value=1] : tensor<f64>\n"
                                                  "%4 = mul(%0, %3) : tensor<2xf64>\n"
                                                  "%5 = constant[value=2] : tensor<f64>\n"
                                                  "%6 = mul(%2, %5) : tensor<2xf64>"
                                                : "%3 = constant[value=2] : tensor<f64>\n"
                                                  "%4 = mul(%2, %3) : tensor<2xf64>");
  }
}

// ---- loop-body cloning ------------------------------------------------------------------

// A body over input "c": a scan group (carry and stacked outputs, one group) and the
// result carry + sum(outputs).
struct ScanBody {
  TensorIr graph;
  NodeId carry = 0, outputs = 0, result = 0;

  ScanBody() {
    const NodeId c = input(graph, "c", {}, F64);
    auto plan = *region_test::counting_scan();
    std::tie(carry, outputs) = expect_value(regions::scan(graph, c, std::move(plan), {}));
    result = *graph.add(carry, *graph.sum(outputs));
  }
};

// Each clone copies the body, whose scan yields a carry node and an outputs node in one group.
TEST(LoopBodyCloning, TwoClonesOfAGroupedRegionAreTwoGroups) {
  const ScanBody body;
  TensorIr target;
  const NodeId a = input(target, "a", {}, F64);
  const NodeId b = input(target, "b", {}, F64);
  // A replacement for an input the body lacks ("unused") is accepted.
  const NodeId first = expect_value(symbolic_clone_with_input_replacements(
      target, body.graph.nodes(), body.result, {{"c", a}, {"unused", b}}));
  const NodeId second = expect_value(
      symbolic_clone_with_input_replacements(target, body.graph.nodes(), body.result, {{"c", b}}));
  const NodeId out = *target.sub(first, second);
  EXPECT_TRUE(test::graph_verified(target));

  // Each copy's scan group is named by its own first member.
  std::vector<std::pair<NodeId, NodeId>> scan_groups;  // (node, group)
  // Every region node is collected in node order. Two copies of one scan give four nodes, in two
  // pairs.
  for (NodeId id = 0; id < target.node_count(); ++id) {
    if (const auto* region = std::get_if<ops::Region>(&target.nodes()[id].op)) {
      scan_groups.emplace_back(id, *region->node->group());
    }
  }
  ASSERT_EQ(scan_groups.size(), 4u);
  EXPECT_EQ(scan_groups[0].second, scan_groups[0].first);
  EXPECT_EQ(scan_groups[1].second, scan_groups[0].first);
  EXPECT_EQ(scan_groups[2].second, scan_groups[2].first);
  EXPECT_EQ(scan_groups[3].second, scan_groups[2].first);

  // Each copy runs its own scan: with a = 10, b = 1 the counting scan gives
  // (c + 3) + (3c + 3), so the difference is 4 * (a - b). A shared group would let the
  // second copy take the first copy's cached result.
  const TensorInputs values = inputs({{"a", value({}, {10.0})}, {"b", value({}, {1.0})}});
  // Each copy gives 4c + 6: 46 for a = 10 and 10 for b = 1, so the difference is 36 = 4·(10 − 1).
  EXPECT_EQ(elements(evaluate(target, out, values)), std::vector<double>{36.0});
}

TEST(LoopBodyCloning, ReplacementsAndFailures) {
  TensorIr body;
  const NodeId c = input(body, "c", {}, F64);
  const NodeId d = input(body, "d", {}, F64);
  const NodeId y = *body.mul(c, body.scalar_constant(2.0));
  TensorIr target;
  const NodeId a = input(target, "a", {3}, F32);
  // An input output is its replacement, appending nothing; replacements are not checked
  // against the body's types.
  EXPECT_EQ(
      expect_value(symbolic_clone_with_input_replacements(target, body.nodes(), c, {{"c", a}, {"d", a}})), a);
  // The target held one node. The body's constant and mul are appended even though c needs
  // neither, while the replaced inputs add nothing, giving three.
  EXPECT_EQ(target.node_count(), 3u);  // every node is copied, also those c does not need
  // y does not read d, but every body node is cloned, so the missing replacement for input d is
  // still an error.
  expect_error(symbolic_clone_with_input_replacements(target, body.nodes(), y, {{"c", a}}),
               "symbolic Fori JVP is missing input replacement \"d\"");
  // The requested output 9 lies beyond the body's four nodes.
  expect_error(symbolic_clone_with_input_replacements(target, body.nodes(), 9, {{"c", a}, {"d", a}}),
               "node 9 does not exist");
  (void)d;
}

}  // namespace custom_rule_test_local
}  // namespace morvex
