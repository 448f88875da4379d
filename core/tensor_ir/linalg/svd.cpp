// Singular value decomposition by one-sided (Hestenes) Jacobi sweeps over the columns
// of a tall matrix or the rows of a wide one, followed by basis completion, ordering and
// sign normalisation.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {

constexpr int kHestenesSweepLimit = 80;
// Columns in a block of the sweep's tiles of pairs; the most pairs worked on together.
constexpr std::size_t kGroup = 8;
static_assert(2 * kGroup <= kMaxLockstep, "a group's columns are summed in one call");

// The columns of the one-sided iteration, flat, with what is known of each column's
// current values: its scaled norm and the column divided by it, each kept until a
// rotation changes the column. A norm is a deterministic function of the column's bits,
// so a kept norm is the norm the plain iteration computes afresh at every pair; keeping
// it only saves the work. The rotated identity V is kept only with `vectors`: nothing the
// iteration decides or computes for W reads it.
struct Workspace {
  std::size_t k = 0;    // working columns
  std::size_t len = 0;  // entries of a working column
  bool vectors = true;
  std::vector<double> w, v, unit, norm;
  std::vector<char> norm_known, unit_known;

  Workspace(std::vector<double> columns, std::size_t count, std::size_t length, bool with_vectors)
      : k(count),
        len(length),
        vectors(with_vectors),
        w(std::move(columns)),
        v(with_vectors ? count * count : 0, 0.0),
        unit(count * length),
        norm(count),
        norm_known(count, 0),
        unit_known(count, 0) {
    if (vectors) {
      for (std::size_t i = 0; i < k; ++i) v[i * k + i] = 1.0;
    }
  }
  double* column(std::size_t i) { return &w[i * len]; }
  void changed(std::size_t i) { norm_known[i] = unit_known[i] = 0; }
};

// Makes the norms of `cols` known: the largest magnitude, then the sum of squares of the
// scaled entries, the sums of the columns added in lockstep.
void know_norms(Workspace& ws, const std::size_t* cols, std::size_t count, const Kernels& k) {
  const double* rows[kMaxLockstep] = {};
  double largest[kMaxLockstep] = {};
  std::size_t which[kMaxLockstep];
  std::size_t pending = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t c = cols[j];
    if (ws.norm_known[c]) continue;
    const double m = k.max_abs(ws.column(c), ws.len);
    if (m == 0.0 || std::isinf(m)) {
      ws.norm[c] = m;
      ws.norm_known[c] = 1;
      continue;
    }
    rows[pending] = ws.column(c);
    largest[pending] = m;
    which[pending] = c;
    ++pending;
  }
  double sums[kMaxLockstep];
  k.square_sums(rows, largest, pending, ws.len, sums);
  for (std::size_t j = 0; j < pending; ++j) {
    ws.norm[which[j]] = largest[j] * std::sqrt(sums[j]);
    ws.norm_known[which[j]] = 1;
  }
}

void know_all_norms(Workspace& ws, const Kernels& k) {
  std::vector<std::size_t> all(ws.k);
  std::iota(all.begin(), all.end(), std::size_t{0});
  for (std::size_t i = 0; i < ws.k; i += kMaxLockstep) {
    know_norms(ws, &all[i], std::min(kMaxLockstep, ws.k - i), k);
  }
}

// Column c divided by its norm: kept, or made (with the division) in the pass that
// needs it.
void unit_source(Workspace& ws, std::size_t c, const double*& x, double& norm, double*& unit) {
  norm = ws.norm[c];
  if (ws.unit_known[c]) {
    x = &ws.unit[c * ws.len];
    unit = nullptr;
  } else {
    x = ws.column(c);
    unit = &ws.unit[c * ws.len];
    ws.unit_known[c] = 1;
  }
}

// What one sweep did: whether any pair passed the cosine test, and whether any of
// those rotations changed an entry of the working columns.
struct SweepOutcome {
  bool rotated = false;
  bool changed = false;
};

// The pairs (p[j], q[j]) of one anti-diagonal: no two share a column.
void sweep_group(Workspace& ws, const std::size_t* p, const std::size_t* q, std::size_t count, double tol,
                 const Kernels& k, SweepOutcome& outcome) {
  std::size_t cols[2 * kGroup];
  for (std::size_t j = 0; j < count; ++j) {
    cols[2 * j] = p[j];
    cols[2 * j + 1] = q[j];
  }
  know_norms(ws, cols, 2 * count, k);
  // The cosine of the angle between the two columns of every pair whose norms are not 0.
  UnitPair pairs[kGroup];
  std::size_t active[kGroup];
  std::size_t pending = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (ws.norm[p[j]] == 0.0 || ws.norm[q[j]] == 0.0) continue;
    UnitPair& pair = pairs[pending];
    unit_source(ws, p[j], pair.x, pair.x_norm, pair.x_unit);
    unit_source(ws, q[j], pair.y, pair.y_norm, pair.y_unit);
    active[pending] = j;
    ++pending;
  }
  double gammas[kGroup];
  k.unit_dots(pairs, pending, ws.len, gammas);
  for (std::size_t i = 0; i < pending; ++i) {
    const double gamma = gammas[i];
    if (tol >= std::fabs(gamma)) continue;
    const std::size_t a = p[active[i]], b = q[active[i]];
    const double alpha = ws.norm[a];
    const double beta = ws.norm[b];
    const double zeta = (beta / alpha - alpha / beta) / (gamma + gamma);
    const double t = jacobi_tangent(zeta);
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    if (k.plane_rotate(ws.column(a), ws.column(b), ws.len, c, s)) outcome.changed = true;
    if (ws.vectors) k.plane_rotate(&ws.v[a * ws.k], &ws.v[b * ws.k], ws.k, c, s);
    ws.changed(a);
    ws.changed(b);
    outcome.rotated = true;
  }
}

// One pass over all column pairs. The plain order visits (p, q) for p = 0 .. k-2 and
// q = p+1 .. k-1. Here the pairs go by tiles of kGroup x kGroup pairs (p in one block of
// columns, q in another), the tiles row by row, and inside a tile by its anti-diagonals
// (p + q constant), each anti-diagonal's pairs together. A pair's predecessors in the
// plain order that share a column with it, (p, q') for q' < q and (p', p) or (p', q) for
// p' < p, all come earlier in this order too (an earlier anti-diagonal of the same tile,
// or an earlier tile), and the pairs of one anti-diagonal share no column; so every
// column meets the same pairs, with the same partners' values, in the same order: every
// rotation, and so every bit, is the plain order's. The tiles keep a few columns busy at
// a time, so they stay in cache.
SweepOutcome hestenes_sweep(Workspace& ws, double tol, const Kernels& k) {
  SweepOutcome outcome;
  std::size_t p[kGroup], q[kGroup];
  for (std::size_t p0 = 0; p0 + 1 < ws.k; p0 += kGroup) {
    // A row of tiles pairs kGroup columns with all the others.
    interrupt::check();
    const std::size_t p1 = std::min(ws.k, p0 + kGroup);
    for (std::size_t q0 = p0; q0 < ws.k; q0 += kGroup) {
      const std::size_t q1 = std::min(ws.k, q0 + kGroup);
      for (std::size_t diagonal = p0 + q0; diagonal + 2 <= p1 + q1; ++diagonal) {
        std::size_t count = 0;
        for (std::size_t a = p0; a < p1; ++a) {
          if (diagonal < a || diagonal - a < q0 || diagonal - a >= q1 || diagonal - a <= a) continue;
          p[count] = a;
          q[count] = diagonal - a;
          ++count;
        }
        if (count > 0) sweep_group(ws, p, q, count, tol, k, outcome);
      }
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
bool zero_negligible_columns(Workspace& ws, double tol, const Kernels& k) {
  know_all_norms(ws, k);
  double largest = 0.0;
  for (std::size_t i = 0; i < ws.k; ++i) largest = std::fmax(largest, ws.norm[i]);
  bool zeroed = false;
  for (std::size_t i = 0; i < ws.k; ++i) {
    const double norm = ws.norm[i];
    if (norm > 0.0 && norm <= tol * largest) {
      std::fill_n(ws.column(i), ws.len, 0.0);
      ws.changed(i);
      zeroed = true;
    }
  }
  return zeroed;
}

// Sweeps until no pair rotates; false when the iteration cannot converge. Afterwards
// every column's norm is known.
bool converge(Workspace& ws, std::size_t m, std::size_t n, const Kernels& k) {
  const double tol = static_cast<double>(std::max({m, n, std::size_t{1}})) * detail::kEpsilon;
  // A sweep whose rotations changed no working entry leaves the next sweep the same
  // decisions, so the iteration can no longer converge as it stands; that, or the sweep
  // limit, ends it unless negligible residue columns can be dropped, after which the
  // sweeps start afresh. Each drop leaves fewer non-zero columns, so this terminates; an
  // iteration that converges on its own never reaches this point.
  for (int sweep = 1; ws.k >= 2; ++sweep) {
    const SweepOutcome outcome = hestenes_sweep(ws, tol, k);
    if (!outcome.rotated) break;
    if (!outcome.changed || sweep == kHestenesSweepLimit) {
      if (!zero_negligible_columns(ws, tol, k)) return false;
      sweep = 0;
    }
  }
  know_all_norms(ws, k);
  return true;
}

std::optional<HestenesResult> run_hestenes(Workspace& ws, std::size_t m, std::size_t n, const Kernels& k) {
  if (!converge(ws, m, n, k)) return std::nullopt;
  const std::vector<double> sigma(ws.norm.begin(), ws.norm.end());
  HestenesResult out;
  out.values.reserve(ws.k);
  out.right.reserve(ws.k);
  for (std::size_t i : detail::total_order_permutation(sigma, /*descending=*/true)) {
    out.values.push_back(sigma[i]);
    if (sigma[i] > 0.0) {
      std::vector<double> left(ws.len);
      k.divide(ws.column(i), ws.len, sigma[i], left.data());
      out.left.push_back(std::move(left));
    }
    out.right.emplace_back(ws.v.begin() + i * ws.k, ws.v.begin() + (i + 1) * ws.k);
  }
  return out;
}

// The working columns of a finite m x n matrix scaled by 2^scale: a tall matrix
// iterates on its columns, a wide one on its rows (its transpose). Far outside the
// normal magnitudes the matrix is scaled by a power of two, exactly, and the singular
// values are scaled back: among subnormal numbers the rotations lose their precision and
// the iteration stalls.
Workspace working_columns(std::span<const double> a, std::size_t m, std::size_t n, bool vectors, int& scale) {
  scale = detail::range_scale_exponent(a);
  const bool tall = m >= n;
  const std::size_t k = std::min(m, n);
  const std::size_t len = std::max(m, n);
  std::vector<double> working(k * len);
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const double x = scale == 0 ? a[r * n + c] : std::ldexp(a[r * n + c], scale);
      if (tall) {
        working[c * len + r] = x;
      } else {
        working[r * len + c] = x;
      }
    }
  }
  return Workspace(std::move(working), k, len, vectors);
}

}  // namespace

std::optional<HestenesResult> hestenes(Columns w, std::size_t m, std::size_t n) {
  const std::size_t len = w.empty() ? 0 : w[0].size();
  std::vector<double> flat;
  flat.reserve(w.size() * len);
  for (const std::vector<double>& column : w) {
    MORVEX_ASSERT(column.size() == len, "working columns of different lengths");
    flat.insert(flat.end(), column.begin(), column.end());
  }
  Workspace ws(std::move(flat), w.size(), len, /*with_vectors=*/true);
  return run_hestenes(ws, m, n, kernels(best_isa()));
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
  int scale = 0;
  Workspace ws = working_columns(a, m, n, /*vectors=*/true, scale);
  std::optional<HestenesResult> result = run_hestenes(ws, m, n, kernels(isa));
  if (!result) return out;
  const bool tall = m >= n;

  // Of a wide matrix's transpose, the left vectors are the right ones of the matrix.
  Columns& u_side = tall ? result->left : result->right;
  Columns& vh_side = tall ? result->right : result->left;
  complete_basis(u_side, m, cu, isa);
  complete_basis(vh_side, n, rv, isa);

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

std::vector<double> svd_values(std::span<const double> a, std::size_t m, std::size_t n) {
  return svd_values(a, m, n, best_isa());
}

std::vector<double> svd_values(std::span<const double> a, std::size_t m, std::size_t n, Isa isa) {
  std::vector<double> values(std::min(m, n), detail::kNaN);
  if (!detail::all_finite(a)) return values;
  int scale = 0;
  Workspace ws = working_columns(a, m, n, /*vectors=*/false, scale);
  if (!converge(ws, m, n, kernels(isa))) return values;
  const std::vector<std::size_t> order = detail::total_order_permutation(ws.norm, /*descending=*/true);
  for (std::size_t j = 0; j < order.size(); ++j) {
    values[j] = scale == 0 ? ws.norm[order[j]] : std::ldexp(ws.norm[order[j]], -scale);
  }
  return values;
}

}  // namespace morvex::linalg
