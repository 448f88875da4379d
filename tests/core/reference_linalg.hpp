// The host decompositions as first written, in plain loops, kept unchanged as the oracle
// of the differential test (linalg_differential_test.cpp), which holds every result of
// linalg::evaluate to these bit for bit, and timed by bench/linalg_bench as the
// implementation the fast one replaced. Do not change a single operation here.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"

namespace morvex::reference_linalg {

struct SignLogDet {
  double sign;
  double log_abs;
};
struct EighResult {
  std::vector<double> values;
  std::vector<double> vectors;
};
struct QrResult {
  std::vector<double> q;
  std::vector<double> r;
};
struct SvdResult {
  std::vector<double> u;
  std::vector<double> s;
  std::vector<double> vh;
};
using Columns = std::vector<std::vector<double>>;
struct HestenesResult {
  std::vector<double> values;
  Columns left;
  Columns right;
};

// Defined with the eigendecomposition, used by both Jacobi methods.
inline double jacobi_tangent(double theta);

namespace detail {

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
inline std::vector<std::size_t> total_order_permutation(std::span<const double> values, bool descending) {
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

}  // namespace detail

// |x| as its bit pattern: orders magnitudes like numbers and puts NaN above infinity.
inline std::uint64_t magnitude_bits(double x) {
  return std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffull;
}

inline SignLogDet slogdet(std::span<const double> values, std::size_t n) {
  if (!detail::all_finite(values)) return {detail::kNaN, detail::kNaN};
  std::vector<double> a(values.begin(), values.end());
  double sign = 1.0;
  double logdet = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    // The later row wins equal magnitudes.
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (magnitude_bits(a[r * n + c]) >= magnitude_bits(a[p * n + c])) p = r;
    }
    const double v = a[p * n + c];
    if (v == 0.0) return {0.0, -std::numeric_limits<double>::infinity()};
    if (p != c) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[p * n + j], a[c * n + j]);
      sign = -sign;
    }
    logdet = logdet + std::log(std::fabs(v));
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / v;
      for (std::size_t j = c + 1; j < n; ++j) a[r * n + j] = a[r * n + j] - a[c * n + j] * f;
    }
    if (v < 0.0) sign = -sign;
  }
  return {sign, logdet};
}

// The norm of the `len` entries read through `entry(i)`, scaled by the largest
// magnitude; a NaN never becomes the scale.
template <class Entry>
inline double scaled_norm_of(std::size_t len, Entry&& entry) {
  double largest = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double magnitude = std::fabs(entry(i));
    if (magnitude > largest) largest = magnitude;
  }
  if (largest == 0.0 || std::isinf(largest)) return largest;
  double sum = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double scaled = entry(i) / largest;
    sum = sum + scaled * scaled;
  }
  return largest * std::sqrt(sum);
}

inline double scaled_norm(std::span<const double> x) {
  return scaled_norm_of(x.size(), [x](std::size_t i) { return x[i]; });
}

inline QrResult qr(std::span<const double> values, std::size_t m, std::size_t n, bool complete) {
  const std::size_t k = std::min(m, n);
  const std::size_t cq = complete ? m : k;
  QrResult out{std::vector<double>(m * cq, 0.0), std::vector<double>(k * n, 0.0)};
  if (!detail::all_finite(values)) {
    std::fill(out.q.begin(), out.q.end(), detail::kNaN);
    std::fill(out.r.begin(), out.r.end(), detail::kNaN);
    return out;
  }

  // Reflector j is I - tau_j v v^T with v_j = 1 and v_i (i > j) kept below the
  // diagonal of column j of the working copy.
  std::vector<double> a(values.begin(), values.end());
  std::vector<double> tau(k, 0.0);
  auto at = [&a, n](std::size_t r, std::size_t c) -> double& { return a[r * n + c]; };
  for (std::size_t j = 0; j < k; ++j) {
    const double alpha = at(j, j);
    if (j + 1 == m) break;  // a single remaining row needs no reflector
    const double xi = scaled_norm_of(m - j - 1, [&](std::size_t i) { return at(j + 1 + i, j); });
    if (xi == 0.0) continue;  // NaN counts as non-zero
    const double beta = -detail::sign_bit_sign(alpha) * std::hypot(alpha, xi);
    const double scale = 1.0 / (alpha - beta);
    for (std::size_t i = j + 1; i < m; ++i) at(i, j) = at(i, j) * scale;
    tau[j] = (beta - alpha) / beta;
    at(j, j) = beta;
    for (std::size_t g = j + 1; g < n; ++g) {
      double w = at(j, g);
      for (std::size_t i = j + 1; i < m; ++i) w = w + at(i, j) * at(i, g);
      w = w * tau[j];
      at(j, g) = at(j, g) - w;
      for (std::size_t i = j + 1; i < m; ++i) at(i, g) = at(i, g) - at(i, j) * w;
    }
  }

  // Q = H_0 H_1 ... H_(k-1) applied to the first cq identity columns, in place.
  std::vector<double>& q = out.q;
  for (std::size_t c = 0; c < cq; ++c) q[c * cq + c] = 1.0;
  for (std::size_t j = k; j-- > 0;) {
    if (tau[j] == 0.0) continue;
    for (std::size_t c = 0; c < cq; ++c) {
      double w = q[j * cq + c];
      for (std::size_t i = j + 1; i < m; ++i) w = w + at(i, j) * q[i * cq + c];
      const double wt = w * tau[j];
      q[j * cq + c] = q[j * cq + c] - wt;
      for (std::size_t i = j + 1; i < m; ++i) q[i * cq + c] = q[i * cq + c] - at(i, j) * wt;
    }
  }

  // R's diagonal made non-negative, the matching columns of Q negated with it; -0 and
  // NaN diagonals stay as they are.
  for (std::size_t j = 0; j < k; ++j) {
    const bool flip = at(j, j) < 0.0;
    for (std::size_t g = j; g < n; ++g) out.r[j * n + g] = flip ? -at(j, g) : at(j, g);
    if (flip) {
      for (std::size_t i = 0; i < m; ++i) q[i * cq + j] = -q[i * cq + j];
    }
  }
  return out;
}

inline void complete_basis(Columns& columns, std::size_t rows, std::size_t target) {
  const std::size_t given = columns.size();
  if (given >= target) return;
  MORVEX_ASSERT(target <= rows, "basis completion beyond the column length");
  std::vector<double> matrix(rows * given);
  for (std::size_t c = 0; c < given; ++c) {
    MORVEX_ASSERT(columns[c].size() == rows, "basis column of the wrong length");
    for (std::size_t r = 0; r < rows; ++r) matrix[r * given + c] = columns[c][r];
  }
  const std::vector<double> q = qr(matrix, rows, given, /*complete=*/true).q;
  for (std::size_t j = given; j < target; ++j) {
    std::vector<double> column(rows);
    for (std::size_t r = 0; r < rows; ++r) column[r] = q[r * rows + j];
    columns.push_back(std::move(column));
  }
}

constexpr int kEighSweepLimit = 64;

// Square root of the sum of squares of the entries (all of them, or only those off the
// diagonal), accumulated in row-major order.
inline double frobenius(const std::vector<double>& b, std::size_t n, bool off_diagonal_only) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (off_diagonal_only && i == j) continue;
      sum = sum + b[i * n + j] * b[i * n + j];
    }
  }
  return std::sqrt(sum);
}

// One Jacobi rotation that zeroes B[p][q], accumulated into V, which is kept transposed
// (row j of `vt` is column j of V) so that every update runs along contiguous rows.
// B stays exactly symmetric, so row p holds column p and is read in its place.
inline void rotate(std::vector<double>& b, std::vector<double>& vt, std::size_t n, std::size_t p,
                   std::size_t q) {
  const double x = b[p * n + q];
  const double theta = (b[q * n + q] - b[p * n + p]) / (x + x);
  const double t = jacobi_tangent(theta);
  b[p * n + p] = b[p * n + p] - x * t;
  b[q * n + q] = b[q * n + q] + x * t;
  b[p * n + q] = 0.0;
  b[q * n + p] = 0.0;
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  const double tau = s / (c + 1.0);
  auto turn = [s, tau](double* row_p, double* row_q, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const double y = row_p[r];
      const double z = row_q[r];
      row_p[r] = y - s * (z + tau * y);
      row_q[r] = z + s * (y - tau * z);
    }
  };
  double* const b_p = &b[p * n];
  double* const b_q = &b[q * n];
  turn(b_p, b_q, 0, p);
  turn(b_p, b_q, p + 1, q);
  turn(b_p, b_q, q + 1, n);
  for (std::size_t r = 0; r < n; ++r) {
    if (r == p || r == q) continue;
    b[r * n + p] = b_p[r];
    b[r * n + q] = b_q[r];
  }
  turn(&vt[p * n], &vt[q * n], 0, n);
}

// Runs the sweeps on B (accumulating into V); false when the sweep limit is reached.
inline bool jacobi_sweeps(std::vector<double>& b, std::vector<double>& vt, std::size_t n) {
  const double total = frobenius(b, n, false);
  if (total == 0.0) return true;
  const double tol = total * detail::kEpsilon;
  if (tol >= frobenius(b, n, true)) return true;
  for (int sweep = 1;; ++sweep) {
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        if (b[p * n + q] != 0.0) rotate(b, vt, n, p, q);
      }
    }
    if (tol >= frobenius(b, n, true)) return true;
    if (sweep == kEighSweepLimit) return false;
  }
}

inline double jacobi_tangent(double theta) {
  const double magnitude = std::fabs(theta);
  if (magnitude > 1e150) return 0.5 / theta;
  return detail::sign_bit_sign(theta) / (magnitude + std::sqrt(theta * theta + 1.0));
}

inline EighResult eigh(std::span<const double> a, std::size_t n) {
  EighResult out{std::vector<double>(n, detail::kNaN), std::vector<double>(n * n, detail::kNaN)};
  if (!detail::all_finite(a)) return out;

  // Without the scaling, a plain sum of squares would overflow above about 1e154 (or
  // underflow below about 1e-162) and end the iteration before its first rotation.
  const int scale = detail::range_scale_exponent(a);
  auto entry = [&](std::size_t i) { return scale == 0 ? a[i] : std::ldexp(a[i], scale); };
  std::vector<double> b(n * n);
  std::vector<double> vt(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) b[i * n + j] = (entry(i * n + j) + entry(j * n + i)) * 0.5;
    vt[i * n + i] = 1.0;
  }
  if (!jacobi_sweeps(b, vt, n)) return out;

  std::vector<double> diagonal(n);
  for (std::size_t i = 0; i < n; ++i) diagonal[i] = b[i * n + i];
  const std::vector<std::size_t> order = detail::total_order_permutation(diagonal, false);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = order[j];
    out.values[j] = scale == 0 ? diagonal[i] : std::ldexp(diagonal[i], -scale);
    const double* const column = &vt[i * n];
    const bool flip = detail::largest_entry_is_negative(n, [&](std::size_t r) { return column[r]; });
    for (std::size_t r = 0; r < n; ++r) out.vectors[r * n + j] = flip ? -column[r] : column[r];
  }
  return out;
}

constexpr int kHestenesSweepLimit = 80;

// What one sweep did: whether any pair passed the cosine test, and whether any of
// those rotations changed an entry of the working columns.
struct SweepOutcome {
  bool rotated = false;
  bool changed = false;
};

// One pass over all column pairs. Norms are taken from the current columns at every
// pair so that each decision sees the latest rotations.
inline SweepOutcome hestenes_sweep(Columns& w, Columns& v, double tol) {
  const std::size_t k = w.size();
  SweepOutcome outcome;
  for (std::size_t p = 0; p + 1 < k; ++p) {
    for (std::size_t q = p + 1; q < k; ++q) {
      std::vector<double>& wp = w[p];
      std::vector<double>& wq = w[q];
      const double alpha = scaled_norm(wp);
      const double beta = scaled_norm(wq);
      if (alpha == 0.0 || beta == 0.0) continue;
      double gamma = 0.0;  // cosine of the angle between the two columns
      for (std::size_t i = 0; i < wp.size(); ++i) gamma = gamma + (wp[i] / alpha) * (wq[i] / beta);
      if (tol >= std::fabs(gamma)) continue;
      const double zeta = (beta / alpha - alpha / beta) / (gamma + gamma);
      const double t = jacobi_tangent(zeta);
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      auto turn = [c, s](std::vector<double>& x, std::vector<double>& y) {
        bool changed = false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          const double xi = x[i];
          const double yi = y[i];
          x[i] = c * xi - s * yi;
          y[i] = c * yi + s * xi;
          changed = changed || x[i] != xi || y[i] != yi;
        }
        return changed;
      };
      if (turn(wp, wq)) outcome.changed = true;
      turn(v[p], v[q]);
      outcome.rotated = true;
    }
  }
  return outcome;
}

// Sets to zero every non-zero working column whose norm is at most `tol` times the
// largest; false when there is none.
//
// Such a column is rounding residue (the trace of a zero singular value), and its
// direction is noise. Where the other columns span all the room it has (a matrix with a
// zero row, say), it can never become orthogonal to them: each rotation shrinks it by
// about eps until it sinks below the normal range, where the rotations stop changing
// anything (or the ratio of norms overflows and the rotation is the identity). The
// iteration would then rotate in place until the sweep limit. Dropping the residue
// perturbs the matrix by far less than the iteration's own rounding and lets the zero
// singular value be recognised as such.
inline bool zero_negligible_columns(Columns& w, double tol) {
  double largest = 0.0;
  for (const std::vector<double>& column : w) largest = std::fmax(largest, scaled_norm(column));
  bool zeroed = false;
  for (std::vector<double>& column : w) {
    const double norm = scaled_norm(column);
    if (norm > 0.0 && norm <= tol * largest) {
      std::fill(column.begin(), column.end(), 0.0);
      zeroed = true;
    }
  }
  return zeroed;
}

inline std::optional<HestenesResult> hestenes(Columns w, std::size_t m, std::size_t n) {
  const std::size_t k = w.size();
  const double tol = static_cast<double>(std::max({m, n, std::size_t{1}})) * detail::kEpsilon;
  Columns v(k, std::vector<double>(k, 0.0));
  for (std::size_t i = 0; i < k; ++i) v[i][i] = 1.0;
  // A sweep whose rotations changed no working entry leaves the next sweep the same
  // decisions, so the iteration can no longer converge as it stands; that, or the sweep
  // limit, ends it unless negligible residue columns can be dropped, after which the
  // sweeps start afresh. Each drop leaves fewer non-zero columns, so this terminates; an
  // iteration that converges on its own never reaches this point.
  for (int sweep = 1; k >= 2; ++sweep) {
    const SweepOutcome outcome = hestenes_sweep(w, v, tol);
    if (!outcome.rotated) break;
    if (!outcome.changed || sweep == kHestenesSweepLimit) {
      if (!zero_negligible_columns(w, tol)) return std::nullopt;
      sweep = 0;
    }
  }

  std::vector<double> sigma(k);
  for (std::size_t i = 0; i < k; ++i) sigma[i] = scaled_norm(w[i]);
  HestenesResult out;
  out.values.reserve(k);
  out.right.reserve(k);
  for (std::size_t i : detail::total_order_permutation(sigma, /*descending=*/true)) {
    out.values.push_back(sigma[i]);
    if (sigma[i] > 0.0) {
      std::vector<double>& left = w[i];
      for (double& x : left) x = x / sigma[i];
      out.left.push_back(std::move(left));
    }
    out.right.push_back(std::move(v[i]));
  }
  return out;
}

inline SvdResult svd(std::span<const double> a, std::size_t m, std::size_t n, bool full) {
  const std::size_t k = std::min(m, n);
  const std::size_t cu = full ? m : k;
  const std::size_t rv = full ? n : k;
  SvdResult out{std::vector<double>(m * cu, detail::kNaN), std::vector<double>(k, detail::kNaN),
                std::vector<double>(rv * n, detail::kNaN)};
  if (!detail::all_finite(a)) return out;

  // A tall matrix iterates on its columns, a wide one on its rows (its transpose).
  // Far outside the normal magnitudes the matrix is scaled by a power of two, exactly,
  // and the singular values are scaled back: among subnormal numbers the rotations lose
  // their precision and the iteration stalls.
  const int scale = detail::range_scale_exponent(a);
  const bool tall = m >= n;
  Columns working(k, std::vector<double>(std::max(m, n)));
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const double x = scale == 0 ? a[r * n + c] : std::ldexp(a[r * n + c], scale);
      if (tall) {
        working[c][r] = x;
      } else {
        working[r][c] = x;
      }
    }
  }
  std::optional<HestenesResult> result = hestenes(std::move(working), m, n);
  if (!result) return out;

  // Of a wide matrix's transpose, the left vectors are the right ones of the matrix.
  Columns& u_side = tall ? result->left : result->right;
  Columns& vh_side = tall ? result->right : result->left;
  complete_basis(u_side, m, cu);
  complete_basis(vh_side, n, rv);

  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<double>& column = u_side[j];
    if (detail::largest_entry_is_negative(m, [&](std::size_t r) { return column[r]; })) {
      for (double& x : u_side[j]) x = -x;
      for (double& x : vh_side[j]) x = -x;
    }
  }
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < cu; ++c) out.u[r * cu + c] = u_side[c][r];
  }
  out.s = std::move(result->values);
  if (scale != 0) {
    for (double& x : out.s) x = std::ldexp(x, -scale);
  }
  for (std::size_t r = 0; r < rv; ++r)
    std::copy(vh_side[r].begin(), vh_side[r].end(), out.vh.begin() + r * n);
  return out;
}

inline void append(std::vector<double>& out, const std::vector<double>& values) {
  out.insert(out.end(), values.begin(), values.end());
}

// Runs the decomposition `kind` names on one m x n matrix and appends the kept result.
inline void append_result(LinalgKind kind, std::span<const double> a, std::size_t m, std::size_t n,
                          std::vector<double>& out) {
  switch (kind) {
    case LinalgKind::DetSign: out.push_back(slogdet(a, n).sign); return;
    case LinalgKind::LogAbsDet: out.push_back(slogdet(a, n).log_abs); return;
    case LinalgKind::EighValues: append(out, eigh(a, n).values); return;
    case LinalgKind::EighVectors: append(out, eigh(a, n).vectors); return;
    case LinalgKind::QrQ: append(out, qr(a, m, n, false).q); return;
    case LinalgKind::QrR: append(out, qr(a, m, n, false).r); return;
    case LinalgKind::QrQComplete: append(out, qr(a, m, n, true).q); return;
    case LinalgKind::SvdU: append(out, svd(a, m, n, false).u); return;
    case LinalgKind::SvdS: append(out, svd(a, m, n, false).s); return;
    case LinalgKind::SvdVh: append(out, svd(a, m, n, false).vh); return;
    case LinalgKind::SvdUFull: append(out, svd(a, m, n, true).u); return;
    case LinalgKind::SvdVhFull: append(out, svd(a, m, n, true).vh); return;
  }
}

// The values linalg::evaluate gives for `kind` over `batch` row-major m x n matrices
// stored one after another.
inline std::vector<double> evaluate(LinalgKind kind, std::span<const double> values, std::size_t batch,
                                    std::size_t m, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < batch; ++i) append_result(kind, values.subspan(i * m * n, m * n), m, n, out);
  return out;
}

}  // namespace morvex::reference_linalg
