/*
 * Tests adam_element against two arithmetics. TextArith records each bound statement as text, so
 * the exact operations, their order and their grouping can be compared. F64Arith runs on values
 * picked so that every step is exact, which allows exact comparisons of results. The remaining
 * tests cover infinite and NaN inputs, and the division_by_zero flag: it is set by a zero divisor,
 * left alone by a NaN divisor, and never cleared by a run.
 */
#include "tensor_ir/optimizer/adam_element.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvex::device_optimizer {
namespace adam_element_test_local {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An arithmetic over expression texts that records bound names as statements, as a
// source emitter would: it shows the exact operations, their order and grouping.
struct TextArith {
  using Value = std::string;
  // Statements collect here in the order adam_element binds them; the test compares the whole
  // string, so a reordered or extra step fails it.
  std::string body;

  // Each binary operation wraps its result in parentheses, so the grouping is visible: add("a",
  // "b") gives "(a + b)".
  std::string add(const std::string& a, const std::string& b) { return "(" + a + " + " + b + ")"; }
  std::string sub(const std::string& a, const std::string& b) { return "(" + a + " - " + b + ")"; }
  std::string mul(const std::string& a, const std::string& b) { return "(" + a + " * " + b + ")"; }
  std::string div(const std::string& a, const std::string& b) { return "(" + a + " / " + b + ")"; }
  std::string sqrt(const std::string& a) { return "sqrt(" + a + ")"; }
  // The statement goes into body, and only the name comes back, so later expressions read "first"
  // rather than repeating its expression.
  std::string bind(const char* name, const std::string& a) {
    body += std::string(name) + " = " + a + ";\n";
    return name;
  }
  // The guarded assignment is recorded as a statement, and the returned expression is only the
  // target's name.
  std::string when_nonzero(const std::string& c, const std::string& target, const std::string& a) {
    body += "if (" + c + " != 0) " + target + " = " + a + ";\n";
    return target;
  }
};

// Each field holds its own name, in the aggregate's field order, so the expected text shows which
// coefficient lands at which step.
AdamCoefficients<std::string> named_coefficients() {
  return {"learning_rate", "beta1",       "beta2",       "one_minus_beta1", "one_minus_beta2",
          "epsilon",       "correction1", "correction2", "weight_decay"};
}

TEST(AdamElement, OperationOrderAndGrouping) {
  TextArith arith;
  const AdamStep<std::string> step = adam_element(arith, named_coefficients(), "p", "g", "m", "v");
  EXPECT_EQ(arith.body,
            "first = ((m * beta1) + (g * one_minus_beta1));\n"
            "second = ((v * beta2) + ((g * g) * one_minus_beta2));\n"
            "delta = ((first / correction1) / (sqrt((second / correction2)) + epsilon));\n"
            "if (weight_decay != 0) delta = (delta + (weight_decay * p));\n");
  // The parameter is never bound, so it comes back as a whole expression rather than a name.
  EXPECT_EQ(step.parameter, "(p - (delta * learning_rate))");
  EXPECT_EQ(step.first, "first");
  EXPECT_EQ(step.second, "second");
}

// Values chosen so that every operation is exact: m' = 1, v' = 1, delta = 2 / 2 = 1.
AdamCoefficients<double> exact_coefficients(double weight_decay) {
  // Traced with p = 1, g = 2, m = v = 0: m' = 2 * 0.5 = 1, v' = 4 * 0.25 = 1, and delta = (1 /
  // 0.5) / (sqrt(1 / 0.25) + 0) = 2 / 2. The parameter is then 1 - 1 * 0.25 = 0.75.
  return {0.25, 0.5, 0.75, 0.5, 0.25, 0.0, 0.5, 0.25, weight_decay};
}

TEST(AdamElement, HostValues) {
  F64Arith arith;
  const AdamStep<double> adam = adam_element(arith, exact_coefficients(0.0), 1.0, 2.0, 0.0, 0.0);
  EXPECT_EQ(adam.first, 1.0);
  EXPECT_EQ(adam.second, 1.0);
  EXPECT_EQ(adam.parameter, 0.75);
  const AdamStep<double> adamw = adam_element(arith, exact_coefficients(0.5), 1.0, 2.0, 0.0, 0.0);
  // With decay 0.5, delta becomes 1 + 0.5 * 1 = 1.5, so the parameter is 1 - 1.5 * 0.25 = 0.625.
  EXPECT_EQ(adamw.parameter, 1.0 - (1.0 + 0.5 * 1.0) * 0.25);
  EXPECT_FALSE(arith.division_by_zero);
}

TEST(AdamElement, ZeroDecayKeepsAnInfiniteParameter) {
  F64Arith arith;
  // With zero decay the guarded add is skipped, and inf - 1 * 0.25 stays inf. With decay 0.01,
  // delta becomes inf, and inf - inf * 0.25 is NaN.
  EXPECT_EQ(adam_element(arith, exact_coefficients(0.0), kInf, 2.0, 0.0, 0.0).parameter, kInf);
  EXPECT_TRUE(std::isnan(adam_element(arith, exact_coefficients(0.01), kInf, 2.0, 0.0, 0.0).parameter));
  // A NaN decay takes the decay form.
  EXPECT_TRUE(std::isnan(adam_element(arith, exact_coefficients(kNaN), 1.0, 2.0, 0.0, 0.0).parameter));
}

TEST(AdamElement, ZeroGradientMovesOnlyByTheDecay) {
  F64Arith arith;
  AdamCoefficients<double> c = exact_coefficients(0.5);
  c.epsilon = 1e-8;
  // With g = 0 both moments stay 0, so delta is 0 / (0 + 1e-8) = 0 before decay. The decay adds
  // 0.5 * 2 = 1, giving 2 - 1 * 0.25 = 1.75; a nonzero epsilon keeps the denominator from being
  // zero.
  EXPECT_EQ(adam_element(arith, c, 2.0, 0.0, 0.0, 0.0).parameter, 2.0 - (0.5 * 2.0) * 0.25);
  EXPECT_FALSE(arith.division_by_zero);
}

TEST(AdamElement, ZeroDivisorsSetTheFlagAndFlowOn) {
  {
    // Epsilon 0 with a zero gradient and second moment: the denominator is 0.
    F64Arith arith;
    // Here first = 0 and sqrt(0 / 0.25) + 0 = 0, so delta is 0 / 0, which is NaN.
    const AdamStep<double> step = adam_element(arith, exact_coefficients(0.0), 1.0, 0.0, 0.0, 0.0);
    EXPECT_TRUE(arith.division_by_zero);
    EXPECT_TRUE(std::isnan(step.parameter));
  }
  {
    F64Arith arith;
    AdamCoefficients<double> c = exact_coefficients(0.0);
    // Negative zero compares equal to zero, so it sets the flag. first / -0 = 1 / -0 = -inf, the
    // denominator is 2, and 1 - (-inf * 0.25) is +inf.
    c.correction1 = -0.0;
    const AdamStep<double> step = adam_element(arith, c, 1.0, 2.0, 0.0, 0.0);
    EXPECT_TRUE(arith.division_by_zero);
    EXPECT_EQ(step.parameter, kInf);  // first / -0 = -inf, subtracted
    EXPECT_EQ(step.first, 1.0);
  }
  {
    // A NaN divisor is not zero.
    F64Arith arith;
    AdamCoefficients<double> c = exact_coefficients(0.0);
    // NaN != 0 holds, so the flag stays clear, but second / NaN carries NaN into the parameter.
    c.correction2 = kNaN;
    EXPECT_TRUE(std::isnan(adam_element(arith, c, 1.0, 2.0, 0.0, 0.0).parameter));
    EXPECT_FALSE(arith.division_by_zero);
  }
}

TEST(AdamElement, TheFlagIsNeverCleared) {
  F64Arith arith;
  // The flag is raised by hand before a run that has no zero divisor, so it can only be the run
  // that would have cleared it.
  arith.division_by_zero = true;
  adam_element(arith, exact_coefficients(0.0), 1.0, 2.0, 0.0, 0.0);
  EXPECT_TRUE(arith.division_by_zero);
}

}  // namespace adam_element_test_local
}  // namespace morvex::device_optimizer
