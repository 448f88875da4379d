// Element-wise operation kinds.
//
// The printed names are shared by the IR listing, the Python layer and the CUDA
// generator; what each kind computes is written once in elementwise/scalar.hpp.
#pragma once

#include <string_view>

#include "support/kind_list.hpp"

namespace morvex {

// Comparison kinds: variant, printed name.
#define MORVEX_COMPARISON_KINDS(X)       \
  X(Greater, "greater")                  \
  X(GreaterEqual, "greater_equal")       \
  X(Less, "less")                        \
  X(LessEqual, "less_equal")             \
  X(Equal, "equal")                      \
  X(NotEqual, "not_equal")
MORVEX_DEFINE_KIND(TensorComparison, MORVEX_COMPARISON_KINDS)

// Unary math kinds: variant, printed name, and whether the whole-program element-wise
// kernel supports the kind (the logarithms, expm1 and the error functions it does not).
#define MORVEX_UNARY_MATH_KINDS(X) \
  X(Exp, "exp", true)              \
  X(Log, "log", false)             \
  X(Log1p, "log1p", false)         \
  X(Expm1, "expm1", false)         \
  X(Erf, "erf", false)             \
  X(Erfc, "erfc", false)           \
  X(Sin, "sin", true)              \
  X(Cos, "cos", true)              \
  X(Tanh, "tanh", true)            \
  X(Tan, "tan", true)              \
  X(Arcsin, "arcsin", true)        \
  X(Arccos, "arccos", true)        \
  X(Arctan, "arctan", true)        \
  X(Sinh, "sinh", true)            \
  X(Cosh, "cosh", true)            \
  X(Arcsinh, "arcsinh", true)      \
  X(Arccosh, "arccosh", true)      \
  X(Arctanh, "arctanh", true)      \
  X(Log2, "log2", true)            \
  X(Log10, "log10", true)          \
  X(Cbrt, "cbrt", true)            \
  X(Floor, "floor", true)          \
  X(Ceil, "ceil", true)            \
  X(Round, "round", true)
MORVEX_DEFINE_KIND(UnaryMathKind, MORVEX_UNARY_MATH_KINDS)
inline constexpr int kUnaryMathKindCount = static_cast<int>(kind_count<UnaryMathKind>());

// Binary math kinds: variant, printed name, supported by the whole-program element-wise
// kernel.
#define MORVEX_BINARY_MATH_KINDS(X) \
  X(Pow, "pow", true)               \
  X(Atan2, "atan2", false)          \
  X(Fmod, "fmod", true)
MORVEX_DEFINE_KIND(BinaryMathKind, MORVEX_BINARY_MATH_KINDS)

// Whether the whole-program element-wise kernel (see `elementwise_output_flag`) can
// compute the kind.
bool in_elementwise_kernel(UnaryMathKind kind);
bool in_elementwise_kernel(BinaryMathKind kind);

}  // namespace morvex
