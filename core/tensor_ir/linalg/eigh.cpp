// Symmetric eigendecomposition by cyclic two-sided Jacobi sweeps, and the rotation
// tangent shared with the one-sided SVD iteration.
#include <cmath>
#include <vector>

#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {

constexpr int kEighSweepLimit = 64;

// Square root of the sum of squares of the entries (all of them, or only those off the
// diagonal), accumulated in row-major order.
double frobenius(const std::vector<double>& b, std::size_t n, bool off_diagonal_only) {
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
void rotate(std::vector<double>& b, std::vector<double>& vt, std::size_t n, std::size_t p,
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
bool jacobi_sweeps(std::vector<double>& b, std::vector<double>& vt, std::size_t n) {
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

}  // namespace

double jacobi_tangent(double theta) {
  const double magnitude = std::fabs(theta);
  if (magnitude > 1e150) return 0.5 / theta;
  return detail::sign_bit_sign(theta) / (magnitude + std::sqrt(theta * theta + 1.0));
}

EighResult eigh(std::span<const double> a, std::size_t n) {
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

}  // namespace morvex::linalg
