/*
 * Computes shape rules as stateless functions that return either a Shape or a formatted failure
 * naming the offending shapes. matmul_shape reuses broadcast_shape for its batch axes,
 * normalize_permutation runs each entry through normalize_axis, and inverse_permutation runs
 * validate_permutation before it indexes anything. Input spans are copied into a Shape only for a
 * result or a message.
 */
#include "tensor_ir/shape/shape.hpp"

#include <algorithm>
#include <limits>

#include "support/format.hpp"

namespace morvex {

namespace {
// Copies a borrowed span into an owned Shape, so format can print it in messages and functions can
// return it.
Shape to_shape(std::span<const std::size_t> s) { return Shape(s.begin(), s.end()); }
}  // namespace

Result<Shape> broadcast_shape(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  // Walks axes from the right, with i counting from the last axis; a shape with fewer axes acts as
  // extent 1 there. Example: a={3,1,4}, b={5,4} gives 4 with 4 -> 4, then 1 with 5 -> 5, then 3
  // with b exhausted -> 3, so the result is {3,5,4}.
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t ea = i < a.size() ? a[a.size() - 1 - i] : 1;
    std::size_t result;
    if (i < b.size()) {
      const std::size_t eb = b[b.size() - 1 - i];
      // When ea is 1 the result is eb even if eb is 0, so {1} with {0} gives {0}.
      if (ea == eb || ea == 1) {
        result = eb;
      } else if (eb == 1) {
        result = ea;
      } else {
        return fail(format("cannot broadcast tensor shapes {} and {}", to_shape(a), to_shape(b)));
      }
    } else {
      result = ea;
    }
    out[rank - 1 - i] = result;
  }
  return out;
}

Result<Shape> matmul_shape(std::span<const std::size_t> lhs, std::span<const std::size_t> rhs) {
  if (lhs.size() < 2 || rhs.size() < 2) {
    return fail(format("matmul requires tensors with at least two dimensions, got {} and {}",
                       to_shape(lhs), to_shape(rhs)));
  }
  const std::size_t inner_lhs = lhs[lhs.size() - 1];
  const std::size_t inner_rhs = rhs[rhs.size() - 2];
  if (inner_lhs != inner_rhs) {
    return fail(format("cannot matmul tensor shapes {} and {}: inner dimensions {} and {} differ",
                       to_shape(lhs), to_shape(rhs), inner_lhs, inner_rhs));
  }
  // The batch axes are all but the last two. Example: lhs {2,3,4} and rhs {4,5} have inner extents
  // 4 and 4, batch {2} against {} gives {2}, and appending 3 and 5 gives {2,3,5}.
  Shape out = MORVEX_TRY(broadcast_shape(lhs.first(lhs.size() - 2), rhs.first(rhs.size() - 2)));
  out.push_back(lhs[lhs.size() - 2]);
  out.push_back(rhs[rhs.size() - 1]);
  return out;
}

Result<Shape> solve_shape(std::span<const std::size_t> matrix, std::span<const std::size_t> rhs) {
  if (matrix.size() < 2 || matrix.size() != rhs.size()) {
    return fail(format(
        "solve requires matrix and right-hand side tensors of the same rank, at least two, got {} "
        "and {}",
        to_shape(matrix), to_shape(rhs)));
  }
  const std::size_t rank = matrix.size();
  if (matrix[rank - 1] != matrix[rank - 2]) {
    return fail(format("solve requires square coefficient matrices, got {}", to_shape(matrix)));
  }
  if (matrix[rank - 2] != rhs[rank - 2]) {
    return fail(format("solve requires matrix shape {} and right-hand side shape {} to agree on rows",
                       to_shape(matrix), to_shape(rhs)));
  }
  // The equal-rank check above guarantees rhs has at least rank-2 leading entries to compare.
  if (!std::equal(matrix.begin(), matrix.end() - 2, rhs.begin())) {
    return fail(format(
        "solve requires matrix shape {} and right-hand side shape {} to have the same batch axes",
        to_shape(matrix), to_shape(rhs)));
  }
  // The column count of rhs is free: matrix {2,3,3} with rhs {2,3,7} gives {2,3,7}.
  return to_shape(rhs);
}

Result<Shape> concat_shape(std::span<const Shape> shapes, std::size_t axis) {
  if (shapes.empty()) return fail("concat requires at least one input");
  const Shape& first = shapes.front();
  // Only the first shape's rank is checked here; every later shape must match that rank, so
  // shape[axis] below stays in range.
  if (axis >= first.size()) {
    return fail(format("axis {} is out of bounds for rank {}", axis, first.size()));
  }
  Shape out = first;
  for (std::size_t k = 1; k < shapes.size(); ++k) {
    const Shape& shape = shapes[k];
    bool compatible = shape.size() == first.size();
    for (std::size_t i = 0; compatible && i < shape.size(); ++i) {
      if (i != axis && shape[i] != first[i]) compatible = false;
    }
    if (!compatible) {
      return fail(format("cannot concatenate shapes {} and {} along axis {}", first, shape, axis));
    }
    // Tests against max minus the running sum, so the check never wraps before the addition.
    if (shape[axis] > std::numeric_limits<std::size_t>::max() - out[axis]) {
      return fail("concatenated tensor extent overflows usize");
    }
    out[axis] += shape[axis];
  }
  return out;
}

Result<Shape> reduced_shape(std::span<const std::size_t> shape, std::size_t axis) {
  if (axis >= shape.size()) {
    return fail(format("axis {} is out of bounds for tensor shape {}", axis, to_shape(shape)));
  }
  Shape out = to_shape(shape);
  // Example: {2,3,4} with axis 1 gives {2,4}.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(axis));
  return out;
}

Result<std::size_t> element_count(std::span<const std::size_t> shape) {
  // The zero check runs as a separate pass, so a zero extent is reported even where the product of
  // the earlier extents would overflow. An empty shape gives a count of 1.
  for (const std::size_t extent : shape) {
    if (extent == 0) return fail("tensor extents must be greater than zero");
  }
  std::size_t count = 1;
  for (const std::size_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) {
      return fail("tensor element count overflows usize");
    }
  }
  return count;
}

std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> shape) {
  std::vector<std::size_t> strides(shape.size());
  std::size_t stride = 1;
  // Counts i down from rank-1 to 0 without unsigned wrap. Example: {2,3,4} gives strides {12,4,1}.
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  return strides;
}

Result<std::size_t> normalize_axis(std::int64_t axis, std::size_t rank) {
  // Ranks beyond the signed range cannot occur in practice; compare in 128 bits so the
  // rule holds without a special case.
  const __int128 adjusted = axis < 0 ? static_cast<__int128>(axis) + static_cast<__int128>(rank)
                                     : static_cast<__int128>(axis);
  // Example: axis -1 with rank 3 gives 2, while axis -4 with rank 3 gives -1 and fails. Rank 0
  // rejects every axis.
  if (adjusted < 0 || adjusted >= static_cast<__int128>(rank)) {
    return fail(format("axis {} is out of bounds for rank {}", axis, rank));
  }
  return static_cast<std::size_t>(adjusted);
}

Result<std::vector<std::size_t>> normalize_permutation(std::span<const std::int64_t> axes,
                                                       std::size_t rank) {
  if (axes.size() != rank) {
    return fail(format("transpose axes must have length {}, got {}", rank, axes.size()));
  }
  std::vector<std::size_t> out;
  out.reserve(axes.size());
  // MORVEX_TRY returns the failure of the first out-of-range axis. Repeats such as {0,0} pass this
  // function.
  for (const std::int64_t axis : axes) out.push_back(MORVEX_TRY(normalize_axis(axis, rank)));
  return out;
}

Result<void> validate_permutation(std::span<const std::size_t> axes, std::size_t rank) {
  if (axes.size() != rank) {
    return fail(format("transpose axes must have length {}, got {}", rank, axes.size()));
  }
  std::vector<bool> seen(rank, false);
  for (const std::size_t axis : axes) {
    // The seen flags catch repeats: {1,0,1} fails at its third entry.
    if (axis >= rank || seen[axis]) {
      return fail(format("transpose axes {} are not a permutation of 0..{}", to_shape(axes), rank));
    }
    seen[axis] = true;
  }
  return {};
}

Result<std::vector<std::size_t>> inverse_permutation(std::span<const std::size_t> axes) {
  MORVEX_TRY(validate_permutation(axes, axes.size()));
  std::vector<std::size_t> out(axes.size());
  // Example: axes {2,0,1} set out[2]=0, out[0]=1 and out[1]=2, giving {1,2,0}.
  for (std::size_t i = 0; i < axes.size(); ++i) out[axes[i]] = i;
  return out;
}

}  // namespace morvex
