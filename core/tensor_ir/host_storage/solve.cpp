// Reference solve of one square linear system on host values.
//
// A triangular system with finite entries is solved by substitution; when that meets a
// zero diagonal, a non-triangular matrix or a non-finite intermediate, the system is
// solved afresh by Gaussian elimination with partial pivoting.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "support/interrupt.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {

namespace {

// Row-major n x n coefficients and n x k right-hand sides, read as float64.
struct System {
  std::vector<double> a;
  std::vector<double> b;
  std::size_t n;
  std::size_t k;

  double& at_a(std::size_t r, std::size_t c) { return a[r * n + c]; }
  double& at_b(std::size_t r, std::size_t j) { return b[r * k + j]; }
};

bool finite(double x) { return std::isfinite(x); }

// Substitution for a triangular matrix with a nonzero diagonal and finite entries, or
// nothing when the system does not qualify or an intermediate stops being finite.
std::optional<std::vector<double>> substitute_triangular(System s) {
  if (!std::all_of(s.a.begin(), s.a.end(), finite) || !std::all_of(s.b.begin(), s.b.end(), finite)) {
    return std::nullopt;
  }
  bool upper = true;
  bool lower = true;
  for (std::size_t r = 0; r < s.n; ++r) {
    if (s.at_a(r, r) == 0.0) return std::nullopt;
    for (std::size_t c = 0; c < r; ++c) {
      if (s.at_a(r, c) != 0.0) upper = false;
      if (s.at_a(c, r) != 0.0) lower = false;
    }
  }
  if (!upper && !lower) return std::nullopt;

  // Row r uses the already solved rows [first, last); X overwrites the copy of B.
  auto solve_row = [&s](std::size_t r, std::size_t first, std::size_t last) {
    interrupt::check();
    for (std::size_t j = 0; j < s.k; ++j) {
      double acc = s.at_b(r, j);
      for (std::size_t c = first; c < last; ++c) {
        acc = acc - s.at_a(r, c) * s.at_b(c, j);
        if (!finite(acc)) return false;
      }
      const double q = acc / s.at_a(r, r);
      if (!finite(q)) return false;
      s.at_b(r, j) = q;
    }
    return true;
  };
  // A diagonal matrix counts as lower triangular and is solved forwards.
  if (lower) {
    for (std::size_t r = 0; r < s.n; ++r) {
      if (!solve_row(r, 0, r)) return std::nullopt;
    }
  } else {
    for (std::size_t r = s.n; r-- > 0;) {
      if (!solve_row(r, r + 1, s.n)) return std::nullopt;
    }
  }
  return std::move(s.b);
}

// |x| as an ordered integer: the bits with the sign cleared. A NaN ranks above every
// number, including infinity.
std::uint64_t magnitude(double x) {
  return std::bit_cast<std::uint64_t>(x) & 0x7fff'ffff'ffff'ffffu;
}

Result<std::vector<double>> eliminate(System s) {
  // Every column and every row of the substitution is checked for a stop request: each is
  // O(n^2) or O(n k) work.
  for (std::size_t col = 0; col < s.n; ++col) {
    interrupt::check();
    // The last row of the largest magnitude wins.
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < s.n; ++r) {
      if (magnitude(s.at_a(r, col)) >= magnitude(s.at_a(pivot, col))) pivot = r;
    }
    if (s.at_a(pivot, col) == 0.0) return fail("solve requires a non-singular coefficient matrix");
    if (pivot != col) {
      for (std::size_t c = 0; c < s.n; ++c) std::swap(s.at_a(col, c), s.at_a(pivot, c));
      for (std::size_t j = 0; j < s.k; ++j) std::swap(s.at_b(col, j), s.at_b(pivot, j));
    }
    for (std::size_t r = col + 1; r < s.n; ++r) {
      const double f = s.at_a(r, col) / s.at_a(col, col);
      s.at_a(r, col) = f;
      for (std::size_t c = col + 1; c < s.n; ++c) s.at_a(r, c) = s.at_a(r, c) - s.at_a(col, c) * f;
      for (std::size_t j = 0; j < s.k; ++j) s.at_b(r, j) = s.at_b(r, j) - s.at_b(col, j) * f;
    }
  }
  for (std::size_t i = s.n; i-- > 0;) {
    interrupt::check();
    for (std::size_t j = 0; j < s.k; ++j) {
      double acc = s.at_b(i, j);
      for (std::size_t c = i + 1; c < s.n; ++c) acc = acc - s.at_a(i, c) * s.at_b(c, j);
      s.at_b(i, j) = acc / s.at_a(i, i);
    }
  }
  return std::move(s.b);
}

}  // namespace

Result<DynamicTensor> DynamicTensor::solve_matrix(const DynamicTensor& rhs) const {
  MORVEX_ASSERT(shape.size() == 2 && rhs.shape.size() == 2 && shape[0] == shape[1] &&
                    rhs.shape[0] == shape[0],
                "solve_matrix expects a square matrix [n, n] and a right-hand side [n, k]");
  host_detail::assert_consistent(*this);
  host_detail::assert_consistent(rhs);
  System system{storage.to_vec(), rhs.storage.to_vec(), shape[0], rhs.shape[1]};
  if (auto x = substitute_triangular(system)) return make(rhs.shape, std::move(*x));
  std::vector<double> x = MORVEX_TRY(eliminate(std::move(system)));
  return make(rhs.shape, std::move(x));
}

}  // namespace morvex
