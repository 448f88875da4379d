// The traced operations that select elements: gathering positions of one axis, adding
// update slices at positions of one axis, and the element-wise three-way selection.
//
// Axes count over the per-example shape (the shape without a leading batch axis) and
// may be negative; messages print them as the caller gave them. Gather and scatter check
// their axis and positions before the graph is locked, so a failure appends nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

// One Gather node: element i along the axis is element indices[i] of the operand.
// Keeps the operand's batch axis, dtype and weak flag; bool operands are accepted.
Result<TraceTensor> gather_tensor(const TraceTensor& tracer, IndexSequence indices, std::int64_t axis);

// One ScatterAdd node: `base` with slice i of `updates` added at position indices[i]
// along the axis. Operands of different graphs are lifted first; the updates must have
// the base's full shape with the axis extent replaced by the number of indices, and the
// base's batch axis. The result keeps the base's batch axis.
Result<TraceTensor> scatter_add_tensor(const TraceTensor& base, IndexSequence indices,
                                       const TraceTensor& updates, std::int64_t axis);

// One Where node over the broadcast of the three full shapes: `on_true` where the
// condition (of any dtype) is non-zero, else `on_false`. The batch axes merge in the
// order condition, on-true, on-false, after the node is appended.
Result<TraceTensor> where_tensor(const TraceTensor& condition, const TraceTensor& on_true,
                                 const TraceTensor& on_false);

}  // namespace morvex::py
