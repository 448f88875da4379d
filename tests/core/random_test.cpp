/*
 * Tests the random module. Keys are split from a seed or folded with data through a
 * SplitMix64-style stream. Outputs map to unit intervals, and uniform, normal and glorot_normal
 * fill tensors from a seeded stream. Each failure returns an error whose message the test matches
 * exactly, which also fixes the order in which arguments are checked.
 */
#include "tensor_ir/random/random.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "support/format.hpp"

namespace morvex::random {
namespace random_test_local {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first outputs of the SplitMix64 stream seeded by 0, as published with the
// generator, and the fold of 0 into key 0.
TEST(Random, StreamOutputsOfSeedZero) {
  const auto keys = split_key(0, 3);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::uint64_t>{16294208416658607535ULL, 7960286522194355700ULL,
                                               487617019471545679ULL}));
  // A one-key split gives the first key of the three-key split, so earlier keys do not depend on
  // the count.
  EXPECT_EQ(*split_key(0, 1), (std::vector<std::uint64_t>{16294208416658607535ULL}));
  EXPECT_EQ(fold_in_key(0, 0), 12035550249420947055ULL);
  // A count of zero fails rather than returning an empty list.
  EXPECT_EQ(split_key(5, 0).error(), "split_key count must be positive");
}

TEST(Random, KeysWrapModuloTwoToThe64) {
  // The state passes 2^64 on the first step; the output is that of the wrapped state.
  const std::uint64_t key = ~std::uint64_t{0};
  // Adding kIncrement to the all-ones key wraps in unsigned arithmetic, and the expected value is
  // built from mix the same way.
  EXPECT_EQ((*split_key(key, 1))[0], mix(key + kIncrement));
  EXPECT_EQ(fold_in_key(key, 7), mix((key ^ mix(7 + kIncrement)) + kIncrement));
}

TEST(Random, UnitForms) {
  // half_open_unit covers [0, 1) in steps of 2^-53. open_unit is offset by half a step, so its
  // range is [2^-54, 1] and it never returns zero.
  EXPECT_EQ(half_open_unit(0), 0.0);
  EXPECT_EQ(half_open_unit(~std::uint64_t{0}), 1.0 - 0x1p-53);
  EXPECT_EQ(open_unit(0), 0x1p-54);
  EXPECT_EQ(open_unit(~std::uint64_t{0}), 1.0);
  // Only the top 53 bits count.
  EXPECT_EQ(half_open_unit(0x7ff), 0.0);
}

TEST(Random, UniformOfSeedZero) {
  // With no dtype given, uniform produces float64.
  const auto value = uniform({1}, 0, std::nullopt, 0.0, 1.0);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dtype, TensorDType::F64);
  EXPECT_EQ(value->shape, (Shape{1}));
  EXPECT_EQ(value->storage.at(0), 0.8833108082136426);
}

TEST(Random, UniformFloat32ClampsIntoTheInterval) {
  // Half of the samples of [1, 1 + 2^-23) round up to the excluded bound; every sample
  // is lowered to 1, the only float32 in the interval.
  const auto high = uniform({64}, 3, TensorDType::F32, 1.0, 1.0 + 0x1p-23);
  ASSERT_TRUE(high);
  ASSERT_EQ(high->dtype, TensorDType::F32);
  // All 64 samples must equal 1.0f exactly.
  for (float x : *high->storage.f32()) EXPECT_EQ(x, 1.0f);
  // A lower bound between two float32 values: samples rounding below it are raised.
  const auto low = uniform({64}, 3, TensorDType::F32, 1.0 + 0x1p-25, 1.0 + 0x1p-22);
  ASSERT_TRUE(low);
  // 1 + 2^-25 lies between 1 and 1 + 2^-23, so it is raised to 1 + 2^-23, the only float32 below
  // the excluded bound 1 + 2^-22.
  for (float x : *low->storage.f32()) EXPECT_EQ(x, 1.0f + 0x1p-23f);
}

TEST(Random, UniformFailuresInOrder) {
  struct Case {
    Shape shape;
    std::optional<TensorDType> dtype;
    double minval, maxval;
    std::string message;
  };
  // The bound check comes first, so a Bool dtype with [2, 1) reports the bounds. The dtype check
  // comes next, then float32 representability, then the shape. Among shape checks, zero extents
  // come before element-count overflow. The pair -1e308, 1e308 is rejected even though both bounds
  // are finite.
  const Case cases[] = {
      {{2}, std::nullopt, 1.0, 1.0, "random_uniform requires finite minval < maxval, got [1, 1)"},
      {{2}, std::nullopt, 0.0, kInf, "random_uniform requires finite minval < maxval, got [0, inf)"},
      {{2},
       std::nullopt,
       -1e308,
       1e308,
       "random_uniform requires finite minval < maxval, got [" + plain_float(-1e308) + ", " +
           plain_float(1e308) + ")"},
      {{2}, std::nullopt, kNaN, 1.0, "random_uniform requires finite minval < maxval, got [NaN, 1)"},
      {{0}, TensorDType::Bool, 2.0, 1.0, "random_uniform requires finite minval < maxval, got [2, 1)"},
      {{0}, TensorDType::Bool, 0.0, 1.0, "random_uniform requires a floating-point dtype"},
      {{0}, TensorDType::F32, 1.00000001, 1.00000002, "no float32 value lies in [1.00000001, 1.00000002)"},
      {{0}, std::nullopt, 0.0, 1.0, "tensor extents must be greater than zero"},
      {{1ULL << 40, 1ULL << 40}, TensorDType::F32, 0.0, 1.0, "tensor element count overflows usize"},
  };
  for (const Case& c : cases) {
    const auto result = uniform(c.shape, 1, c.dtype, c.minval, c.maxval);
    // ASSERT stops the test before error() could be read from a success.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(Random, UniformScalarAndFloat64Bounds) {
  // An empty shape is a scalar with one element at index 0.
  const auto scalar = uniform({}, 9, std::nullopt, -2.0, -1.0);
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(scalar->shape.empty());
  const double x = scalar->storage.at(0);
  EXPECT_TRUE(x >= -2.0 && x < -1.0);
}

TEST(Random, NormalChecksBeforeTheShape) {
  const char* message = "random_normal mean must be finite and stddev must be finite and non-negative";
  for (const auto& [mean, stddev] : std::initializer_list<std::pair<double, double>>{
           {kNaN, 1.0}, {kInf, 1.0}, {0.0, -1.0}, {0.0, kNaN}, {0.0, kInf}}) {
    // Each bad pair fails despite the zero extent, so mean and stddev are checked before the
    // shape.
    EXPECT_EQ(normal({0}, 1, mean, stddev).error(), message);
  }
  EXPECT_EQ(normal({0}, 1, 0.0, 1.0).error(), "tensor extents must be greater than zero");
  // A stddev of -0.0 counts as non-negative.
  EXPECT_TRUE(normal({2}, 1, 0.0, -0.0));
}

TEST(Random, NormalWithZeroDeviationIsTheMean) {
  const auto value = normal({3, 2}, 11, 2.5, 0.0);
  ASSERT_TRUE(value);
  // A deviation of zero yields exactly the mean in every element.
  for (double x : *value->storage.f64()) EXPECT_EQ(x, 2.5);
}

TEST(Random, NormalReadsTwoOutputsPerElement) {
  // Element 1 of a stream equals element 0 of the stream two outputs further on, which
  // starts at the key plus twice the increment.
  const auto two = normal({2}, 5, 0.0, 1.0);
  const auto shifted = normal({1}, 5 + 2 * kIncrement, 0.0, 1.0);
  ASSERT_TRUE(two && shifted);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(two->storage.at(1)),
            std::bit_cast<std::uint64_t>(shifted->storage.at(0)));
}

TEST(Random, GlorotNormal) {
  const auto glorot = glorot_normal({2, 6}, 4);
  // Shape {2, 6} gives fan sum 8 and deviation sqrt(2 / 8) = 0.5, so glorot_normal must match
  // normal with the same seed.
  const auto reference = normal({2, 6}, 4, 0.0, 0.5);
  ASSERT_TRUE(glorot && reference);
  EXPECT_EQ(glorot->shape, (Shape{2, 6}));
  EXPECT_EQ(*glorot->storage.f64(), *reference->storage.f64());
  EXPECT_EQ(glorot_normal({3, 4, 5}, 4).error(), "glorot_normal requires a rank-2 shape, got [3, 4, 5]");
  EXPECT_EQ(glorot_normal({}, 4).error(), "glorot_normal requires a rank-2 shape, got []");
  // The sum of the two extents overflows.
  EXPECT_EQ(glorot_normal({~std::size_t{0}, 1}, 4).error(), "glorot_normal fan sum overflows usize");
  EXPECT_EQ(glorot_normal({0, 3}, 4).error(), "tensor extents must be greater than zero");
  // For {0, 0}, a fan sum of zero yields a deviation that normal rejects before it reaches the
  // zero extent. For {0, 3} the sum is 3 and the shape error surfaces instead.
  EXPECT_EQ(glorot_normal({0, 0}, 4).error(),
            "random_normal mean must be finite and stddev must be finite and non-negative");
}

}  // namespace random_test_local
}  // namespace morvex::random
