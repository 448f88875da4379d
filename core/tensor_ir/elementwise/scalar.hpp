// The scalar meaning of every element-wise operation, written once.
//
// Each operation is a function template over an arithmetic `A`: an object that supplies
// a value type and the primitive operations on it (below). Every evaluator applies these
// templates, never an operation of its own: the host operations, the evaluator's in-place
// shortcuts, constant folding and the fused lane loops, all through `HostArithmetic`.
// The templates never assume that a value is a number (an arithmetic may as well build
// expression texts), so bit manipulation and library calls stay inside an arithmetic.
//
// The descriptors `unary::*` and `binary::*` name the operations; fusion instructions,
// folding and the host operations all use them (graph/op_scalar.hpp maps graph operations to
// them).
//
// An arithmetic `A` provides, as const members:
//   Value                                 the value type
//   constant(double c) -> Value           c as a value
//   add, sub, mul, div(Value, Value)      the IEEE operation, nothing more; an operation
//                                         with one NaN operand returns it quiet, sign
//                                         and payload kept
//   compare(TensorComparison, Value, Value) -> test
//                                         ordered IEEE comparison (NaN: only NotEqual holds)
//   select(test, Value t, Value f)        t where the test holds, else f
//   is_nan(Value) -> test
//   math(UnaryMathKind, Value), math(BinaryMathKind, Value, Value)
//                                         the C library function of the kind
//   round_f32(Value) -> Value             nearest float32 (ties to even), as a value; a NaN
//                                         keeps its sign and leading payload and is quiet
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "support/result.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/shape/dtype.hpp"

// Small scalar functions are inlined into every caller, so that lane loops (also those
// compiled for another instruction set) keep no call per element.
#define MORVEX_SCALAR [[gnu::always_inline]] inline

namespace morvex {

// Nearest float32 with ties to even; magnitudes beyond the float32 range become
// infinities. A NaN keeps its sign and the high bits of its payload and always comes
// out quiet, decided on the raw bits so that no compiler folding can keep a signalling
// NaN alive.
inline float round_to_f32(double value) {
  if (value != value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint32_t>(bits >> 63) << 31;
    const auto payload = static_cast<std::uint32_t>((bits >> 29) & 0x003fffffu);
    return std::bit_cast<float>(sign | 0x7fc00000u | payload);
  }
  return static_cast<float>(value);
}

namespace scalar {

// ---- descriptors ----------------------------------------------------------------------

namespace unary {
struct Cast {};  // the value unchanged: the conversion is the rounding of the store step
struct Math {
  UnaryMathKind kind;
};
struct SqrtDerivative {
  std::uint32_t order;  // order 0 is the square root
};
struct Powi {
  std::uint32_t exponent;
};
}  // namespace unary
using UnaryOp = std::variant<unary::Cast, unary::Math, unary::SqrtDerivative, unary::Powi>;

namespace binary {
struct Add {};
struct Sub {};
struct Mul {};
struct Div {};
struct Greater {};  // 1 or 0 in a float dtype
struct Compare {
  TensorComparison kind;
};
struct Math {
  BinaryMathKind kind;
};
}  // namespace binary
using BinaryOp = std::variant<binary::Add, binary::Sub, binary::Mul, binary::Div, binary::Greater,
                              binary::Compare, binary::Math>;

// A descriptor of a one-operand operation.
template <class Op>
concept UnaryDescriptor = std::is_constructible_v<UnaryOp, Op>;

// ---- the operations ------------------------------------------------------------------
// `apply(a, descriptor, operands...)` is the value of one element. The kind of a
// descriptor may also be given at compile time (`FixedCompare`, `FixedBinaryMath`, see
// `with_fixed_kind`).

template <class A>
using Value = typename A::Value;

template <TensorComparison K>
struct FixedCompare {};
template <BinaryMathKind K>
struct FixedBinaryMath {};

// 1 where the comparison holds, else 0; with a NaN operand only NotEqual holds.
template <class A>
MORVEX_SCALAR Value<A> compare(const A& a, TensorComparison kind, Value<A> x, Value<A> y) {
  return a.select(a.compare(kind, x, y), a.constant(1.0), a.constant(0.0));
}

// on_false where the condition equals 0 (either sign), else on_true (a NaN condition
// included). The chosen value is not rounded.
template <class A>
MORVEX_SCALAR Value<A> select(const A& a, Value<A> condition, Value<A> on_true, Value<A> on_false) {
  return a.select(a.compare(TensorComparison::Equal, condition, a.constant(0.0)), on_false, on_true);
}

template <class A>
MORVEX_SCALAR Value<A> apply(const A&, unary::Cast, Value<A> x) {
  return x;
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, unary::Math op, Value<A> x) {
  return a.math(op.kind, x);
}

// The n-th derivative of the square root is c * x^(0.5 - n), c the product of (0.5 - i)
// for i below n, multiplied up in ascending i in float64. Both are numbers of the
// operation, computed once.
//
// The product overflows after about 170 factors. From then on every further factor
// (0.5 - i with i >= 1: negative, finite, never zero) leaves an infinity infinite and
// only flips its sign, so the loop stops there and the count of the factors still to
// come decides the sign: the bits of the whole product, without up to 2^32 multiplies.
struct SqrtDerivativeFactors {
  double coefficient;
  double power;
};
constexpr SqrtDerivativeFactors sqrt_derivative_factors(std::uint32_t order) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  double coefficient = 1.0;
  for (std::uint32_t i = 0; i < order; ++i) {
    coefficient = coefficient * (0.5 - static_cast<double>(i));
    if (coefficient == kInfinity || coefficient == -kInfinity) {
      if ((order - 1 - i) % 2 == 1) coefficient = -coefficient;
      break;
    }
  }
  return {coefficient, 0.5 - static_cast<double>(order)};
}

// The default quiet NaN, the value of a square root (or its derivatives) below zero.
inline constexpr double kDefaultNan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0000});

// 0 at either zero (also where the true derivative is infinite), the default NaN below
// zero, otherwise c * pow(x, 0.5 - n) (NaN and +inf included).
template <class A>
MORVEX_SCALAR Value<A> sqrt_derivative(const A& a, const SqrtDerivativeFactors& factors, Value<A> x) {
  const Value<A> zero = a.constant(0.0);
  const Value<A> value =
      a.mul(a.constant(factors.coefficient), a.math(BinaryMathKind::Pow, x, a.constant(factors.power)));
  return a.select(a.compare(TensorComparison::Equal, x, zero), zero,
                  a.select(a.compare(TensorComparison::Less, x, zero), a.constant(kDefaultNan), value));
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, unary::SqrtDerivative op, Value<A> x) {
  return sqrt_derivative(a, sqrt_derivative_factors(op.order), x);
}

// x to the power `exponent` by square-and-multiply: r = 1; when the exponent's lowest
// bit is set r = r * x; halve the exponent; stop at zero, else x = x * x. This sequence,
// not the C library's pow, fixes the result bits (exponent 0 gives 1, NaN included).
// Every NaN met on the way carries the payload of x, so the products need no NaN rule.
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, unary::Powi op, Value<A> x) {
  Value<A> result = a.constant(1.0);
  for (std::uint32_t exponent = op.exponent;;) {
    if (exponent & 1u) result = a.mul(result, x);
    exponent >>= 1;
    if (exponent == 0) return result;
    x = a.mul(x, x);
  }
}

// When both operands are NaN the result is the left one's NaN, quieted (sign and payload
// kept). The instruction alone would return the NaN of whichever operand it takes first,
// and the compiler may swap the operands of a commutative operation, so the rule is
// written here: a NaN left operand meets itself. An IEEE operation whose only NaN operand
// is x returns x quieted, so x + x (x * x) is x's NaN whatever the other operand held,
// and with a number on the left the instruction sees at most one NaN. One test and one
// selection per element, which vectorise.
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Add, Value<A> x, Value<A> y) {
  return a.add(x, a.select(a.is_nan(x), x, y));
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Mul, Value<A> x, Value<A> y) {
  return a.mul(x, a.select(a.is_nan(x), x, y));
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Sub, Value<A> x, Value<A> y) {
  return a.sub(x, y);
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Div, Value<A> x, Value<A> y) {
  return a.div(x, y);
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Greater, Value<A> x, Value<A> y) {
  return compare(a, TensorComparison::Greater, x, y);
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Compare op, Value<A> x, Value<A> y) {
  return compare(a, op.kind, x, y);
}
template <class A, TensorComparison K>
MORVEX_SCALAR Value<A> apply(const A& a, FixedCompare<K>, Value<A> x, Value<A> y) {
  return compare(a, K, x, y);
}
template <class A>
MORVEX_SCALAR Value<A> apply(const A& a, binary::Math op, Value<A> x, Value<A> y) {
  return a.math(op.kind, x, y);
}
template <class A, BinaryMathKind K>
MORVEX_SCALAR Value<A> apply(const A& a, FixedBinaryMath<K>, Value<A> x, Value<A> y) {
  return a.math(K, x, y);
}
template <class A>
Value<A> apply(const A& a, const UnaryOp& op, Value<A> x) {
  return std::visit([&](const auto& o) { return apply(a, o, x); }, op);
}
template <class A>
Value<A> apply(const A& a, const BinaryOp& op, Value<A> x, Value<A> y) {
  return std::visit([&](const auto& o) { return apply(a, o, x, y); }, op);
}

// Calls fn with the descriptor, its kind (where it has one) made a compile-time constant,
// so that a loop over elements built inside fn is specialised per kind rather than
// deciding the kind per element. Descriptors without a kind are passed unchanged.
template <class Fn>
decltype(auto) with_fixed_kind(binary::Compare op, Fn&& fn) {
  using C = TensorComparison;
  switch (op.kind) {
    case C::Greater: return fn(FixedCompare<C::Greater>{});
    case C::GreaterEqual: return fn(FixedCompare<C::GreaterEqual>{});
    case C::Less: return fn(FixedCompare<C::Less>{});
    case C::LessEqual: return fn(FixedCompare<C::LessEqual>{});
    case C::Equal: return fn(FixedCompare<C::Equal>{});
    case C::NotEqual: return fn(FixedCompare<C::NotEqual>{});
  }
  MORVEX_UNREACHABLE("unknown comparison kind");
}
template <class Fn>
decltype(auto) with_fixed_kind(binary::Math op, Fn&& fn) {
  using M = BinaryMathKind;
  switch (op.kind) {
    case M::Pow: return fn(FixedBinaryMath<M::Pow>{});
    case M::Atan2: return fn(FixedBinaryMath<M::Atan2>{});
    case M::Fmod: return fn(FixedBinaryMath<M::Fmod>{});
  }
  MORVEX_UNREACHABLE("unknown binary math kind");
}
template <class Op, class Fn>
  requires(!std::is_same_v<Op, binary::Compare> && !std::is_same_v<Op, binary::Math>)
decltype(auto) with_fixed_kind(Op op, Fn&& fn) {
  return fn(op);
}

// ---- conversions of the store step ----------------------------------------------------

template <class A>
MORVEX_SCALAR Value<A> to_f32(const A& a, Value<A> x) {
  return a.round_f32(x);
}
// 1 for every value unequal to 0 (NaN included), 0 for both zeros.
template <class A>
MORVEX_SCALAR Value<A> to_bool(const A& a, Value<A> x) {
  return compare(a, TensorComparison::NotEqual, x, a.constant(0.0));
}
// The value as a node of `dtype` holds it.
template <class A>
MORVEX_SCALAR Value<A> round_to(const A& a, TensorDType dtype, Value<A> x) {
  switch (dtype) {
    case TensorDType::F32: return to_f32(a, x);
    case TensorDType::F64: return x;
    case TensorDType::Bool: return to_bool(a, x);
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// ---- the host arithmetic ------------------------------------------------------------------

// The C library functions of the kinds, in declaration order; `Round` is rint, which
// rounds halves to even in the default rounding mode.
inline constexpr std::array<double (*)(double), kUnaryMathKindCount> kHostUnaryMath{
    ::exp,  ::log,  ::log1p, ::expm1, ::erf,   ::erfc,  ::sin,   ::cos,
    ::tanh, ::tan,  ::asin,  ::acos,  ::atan,  ::sinh,  ::cosh,  ::asinh,
    ::acosh, ::atanh, ::log2, ::log10, ::cbrt, ::floor, ::ceil, ::rint,
};
inline constexpr std::array<double (*)(double, double), kind_count<BinaryMathKind>()> kHostBinaryMath{
    ::pow, ::atan2, ::fmod};

// Values are machine numbers of type T (double, or float); library functions are called
// in float64 and rounded to T.
template <class T>
struct HostArithmetic {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);
  using Value = T;

  MORVEX_SCALAR static T narrow(double x) {
    if constexpr (std::is_same_v<T, double>) {
      return x;
    } else {
      return round_to_f32(x);
    }
  }

  MORVEX_SCALAR T constant(double c) const { return narrow(c); }
  MORVEX_SCALAR T add(T x, T y) const { return x + y; }
  MORVEX_SCALAR T sub(T x, T y) const { return x - y; }
  MORVEX_SCALAR T mul(T x, T y) const { return x * y; }
  MORVEX_SCALAR T div(T x, T y) const { return x / y; }
  MORVEX_SCALAR bool compare(TensorComparison kind, T x, T y) const {
    switch (kind) {
      case TensorComparison::Greater: return x > y;
      case TensorComparison::GreaterEqual: return x >= y;
      case TensorComparison::Less: return x < y;
      case TensorComparison::LessEqual: return x <= y;
      case TensorComparison::Equal: return x == y;
      case TensorComparison::NotEqual: return x != y;
    }
    MORVEX_UNREACHABLE("unknown comparison kind");
  }
  MORVEX_SCALAR T select(bool p, T on_true, T on_false) const { return p ? on_true : on_false; }
  // Not x != x: on a float32 element widened to float64 the compiler would test the
  // float32 instead, sink the other operand's widening into a branch and no longer
  // vectorise the loop.
  MORVEX_SCALAR bool is_nan(T x) const { return __builtin_isunordered(x, x); }
  MORVEX_SCALAR T math(UnaryMathKind kind, T x) const {
    return narrow(kHostUnaryMath[static_cast<std::size_t>(kind)](static_cast<double>(x)));
  }
  MORVEX_SCALAR T math(BinaryMathKind kind, T x, T y) const {
    return narrow(kHostBinaryMath[static_cast<std::size_t>(kind)](static_cast<double>(x), static_cast<double>(y)));
  }
  MORVEX_SCALAR T round_f32(T x) const {
    if constexpr (std::is_same_v<T, double>) {
      return static_cast<double>(round_to_f32(x));
    } else {
      return x;
    }
  }
};

using HostF64 = HostArithmetic<double>;
using HostF32 = HostArithmetic<float>;
inline constexpr HostF64 kHostF64{};
inline constexpr HostF32 kHostF32{};

// ---- the arithmetic of lane loops -----------------------------------------------------

// `round_to_f32`, written so that a loop of it vectorises. The x86 conversion instruction
// does exactly that rounding (a signalling NaN is quieted, then the payload truncated,
// sign kept), so there the plain conversion serves; elsewhere the bitwise rule is spelled
// out.
MORVEX_SCALAR float lane_round_to_f32(double x) {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<float>(x);
#else
  return round_to_f32(x);
#endif
}

// A float32 as every other road reads it, through float64: the value itself, a
// signalling NaN made quiet (sign and payload kept). Written on the bits so that no
// compiler folding of the conversion pair float -> double -> float can skip it, and so
// that a loop of it vectorises.
MORVEX_SCALAR float lane_quieted_f32(float x) {
  const std::uint32_t quiet = x != x ? 0x0040'0000u : 0u;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) | quiet);
}

// The host float64 arithmetic of loops over many lanes (fused steps, eager lane kernels):
// `HostF64` with the float32 rounding of `lane_round_to_f32`, the same bits.
struct LaneF64 : HostF64 {
  MORVEX_SCALAR double round_f32(double x) const { return static_cast<double>(lane_round_to_f32(x)); }
};
inline constexpr LaneF64 kLaneF64{};

// The arithmetic of loops over lanes of value type V: float64 lanes, or float32 lanes
// where a loop computes in float32 (only where float32 arithmetic gives the bits of the
// float64 result rounded once).
template <class V>
constexpr const auto& lane_arithmetic() {
  if constexpr (std::is_same_v<V, float>) {
    return kHostF32;
  } else {
    return kLaneF64;
  }
}

// A lane's value as an element of type E: unchanged, a float64 rounded to float32
// (`lane_round_to_f32`), a float32 widened exactly, or 1 for every value unequal to 0
// (NaN included).
template <class E, class V>
MORVEX_SCALAR E lane_stored(V x) {
  if constexpr (std::is_same_v<E, V>) {
    return x;
  } else if constexpr (std::is_same_v<E, float>) {
    return lane_round_to_f32(x);
  } else if constexpr (std::is_same_v<E, double>) {
    return static_cast<double>(x);
  } else {
    static_assert(std::is_same_v<E, std::uint8_t>);
    return static_cast<std::uint8_t>(to_bool(lane_arithmetic<V>(), x));
  }
}

}  // namespace scalar

// The value of `kind` at one float64 operand for constant folding, or nothing where the
// node is better left to run time: the logarithm of 0, of a negative number or of NaN.
std::optional<double> fold_scalar(UnaryMathKind kind, double x);

}  // namespace morvex
