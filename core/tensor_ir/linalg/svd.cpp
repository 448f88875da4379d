// Singular value decomposition by one-sided (Hestenes) Jacobi sweeps over the columns
// of a tall matrix or the rows of a wide one, followed by basis completion, ordering and
// sign normalisation.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {

constexpr int kHestenesSweepLimit = 80;

// What one sweep did: whether any pair passed the cosine test, and whether any of
// those rotations changed an entry of the working columns.
struct SweepOutcome {
  bool rotated = false;
  bool changed = false;
};

// One pass over all column pairs. Norms are taken from the current columns at every
// pair so that each decision sees the latest rotations.
SweepOutcome hestenes_sweep(Columns& w, Columns& v, double tol) {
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
bool zero_negligible_columns(Columns& w, double tol) {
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

}  // namespace

std::optional<HestenesResult> hestenes(Columns w, std::size_t m, std::size_t n) {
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

SvdResult svd(std::span<const double> a, std::size_t m, std::size_t n, bool full) {
  return svd(a, m, n, full, best_isa());
}

SvdResult svd(std::span<const double> a, std::size_t m, std::size_t n, bool full, Isa isa) {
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
  for (std::size_t r = 0; r < rv; ++r) std::copy(vh_side[r].begin(), vh_side[r].end(), out.vh.begin() + r * n);
  return out;
}

}  // namespace morvex::linalg
