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
