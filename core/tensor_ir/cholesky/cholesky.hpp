// The host value of a `CholeskyAd` node: the derivative of the Cholesky factor L of
// A = L L^T (lower triangle of A only) that the node's kind names, for every matrix of a
// stack, computed without building a graph.
//
// Each matrix is factorised once in jets (jet.hpp) loaded with the node's directions, and
// the reverse kinds run one reverse sweep through the factorisation; every kind reads
// the component it needs. All arithmetic is in the working dtype, the first operand's:
// float64 as it is, float32 rounded after every operation, bool to 0 or 1. Entries above
// the diagonal of the result are 0 and the strict upper triangle of every operand is
// never read.
//
// Where the jets cannot be trusted the caller's reference takes over: for the whole
// input when any operand holds a NaN or an infinity, and for one matrix of a stack when
// its factor's value does (a matrix that is not positive definite). The reference is
// given by the caller because it evaluates the elementary expansion of the node, which
// lives above this module (the evaluator passes its own).
//
// Pure functions over their arguments; nothing is shared between calls.
#pragma once

#include <functional>
#include <span>

#include "support/result.hpp"
#include "tensor_ir/kinds/cholesky_kind.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/linalg/kernels.hpp"

namespace morvex::cholesky {

// The value of a node of `kind` over the given operands, computed another way.
using Reference = std::function<Result<DynamicTensor>(CholeskyAdKind kind, std::span<const DynamicTensor> operands)>;

// The value of a `CholeskyAd` node of `kind` over its operand values, in operand order: at
// least as many as the kind reads, all of one shape [..., n, n] with n > 0 (the builder's
// invariants; anything else is an internal error). The result has the first operand's
// shape and dtype. Errors are the reference's.
Result<DynamicTensor> evaluate_with_rules(CholeskyAdKind kind, std::span<const DynamicTensor> operands,
                                          const Reference& reference);

// The same through the inner loops of one instruction set (which must be supported);
// every set gives the same bits.
Result<DynamicTensor> evaluate_with_rules(CholeskyAdKind kind, std::span<const DynamicTensor> operands,
                                          const Reference& reference, linalg::Isa isa);

}  // namespace morvex::cholesky
