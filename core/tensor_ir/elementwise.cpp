#include "tensor_ir/elementwise.hpp"

#include <array>
#include <cmath>

namespace morvex {

namespace {
struct UnaryEntry {
  std::string_view name;
  std::string_view debug_name;
  double (*function)(double);
};

// In declaration order; `Round` is rint, which rounds halves to even in the default
// rounding mode.
constexpr std::array<UnaryEntry, kUnaryMathKindCount> kUnaryTable{{
    {"exp", "Exp", ::exp},           {"log", "Log", ::log},
    {"log1p", "Log1p", ::log1p},     {"expm1", "Expm1", ::expm1},
    {"erf", "Erf", ::erf},           {"erfc", "Erfc", ::erfc},
    {"sin", "Sin", ::sin},           {"cos", "Cos", ::cos},
    {"tanh", "Tanh", ::tanh},        {"tan", "Tan", ::tan},
    {"arcsin", "Arcsin", ::asin},    {"arccos", "Arccos", ::acos},
    {"arctan", "Arctan", ::atan},    {"sinh", "Sinh", ::sinh},
    {"cosh", "Cosh", ::cosh},        {"arcsinh", "Arcsinh", ::asinh},
    {"arccosh", "Arccosh", ::acosh}, {"arctanh", "Arctanh", ::atanh},
    {"log2", "Log2", ::log2},        {"log10", "Log10", ::log10},
    {"cbrt", "Cbrt", ::cbrt},        {"floor", "Floor", ::floor},
    {"ceil", "Ceil", ::ceil},        {"round", "Round", ::rint},
}};

constexpr std::array<std::string_view, 6> kComparisonNames{
    "greater", "greater_equal", "less", "less_equal", "equal", "not_equal"};
constexpr std::array<std::string_view, 6> kComparisonDebugNames{
    "Greater", "GreaterEqual", "Less", "LessEqual", "Equal", "NotEqual"};
constexpr std::array<std::string_view, 3> kBinaryNames{"pow", "atan2", "fmod"};
constexpr std::array<std::string_view, 3> kBinaryDebugNames{"Pow", "Atan2", "Fmod"};
}  // namespace

std::string_view kind_name(TensorComparison kind) {
  return kComparisonNames[static_cast<std::size_t>(kind)];
}
std::string_view kind_name(UnaryMathKind kind) {
  return kUnaryTable[static_cast<std::size_t>(kind)].name;
}
std::string_view kind_name(BinaryMathKind kind) {
  return kBinaryNames[static_cast<std::size_t>(kind)];
}
std::string_view kind_debug_name(TensorComparison kind) {
  return kComparisonDebugNames[static_cast<std::size_t>(kind)];
}
std::string_view kind_debug_name(UnaryMathKind kind) {
  return kUnaryTable[static_cast<std::size_t>(kind)].debug_name;
}
std::string_view kind_debug_name(BinaryMathKind kind) {
  return kBinaryDebugNames[static_cast<std::size_t>(kind)];
}

std::optional<double> fold_scalar(UnaryMathKind kind, double x) {
  if (kind == UnaryMathKind::Log && !(x > 0.0)) return std::nullopt;
  return elementwise::apply_unary(kind, x);
}

namespace elementwise {

double fmod(double a, double b) { return std::fmod(a, b); }

double apply_unary(UnaryMathKind kind, double x) { return unary_function(kind)(x); }

double apply_binary(BinaryMathKind kind, double lhs, double rhs) {
  return binary_function(kind)(lhs, rhs);
}

UnaryFunction unary_function(UnaryMathKind kind) {
  return kUnaryTable[static_cast<std::size_t>(kind)].function;
}

BinaryFunction binary_function(BinaryMathKind kind) {
  switch (kind) {
    case BinaryMathKind::Pow: return ::pow;
    case BinaryMathKind::Atan2: return ::atan2;
    case BinaryMathKind::Fmod: return fmod;
  }
  __builtin_unreachable();
}

}  // namespace elementwise

}  // namespace morvex
