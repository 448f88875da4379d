// Index arithmetic of generated kernels as CUDA C text.
//
// A kernel thread holds the flat row-major index of one output element; these texts find
// the matching element of an operand that broadcasts to the output (right-aligned axes,
// extent-1 axes repeated), with every extent and stride baked in as an unsigned 64-bit
// literal ("3ULL"). Also the arithmetic of packed-halves scans (a carry of two values
// stacked on a leading axis of extent 2) and a shape test of the scan lowering rules.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace morvex::cuda::text {

// "__device__ __forceinline__ unsigned long long {name}(unsigned long long index) { return
// {terms}; }": one term "((index / {after}ULL) % {extent}ULL) * {stride}ULL" per output
// axis whose aligned input extent is not 1 (even when the shapes are equal), joined by
// " + "; "0ULL" without terms.
std::string broadcast_offset_function_named(std::string_view name, std::span<const std::size_t> output_shape,
                                            std::span<const std::size_t> input_shape);

// The offset in `source` of the element at flat index `index_text` of `target`: the index
// text itself when the element counts are equal (one shared row-major layout), otherwise
// the broadcast terms as above over `index_text`, or "0ULL".
std::string offset_expression_with_index(std::span<const std::size_t> target,
                                         std::span<const std::size_t> source, std::string_view index_text);

// The half width of a packed pair: half the elements of `reference` when it has as many
// elements as `carry`, else the elements of the last rank(carry) - 1 extents of
// `reference`; fails with "CUDA Scan packed reference has lower rank than the carry" or a
// message of `element_count`.
Result<std::size_t> scan_packed_stride(std::span<const std::size_t> reference,
                                       std::span<const std::size_t> carry);

// The index of the current element moved into half `half` of width `width`:
// "(index - ((index / {w}ULL) % 2ULL) * {w}ULL + {half * w}ULL)".
std::string scan_packed_half_lane(std::size_t half, std::size_t width);

// Equal after dropping the leading extents of 1 of both ([1, 1, 3] matches [3], [3, 1]
// does not, [] matches [1, 1]).
bool shapes_match_without_leading_units(std::span<const std::size_t> a, std::span<const std::size_t> b);

}  // namespace morvex::cuda::text
