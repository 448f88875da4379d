/*
 * Builds the traced selection operations: gather and scatter-add check their positions against the
 * operand's extent before recording. The positions move into one shared const IndexSequence held
 * by the node. Scatter-add and where lift operands of different graphs into a common graph first
 * and retry. Scatter-add requires updates whose full shape and batch axis match the base, with the
 * scattered axis sized to the index count.
 */
#include "python/tensor_trace/select_ops.hpp"

#include <memory>

#include "python/tensor_trace/trace_frames.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

// The first index at or beyond `extent`, reported with the operation's word and the
// caller's axis; nothing when the list is empty.
Result<void> check_positions(std::string_view word, const IndexSequence& indices, std::int64_t axis,
                             std::size_t extent) {
  // An empty list is refused before any bounds check.
  if (indices.empty()) return fail(format("{} indices must not be empty", word));
  // Any position at or beyond the extent fails, with the caller's axis reported as given rather
  // than the node axis.
  if (indices.first_at_or_beyond(extent)) {
    return fail(format("{} index is out of bounds for axis {} with extent {}", word, axis, extent));
  }
  return {};
}

IndexList shared_indices(IndexSequence indices) {
  // The positions move into one shared const object, which the built node receives.
  return std::make_shared<const IndexSequence>(std::move(indices));
}

}  // namespace

Result<TraceTensor> gather_tensor(const TraceTensor& tracer, IndexSequence indices, std::int64_t axis) {
  const std::size_t node_axis = MORVEX_TRY(tracer.node_axis(axis));
  // The axis and position checks run before `record_unary`, so a failure appends nothing.
  MORVEX_TRY(check_positions("gather", indices, axis, tracer.shape[node_axis]));
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) {
    return ir.gather(x, shared_indices(std::move(indices)), node_axis);
  });
}

Result<TraceTensor> scatter_add_tensor(const TraceTensor& base, IndexSequence indices,
                                       const TraceTensor& updates, std::int64_t axis) {
  if (base.graph != updates.graph) {
    const TraceTensor operands[2] = {base, updates};
    const std::vector<TraceTensor> lifted = MORVEX_TRY(lifted_to_common_graph(operands));
    // The recursive call repeats the whole operation on the lifted pair.
    return scatter_add_tensor(lifted[0], std::move(indices), lifted[1], axis);
  }
  const std::size_t node_axis = MORVEX_TRY(base.node_axis(axis));
  MORVEX_TRY(check_positions("scatter", indices, axis, base.shape[node_axis]));
  Shape expected = base.shape;
  // For example, base [4, 5] scattered along axis 0 with 3 indices expects updates of shape [3,
  // 5].
  expected[node_axis] = indices.size();
  // The batch axes must also match, since only the base's batch axis goes to `record_unary`.
  if (updates.shape != expected || updates.batch_axis != base.batch_axis) {
    return fail(format("scatter updates shape {} is incompatible with base shape {}, axis {}, and {} indices",
                       updates.shape, base.shape, axis, indices.size()));
  }
  return record_unary(base, [&](TensorIr& ir, NodeId x) {
    // Updates come in as a node of the same graph, made sure of by the lifting above.
    return ir.scatter_add(x, updates.node, shared_indices(std::move(indices)), node_axis);
  });
}

Result<TraceTensor> where_tensor(const TraceTensor& condition, const TraceTensor& on_true,
                                 const TraceTensor& on_false) {
  if (condition.graph != on_true.graph || condition.graph != on_false.graph) {
    const TraceTensor operands[3] = {condition, on_true, on_false};
    const std::vector<TraceTensor> lifted = MORVEX_TRY(lifted_to_common_graph(operands));
    // The recursive call repeats the whole operation on the lifted triple.
    return where_tensor(lifted[0], lifted[1], lifted[2]);
  }
  const BatchAxis axes[3] = {condition.batch_axis, on_true.batch_axis, on_false.batch_axis};
  // All three batch axes go to `record` for merging; no operand is broadcast here.
  return record(condition.graph, axes,
                [&](TensorIr& ir) { return ir.where_select(condition.node, on_true.node, on_false.node); });
}

}  // namespace morvex::py
