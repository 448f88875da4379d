// Truncated Taylor numbers in two infinitesimal directions, the arithmetic of the
// Cholesky jet evaluator (internal to the module).
//
// A jet v + d e1 + e e2 + h e1 e2 (e1^2 = e2^2 = 0) carries a value and its first and
// mixed second derivatives through the factorisation. Every operation is written once
// over a lane type L: a machine number of the working dtype (double or float, whose own
// arithmetic rounds after every operation exactly as float64 arithmetic followed by
// rounding to the dtype would), a GCC vector of them (lanes never combine, so each lane
// computes what the scalar computes), or `BoolValue`, whose operations round to 0 or 1.
//
// A jet of C parts keeps the leading components only: C = 1 the value, C = 2 the value
// and the first direction, C = 4 all four. No component depends on a later one, so a
// shorter jet computes the same bits in the components it keeps.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tensor_ir/elementwise/scalar.hpp"

#define MORVEX_JET_INLINE inline __attribute__((always_inline))

namespace morvex::cholesky {

// An element of a bool working dtype: each operation is computed in float64 and its
// result rounded to 1 (any non-zero value, NaN included) or 0; negation changes the sign
// only, as it does for the float dtypes.
struct BoolValue {
  double value;

  static MORVEX_JET_INLINE BoolValue rounded(double x) { return {x != 0.0 ? 1.0 : 0.0}; }
  friend MORVEX_JET_INLINE BoolValue operator+(BoolValue a, BoolValue b) { return rounded(a.value + b.value); }
  friend MORVEX_JET_INLINE BoolValue operator-(BoolValue a, BoolValue b) { return rounded(a.value - b.value); }
  friend MORVEX_JET_INLINE BoolValue operator*(BoolValue a, BoolValue b) { return rounded(a.value * b.value); }
  friend MORVEX_JET_INLINE BoolValue operator/(BoolValue a, BoolValue b) { return rounded(a.value / b.value); }
  friend MORVEX_JET_INLINE BoolValue operator-(BoolValue a) { return {-a.value}; }
};

// The working dtype's element type T: `widen` reads one as float64, `narrow` is the
// dtype's rounding of a float64 result, `raw` keeps a float64 value as it is (a NaN).
template <class T>
struct Element;
template <>
struct Element<double> {
  static MORVEX_JET_INLINE double widen(double x) { return x; }
  static MORVEX_JET_INLINE double narrow(double x) { return x; }
  static MORVEX_JET_INLINE double raw(double x) { return x; }
};
template <>
struct Element<float> {
  static MORVEX_JET_INLINE double widen(float x) { return x; }
  static MORVEX_JET_INLINE float narrow(double x) { return round_to_f32(x); }
  static MORVEX_JET_INLINE float raw(double x) { return round_to_f32(x); }
};
template <>
struct Element<BoolValue> {
  static MORVEX_JET_INLINE double widen(BoolValue x) { return x.value; }
  static MORVEX_JET_INLINE BoolValue narrow(double x) { return BoolValue::rounded(x); }
  static MORVEX_JET_INLINE BoolValue raw(double x) { return {x}; }
};

// The components v, d, e, h, truncated to the first C.
template <class L, int C>
struct Jet {
  static_assert(C == 1 || C == 2 || C == 4, "a jet keeps 1, 2 or 4 components");
  L part[C];
};

// Component by component, left to right.
template <class L, int C>
MORVEX_JET_INLINE Jet<L, C> sum(const Jet<L, C>& a, const Jet<L, C>& b) {
  Jet<L, C> out;
  for (int c = 0; c < C; ++c) out.part[c] = a.part[c] + b.part[c];
  return out;
}

template <class L, int C>
MORVEX_JET_INLINE Jet<L, C> difference(const Jet<L, C>& a, const Jet<L, C>& b) {
  Jet<L, C> out;
  for (int c = 0; c < C; ++c) out.part[c] = a.part[c] - b.part[c];
  return out;
}

// Every component changes sign, exactly.
template <class L, int C>
MORVEX_JET_INLINE Jet<L, C> negated(const Jet<L, C>& a) {
  Jet<L, C> out;
  for (int c = 0; c < C; ++c) out.part[c] = -a.part[c];
  return out;
}

// a * b, the operand order of every sum as written; the callers name which factor is a.
template <class L, int C>
MORVEX_JET_INLINE Jet<L, C> product(const Jet<L, C>& a, const Jet<L, C>& b) {
  Jet<L, C> p;
  p.part[0] = a.part[0] * b.part[0];
  if constexpr (C >= 2) p.part[1] = a.part[1] * b.part[0] + a.part[0] * b.part[1];
  if constexpr (C == 4) {
    p.part[2] = a.part[2] * b.part[0] + a.part[0] * b.part[2];
    p.part[3] = ((a.part[3] * b.part[0] + a.part[1] * b.part[2]) + a.part[2] * b.part[1]) + a.part[0] * b.part[3];
  }
  return p;
}

// a / b: the value first, each derivative from the quotient's earlier components.
template <class L, int C>
MORVEX_JET_INLINE Jet<L, C> quotient(const Jet<L, C>& a, const Jet<L, C>& b) {
  Jet<L, C> q;
  q.part[0] = a.part[0] / b.part[0];
  if constexpr (C >= 2) q.part[1] = (a.part[1] - q.part[0] * b.part[1]) / b.part[0];
  if constexpr (C == 4) {
    q.part[2] = (a.part[2] - q.part[0] * b.part[2]) / b.part[0];
    q.part[3] = (((a.part[3] - q.part[1] * b.part[2]) - q.part[2] * b.part[1]) - q.part[0] * b.part[3]) / b.part[0];
  }
  return q;
}

// The order-th derivative (0 to 3) of the square root at v: 0 at either zero (also where
// the derivative is infinite), the default NaN below zero, otherwise the constant (the
// product of 0.5 - m for m below the order) times pow(v, 0.5 - order), formed in float64
// and rounded once; order 0 is the correctly rounded square root.
template <class T>
MORVEX_JET_INLINE T sqrt_coefficient(int order, T value) {
  const double v = Element<T>::widen(value);
  if (v == 0.0) return Element<T>::narrow(0.0);
  if (v < 0.0) return Element<T>::raw(scalar::kDefaultNan);
  switch (order) {
    case 0: return Element<T>::narrow(std::sqrt(v));
    case 1: return Element<T>::narrow(0.5 * std::pow(v, -0.5));
    case 2: return Element<T>::narrow(-0.25 * std::pow(v, -1.5));
    default: return Element<T>::narrow(0.375 * std::pow(v, -2.5));
  }
}

// f(x) of a function with the derivatives (k0, k1, k2) at x.v, for the function whose
// derivative of order `first` + m is km (first 0: the square root; 1: its derivative).
template <class T, int C>
MORVEX_JET_INLINE Jet<T, C> sqrt_series(int first, const Jet<T, C>& x) {
  Jet<T, C> out;
  out.part[0] = sqrt_coefficient(first, x.part[0]);
  if constexpr (C >= 2) {
    const T k1 = sqrt_coefficient(first + 1, x.part[0]);
    out.part[1] = k1 * x.part[1];
    if constexpr (C == 4) {
      const T k2 = sqrt_coefficient(first + 2, x.part[0]);
      out.part[2] = k1 * x.part[2];
      out.part[3] = k1 * x.part[3] + k2 * (x.part[1] * x.part[2]);
    }
  }
  return out;
}

}  // namespace morvex::cholesky
