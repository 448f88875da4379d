// The reduction and shape-manipulation builders of `TensorIr`: whole-tensor and
// one-axis reductions, cumulative sums, reshape, transpose, broadcast, slices and their
// padding inverse, concatenation, gather and scatter-add, and three composites built
// only from other builders (`prod_axis`, `bool_count_reduction`,
// `extremum_axis_indicators`).
//
// Every shape, axis and index check runs before anything is appended. Whether a bool
// operand is accepted is left to `push_derived`, so the reductions refuse it with the
// same message as the arithmetic operations. A composite that fails part-way leaves the
// nodes of its earlier steps behind; nothing reaches them, so pruning drops them.
#include <cstdint>
#include <numeric>

#include "support/format.hpp"
#include "tensor_ir/graph.hpp"
#include "tensor_ir/graph_messages.hpp"
#include "tensor_ir/shape.hpp"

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

// The decimal text of a + b, exact even where the sum passes the machine word, so that a
// message about an overflowing slice names the end the caller asked for.
std::string exact_sum(std::size_t a, std::size_t b) {
  __extension__ using Wide = unsigned __int128;
  Wide sum = static_cast<Wide>(a) + b;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  return digits;
}

// The static axis of a gather or scatter; `word` names the operation in the message.
Result<void> require_axis_below_rank(std::string_view word, const Shape& shape, std::size_t axis) {
  if (axis < shape.size()) return {};
  return fail(format("{} axis {} is out of bounds for shape {}", word, axis, shape));
}

// The static positions of a gather or scatter: at least one, each below `extent`.
Result<void> check_indices(std::string_view word, const IndexList& indices, std::size_t axis,
                           std::size_t extent) {
  MORVEX_ASSERT(indices != nullptr, "index list of a gather or scatter is missing");
  if (indices->empty()) return fail(format("{} indices must not be empty", word));
  for (const std::size_t index : *indices) {
    if (index >= extent) {
      return fail(format("{} index {} is out of bounds for axis {} with extent {}", word, index, axis,
                         extent));
    }
  }
  return {};
}

}  // namespace

Result<NodeId> TensorIr::sum(NodeId input) {
  return push_derived(ops::Sum{input}, {});
}

Result<NodeId> TensorIr::mean(NodeId input) {
  return push_derived(ops::Mean{input}, {});
}

Result<NodeId> TensorIr::sum_axis(NodeId input, std::int64_t axis) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  Shape shape = MORVEX_TRY(reduced_shape(in.shape, in.axis));
  return push_derived(ops::SumAxis{input, in.axis}, std::move(shape));
}

Result<NodeId> TensorIr::mean_axis(NodeId input, std::int64_t axis) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  Shape shape = MORVEX_TRY(reduced_shape(in.shape, in.axis));
  return push_derived(ops::MeanAxis{input, in.axis}, std::move(shape));
}

Result<NodeId> TensorIr::extremum_axis(NodeId input, std::int64_t axis, TensorExtremum kind) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  if (in.shape[in.axis] == 0) return fail("max/min reduction requires a non-empty reduced axis");
  Shape shape = MORVEX_TRY(reduced_shape(in.shape, in.axis));
  return push_derived(ops::ExtremumAxis{input, in.axis, kind}, std::move(shape));
}

Result<NodeId> TensorIr::cumsum(NodeId input, std::int64_t axis, bool reverse) {
  AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  return push_derived(ops::CumSum{input, in.axis, reverse}, std::move(in.shape));
}

Result<NodeId> TensorIr::reshape(NodeId input, Shape shape) {
  const Shape source = MORVEX_TRY(node_shape(input));
  // The new shape is counted first, so a zero extent there is reported as such.
  const std::size_t count = MORVEX_TRY(element_count(shape));
  const std::size_t source_count = MORVEX_TRY(element_count(source));
  if (count != source_count) return fail(format("cannot reshape tensor shape {} to {}", source, shape));
  return push_derived(ops::Reshape{input}, std::move(shape));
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
  MORVEX_TRY(validate_permutation(permutation, rank));
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) shape[i] = source[permutation[i]];
  return push_derived(ops::Transpose{input, std::move(permutation)}, std::move(shape));
}

Result<NodeId> TensorIr::broadcast_to(NodeId input, Shape target) {
  const Shape source = MORVEX_TRY(node_shape(input));
  const Shape result = MORVEX_TRY(broadcast_shape(source, target));
  if (result != target) return fail(format("cannot broadcast tensor shape {} to {}", source, target));
  return push_derived(ops::Broadcast{input}, std::move(target));
}

Result<NodeId> TensorIr::slice(NodeId input, std::size_t axis, std::size_t start, std::size_t length) {
  Shape shape = MORVEX_TRY(node_shape(input));
  std::size_t stop = 0;
  const bool overflows = __builtin_add_overflow(start, length, &stop);
  if (overflows || axis >= shape.size() || stop > shape[axis]) {
    return fail(format("invalid slice [{}..{}) on axis {} for shape {}", start, exact_sum(start, length),
                       axis, shape));
  }
  shape[axis] = length;
  return push_derived(ops::Slice{input, axis, start, length}, std::move(shape));
}

Result<NodeId> TensorIr::slice_axis(NodeId input, std::int64_t axis, std::size_t start, std::size_t stop) {
  const AxisOperand in = MORVEX_TRY(axis_operand(*this, input, axis));
  if (stop < start) {
    return fail(format("slice stop {} must be greater than or equal to start {}", stop, start));
  }
  return slice(input, in.axis, start, stop - start);
}

Result<NodeId> TensorIr::pad_slice(NodeId input, Shape target, std::size_t axis, std::size_t start) {
  const Shape source = MORVEX_TRY(node_shape(input));
  bool fits = source.size() == target.size() && axis < target.size();
  for (std::size_t i = 0; fits && i < target.size(); ++i) {
    fits = i == axis || source[i] == target[i];
  }
  std::size_t stop = 0;
  fits = fits && !__builtin_add_overflow(source[axis], start, &stop) && stop <= target[axis];
  if (!fits) {
    return fail(format("cannot pad tensor shape {} into {} along axis {}", source, target, axis));
  }
  return push_derived(ops::PadSlice{input, axis, start}, std::move(target));
}

Result<NodeId> TensorIr::concat(std::span<const NodeId> inputs, std::int64_t axis) {
  if (inputs.empty()) return fail("concat requires at least one input");
  std::vector<Shape> shapes;
  shapes.reserve(inputs.size());
  for (const NodeId id : inputs) shapes.push_back(MORVEX_TRY(node_shape(id)));
  const std::size_t normalised = MORVEX_TRY(normalize_axis(axis, shapes.front().size()));
  Shape shape = MORVEX_TRY(concat_shape(shapes, normalised));
  std::vector<NodeId> ids(inputs.begin(), inputs.end());
  MORVEX_TRY(coerce_operand_slice("concat", ids));
  return push_derived(ops::Concat{std::move(ids), normalised}, std::move(shape));
}

Result<NodeId> TensorIr::gather(NodeId input, IndexList indices, std::size_t axis) {
  Shape shape = MORVEX_TRY(node_shape(input));
  MORVEX_TRY(require_axis_below_rank("gather", shape, axis));
  MORVEX_TRY(check_indices("gather", indices, axis, shape[axis]));
  shape[axis] = indices->size();
  return push_derived(ops::Gather{input, std::move(indices), axis}, std::move(shape));
}

Result<NodeId> TensorIr::scatter_add(NodeId base, NodeId updates, IndexList indices, std::size_t axis) {
  Shape base_shape = MORVEX_TRY(node_shape(base));
  const Shape updates_shape = MORVEX_TRY(node_shape(updates));
  MORVEX_TRY(require_axis_below_rank("scatter", base_shape, axis));
  MORVEX_TRY(check_indices("scatter", indices, axis, base_shape[axis]));
  Shape expected = base_shape;
  expected[axis] = indices->size();
  if (updates_shape != expected) {
    return fail(format("scatter updates shape {} is incompatible with base shape {}, axis {}, and {} indices",
                       updates_shape, base_shape, axis, indices->size()));
  }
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

Result<ExtremumIndicators> TensorIr::extremum_axis_indicators(NodeId x, NodeId m, std::size_t axis) {
  const TensorNode* source = MORVEX_TRY(node(x));
  const TensorDType dtype = source->dtype;
  Shape keep = source->shape;
  if (axis >= keep.size()) {
    return fail(format("extremum_axis_indicators axis {} is out of bounds for shape {}", axis, keep));
  }
  keep[axis] = 1;
  // The extremum, with the reduced axis restored at extent 1, broadcasts against x.
  const NodeId restored = MORVEX_TRY(reshape(m, keep));
  const NodeId attains = MORVEX_TRY(compare(x, restored, TensorComparison::Equal));
  const NodeId indicator = MORVEX_TRY(cast(attains, dtype));
  const NodeId count = MORVEX_TRY(sum_axis(indicator, signed_axis(axis)));
  return ExtremumIndicators{indicator, count, std::move(keep)};
}

}  // namespace morvex
