// Shape rules: broadcasting, the result shapes of matrix products, solves and
// concatenation, element counts, strides, and the normalisation of signed axes and
// permutations.
//
// Pure functions without state. Builders, host operations and the evaluators all judge
// shapes through them, so one rule (and one message) holds everywhere; the messages
// reach Python unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

// NumPy broadcasting of two shapes, right-aligned; a zero extent is an ordinary extent.
Result<Shape> broadcast_shape(std::span<const std::size_t> a, std::span<const std::size_t> b);

// Shape of the batched matrix product lhs @ rhs (batch axes broadcast).
Result<Shape> matmul_shape(std::span<const std::size_t> lhs, std::span<const std::size_t> rhs);

// Shape of X in matrix @ X = rhs: a copy of rhs. Batch axes must match exactly.
Result<Shape> solve_shape(std::span<const std::size_t> matrix, std::span<const std::size_t> rhs);

// Shape of the concatenation of `shapes` along `axis`.
Result<Shape> concat_shape(std::span<const Shape> shapes, std::size_t axis);

// `shape` without the entry at `axis`.
Result<Shape> reduced_shape(std::span<const std::size_t> shape, std::size_t axis);

// Product of the extents; zero extents are rejected before any multiplication, and
// overflow of the machine word is reported. Allocates nothing.
Result<std::size_t> element_count(std::span<const std::size_t> shape);

// Row-major element strides. No overflow check: callers pass counted shapes.
std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> shape);

// A signed axis (negative counts from the end) as a position below `rank`.
Result<std::size_t> normalize_axis(std::int64_t axis, std::size_t rank);

// Every axis through `normalize_axis`; does not look for repeats.
Result<std::vector<std::size_t>> normalize_permutation(std::span<const std::int64_t> axes,
                                                       std::size_t rank);

// Checks that `axes` is a permutation of 0..rank.
Result<void> validate_permutation(std::span<const std::size_t> axes, std::size_t rank);

// The permutation p with p[axes[i]] = i.
Result<std::vector<std::size_t>> inverse_permutation(std::span<const std::size_t> axes);

}  // namespace morvex
