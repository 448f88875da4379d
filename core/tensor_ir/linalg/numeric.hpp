// Small floating-point helpers shared by the host decompositions (not a public
// interface of the module).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

namespace morvex::linalg::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2^-52, the spacing of doubles at 1.
inline constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// False when any value has all exponent bits set (an infinity or a NaN).
inline bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The power of two by which the decompositions scale a matrix before their sweeps: 0
// when its largest magnitude lies in [2^-400, 2^400) (or it is all zeros), otherwise
// the exponent that brings the largest magnitude into [1, 2).
//
// Inside that range sums of squares neither overflow (for any size below 2^112) nor
// lose to underflow the entries that decide convergence (down to eps times the largest),
// and the matrix is decomposed as it is. Scaling by a power of two is exact, and every
// step of the Jacobi iterations commutes with it, so an out-of-range matrix gives the
// result it would give inside the range, scaled back, short of entries so much smaller
// than the largest that they leave the normal range anyway.
inline int range_scale_exponent(std::span<const double> values) {
  constexpr int kSafeExponent = 400;
  double largest = 0.0;
  for (double v : values) largest = std::fmax(largest, std::fabs(v));
  if (largest == 0.0) return 0;
  const int exponent = std::ilogb(largest);
  if (exponent >= -kSafeExponent && exponent < kSafeExponent) return 0;
  return -exponent;
}

// 1 for a clear sign bit (+0 included), -1 for a set one (-0 included), NaN for NaN.
inline double sign_bit_sign(double x) {
  if (std::isnan(x)) return kNaN;
  return std::signbit(x) ? -1.0 : 1.0;
}

// A key whose signed order is the IEEE total order: -NaN < -inf < ... < -0 < +0 < ...
// < +inf < +NaN.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The indices 0 .. size-1 sorted stably by the total order of their values, ascending or
// descending; equal values keep increasing index order either way.
inline std::vector<std::size_t> total_order_permutation(std::span<const double> values,
                                                        bool descending) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = total_order_key(values[a]);
    const auto kb = total_order_key(values[b]);
    return descending ? ka > kb : ka < kb;
  });
  return order;
}

// Whether the entry of largest magnitude of the vector read through `entry(0 .. len-1)`
// is negative; magnitudes compare with greater-than, so the first wins a tie.
template <class Entry>
bool largest_entry_is_negative(std::size_t len, Entry&& entry) {
  if (len == 0) return false;
  std::size_t best = 0;
  double best_magnitude = std::fabs(entry(0));
  for (std::size_t i = 1; i < len; ++i) {
    const double magnitude = std::fabs(entry(i));
    if (magnitude > best_magnitude) {
      best = i;
      best_magnitude = magnitude;
    }
  }
  return entry(best) < 0.0;
}

}  // namespace morvex::linalg::detail
