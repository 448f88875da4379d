// The traced reductions: sum, mean, product, 2-norm, maximum, minimum, any and all over
// chosen axes, and the cumulative sum along one axis.
//
// Each records into the operand's own graph (never lifting) and keeps the operand's batch
// axis, which is never reduced; axes count over the per-example shape. Only Sum, SumAxis,
// Mean, MeanAxis, ExtremumAxis and CumSum nodes reduce; everything else is composed of
// reshapes, transposes and element-wise operations in a fixed order, and that node
// sequence is part of the behaviour. Several axes are reduced from the highest down, so
// the lower axis numbers stay valid with or without the unit axes of `keepdims`. Each
// step locks the graph by itself; a later step's failure leaves the earlier nodes in the
// graph (no output needs them, so compilation prunes them). Dtype and axis checks that
// the operation can make on its operand alone run before anything is recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

// The reduced axes of a per-example rank: each wrapped once ("axis {} is out of bounds
// for rank {}", the axis as given), sorted ascending, repeats refused ("reduction axes
// must be unique").
Result<std::vector<std::size_t>> normalize_reduction_axes(std::vector<std::int64_t> axes, std::size_t rank);

using ReductionAxes = std::optional<std::vector<std::int64_t>>;

// The sum (or mean) over one per-example axis, or without one over every per-example
// axis: one Sum node for an unbatched operand, a SumAxis per axis from the last down to
// axis 1 for a batched one (none for a batched scalar).
Result<TraceTensor> sum_tensor(const TraceTensor& tracer, std::optional<std::int64_t> axis);
Result<TraceTensor> mean_tensor(const TraceTensor& tracer, std::optional<std::int64_t> axis);

// The sum (`mean` false) or mean over the axes (none: all), one node per axis; with
// `keepdims` a Reshape putting back the unit axis after each. An empty list records
// nothing.
Result<TraceTensor> reduce_axes_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims,
                                       bool mean);

// The product over the axes: without axes over the operand flattened by a Reshape (also
// recorded when it changes nothing), then `TensorIr::prod_axis`, which expands into
// element-wise nodes.
Result<TraceTensor> prod_axes_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims);

// The maximum (`maximum`) or minimum over the axes (none: all): a Transpose putting the
// reduced axes last (unless they are), a Reshape merging them when there are several,
// one ExtremumAxis over the last axis, and with `keepdims` a Reshape to unit axes.
Result<TraceTensor> extrema_axes_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims,
                                        bool maximum);

// sqrt(sum((x / s)^2)) * s, with s the largest magnitude over the axes where that is
// positive and finite and 1 otherwise, so the squares neither overflow nor underflow.
Result<TraceTensor> norm_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims);

// Whether any (`any`) or every element of a bool operand over the axes is true: the
// values (negated for all) cast to float64, summed, compared with 0.
Result<TraceTensor> any_all_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims, bool any);

// The running sum along a per-example axis, from the first element or (`reverse`) from
// the last; without an axis over the row-major flattening (a Reshape to one axis first).
Result<TraceTensor> cumsum_tensor(const TraceTensor& tracer, std::optional<std::int64_t> axis, bool reverse);

}  // namespace morvex::py
