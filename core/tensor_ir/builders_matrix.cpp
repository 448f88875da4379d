// The matrix builders of `TensorIr`: product, solve, Cholesky factor, triangular
// projection, the dense linear-algebra kinds, and the small composites that the
// derivative rules of those operations use on stacks of matrices and vectors.
//
// A matrix is always a stack: the last two axes are rows and columns, every axis before
// them a batch axis. The composites are fixed chains of other builders; their order
// decides the ids of the intermediate nodes and which step's message a bad operand gets.
#include <cstdint>
#include <numeric>
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/graph.hpp"
#include "tensor_ir/infer_type.hpp"
#include "tensor_ir/linalg/linalg_kind.hpp"
#include "tensor_ir/shape.hpp"

namespace morvex {

namespace {

std::string floating_point_required(std::string_view word) {
  return format("{} requires a floating-point tensor", word);
}

// Two matrix operands: both looked up (in order), the result shape derived by the type
// rules, the dtypes unified; then `Op` over the unified ids.
template <class Op>
Result<NodeId> matrix_pair(TensorIr& graph, NodeId first, NodeId second, std::string_view word) {
  Shape shape = MORVEX_TRY(infer_shape(graph.nodes(), Op{first, second}, {}));
  NodeId ids[2] = {first, second};
  MORVEX_TRY(graph.coerce_operand_slice(word, ids));
  return graph.push_derived(Op{ids[0], ids[1]}, std::move(shape));
}

}  // namespace

Result<NodeId> TensorIr::matmul(NodeId lhs, NodeId rhs) {
  return matrix_pair<ops::Matmul>(*this, lhs, rhs, "matmul");
}

Result<NodeId> TensorIr::solve(NodeId matrix, NodeId rhs) {
  return matrix_pair<ops::Solve>(*this, matrix, rhs, "solve");
}

Result<NodeId> TensorIr::cholesky(NodeId input) {
  Shape shape = MORVEX_TRY(infer_shape(nodes(), ops::Cholesky{input}, {}));
  if (nodes()[input].dtype == TensorDType::Bool) return fail(floating_point_required("cholesky"));
  return push_derived(ops::Cholesky{input}, std::move(shape));
}

Result<NodeId> TensorIr::triangular(NodeId input, bool lower) { return push_inferred(ops::Triangular{input, lower}); }

Result<NodeId> TensorIr::linalg(NodeId input, LinalgKind kind) {
  MORVEX_TRY(require_listed(kind));
  const TensorNode* source = MORVEX_TRY(node(input));
  if (source->dtype == TensorDType::Bool) return fail(floating_point_required(kind_name(kind)));
  return push_inferred(ops::Linalg{input, kind});
}

Result<NodeId> TensorIr::matrix_columns(NodeId x, std::size_t start, std::size_t length) {
  const Shape shape = MORVEX_TRY(node_shape(x));
  // A scalar has no column axis; axis 0 is as invalid for it as any, and the slice check
  // reports it.
  const std::size_t columns_axis = shape.empty() ? 0 : shape.size() - 1;
  return slice(x, columns_axis, start, length);
}

Result<RowAndColumn> TensorIr::row_and_column(NodeId v) {
  const Shape shape = MORVEX_TRY(node_shape(v));
  if (shape.empty()) {
    return fail(format("row_and_column requires a stack of vectors [..., n], got {}", shape));
  }
  Shape row_shape = shape;
  row_shape.insert(row_shape.end() - 1, 1);
  Shape column_shape = shape;
  column_shape.push_back(1);
  const NodeId row = MORVEX_TRY(reshape(v, std::move(row_shape)));
  const NodeId column = MORVEX_TRY(reshape(v, std::move(column_shape)));
  return RowAndColumn{row, column};
}

Result<NodeId> TensorIr::strictly_lower(NodeId x) {
  const NodeId upper = MORVEX_TRY(triangular(x, false));
  return sub(x, upper);
}

Result<NodeId> TensorIr::symmetric_part(NodeId x) {
  // Add before scaling: one multiplication by a weak constant, which adopts x's dtype.
  const NodeId transposed = MORVEX_TRY(matrix_transpose(x));
  const NodeId twice = MORVEX_TRY(add(x, transposed));
  const NodeId half = scalar_constant(0.5);
  return mul(twice, half);
}

Result<NodeId> TensorIr::matrix_diagonal(NodeId x) {
  // The upper triangle of the lower triangle is the diagonal alone; summing each row
  // then reads it out.
  const NodeId lower = MORVEX_TRY(triangular(x, true));
  const NodeId diagonal = MORVEX_TRY(triangular(lower, false));
  return sum_axis(diagonal, -1);
}

Result<NodeId> TensorIr::matrix_transpose(NodeId x) {
  const Shape shape = MORVEX_TRY(node_shape(x));
  const std::size_t rank = shape.size();
  if (rank < 2) {
    return fail(format("matrix_transpose requires a stack of matrices [..., m, n], got {}", shape));
  }
  std::vector<std::int64_t> axes(rank);
  std::iota(axes.begin(), axes.end(), std::int64_t{0});
  std::swap(axes[rank - 2], axes[rank - 1]);
  return transpose(x, std::move(axes));
}

Result<NodeId> TensorIr::solve_right_upper_transposed(NodeId a, NodeId u) {
  // X U^T = A is U X^T = A^T.
  const NodeId a_transposed = MORVEX_TRY(matrix_transpose(a));
  const NodeId solution = MORVEX_TRY(solve(u, a_transposed));
  return matrix_transpose(solution);
}

}  // namespace morvex
