// Properties of the host decompositions on random matrices of several shapes and on
// stacks: factorisations reproduce their input, factors are orthonormal, values are
// ordered and signs normalised, all within tolerances scaled by the matrix norm.
#include "tensor_ir/linalg/linalg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace morvex {
namespace linalg_property_test_local {

using Vec = std::vector<double>;
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Uniform in [-1, 1) from the raw 64-bit stream, the same on every platform.
Vec random_matrix(std::size_t m, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Vec a(m * n);
  for (double& x : a) x = std::ldexp(static_cast<double>(rng() >> 11), -52) - 1.0;
  return a;
}

// Row-major product of an (m x p) and a (p x n) matrix.
Vec matmul(const Vec& a, const Vec& b, std::size_t m, std::size_t p, std::size_t n) {
  Vec c(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t l = 0; l < p; ++l)
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] += a[i * p + l] * b[l * n + j];
  return c;
}

Vec transpose(const Vec& a, std::size_t m, std::size_t n) {
  Vec t(n * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) t[j * m + i] = a[i * n + j];
  return t;
}

double frobenius(const Vec& a) {
  double s = 0.0;
  for (double x : a) s += x * x;
  return std::sqrt(s);
}

double max_difference(const Vec& a, const Vec& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// The c x c identity.
Vec identity(std::size_t c) {
  Vec e(c * c, 0.0);
  for (std::size_t i = 0; i < c; ++i) e[i * c + i] = 1.0;
  return e;
}

// Columns [0, cols) of a row-major matrix with `stride` columns.
Vec leading_columns(const Vec& a, std::size_t rows, std::size_t stride, std::size_t cols) {
  Vec out(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = a[i * stride + j];
  return out;
}

// Whether the largest-magnitude entry (the first on a tie) of column j is non-negative.
bool column_sign_normalised(const Vec& a, std::size_t rows, std::size_t cols, std::size_t j) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows; ++i)
    if (std::fabs(a[i * cols + j]) > std::fabs(a[best * cols + j])) best = i;
  return !(a[best * cols + j] < 0.0);
}

// Determinant by cofactor expansion along the first row: an oracle for small n.
double cofactor_det(const Vec& a, std::size_t n) {
  if (n == 1) return a[0];
  double det = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    Vec minor;
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (j != c) minor.push_back(a[i * n + j]);
    det += (c % 2 == 0 ? 1.0 : -1.0) * a[c] * cofactor_det(minor, n - 1);
  }
  return det;
}

struct Shape2 {
  std::size_t m, n;
};
constexpr Shape2 kShapes[] = {{1, 1}, {2, 2}, {3, 3}, {5, 5},  {8, 8}, {16, 16}, {24, 24},
                              {7, 3}, {9, 1}, {3, 7}, {1, 6},  {4, 9}, {12, 5}};

// Test matrices of one shape: random, plus rank-deficient ones (a repeated column, a
// zero row) that produce zero singular values and zero pivots.
std::vector<Vec> matrices(Shape2 s, std::uint64_t seed) {
  std::vector<Vec> out = {random_matrix(s.m, s.n, seed), random_matrix(s.m, s.n, seed + 1000)};
  if (s.n >= 2) {
    Vec repeated = random_matrix(s.m, s.n, seed + 2000);
    for (std::size_t i = 0; i < s.m; ++i) repeated[i * s.n + s.n - 1] = repeated[i * s.n];
    out.push_back(repeated);
  }
  if (s.m >= 2) {
    Vec zero_row = random_matrix(s.m, s.n, seed + 3000);
    for (std::size_t j = 0; j < s.n; ++j) zero_row[j] = 0.0;
    out.push_back(zero_row);
  }
  if (s.n >= 2) {
    Vec zero_column = random_matrix(s.m, s.n, seed + 4000);
    for (std::size_t i = 0; i < s.m; ++i) zero_column[i * s.n + 1] = 0.0;
    out.push_back(zero_column);
  }
  return out;
}

TEST(QrProperties, FactorsReproduceTheInputAndAreOrthonormal) {
  std::uint64_t seed = 1;
  for (Shape2 s : kShapes) {
    for (const Vec& a : matrices(s, seed++)) {
      SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " seed " << seed);
      const std::size_t k = std::min(s.m, s.n);
      const double tol = 32 * std::max(s.m, s.n) * kEps;
      const auto reduced = linalg::qr(a, s.m, s.n, false);
      const auto complete = linalg::qr(a, s.m, s.n, true);
      EXPECT_EQ(reduced.r, complete.r);
      EXPECT_EQ(reduced.q, leading_columns(complete.q, s.m, s.m, k));
      EXPECT_LE(max_difference(matmul(reduced.q, reduced.r, s.m, k, s.n), a), tol * frobenius(a));
      const Vec qtq = matmul(transpose(complete.q, s.m, s.m), complete.q, s.m, s.m, s.m);
      EXPECT_LE(max_difference(qtq, identity(s.m)), tol);
      for (std::size_t i = 0; i < k; ++i) {
        EXPECT_FALSE(reduced.r[i * s.n + i] < 0.0);
        for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(reduced.r[i * s.n + j], 0.0);
      }
    }
  }
}

TEST(EighProperties, EigenpairsOfTheSymmetricPart) {
  std::uint64_t seed = 100;
  for (Shape2 s : kShapes) {
    if (s.m != s.n) continue;
    const std::size_t n = s.n;
    std::vector<Vec> inputs = matrices(s, seed++);
    // Repeated eigenvalues: Q diag(1, ..., 1, 2) Q^T with Q orthogonal.
    const Vec q = linalg::qr(random_matrix(n, n, seed++), n, n, false).q;
    Vec d = identity(n);
    d[n * n - 1] = 2.0;
    inputs.push_back(matmul(matmul(q, d, n, n, n), transpose(q, n, n), n, n, n));
    for (const Vec& a : inputs) {
      SCOPED_TRACE(testing::Message() << n << "x" << n << " seed " << seed);
      Vec sym(n * n);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) sym[i * n + j] = (a[i * n + j] + a[j * n + i]) / 2;
      const auto [w, v] = linalg::eigh(a, n);
      const double tol = 32 * n * kEps;
      EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
      EXPECT_LE(max_difference(matmul(transpose(v, n, n), v, n, n, n), identity(n)), tol);
      Vec vw = v;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) vw[i * n + j] *= w[j];
      EXPECT_LE(max_difference(matmul(sym, v, n, n, n), vw), tol * frobenius(sym));
      double trace = 0.0, sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) trace += sym[i * n + i], sum += w[i];
      EXPECT_NEAR(sum, trace, tol * frobenius(sym));
      for (std::size_t j = 0; j < n; ++j) EXPECT_TRUE(column_sign_normalised(v, n, n, j)) << j;
    }
  }
}

// A power-of-two scaling far outside the directly decomposed range gives the unscaled
// matrix's result exactly: eigenvalues scaled back, eigenvectors bit for bit.
TEST(EighProperties, PowerOfTwoScalingIsExact) {
  for (std::size_t n : {2u, 5u, 9u}) {
    const Vec a = random_matrix(n, n, 7 * n);
    const auto base = linalg::eigh(a, n);
    for (int exponent : {450, 1000, -450, -900}) {
      SCOPED_TRACE(testing::Message() << n << " 2^" << exponent);
      Vec scaled = a;
      for (double& x : scaled) x = std::ldexp(x, exponent);
      const auto result = linalg::eigh(scaled, n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(result.values[i], std::ldexp(base.values[i], exponent));
      EXPECT_EQ(result.vectors, base.vectors);
    }
  }
}

void check_svd(const Vec& a, std::size_t m, std::size_t n) {
  const std::size_t k = std::min(m, n);
  const double tol = 64 * std::max(m, n) * kEps;
  const auto reduced = linalg::svd(a, m, n, false);
  const auto full = linalg::svd(a, m, n, true);
  // The reduced factors are the leading vectors of the full ones, bit for bit.
  EXPECT_EQ(reduced.s, full.s);
  EXPECT_EQ(reduced.u, leading_columns(full.u, m, m, k));
  EXPECT_EQ(reduced.vh, Vec(full.vh.begin(), full.vh.begin() + k * n));
  const Vec& s = reduced.s;
  for (std::size_t i = 0; i < k; ++i) {
    EXPECT_GE(s[i], 0.0);
    if (i > 0) {
      EXPECT_GE(s[i - 1], s[i]);
    }
    EXPECT_TRUE(column_sign_normalised(full.u, m, m, i)) << i;
  }
  Vec us = reduced.u;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < k; ++j) us[i * k + j] *= s[j];
  EXPECT_LE(max_difference(matmul(us, reduced.vh, m, k, n), a), tol * frobenius(a));
  EXPECT_LE(max_difference(matmul(transpose(full.u, m, m), full.u, m, m, m), identity(m)), tol);
  EXPECT_LE(max_difference(matmul(full.vh, transpose(full.vh, n, n), n, n, n), identity(n)), tol);
  // Independent route to the singular values: the eigenvalues of A^T A (or A A^T).
  const Vec at = transpose(a, m, n);
  const Vec gram = m >= n ? matmul(at, a, n, m, n) : matmul(a, at, m, n, m);
  const Vec w = linalg::eigh(gram, k).values;
  for (std::size_t i = 0; i < k; ++i) {
    EXPECT_NEAR(s[i] * s[i], std::max(w[k - 1 - i], 0.0), tol * frobenius(gram)) << i;
  }
}

TEST(SvdProperties, FactorsReproduceTheInputWithOrthonormalVectors) {
  std::uint64_t seed = 200;
  for (Shape2 s : kShapes) {
    for (const Vec& a : matrices(s, seed++)) {
      SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " seed " << seed);
      check_svd(a, s.m, s.n);
    }
  }
  // Every singular value equal: an orthogonal matrix.
  for (std::size_t n : {3u, 6u}) {
    SCOPED_TRACE(testing::Message() << "orthogonal " << n);
    const Vec q = linalg::qr(random_matrix(n, n, 300 + n), n, n, false).q;
    check_svd(q, n, n);
    for (double x : linalg::svd(q, n, n, false).s) EXPECT_NEAR(x, 1.0, 16 * n * kEps);
  }
}

// As for the eigendecomposition: a power-of-two scaling far outside the normal
// magnitudes gives the unscaled result exactly, singular values scaled back.
TEST(SvdProperties, PowerOfTwoScalingIsExact) {
  const Shape2 shapes[] = {{6, 4}, {3, 5}, {4, 4}};
  for (Shape2 s : shapes) {
    const Vec a = random_matrix(s.m, s.n, 70 + s.m);
    const auto base = linalg::svd(a, s.m, s.n, true);
    for (int exponent : {450, 1000, -450, -900}) {
      SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " 2^" << exponent);
      Vec scaled = a;
      for (double& x : scaled) x = std::ldexp(x, exponent);
      const auto result = linalg::svd(scaled, s.m, s.n, true);
      for (std::size_t i = 0; i < base.s.size(); ++i) EXPECT_EQ(result.s[i], std::ldexp(base.s[i], exponent));
      EXPECT_EQ(result.u, base.u);
      EXPECT_EQ(result.vh, base.vh);
    }
  }
}

// Matrices of subnormal numbers hold fewer significant bits, but are still decomposed:
// both decompositions agree with the normal-range matrix to the precision the input has.
TEST(SvdProperties, SubnormalMatricesAreDecomposed) {
  const Vec a = random_matrix(5, 3, 91);
  const auto base_svd = linalg::svd(a, 5, 3, false);
  const auto base_eigh = linalg::eigh(Vec(a.begin(), a.begin() + 9), 3);
  for (int exponent : {-1030, -1045}) {
    SCOPED_TRACE(exponent);
    Vec tiny = a;
    for (double& x : tiny) x = std::ldexp(x, exponent);
    const double tol = std::ldexp(1.0, -1074 - exponent + 4);  // a few subnormal spacings
    const auto svd = linalg::svd(tiny, 5, 3, false);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(std::ldexp(svd.s[i], -exponent), base_svd.s[i], tol);
    EXPECT_LE(max_difference(svd.u, base_svd.u), 1e4 * tol);
    const auto eigh = linalg::eigh(Vec(tiny.begin(), tiny.begin() + 9), 3);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(std::ldexp(eigh.values[i], -exponent), base_eigh.values[i], tol);
  }
}

TEST(SlogdetProperties, AgreesWithCofactorExpansionAndSingularValues) {
  std::uint64_t seed = 400;
  for (Shape2 s : kShapes) {
    if (s.m != s.n) continue;
    const std::size_t n = s.n;
    for (int trial = 0; trial < 2; ++trial) {
      const Vec a = random_matrix(n, n, seed++);
      SCOPED_TRACE(testing::Message() << n << "x" << n << " seed " << seed);
      const auto [sign, log_abs] = linalg::slogdet(a, n);
      double log_from_s = 0.0;
      for (double x : linalg::svd(a, n, n, false).s) log_from_s += std::log(x);
      EXPECT_NEAR(log_abs, log_from_s, 1e-12 * n);
      if (n <= 5) {
        const double det = cofactor_det(a, n);
        EXPECT_EQ(sign, det < 0 ? -1.0 : 1.0);
        EXPECT_NEAR(log_abs, std::log(std::fabs(det)), 1e-12);
      }
    }
  }
}

DynamicTensor f64_tensor(Shape shape, Vec values) {
  return *DynamicTensor::make(std::move(shape), std::move(values));
}

// The stack driver: per-matrix factors taken from three separate evaluations still fit
// together, in stack order, for stacks of one and two leading axes.
TEST(EvaluateProperties, StackedSvdFactorsReproduceEveryMatrix) {
  const Shape shapes[] = {{3, 4, 4}, {2, 2, 5, 3}, {2, 3, 2, 6}};
  std::uint64_t seed = 500;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::PrintToString(shape));
    const std::size_t m = shape[shape.size() - 2], n = shape[shape.size() - 1], k = std::min(m, n);
    std::size_t batch = 1;
    for (std::size_t i = 0; i + 2 < shape.size(); ++i) batch *= shape[i];
    const Vec all = random_matrix(batch * m, n, seed++);
    const auto input = f64_tensor(shape, all);
    const Vec u = linalg::evaluate(LinalgKind::SvdU, input)->storage.to_vec();
    const Vec s = linalg::evaluate(LinalgKind::SvdS, input)->storage.to_vec();
    const Vec vh = linalg::evaluate(LinalgKind::SvdVh, input)->storage.to_vec();
    for (std::size_t b = 0; b < batch; ++b) {
      Vec us(u.begin() + b * m * k, u.begin() + (b + 1) * m * k);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < k; ++j) us[i * k + j] *= s[b * k + j];
      const Vec a(all.begin() + b * m * n, all.begin() + (b + 1) * m * n);
      const Vec vhb(vh.begin() + b * k * n, vh.begin() + (b + 1) * k * n);
      EXPECT_LE(max_difference(matmul(us, vhb, m, k, n), a), 64 * n * kEps * frobenius(a)) << b;
    }
  }
}

// A non-finite value poisons exactly its own matrix, for every kind.
TEST(EvaluateProperties, NonFiniteMatrixIsNaNAndItsNeighboursAreUnaffected) {
  constexpr LinalgKind kinds[] = {
      LinalgKind::DetSign, LinalgKind::LogAbsDet, LinalgKind::EighValues, LinalgKind::EighVectors,
      LinalgKind::QrQ,     LinalgKind::QrR,       LinalgKind::QrQComplete, LinalgKind::SvdU,
      LinalgKind::SvdS,    LinalgKind::SvdVh,     LinalgKind::SvdUFull,   LinalgKind::SvdVhFull};
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    Vec all = random_matrix(9, 3, 600);  // three 3 x 3 matrices
    all[9 + 4] = bad;                    // the middle one
    const auto input = f64_tensor({3, 3, 3}, all);
    for (LinalgKind kind : kinds) {
      SCOPED_TRACE(kind_name(kind));
      const Vec out = linalg::evaluate(kind, input)->storage.to_vec();
      const std::size_t per = out.size() / 3;
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(std::isnan(out[i]), i >= per && i < 2 * per) << i;
      }
    }
  }
}

}  // namespace linalg_property_test_local
}  // namespace morvex
