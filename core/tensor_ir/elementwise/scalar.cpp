/*
 * Folds a unary kind at one float64 constant, except a logarithm at zero, below zero or at NaN.
 */
#include "tensor_ir/elementwise/scalar.hpp"

namespace morvex {

std::optional<double> fold_scalar(UnaryMathKind kind, double x) {
  if (kind == UnaryMathKind::Log && !(x > 0.0)) return std::nullopt;
  return scalar::apply(scalar::kHostF64, scalar::unary::Math{kind}, x);
}

}  // namespace morvex
