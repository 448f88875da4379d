// Small fixed chains of matrix builders that the derivative rules of the decompositions use
// on stacks of matrices and vectors. A matrix is a stack: the last two axes are rows and
// columns. The order of each chain decides the ids of its intermediate nodes and which
// step's message a bad operand gets; a chain that fails part-way leaves its earlier nodes.
#pragma once

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// A stack of vectors [..., n] as rows [..., 1, n] and as columns [..., n, 1].
struct RowAndColumn {
  NodeId row;
  NodeId column;
};

// The rows reshape first, then the columns.
Result<RowAndColumn> row_and_column(TensorIr& graph, NodeId v);
// x minus its upper triangle: the part below the diagonal.
Result<NodeId> strictly_lower(TensorIr& graph, NodeId x);
// (x + x^T) / 2, scaled by a weak 0.5 that adopts x's dtype.
Result<NodeId> symmetric_part(TensorIr& graph, NodeId x);
// The diagonals as a stack of vectors of the row count m (0 past a short diagonal).
Result<NodeId> matrix_diagonal(TensorIr& graph, NodeId x);
// X = A U^-T, the solution of X U^T = A, through the general solve.
Result<NodeId> solve_right_upper_transposed(TensorIr& graph, NodeId a, NodeId u);

}  // namespace morvex::autodiff
