/*
 * Builds the traced layout operations: reshape, transpose, broadcast and slice each append one
 * node through `record_unary`. Subscripts and stacking chain several of these steps, each step
 * taking the previous step's tracer as its operand. Per-example axes are turned into node axes by
 * `node_axis`, or by an offset of one when a batch axis leads. Concatenation lifts operands onto
 * one graph, merges their batch axes before recording, and broadcasts unbatched operands up to the
 * batch extent.
 */
#include "python/tensor_trace/layout_ops.hpp"

#include <limits>
#include <variant>

#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::py {
namespace {

// The largest `size_t` value that still fits in an int64; any concat axis at or above it is
// refused before the cast.
constexpr auto kLargestAxis = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

std::string axis_out_of_bounds(auto axis, std::size_t rank) {
  return format("axis {} is out of bounds for rank {}", axis, rank);
}

// One entry of a subscript's selection: a range keeps its axis, a position drops it.
Result<TraceTensor> select(const TraceTensor& current, std::size_t& axis, const TensorIndex& index) {
  return std::visit(
      Overloaded{
          [&](const TensorIndexRange& range) -> Result<TraceTensor> {
            // A range keeps its axis, so the post-increment moves the next entry on to the
            // following axis.
            return slice_tensor(current, static_cast<std::int64_t>(axis++), range.start, range.end);
          },
          [&](const TensorIndexInteger& pick) -> Result<TraceTensor> {
            // An integer first becomes a one-element slice; for example, position 2 on axis 0 of
            // per-example shape [5, 6] gives [1, 6].
            const TraceTensor sliced = MORVEX_TRY(
                slice_tensor(current, static_cast<std::int64_t>(axis), pick.position, pick.position + 1));
            Shape dropped = sliced.per_example_shape();
            // The Reshape then drops that unit axis, giving [6]; `axis` is not advanced because
            // the following axis moves into its place.
            dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(axis));
            return reshape_tensor(sliced, dropped);
          },
      },
      index);
}

}  // namespace

Shape unit_axis_inserted(const TraceTensor& tracer, std::size_t axis) {
  Shape shape = tracer.per_example_shape();
  // An `axis` equal to the rank appends the unit axis; for example, [3, 4] with axis 1 becomes [3,
  // 1, 4].
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), 1);
  return shape;
}

Result<TraceTensor> reshape_tensor(const TraceTensor& tracer, const Shape& shape) {
  // `example_shape` turns the per-example target into the shape given to the Reshape builder.
  return record_unary(tracer,
                      [&](TensorIr& ir, NodeId x) { return ir.reshape(x, tracer.example_shape(shape)); });
}

Result<TraceTensor> transpose_tensor(const TraceTensor& tracer,
                                     std::optional<std::vector<std::int64_t>> axes) {
  // For a batched tracer, the permutation is rebuilt over node axes, with node axis 0 kept in
  // front.
  if (tracer.batch_axis) {
    std::vector<std::int64_t> permutation{0};
    if (axes) {
      for (const std::int64_t axis : *axes) {
        // Each per-example axis is normalised to its node axis; a bad axis fails before anything
        // is recorded.
        permutation.push_back(static_cast<std::int64_t>(MORVEX_TRY(tracer.node_axis(axis))));
      }
    } else {
      // With no axes given, the axes after node axis 0 are reversed; for example, full shape [B,
      // 3, 4] gives {0, 2, 1}.
      for (std::size_t axis = tracer.shape.size() - 1; axis >= 1; --axis) {
        permutation.push_back(static_cast<std::int64_t>(axis));
      }
    }
    axes = std::move(permutation);
  }
  // An unbatched tracer passes `axes` through as given, including none.
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.transpose(x, std::move(axes)); });
}

Result<TraceTensor> broadcast_to_tensor(const TraceTensor& tracer, const Shape& shape) {
  return record_unary(
      tracer, [&](TensorIr& ir, NodeId x) { return ir.broadcast_to(x, tracer.example_shape(shape)); });
}

Result<TraceTensor> slice_tensor(const TraceTensor& tracer, std::int64_t axis, std::size_t start,
                                 std::size_t stop) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) -> Result<NodeId> {
    // The axis is resolved inside the lambda, so a bad axis fails from within `record_unary`.
    const std::size_t node_axis = MORVEX_TRY(tracer.node_axis(axis));
    return ir.slice_axis(x, static_cast<std::int64_t>(node_axis), start, stop);
  });
}

Result<TraceTensor> triangular_tensor(const TraceTensor& tracer, bool lower) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.triangular(x, lower); });
}

Result<TraceTensor> index_tensor(const TraceTensor& tracer, const TensorIndexPlan& plan) {
  TraceTensor current = tracer;
  std::size_t axis = 0;  // the next axis of the intermediate value
  // Entries apply left to right, each to the previous entry's result, with `axis` tracking the
  // position in that intermediate value.
  for (const TensorIndex& index : plan.indices) current = MORVEX_TRY(select(current, axis, index));
  for (const TensorIndexGather& gather : plan.gathers) {
    // The positions step evenly, held as their first, step and count.
    const IndexSequence positions = IndexSequence::stepped(gather.first, gather.step, gather.length);
    // Gathers run only after every slice and integer entry, on the already-reduced intermediate
    // value.
    current = MORVEX_TRY(gather_tensor(current, positions, static_cast<std::int64_t>(gather.axis)));
  }
  if (plan.final_shape) current = MORVEX_TRY(reshape_tensor(current, *plan.final_shape));
  return current;
}

Result<TraceTensor> try_concat(std::span<const TraceTensor> tracers, std::size_t axis) {
  if (tracers.empty()) return fail("concat requires at least one TraceTensor");
  // A single graph mismatch between neighbours lifts every operand; the recursive call repeats the
  // check on the lifted operands.
  for (std::size_t i = 1; i < tracers.size(); ++i) {
    if (tracers[i].graph != tracers[i - 1].graph) {
      const std::vector<TraceTensor> lifted = MORVEX_TRY(lifted_to_common_graph(tracers));
      return try_concat(lifted, axis);
    }
  }
  std::vector<BatchAxis> axes;
  // The first batched operand supplies the batch extent that unbatched operands are broadcast to.
  const TraceTensor* batched = nullptr;
  for (const TraceTensor& tracer : tracers) {
    axes.push_back(tracer.batch_axis);
    if (batched == nullptr && tracer.batch_axis) batched = &tracer;
  }
  // A batch-axis conflict fails here, before anything is recorded.
  const BatchAxis merged[1] = {MORVEX_TRY(merged_batch_axis(axes))};
  // Beyond the signed range no rank can hold the axis.
  if (axis >= kLargestAxis) return fail(axis_out_of_bounds(axis, tracers.front().example_rank()));
  return record(tracers.front().graph, merged, [&](TensorIr& ir) -> Result<NodeId> {
    std::vector<NodeId> nodes;
    nodes.reserve(tracers.size());
    for (const TraceTensor& tracer : tracers) {
      // An operand is used as is when nothing is batched, or when it is itself batched.
      if (batched == nullptr || tracer.batch_axis) {
        nodes.push_back(tracer.node);
        continue;
      }
      // For example, a batched operand of full shape [8, 3, 2] with batch axis 0 and an unbatched
      // [3, 2] give the target [8, 3, 2].
      Shape target{batched->shape[*batched->batch_axis]};
      target.insert(target.end(), tracer.shape.begin(), tracer.shape.end());
      nodes.push_back(MORVEX_TRY(ir.broadcast_to(tracer.node, std::move(target))));
    }
    // A leading batch axis shifts per-example axes by one: per-example axis 1 becomes node axis 2.
    const std::size_t offset = batched == nullptr ? 0 : 1;
    return ir.concat(nodes, static_cast<std::int64_t>(axis + offset));
  });
}

Result<TraceTensor> try_stack(std::span<const TraceTensor> tracers, std::int64_t axis) {
  if (tracers.empty()) return fail("stack requires at least one TraceTensor");
  for (const TraceTensor& tracer : tracers) {
    // Full shapes are compared, batch extent included, so every operand must match the first
    // exactly.
    if (tracer.shape != tracers.front().shape) {
      return fail("stack requires TraceTensor values with identical shapes");
    }
  }
  // A new axis can go at any of rank+1 positions: per-example rank 2 gives 3, so axis -1
  // normalises to 2.
  const std::size_t positions = tracers.front().example_rank() + 1;
  const std::int64_t normalised = axis < 0 ? axis + static_cast<std::int64_t>(positions) : axis;
  if (normalised < 0 || static_cast<std::uint64_t>(normalised) >= positions) {
    return fail(axis_out_of_bounds(axis, positions));
  }
  const auto at = static_cast<std::size_t>(normalised);
  std::vector<TraceTensor> unit_axis;
  unit_axis.reserve(tracers.size());
  for (const TraceTensor& tracer : tracers) {
    // With equal full shapes, a batched operand among unbatched ones has one axis fewer
    // per example, which may not reach the new axis.
    if (at > tracer.example_rank()) return fail(axis_out_of_bounds(axis, tracer.example_rank() + 1));
    // Each operand gets its unit axis through its own Reshape before the join.
    unit_axis.push_back(MORVEX_TRY(reshape_tensor(tracer, unit_axis_inserted(tracer, at))));
  }
  // Concatenating along the new unit axis stacks the operands.
  return try_concat(unit_axis, at);
}

}  // namespace morvex::py
