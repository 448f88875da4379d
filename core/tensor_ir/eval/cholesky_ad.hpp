// The host values of `CholeskyAd` nodes: the jet evaluator of the cholesky module, with
// the evaluation of the node's elementary expansion as its reference where the jets cannot
// be trusted (non-finite input, a matrix that is not positive definite).
#pragma once

#include <span>

#include "support/result.hpp"
#include "tensor_ir/kinds/cholesky_kind.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {

// The value of a CholeskyAd node of `kind` over its operand values (the builder's
// invariants hold): `cholesky::evaluate_with_rules` with `cholesky_reference`.
Result<DynamicTensor> evaluate_cholesky_ad(CholeskyAdKind kind, std::span<const DynamicTensor> operands);

// The same value from the elementary expansion: a private graph with one input per
// operand, "cholesky_argument_{}" by position, each of the operand's shape and of the
// first operand's dtype (the others converted to it), the expansion of the node over
// them, evaluated node by node.
Result<DynamicTensor> cholesky_reference(CholeskyAdKind kind, std::span<const DynamicTensor> operands);

}  // namespace morvex
