/*
 * Builds the traced matrix operations on full node shapes. Matmul and Linalg append one node
 * through `record_pair` or `record_unary`. Solve lifts operands of different graphs into a common
 * graph, merges their batch axes, and broadcasts an unbatched operand to the batch extent before
 * appending the Solve node. The triangular solve chains a Triangular node, an optional Transpose,
 * and `solve_tensor`; a later step can fail after earlier nodes have been appended.
 */
#include "python/tensor_trace/matrix_ops.hpp"

#include <numeric>

#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "support/format.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"

namespace morvex::py {

Result<TraceTensor> matmul_tensor(const TraceTensor& lhs, const TraceTensor& rhs) {
  // No lifting or broadcasting happens here; both are left to `record_pair` and the Matmul
  // builder.
  return record_pair(lhs, rhs, [](TensorIr& ir, NodeId a, NodeId b) { return ir.matmul(a, b); });
}

Result<TraceTensor> solve_tensor(const TraceTensor& matrix, const TraceTensor& rhs) {
  // A graph mismatch lifts both operands, then recurses on the lifted pair.
  if (matrix.graph != rhs.graph) {
    const TraceTensor operands[2] = {matrix, rhs};
    const std::vector<TraceTensor> lifted = MORVEX_TRY(lifted_to_common_graph(operands));
    return solve_tensor(lifted[0], lifted[1]);
  }
  const BatchAxis axes[2] = {matrix.batch_axis, rhs.batch_axis};
  // A batch-axis conflict fails here, before the graph is touched.
  const BatchAxis merged[1] = {MORVEX_TRY(merged_batch_axis(axes))};
  return record(matrix.graph, merged, [&](TensorIr& ir) -> Result<NodeId> {
    // The unbatched operand meets the batched one with the batch extent in front.
    const auto batched_node = [&](const TraceTensor& operand, const TraceTensor& other) -> Result<NodeId> {
      // An operand keeps its own node when it is batched itself, or when the other operand is not
      // batched.
      if (operand.batch_axis || !other.batch_axis) return operand.node;
      // For example, an other operand of full shape [8, 4, 4] with batch axis 0 and this operand
      // [4, 2] give the target [8, 4, 2].
      Shape target{other.shape[*other.batch_axis]};
      target.insert(target.end(), operand.shape.begin(), operand.shape.end());
      return ir.broadcast_to(operand.node, std::move(target));
    };
    const NodeId a = MORVEX_TRY(batched_node(matrix, rhs));
    const NodeId b = MORVEX_TRY(batched_node(rhs, matrix));
    return ir.solve(a, b);
  });
}

Result<TraceTensor> solve_triangular_tensor(const TraceTensor& matrix, const TraceTensor& rhs, bool lower,
                                            bool transpose) {
  // The Triangular node is appended first; a later failure, such as a rank below 2, leaves it in
  // the graph.
  TraceTensor triangle = MORVEX_TRY(triangular_tensor(matrix, lower));
  if (transpose) {
    // The per-example axes with the last two exchanged.
    const std::size_t rank = triangle.example_rank();
    if (rank < 2) {
      return fail(
          format("solve_triangular with transpose requires a stack of matrices [..., n, n] per example, "
                 "got {}",
                 triangle.per_example_shape()));
    }
    // The identity permutation with its last two entries exchanged; per-example rank 3 gives {0,
    // 2, 1}.
    std::vector<std::int64_t> axes(rank);
    std::iota(axes.begin(), axes.end(), std::int64_t{0});
    std::swap(axes[rank - 2], axes[rank - 1]);
    triangle = MORVEX_TRY(transpose_tensor(triangle, std::move(axes)));
  }
  return solve_tensor(triangle, rhs);
}

Result<TraceTensor> linalg_tensor(const TraceTensor& tracer, std::string_view kind) {
  // The kind is parsed before `record_unary`, so an unknown name touches no graph.
  const LinalgKind parsed = MORVEX_TRY(linalg::from_name(kind));
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.linalg(x, parsed); });
}

}  // namespace morvex::py
