// The Cholesky factorisation and its derivative nodes written out in elementary nodes
// (slices, reshapes, products, differences, quotients, square roots, concatenations).
//
// Both derivative transforms differentiate a graph holding a CholeskyAd node of kind
// Mixed or VjpJvp through `expand_all_cholesky`, so no rule of a third derivative is ever
// needed; the host evaluator falls back on `expanded_cholesky_ad` where the jet evaluator
// cannot be trusted. The expansion has the order of n^3 nodes per n x n matrix.
//
// `expanded_cholesky` and `expanded_cholesky_ad` append to the graph they are given and
// never change its nodes; nodes appended before a failure stay. `expand_all_cholesky`
// builds a new graph and only reads its source.
#pragma once

#include <span>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

struct CholeskyExpansion {
  TensorIr graph;
  // For every node id of the given graph, its id in `graph`.
  std::vector<NodeId> remap;
};

// Whether `graph` holds a CholeskyAd node of kind Mixed or VjpJvp.
bool has_higher_cholesky_derivatives(const TensorIr& graph);

// The lower factor of `input` ([..., n, n], rank at least 1), entry by entry: row by row,
// each entry from slices of the input's lower triangle, its products with the earlier
// entries and a square root or a quotient; then the rows concatenated. A stack is
// expanded matrix by matrix and concatenated back.
Result<NodeId> expanded_cholesky(TensorIr& graph, NodeId input);

// The value a CholeskyAd node of `kind` over `inputs` would have: the derivative transforms
// run over a private graph holding the expanded factorisation of an input "matrix", and
// the result is spliced in, the node's operands bound to the private graph's inputs.
// Operands of another dtype than the matrix's are first converted to it.
Result<NodeId> expanded_cholesky_ad(TensorIr& graph, std::span<const NodeId> inputs, CholeskyAdKind kind);

// A copy of `graph` with every Cholesky and CholeskyAd node replaced by its expansion, and
// the old-to-new id table. Inputs keep their names.
Result<CholeskyExpansion> expand_all_cholesky(const TensorIr& graph);

}  // namespace morvex::autodiff
