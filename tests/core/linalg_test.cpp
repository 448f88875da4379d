// Worked examples of the host decompositions: LU determinants, Householder QR, basis
// completion, Jacobi eigendecomposition and SVD, and the stack driver.
#include "tensor_ir/linalg/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvex {
namespace linalg_test_local {

using linalg::Columns;
using Vec = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kHalfRoot2 = std::sqrt(0.5);

void expect_near(const Vec& actual, const Vec& expected, double tol = 1e-14) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tol) << "entry " << i;
  }
}

void expect_all_nan(const Vec& values, std::size_t size) {
  ASSERT_EQ(values.size(), size);
  for (double v : values) EXPECT_TRUE(std::isnan(v));
}

// ---- determinants ---------------------------------------------------------------

TEST(Slogdet, WorkedExamples) {
  struct Case {
    const char* name;
    Vec a;
    std::size_t n;
    double sign, log_abs;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 1.0, 0.0},
      {"one row exchange", {0, 1, 1, 0}, 2, -1.0, 0.0},
      {"negative pivot", {-2, 0, 0, 3}, 2, -1.0, std::log(2.0) + std::log(3.0)},
      // Equal magnitudes in the first column: the later row becomes the pivot.
      {"tie", {1, 0, -1, 1}, 2, 1.0, 0.0},
      {"1x1", {-0.5}, 1, -1.0, std::log(0.5)},
      {"3x3", {2, -1, 0, -1, 2, -1, 0, -1, 2}, 3, 1.0, std::log(4.0)},
  };
  for (const Case& c : cases) {
    const auto [sign, log_abs] = linalg::slogdet(c.a, c.n);
    EXPECT_EQ(sign, c.sign) << c.name;
    EXPECT_NEAR(log_abs, c.log_abs, 1e-15) << c.name;
  }
}

TEST(Slogdet, ExactZeroPivotGivesPositiveZeroAndMinusInfinity) {
  // The first pivot is row 1 (magnitude 2 over 1); the second pivot is an exact zero.
  for (const Vec& a : {Vec{1, 2, 2, 4}, Vec{0, 0, 0, 0}, Vec{-0.0, 1, -0.0, 5}}) {
    const auto [sign, log_abs] = linalg::slogdet(a, 2);
    EXPECT_EQ(sign, 0.0);
    EXPECT_FALSE(std::signbit(sign));
    EXPECT_EQ(log_abs, -kInf);
  }
  // Tiny but non-zero pivots give a finite, very negative log.
  const auto [sign, log_abs] = linalg::slogdet(Vec{1e-200, 0, 0, 1e-200}, 2);
  EXPECT_EQ(sign, 1.0);
  EXPECT_NEAR(log_abs, 2 * std::log(1e-200), 1e-12);
}

TEST(Slogdet, NonFiniteInputGivesNaNForBoth) {
  for (double bad : {kNaN, kInf, -kInf}) {
    const auto [sign, log_abs] = linalg::slogdet(Vec{0, 0, 0, bad}, 2);  // zero pivot first
    EXPECT_TRUE(std::isnan(sign));
    EXPECT_TRUE(std::isnan(log_abs));
  }
}

// ---- QR and basis completion --------------------------------------------------------

TEST(ScaledNorm, AvoidsOverflowAndUnderflow) {
  EXPECT_EQ(linalg::scaled_norm(Vec{3, 4}), 5.0);
  EXPECT_EQ(linalg::scaled_norm(Vec{}), 0.0);
  EXPECT_EQ(linalg::scaled_norm(Vec{0.0, -0.0}), 0.0);
  EXPECT_NEAR(linalg::scaled_norm(Vec{3e300, -4e300}), 5e300, 1e286);
  EXPECT_NEAR(linalg::scaled_norm(Vec{3e-300, 4e-300}), 5e-300, 1e-314);
  EXPECT_EQ(linalg::scaled_norm(Vec{1, -kInf, kNaN}), kInf);
  EXPECT_TRUE(std::isnan(linalg::scaled_norm(Vec{1, kNaN})));
}

TEST(Qr, TallColumnInReducedAndCompleteForm) {
  const auto reduced = linalg::qr(Vec{3, 4}, 2, 1, false);
  expect_near(reduced.r, {5});
  expect_near(reduced.q, {0.6, 0.8});
  const auto complete = linalg::qr(Vec{3, 4}, 2, 1, true);
  expect_near(complete.r, {5});
  expect_near(complete.q, {0.6, -0.8, 0.8, 0.6});
}

TEST(Qr, SignFixWithoutReflectors) {
  // A single row forms no reflector; the sign fix still makes R's diagonal positive.
  auto single = linalg::qr(Vec{-2}, 1, 1, false);
  EXPECT_EQ(single.r, Vec{2});
  EXPECT_EQ(single.q, Vec{-1});
  // Nothing below the first diagonal entry: no reflector, but the sign fix applies.
  auto upper = linalg::qr(Vec{-1, 2, 0, 3}, 2, 2, false);
  EXPECT_EQ(upper.r, (Vec{1, -2, 0, 3}));
  EXPECT_EQ(upper.q, (Vec{-1, 0, 0, 1}));
  auto zero = linalg::qr(Vec{0, 0, 0, 0}, 2, 2, true);
  EXPECT_EQ(zero.q, (Vec{1, 0, 0, 1}));
  EXPECT_EQ(zero.r, (Vec{0, 0, 0, 0}));
}

TEST(Qr, NonFiniteInputGivesNaNFactorsOfTheNormalShapes) {
  for (double bad : {kNaN, kInf, -kInf}) {
    const Vec a = {1, 2, 3, 4, 5, bad};  // 3 x 2 and 2 x 3
    for (bool complete : {false, true}) {
      auto tall = linalg::qr(a, 3, 2, complete);
      expect_all_nan(tall.q, complete ? 9 : 6);
      expect_all_nan(tall.r, 4);
      auto wide = linalg::qr(a, 2, 3, complete);
      expect_all_nan(wide.q, 4);
      expect_all_nan(wide.r, 6);
    }
  }
}

TEST(Qr, WideMatrixCarriesTrailingColumnsThroughTheReflectors) {
  const Vec a = {0, 3, 1, 2, 4, -4, 1, 5};  // 2 x 4
  const auto [q, r] = linalg::qr(a, 2, 4, false);
  ASSERT_EQ(q.size(), 4u);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[4], 0.0);  // below the diagonal
  EXPECT_GE(r[0], 0.0);
  EXPECT_GE(r[5], 0.0);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_NEAR(q[i * 2] * r[j] + q[i * 2 + 1] * r[4 + j], a[i * 4 + j], 1e-14);
    }
  }
}

TEST(CompleteBasis, AppendsOrthonormalColumns) {
  Columns none;
  linalg::complete_basis(none, 3, 2);
  EXPECT_EQ(none, (Columns{{1, 0, 0}, {0, 1, 0}}));

  Columns one = {{0, 0.6, 0.8}};
  linalg::complete_basis(one, 3, 3);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], (Vec{0, 0.6, 0.8}));
  expect_near(one[1], {-0.6, 0.64, -0.48});
  expect_near(one[2], {-0.8, -0.48, 0.36});

  Columns full = {{1, 0}, {0, 1}};
  linalg::complete_basis(full, 2, 1);  // already at least the target: unchanged
  EXPECT_EQ(full, (Columns{{1, 0}, {0, 1}}));
}

// ---- Jacobi eigendecomposition ----------------------------------------------------

TEST(JacobiTangent, Formula) {
  EXPECT_EQ(linalg::jacobi_tangent(0.0), 1.0);
  EXPECT_EQ(linalg::jacobi_tangent(-0.0), -1.0);
  EXPECT_DOUBLE_EQ(linalg::jacobi_tangent(1.0), 1.0 / (1.0 + std::sqrt(2.0)));
  EXPECT_DOUBLE_EQ(linalg::jacobi_tangent(-0.75), -0.5);
  EXPECT_EQ(linalg::jacobi_tangent(1e150), 1.0 / 2e150);  // still the formula
  EXPECT_EQ(linalg::jacobi_tangent(-4e200), 0.5 / -4e200);
  EXPECT_EQ(linalg::jacobi_tangent(kInf), 0.0);
  EXPECT_TRUE(std::isnan(linalg::jacobi_tangent(kNaN)));
}

TEST(Eigh, WorkedExamples) {
  struct Case {
    const char* name;
    Vec a;
    std::size_t n;
    Vec values, vectors;
  };
  const double h = kHalfRoot2;
  const Case cases[] = {
      {"[[2, 1], [1, 2]]", {2, 1, 1, 2}, 2, {1, 3}, {h, h, -h, h}},
      // Only the symmetric part matters.
      {"non-symmetric", {0, 2, 0, 0}, 2, {-1, 1}, {h, h, -h, h}},
      {"zero", {0, 0, 0, 0}, 2, {0, 0}, {1, 0, 0, 1}},
      {"diagonal, no rotation", {3, 0, 0, -1}, 2, {-1, 3}, {0, 1, 1, 0}},
      {"identity keeps index order", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, {1, 1, 1},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"1x1", {-4}, 1, {-4}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [values, vectors] = linalg::eigh(c.a, c.n);
    expect_near(values, c.values);
    expect_near(vectors, c.vectors);
  }
}

TEST(Eigh, NonFiniteInputGivesNaN) {
  for (double bad : {kNaN, kInf, -kInf}) {
    const auto [values, vectors] = linalg::eigh(Vec{1, 0, 0, 0, 1, 0, 0, bad, 1}, 3);
    expect_all_nan(values, 3);
    expect_all_nan(vectors, 9);
  }
}

// A plain sum of squares overflows above about 1e154 and underflows below about 1e-162;
// the decomposition must not come back as the unrotated diagonal there.
TEST(Eigh, ExtremeMagnitudesAreDecomposedNotReturnedAsTheDiagonal) {
  const double h = kHalfRoot2;
  for (double x : {1e155, 1.5e308, 1e-163, 1e-300, 1e-310, 5e-324}) {
    SCOPED_TRACE(x);
    const auto [values, vectors] = linalg::eigh(Vec{0, x, x, 0}, 2);
    EXPECT_EQ(values, (Vec{-x, x}));
    expect_near(vectors, {h, h, -h, h});
  }
  // Entries whose symmetric part (a + a^T) / 2 would overflow when formed directly.
  const auto [values, vectors] = linalg::eigh(Vec{1.2e308, 1e308, 1e308, -1.2e308}, 2);
  const double expected = std::sqrt(1.2 * 1.2 + 1.0) * 1e308;
  EXPECT_NEAR(values[0], -expected, 1e294);
  EXPECT_NEAR(values[1], expected, 1e294);
}

// ---- SVD ----------------------------------------------------------------------------

struct SvdCase {
  const char* name;
  Vec a;
  std::size_t m, n;
  bool full;
  Vec u, s, vh;
};

TEST(Svd, WorkedExamples) {
  const double h = kHalfRoot2;
  const SvdCase cases[] = {
      // The second left vector [0, -1] is negated together with its right vector.
      {"[[3, 0], [0, -2]]", {3, 0, 0, -2}, 2, 2, false, {1, 0, 0, 1}, {3, 2}, {1, 0, 0, -1}},
      {"zero", {0, 0, 0, 0}, 2, 2, false, {1, 0, 0, 1}, {0, 0}, {1, 0, 0, 1}},
      {"wide, reduced", {0, 3, 4}, 1, 3, false, {1}, {5}, {0, 0.6, 0.8}},
      {"wide, full", {0, 3, 4}, 1, 3, true, {1}, {5},
       {0, 0.6, 0.8, -0.6, 0.64, -0.48, -0.8, -0.48, 0.36}},
      {"tall, full", {0, 3, 4}, 3, 1, true, {0, -0.6, -0.8, 0.6, 0.64, -0.48, 0.8, -0.48, 0.36},
       {5}, {1}},
      {"tall, reduced", {0, 3, 4}, 3, 1, false, {0, 0.6, 0.8}, {5}, {1}},
      {"diagonal order", {1, 0, 0, 0, 5, 0, 0, 0, 2}, 3, 3, false,
       {0, 0, 1, 1, 0, 0, 0, 1, 0}, {5, 2, 1}, {0, 1, 0, 0, 0, 1, 1, 0, 0}},
  };
  for (const SvdCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [u, s, vh] = linalg::svd(c.a, c.m, c.n, c.full);
    expect_near(s, c.s);
    expect_near(u, c.u);
    expect_near(vh, c.vh);
  }
  // [[1, 1], [1, 1]]: one rotation zeroes the first working column; the second left
  // vector comes from basis completion.
  const auto [u, s, vh] = linalg::svd(Vec{1, 1, 1, 1}, 2, 2, false);
  expect_near(s, {2, 0});
  EXPECT_NEAR(u[0], h, 1e-15);
  EXPECT_NEAR(u[2], h, 1e-15);
  EXPECT_NEAR(u[1] * u[0] + u[3] * u[2], 0.0, 1e-15);
  EXPECT_NEAR(u[1] * u[1] + u[3] * u[3], 1.0, 1e-15);
}

TEST(Svd, NonFiniteInputGivesNaNInEveryOutputOfTheNormalShapes) {
  for (double bad : {kNaN, kInf, -kInf}) {
    const Vec a = {1, 2, bad, 4, 5, 6};
    const auto tall = linalg::svd(a, 3, 2, true);
    expect_all_nan(tall.u, 9);
    expect_all_nan(tall.s, 2);
    expect_all_nan(tall.vh, 4);
    const auto wide = linalg::svd(a, 2, 3, false);
    expect_all_nan(wide.u, 4);
    expect_all_nan(wide.s, 2);
    expect_all_nan(wide.vh, 6);
  }
}

// Magnitudes at which plain sums of squares would overflow or underflow.
TEST(Svd, ExtremeMagnitudes) {
  for (double x : {1e155, 1e300, 1e-163, 1e-300}) {
    SCOPED_TRACE(x);
    const auto [u, s, vh] = linalg::svd(Vec{0, x, x, 0}, 2, 2, false);
    EXPECT_EQ(s, (Vec{x, x}));
    const auto general = linalg::svd(Vec{3 * x, x, -x, 2 * x}, 2, 2, false);
    // Singular values of [[3, 1], [-1, 2]]: sqrt(7.5 +- sqrt(6.25 + ...)).
    const double big = std::sqrt((15 + std::sqrt(15.0 * 15 - 4 * 49)) / 2);
    EXPECT_NEAR(general.s[0] / x, big, 1e-14);
    EXPECT_NEAR(general.s[1] / x, 7 / big, 1e-14);
  }
}

// Where the columns of a rank-deficient matrix span exactly a smaller space (a zero row),
// the residue of the null direction can never become orthogonal to them; it shrinks
// below the normal range and the rotations stop changing anything. It is dropped as
// zero instead of rotating in place until the sweep limit (which would give NaN).
TEST(Svd, RankDeficientMatrixWithAnExactZeroRowConverges) {
  // The matrix with a zero row, and its transpose with a zero column.
  const Vec zero_row = {1, 2, 3, 4, 5, 6, 0, 0, 0};
  const Vec zero_column = {1, 4, 0, 2, 5, 0, 3, 6, 0};
  for (const Vec& a : {zero_row, zero_column}) {
    const std::size_t m = 3;
    const auto [u, s, vh] = linalg::svd(a, 3, 3, true);
    for (double x : u) EXPECT_TRUE(std::isfinite(x));
    for (double x : vh) EXPECT_TRUE(std::isfinite(x));
    expect_near(s, {9.508032000695724, 0.7728696356734838, 0.0}, 1e-14);
    // The completed basis is orthonormal.
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        double dot = 0.0;
        for (std::size_t r = 0; r < m; ++r) dot += u[r * m + i] * u[r * m + j];
        EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-15) << i << "," << j;
      }
    }
  }
  // A column whose norm is below the smallest normal number times eps of the other's:
  // the ratio of norms overflows, the rotation is the identity, and the column is noise.
  const auto [u, s, vh] = linalg::svd(Vec{1, 1e-310, 0, 1e-310}, 2, 2, false);
  EXPECT_NEAR(s[0], 1.0, 1e-15);
  EXPECT_LE(s[1], 1e-300);
  expect_near(u, {1, 0, 0, 1});
  expect_near(vh, {1, 0, 0, 1});
}

TEST(Hestenes, SingleColumnNeedsNoSweep) {
  auto result = linalg::hestenes(Columns{{0, -3, 4}}, 3, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->values, Vec{5});
  expect_near(result->left[0], {0, -0.6, 0.8});
  EXPECT_EQ(result->right, (Columns{{1}}));
  // A zero singular value contributes no left vector but keeps its right vector.
  auto zero = linalg::hestenes(Columns{{0, 0}, {0, 2}}, 2, 2);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->values, (Vec{2, 0}));
  EXPECT_EQ(zero->left, (Columns{{0, 1}}));
  EXPECT_EQ(zero->right, (Columns{{0, 1}, {1, 0}}));
}

// ---- the stack driver ------------------------------------------------------------

DynamicTensor f64_tensor(Shape shape, Vec values) {
  return *DynamicTensor::make(std::move(shape), std::move(values));
}

TEST(LinalgEvaluate, DeterminantsOverAStackKeepEachMatrixApart) {
  const auto input = f64_tensor({2, 2, 2}, {0, 1, 1, 0, 1, kInf, 0, 1});
  auto signs = linalg::evaluate(LinalgKind::DetSign, input);
  ASSERT_TRUE(signs.has_value()) << signs.error();
  EXPECT_EQ(signs->shape, (Shape{2}));
  EXPECT_EQ(signs->dtype, TensorDType::F64);
  const Vec values = signs->storage.to_vec();
  EXPECT_EQ(values[0], -1.0);
  EXPECT_TRUE(std::isnan(values[1]));

  auto logs = linalg::evaluate(LinalgKind::LogAbsDet, f64_tensor({2, 2}, {-2, 0, 0, 3}));
  ASSERT_TRUE(logs.has_value()) << logs.error();
  EXPECT_EQ(logs->shape, Shape{});
  EXPECT_NEAR(logs->storage.at(0), std::log(6.0), 1e-15);
}

TEST(LinalgEvaluate, Float32InputIsWidenedAndTheResultIsFloat64) {
  const auto storage = HostTensorStorage::from_f32({0.1f, 0.0f, 0.0f, 3.0f}, TensorDType::F32);
  const auto input = *DynamicTensor::from_storage({2, 2}, storage);
  auto result = linalg::evaluate(LinalgKind::EighValues, input);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->dtype, TensorDType::F64);
  EXPECT_EQ(result->storage.to_vec(), (Vec{static_cast<double>(0.1f), 3.0}));
}

TEST(LinalgEvaluate, EveryKindAssemblesTheRoutineResultsInStackOrder) {
  const Vec a = {2, -1, 0.5, 4, 1, 3, -2, 0.25, 1, 0, -3, 2};  // two 2 x 3 matrices
  const Vec b = {2, -1, 4, 1, 3, -2, 0.25, 1};                  // two 2 x 2 matrices
  auto check = [](LinalgKind kind, const Vec& all, Shape shape, std::size_t m, std::size_t n,
                  auto routine) {
    SCOPED_TRACE(kind_name(kind));
    auto result = linalg::evaluate(kind, f64_tensor(shape, all));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->shape, *linalg::output_shape(kind, shape));
    Vec expected;
    for (std::size_t i = 0; i < 2; ++i) {
      const Vec part = routine(std::span<const double>(all).subspan(i * m * n, m * n));
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(result->storage.to_vec(), expected);
  };
  using S = std::span<const double>;
  check(LinalgKind::DetSign, b, {2, 2, 2}, 2, 2, [](S x) { return Vec{linalg::slogdet(x, 2).sign}; });
  check(LinalgKind::LogAbsDet, b, {2, 2, 2}, 2, 2,
        [](S x) { return Vec{linalg::slogdet(x, 2).log_abs}; });
  check(LinalgKind::EighValues, b, {2, 2, 2}, 2, 2, [](S x) { return linalg::eigh(x, 2).values; });
  check(LinalgKind::EighVectors, b, {2, 2, 2}, 2, 2, [](S x) { return linalg::eigh(x, 2).vectors; });
  check(LinalgKind::QrQ, a, {2, 3, 2}, 3, 2, [](S x) { return linalg::qr(x, 3, 2, false).q; });
  check(LinalgKind::QrR, a, {2, 2, 3}, 2, 3, [](S x) { return linalg::qr(x, 2, 3, false).r; });
  check(LinalgKind::QrQComplete, a, {2, 3, 2}, 3, 2, [](S x) { return linalg::qr(x, 3, 2, true).q; });
  check(LinalgKind::SvdU, a, {2, 2, 3}, 2, 3, [](S x) { return linalg::svd(x, 2, 3, false).u; });
  check(LinalgKind::SvdS, a, {2, 3, 2}, 3, 2, [](S x) { return linalg::svd(x, 3, 2, false).s; });
  check(LinalgKind::SvdVh, a, {2, 3, 2}, 3, 2, [](S x) { return linalg::svd(x, 3, 2, false).vh; });
  check(LinalgKind::SvdUFull, a, {2, 3, 2}, 3, 2, [](S x) { return linalg::svd(x, 3, 2, true).u; });
  check(LinalgKind::SvdVhFull, a, {2, 2, 3}, 2, 3, [](S x) { return linalg::svd(x, 2, 3, true).vh; });
}

TEST(LinalgEvaluate, ShapeAndCountErrorsPassThroughUnchanged) {
  const std::tuple<LinalgKind, Shape, std::string> cases[] = {
      {LinalgKind::SvdS, {4}, "svd_s requires a stack of matrices [..., m, n], got [4]"},
      {LinalgKind::EighVectors, {2, 3},
       "eigh_vectors requires a stack of square matrices [..., n, n], got [2, 3]"},
  };
  for (const auto& [kind, shape, message] : cases) {
    Vec values(shape.size() == 1 ? 4 : 6, 1.0);
    auto result = linalg::evaluate(kind, f64_tensor(shape, values));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
  }
  // An empty stack is refused by the element count of its leading extents.
  const DynamicTensor empty_stack{HostTensorStorage::from_f64({}, TensorDType::F64), {0, 2, 2},
                                  TensorDType::F64};
  auto result = linalg::evaluate(LinalgKind::DetSign, empty_stack);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "tensor extents must be greater than zero");
}

}  // namespace linalg_test_local
}  // namespace morvex
