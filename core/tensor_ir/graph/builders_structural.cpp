// The reduction and shape-manipulation builders of `TensorIr`: whole-tensor and
// one-axis reductions, cumulative sums, reshape, transpose, broadcast, slices and their
// padding inverse, concatenation, gather and scatter-add, and two composites built only
// from other builders (`prod_axis`, `bool_count_reduction`).
//
// Every shape, axis and index check runs before anything is appended; the checks of a
// node's own fields are the type rules (graph/infer_type.hpp), the builders add the
// normalisation of signed axes. Whether a bool
// operand is accepted is left to `push_derived`, so the reductions refuse it with the
// same message as the arithmetic operations. A composite that fails part-way leaves the
// nodes of its earlier steps behind; nothing reaches them, so pruning drops them.
#include <cstdint>
#include <numeric>

#include "support/format.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/graph/infer_type.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

using namespace graph_messages;

namespace {

// An operand's shape with a signed axis normalised against its rank.
struct AxisOperand {
  Shape shape;
  std::size_t axis;
};

Result<AxisOperand> axis_operand(const TensorIr& graph, NodeId input, std::int64_t axis) {
  Shape shape = MORVEX_TRY(graph.node_shape(input));
  const std::size_t normalised = MORVEX_TRY(normalize_axis(axis, shape.size()));
  return AxisOperand{std::move(shape), normalised};
}

// A valid axis is below the rank, so it converts to the signed form without loss.
std::int64_t signed_axis(std::size_t axis) { return static_cast<std::int64_t>(axis); }

}  // namespace

Result<NodeId> TensorIr::sum(NodeId input) { return push_inferred(ops::Sum{input}); }

Result<NodeId> TensorIr::mean(NodeId input) { return push_inferred(ops::Mean{input}); }

Result<NodeId> TensorIr::sum_axis(NodeId input, std::int64_t axis) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  return push_inferred(ops::SumAxis{input, in.axis});
}

Result<NodeId> TensorIr::mean_axis(NodeId input, std::int64_t axis) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  return push_inferred(ops::MeanAxis{input, in.axis});
}

Result<NodeId> TensorIr::extremum_axis(NodeId input, std::int64_t axis, TensorExtremum kind) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  return push_inferred(ops::ExtremumAxis{input, in.axis, kind});
}

Result<NodeId> TensorIr::cumsum(NodeId input, std::int64_t axis, bool reverse) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  return push_inferred(ops::CumSum{input, in.axis, reverse});
}

Result<NodeId> TensorIr::reshape(NodeId input, Shape shape) {
  const ops::Reshape op{input};
  Shape checked = MORVEX_TRY(infer_shape(nodes(), op, shape));
  return push_derived(op, std::move(checked));
}

Result<NodeId> TensorIr::transpose(NodeId input, std::optional<std::vector<std::int64_t>> axes) {
  const Shape source = MORVEX_TRY(node_shape(input));
  const std::size_t rank = source.size();
  std::vector<std::int64_t> requested;
  if (axes) {
    requested = std::move(*axes);
  } else {
    requested.resize(rank);
    std::iota(requested.rbegin(), requested.rend(), std::int64_t{0});
  }
  std::vector<std::size_t> permutation = MORVEX_TRY(normalize_permutation(requested, rank));
  return push_inferred(ops::Transpose{input, std::move(permutation)});
}

Result<NodeId> TensorIr::broadcast_to(NodeId input, Shape target) {
  const ops::Broadcast op{input};
  Shape checked = MORVEX_TRY(infer_shape(nodes(), op, target));
  return push_derived(op, std::move(checked));
}

Result<NodeId> TensorIr::slice(NodeId input, std::size_t axis, std::size_t start, std::size_t length) {
  return push_inferred(ops::Slice{input, axis, start, length});
}

Result<NodeId> TensorIr::slice_axis(NodeId input, std::int64_t axis, std::size_t start, std::size_t stop) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  if (stop < start) {
    return fail(format("slice stop {} must be greater than or equal to start {}", stop, start));
  }
  return slice(input, in.axis, start, stop - start);
}

Result<NodeId> TensorIr::pad_slice(NodeId input, Shape target, std::size_t axis, std::size_t start) {
  const ops::PadSlice op{input, axis, start};
  Shape checked = MORVEX_TRY(infer_shape(nodes(), op, target));
  return push_derived(op, std::move(checked));
}

Result<NodeId> TensorIr::concat(std::span<const NodeId> inputs, std::int64_t axis) {
  if (inputs.empty()) return fail("concat requires at least one input");
  std::vector<Shape> shapes;
  shapes.reserve(inputs.size());
  for (const NodeId id : inputs) shapes.push_back(MORVEX_TRY(node_shape(id)));
  const std::size_t normalised = MORVEX_TRY(normalize_axis(axis, shapes.front().size()));
  std::vector<NodeId> ids(inputs.begin(), inputs.end());
  Shape shape = MORVEX_TRY(infer_shape(nodes(), ops::Concat{ids, normalised}, {}));
  MORVEX_TRY(coerce_operand_slice("concat", ids));
  return push_derived(ops::Concat{std::move(ids), normalised}, std::move(shape));
}

Result<NodeId> TensorIr::gather(NodeId input, IndexList indices, std::size_t axis) {
  return push_inferred(ops::Gather{input, std::move(indices), axis});
}

Result<NodeId> TensorIr::scatter_add(NodeId base, NodeId updates, IndexList indices, std::size_t axis) {
  Shape base_shape = MORVEX_TRY(infer_shape(nodes(), ops::ScatterAdd{base, updates, indices, axis}, {}));
  NodeId ids[2] = {base, updates};
  MORVEX_TRY(coerce_operand_slice("scatter_add", ids));
  return push_derived(ops::ScatterAdd{ids[0], ids[1], std::move(indices), axis}, std::move(base_shape));
}

Result<NodeId> TensorIr::prod_axis(NodeId input, std::int64_t axis) {
  // The dtype is judged before the axis: a bool input is refused whatever the axis.
  if (MORVEX_TRY(node_dtype(input)) == TensorDType::Bool) {
    return fail("prod is not defined for bool tensors; convert explicitly with astype");
  }
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  const std::size_t extent = in.shape[in.axis];
  if (extent == 0) return fail("prod requires a non-empty reduced axis");
  Shape result = MORVEX_TRY(reduced_shape(in.shape, in.axis));
  // Each level multiplies the first half of the remaining extent by the second half and
  // carries an odd last element along, so n elements take about log2(n) levels.
  NodeId current = input;
  for (std::size_t k = extent; k >= 2; k = k / 2 + k % 2) {
    const std::size_t half = k / 2;
    const NodeId low = MORVEX_TRY(slice(current, in.axis, 0, half));
    const NodeId high = MORVEX_TRY(slice(current, in.axis, half, half));
    NodeId product = MORVEX_TRY(mul(low, high));
    if (k % 2 == 1) {
      const NodeId last = MORVEX_TRY(slice(current, in.axis, k - 1, 1));
      const NodeId parts[2] = {product, last};
      product = MORVEX_TRY(concat(parts, signed_axis(in.axis)));
    }
    current = product;
  }
  return reshape(current, std::move(result));
}

Result<NodeId> TensorIr::bool_count_reduction(std::string_view name, NodeId input,
                                              std::optional<std::int64_t> axis, bool all) {
  const TensorDType dtype = MORVEX_TRY(node_dtype(input));
  if (dtype != TensorDType::Bool) return fail(bool_operands_required(name, dtype));
  // "Every element is true" is "no element of the negation is true".
  const NodeId counted = all ? MORVEX_TRY(logical_not(input)) : input;
  Shape shape = MORVEX_TRY(node_shape(counted));
  const NodeId as_float = push_node(ops::Cast{counted}, std::move(shape), TensorDType::F64, false);
  NodeId total = 0;
  if (axis) {
    total = MORVEX_TRY(sum_axis(as_float, *axis));
  } else {
    total = MORVEX_TRY(sum(as_float));
  }
  const NodeId zero = scalar_constant(0.0);
  return compare(total, zero, all ? TensorComparison::Equal : TensorComparison::Greater);
}

}  // namespace morvex
