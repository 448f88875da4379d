// The host decompositions against the straightforward implementation they replaced
// (reference_linalg.hpp): for every kind, every matrix of a table (random, symmetric,
// rank-deficient, zero rows and columns, ties, power-of-two scaled far outside the
// normal range, subnormal, non-finite, residue columns that stall the one-sided
// iteration, stacks) and every instruction-set variant, linalg::evaluate must give the
// same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference_linalg.hpp"
#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"

namespace morvex {
namespace linalg_differential_test_local {

using Vec = std::vector<double>;

// Used for the non-finite entry of each stack and for the inf and -inf cases.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One input for the comparison: the name shown in traces, a shape whose last two extents are m and
// n, and values in row-major order.
struct Case {
  std::string name;
  Shape shape;  // [..., m, n]
  Vec values;
};

// Uniform in [-1, 1) from the raw 64-bit stream, the same on every platform.
Vec random_values(std::size_t count, std::uint64_t seed) {
  // rng() >> 11 keeps 53 bits, an integer in [0, 2^53); scaling by 2^-52 gives [0, 2), and
  // subtracting 1 gives [-1, 1).
  std::mt19937_64 rng(seed);
  Vec a(count);
  for (double& x : a) x = std::ldexp(static_cast<double>(rng() >> 11), -52) - 1.0;
  return a;
}

Case random_case(std::size_t m, std::size_t n, std::uint64_t seed) {
  return {"random " + std::to_string(m) + "x" + std::to_string(n), {m, n}, random_values(m * n, seed)};
}

// ldexp multiplies by 2^exponent. Large positive exponents keep every significand bit. With -1030
// or -1070, entries become subnormal and lose bits, or round to zero.
Case scaled(Case c, int exponent) {
  for (double& x : c.values) x = std::ldexp(x, exponent);
  c.name += " * 2^" + std::to_string(exponent);
  return c;
}

// Copies the lower triangle onto the upper one: for each j < i, entry (j, i) takes the value of
// (i, j).
Case symmetric(std::size_t n, std::uint64_t seed) {
  Vec a = random_values(n * n, seed);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
  return {"symmetric " + std::to_string(n), {n, n}, a};
}

// An exact product of an m x r and an r x n matrix of small integers, so that its rank
// is r up to the rounding of the decompositions only.
Case low_rank(std::size_t m, std::size_t n, std::size_t r, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Vec b(m * r), c(r * n), a(m * n, 0.0);
  // rng() % 7 - 3 gives integers from -3 to 3. Sums of their products are small integers, exact in
  // double, so the rank of a is at most r with no rounding in the input.
  for (double& x : b) x = static_cast<double>(static_cast<int>(rng() % 7) - 3);
  for (double& x : c) x = static_cast<double>(static_cast<int>(rng() % 7) - 3);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t l = 0; l < r; ++l)
      for (std::size_t j = 0; j < n; ++j) a[i * n + j] += b[i * r + l] * c[l * n + j];
  return {"rank " + std::to_string(r) + " " + std::to_string(m) + "x" + std::to_string(n), {m, n}, a};
}

Case with_zero_line(Case c, bool row, std::size_t index) {
  const std::size_t m = c.shape[0], n = c.shape[1];
  // For a row, k walks the n columns at index * n + k; for a column, it walks the m rows at k * n
  // + index.
  for (std::size_t k = 0; k < (row ? n : m); ++k) c.values[row ? index * n + k : k * n + index] = 0.0;
  c.name += row ? " zero row " : " zero column ";
  c.name += std::to_string(index);
  return c;
}

// index is a flat row-major position; in a 6 x 6 matrix, index 8 is row 1, column 2.
Case with_entry(Case c, std::size_t index, double value, const char* what) {
  c.values[index] = value;
  c.name += std::string(" with ") + what;
  return c;
}

// Rows of magnitudes falling by 2^-step per row, down into the subnormal range.
Case graded(std::size_t n, int step, std::uint64_t seed) {
  Case c = random_case(n, n, seed);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      c.values[i * n + j] = std::ldexp(c.values[i * n + j], -step * static_cast<int>(i));
  c.name = "graded " + std::to_string(n) + " step " + std::to_string(step);
  return c;
}

Case stack(std::string name, Shape batch, std::size_t m, std::size_t n, std::uint64_t seed) {
  // count is the product of the batch extents times m * n, so values holds every matrix of the
  // stack back to back.
  std::size_t count = m * n;
  for (std::size_t b : batch) count *= b;
  Vec values = random_values(count, seed);
  values[m * n + 1] = kInf;  // the second matrix is not finite; the others are computed
  // The batch extents become the leading axes, followed by m and n, giving [batch..., m, n].
  batch.push_back(m);
  batch.push_back(n);
  return {std::move(name), std::move(batch), std::move(values)};
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Each case takes the next seed, so the table is the same on every run, but inserting a case
  // shifts the seeds of every later one.
  std::uint64_t seed = 7000;
  // Every square size from 1 to 40, then 48 and 65.
  for (std::size_t n = 1; n <= 40; ++n) out.push_back(random_case(n, n, seed++));
  for (std::size_t n : {48, 65}) out.push_back(random_case(n, n, seed++));
  const std::size_t rectangular[][2] = {{1, 5},   {5, 1},  {2, 7},  {7, 3},   {3, 7},  {17, 40},
                                        {40, 17}, {33, 8}, {8, 33}, {70, 37}, {37, 70}};
  for (const auto& [m, n] : rectangular) out.push_back(random_case(m, n, seed++));
  for (std::size_t n : {2, 3, 5, 16, 33, 70}) out.push_back(symmetric(n, seed++));
  out.push_back(low_rank(12, 12, 5, seed++));
  out.push_back(low_rank(20, 9, 3, seed++));
  out.push_back(low_rank(9, 20, 3, seed++));
  out.push_back(low_rank(30, 30, 1, seed++));
  out.push_back(with_zero_line(random_case(9, 9, seed++), true, 4));
  out.push_back(with_zero_line(random_case(9, 9, seed++), false, 0));
  out.push_back(with_zero_line(random_case(11, 6, seed++), true, 10));
  out.push_back(with_zero_line(random_case(6, 11, seed++), false, 3));
  out.push_back(with_zero_line(random_case(6, 11, seed++), true, 2));
  // Hand-written values are row-major; "zero column 3x3" has its last column zero.
  out.push_back({"zero row 3x3", {3, 3}, {1, 2, 3, 4, 5, 6, 0, 0, 0}});
  out.push_back({"zero column 3x3", {3, 3}, {1, 4, 0, 2, 5, 0, 3, 6, 0}});
  // 1e-310 is below the smallest normal double, so the second column holds only subnormal and zero
  // entries.
  out.push_back({"residue below the normal range", {2, 2}, {1, 1e-310, 0, 1e-310}});
  out.push_back({"ones", {2, 2}, {1, 1, 1, 1}});
  out.push_back({"zeros", {4, 4}, Vec(16, 0.0)});
  out.push_back({"signed zeros", {2, 3}, {-0.0, 0.0, -0.0, 0.0, -0.0, -0.0}});
  out.push_back({"identity", {3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}});
  out.push_back({"diagonal ties", {4, 4}, {2, 0, 0, 0, 0, -2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -2}});
  out.push_back({"equal magnitudes", {3, 3}, {1, -1, 1, -1, 1, 1, 1, 1, -1}});
  out.push_back({"non-symmetric", {2, 2}, {0, 2, 0, 0}});
  // Seven exponents times three shapes (square, tall and wide) give 21 scaled cases.
  for (int exponent : {1000, -1000, 1020, -1030, -1070, 450, -450}) {
    out.push_back(scaled(random_case(7, 7, seed++), exponent));
    out.push_back(scaled(random_case(9, 5, seed++), exponent));
    out.push_back(scaled(random_case(5, 9, seed++), exponent));
  }
  out.push_back(scaled(random_case(48, 48, seed++), 1000));
  out.push_back(scaled(random_case(48, 48, seed++), -1000));
  out.push_back(with_entry(random_case(6, 6, seed++), 8, 1e300, "one huge entry"));
  out.push_back(with_entry(random_case(6, 6, seed++), 8, 1e-300, "one tiny entry"));
  out.push_back(with_entry(random_case(6, 6, seed++), 8, 4e-320, "one subnormal entry"));
  out.push_back(graded(12, 90, seed++));
  out.push_back(graded(20, 60, seed++));
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0xfff8'0000'dead'beefull});
  // Flat index 7 of a 5 x 5 is row 1, column 2; index 23 of a 4 x 6 is its last entry; index 4 of
  // a 3 x 3 is its centre.
  out.push_back(with_entry(random_case(5, 5, seed++), 7, std::nan(""), "NaN"));
  out.push_back(with_entry(random_case(4, 6, seed++), 23, nan_payload, "negative NaN payload"));
  out.push_back(with_entry(random_case(6, 4, seed++), 0, kInf, "inf"));
  out.push_back(with_entry(random_case(3, 3, seed++), 4, -kInf, "-inf"));
  out.push_back(stack("stack 3 x 4x4", {3}, 4, 4, seed++));
  out.push_back(stack("stack 2x2 x 5x3", {2, 2}, 5, 3, seed++));
  out.push_back(stack("stack 2x2 x 3x5", {2, 2}, 3, 5, seed++));
  return out;
}

// Compares bit patterns, so -0.0 differs from 0.0 and identical NaNs match, unlike == on doubles.
// Returns a.size() when every entry agrees; b must be at least as long as a.
std::size_t first_difference(const Vec& a, const Vec& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return i;
  }
  return a.size();
}

std::vector<linalg::Isa> variants() {
  std::vector<linalg::Isa> out;
  // Only the instruction sets that linalg::supported reports on this machine are run.
  for (linalg::Isa isa : {linalg::Isa::Portable, linalg::Isa::Avx2, linalg::Isa::Avx512}) {
    if (linalg::supported(isa)) out.push_back(isa);
  }
  return out;
}

const char* isa_name(linalg::Isa isa) {
  switch (isa) {
    case linalg::Isa::Portable: return "portable";
    case linalg::Isa::Avx2: return "avx2";
    case linalg::Isa::Avx512: return "avx512";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

void expect_same_bits(const Case& c, LinalgKind kind, linalg::Isa isa, const Vec& expected) {
  SCOPED_TRACE(c.name + " (" + isa_name(isa) + ")");
  const auto input = DynamicTensor::make(c.shape, c.values);
  ASSERT_TRUE(input.has_value()) << input.error();
  auto result = linalg::evaluate(kind, *input, isa);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto data = result->data();
  // Copies the result's storage into a Vec so that it can be compared bit by bit with the
  // reference.
  const Vec actual(data.span().begin(), data.span().end());
  ASSERT_EQ(actual.size(), expected.size()) << kind_name(kind);
  const std::size_t i = first_difference(actual, expected);
  EXPECT_EQ(i, actual.size()) << kind_name(kind) << ": entry " << i << " is " << actual[i] << " instead of "
                              << expected[i];
}

TEST(LinalgDifferential, EveryKindAndVariantGivesTheReferenceBits) {
  const std::vector<linalg::Isa> isas = variants();
  for (const Case& c : cases()) {
    const std::size_t rank = c.shape.size();
    // m and n are the last two extents. max(..., 1) keeps the division defined when a matrix has
    // no entries. For "stack 2x2 x 5x3", 60 values divided by 15 gives batch 4.
    const std::size_t m = c.shape[rank - 2], n = c.shape[rank - 1];
    const std::size_t batch = c.values.size() / std::max<std::size_t>(m * n, 1);
    for (int k = 0; k < kLinalgKindCount; ++k) {
      const auto kind = static_cast<LinalgKind>(k);
      if (!linalg::output_shape(kind, c.shape)) continue;  // square-only kind, other matrix
      // The reference is computed once per case and kind, then every variant must match it.
      const Vec expected = reference_linalg::evaluate(kind, c.values, batch, m, n);
      for (linalg::Isa isa : isas) expect_same_bits(c, kind, isa, expected);
    }
  }
}

// The values-only decompositions skip the vector updates; over the same table (scaled,
// graded, residue columns that stall the iteration, non-finite entries) their values are
// the full decompositions' values and the reference's, bit for bit, in every variant.
TEST(LinalgDifferential, ValuesAloneEqualTheFullDecompositionsValues) {
  for (const Case& c : cases()) {
    // Only single matrices are used, because svd_values and eigh_values take one m x n or n x n
    // matrix.
    if (c.shape.size() != 2) continue;
    const std::size_t m = c.shape[0], n = c.shape[1];
    const Vec reference_s = reference_linalg::evaluate(LinalgKind::SvdS, c.values, 1, m, n);
    // Only a square matrix gets reference eigenvalues; otherwise the vector stays empty and is
    // never compared.
    const Vec reference_eigenvalues =
        m == n ? reference_linalg::evaluate(LinalgKind::EighValues, c.values, 1, n, n) : Vec();
    for (linalg::Isa isa : variants()) {
      SCOPED_TRACE(c.name + " (" + isa_name(isa) + ")");
      const Vec s = linalg::svd_values(c.values, m, n, isa);
      // The values-only result must equal the singular values of the reduced svd bit for bit, not
      // merely agree with the reference.
      EXPECT_EQ(first_difference(s, linalg::svd(c.values, m, n, false, isa).s), s.size());
      ASSERT_EQ(s.size(), reference_s.size());
      EXPECT_EQ(first_difference(s, reference_s), s.size());
      // Eigenvalues exist only for square matrices.
      if (m != n) continue;
      const Vec eigenvalues = linalg::eigh_values(c.values, n, isa);
      EXPECT_EQ(first_difference(eigenvalues, linalg::eigh(c.values, n, isa).values), eigenvalues.size());
      ASSERT_EQ(eigenvalues.size(), reference_eigenvalues.size());
      EXPECT_EQ(first_difference(eigenvalues, reference_eigenvalues), eigenvalues.size());
    }
  }
}

}  // namespace linalg_differential_test_local
}  // namespace morvex
