// Householder QR (reduced and complete), the overflow-safe Euclidean norm and the
// completion of an orthonormal set of columns.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {

// The norm of the `len` entries read through `entry(i)`, scaled by the largest
// magnitude; a NaN never becomes the scale.
template <class Entry>
double scaled_norm_of(std::size_t len, Entry&& entry) {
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

}  // namespace

double scaled_norm(std::span<const double> x) {
  return scaled_norm_of(x.size(), [x](std::size_t i) { return x[i]; });
}

QrResult qr(std::span<const double> values, std::size_t m, std::size_t n, bool complete) {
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

void complete_basis(Columns& columns, std::size_t rows, std::size_t target) {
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

}  // namespace morvex::linalg
