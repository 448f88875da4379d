#include "tensor_ir/autodiff/rules/matrix_composites.hpp"

#include "support/format.hpp"

namespace morvex::autodiff {

Result<RowAndColumn> row_and_column(TensorIr& graph, NodeId v) {
  const Shape shape = MORVEX_TRY(graph.node_shape(v));
  if (shape.empty()) {
    return fail(format("row_and_column requires a stack of vectors [..., n], got {}", shape));
  }
  Shape row_shape = shape;
  row_shape.insert(row_shape.end() - 1, 1);
  Shape column_shape = shape;
  column_shape.push_back(1);
  const NodeId row = MORVEX_TRY(graph.reshape(v, std::move(row_shape)));
  const NodeId column = MORVEX_TRY(graph.reshape(v, std::move(column_shape)));
  return RowAndColumn{row, column};
}

Result<NodeId> strictly_lower(TensorIr& graph, NodeId x) {
  const NodeId upper = MORVEX_TRY(graph.triangular(x, false));
  return graph.sub(x, upper);
}

Result<NodeId> symmetric_part(TensorIr& graph, NodeId x) {
  // Add before scaling: one multiplication by a weak constant, which adopts x's dtype.
  const NodeId transposed = MORVEX_TRY(graph.matrix_transpose(x));
  const NodeId twice = MORVEX_TRY(graph.add(x, transposed));
  const NodeId half = graph.scalar_constant(0.5);
  return graph.mul(twice, half);
}

Result<NodeId> matrix_diagonal(TensorIr& graph, NodeId x) {
  // The upper triangle of the lower triangle is the diagonal alone; summing each row
  // then reads it out.
  const NodeId lower = MORVEX_TRY(graph.triangular(x, true));
  const NodeId diagonal = MORVEX_TRY(graph.triangular(lower, false));
  return graph.sum_axis(diagonal, -1);
}

Result<NodeId> solve_right_upper_transposed(TensorIr& graph, NodeId a, NodeId u) {
  // X U^T = A is U X^T = A^T.
  const NodeId a_transposed = MORVEX_TRY(graph.matrix_transpose(a));
  const NodeId solution = MORVEX_TRY(graph.solve(u, a_transposed));
  return graph.matrix_transpose(solution);
}

}  // namespace morvex::autodiff
