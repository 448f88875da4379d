// The type rules of the graph: the shape, dtype and weak flag of a node as its operation
// and operands determine them.
//
// One dispatch over the operations, used by the typed builders (which check user input
// with it before they append) and by the test-side graph verifier (which re-derives every
// node of a transformed graph with it). The messages are the builders' messages, reported
// in the builders' order: operands looked up in field order, shapes checked before dtypes.
#pragma once

#include <cstdint>

#include "support/kind_list.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {

// A kind or dtype as a caller passed it: refused, with `kind_from_code`'s message, unless
// it is one of its list's values (an enumeration cast from an unchecked integer may not
// be). Builders check every kind before they print or look anything up by it.
template <ListedKind Kind>
Result<void> require_listed(Kind kind) {
  MORVEX_TRY(kind_from_code<Kind>(static_cast<std::uint64_t>(kind)));
  return {};
}

struct NodeType {
  Shape shape;
  TensorDType dtype;
  bool weak;

  bool operator==(const NodeType&) const = default;
};

// The shape of a node of `op` whose operands are nodes of `nodes`. `declared` is the
// node's own shape, read only where the node holds its target: Input, Reshape, Broadcast,
// PadSlice and Region (a region's shape comes from its compiled bodies). A kind field
// outside its list fails first.
Result<Shape> infer_shape(const NodeList& nodes, const TensorOp& op, const Shape& declared);

// The dtype and weak flag that `push_derived` gives a node of `op`: the dtype of the first
// value operand (all value operands must share it; bool only where the operation admits
// it), weak when every value operand is weak.
struct DerivedType {
  TensorDType dtype;
  bool weak;
};
Result<DerivedType> derive_value_type(const NodeList& nodes, const TensorOp& op);

// The whole type of a node of `op`. `declared` supplies what the node itself holds: its
// shape as for `infer_shape`, the dtype of Input, ScalarConstant and Cast nodes (a cast's
// target), the weak flag of ScalarConstant, Constant and Cast nodes (a coerced bool is
// weak), and everything of a Region node.
Result<NodeType> infer_type(const NodeList& nodes, const TensorOp& op, const TensorNode& declared);

}  // namespace morvex
