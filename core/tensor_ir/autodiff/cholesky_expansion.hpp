// The expansion of higher Cholesky derivative nodes (kinds Mixed and VjpJvp) into
// elementary nodes, which both derivative transforms run first when a graph holds one, so
// that their rules only ever meet the first-order kinds.
//
// The elementary expansions themselves are not part of the system yet: a graph without
// such a node comes back unchanged with the identity remap, and a graph with one is
// refused.
#pragma once

#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph.hpp"

namespace morvex::autodiff {

struct CholeskyExpansion {
  TensorIr graph;
  // For every node id of the given graph, its id in `graph`.
  std::vector<NodeId> remap;
};

// Whether `graph` holds a CholeskyAd node of kind Mixed or VjpJvp.
bool has_higher_cholesky_derivatives(const TensorIr& graph);

// `graph` with every Mixed and VjpJvp CholeskyAd node replaced by its elementary nodes, and
// the old-to-new id table.
Result<CholeskyExpansion> expand_all_cholesky(const TensorIr& graph);

}  // namespace morvex::autodiff
