/*
 * Builds the traced reductions on a few recorded nodes. `sum_or_mean` appends sum and mean nodes
 * in one `record_unary` call, and `over_axes` drives it, or product, over an axis list from the
 * highest axis down. Max and min arrange the operand so that a single extremum node reduces its
 * last axis. The norm, any/all and cumsum are composed from these together with element-wise
 * steps. Bool checks run first, so a refused operand records nothing.
 */
#include "python/composite/reduction_ops.hpp"

#include <algorithm>
#include <functional>
#include <numeric>

#include "python/composite/composite.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// Reads the dtype first, so a bool operand is refused before anything is recorded.
Result<void> refuse_bool(const TraceTensor& tracer, std::string_view word) {
  if (MORVEX_TRY(trace_dtype(tracer)) == TensorDType::Bool) return fail(graph_messages::bool_operand(word));
  return {};
}

std::size_t extent_product(const Shape& shape) {
  // An empty shape gives 1, so a per-example scalar flattens to one element.
  return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

// A per-example shape of `rank` unit extents.
Shape unit_shape(std::size_t rank) { return Shape(rank, 1); }

// Every node of one call is appended inside a single `record_unary`. A given axis is first mapped
// to its node axis through `tracer.node_axis`, which accounts for the batch axis.
Result<TraceTensor> sum_or_mean(const TraceTensor& tracer, std::optional<std::int64_t> axis, bool mean) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) -> Result<NodeId> {
    const auto over_axis = [&](NodeId input, std::size_t node_axis) {
      const auto signed_axis = static_cast<std::int64_t>(node_axis);
      return mean ? ir.mean_axis(input, signed_axis) : ir.sum_axis(input, signed_axis);
    };
    if (axis) return over_axis(x, MORVEX_TRY(tracer.node_axis(*axis)));
    if (!tracer.batch_axis) return mean ? ir.mean(x) : ir.sum(x);
    // The batch axis is never reduced: every other axis, the last first.
    NodeId current = x;
    // For a batched rank-3 node, axes 2 then 1 are reduced. When the node has only the batch axis,
    // the loop never runs and x is returned unchanged.
    for (std::size_t node_axis = tracer.shape.size() - 1; node_axis >= 1; --node_axis) {
      current = MORVEX_TRY(over_axis(current, node_axis));
    }
    return current;
  });
}

// `reduce_one` over each axis of the list from the highest down, with the unit axis put
// back after each under `keepdims`; without a list `reduce_all`, with the unit axes put
// back at once.
template <class ReduceOne, class ReduceAll>
Result<TraceTensor> over_axes(const TraceTensor& tracer, ReductionAxes axes, bool keepdims,
                              ReduceOne&& reduce_one, ReduceAll&& reduce_all) {
  // For a per-example rank of 2 with `keepdims`, the full reduction is reshaped to [1, 1].
  if (!axes) {
    const TraceTensor reduced = MORVEX_TRY(reduce_all());
    return keepdims ? reshape_tensor(reduced, unit_shape(tracer.example_rank())) : reduced;
  }
  const std::vector<std::size_t> normalised =
      MORVEX_TRY(normalize_reduction_axes(std::move(*axes), tracer.example_rank()));
  TraceTensor current = tracer;
  // Axes [0, 2] on rank 3: axis 2 is reduced first, so axis 0 still names the same axis. Under
  // `keepdims` the unit axis goes back at its own position.
  for (auto axis = normalised.rbegin(); axis != normalised.rend(); ++axis) {
    current = MORVEX_TRY(reduce_one(current, *axis));
    if (keepdims) current = MORVEX_TRY(reshape_tensor(current, unit_axis_inserted(current, *axis)));
  }
  return current;
}

// The product over one per-example axis.
Result<TraceTensor> prod_axis_tensor(const TraceTensor& tracer, std::int64_t axis) {
  const std::size_t node_axis = MORVEX_TRY(tracer.node_axis(axis));
  return record_unary(
      tracer, [&](TensorIr& ir, NodeId x) { return ir.prod_axis(x, static_cast<std::int64_t>(node_axis)); });
}

}  // namespace

// For rank 3, [-1, 0] wraps to [2, 0] and sorts to [0, 2]; [1, -2] wraps to [1, 1] and fails as a
// repeat. An empty list yields an empty list.
Result<std::vector<std::size_t>> normalize_reduction_axes(std::vector<std::int64_t> axes, std::size_t rank) {
  std::vector<std::size_t> normalised;
  normalised.reserve(axes.size());
  for (const std::int64_t axis : axes) normalised.push_back(MORVEX_TRY(normalize_axis(axis, rank)));
  std::sort(normalised.begin(), normalised.end());
  if (std::adjacent_find(normalised.begin(), normalised.end()) != normalised.end()) {
    return fail("reduction axes must be unique");
  }
  return normalised;
}

Result<TraceTensor> sum_tensor(const TraceTensor& tracer, std::optional<std::int64_t> axis) {
  return sum_or_mean(tracer, axis, false);
}

Result<TraceTensor> mean_tensor(const TraceTensor& tracer, std::optional<std::int64_t> axis) {
  return sum_or_mean(tracer, axis, true);
}

Result<TraceTensor> reduce_axes_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims,
                                       bool mean) {
  return over_axes(
      tracer, std::move(axes), keepdims,
      [&](const TraceTensor& current, std::size_t axis) {
        return sum_or_mean(current, static_cast<std::int64_t>(axis), mean);
      },
      [&] { return sum_or_mean(tracer, std::nullopt, mean); });
}

Result<TraceTensor> prod_axes_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims) {
  // Refused before any reshape or product node is recorded.
  MORVEX_TRY(refuse_bool(tracer, "prod"));
  return over_axes(
      tracer, std::move(axes), keepdims,
      [](const TraceTensor& current, std::size_t axis) {
        return prod_axis_tensor(current, static_cast<std::int64_t>(axis));
      },
      [&]() -> Result<TraceTensor> {
        // A per-example shape of [2, 3] becomes [6], and the product is taken over axis 0.
        const TraceTensor flat =
            MORVEX_TRY(reshape_tensor(tracer, {extent_product(tracer.per_example_shape())}));
        return prod_axis_tensor(flat, 0);
      });
}

Result<TraceTensor> extrema_axes_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims,
                                        bool maximum) {
  MORVEX_TRY(refuse_bool(tracer, maximum ? "max" : "min"));
  const Shape shape = tracer.per_example_shape();
  std::vector<std::size_t> reduced(shape.size());
  // An empty list leaves `reduced` empty, so the operand comes back unchanged; with no list, every
  // axis is reduced, and a per-example scalar also comes back unchanged.
  if (axes) {
    reduced = MORVEX_TRY(normalize_reduction_axes(std::move(*axes), shape.size()));
  } else {
    std::iota(reduced.begin(), reduced.end(), std::size_t{0});
  }
  if (reduced.empty()) return tracer;

  // The kept axes in order, then the reduced ones, which merge into one last axis.
  std::vector<std::int64_t> permutation;
  Shape merged;
  // Shape [2, 3, 4] with reduced [0, 2]: the permutation is [1, 0, 2] and the merged shape [3, 8].
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (!std::binary_search(reduced.begin(), reduced.end(), axis)) {
      permutation.push_back(static_cast<std::int64_t>(axis));
      merged.push_back(shape[axis]);
    }
  }
  std::size_t reduced_count = 1;
  for (const std::size_t axis : reduced) {
    permutation.push_back(static_cast<std::int64_t>(axis));
    reduced_count *= shape[axis];
  }
  merged.push_back(reduced_count);

  TraceTensor current = tracer;
  std::vector<std::int64_t> identity(permutation.size());
  std::iota(identity.begin(), identity.end(), std::int64_t{0});
  // The Transpose is skipped when the reduced axes are already last, as with [1, 2] on rank 3.
  if (permutation != identity) current = MORVEX_TRY(transpose_tensor(current, std::move(permutation)));
  if (reduced.size() > 1) current = MORVEX_TRY(reshape_tensor(current, merged));
  const TensorExtremum kind = maximum ? TensorExtremum::Max : TensorExtremum::Min;
  current = MORVEX_TRY(
      record_unary(current, [&](TensorIr& ir, NodeId x) { return ir.extremum_axis(x, -1, kind); }));
  if (!keepdims) return current;
  Shape kept = shape;
  // In the example above, the result is reshaped to [1, 3, 1].
  for (const std::size_t axis : reduced) kept[axis] = 1;
  return reshape_tensor(current, kept);
}

Result<TraceTensor> norm_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims) {
  MORVEX_TRY(refuse_bool(tracer, "norm"));
  const TraceTensor magnitude = MORVEX_TRY(composite::abs(tracer));
  // The peak keeps its unit axes, so it broadcasts against the operand in the division.
  const TraceTensor peak = MORVEX_TRY(extrema_axes_tensor(magnitude, axes, true, true));
  const TraceTensor positive = MORVEX_TRY(compare_scalar(peak, TensorComparison::Greater, 0.0));
  const TraceTensor finite = MORVEX_TRY(classify_tensor(peak, false));
  const TraceTensor usable = MORVEX_TRY(logical_tensor(positive, finite, true));
  const TraceTensor one = MORVEX_TRY(scalar_tensor(peak, 1.0));
  // x = [3, 4]: peak 4, ratio [0.75, 1], squares summing to 1.5625, root 1.25, times 4 gives 5. An
  // all-zero x has peak 0, so the scale is 1 and the result is 0.
  const TraceTensor scale = MORVEX_TRY(where_tensor(usable, peak, one));
  const TraceTensor ratio = MORVEX_TRY(binary(tracer, scale, "div"));
  const TraceTensor squares = MORVEX_TRY(powi_tensor(ratio, 2));
  const TraceTensor total = MORVEX_TRY(reduce_axes_tensor(squares, std::move(axes), keepdims, false));
  const TraceTensor root = MORVEX_TRY(sqrt_tensor(total));
  // The scale keeps its unit axes, while the root has them only under `keepdims`, so the scale is
  // reshaped to match.
  const TraceTensor rescale = MORVEX_TRY(reshape_tensor(scale, root.per_example_shape()));
  return binary(root, rescale, "mul");
}

Result<TraceTensor> any_all_tensor(const TraceTensor& tracer, ReductionAxes axes, bool keepdims, bool any) {
  const TensorDType dtype = MORVEX_TRY(trace_dtype(tracer));
  if (dtype != TensorDType::Bool)
    return fail(graph_messages::bool_operands_required(any ? "any" : "all", dtype));
  // "Every element is true" is "no element of the negation is true".
  const TraceTensor counted = any ? tracer : MORVEX_TRY(logical_not_tensor(tracer));
  const TraceTensor as_float = MORVEX_TRY(astype_tensor(counted, TensorDType::F64));
  const TraceTensor total = MORVEX_TRY(reduce_axes_tensor(as_float, std::move(axes), keepdims, false));
  return compare_scalar(total, any ? TensorComparison::Greater : TensorComparison::Equal, 0.0);
}

Result<TraceTensor> cumsum_tensor(const TraceTensor& tracer, std::optional<std::int64_t> axis, bool reverse) {
  MORVEX_TRY(refuse_bool(tracer, "cumsum"));
  // Without an axis, a per-example shape of [2, 2] becomes [4], and the sum runs along axis 0.
  const TraceTensor operand =
      axis ? tracer : MORVEX_TRY(reshape_tensor(tracer, {extent_product(tracer.per_example_shape())}));
  const std::size_t node_axis = MORVEX_TRY(operand.node_axis(axis.value_or(0)));
  return record_unary(operand, [&](TensorIr& ir, NodeId x) {
    return ir.cumsum(x, static_cast<std::int64_t>(node_axis), reverse);
  });
}

}  // namespace morvex::py
