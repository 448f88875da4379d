// The matrix builders of `TensorIr`: product, solve, Cholesky factor and its derivative
// nodes, triangular projection, the dense linear-algebra kinds, column slices and the
// matrix transpose.
//
// A matrix is always a stack: the last two axes are rows and columns, every axis before
// them a batch axis.
#include <cstdint>
#include <numeric>
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/infer_type.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"
#include "tensor_ir/shape/shape.hpp"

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

Result<NodeId> TensorIr::cholesky_ad(std::vector<NodeId> inputs, CholeskyAdKind kind) {
  ops::CholeskyAd op{std::move(inputs), kind};
  Shape shape = MORVEX_TRY(infer_shape(nodes(), op, {}));
  const TensorDType dtype = nodes()[op.inputs.front()].dtype;
  return push_node(std::move(op), std::move(shape), dtype, false);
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

}  // namespace morvex
