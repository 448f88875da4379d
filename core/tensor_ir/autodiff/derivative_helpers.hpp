// Small graph-building steps that the derivative transforms and their rules share:
// accumulating cotangent contributions, summing a broadcast cotangent back to an operand's
// shape and undoing a reduction, constants shaped like a node, the matrix transpose of a
// stack, packing a value and its tangent into one tensor and back, an identity matrix, and
// reading a constant scalar back out of a graph.
//
// Every step appends fresh nodes through the typed builders of the graph it is given (the
// graph being built, held exclusively by the caller) and never looks for an existing equal
// node; nodes that no output needs are pruned later by the plan compiler. The checks of
// `symbolic_reduce_to_shape`, `symbolic_expand_reduced_axis` and
// `symbolic_transpose_last_two` run before anything is appended; any other step that fails
// part-way leaves its earlier nodes behind, and the caller abandons the graph.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// The mark of a source node without a node in the graph being built (a pruned node).
inline constexpr NodeId kAbsentNode = std::numeric_limits<NodeId>::max();

// Names of a graph's inputs.
using InputNames = std::set<std::string, std::less<>>;

// The names of the `captures` of a region node whose source nodes `reaches` turns down:
// body inputs bound to values that no derivative of the transform reaches.
template <class Reaches>
InputNames unreached_captures(const std::vector<CaptureBinding>& captures, const Reaches& reaches) {
  InputNames names;
  for (const auto& [name, source] : captures) {
    if (!reaches(source)) names.insert(name);
  }
  return names;
}

// One optional node id per source node: the cotangent accumulated so far.
using CotangentSlots = std::vector<std::optional<NodeId>>;

// Adds `contribution` into slot `index`: an empty slot takes it, a filled one becomes
// add(old, contribution), the old value on the left. A failed add leaves the slot as it
// was. `index` beyond the slots is an internal error.
Result<void> symbolic_accumulate(TensorIr& graph, CotangentSlots& slots, std::size_t index,
                                 NodeId contribution);

// `value` of shape `from` summed over the axes by which `to` was broadcast to `from`
// (leading axes, and axes of extent 1 in `to`), from the last axis down, then always
// reshaped to `to`.
Result<NodeId> symbolic_reduce_to_shape(TensorIr& graph, NodeId value, const Shape& from, const Shape& to);

// `value` times ones shaped like `like` (its dtype and weak flag too).
Result<NodeId> symbolic_broadcast_like(TensorIr& graph, NodeId value, NodeId like);

// The inverse of a reduction of `input` over `axis`: `cotangent` reshaped with that axis
// restored at extent 1, then broadcast to the input's shape.
Result<NodeId> symbolic_expand_reduced_axis(TensorIr& graph, NodeId cotangent, NodeId input,
                                            std::size_t axis);

// `node`, of `shape`, with its last two axes exchanged.
Result<NodeId> symbolic_transpose_last_two(TensorIr& graph, NodeId node, const Shape& shape);

// A constant `value` of the shape, dtype and weak flag of `like`: a scalar constant
// holding `value` unconverted, broadcast unless `like` is a scalar.
Result<NodeId> symbolic_full_like(TensorIr& graph, NodeId like, double value);

// A weak float64 zero, broadcast to `shape` unless it is empty.
Result<NodeId> symbolic_zero_tangent(TensorIr& graph, const Shape& shape);

// Two tensors of shape S as one of shape [2, ...S], `first` at index 0.
Result<NodeId> symbolic_pack_tensor_pair(TensorIr& graph, NodeId first, NodeId second, const Shape& shape);

struct TensorPair {
  NodeId first;
  NodeId second;
};

// A value and its tangent in the graph being built (forward mode).
struct ValueTangent {
  NodeId value;
  NodeId tangent;
};

// The two members of a tensor packed by `symbolic_pack_tensor_pair`, each of `shape`.
Result<TensorPair> symbolic_unpack_tensor_pair(TensorIr& graph, NodeId packed, const Shape& shape);

// The two members of per-step outputs packed along axis 1 ([n, 2, ...R] for a member
// shape [n, ...R], which must not be empty).
Result<TensorPair> symbolic_unpack_tensor_pair_axis(TensorIr& graph, NodeId packed, const Shape& shape);

// An n x n identity matrix embedded as a strong constant of the dtype of `like`.
Result<NodeId> identity_like(TensorIr& graph, std::size_t n, NodeId like);

// Zeros of `shape` in the dtype of `like`: a strong scalar zero, always broadcast.
Result<NodeId> zeros_like_dtype(TensorIr& graph, const Shape& shape, NodeId like);

// The value of a scalar constant node, read through any chain of casts (each converting
// it as its store step would: float32 rounding, bool as "not zero"); nothing for any other
// node and for ids beyond the graph. Appends nothing.
std::optional<double> scalar_constant_value(const TensorIr& graph, NodeId node);

// A new output with the value of `output` that also reads every named input, so that
// plan compilation, which keeps only what the outputs need, keeps those inputs too. Per
// name: the first Input node of that name in id order ("input {} does not exist") is
// turned into a zero of its shape, summed, cast to the output's dtype when it differs,
// multiplied by ones shaped like the output and subtracted from it (a subtracted zero
// changes no value; an added one would turn -0 into +0). A non-bool input becomes
// that zero as where(0, input, 0); a bool input, which a sum refuses, becomes it as the
// condition, where(input, 0, 0), the zeros being weak float64 scalars. Stops at the first
// failure, leaving the nodes of the names before it; no names appends nothing.
Result<NodeId> retain_inputs(TensorIr& graph, std::span<const std::string> names, NodeId output);

}  // namespace morvex::autodiff
