// Determinant sign and log-magnitude by LU factorisation with partial pivoting.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {
// |x| as its bit pattern: orders magnitudes like numbers and puts NaN above infinity.
std::uint64_t magnitude_bits(double x) { return std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffull; }
}  // namespace

SignLogDet slogdet(std::span<const double> values, std::size_t n) { return slogdet(values, n, best_isa()); }

// The elimination runs on panels of kPanel columns. Inside a panel, each step updates
// only the panel's own columns; the columns to the right take all of the panel's steps
// afterwards, one step after another for every entry, as a register-tiled block update.
// Every entry therefore loses a[c][j] * f_r for c = 0, 1, ... in order, with the same
// pivot-row values and factors as in the plain step-by-step loop; a row exchange moves
// a row's pending steps (its factors) with it.
SignLogDet slogdet(std::span<const double> values, std::size_t n, Isa isa) {
  if (!detail::all_finite(values)) return {detail::kNaN, detail::kNaN};
  constexpr std::size_t kPanel = 32;
  const Kernels& k = kernels(isa);
  std::vector<double> a(values.begin(), values.end());
  // factors[s * n + r]: f_r of step c0 + s of the current panel.
  std::vector<double> factors(std::min(kPanel, n) * n);
  double sign = 1.0;
  double logdet = 0.0;
  for (std::size_t c0 = 0; c0 < n; c0 += kPanel) {
    const std::size_t c1 = std::min(n, c0 + kPanel);
    for (std::size_t c = c0; c < c1; ++c) {
      interrupt::check();
      // The later row wins equal magnitudes.
      std::size_t p = c;
      for (std::size_t r = c + 1; r < n; ++r) {
        if (magnitude_bits(a[r * n + c]) >= magnitude_bits(a[p * n + c])) p = r;
      }
      const double v = a[p * n + c];
      if (v == 0.0) return {0.0, -std::numeric_limits<double>::infinity()};
      if (p != c) {
        for (std::size_t j = 0; j < n; ++j) std::swap(a[p * n + j], a[c * n + j]);
        for (std::size_t s = 0; s < c - c0; ++s) std::swap(factors[s * n + p], factors[s * n + c]);
        sign = -sign;
      }
      logdet = logdet + std::log(std::fabs(v));
      double* const f = &factors[(c - c0) * n];
      for (std::size_t r = c + 1; r < n; ++r) f[r] = a[r * n + c] / v;
      if (c + 1 < c1) {
        k.update_rows(&a[(c + 1) * n + c + 1], n, &f[c + 1], n - c - 1, &a[c * n + c + 1], c1 - c - 1);
      }
      if (v < 0.0) sign = -sign;
    }
    if (c1 == n) break;
    // The panel's rows first (each takes the steps of the panel rows above it), then
    // every row below the panel.
    const std::size_t width = n - c1;
    for (std::size_t c = c0 + 1; c < c1; ++c) {
      k.panel_update(&a[c * n + c1], n, 1, &factors[c], n, c - c0, &a[c0 * n + c1], n, width);
    }
    k.panel_update(&a[c1 * n + c1], n, n - c1, &factors[c1], n, c1 - c0, &a[c0 * n + c1], n, width);
  }
  return {sign, logdet};
}

}  // namespace morvex::linalg
