/*
 * Checks host tensor reductions (axis sums with a per-term scale, whole sums, means, scaling) and
 * structural operations (reshape, transpose, slice, concat, triangular projection). Each result is
 * compared by exact float64 bits and shape through the helpers' `expect_f64`, and each failure is
 * compared by its exact message. Inputs of float32 or bool dtype come out as float64, except from
 * reshape and slice, which keep the input's dtype. The last test makes rows longer than one
 * checked block, so copies that pause for stop requests must still place every piece where an
 * uninterrupted copy would.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "host_test_values.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {
namespace host_structural_test_local {

using test::expect_error;
using test::expect_f64;
using test::kNaN;

// ---- reductions -------------------------------------------------------------------

TEST(HostReductions, ReduceAxis) {
  // Rows [1, 2, 3] and [4, 5, 6], in row-major order.
  const auto x = test::f64({2, 3}, {1, 2, 3, 4, 5, 6});
  // Axis 1 sums each row: 1+2+3 = 6 and 4+5+6 = 15. Axis 0 sums each column: 1+4 = 5, and so on.
  expect_f64(x.reduce_axis(1, 1.0), {2}, {6, 15});
  expect_f64(x.reduce_axis(0, 1.0), {3}, {5, 7, 9});
  // The scale applies to every term: 1*2 + 4*2 = 10.
  expect_f64(x.reduce_axis(0, 2.0), {3}, {10, 14, 18});
  // Reducing the only axis leaves the scalar shape [].
  expect_f64(test::f64({3}, {1, 2, 3}).reduce_axis(0, 1.0), {}, {6});
  // An axis equal to the rank is rejected, and the message names the full shape.
  expect_error(x.reduce_axis(2, 1.0), "axis 2 is out of bounds for tensor shape [2, 3]");

  // A middle axis of a rank-3 tensor, bool elements read as 0 and 1.
  const auto b = test::bools({2, 3, 2}, {1, 0, 1, 1, 0, 1, 0, 0, 2, 2, 1, 0});
  // Output (i, k) adds elements i*6 + k, i*6 + 2 + k and i*6 + 4 + k. For i=1, k=1 these are bytes
  // 0, 2 and 0, which gives 1, so byte 2 counts as one.
  expect_f64(b.reduce_axis(1, 1.0), {2, 2}, {2, 2, 2, 1});
}

TEST(HostReductions, ReduceAxisScalesEachTermAndStartsFromPositiveZero) {
  // Each term is multiplied before it is added: ((0 + x0*s) + x1*s) + x2*s, which here
  // differs from the scaled (or divided) plain sum.
  const double s = 1.0 / 3.0;
  const double expected = ((0.0 + -0.3 * s) + 0.1 * s) + 0.2 * s;
  // This guards the test's premise that the two orders round differently for these inputs.
  ASSERT_NE(expected, ((-0.3 + 0.1) + 0.2) * s);
  expect_f64(test::f64({3}, {-0.3, 0.1, 0.2}).reduce_axis(0, s), {}, {expected});
  // The sum starts from +0.0, and +0.0 + -0.0 is +0.0, so even an all-negative-zero axis gives
  // +0.0.
  expect_f64(test::f64({2}, {-0.0, -0.0}).reduce_axis(0, 1.0), {}, {0.0});
}

TEST(HostReductions, SumAndMeanOfAll) {
  // Unlike reduce_axis, the whole sum of negative zeros stays -0.0.
  expect_f64(test::f64({2}, {-0.0, -0.0}).sum_all(), {}, {-0.0});
  expect_f64(test::f64({2, 2}, {1, 2, 3, 4}).sum_all(), {}, {10});
  // Nonzero bytes count as 1: 1+0+1+1 = 3.
  expect_f64(test::bools({4}, {1, 0, 2, 1}).sum_all(), {}, {3});
  // Each float32 element is widened to float64 before it is added. The float32 sum is not rounded.
  expect_f64(test::f32({2}, {0.1f, 0.2f}).sum_all(), {}, {static_cast<double>(0.1f) + static_cast<double>(0.2f)});
  // The mean multiplies by the float64 nearest 1/3 instead of dividing by 3.
  const double sum = (0.6 + 0.7) + 0.7;
  // This guards the premise that multiplying by 1/3 and dividing by 3 differ for this sum.
  ASSERT_NE(sum * (1.0 / 3.0), sum / 3.0);
  expect_f64(test::f64({3}, {0.6, 0.7, 0.7}).mean_all(), {}, {sum * (1.0 / 3.0)});
  // -0.0 times the reciprocal 0.5 stays -0.0.
  expect_f64(test::f64({2}, {-0.0, -0.0}).mean_all(), {}, {-0.0});
}

TEST(HostReductions, Scale) {
  // A float32 input is scaled into float64: 1.5 * -2 = -3.
  expect_f64(test::f32({2, 1}, {1.5f, -2.0f}).scale(-2.0), {2, 1}, {-3.0, 4.0});
  // 0.0 * -1 gives -0.0. The NaN is expected with exactly the bits of kNaN.
  expect_f64(test::f64({2}, {0.0, kNaN}).scale(-1.0), {2}, {-0.0, kNaN});
}

// ---- reshape and transpose ----------------------------------------------------------

TEST(HostStructural, ReshapeSharesTheStorage) {
  const auto x = test::f32({2, 3}, {1, 2, 3, 4, 5, 6});
  const auto y = x.reshape({3, 2});
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->shape, (Shape{3, 2}));
  EXPECT_EQ(y->dtype, TensorDType::F32);
  // Equal storage identity means the reshape made no copy.
  EXPECT_EQ(y->storage.identity(), x.storage.identity());
  expect_error(x.reshape({4}), "cannot reshape tensor with 6 elements to shape [4]");
  // A zero extent is rejected with its own message, not the count mismatch.
  expect_error(x.reshape({0}), "tensor extents must be greater than zero");
  // The empty shape holds one element, which does not match 6.
  expect_error(x.reshape({}), "cannot reshape tensor with 6 elements to shape []");
  const auto scalar = test::f64({1, 1}, {5.0}).reshape({});
  expect_f64(scalar, {}, {5.0});
}

TEST(HostStructural, Transpose) {
  // Output (i, j) reads input (j, i).
  expect_f64(test::f64({2, 3}, {1, 2, 3, 4, 5, 6}).transpose(std::vector<std::size_t>{1, 0}), {3, 2},
             {1, 4, 2, 5, 3, 6});
  // Rank 3 against index arithmetic; bool input comes back float64.
  const Shape shape{2, 3, 4};
  std::vector<std::uint8_t> bytes(24);
  // Every third byte is 0, and the rest hold their index, so nonzero bytes above 1 also occur.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i);
  const auto x = test::bools(shape, bytes);
  const std::vector<std::size_t> axes{2, 0, 1};
  const Shape out{4, 2, 3};
  std::vector<double> expected(24);
  for (std::size_t t = 0; t < expected.size(); ++t) {
    const auto o = test::unravel(t, out);  // o = (l, i, j) reads input (i, j, l)
    // For an input of shape [2, 3, 4], element (i, j, l) sits at (i*3 + j)*4 + l.
    expected[t] = bytes[(o[1] * 3 + o[2]) * 4 + o[0]] != 0 ? 1.0 : 0.0;
  }
  expect_f64(x.transpose(axes), out, expected);
  // A rank-0 value with an empty permutation passes through, keeping the sign of zero.
  expect_f64(test::f64({}, {-0.0}).transpose(std::vector<std::size_t>{}), {}, {-0.0});
  expect_error(x.transpose(std::vector<std::size_t>{0, 0, 1}), "transpose axes [0, 0, 1] are not a permutation of 0..3");
  expect_error(x.transpose(std::vector<std::size_t>{1, 0}), "transpose axes must have length 3, got 2");
}

// ---- slice and concat -----------------------------------------------------------------

TEST(HostStructural, SliceKeepsTheDtype) {
  const auto x = test::f32({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The arguments are axis, start, count: indices 1 and 2 along axis 1.
  const auto middle = x.slice_axis(1, 1, 2);
  ASSERT_TRUE(middle.has_value()) << middle.error();
  EXPECT_EQ(middle->dtype, TensorDType::F32);
  EXPECT_EQ(middle->shape, (Shape{2, 2, 2}));
  // For i=0 this gives elements (0,1,*) = 2, 3 and (0,2,*) = 4, 5, then 8 to 11 for i=1.
  EXPECT_EQ(*middle->storage.f32(), (std::vector<float>{2, 3, 4, 5, 8, 9, 10, 11}));

  const auto rows = test::bools({3, 2}, {2, 0, 0, 1, 1, 1}).slice_axis(0, 0, 2);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->dtype, TensorDType::Bool);
  // Bool storage comes back normalised, with byte 2 read as 1.
  EXPECT_EQ(*rows->storage.bools(), (std::vector<std::uint8_t>{1, 0, 0, 1}));

  expect_f64(test::f64({3}, {1, -0.0, 3}).slice_axis(0, 1, 2), {2}, {-0.0, 3});

  // Float32 elements come back as they were, except that a signalling NaN comes out quiet.
  const float snan = std::bit_cast<float>(0x7f80'0001u);
  const auto quiet = test::f32({2}, {snan, 1.5f}).slice_axis(0, 0, 2);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(std::isnan((*quiet->storage.f32())[0]));
  EXPECT_FALSE(is_signaling_nan((*quiet->storage.f32())[0]));
}

TEST(HostStructural, SliceErrors) {
  const auto x = test::f64({3}, {1, 2, 3});
  // The message shows the range as [start..start+count), here [2..4).
  expect_error(x.slice_axis(0, 2, 2), "invalid slice [2..4) on axis 0 for shape [3]");
  expect_error(x.slice_axis(1, 0, 1), "invalid slice [0..1) on axis 1 for shape [3]");
  // The range end wraps: SIZE_MAX + 2 prints as 1.
  expect_error(x.slice_axis(0, SIZE_MAX, 2),
               "invalid slice [18446744073709551615..1) on axis 0 for shape [3]");
  // A zero count is an empty extent, which is rejected before the range is checked.
  expect_error(x.slice_axis(0, 1, 0), "tensor extents must be greater than zero");
  expect_error(x.slice_axis(0, 3, 0), "tensor extents must be greater than zero");
}

TEST(HostStructural, Concat) {
  const auto a = test::f64({2, 1}, {1, 2});
  const auto b = test::f32({2, 2}, {3, 4, 5, 6});
  const std::vector<const DynamicTensor*> columns{&a, &b};
  // Row 0 joins a's 1 with b's 3, 4, and row 1 joins 2 with 5, 6. The result is float64 because
  // the dtypes are mixed.
  expect_f64(DynamicTensor::concat(columns, 1), {2, 3}, {1, 3, 4, 2, 5, 6});

  const auto c = test::bools({1, 2}, {1, 0});
  const auto d = test::f64({2, 2}, {7, 8, 9, 10});
  // The same tensor may appear more than once.
  const std::vector<const DynamicTensor*> rows{&c, &d, &c};
  expect_f64(DynamicTensor::concat(rows, 0), {4, 2}, {1, 0, 7, 8, 9, 10, 1, 0});

  const std::vector<const DynamicTensor*> none;
  expect_error(DynamicTensor::concat(none, 0), "concat requires at least one input");
  // Along axis 0 every other extent must match, and here the column counts are 1 and 2.
  expect_error(DynamicTensor::concat(columns, 0), "cannot concatenate shapes [2, 1] and [2, 2] along axis 0");
  expect_error(DynamicTensor::concat(columns, 2), "axis 2 is out of bounds for rank 2");
}

// ---- triangular -------------------------------------------------------------------------

TEST(HostStructural, Triangular) {
  const auto m = test::f64({2, 2}, {1, 2, 3, 4});
  // Lower keeps elements with col <= row, and upper keeps those with row <= col.
  expect_f64(m.triangular(true), {2, 2}, {1, 0, 3, 4});
  expect_f64(m.triangular(false), {2, 2}, {1, 2, 0, 4});
  // A stack of wide matrices; every matrix is projected alike.
  const auto stack = test::f32({2, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // In each 2x3 matrix, row 0 keeps only column 0 and row 1 keeps columns 0 and 1.
  expect_f64(stack.triangular(true), {2, 2, 3}, {1, 0, 0, 4, 5, 0, 7, 0, 0, 10, 11, 0});
  expect_f64(stack.triangular(false), {2, 2, 3}, {1, 2, 3, 0, 5, 6, 7, 8, 9, 0, 11, 12});
  expect_error(test::f64({3}, {1, 2, 3}).triangular(true), "triangular projection requires at least rank two, got [3]");

  // The size check comes before anything is read.
  const DynamicTensor huge{HostTensorStorage::from_f64({1.0}, TensorDType::F64),
                           {std::size_t{1} << 32, std::size_t{1} << 32}, TensorDType::F64};
  expect_error(huge.triangular(false), "triangular matrix size overflows usize");
}

// ---- rows longer than a checked block -----------------------------------------------------

// The copies stop for requests between blocks of `interrupt::kCheckedItems` elements, so a
// longer row is copied in several pieces, which must land where the whole row would.
TEST(HostStructural, RowsLongerThanACheckedBlockAreCopiedWhole) {
  // Each row is 37 elements longer than one block, so every row copy splits.
  const std::size_t n = interrupt::kCheckedItems + 37;
  // This gives the ramp value stored at (row, col).
  const auto at = [n](std::size_t row, std::size_t col) { return static_cast<double>(row * n + col) + 0.5; };
  std::vector<double> ramp;
  for (std::size_t i = 0; i < 3 * n; ++i) ramp.push_back(static_cast<double>(i) + 0.5);
  const auto x = test::f64({3, n}, ramp);

  std::vector<double> transposed;
  for (std::size_t col = 0; col < n; ++col) {
    for (std::size_t row = 0; row < 3; ++row) transposed.push_back(at(row, col));
  }
  expect_f64(x.transpose(std::vector<std::size_t>{1, 0}), {n, 3}, transposed);

  std::vector<double> columns;  // columns 5 .. n - 5 of every row
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 5; col < n - 4; ++col) columns.push_back(at(row, col));
  }
  // Start 5 with count n-9 covers columns 5 to n-5 inclusive.
  expect_f64(x.slice_axis(1, 5, n - 9), {3, n - 9}, columns);
  // Rows 1 and 2 are the ramp from element n on.
  expect_f64(x.slice_axis(0, 1, 2), {2, n}, std::vector<double>(ramp.begin() + static_cast<std::ptrdiff_t>(n), ramp.end()));

  const auto y = test::f64({3, 2}, {-1, -2, -3, -4, -5, -6});
  std::vector<double> joined;  // each row of x followed by that row of y
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < n; ++col) joined.push_back(at(row, col));
    // Row r of y holds -(2r+1) and -(2r+2).
    joined.push_back(-1.0 - 2.0 * static_cast<double>(row));
    joined.push_back(-2.0 - 2.0 * static_cast<double>(row));
  }
  const std::vector<const DynamicTensor*> pair{&x, &y};
  expect_f64(DynamicTensor::concat(pair, 1), {3, n + 2}, joined);

  // Both projections are checked on the same long rows.
  for (const bool lower : {true, false}) {
    std::vector<double> kept;
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t col = 0; col < n; ++col) kept.push_back((lower ? col <= row : row <= col) ? at(row, col) : 0.0);
    }
    expect_f64(x.triangular(lower), {3, n}, kept);
  }
}

}  // namespace host_structural_test_local
}  // namespace morvex
