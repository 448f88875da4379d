// Determinant sign and log-magnitude by LU factorisation with partial pivoting.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/linalg/numeric.hpp"

namespace morvex::linalg {

namespace {
// |x| as its bit pattern: orders magnitudes like numbers and puts NaN above infinity.
std::uint64_t magnitude_bits(double x) {
  return std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffull;
}
}  // namespace

SignLogDet slogdet(std::span<const double> values, std::size_t n) {
  return slogdet(values, n, best_isa());
}

SignLogDet slogdet(std::span<const double> values, std::size_t n, Isa isa) {
  if (!detail::all_finite(values)) return {detail::kNaN, detail::kNaN};
  const Kernels& k = kernels(isa);
  std::vector<double> a(values.begin(), values.end());
  std::vector<double> factor(n);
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
    // Row r loses a[c][j] * f_r at every column j > c, row after row in vector lanes.
    for (std::size_t r = c + 1; r < n; ++r) factor[r] = a[r * n + c] / v;
    if (c + 1 < n) {
      k.update_rows(&a[(c + 1) * n + c + 1], n, &factor[c + 1], n - c - 1, &a[c * n + c + 1],
                    n - c - 1);
    }
    if (v < 0.0) sign = -sign;
  }
  return {sign, logdet};
}

}  // namespace morvex::linalg
