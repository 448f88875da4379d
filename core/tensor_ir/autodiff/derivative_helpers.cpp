/*
 * Appends small derivative subgraphs to a caller's TensorIr, and one step, scalar_constant_value,
 * only reads the graph. symbolic_broadcast_like and retain_inputs build their ones through
 * symbolic_full_like. symbolic_pack_tensor_pair and symbolic_unpack_tensor_pair undo each other by
 * way of the extent-1 axis that with_axis inserts. The steps share no state beyond the graph and
 * the cotangent slots passed in.
 */
#include "tensor_ir/autodiff/derivative_helpers.hpp"

#include <numeric>
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/elementwise/scalar.hpp"

namespace morvex::autodiff {

namespace {

// The shape with `extent` inserted at `axis`.
Shape with_axis(Shape shape, std::size_t axis, std::size_t extent) {
  // `axis` may equal the rank, which appends at the end; with_axis({3, 4}, 0, 1) gives {1, 3, 4}.
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), extent);
  return shape;
}

}  // namespace

Result<void> symbolic_accumulate(TensorIr& graph, CotangentSlots& slots, std::size_t index,
                                 NodeId contribution) {
  MORVEX_ASSERT(index < slots.size(), format("cotangent slot {} beyond the {} slots", index, slots.size()));
  // An empty slot means no contribution yet, so the first one is stored as it is, with no zero
  // node or add appended.
  if (!slots[index]) {
    slots[index] = contribution;
    return {};
  }
  const NodeId sum = MORVEX_TRY(graph.add(*slots[index], contribution));
  slots[index] = sum;
  return {};
}

Result<NodeId> symbolic_reduce_to_shape(TensorIr& graph, NodeId value, const Shape& from, const Shape& to) {
  if (from.size() < to.size()) {
    return fail(format("cannot symbolically reduce tensor shape {} to higher-rank shape {}", from, to));
  }
  // These are the axes that broadcasting put in front of `to`. For from [2, 3, 4] and to [3, 1],
  // leading is 1: to[0] = 3 matches from[1], and to[1] = 1 accepts any extent.
  const std::size_t leading = from.size() - to.size();
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (to[i] != 1 && to[i] != from[leading + i]) {
      return fail(format("cannot symbolically reduce tensor shape {} to {}", from, to));
    }
  }
  // Removing axes from the last one down keeps every lower axis number valid.
  NodeId current = value;
  for (std::size_t j = from.size(); j-- > 0;) {
    // An axis already of extent 1 is not summed. For the example: j = 2 is summed (to[1] is 1,
    // from[2] is 4), leaving [2, 3]; j = 1 is kept; j = 0 is leading and is summed, leaving [3].
    if (j < leading || (to[j - leading] == 1 && from[j] != 1)) {
      current = MORVEX_TRY(graph.sum_axis(current, static_cast<std::int64_t>(j)));
    }
  }
  // The reshape puts the summed extent-1 axes back, turning [3] into [3, 1] in the example.
  return graph.reshape(current, to);
}

Result<NodeId> symbolic_broadcast_like(TensorIr& graph, NodeId value, NodeId like) {
  const NodeId ones = MORVEX_TRY(symbolic_full_like(graph, like, 1.0));
  // The multiply broadcasts `value` against ones of `like`'s shape.
  return graph.mul(value, ones);
}

Result<NodeId> symbolic_expand_reduced_axis(TensorIr& graph, NodeId cotangent, NodeId input,
                                            std::size_t axis) {
  const Shape reduced = MORVEX_TRY(graph.node_shape(cotangent));
  const Shape full = MORVEX_TRY(graph.node_shape(input));
  if (axis >= full.size())
    return fail(format("cannot expand symbolic reduced axis {} for shape {}", axis, full));
  Shape expected = full;
  // For input [2, 3, 4] and axis 1, the cotangent must be [2, 4]. It is reshaped to [2, 1, 4],
  // then broadcast to [2, 3, 4].
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(axis));
  if (reduced != expected) {
    return fail(
        format("cannot expand symbolic reduced tensor shape {} along axis {} to {}", reduced, axis, full));
  }
  const NodeId kept = MORVEX_TRY(graph.reshape(cotangent, with_axis(std::move(expected), axis, 1)));
  return graph.broadcast_to(kept, full);
}

Result<NodeId> symbolic_transpose_last_two(TensorIr& graph, NodeId node, const Shape& shape) {
  const std::size_t rank = shape.size();
  // Ranks 0 and 1 are refused before any node is appended.
  if (rank <= 1) return fail(format("symbolic VJP matmul requires rank-two operands, got shape {}", shape));
  std::vector<std::int64_t> axes(rank);
  std::iota(axes.begin(), axes.end(), std::int64_t{0});
  // For rank 3 the permutation is {0, 2, 1}.
  std::swap(axes[rank - 2], axes[rank - 1]);
  return graph.transpose(node, std::move(axes));
}

Result<NodeId> symbolic_full_like(TensorIr& graph, NodeId like, double value) {
  const TensorNode* source = MORVEX_TRY(graph.node(like));
  Shape shape = source->shape;
  const NodeId scalar = graph.push_node(ops::ScalarConstant{value}, {}, source->dtype, source->weak);
  // A scalar `like` gets the bare scalar node, with no broadcast node.
  if (shape.empty()) return scalar;
  return graph.broadcast_to(scalar, std::move(shape));
}

Result<NodeId> symbolic_zero_tangent(TensorIr& graph, const Shape& shape) {
  const NodeId zero = graph.scalar_constant(0.0);
  if (shape.empty()) return zero;
  return graph.broadcast_to(zero, shape);
}

Result<NodeId> symbolic_pack_tensor_pair(TensorIr& graph, NodeId first, NodeId second, const Shape& shape) {
  // For S = [3], each member is reshaped to [1, 3], and the concat along axis 0 gives [2, 3].
  const Shape member = with_axis(shape, 0, 1);
  const NodeId first_member = MORVEX_TRY(graph.reshape(first, member));
  const NodeId second_member = MORVEX_TRY(graph.reshape(second, member));
  const NodeId parts[2] = {first_member, second_member};
  return graph.concat(parts, 0);
}

Result<TensorPair> symbolic_unpack_tensor_pair(TensorIr& graph, NodeId packed, const Shape& shape) {
  // Each slice along axis 0 has length 1, so it has shape [1, ...S], and the reshape drops that
  // leading axis.
  const NodeId first_slice = MORVEX_TRY(graph.slice(packed, 0, 0, 1));
  const NodeId first = MORVEX_TRY(graph.reshape(first_slice, shape));
  const NodeId second_slice = MORVEX_TRY(graph.slice(packed, 0, 1, 1));
  const NodeId second = MORVEX_TRY(graph.reshape(second_slice, shape));
  return TensorPair{first, second};
}

Result<TensorPair> symbolic_unpack_tensor_pair_axis(TensorIr& graph, NodeId packed, const Shape& shape) {
  MORVEX_ASSERT(!shape.empty(), "a pair packed along axis 1 has members of rank at least one");
  const NodeId first_slice = MORVEX_TRY(graph.slice(packed, 1, 0, 1));
  const NodeId first = MORVEX_TRY(graph.reshape(first_slice, shape));
  const NodeId second_slice = MORVEX_TRY(graph.slice(packed, 1, 1, 1));
  const NodeId second = MORVEX_TRY(graph.reshape(second_slice, shape));
  // Equal element counts let the reshapes pass even when the packed layout was wrong.
  if (graph.nodes()[first_slice].shape != with_axis(shape, 1, 1)) {
    return fail("symbolic tensor pair slice has an invalid component shape");
  }
  return TensorPair{first, second};
}

Result<NodeId> identity_like(TensorIr& graph, std::size_t n, NodeId like) {
  const TensorDType dtype = MORVEX_TRY(graph.node_dtype(like));
  std::vector<double> values(n * n, 0.0);
  // The matrix is stored row-major, so the diagonal sits at i * n + i; n = 2 gives {1, 0, 0, 1}.
  // It is built in double and converted once by into_dtype.
  for (std::size_t i = 0; i < n; ++i) values[i * n + i] = 1.0;
  DynamicTensor identity = MORVEX_TRY(DynamicTensor::make({n, n}, std::move(values)));
  return graph.constant(std::move(identity).into_dtype(dtype), false);
}

Result<NodeId> zeros_like_dtype(TensorIr& graph, const Shape& shape, NodeId like) {
  const TensorDType dtype = MORVEX_TRY(graph.node_dtype(like));
  const NodeId zero = graph.push_node(ops::ScalarConstant{0.0}, {}, dtype, false);
  return graph.broadcast_to(zero, shape);
}

std::optional<double> scalar_constant_value(const TensorIr& graph, NodeId node) {
  // The dtypes of the casts met on the way down, outermost first.
  std::vector<TensorDType> casts;
  NodeId id = node;
  while (id < graph.node_count()) {
    const TensorNode& current = graph.nodes()[id];
    if (const auto* constant = std::get_if<ops::ScalarConstant>(&current.op)) {
      // A ScalarConstant node with a non-empty shape is not read as a scalar.
      if (!current.shape.empty()) return std::nullopt;
      double value = constant->value;
      // The casts are replayed in reverse, innermost first. For cast_f32(cast_bool(c)), casts
      // holds {f32, bool}, so bool rounding applies before f32.
      for (auto cast = casts.rbegin(); cast != casts.rend(); ++cast) {
        value = scalar::round_to(scalar::kHostF64, *cast, value);
      }
      return value;
    }
    const auto* cast = std::get_if<ops::Cast>(&current.op);
    // An operand always precedes its user; anything else is no chain of casts.
    if (cast == nullptr || cast->input >= id) return std::nullopt;
    casts.push_back(current.dtype);
    id = cast->input;
  }
  return std::nullopt;
}

Result<NodeId> retain_inputs(TensorIr& graph, std::span<const std::string> names, NodeId output) {
  NodeId out = output;
  for (const std::string& name : names) {
    const NodeId input = MORVEX_TRY(graph.input_node_id(name));
    const bool bool_input = MORVEX_TRY(graph.node_dtype(input)) == TensorDType::Bool;
    const NodeId zero = graph.scalar_constant(0.0);
    // Either form selects a zero, but the node still reads `input`, which is what keeps that input
    // alive.
    const NodeId zeros = bool_input ? MORVEX_TRY(graph.where_select(input, zero, zero))
                                    : MORVEX_TRY(graph.where_select(zero, input, zero));
    // Sum reduces the zeros to one scalar zero.
    NodeId total = MORVEX_TRY(graph.push_derived(ops::Sum{zeros}, {}));
    const TensorDType out_dtype = MORVEX_TRY(graph.node_dtype(out));
    // A Cast is appended only when the dtypes differ.
    if (MORVEX_TRY(graph.node_dtype(total)) != out_dtype) total = MORVEX_TRY(graph.cast(total, out_dtype));
    const NodeId ones = MORVEX_TRY(symbolic_full_like(graph, out, 1.0));
    // Multiplying by ones of `out`'s shape gives the subtracted zero that shape.
    const NodeId retained = MORVEX_TRY(graph.mul(total, ones));
    // Subtracting the zero keeps every value, a negative zero included (-0 + 0 is +0).
    out = MORVEX_TRY(graph.sub(out, retained));
  }
  // Each name wraps the previous `out`, so the final node reads every named input in turn.
  return out;
}

}  // namespace morvex::autodiff
