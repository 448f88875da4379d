// Per-operation facts. Passes ask these predicates instead of keeping lists of
// operations of their own; each is a column of MORVEX_TENSOR_OPS (op.hpp) or one
// exhaustive switch over the operations (op_traits.cpp), so a new operation must be
// placed in every one of them before anything compiles.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor_ir/op.hpp"

namespace morvex {

namespace traits_detail {
#define MORVEX_TRAIT_COLUMN(column)                                                 \
  inline constexpr bool k_##column[] = {MORVEX_TENSOR_OPS(MORVEX_TRAIT_ENTRY_##column)};
#define MORVEX_TRAIT_ENTRY_admits_bool(name, printed, bool_values, merge, fold, region) bool_values != 0,
#define MORVEX_TRAIT_ENTRY_mergeable(name, printed, bool_values, merge, fold, region) merge != 0,
#define MORVEX_TRAIT_ENTRY_foldable(name, printed, bool_values, merge, fold, region) fold != 0,
#define MORVEX_TRAIT_ENTRY_has_region(name, printed, bool_values, merge, fold, region) region != 0,
MORVEX_TRAIT_COLUMN(admits_bool)
MORVEX_TRAIT_COLUMN(mergeable)
MORVEX_TRAIT_COLUMN(foldable)
MORVEX_TRAIT_COLUMN(has_region)
#undef MORVEX_TRAIT_ENTRY_admits_bool
#undef MORVEX_TRAIT_ENTRY_mergeable
#undef MORVEX_TRAIT_ENTRY_foldable
#undef MORVEX_TRAIT_ENTRY_has_region
#undef MORVEX_TRAIT_COLUMN
}  // namespace traits_detail

// `push_derived` accepts bool values for it: selection, the operations that only move
// elements, and custom calls (which take their value's dtype).
constexpr bool op_admits_bool(TensorOpCode code) {
  return traits_detail::k_admits_bool[static_cast<std::size_t>(code)];
}

// Two nodes of this operation with equal fields, shape, dtype and weak flag hold the same
// value, so the plan compiler keeps one. Inputs, tensor constants (deduplicated by
// content instead), region nodes, Cholesky derivatives and custom calls never merge.
constexpr bool op_is_mergeable(TensorOpCode code) {
  return traits_detail::k_mergeable[static_cast<std::size_t>(code)];
}

// Constant folding computes the node when every operand is a constant.
constexpr bool op_is_foldable(TensorOpCode code) {
  return traits_detail::k_foldable[static_cast<std::size_t>(code)];
}

// A region node: a control-flow construct with compiled bodies.
constexpr bool op_has_region(TensorOpCode code) {
  return traits_detail::k_has_region[static_cast<std::size_t>(code)];
}

// Integer powers whose exponent fits the signed 32-bit range that the evaluators and
// generated kernels take; the host operation refuses larger ones.
constexpr bool powi_exponent_supported(std::uint32_t exponent) {
  return exponent <= static_cast<std::uint32_t>(INT32_MAX);
}

// The operation may sit inside a CPU fused element-wise region.
bool op_is_fusable(const TensorOp& op);

// The operation may sit in the dependency cone of a whole-program element-wise output
// (the plan's `fused_elementwise_output`): inputs and scalar constants as leaves, the
// arithmetic except division, comparisons, selection, square roots, integer powers and
// the math kinds the kernel supports.
bool op_in_elementwise_kernel(const TensorOp& op);

// The operands whose dtype the node takes: the branches of a selection (not its
// condition), the value of a custom call (not its arguments), otherwise all of them.
std::vector<NodeId> value_operands(const TensorOp& op);

}  // namespace morvex
