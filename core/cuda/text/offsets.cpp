/*
 * Generates CUDA index expressions. Each one maps a thread's flat output index to an offset in a
 * broadcast operand, or to a position in one half of a packed scan carry. broadcast_terms builds a
 * sum of div/mod/stride terms. The named device function and the inline expression both use it,
 * and the inline form shortcuts to the index itself when the element counts are equal.
 */
#include "cuda/text/offsets.hpp"

#include <algorithm>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

// The broadcast terms of `source` against `target` over `index_text`, joined by " + ";
// "0ULL" when no axis contributes.
std::string broadcast_terms(std::span<const std::size_t> target, std::span<const std::size_t> source,
                            std::string_view index_text) {
  const std::vector<std::size_t> strides = contiguous_strides(source);
  // The source is right-aligned against the target, so its rank must not exceed the target's.
  // Target axes below `lead`, and source extents of 1, add no term and so repeat the same
  // elements.
  const std::size_t lead = target.size() - source.size();
  std::string terms;
  std::size_t after = 1;  // product of the target extents after axis a
  std::vector<std::string> reversed;
  for (std::size_t a = target.size(); a-- > 0;) {
    if (a >= lead && source[a - lead] != 1) {
      // For target [2, 3] and source [3], only axis 1 adds a term: "((index / 1ULL) % 3ULL) *
      // 1ULL". For source [2, 1], only axis 0 adds one: "((index / 3ULL) % 2ULL) * 1ULL".
      reversed.push_back(format("(({} / {}ULL) % {}ULL) * {}ULL", index_text, after, target[a], strides[a - lead]));
    }
    after *= target[a];
  }
  for (std::size_t k = reversed.size(); k-- > 0;) {
    if (!terms.empty()) terms += " + ";
    terms += reversed[k];
  }
  return terms.empty() ? std::string("0ULL") : terms;
}

// An empty shape gives 1, so a scalar counts as one element.
std::size_t product(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (const std::size_t extent : shape) n *= extent;
  return n;
}

}  // namespace

std::string broadcast_offset_function_named(std::string_view name, std::span<const std::size_t> output_shape,
                                            std::span<const std::size_t> input_shape) {
  return format("__device__ __forceinline__ unsigned long long {}(unsigned long long index) { return {}; }", name,
                broadcast_terms(output_shape, input_shape, "index"));
}

std::string offset_expression_with_index(std::span<const std::size_t> target,
                                         std::span<const std::size_t> source, std::string_view index_text) {
  // Equal counts, such as [1, 3] against [3], are read at the same flat index with no arithmetic.
  if (product(target) == product(source)) return std::string(index_text);
  return broadcast_terms(target, source, index_text);
}

Result<std::size_t> scan_packed_stride(std::span<const std::size_t> reference,
                                       std::span<const std::size_t> carry) {
  const std::size_t reference_count = MORVEX_TRY(element_count(reference));
  const std::size_t carry_count = MORVEX_TRY(element_count(carry));
  // For example, reference [2, 4] with carry [2, 4] gives 4.
  if (reference_count == carry_count) return reference_count / 2;
  // The rank is checked before subspan, so the offset reference.size() - (carry.size() - 1) stays
  // inside the span.
  if (reference.size() < carry.size() || carry.empty()) {
    return fail("CUDA Scan packed reference has lower rank than the carry");
  }
  // The extent of the reference aligned with the carry's pair axis is left out.
  return product(reference.subspan(reference.size() - (carry.size() - 1)));
}

std::string scan_packed_half_lane(std::size_t half, std::size_t width) {
  // With width 4, index 6 sits in half (6 / 4) % 2 = 1. Half 0 maps it to 2 and half 1 maps it to
  // 6, the same position in the chosen half.
  return format("(index - ((index / {}ULL) % 2ULL) * {}ULL + {}ULL)", width, width, half * width);
}

bool shapes_match_without_leading_units(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  while (!a.empty() && a.front() == 1) a = a.subspan(1);
  while (!b.empty() && b.front() == 1) b = b.subspan(1);
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace morvex::cuda::text
