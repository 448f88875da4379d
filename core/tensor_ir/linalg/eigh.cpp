// Symmetric eigendecomposition by cyclic two-sided Jacobi sweeps, and the rotation
// tangent shared with the one-sided SVD iteration.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {

constexpr int kEighSweepLimit = 64;
// Rows of a chain rotated between two block copies from and to the lower triangle.
constexpr std::size_t kChunk = 16;

// The working matrix B is symmetric, and a rotation (p, q) changes its rows p and q and,
// by symmetry, its columns p and q. Writing each rotation's columns would touch one cache
// line per entry, so only rows are rotated (contiguous, in vector lanes) and the lower
// triangle is kept current instead: between chains of rotations (one p, every q), every
// entry below or on the diagonal holds its current value; an entry above it may be stale.
// A chain first copies the entries a row will read from the lower triangle into the row
// and afterwards copies the row's new entries back, in chunks of rows so that the copies
// run along rows too. Every entry is computed by exactly the operations, in the order,
// of the plain two-sided update; only the copies move.

// B with rows `ld` apart: a stride of a multiple of 4 KiB would put the rows of a chunk
// in the same few sets of the first-level cache while their columns are copied; and V
// kept transposed (row j of `vt` is column j of V), so that its updates run along rows.
// No rotation of B reads V, so when only the eigenvalues are wanted V is not kept at all
// (`vt` stays empty) and B sees exactly the operations it sees with V.
struct Working {
  std::size_t n, ld;
  std::vector<double> b, vt;

  Working(std::size_t size, bool vectors)
      : n(size), ld((size + 7) / 8 * 8 + 8), b(size * ld), vt(vectors ? size * size : 0, 0.0) {}
  double& at(std::size_t i, std::size_t j) { return b[i * ld + j]; }
  double* row(std::size_t i) { return &b[i * ld]; }
  // B[i][j] as kept between chains.
  double lower(std::size_t i, std::size_t j) const { return j <= i ? b[i * ld + j] : b[j * ld + i]; }
};

// Square root of the sum of squares of the entries (all of them, or only those off the
// diagonal), accumulated in row-major order.
double frobenius(const Working& w, bool off_diagonal_only) {
  double sum = 0.0;
  for (std::size_t i = 0; i < w.n; ++i) {
    for (std::size_t j = 0; j < w.n; ++j) {
      if (off_diagonal_only && i == j) continue;
      const double v = w.lower(i, j);
      sum = sum + v * v;
    }
  }
  return std::sqrt(sum);
}

// One Jacobi rotation that zeroes B[p][q], applied to the complete rows p and q of B
// (their entries at columns p and q are set afterwards) and accumulated into V.
void rotate(Working& w, std::size_t p, std::size_t q, const Kernels& k) {
  const double x = w.at(p, q);
  const double theta = (w.at(q, q) - w.at(p, p)) / (x + x);
  const double t = jacobi_tangent(theta);
  const double b_pp = w.at(p, p) - x * t;
  const double b_qq = w.at(q, q) + x * t;
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  const double tau = s / (c + 1.0);
  k.jacobi_rotate(w.row(p), w.row(q), w.n, s, tau);
  w.at(p, p) = b_pp;
  w.at(q, q) = b_qq;
  w.at(p, q) = 0.0;
  w.at(q, p) = 0.0;
  if (!w.vt.empty()) k.jacobi_rotate(&w.vt[p * w.n], &w.vt[q * w.n], w.n, s, tau);
}

// The rotations (p, q) for q = p + 1 .. n - 1, in that order.
void chain(Working& w, std::size_t p, const Kernels& k) {
  const std::size_t n = w.n;
  // Row p takes part in every rotation of the chain: it reads its entries right of the
  // diagonal from column p once, and gives them back at the end.
  double* const row_p = w.row(p);
  for (std::size_t c = p + 1; c < n; ++c) row_p[c] = w.at(c, p);
  for (std::size_t q0 = p + 1; q0 < n; q0 += kChunk) {
    const std::size_t q1 = std::min(n, q0 + kChunk);
    // The chunk's rows to the right of the diagonal, from the lower triangle: the
    // triangle inside the chunk, then the block below it.
    for (std::size_t q = q0; q < q1; ++q) {
      for (std::size_t c = q + 1; c < q1; ++c) w.at(q, c) = w.at(c, q);
    }
    if (q1 < n) k.transpose(&w.at(q1, q0), w.ld, &w.at(q0, q1), w.ld, n - q1, q1 - q0);
    for (std::size_t q = q0; q < q1; ++q) {
      if (row_p[q] == 0.0) continue;
      rotate(w, p, q, k);
      // Later rows of the chunk read their entry q from their own row.
      for (std::size_t c = q + 1; c < q1; ++c) w.at(c, q) = w.at(q, c);
    }
    // The chunk's new entries into the rows below it.
    if (q1 < n) k.transpose(&w.at(q0, q1), w.ld, &w.at(q1, q0), w.ld, q1 - q0, n - q1);
  }
  for (std::size_t r = p + 1; r < n; ++r) w.at(r, p) = row_p[r];
}

// Runs the sweeps on B (accumulating into V); false when the sweep limit is reached.
bool jacobi_sweeps(Working& w, const Kernels& k) {
  const double total = frobenius(w, false);
  if (total == 0.0) return true;
  const double tol = total * detail::kEpsilon;
  if (tol >= frobenius(w, true)) return true;
  for (int sweep = 1;; ++sweep) {
    // A chain is O(n^2) work: a few milliseconds at the largest sizes.
    for (std::size_t p = 0; p + 1 < w.n; ++p) {
      interrupt::check();
      chain(w, p, k);
    }
    if (tol >= frobenius(w, true)) return true;
    if (sweep == kEighSweepLimit) return false;
  }
}

}  // namespace

double jacobi_tangent(double theta) {
  const double magnitude = std::fabs(theta);
  if (magnitude > 1e150) return 0.5 / theta;
  return detail::sign_bit_sign(theta) / (magnitude + std::sqrt(theta * theta + 1.0));
}

namespace {

// B (and V with `vectors`) after the sweeps over the symmetric part of A scaled by
// 2^scale; nothing for non-finite input or when the sweep limit is reached.
std::optional<Working> diagonalised(std::span<const double> a, std::size_t n, bool vectors, Isa isa,
                                    int& scale) {
  if (!detail::all_finite(a)) return std::nullopt;
  // Without the scaling, a plain sum of squares would overflow above about 1e154 (or
  // underflow below about 1e-162) and end the iteration before its first rotation.
  scale = detail::range_scale_exponent(a);
  auto entry = [&](std::size_t i) { return scale == 0 ? a[i] : std::ldexp(a[i], scale); };
  Working w(n, vectors);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) w.at(i, j) = (entry(i * n + j) + entry(j * n + i)) * 0.5;
    if (vectors) w.vt[i * n + i] = 1.0;
  }
  if (!jacobi_sweeps(w, kernels(isa))) return std::nullopt;
  return w;
}

// The eigenvalues, B's diagonal in ascending total order scaled back by 2^-scale, and for
// each the index of its diagonal entry.
struct SortedDiagonal {
  std::vector<double> values;
  std::vector<std::size_t> order;
};
SortedDiagonal sorted_diagonal(Working& w, int scale) {
  std::vector<double> diagonal(w.n);
  for (std::size_t i = 0; i < w.n; ++i) diagonal[i] = w.at(i, i);
  SortedDiagonal out{std::vector<double>(w.n), detail::total_order_permutation(diagonal, false)};
  for (std::size_t j = 0; j < w.n; ++j) {
    const double d = diagonal[out.order[j]];
    out.values[j] = scale == 0 ? d : std::ldexp(d, -scale);
  }
  return out;
}

}  // namespace

EighResult eigh(std::span<const double> a, std::size_t n) { return eigh(a, n, best_isa()); }

EighResult eigh(std::span<const double> a, std::size_t n, Isa isa) {
  EighResult out{std::vector<double>(n, detail::kNaN), std::vector<double>(n * n, detail::kNaN)};
  int scale = 0;
  std::optional<Working> w = diagonalised(a, n, /*vectors=*/true, isa, scale);
  if (!w) return out;
  SortedDiagonal sorted = sorted_diagonal(*w, scale);
  out.values = std::move(sorted.values);
  for (std::size_t j = 0; j < n; ++j) {
    const double* const column = &w->vt[sorted.order[j] * n];
    const bool flip = detail::largest_entry_is_negative(n, [&](std::size_t r) { return column[r]; });
    for (std::size_t r = 0; r < n; ++r) out.vectors[r * n + j] = flip ? -column[r] : column[r];
  }
  return out;
}

std::vector<double> eigh_values(std::span<const double> a, std::size_t n) {
  return eigh_values(a, n, best_isa());
}

std::vector<double> eigh_values(std::span<const double> a, std::size_t n, Isa isa) {
  int scale = 0;
  std::optional<Working> w = diagonalised(a, n, /*vectors=*/false, isa, scale);
  if (!w) return std::vector<double>(n, detail::kNaN);
  return sorted_diagonal(*w, scale).values;
}

}  // namespace morvex::linalg
