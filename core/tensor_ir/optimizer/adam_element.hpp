// The Adam/AdamW update of one element, written once over an arithmetic.
//
// `adam_element` spells the formula as calls on an arithmetic `A` (add, sub, mul, div,
// sqrt, bind, when_nonzero), so the host update of eager tensors (with `F64Arith`, one
// rounded float64 operation per call) and any emitter of device source apply the same
// operations in the same order and grouping. The coefficients are filled by the caller;
// the formula never derives one from another.
#pragma once

#include <cmath>

namespace morvex::device_optimizer {

// The nine coefficients of one Adam or AdamW step, in their fixed order. The caller
// computes one_minus_beta1 = 1 - beta1, one_minus_beta2 = 1 - beta2 and the two bias
// corrections of the current step.
template <class V>
struct AdamCoefficients {
  V learning_rate;
  V beta1;
  V beta2;
  V one_minus_beta1;
  V one_minus_beta2;
  V epsilon;
  V correction1;
  V correction2;
  V weight_decay;
};

template <class V>
struct AdamStep {
  V parameter;
  V first;
  V second;
};

// Host arithmetic: each operation is one IEEE float64 operation. A division by +0 or -0
// sets `division_by_zero` (never cleared here; a NaN divisor does not set it) and still
// returns the IEEE quotient.
struct F64Arith {
  using Value = double;
  bool division_by_zero = false;

  double add(double a, double b) { return a + b; }
  double sub(double a, double b) { return a - b; }
  double mul(double a, double b) { return a * b; }
  double div(double a, double b) {
    if (b == 0.0) division_by_zero = true;
    return a / b;
  }
  double sqrt(double a) { return std::sqrt(a); }
  double bind(const char*, double a) { return a; }
  // a where c is unequal to zero (NaN included), else target.
  double when_nonzero(double c, double target, double a) { return c != 0.0 ? a : target; }
};

// One element: the moments first, then the step divided by the bias corrections, the
// decoupled decay (with the parameter before the update) only for a nonzero decay, so
// that a zero decay keeps the plain Adam expression (no 0 * inf for an infinite
// parameter), and the parameter last.
template <class A>
AdamStep<typename A::Value> adam_element(A& arith, const AdamCoefficients<typename A::Value>& c,
                                         typename A::Value parameter, typename A::Value gradient,
                                         typename A::Value first, typename A::Value second) {
  auto new_first =
      arith.bind("first", arith.add(arith.mul(first, c.beta1), arith.mul(gradient, c.one_minus_beta1)));
  auto new_second = arith.bind(
      "second",
      arith.add(arith.mul(second, c.beta2), arith.mul(arith.mul(gradient, gradient), c.one_minus_beta2)));
  auto delta =
      arith.bind("delta", arith.div(arith.div(new_first, c.correction1),
                                    arith.add(arith.sqrt(arith.div(new_second, c.correction2)), c.epsilon)));
  delta = arith.when_nonzero(c.weight_decay, delta, arith.add(delta, arith.mul(c.weight_decay, parameter)));
  auto new_parameter = arith.sub(parameter, arith.mul(delta, c.learning_rate));
  return {new_parameter, new_first, new_second};
}

}  // namespace morvex::device_optimizer
