/*
 * Tests the tensor-shape helpers: broadcasting, matmul and solve result shapes, concatenation,
 * axis reduction, element counts, row-major strides, signed axis normalization and transpose
 * permutations. Each test checks either the exact result or the exact error text. Several cases
 * have more than one fault, to show which check fires first.
 */
#include "tensor_ir/shape/shape.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace morvex {
namespace shape_test_local {

// The fatal assertion returns only from this helper, so the test goes on; it also keeps error()
// from being read on a success.
template <class T>
void expect_error(const Result<T>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), message);
}

TEST(BroadcastShape, Cases) {
  struct Case {
    Shape a, b;
    std::optional<Shape> result;
  };
  // A nullopt result means the broadcast must fail. Shapes align from the right, and the shorter
  // one is padded with leading 1s. So [3, 1] with [4] pads to [1, 4] and takes 3 then 4, giving
  // [3, 4]. An extent of 1 stretches to 0, so [0] with [1] gives [0], but [0] with [3] fails.
  const Case cases[] = {
      {{3, 1}, {4}, Shape{3, 4}},
      {{}, {2, 3}, Shape{2, 3}},
      {{2, 3}, {}, Shape{2, 3}},
      {{1, 5}, {4, 1}, Shape{4, 5}},
      {{2, 1, 3}, {7, 1}, Shape{2, 7, 3}},
      {{0}, {1}, Shape{0}},
      {{1}, {0}, Shape{0}},
      {{0}, {3}, std::nullopt},
      {{2, 3}, {3, 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = broadcast_shape(c.a, c.b);
    if (c.result) {
      // Streams the error text into the failure report when a success was expected.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
    }
  }
  expect_error(broadcast_shape(Shape{2, 3}, Shape{3, 2}),
               "cannot broadcast tensor shapes [2, 3] and [3, 2]");
}

TEST(MatmulShape, ShapesAndMessagesInCheckOrder) {
  EXPECT_EQ(*matmul_shape(Shape{5, 2, 3}, Shape{3, 4}), (Shape{5, 2, 4}));
  // The batch axes [2, 1] and [6] broadcast to [2, 6]. The row extent 2 of the left and the column
  // extent 4 of the right follow.
  EXPECT_EQ(*matmul_shape(Shape{2, 1, 2, 3}, Shape{6, 3, 4}), (Shape{2, 6, 2, 4}));
  expect_error(matmul_shape(Shape{2, 3}, Shape{4, 5}),
               "cannot matmul tensor shapes [2, 3] and [4, 5]: inner dimensions 3 and 4 differ");
  expect_error(matmul_shape(Shape{3}, Shape{3, 4}),
               "matmul requires tensors with at least two dimensions, got [3] and [3, 4]");
  // Rank is checked before the inner extents, which are checked before the batches.
  expect_error(matmul_shape(Shape{3, 2, 3}, Shape{4, 4, 5}),
               "cannot matmul tensor shapes [3, 2, 3] and [4, 4, 5]: inner dimensions 3 and 4 differ");
  // The inner extents are both 3 here, so the batch broadcast fails next, and its own error
  // message comes back unchanged.
  expect_error(matmul_shape(Shape{3, 2, 3}, Shape{4, 3, 5}), "cannot broadcast tensor shapes [3] and [4]");
}

// Checks run in this order: equal rank of at least two, square matrix, matching rows, then equal
// batch axes. The batch axes must match exactly: [2] against [1] fails even though they would
// broadcast.
TEST(SolveShape, ShapesAndMessagesInCheckOrder) {
  EXPECT_EQ(*solve_shape(Shape{2, 3, 3}, Shape{2, 3, 1}), (Shape{2, 3, 1}));
  expect_error(solve_shape(Shape{3, 3}, Shape{3}),
               "solve requires matrix and right-hand side tensors of the same rank, at least two, "
               "got [3, 3] and [3]");
  expect_error(solve_shape(Shape{3}, Shape{3}),
               "solve requires matrix and right-hand side tensors of the same rank, at least two, "
               "got [3] and [3]");
  expect_error(solve_shape(Shape{2, 3}, Shape{3, 1}), "solve requires square coefficient matrices, got [2, 3]");
  expect_error(solve_shape(Shape{3, 3}, Shape{2, 1}),
               "solve requires matrix shape [3, 3] and right-hand side shape [2, 1] to agree on rows");
  expect_error(solve_shape(Shape{2, 3, 3}, Shape{1, 3, 1}),
               "solve requires matrix shape [2, 3, 3] and right-hand side shape [1, 3, 1] to have the "
               "same batch axes");
}

TEST(ConcatShape, ShapesAndMessages) {
  EXPECT_EQ(*concat_shape(std::vector<Shape>{{2, 3}, {4, 3}}, 0), (Shape{6, 3}));
  EXPECT_EQ(*concat_shape(std::vector<Shape>{{2, 3}, {2, 1}, {2, 5}}, 1), (Shape{2, 9}));
  expect_error(concat_shape(std::vector<Shape>{}, 0), "concat requires at least one input");
  expect_error(concat_shape(std::vector<Shape>{{2, 3}}, 2), "axis 2 is out of bounds for rank 2");
  expect_error(concat_shape(std::vector<Shape>{{2, 3}, {2, 4}}, 0),
               "cannot concatenate shapes [2, 3] and [2, 4] along axis 0");
  // The second shape fails; the third (which would fail too) is never looked at.
  expect_error(concat_shape(std::vector<Shape>{{2, 3}, {2, 3, 1}, {9}}, 0),
               "cannot concatenate shapes [2, 3] and [2, 3, 1] along axis 0");
  // Later shapes are compared with the first shape on every axis but the concat axis.
  expect_error(concat_shape(std::vector<Shape>{{2, 3}, {5, 4}}, 1),
               "cannot concatenate shapes [2, 3] and [5, 4] along axis 1");
  // Adding the second extent 2 to max - 1 passes the largest size_t value.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() - 1;
  expect_error(concat_shape(std::vector<Shape>{{huge}, {2}}, 0),
               "concatenated tensor extent overflows usize");
}

TEST(ReducedShape, RemovesAxis) {
  EXPECT_EQ(*reduced_shape(Shape{2, 3, 4}, 1), (Shape{2, 4}));
  EXPECT_EQ(*reduced_shape(Shape{5}, 0), Shape{});
  expect_error(reduced_shape(Shape{2, 3}, 2), "axis 2 is out of bounds for tensor shape [2, 3]");
}

TEST(ElementCount, CountsZeroesBeforeOverflow) {
  EXPECT_EQ(*element_count(Shape{}), 1u);
  EXPECT_EQ(*element_count(Shape{2, 3, 4}), 24u);
  expect_error(element_count(Shape{2, 0, 3}), "tensor extents must be greater than zero");
  // Each extent is 2^32, so the product is 2^64, one past the largest 64-bit value.
  expect_error(element_count(Shape{4294967296, 4294967296}), "tensor element count overflows usize");
  // A huge extent before the zero must not be reported as overflow.
  expect_error(element_count(Shape{4294967296, 4294967296, 0}), "tensor extents must be greater than zero");
}

TEST(ContiguousStrides, RowMajor) {
  // The last stride is 1, and each earlier stride is the product of the later extents: 4 * 1 = 4,
  // then 3 * 4 = 12.
  EXPECT_EQ(contiguous_strides(Shape{2, 3, 4}), (std::vector<std::size_t>{12, 4, 1}));
  EXPECT_EQ(contiguous_strides(Shape{}), std::vector<std::size_t>{});
  EXPECT_EQ(contiguous_strides(Shape{7}), std::vector<std::size_t>{1});
}

TEST(NormalizeAxis, SignedAxes) {
  // A negative axis counts from the end: -1 + 3 = 2. Valid values lie in [-rank, rank).
  EXPECT_EQ(*normalize_axis(-1, 3), 2u);
  EXPECT_EQ(*normalize_axis(0, 3), 0u);
  EXPECT_EQ(*normalize_axis(-3, 3), 0u);
  expect_error(normalize_axis(-4, 3), "axis -4 is out of bounds for rank 3");
  expect_error(normalize_axis(3, 3), "axis 3 is out of bounds for rank 3");
  // Rank 0 has no valid axis, whether signed or not.
  expect_error(normalize_axis(0, 0), "axis 0 is out of bounds for rank 0");
  expect_error(normalize_axis(-1, 0), "axis -1 is out of bounds for rank 0");
  // The most negative int64 is printed in full in the message.
  expect_error(normalize_axis(std::numeric_limits<std::int64_t>::min(), 3),
               "axis -9223372036854775808 is out of bounds for rank 3");
}

TEST(Permutations, NormalizeValidateInvert) {
  // Each axis is normalized separately: -1 becomes 2 for rank 3.
  EXPECT_EQ(*normalize_permutation(std::vector<std::int64_t>{-1, 0, 1}, 3),
            (std::vector<std::size_t>{2, 0, 1}));
  expect_error(normalize_permutation(std::vector<std::int64_t>{0}, 2),
               "transpose axes must have length 2, got 1");
  // The error names 5, the first axis out of bounds; -9 is not reported.
  expect_error(normalize_permutation(std::vector<std::int64_t>{0, 5, -9}, 3),
               "axis 5 is out of bounds for rank 3");
  // Repeats are left to validation.
  EXPECT_TRUE(normalize_permutation(std::vector<std::int64_t>{1, 1}, 2).has_value());

  // An empty permutation is valid for rank 0.
  EXPECT_TRUE(validate_permutation(std::vector<std::size_t>{}, 0).has_value());
  expect_error(validate_permutation(std::vector<std::size_t>{1, 1}, 2),
               "transpose axes [1, 1] are not a permutation of 0..2");
  expect_error(validate_permutation(std::vector<std::size_t>{0, 2}, 2),
               "transpose axes [0, 2] are not a permutation of 0..2");
  expect_error(validate_permutation(std::vector<std::size_t>{0}, 2),
               "transpose axes must have length 2, got 1");

  // Where p[i] = j, inv[j] = i. With p = [2, 0, 1] this gives inv[2] = 0, inv[0] = 1 and inv[1] =
  // 2, so inv is [1, 2, 0].
  EXPECT_EQ(*inverse_permutation(std::vector<std::size_t>{2, 0, 1}), (std::vector<std::size_t>{1, 2, 0}));
  // The input is validated first, with its length taken as the rank, so [0, 0] is checked against
  // 0..2.
  expect_error(inverse_permutation(std::vector<std::size_t>{0, 0}),
               "transpose axes [0, 0] are not a permutation of 0..2");
}

}  // namespace shape_test_local
}  // namespace morvex
