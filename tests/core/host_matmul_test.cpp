/*
 * Tests the host matrix product at two levels. The block kernels are checked bit for bit against a
 * plain triple loop, for every instruction set the processor supports and both paths. They must
 * add onto the output by default and ignore it under BlockOutput::Overwrite. The tensor-level
 * matmul is checked for batch broadcasting, mixed storage kinds, summation order and its error
 * messages. Seeded generators feed the same random data to the reference and to the code under
 * test, so failures reproduce.
 */
#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <random>

#include "host_test_values.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/matmul.hpp"
#include "tensor_ir/host_storage/matmul_kernels.hpp"

namespace morvex {
namespace host_matmul_test_local {

using test::expect_error;
using test::expect_f64;
using test::kInf;
using test::kNaN;

// The loop whose bits every form of the product must reproduce.
template <class T>
void plain_loop(const T* a, const T* b, double* out, std::size_t m, std::size_t k, std::size_t n) {
  // Each output element gets its k terms added in ascending p, with one rounding per multiply and
  // one per add. The loop adds onto out, so callers must fill out first: zeros for a plain
  // product, or the prior contents when testing accumulation.
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t p = 0; p < k; ++p) {
      const double s = static_cast<double>(a[i * k + p]);
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] = static_cast<double>(b[p * n + j]) * s + out[i * n + j];
    }
  }
}

// Values whose sums round differently in every order: mixed signs and magnitudes, exact
// zeros of both signs, and numbers that are not representable in float32 precision.
template <class T>
std::vector<T> random_values(std::mt19937_64& rng, std::size_t count) {
  // Values are unit(rng) scaled by 2^-30 to 2^30, so sums mix widely different magnitudes and
  // their rounding depends on the order of addition.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<int> special(0, 40);
  std::vector<T> values(count);
  for (T& x : values) {
    const int pick = special(rng);
    // special draws 0 to 40, so +0.0 and -0.0 each come out with probability 1/41.
    if (pick == 0) {
      x = T(0.0);
    } else if (pick == 1) {
      x = T(-0.0);
    } else {
      // For float the cast rounds to float precision, and the callers widen those values back to
      // double for the reference.
      x = static_cast<T>(std::ldexp(unit(rng), exponent(rng)));
    }
  }
  return values;
}

// memcmp compares bit patterns. Unlike ==, it tells -0.0 from +0.0 and treats NaNs with equal bits
// as equal.
bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Only instruction sets the running processor supports are returned, so on some machines only the
// portable kernel is exercised.
std::vector<matmul_detail::Isa> available_isas() {
  std::vector<matmul_detail::Isa> isas;
  for (const auto isa : {matmul_detail::Isa::Portable, matmul_detail::Isa::Avx2, matmul_detail::Isa::Avx512}) {
    if (matmul_detail::supported(isa)) isas.push_back(isa);
  }
  return isas;
}

template <class T>
void check_block_against_plain_loop(MatmulDims d, std::mt19937_64& rng) {
  const auto a = random_values<T>(rng, d.m * d.k);
  const auto b = random_values<T>(rng, d.k * d.n);
  // The product adds onto what the output holds.
  const auto initial = random_values<double>(rng, d.m * d.n);
  std::vector<double> expected = initial;
  plain_loop(a.data(), b.data(), expected.data(), d.m, d.k, d.n);

  std::vector<double> out = initial;
  matmul_host_float_block(a, b, out, d);
  EXPECT_TRUE(bitwise_equal(out, expected)) << "default form";
  // Overwriting never reads the output: the sums of adding onto zeros, whatever it held.
  std::vector<double> from_zeros(d.m * d.n, 0.0);
  plain_loop(a.data(), b.data(), from_zeros.data(), d.m, d.k, d.n);
  for (const auto isa : available_isas()) {
    for (const auto path : {matmul_detail::Path::Plain, matmul_detail::Path::Blocked}) {
      out = initial;
      matmul_detail::block_product(isa, path, std::span<const T>(a), std::span<const T>(b), out, d);
      EXPECT_TRUE(bitwise_equal(out, expected))
          << "isa " << static_cast<int>(isa) << ", path " << static_cast<int>(path);
      // Filling with NaN makes any read of the old output show up as NaN in the result, which then
      // fails the bitwise comparison.
      out.assign(d.m * d.n, std::numeric_limits<double>::quiet_NaN());
      matmul_detail::block_product(isa, path, std::span<const T>(a), std::span<const T>(b), out, d,
                                   BlockOutput::Overwrite);
      EXPECT_TRUE(bitwise_equal(out, from_zeros))
          << "overwriting, isa " << static_cast<int>(isa) << ", path " << static_cast<int>(path);
    }
  }
}

// Each size runs once for double and once for float inputs, against every instruction set and
// path.
TEST(HostMatmulBlock, EveryVariantMatchesThePlainLoopBitForBit) {
  // Odd sizes that leave partial register tiles, and sizes that cross the cache blocks
  // (more than 96 rows, more than 256 inner positions, more than 2048 columns).
  const std::vector<MatmulDims> sizes = {
      {1, 1, 1},   {1, 7, 1},    {3, 5, 2},     {7, 3, 9},    {6, 8, 8},   {13, 17, 19},
      {5, 33, 31}, {37, 29, 41}, {64, 64, 64},  {97, 11, 13}, {9, 300, 7}, {101, 263, 53},
      {2, 5, 2051}, {45, 520, 17},
  };
  // The generator is shared across sizes and types, so each check gets different data, but reruns
  // get the same data.
  std::mt19937_64 rng(20240517);
  for (const auto& d : sizes) {
    SCOPED_TRACE(format("m={} k={} n={}", d.m, d.k, d.n));
    check_block_against_plain_loop<double>(d, rng);
    check_block_against_plain_loop<float>(d, rng);
  }
}

// With m=7 and n=11, tiles may be partially filled. Comparing every element by its bits shows
// whether a NaN from inf times padding leaks into a neighbour.
TEST(HostMatmulBlock, NonFiniteValuesStayInTheirOwnElements) {
  // An infinity times the zero padding of a partial tile must not reach real elements.
  std::mt19937_64 rng(7);
  const MatmulDims d{7, 5, 11};
  auto a = random_values<double>(rng, d.m * d.k);
  auto b = random_values<double>(rng, d.k * d.n);
  // Infinity at row 3, column 2 of a. Below, NaN goes in the last column (10) of b's row 1, and
  // -inf in column 0 of b's row 4.
  a[3 * d.k + 2] = kInf;
  b[1 * d.n + 10] = kNaN;
  b[4 * d.n + 0] = -kInf;
  std::vector<double> expected(d.m * d.n);
  plain_loop(a.data(), b.data(), expected.data(), d.m, d.k, d.n);
  for (const auto isa : available_isas()) {
    std::vector<double> out(d.m * d.n);
    matmul_detail::block_product(isa, matmul_detail::Path::Blocked, std::span<const double>(a),
                                 std::span<const double>(b), out, d);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(test::same_bits(out[i], expected[i])) << "element " << i;
    }
  }
}

TEST(HostMatmulBlock, DegenerateAndOversizedBlocks) {
  const std::vector<double> a{1, 2, 3, 4};
  const std::vector<double> b{5, 6, 7, 8};
  std::vector<double> out{-0.0, 1.0, 2.0, 3.0};
  // No inner positions: the output keeps what it held, bit for bit.
  matmul_host_float_block(a, b, out, {2, 0, 2});
  EXPECT_TRUE(test::same_bits(out[0], -0.0));
  EXPECT_EQ(out[3], 3.0);
  // Overwritten by empty sums: +0.0 everywhere.
  matmul_host_float_block(a, b, out, {2, 0, 2}, BlockOutput::Overwrite);
  for (const double v : out) EXPECT_TRUE(test::same_bits(v, 0.0));
  // Dimensions beyond the data are a broken invariant, never a read past the end.
  EXPECT_THROW(matmul_host_float_block(a, b, out, {2, 3, 2}), InternalError);
  // m*k is 2^64 here, which wraps to 0 in a 64-bit size_t. A size check on the wrapped product
  // alone would therefore pass.
  EXPECT_THROW(matmul_host_float_block(a, b, out, {std::size_t{1} << 33, std::size_t{1} << 31, 1}),
               InternalError);
  const std::vector<float> a32{1, 2};
  // b needs k*n = 4 floats, but only 2 are given.
  EXPECT_THROW(matmul_host_float_block(a32, a32, out, {1, 2, 2}), InternalError);
}

TEST(HostMatmul, ShapesAndBatchBroadcasting) {
  struct Case {
    Shape lhs;
    Shape rhs;
    Shape out;
  };
  // For [2, 1, 2, 3] @ [4, 3, 1], the batch shapes [2, 1] and [4] broadcast to [2, 4], and the
  // matrices [2, 3] @ [3, 1] give [2, 1].
  const std::vector<Case> cases = {
      {{2, 3}, {3, 4}, {2, 4}},
      {{5, 2, 3}, {3, 4}, {5, 2, 4}},
      {{3, 4}, {2, 4, 2}, {2, 3, 2}},
      {{2, 1, 2, 3}, {4, 3, 1}, {2, 4, 2, 1}},
      {{3, 1, 2, 2}, {1, 2, 2, 3}, {3, 2, 2, 3}},
      {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
  };
  std::mt19937_64 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(format("{} @ {}", c.lhs, c.rhs));
    const auto a = random_values<double>(rng, test::count_of(c.lhs));
    const auto b = random_values<double>(rng, test::count_of(c.rhs));
    // m and k come from lhs's last two dimensions, and n from rhs's last one.
    const std::size_t m = c.lhs[c.lhs.size() - 2], k = c.lhs.back(), n = c.rhs.back();
    const Shape out_batch(c.out.begin(), c.out.end() - 2);
    const Shape lhs_batch(c.lhs.begin(), c.lhs.end() - 2);
    const Shape rhs_batch(c.rhs.begin(), c.rhs.end() - 2);
    std::vector<double> expected(test::count_of(c.out), 0.0);
    // For each output batch position, broadcast_source picks the flat block index in each
    // operand's batch. For example, out index (1, 3) in [2, 4] maps to lhs block 1 of [2, 1] and
    // rhs block 3 of [4].
    for (std::size_t t = 0; t < test::count_of(out_batch); ++t) {
      const auto index = test::unravel(t, out_batch);
      const double* a_block = a.data() + test::broadcast_source(index, lhs_batch) * m * k;
      const double* b_block = b.data() + test::broadcast_source(index, rhs_batch) * k * n;
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          // Each sum starts at +0.0 and adds terms in ascending p, which is the order the result
          // must match.
          double sum = 0.0;
          for (std::size_t p = 0; p < k; ++p) sum = sum + a_block[i * k + p] * b_block[p * n + j];
          expected[t * m * n + i * n + j] = sum;
        }
      }
    }
    expect_f64(test::f64(c.lhs, a).matmul(test::f64(c.rhs, b)), c.out, expected);
  }
}

TEST(HostMatmul, SumsInAscendingInnerIndex) {
  // ((0 + 1e16) + 1) - 1e16 is 0 in this order, 1 in others.
  expect_f64(test::f64({1, 3}, {1e16, 1.0, -1e16}).matmul(test::f64({3, 1}, {1, 1, 1})), {1, 1}, {0.0});
  // Starting from +0.0: a sum of negative zeros is +0.0.
  expect_f64(test::f64({1, 2}, {-0.0, 1.0}).matmul(test::f64({2, 1}, {1.0, -0.0})), {1, 1}, {0.0});
}

TEST(HostMatmul, StorageKinds) {
  // These float values are not exact in binary. Widening them to double is exact, so the reference
  // uses the same numbers the f32 operands read as.
  const std::vector<float> a32{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const std::vector<float> b32{0.7f, 0.8f, 0.9f, 1.1f, 1.2f, 1.3f};
  const std::vector<double> a64(a32.begin(), a32.end());
  const std::vector<double> b64(b32.begin(), b32.end());
  std::vector<double> expected(4, 0.0);
  plain_loop(a64.data(), b64.data(), expected.data(), 2, 3, 2);

  expect_f64(test::f32({2, 3}, a32).matmul(test::f32({3, 2}, b32)), {2, 2}, expected);
  expect_f64(test::f32({2, 3}, a32).matmul(test::f64({3, 2}, b64)), {2, 2}, expected);
  expect_f64(test::f64({2, 3}, a64).matmul(test::f32({3, 2}, b32)), {2, 2}, expected);
  // Bool operands multiply as 0.0 and 1.0.
  expect_f64(test::bools({2, 2}, {1, 0, 2, 1}).matmul(test::f64({2, 1}, {3.0, 4.0})), {2, 1}, {3.0, 7.0});
  // [0.5, 2] times [[1, 1], [0, 1]] gives [0.5, 0.5 + 2 = 2.5].
  expect_f64(test::f32({1, 2}, {0.5f, 2.0f}).matmul(test::bools({2, 2}, {1, 1, 0, 1})), {1, 2}, {0.5, 2.5});
}

TEST(HostMatmul, RandomBatchesMatchThePlainLoop) {
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<std::size_t> extent(1, 40);
  std::uniform_int_distribution<int> coin(0, 1);
  for (int trial = 0; trial < 24; ++trial) {
    const std::size_t m = extent(rng), k = extent(rng), n = extent(rng);
    // Batch [2, 3] on one side, [3] or [2, 1] on the other.
    const Shape lhs{2, 3, m, k};
    // rhs has batch [3] or [2, 1]. Either way it broadcasts against lhs's [2, 3] to [2, 3].
    const Shape rhs = coin(rng) ? Shape{3, k, n} : Shape{2, 1, k, n};
    // Odd trials use float32 storage. a and b keep the widened copies for the reference.
    const bool use_f32 = trial % 2 == 1;
    std::vector<double> a, b;
    // Placeholder values, replaced in both branches below.
    DynamicTensor lhs_value = test::f64({1}, {0.0}), rhs_value = lhs_value;
    if (use_f32) {
      const auto a32 = random_values<float>(rng, test::count_of(lhs));
      const auto b32 = random_values<float>(rng, test::count_of(rhs));
      a.assign(a32.begin(), a32.end());
      b.assign(b32.begin(), b32.end());
      lhs_value = test::f32(lhs, a32);
      rhs_value = test::f32(rhs, b32);
    } else {
      a = random_values<double>(rng, test::count_of(lhs));
      b = random_values<double>(rng, test::count_of(rhs));
      lhs_value = test::f64(lhs, a);
      rhs_value = test::f64(rhs, b);
    }
    std::vector<double> expected(6 * m * n, 0.0);
    const Shape rhs_batch(rhs.begin(), rhs.end() - 2);
    for (std::size_t t = 0; t < 6; ++t) {
      // r is the rhs block for output batch t. For t=4, whose index is (1, 1), batch [3] gives
      // block 1 and batch [2, 1] also gives block 1. For t=2, [3] gives 2 and [2, 1] gives 0.
      const std::size_t r = test::broadcast_source(test::unravel(t, {2, 3}), rhs_batch);
      // lhs has the full [2, 3] batch, so its block t starts at t*m*k with no broadcasting.
      plain_loop(a.data() + t * m * k, b.data() + r * k * n, expected.data() + t * m * n, m, k, n);
    }
    const auto result = lhs_value.matmul(rhs_value);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->shape, (Shape{2, 3, m, n}));
    EXPECT_TRUE(bitwise_equal(*result->storage.f64(), expected))
        << format("trial {}: m={} k={} n={} rhs {}", trial, m, k, n, rhs);
  }
}

TEST(HostMatmul, StackTimesOneSharedMatrixMatchesThePlainLoop) {
  // The stack's rows may be multiplied as one tall matrix; each product is still the
  // plain loop's, also where the tall matrix takes the blocked path.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> extent(1, 48);
  for (int trial = 0; trial < 16; ++trial) {
    // m cycles through 1 to 4, so the stacked rows form tall matrices of 16 to 64 rows.
    const std::size_t m = 1 + trial % 4, k = extent(rng), n = extent(rng);
    const Shape lhs{16, m, k};
    // Even trials use a two-dimensional rhs and odd trials a [1, k, n] batch. Both are shared by
    // all 16 lhs matrices.
    const Shape rhs = trial % 2 == 0 ? Shape{k, n} : Shape{1, k, n};
    const std::vector<double> a = random_values<double>(rng, test::count_of(lhs));
    const std::vector<double> b = random_values<double>(rng, test::count_of(rhs));
    std::vector<double> expected(16 * m * n, 0.0);
    for (std::size_t t = 0; t < 16; ++t) {
      plain_loop(a.data() + t * m * k, b.data(), expected.data() + t * m * n, m, k, n);
    }
    const auto result = test::f64(lhs, a).matmul(test::f64(rhs, b));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->shape, (Shape{16, m, n}));
    EXPECT_TRUE(bitwise_equal(*result->storage.f64(), expected))
        << format("trial {}: m={} k={} n={}", trial, m, k, n);
  }
}

TEST(HostMatmul, ShapeErrorsPassThrough) {
  const auto v = test::f64({3}, {1, 2, 3});
  const auto m = test::f64({2, 3}, {1, 2, 3, 4, 5, 6});
  expect_error(v.matmul(m), "matmul requires tensors with at least two dimensions, got [3] and [2, 3]");
  expect_error(m.matmul(m), "cannot matmul tensor shapes [2, 3] and [2, 3]: inner dimensions 3 and 2 differ");
  // The last two dimensions match ([1, 1] @ [1, 1]), so the error comes from the batch shapes [2]
  // and [3] and keeps the broadcast wording.
  expect_error(test::f64({2, 1, 1}, {1, 2}).matmul(test::f64({3, 1, 1}, {1, 2, 3})),
               "cannot broadcast tensor shapes [2] and [3]");
}

}  // namespace host_matmul_test_local
}  // namespace morvex
