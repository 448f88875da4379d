/*
 * Builds the derivative graphs of a max or min along one axis and of a gather along one axis.
 * extremum_axis_indicators makes the tie mask and per-slice count that both extremum rules share.
 * The tangent averages dx over the tied positions, and the cotangent splits g among them.
 * gather_cotangent scatter-adds g back, reversing g and the indices first when a position repeats.
 */
#include "tensor_ir/autodiff/rules/extremum_gather.hpp"

#include <unordered_set>

#include "support/format.hpp"

namespace morvex::autodiff {

namespace {

// A stepped sequence counts as repeat-free; otherwise a set of seen positions stops at the first
// duplicate, e.g. {2, 0, 2} at its third entry. An empty sequence gives false.
bool has_repeat(const IndexSequence& indices) {
  if (indices.stepped()) return false;  // a nonzero step never repeats a position
  std::unordered_set<std::size_t> seen;
  for (const std::size_t index : indices) {
    if (!seen.insert(index).second) return true;
  }
  return false;
}

}  // namespace

Result<ExtremumIndicators> extremum_axis_indicators(TensorIr& graph, NodeId x, NodeId m, std::size_t axis) {
  const TensorNode* source = MORVEX_TRY(graph.node(x));
  const TensorDType dtype = source->dtype;
  Shape keep = source->shape;
  if (axis >= keep.size()) {
    return fail(format("extremum_axis_indicators axis {} is out of bounds for shape {}", axis, keep));
  }
  keep[axis] = 1;
  // The extremum, with the reduced axis restored at extent 1, broadcasts against x.
  const NodeId restored = MORVEX_TRY(graph.reshape(m, keep));
  const NodeId attains = MORVEX_TRY(graph.compare(x, restored, TensorComparison::Equal));
  const NodeId indicator = MORVEX_TRY(graph.cast(attains, dtype));
  // Summing over the axis drops it, so count has m's shape rather than keep; the cotangent rule
  // reshapes it back.
  const NodeId count = MORVEX_TRY(graph.sum_axis(indicator, static_cast<std::int64_t>(axis)));
  return ExtremumIndicators{indicator, count, std::move(keep)};
}

Result<NodeId> extremum_axis_jvp(TensorIr& graph, NodeId x, NodeId m, NodeId dx, std::size_t axis) {
  const ExtremumIndicators ties = MORVEX_TRY(extremum_axis_indicators(graph, x, m, axis));
  const NodeId selected = MORVEX_TRY(graph.mul(dx, ties.indicator));
  const NodeId total = MORVEX_TRY(graph.sum_axis(selected, static_cast<std::int64_t>(axis)));
  // Two tied positions with tangents 1 and 3 give (1 + 3) / 2 = 2.
  return graph.div(total, ties.count);
}

Result<NodeId> extremum_axis_vjp(TensorIr& graph, NodeId x, NodeId m, NodeId g, std::size_t axis) {
  const ExtremumIndicators ties = MORVEX_TRY(extremum_axis_indicators(graph, x, m, axis));
  // g and count take keep's shape so they broadcast across each slice of x: a slice with two ties
  // and g = 6 gives 3 at each tie.
  const NodeId g_kept = MORVEX_TRY(graph.reshape(g, ties.keep));
  const NodeId count_kept = MORVEX_TRY(graph.reshape(ties.count, ties.keep));
  const NodeId selected = MORVEX_TRY(graph.mul(ties.indicator, g_kept));
  return graph.div(selected, count_kept);
}

Result<NodeId> gather_cotangent(TensorIr& graph, NodeId base, NodeId g, const IndexList& indices,
                                std::size_t axis) {
  MORVEX_ASSERT(indices != nullptr, "a gather without its index list");
  if (!has_repeat(*indices)) return graph.scatter_add(base, g, indices, axis);
  // Reversing both g and the positions keeps every sum and fixes the order in which a
  // repeated position accumulates its slices.
  const std::size_t count = indices->size();
  // Reached only with at least two indices, so count - 1 does not wrap; the step -1 reads the
  // positions from count - 1 down to 0.
  const NodeId reversed = MORVEX_TRY(graph.gather(
      g, std::make_shared<const IndexSequence>(IndexSequence::stepped(count - 1, -1, count)), axis));
  auto reversed_indices = std::make_shared<const IndexSequence>(indices->reversed());
  return graph.scatter_add(base, reversed, std::move(reversed_indices), axis);
}

}  // namespace morvex::autodiff
