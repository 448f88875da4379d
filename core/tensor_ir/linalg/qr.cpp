// Householder QR (reduced and complete), the overflow-safe Euclidean norm and the
// completion of an orthonormal set of columns.
#include <algorithm>
#include <cmath>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/linalg/kernels.hpp"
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
  return qr(values, m, n, complete, best_isa());
}

// Each reflector is applied row by row: w, one entry per column, gathers the rows' terms
// in row order (each entry's sum runs exactly as a column-by-column loop would add it),
// and then every row takes its multiple of w. Rows are contiguous, columns are not. In
// the factorisation, one pass over the rows makes a reflector's update and the next
// reflector's sums, row after row, so every entry still meets the reflectors in order.
QrResult qr(std::span<const double> values, std::size_t m, std::size_t n, bool complete, Isa isa) {
  const Kernels& kern = kernels(isa);
  const std::size_t k = std::min(m, n);
  const std::size_t cq = complete ? m : k;
  QrResult out{std::vector<double>(m * cq, 0.0), std::vector<double>(k * n, 0.0)};
  if (!detail::all_finite(values)) {
    std::fill(out.q.begin(), out.q.end(), detail::kNaN);
    std::fill(out.r.begin(), out.r.end(), detail::kNaN);
    return out;
  }

  // Reflector j is I - tau_j v v^T with v_j = 1 and v_i (i > j) kept below the
  // diagonal of column j of the working copy. Its rows are `la` apart (and Q's `lq`): a
  // stride of a multiple of 4 KiB would put the rows a pass reads together in the same
  // few cache sets.
  const std::size_t la = (n + 7) / 8 * 8 + 8;
  const std::size_t lq = (cq + 7) / 8 * 8 + 8;
  std::vector<double> a(m * la);
  for (std::size_t r = 0; r < m && n > 0; ++r) std::copy_n(&values[r * n], n, &a[r * la]);
  std::vector<double> tau(k, 0.0);
  auto at = [&a, la](std::size_t r, std::size_t c) -> double& { return a[r * la + c]; };
  // The stored parts (v_i, i > j) and the w of the newest reflector and of the one
  // before it, whose update of the rows below it is still pending; w by column.
  std::vector<double> v_pending(m), v(m), w_pending(n), w(n);
  bool pending = false;
  std::size_t last = 0;  // the pending reflector
  auto finish = [&](std::size_t from) {
    if (!pending) return;
    pending = false;
    if (from < n) {
      kern.update_rows(&at(last + 1, from), la, v_pending.data(), m - last - 1, &w_pending[from], n - from);
    }
  };
  for (std::size_t j = 0; j < k; ++j) {
    interrupt::check();
    // The pending reflector j - 1 reaches column j first, which reflector j is made of.
    if (pending) {
      for (std::size_t i = j; i < m; ++i) at(i, j) = at(i, j) - v_pending[i - j] * w_pending[j];
    }
    const double alpha = at(j, j);
    if (j + 1 == m) {  // a single remaining row needs no reflector
      finish(j + 1);
      break;
    }
    const double xi = scaled_norm_of(m - j - 1, [&](std::size_t i) { return at(j + 1 + i, j); });
    if (xi == 0.0) {  // NaN counts as non-zero
      finish(j + 1);
      continue;
    }
    const double beta = -detail::sign_bit_sign(alpha) * std::hypot(alpha, xi);
    const double scale = 1.0 / (alpha - beta);
    for (std::size_t i = j + 1; i < m; ++i) {
      at(i, j) = at(i, j) * scale;
      v[i - j - 1] = at(i, j);
    }
    tau[j] = (beta - alpha) / beta;
    at(j, j) = beta;
    if (j + 1 == n) {
      finish(n);
      continue;
    }
    // w of reflector j: row j and then every row below it, each row as it is after the
    // pending reflector's update, which the same pass makes.
    const std::size_t right = n - j - 1;
    if (pending) {
      kern.update_accumulate(&at(j, j + 1), la, m - j, v_pending.data(), &w_pending[j + 1], v.data(),
                             &w[j + 1], right, /*head=*/true);
      pending = false;
    } else {
      std::copy_n(&at(j, j + 1), right, &w[j + 1]);
      kern.accumulate_rows(&w[j + 1], &at(j + 1, j + 1), la, v.data(), m - j - 1, right);
    }
    for (std::size_t g = j + 1; g < n; ++g) {
      w[g] = w[g] * tau[j];
      at(j, g) = at(j, g) - w[g];
    }
    std::swap(v, v_pending);
    std::swap(w, w_pending);
    pending = true;
    last = j;
  }
  finish(last + 1);
  // Q = H_0 H_1 ... H_(k-1) applied to the first cq identity columns, in place.
  std::vector<double> q(m * lq, 0.0);
  for (std::size_t c = 0; c < cq; ++c) q[c * lq + c] = 1.0;
  //
  // Columns c < j are skipped: rows j .. m-1 of such a column still hold the identity's
  // +0 (the reflectors applied so far mix only rows below j), so w is +0, and +0 minus a
  // multiple of +0 is +0 whatever its sign: the reflector would change no bit there.
  //
  // As in the factorisation, a reflector's update of the rows below it waits for the next
  // reflector's pass: that one's sums first take the rows between the two as they are,
  // then the rows below both as the same pass updates them.
  std::vector<double> q_pending(m), q_w_pending(cq), q_v(m), q_w(cq);
  bool q_has_pending = false;
  std::size_t q_last = 0, q_first = 0;  // the pending reflector and its first column
  for (std::size_t j = k; j-- > 0;) {
    interrupt::check();
    if (tau[j] == 0.0) continue;
    const std::size_t first = std::min(j, cq);
    const std::size_t width = cq - first;
    for (std::size_t i = j + 1; i < m; ++i) q_v[i - j - 1] = at(i, j);
    std::copy_n(&q[j * lq + first], width, &q_w[first]);
    if (!q_has_pending) {
      kern.accumulate_rows(&q_w[first], &q[(j + 1) * lq + first], lq, q_v.data(), m - j - 1, width);
    } else {
      const std::size_t between = q_last - j;  // rows j+1 .. q_last
      kern.accumulate_rows(&q_w[first], &q[(j + 1) * lq + first], lq, q_v.data(), between, width);
      const std::size_t below = m - q_last - 1;
      // Columns the pending reflector leaves alone (before its first) only add.
      kern.accumulate_rows(&q_w[first], &q[(q_last + 1) * lq + first], lq, &q_v[between], below,
                           q_first - first);
      kern.update_accumulate(&q[(q_last + 1) * lq + q_first], lq, below, q_pending.data(),
                             &q_w_pending[q_first], &q_v[between], &q_w[q_first], cq - q_first,
                             /*head=*/false);
    }
    for (std::size_t c = first; c < cq; ++c) {
      q_w[c] = q_w[c] * tau[j];
      q[j * lq + c] = q[j * lq + c] - q_w[c];
    }
    std::swap(q_v, q_pending);
    std::swap(q_w, q_w_pending);
    q_has_pending = true;
    q_last = j;
    q_first = first;
  }
  if (q_has_pending) {
    kern.update_rows(&q[(q_last + 1) * lq + q_first], lq, q_pending.data(), m - q_last - 1,
                     &q_w_pending[q_first], cq - q_first);
  }
  for (std::size_t r = 0; r < m && cq > 0; ++r) std::copy_n(&q[r * lq], cq, &out.q[r * cq]);

  // R's diagonal made non-negative, the matching columns of Q negated with it; -0 and
  // NaN diagonals stay as they are.
  for (std::size_t j = 0; j < k; ++j) {
    const bool flip = at(j, j) < 0.0;
    for (std::size_t g = j; g < n; ++g) out.r[j * n + g] = flip ? -at(j, g) : at(j, g);
    if (flip) {
      for (std::size_t i = 0; i < m; ++i) out.q[i * cq + j] = -out.q[i * cq + j];
    }
  }
  return out;
}

void complete_basis(Columns& columns, std::size_t rows, std::size_t target) {
  complete_basis(columns, rows, target, best_isa());
}

void complete_basis(Columns& columns, std::size_t rows, std::size_t target, Isa isa) {
  const std::size_t given = columns.size();
  if (given >= target) return;
  MORVEX_ASSERT(target <= rows, "basis completion beyond the column length");
  std::vector<double> matrix(rows * given);
  for (std::size_t c = 0; c < given; ++c) {
    MORVEX_ASSERT(columns[c].size() == rows, "basis column of the wrong length");
    for (std::size_t r = 0; r < rows; ++r) matrix[r * given + c] = columns[c][r];
  }
  const std::vector<double> q = qr(matrix, rows, given, /*complete=*/true, isa).q;
  for (std::size_t j = given; j < target; ++j) {
    std::vector<double> column(rows);
    for (std::size_t r = 0; r < rows; ++r) column[r] = q[r * rows + j];
    columns.push_back(std::move(column));
  }
}

}  // namespace morvex::linalg
