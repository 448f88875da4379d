// The derivatives of the element-wise math operations: the nodes of every unary factor in
// order, the forms that apply them, the partials of pow, atan2 and fmod with their guards
// and folding, and the values at the hard points (arcsinh of huge arguments, atan2 at the
// origin and at infinity, pow at a zero base).
#include "tensor_ir/autodiff/rules/elementwise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "eval_checks.hpp"

namespace morvex {
namespace elementwise_rules_test_local {

using namespace eval_test;
using namespace autodiff;
using Form = UnaryChain::Form;
using K = UnaryMathKind;

// The value of one node, through its compiled plan.
Result<DynamicTensor> value_of(const TensorIr& graph, NodeId id, const TensorInputs& values = {}) {
  // Compiles a single-output plan rooted at `id` through plan_of, then runs it on the CPU with
  // `values` bound to the graph's named inputs. If compiling fails, plan_of records the failure
  // and throws, which ends the test.
  return execute_cpu(plan_of(graph, id), values);
}

// Evaluates `id` and returns its first element, so it suits scalar nodes or checks on element 0
// only.
double scalar_value(const TensorIr& graph, NodeId id, const TensorInputs& values = {}) {
  const auto result = value_of(graph, id, values);
  EXPECT_TRUE(result.has_value()) << result.error();
  // A failed evaluation is already reported by the EXPECT above. Returning NaN makes the caller's
  // numeric comparison fail as well, without dereferencing an empty result.
  return result ? ref::read_elements(*result).at(0) : kNaN;
}

// Checks each unary kind's derivative chain: the exact node names it appends after x and y, its
// form, and which node serves as the factor.
TEST(UnaryChains, EveryKindAppendsItsFactorInOrder) {
  struct Row {
    UnaryMathKind kind;
    std::vector<std::string> appended;
    Form form;
  };
  // Erf and Erfc share one node sequence. They differ only in the sign of the scale constant (see
  // ErfScales), not in structure.
  const std::vector<std::string> erf_nodes = {"mul", "constant", "sub", "exp", "constant", "mul"};
  // Exp and Log append nothing. Exp reuses y as the factor (g * e^x), and Log uses x itself under
  // the Divide form (g / x). Floor, Ceil and Round append one constant and use the Zero form.
  const Row rows[] = {
      {K::Exp, {}, Form::Multiply},
      {K::Log, {}, Form::Divide},
      {K::Log1p, {"constant", "add"}, Form::Divide},
      {K::Expm1, {"exp"}, Form::Multiply},
      {K::Erf, erf_nodes, Form::Multiply},
      {K::Erfc, erf_nodes, Form::Multiply},
      {K::Sin, {"cos"}, Form::Multiply},
      {K::Cos, {"sin"}, Form::NegMultiply},
      {K::Tanh, {"constant", "mul", "sub"}, Form::Multiply},
      {K::Tan, {"constant", "mul", "add"}, Form::Multiply},
      {K::Arcsin, {"constant", "sub", "add", "mul", "sqrt", "div"}, Form::Multiply},
      {K::Arccos, {"constant", "sub", "add", "mul", "sqrt", "constant", "div"}, Form::Multiply},
      {K::Arctan, {"constant", "mul", "add", "div"}, Form::Multiply},
      {K::Sinh, {"constant", "cosh"}, Form::Multiply},
      {K::Cosh, {"constant", "sinh"}, Form::Multiply},
      {K::Arcsinh,
       {"constant", "constant", "constant", "constant", "greater", "less", "where", "sub", "where", "where",
        "div", "where", "mul", "add", "sqrt", "div"},
       Form::Multiply},
      {K::Arccosh, {"constant", "sub", "add", "sqrt", "sqrt", "mul", "div"}, Form::Multiply},
      {K::Arctanh, {"constant", "sub", "add", "mul", "div"}, Form::Multiply},
      {K::Log2, {"constant", "constant", "div"}, Form::Multiply},
      {K::Log10, {"constant", "constant", "div"}, Form::Multiply},
      {K::Cbrt, {"constant", "mul", "constant", "div"}, Form::Multiply},
      {K::Floor, {"constant"}, Form::Zero},
      {K::Ceil, {"constant"}, Form::Zero},
      {K::Round, {"constant"}, Form::Zero},
  };
  // The table must cover every kind, so adding a UnaryMathKind without a row fails here rather
  // than going untested.
  ASSERT_EQ(std::size(rows), kind_count<UnaryMathKind>());
  for (const Row& row : rows) {
    SCOPED_TRACE(kind_name(row.kind));
    TensorIr graph;
    const NodeId x = input(graph, "x", {3}, F64);
    const NodeId y = *graph.unary_math(x, row.kind);
    // Node count is taken before the chain is built, so appended_names sees only the nodes the
    // chain adds.
    const NodeId first = graph.node_count();
    const UnaryChain chain = expect_value(unary_math_chain(graph, row.kind, x, y));
    EXPECT_EQ(appended_names(graph, first), row.appended);
    EXPECT_EQ(chain.form, row.form);
    if (row.kind == K::Exp) {
      EXPECT_EQ(chain.factor, y);
    }
    if (row.kind == K::Log) {
      EXPECT_EQ(chain.factor, x);
    }
    // Whenever a nonzero form appended nodes, the factor is the last node appended. Zero-form
    // chains are excluded from this check.
    if (row.form != Form::Zero && !row.appended.empty()) {
      EXPECT_EQ(chain.factor, graph.node_count() - 1);
    }
    expect_well_formed(graph.nodes());
  }
}

// Passing no value node (nullopt) must fail for kinds whose factor is built from y, and must
// succeed for the rest.
TEST(UnaryChains, TheValueIsRequiredWhereTheFactorReadsIt) {
  for (const UnaryMathKind kind : all_kinds<UnaryMathKind>()) {
    SCOPED_TRACE(kind_name(kind));
    TensorIr graph;
    const NodeId x = input(graph, "x", {3}, F64);
    // The `>= K::Tan` comparison depends on UnaryMathKind's declaration order. Reordering the enum
    // changes which kinds this test expects to fail.
    const bool reads_value = kind == K::Exp || kind == K::Tanh || kind >= K::Tan;
    const auto chain = unary_math_chain(graph, kind, x, std::nullopt);
    if (reads_value) {
      expect_error(
          chain, std::string("the ") + std::string(kind_name(kind)) + " derivative is formed from its value");
      // The failing call leaves no node behind: only x is in the graph.
      EXPECT_EQ(graph.node_count(), 1u);
    } else {
      EXPECT_TRUE(chain.has_value()) << chain.error();
    }
  }
}

// Checks what apply_unary_chain emits for each Form, given an f32 upstream gradient g.
TEST(UnaryChains, ApplyingEachForm) {
  TensorIr graph;
  const NodeId x = input(graph, "x", {3}, F32);
  const NodeId g = input(graph, "g", {3}, F32);
  // The tangent of cos is 0 - (g * sin x): Mul, ScalarConstant, Sub after the Sin node.
  const UnaryChain cos_chain = expect_value(unary_math_chain(graph, K::Cos, x, std::nullopt));
  // Building the cos chain appended only the Sin node (%2). Applying it adds the multiply and the
  // negation.
  const auto applied = expect_value(apply_unary_chain(graph, cos_chain, g));
  // The literal 0 is made as an f64 constant and then cast to f32. This lets the subtraction keep
  // g's float32 type.
  EXPECT_EQ(listing_from(graph, 2),
            "%2 = sin(%0) : tensor<3xf32>\n"
            "%3 = mul(%1, %2) : tensor<3xf32>\n"
            "%4 = constant[value=0] : tensor<f64>\n"
            "%5 = cast(%4) : tensor<f32>\n"
            "%6 = sub(%5, %3) : tensor<3xf32>");
  EXPECT_EQ(applied, std::optional<NodeId>(6));
  // Divide yields g / factor and Multiply yields g * factor. In both, g is the left operand.
  const NodeId divided = *expect_value(apply_unary_chain(graph, UnaryChain{Form::Divide, x}, g));
  EXPECT_EQ(listing_from(graph, divided), "%7 = div(%1, %0) : tensor<3xf32>");
  const NodeId multiplied = *expect_value(apply_unary_chain(graph, UnaryChain{Form::Multiply, x}, g));
  EXPECT_EQ(listing_from(graph, multiplied), "%8 = mul(%1, %0) : tensor<3xf32>");
  // The Zero form yields nullopt, meaning no gradient flows. The node count check below shows it
  // appends nothing.
  EXPECT_EQ(expect_value(apply_unary_chain(graph, UnaryChain{Form::Zero, 0}, g)), std::nullopt);
  // 9 = x and g, plus the seven nodes %2 through %8 appended above.
  EXPECT_EQ(graph.node_count(), 9u);
}

// erf_derivative emits scale * 2/sqrt(pi) * exp(-x²). The scale is +1 for erf and -1 for erfc, and
// it is folded into the one leading constant.
TEST(UnaryChains, ErfScales) {
  for (const auto& [scale, constant] :
       {std::pair{1.0, 1.1283791670955126}, std::pair{-1.0, -1.1283791670955126}}) {
    TensorIr graph;
    const NodeId x = input(graph, "x", {}, F64);
    const NodeId derivative = *erf_derivative(graph, x, scale);
    // The derivative's root is a Mul whose lhs is the folded constant. Its value is checked
    // exactly against the table above.
    const auto& product = std::get<ops::Mul>(graph.nodes()[derivative].op);
    EXPECT_EQ(std::get<ops::ScalarConstant>(graph.nodes()[product.lhs].op).value, constant);
    // At x = 0.75: exp(-0.5625) ≈ 0.569783, and times 1.128379 gives ≈ 0.642932 (negated for scale
    // -1).
    const double at = 0.75;
    EXPECT_NEAR(scalar_value(graph, derivative, inputs({{"x", value({}, {at})}})),
                scale * 2.0 / std::sqrt(std::numbers::pi) * std::exp(-at * at), 1e-15);
  }
}

// The arcsinh factor 1/sqrt(1 + x²) must not collapse to 0 when x² overflows.
TEST(UnaryChains, ArcsinhStaysFiniteForHugeArguments) {
  // ±1e200 square past the double range. The remaining points take the ordinary path, including ±1
  // and a fraction.
  const std::vector<double> points = {1e200, -1e200, 3.0, 0.5, -0.25, 1.0, -1.0};
  TensorIr graph;
  const NodeId x = input(graph, "x", {points.size()}, F64);
  const NodeId y = *graph.unary_math(x, K::Arcsinh);
  const UnaryChain chain = expect_value(unary_math_chain(graph, K::Arcsinh, x, y));
  // Evaluates the chain's factor directly, without any upstream gradient, so the values are the
  // raw 1/sqrt(1 + x²).
  const auto factor = value_of(graph, chain.factor, inputs({{"x", value({points.size()}, points)}}));
  ASSERT_TRUE(factor.has_value()) << factor.error();
  const std::vector<double> got = ref::read_elements(*factor);
  // 1/|x| exactly at 1e200 (the square of 1/|x| underflows to 0), not 0 from an
  // overflowed square.
  EXPECT_EQ(got[0], 1.0 / 1e200);
  EXPECT_EQ(got[1], 1.0 / 1e200);
  // Ordinary points are checked against the textbook formula. For example, x = 3 gives 1/sqrt(10)
  // ≈ 0.316228.
  for (std::size_t i = 2; i < points.size(); ++i) {
    EXPECT_NEAR(got[i], 1.0 / std::sqrt(1.0 + points[i] * points[i]), 1e-15) << points[i];
  }
}

// The two partials of atan2 at (a, b), evaluated.
std::pair<double, double> atan2_partials_at(double a, double b) {
  // Each call builds a fresh graph with scalar f64 inputs a and b, so the partials at different
  // points never share nodes.
  TensorIr graph;
  const NodeId na = input(graph, "a", {}, F64);
  const NodeId nb = input(graph, "b", {}, F64);
  const Atan2Partials partials = expect_value(atan2_partials(graph, na, nb));
  expect_well_formed(graph.nodes());
  const auto values = inputs({{"a", value({}, {a})}, {"b", value({}, {b})}});
  // Each partial is compiled and evaluated as its own plan against the same inputs.
  return {scalar_value(graph, partials.a, values), scalar_value(graph, partials.b, values)};
}

TEST(Atan2Partials, ValuesAndDegeneratePoints) {
  // At (1, 2), a² + b² = 5. The partial in a is b/5 = 0.4 and the partial in b is -a/5 = -0.2.
  const auto [pa, pb] = atan2_partials_at(1.0, 2.0);
  EXPECT_NEAR(pa, 2.0 / 5.0, 1e-16);
  EXPECT_NEAR(pb, -1.0 / 5.0, 1e-16);
  // Huge operands are scaled before squaring.
  const auto [ha, hb] = atan2_partials_at(3e200, 4e200);
  EXPECT_NEAR(ha * 1e200, 4.0 / 25.0, 1e-15);
  EXPECT_NEAR(hb * 1e200, -3.0 / 25.0, 1e-15);
  // Both operands zero, or an infinite |a| + |b|: both partials are zero.
  for (const auto& [a, b] : {std::pair{0.0, 0.0}, std::pair{1.0, kInf}, std::pair{-kInf, 2.0}}) {
    const auto [za, zb] = atan2_partials_at(a, b);
    EXPECT_EQ(za, 0.0) << a << ", " << b;
    EXPECT_EQ(zb, 0.0) << a << ", " << b;
  }
  // A NaN sum is not degenerate: both partials are NaN.
  const auto [na, nb] = atan2_partials_at(kNaN, 1.0);
  EXPECT_TRUE(std::isnan(na));
  EXPECT_TRUE(std::isnan(nb));
}

// The base partial is p * x^(p-1). At x = 0 with p < 1, x^(p-1) is infinite, so a `where` guard
// must force 0 there. A constant p ≥ 1 needs no guard.
TEST(PowPartials, BaseDerivativeGuard) {
  struct Case {
    const char* label;
    bool constant_exponent;
    double exponent, base, expected;
  };
  // Worked values: 0.5 * 4^-0.5 = 0.25, and 3 * 2² = 12. All four zero-base cases must give
  // exactly 0.
  const Case cases[] = {
      {"constant 0.5 at 0", true, 0.5, 0.0, 0.0},  {"constant 2 at 0, no guard", true, 2.0, 0.0, 0.0},
      {"input 0.5 at 0", false, 0.5, 0.0, 0.0},    {"input 2 at 0", false, 2.0, 0.0, 0.0},
      {"constant 0.5 at 4", true, 0.5, 4.0, 0.25}, {"input 3 at 2", false, 3.0, 2.0, 12.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph;
    const NodeId x = input(graph, "x", {}, F64);
    // A constant exponent is a ScalarConstant node and an input exponent is a second input. Either
    // way p is node 1, so p + 1 is the first node the rule appends.
    const NodeId p = k.constant_exponent ? graph.scalar_constant(k.exponent) : input(graph, "p", {}, F64);
    const NodeId derivative = expect_value(pow_base_derivative(graph, x, p));
    expect_well_formed(graph.nodes());
    const std::vector<std::string> names = appended_names(graph, p + 1);
    const bool guarded = std::count(names.begin(), names.end(), "where") > 0;
    // A guard is expected exactly when the exponent is an input or a constant below 1.
    EXPECT_EQ(guarded, !k.constant_exponent || k.exponent < 1.0);
    EXPECT_EQ(
        scalar_value(graph, derivative, inputs({{"x", value({}, {k.base})}, {"p", value({}, {k.exponent})}})),
        k.expected);
  }
}

// The exponent is a float32 cast of an f64 constant, not a bare ScalarConstant. The rule must
// still fold p - 1 and keep float32.
TEST(PowPartials, ConstantExponentMinusOneKeepsTheExponentsType) {
  // A float32 cast of the constant 0.1: p - 1 is one strong float32 constant holding
  // f32(0.1) - 1 rounded to float32.
  TensorIr graph;
  const NodeId x = input(graph, "x", {3}, F32);
  // 0.1 is inexact in float32, so the folded value must follow f32 rounding, not f64 arithmetic on
  // 0.1.
  const NodeId p = *graph.cast(graph.scalar_constant(0.1), F32);
  const NodeId first = graph.node_count();
  ASSERT_TRUE(pow_base_derivative(graph, x, p).has_value());
  const auto names = appended_names(graph, first);
  // The seventh appended node (index first + 6) is the folded p - 1 that feeds pow.
  EXPECT_EQ(names, (std::vector<std::string>{"constant", "constant", "cast", "equal", "cast", "where",
                                             "constant", "pow", "mul", "cast", "where"}));
  const TensorNode& lowered = graph.nodes()[first + 6];
  EXPECT_EQ(std::get<ops::ScalarConstant>(lowered.op).value,
            static_cast<double>(static_cast<float>(static_cast<double>(0.1f) - 1.0)));
  EXPECT_EQ(lowered.dtype, F32);
  // A strong constant keeps float32 under promotion. A weak one could let the other operand's type
  // decide.
  EXPECT_FALSE(lowered.weak);
  expect_well_formed(graph.nodes());
}

// The exponent partial is x^p * ln x. It is zero wherever x ≤ 0, and folded when x is a constant.
TEST(PowPartials, ExponentDerivative) {
  // A constant base of at most 0 folds the whole partial to one constant 0.
  for (const double base : {-2.0, 0.0}) {
    TensorIr graph;
    const NodeId x = graph.scalar_constant(base);
    const NodeId p = input(graph, "p", {3}, F64);
    const NodeId derivative = expect_value(pow_exponent_derivative(graph, x, p));
    EXPECT_EQ(appended_names(graph, p + 1), std::vector<std::string>{"constant"});
    EXPECT_EQ(std::get<ops::ScalarConstant>(graph.nodes()[derivative].op).value, 0.0);
  }
  // A positive constant base folds ln x into a constant of its type.
  {
    TensorIr graph;
    const NodeId x = graph.scalar_constant(2.0);
    const NodeId p = input(graph, "p", {}, F64);
    const NodeId derivative = expect_value(pow_exponent_derivative(graph, x, p));
    // For base 2, ln 2 is folded into a weak constant, followed by pow and mul, with no log node.
    EXPECT_EQ(appended_names(graph, p + 1), (std::vector<std::string>{"constant", "pow", "mul"}));
    EXPECT_EQ(std::get<ops::ScalarConstant>(graph.nodes()[p + 1].op).value, std::log(2.0));
    EXPECT_TRUE(graph.nodes()[p + 1].weak);
    // With p = 3: 2³ * ln 2 = 8 * 0.693147 ≈ 5.545177.
    EXPECT_NEAR(scalar_value(graph, derivative, inputs({{"p", value({}, {3.0})}})), 8.0 * std::log(2.0),
                1e-14);
  }
  // A base that is an input: x^p ln x, and 0 wherever x <= 0.
  TensorIr graph;
  const NodeId x = input(graph, "x", {4}, F64);
  const NodeId p = input(graph, "p", {}, F64);
  const NodeId derivative = expect_value(pow_exponent_derivative(graph, x, p));
  // With p = 3 broadcast over four bases: 2 gives 8 ln 2, both 0 and -3 give 0 through the guard,
  // and 0.5 gives 0.125 * ln 0.5 ≈ -0.086643.
  const auto got = value_of(graph, derivative,
                            inputs({{"x", value({4}, {2.0, 0.0, -3.0, 0.5})}, {"p", value({}, {3.0})}}));
  ASSERT_TRUE(got.has_value()) << got.error();
  const std::vector<double> values = ref::read_elements(*got);
  EXPECT_NEAR(values[0], 8.0 * std::log(2.0), 1e-14);
  EXPECT_EQ(values[1], 0.0);
  EXPECT_EQ(values[2], 0.0);
  EXPECT_NEAR(values[3], 0.125 * std::log(0.5), 1e-15);
}

// For every binary kind and every combination of wanted operands, contributions arrive lhs (0)
// before rhs (1), and only for wanted operands.
TEST(BinaryMathVjp, ContributionsFollowTheWantedOperandsInOrder) {
  struct Call {
    std::size_t operand;
    NodeId contribution;
  };
  for (const BinaryMathKind kind : all_kinds<BinaryMathKind>()) {
    for (const WantedOperands wanted : {WantedOperands{true, true}, WantedOperands{false, true},
                                        WantedOperands{true, false}, WantedOperands{false, false}}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + (wanted.lhs ? " lhs" : "") + (wanted.rhs ? " rhs" : ""));
      TensorIr graph;
      const NodeId a = input(graph, "a", {2, 3}, F64);
      const NodeId b = input(graph, "b", {3}, F64);
      const NodeId y = *graph.binary_math(a, b, kind);
      const NodeId g = input(graph, "g", {2, 3}, F64);
      std::vector<Call> calls;
      // Records each contribution in call order and always succeeds.
      const auto contribute = [&](std::size_t operand, NodeId c) -> Result<void> {
        calls.push_back({operand, c});
        return {};
      };
      ASSERT_TRUE(binary_math_vjp(graph, kind, a, b, y, g, wanted, contribute).has_value());
      std::vector<std::size_t> operands;
      for (const Call& call : calls) operands.push_back(call.operand);
      std::vector<std::size_t> expected;
      if (wanted.lhs) expected.push_back(0);
      if (wanted.rhs) expected.push_back(1);
      EXPECT_EQ(operands, expected);
      // Fmod hands g on to its lhs as it is; every other contribution is g times a partial.
      for (const Call& call : calls) {
        if (kind == BinaryMathKind::Fmod && call.operand == 0) {
          EXPECT_EQ(call.contribution, g);
        } else {
          EXPECT_EQ(std::get<ops::Mul>(graph.nodes()[call.contribution].op).lhs, g);
        }
      }
      // atan2 builds its partials whatever is wanted; the others build nothing unwanted.
      if (!wanted.lhs && !wanted.rhs) {
        // `g + 1` is the first node after the inputs, so a larger count means the rule built
        // something even though nothing was wanted.
        EXPECT_EQ(graph.node_count() > g + 1, kind == BinaryMathKind::Atan2);
      }
      expect_well_formed(graph.nodes());
    }
  }
}

// A contribute callback that fails must stop the rule at once and pass its error through.
TEST(BinaryMathVjp, AFailedContributionEndsTheRule) {
  TensorIr graph;
  const NodeId a = input(graph, "a", {3}, F64);
  const NodeId b = input(graph, "b", {3}, F64);
  const NodeId y = *graph.pow(a, b);
  const NodeId g = input(graph, "g", {3}, F64);
  std::size_t count_at_failure = 0;
  int calls = 0;
  // Fails on its first call and notes how many nodes existed at that moment.
  const auto contribute = [&](std::size_t, NodeId) -> Result<void> {
    ++calls;
    count_at_failure = graph.node_count();
    return fail("refused");
  };
  expect_error(binary_math_vjp(graph, BinaryMathKind::Pow, a, b, y, g, {}, contribute), "refused");
  // Exactly one call means the rule did not go on to the second operand after the failure.
  EXPECT_EQ(calls, 1);
  // An equal node count means no node was appended after the failed contribution.
  EXPECT_EQ(graph.node_count(), count_at_failure);
}

TEST(UnaryMathJvp, ValueAndFactorInOrder) {
  struct Row {
    UnaryMathKind kind;
    // Each listing pins both the expected nodes and their order relative to the value node.
    std::string appended;  // after x and dx (%0 and %1), float64 of shape [3]
  };
  const Row rows[] = {
      {K::Exp,
       "%2 = exp(%0) : tensor<3xf64>\n"
       "%3 = mul(%1, %2) : tensor<3xf64>"},
      {K::Log,
       "%2 = log(%0) : tensor<3xf64>\n"
       "%3 = div(%1, %0) : tensor<3xf64>"},
      // Log1p, Expm1, Erf and Erfc build the factor before the value.
      {K::Log1p,
       "%2 = constant[value=1] : tensor<f64>\n"
       "%3 = add(%2, %0) : tensor<3xf64>\n"
       "%4 = log1p(%0) : tensor<3xf64>\n"
       "%5 = div(%1, %3) : tensor<3xf64>"},
      {K::Expm1,
       "%2 = exp(%0) : tensor<3xf64>\n"
       "%3 = expm1(%0) : tensor<3xf64>\n"
       "%4 = mul(%1, %2) : tensor<3xf64>"},
      {K::Cos,
       "%2 = cos(%0) : tensor<3xf64>\n"
       "%3 = sin(%0) : tensor<3xf64>\n"
       "%4 = mul(%1, %3) : tensor<3xf64>\n"
       "%5 = constant[value=0] : tensor<f64>\n"
       "%6 = sub(%5, %4) : tensor<3xf64>"},
      {K::Tanh,
       "%2 = tanh(%0) : tensor<3xf64>\n"
       "%3 = constant[value=1] : tensor<f64>\n"
       "%4 = mul(%2, %2) : tensor<3xf64>\n"
       "%5 = sub(%3, %4) : tensor<3xf64>\n"
       "%6 = mul(%1, %5) : tensor<3xf64>"},
      {K::Floor,
       "%2 = floor(%0) : tensor<3xf64>\n"
       "%3 = constant[value=1] : tensor<f64>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kind_name(row.kind));
    TensorIr graph;
    const NodeId x = input(graph, "x", {3}, F64);
    const NodeId dx = input(graph, "dx", {3}, F64);
    // The JVP returns the unary node as its value and, except for zero-derivative kinds, a tangent
    // node.
    const UnaryJvp jvp = expect_value(unary_math_jvp(graph, row.kind, x, dx));
    EXPECT_EQ(listing_from(graph, 2), row.appended);
    EXPECT_EQ(std::get<ops::UnaryMath>(graph.nodes()[jvp.value].op).kind, row.kind);
    // Floor gives no tangent, even though its listing still shows the constant its chain appends.
    if (row.kind == K::Floor) {
      EXPECT_EQ(jvp.tangent, std::nullopt);
    } else {
      // For every other row, the tangent is the last node appended.
      EXPECT_EQ(jvp.tangent, std::optional<NodeId>(graph.node_count() - 1));
    }
    expect_well_formed(graph.nodes());
  }
}

TEST(BinaryMathJvp, TermsAndOrder) {
  struct Row {
    const char* label;
    BinaryMathKind kind;
    // Each flag marks a tangent supplied as a scalar constant zero rather than as an input.
    bool constant_da, constant_db;  // a scalar constant zero as the tangent
    std::vector<std::string> appended;
  };
  // The guarded base partial p * x^(p-1) as it appears inside the pow JVP. Its where nodes guard
  // the zero-base case.
  const std::vector<std::string> base_partial = {"constant", "constant", "equal", "less", "where", "where",
                                                 "constant", "sub",      "pow",   "mul",  "where"};
  // The guarded exponent partial x^p * ln x. The less_equal test supplies the x ≤ 0 guard.
  const std::vector<std::string> exponent_partial = {"constant", "constant", "less_equal", "where",
                                                     "pow",      "log",      "mul"};
  const auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // When a tangent is a recognised zero, its whole term is skipped. When both are, the tangent is
  // a single scalar zero.
  const Row rows[] = {
      {"pow, both tangents zero: one scalar zero", BinaryMathKind::Pow, true, true, {"pow", "constant"}},
      {"pow, da zero: the exponent term", BinaryMathKind::Pow, true, false,
       concat({{"pow"}, exponent_partial, {"mul"}})},
      {"pow, db zero: the base term", BinaryMathKind::Pow, false, true,
       concat({{"pow"}, base_partial, {"mul"}})},
      {"pow, both terms and their sum", BinaryMathKind::Pow, false, false,
       concat({{"pow"}, base_partial, {"mul"}, exponent_partial, {"mul", "add"}})},
      {"fmod: da - round((a - y)/b) db",
       BinaryMathKind::Fmod,
       false,
       false,
       {"fmod", "sub", "div", "round", "constant", "sub", "mul", "add"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TensorIr graph;
    const NodeId a = input(graph, "a", {3}, F64);
    const NodeId b = input(graph, "b", {3}, F64);
    // da is -0.0 here. The first row expects one constant only, so a negative zero is also
    // recognised as zero.
    const NodeId da = row.constant_da ? graph.scalar_constant(-0.0) : input(graph, "da", {3}, F64);
    const NodeId db = row.constant_db ? graph.scalar_constant(0.0) : input(graph, "db", {3}, F64);
    const NodeId first = graph.node_count();
    const ValueTangent jvp = expect_value(binary_math_jvp(graph, row.kind, a, da, b, db));
    EXPECT_EQ(appended_names(graph, first), row.appended);
    // In these rows, the primal value is the first node appended, ahead of every tangent term.
    EXPECT_EQ(jvp.value, first);
    EXPECT_EQ(jvp.tangent, graph.node_count() - 1);
    expect_well_formed(graph.nodes());
  }
  // A zero broadcast to a shape is not recognised: both terms are built.
  TensorIr graph;
  const NodeId a = input(graph, "a", {3}, F64);
  const NodeId b = input(graph, "b", {3}, F64);
  // The zero reaches the rule through broadcast_to rather than as a bare ScalarConstant.
  const NodeId zero = *graph.broadcast_to(graph.scalar_constant(0.0), {3});
  const NodeId first = graph.node_count();
  expect_value(binary_math_jvp(graph, BinaryMathKind::Pow, a, zero, b, zero));
  // Ending in add shows both terms were built and summed.
  EXPECT_EQ(appended_names(graph, first).back(), "add");
}

// Unlike the rows above, atan2 emits its two tangent products before the atan2 value node.
TEST(BinaryMathJvp, Atan2BuildsBothTermsBeforeItsValue) {
  TensorIr graph;
  const NodeId a = input(graph, "a", {3}, F64);
  const NodeId b = input(graph, "b", {3}, F64);
  const NodeId da = input(graph, "da", {3}, F64);
  const NodeId db = input(graph, "db", {3}, F64);
  const ValueTangent jvp = expect_value(binary_math_jvp(graph, BinaryMathKind::Atan2, a, da, b, db));
  // Starts after the four inputs a, b, da and db (nodes 0 to 3).
  const std::vector<std::string> names = appended_names(graph, 4);
  ASSERT_GE(names.size(), 4u);
  // The last four nodes are da-term, db-term, value, sum. Everything earlier is shared partial
  // computation.
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"mul", "mul", "atan2", "add"}));
  // The value is the atan2 node, second to last, just before the add.
  EXPECT_EQ(jvp.value, graph.node_count() - 2);
  const auto& sum = std::get<ops::Add>(graph.nodes()[jvp.tangent].op);
  EXPECT_EQ(std::get<ops::Mul>(graph.nodes()[sum.lhs].op).lhs, da);
  EXPECT_EQ(std::get<ops::Mul>(graph.nodes()[sum.rhs].op).lhs, db);
  // Elements: (1, 2) is ordinary, (0, 0) is the origin, and (3, -4) has a² + b² = 25.
  const auto got = value_of(graph, jvp.tangent,
                            inputs({{"a", value({3}, {1, 0, 3})},
                                    {"b", value({3}, {2, 0, -4})},
                                    {"da", value({3}, {1, 1, 0.5})},
                                    {"db", value({3}, {1, 1, 2})}}));
  // (b da - a db) / (a^2 + b^2); both partials are 0 at the origin.
  ASSERT_TRUE(got.has_value()) << got.error();
  const std::vector<double> tangent = ref::read_elements(*got);
  // (2*1 - 1*1)/5 = 0.2. The third element is (-4*0.5 - 3*2)/25 = -8/25 = -0.32.
  EXPECT_NEAR(tangent[0], (2.0 - 1.0) / 5.0, 1e-16);
  EXPECT_EQ(tangent[1], 0.0);
  EXPECT_NEAR(tangent[2], (-4.0 * 0.5 - 3.0 * 2.0) / 25.0, 1e-16);
}

TEST(SharedFactors, PowiAndSqrtDerivatives) {
  TensorIr graph;
  const NodeId x = input(graph, "x", {3}, F64);
  // powi_factor with exponent 3 builds the derivative factor 3 * x² as a constant, a powi of order
  // 2 and their product.
  expect_value(powi_factor(graph, x, 3));
  EXPECT_EQ(listing_from(graph, 1),
            "%1 = constant[value=3] : tensor<f64>\n"
            "%2 = powi(%0, 2) : tensor<3xf64>\n"
            "%3 = mul(%1, %2) : tensor<3xf64>");
  // Given order 4, next_sqrt_derivative emits a SqrtDerivative node of order 5.
  const NodeId next = expect_value(next_sqrt_derivative(graph, x, 4));
  EXPECT_EQ(std::get<ops::SqrtDerivative>(graph.nodes()[next].op).order, 5u);
  // Order UINT32_MAX + 1 cannot fit in u32, so the call fails instead of wrapping.
  expect_error(next_sqrt_derivative(graph, x, UINT32_MAX), "sqrt derivative order overflows u32");
  // 5 = x, the three powi-factor nodes and one SqrtDerivative. The overflowing call appends
  // nothing.
  EXPECT_EQ(graph.node_count(), 5u);
}

TEST(FmodPartial, IsMinusTheRoundedQuotient) {
  TensorIr graph;
  const NodeId x = input(graph, "x", {2}, F64);
  const NodeId y = input(graph, "y", {2}, F64);
  const NodeId r = *graph.fmod(x, y);
  // The y partial is -round((x - r)/y), where r is the fmod result.
  const NodeId partial = expect_value(fmod_y_partial(graph, x, y, r));
  // (7.5 - 1.5)/2 = 3 gives -3, and (-7.5 + 1.5)/2 = -3 gives 3.
  const auto got =
      value_of(graph, partial, inputs({{"x", value({2}, {7.5, -7.5})}, {"y", value({2}, {2.0, 2.0})}}));
  // fmod(7.5, 2) = 1.5 = 7.5 - 3 * 2; fmod(-7.5, 2) = -1.5 = -7.5 + 3 * 2.
  expect_tensor(got, F64, {2}, {-3.0, 3.0});
}

}  // namespace elementwise_rules_test_local
}  // namespace morvex
