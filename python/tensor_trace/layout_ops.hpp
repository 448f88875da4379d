// The traced operations that move elements without computing new values: reshape, axis
// permutation, broadcast, slices, triangular projections, subscripts, concatenation and
// stacking.
//
// The one-operand operations append to the operand's own graph (no lifting) and keep
// the operand's batch axis; shapes and axes count over the per-example shape (the shape
// without a leading batch axis), and the batch extent is put back in front for the
// builders. Concatenation and stacking lift operands of different graphs into the
// innermost common trace and merge the batch axes. An operation of several steps stops
// at the first failing one; the nodes of the steps before it stay in the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "python/tensor/index_plan.hpp"
#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

// The tracer's per-example shape with a unit axis inserted at `axis` (at most its rank).
Shape unit_axis_inserted(const TraceTensor& tracer, std::size_t axis);

// One Reshape node to the full shape of the per-example `shape`.
Result<TraceTensor> reshape_tensor(const TraceTensor& tracer, const Shape& shape);

// One Transpose node. Unbatched: the axes as given, or all axes reversed without them.
// Batched: the batch axis stays first and the per-example axes are permuted by `axes`
// (each normalised against the per-example rank), or reversed without them.
Result<TraceTensor> transpose_tensor(const TraceTensor& tracer,
                                     std::optional<std::vector<std::int64_t>> axes);

// One Broadcast node to the full shape of the per-example `shape`.
Result<TraceTensor> broadcast_to_tensor(const TraceTensor& tracer, const Shape& shape);

// One Slice node keeping [start, stop) along a per-example axis; an empty range builds
// (a value with a zero extent, which evaluation refuses).
Result<TraceTensor> slice_tensor(const TraceTensor& tracer, std::int64_t axis, std::size_t start,
                                 std::size_t stop);

// One Triangular node over the last two axes of the node: the lower (or upper) triangle,
// diagonal included, zeros elsewhere; bool operands are refused.
Result<TraceTensor> triangular_tensor(const TraceTensor& tracer, bool lower);

// A parsed subscript (`t[key]`, parsed against the per-example shape): a Slice per
// consumed axis (and a Reshape dropping the axis of each integer), a Gather per strided
// slice, and a Reshape to the final shape when the key added unit axes. A key that
// selects nothing returns the operand's node.
Result<TraceTensor> index_tensor(const TraceTensor& tracer, const TensorIndexPlan& plan);

// One Concat node along a per-example axis ("concat requires at least one TraceTensor").
// When some operand is batched, every unbatched one is first broadcast to the batch
// extent (a Broadcast node each).
Result<TraceTensor> try_concat(std::span<const TraceTensor> tracers, std::size_t axis);

// The operands, of one full shape, joined along a new per-example axis (normalised
// against the per-example rank plus one): a unit-axis Reshape of each in its own graph,
// then `try_concat`.
Result<TraceTensor> try_stack(std::span<const TraceTensor> tracers, std::int64_t axis);

}  // namespace morvex::py
