// The derivative rules of the operations that route values to selected positions: the
// max/min reduction along one axis and the gather along one axis.
//
// Ties of an extremum share its derivative equally among the positions that attain it;
// the same rules serve max and min. A gather's cotangent is scattered back to the gathered
// positions, a repeated position receiving the sum of its slices.
#pragma once

#include <cstddef>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// What `extremum_axis_indicators` builds: a 0/1 mask of the positions that attain the
// extremum (in the dtype of x), the number of such positions per reduced slice, and the
// shape of x with the reduced axis kept at extent 1.
struct ExtremumIndicators {
  NodeId indicator;
  NodeId count;
  Shape keep;
};

// For m, the max or min of x over the normalised `axis`: reshape(m, keep), x == that, the
// cast of the comparison to x's dtype, and its sum over the axis.
Result<ExtremumIndicators> extremum_axis_indicators(TensorIr& graph, NodeId x, NodeId m, std::size_t axis);

// The tangent of m: the mean of the tangents dx at the tied positions.
Result<NodeId> extremum_axis_jvp(TensorIr& graph, NodeId x, NodeId m, NodeId dx, std::size_t axis);

// The contribution of m's cotangent g to x: g split equally among the tied positions of
// each slice, zero elsewhere.
Result<NodeId> extremum_axis_vjp(TensorIr& graph, NodeId x, NodeId m, NodeId g, std::size_t axis);

// `base` (of the gather input's shape) plus g (of the gather's shape) scattered back to the
// positions `indices` along `axis`. Where a position repeats, g and the indices are taken
// in reverse order, so the slices of a repeated position are added last-gathered first.
Result<NodeId> gather_cotangent(TensorIr& graph, NodeId base, NodeId g, const IndexList& indices,
                                std::size_t axis);

}  // namespace morvex::autodiff
