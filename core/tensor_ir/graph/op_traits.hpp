// Per-operation facts. Passes ask these predicates instead of keeping lists of operations
// of their own. Every fact is a column of MORVEX_TENSOR_OPS (graph/op.hpp); where a column says
// `own`, the record's attributes decide through a named predicate (graph/op_traits.cpp), and a
// record marked `own` without one fails to compile.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor_ir/graph/op.hpp"

namespace morvex {

// One cell of the fact table: no, yes, or decided by the record's attributes.
enum class OpFact : std::uint8_t { no, yes, own };

struct OpFacts {
  OpFact admits_bool, mergeable, foldable, has_region, fusable, in_kernel, all_values, lone, safe;
};

namespace traits_detail {
#define MORVEX_OP_FACTS(name, printed, cuda, bool_values, merge, fold, region, fuse, kernel, values, lone, safe) \
  OpFacts{OpFact::bool_values, OpFact::merge, OpFact::fold,   OpFact::region, OpFact::fuse,                   \
          OpFact::kernel,      OpFact::values, OpFact::lone, OpFact::safe},
inline constexpr OpFacts kFacts[] = {MORVEX_TENSOR_OPS(MORVEX_OP_FACTS)};
#undef MORVEX_OP_FACTS

// The static facts never depend on attributes.
static_assert([] {
  for (const OpFacts& f : kFacts) {
    if (f.admits_bool == OpFact::own || f.mergeable == OpFact::own || f.foldable == OpFact::own ||
        f.has_region == OpFact::own || f.lone == OpFact::own) {
      return false;
    }
  }
  return true;
}());
}  // namespace traits_detail

constexpr const OpFacts& op_facts(TensorOpCode code) {
  return traits_detail::kFacts[static_cast<std::size_t>(code)];
}

// `push_derived` accepts bool values for it: selection, the operations that only move
// elements, and custom calls (which take their value's dtype).
constexpr bool op_admits_bool(TensorOpCode code) { return op_facts(code).admits_bool == OpFact::yes; }

// Two nodes of this operation with equal fields, shape, dtype and weak flag hold the same
// value, so the plan compiler keeps one. Inputs, tensor constants (deduplicated by
// content instead), region nodes, Cholesky derivatives and custom calls never merge.
constexpr bool op_is_mergeable(TensorOpCode code) { return op_facts(code).mergeable == OpFact::yes; }

// Constant folding computes the node when every operand is a constant.
constexpr bool op_is_foldable(TensorOpCode code) { return op_facts(code).foldable == OpFact::yes; }

// A region node: a control-flow construct with compiled bodies.
constexpr bool op_has_region(TensorOpCode code) { return op_facts(code).has_region == OpFact::yes; }

// The evaluator computes the node's element-wise value from its operands' values alone
// (eval's `elementwise_operation`, whose dispatch is checked against this column): a plan
// of this one operation over inputs and scalar constants is computed straight from the
// caller's values. The element-wise arithmetic, comparisons, selection, casts, square
// roots, integer powers, the math kinds and whole sums and means.
constexpr bool op_runs_lone(TensorOpCode code) { return op_facts(code).lone == OpFact::yes; }

// Integer powers whose exponent fits the signed 32-bit range that the evaluators and
// generated kernels take; the host operation refuses larger ones.
constexpr bool powi_exponent_supported(std::uint32_t exponent) {
  return exponent <= static_cast<std::uint32_t>(INT32_MAX);
}

// The operation may sit inside a CPU fused element-wise region (an integer power only
// with a supported exponent: fusing one the host operation refuses would turn its
// failure into a value).
bool op_is_fusable(const TensorOp& op);

// The operation may sit in the dependency cone of a whole-program element-wise output
// (the plan's `fused_elementwise_output`): inputs and scalar constants as leaves, the
// arithmetic except division, comparisons, selection, square roots, integer powers and
// the math kinds the kernel supports (`in_elementwise_kernel` of the kind).
bool op_in_elementwise_kernel(const TensorOp& op);

// The operation may sit inside a CUDA fusion region, a chain computed by one generated
// kernel: the element-wise kernel's operations without its leaves (inputs and scalar
// constants), so never a division, a logarithm, expm1, an error function or atan2.
bool op_is_cuda_fusable(const TensorOp& op);

// The evaluator computes the node from any well-formed operands without a failure, so a
// run may leave it out without hiding one: inputs and constants, the fusable operations
// (an integer power only with a supported exponent), whole and axis sums, matrix
// products, and the operations that only move elements without reading positions
// (reshape, transpose, broadcast, slices, padding, concatenation). No for the rest,
// where a failure is possible or not ruled out.
bool op_cannot_fail(const TensorOp& op);

// The operands whose dtype the node takes: the branches of a selection (not its
// condition), the value of a custom call (not its arguments), otherwise all of them.
std::vector<NodeId> value_operands(const TensorOp& op);

}  // namespace morvex
