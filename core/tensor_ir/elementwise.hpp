// Element-wise operation kinds and their host functions.
//
// The printed names are shared by the IR listing, the Python layer and the CUDA
// generator; the host functions are those of the C math library, looked up by kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvex {

enum class TensorComparison : std::uint8_t {
  Greater,
  GreaterEqual,
  Less,
  LessEqual,
  Equal,
  NotEqual,
};

enum class UnaryMathKind : std::uint8_t {
  Exp,
  Log,
  Log1p,
  Expm1,
  Erf,
  Erfc,
  Sin,
  Cos,
  Tanh,
  Tan,
  Arcsin,
  Arccos,
  Arctan,
  Sinh,
  Cosh,
  Arcsinh,
  Arccosh,
  Arctanh,
  Log2,
  Log10,
  Cbrt,
  Floor,
  Ceil,
  Round,
};
inline constexpr int kUnaryMathKindCount = 24;

enum class BinaryMathKind : std::uint8_t { Pow, Atan2, Fmod };

// Printed names: "greater" ... "not_equal", "exp" ... "round", "pow", "atan2", "fmod".
std::string_view kind_name(TensorComparison kind);
std::string_view kind_name(UnaryMathKind kind);
std::string_view kind_name(BinaryMathKind kind);

// Variant names ("GreaterEqual", "Arcsin", "Atan2"), the debug form.
std::string_view kind_debug_name(TensorComparison kind);
std::string_view kind_debug_name(UnaryMathKind kind);
std::string_view kind_debug_name(BinaryMathKind kind);

// The value of `kind` at one float64 operand for constant folding, or nothing where the
// node is better left to run time: the logarithm of 0, of a negative number or of NaN.
std::optional<double> fold_scalar(UnaryMathKind kind, double x);

namespace elementwise {

// The C library's fmod: remainder of the truncated quotient, with the sign of `a`.
double fmod(double a, double b);

// x to the power `exponent` by square-and-multiply: r = 1; when the exponent's lowest
// bit is set r = r * x; halve the exponent; stop at zero, else x = x * x. This sequence,
// not the C library's pow, fixes the result bits (exponent 0 gives 1, NaN included).
inline double powi(double x, std::uint32_t exponent) {
  double result = 1.0;
  for (;;) {
    if (exponent & 1u) result = result * x;
    exponent >>= 1;
    if (exponent == 0) return result;
    x = x * x;
  }
}

// The host function of a kind applied to one float64 value.
double apply_unary(UnaryMathKind kind, double x);
double apply_binary(BinaryMathKind kind, double lhs, double rhs);

// The same host functions as plain function pointers, for loops that pick the function
// once and call it per element.
using UnaryFunction = double (*)(double);
using BinaryFunction = double (*)(double, double);
UnaryFunction unary_function(UnaryMathKind kind);
BinaryFunction binary_function(BinaryMathKind kind);

}  // namespace elementwise

}  // namespace morvex
