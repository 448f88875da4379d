/*
 * Maps each unary and binary math kind to whether it runs in the element-wise kernel and to its C
 * library function, and folds one unary kind at a constant. The apply functions look the function
 * up on each call, while unary_function and binary_function return the pointer once for a loop to
 * call per element.
 */
#include "tensor_ir/elementwise.hpp"

#include <array>
#include <cmath>

#include "support/result.hpp"

namespace morvex {

namespace {
// Keeps only the third entry of each listed kind, so each array holds one flag per kind, read by
// the kind's enum value; the list must follow the enum's order.
#define MORVEX_KERNEL_COLUMN(name, printed, in_kernel) in_kernel,
constexpr bool kUnaryInKernel[] = {MORVEX_UNARY_MATH_KINDS(MORVEX_KERNEL_COLUMN)};
constexpr bool kBinaryInKernel[] = {MORVEX_BINARY_MATH_KINDS(MORVEX_KERNEL_COLUMN)};
#undef MORVEX_KERNEL_COLUMN

// In declaration order; `Round` is rint, which rounds halves to even in the default
// rounding mode.
constexpr std::array<double (*)(double), kUnaryMathKindCount> kUnaryFunctions{
    ::exp,  ::log,  ::log1p, ::expm1, ::erf,   ::erfc,  ::sin,   ::cos,
    ::tanh, ::tan,  ::asin,  ::acos,  ::atan,  ::sinh,  ::cosh,  ::asinh,
    ::acosh, ::atanh, ::log2, ::log10, ::cbrt, ::floor, ::ceil, ::rint,
};
}  // namespace

bool in_elementwise_kernel(UnaryMathKind kind) { return kUnaryInKernel[static_cast<std::size_t>(kind)]; }
bool in_elementwise_kernel(BinaryMathKind kind) { return kBinaryInKernel[static_cast<std::size_t>(kind)]; }

std::optional<double> fold_scalar(UnaryMathKind kind, double x) {
  // !(x > 0.0) also holds for NaN, so log of -1, 0 or NaN stays unfolded; every other kind folds,
  // NaN input included.
  if (kind == UnaryMathKind::Log && !(x > 0.0)) return std::nullopt;
  return elementwise::apply_unary(kind, x);
}

namespace elementwise {

double fmod(double a, double b) { return std::fmod(a, b); }

double apply_unary(UnaryMathKind kind, double x) { return unary_function(kind)(x); }

double apply_binary(BinaryMathKind kind, double lhs, double rhs) {
  return binary_function(kind)(lhs, rhs);
}

// The kind's enum value is the index, so the table must keep the order of UnaryMathKind.
UnaryFunction unary_function(UnaryMathKind kind) {
  return kUnaryFunctions[static_cast<std::size_t>(kind)];
}

BinaryFunction binary_function(BinaryMathKind kind) {
  switch (kind) {
    case BinaryMathKind::Pow: return ::pow;
    case BinaryMathKind::Atan2: return ::atan2;
    case BinaryMathKind::Fmod: return fmod;
  }
  // Reached only by a value outside the three enumerators.
  MORVEX_ASSERT(false, "unknown binary math kind");
  __builtin_unreachable();
}

}  // namespace elementwise

}  // namespace morvex
