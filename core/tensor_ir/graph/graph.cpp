/*
 * Implements the core of `TensorIr`: copy-on-write appends, the push helpers the builders finish
 * with, dtype coercion of operand groups, input and constant creation, checked node lookups, a
 * size heuristic and debug text. `push_node` appends unchecked and binds `Input` ops by name.
 * `push_derived` takes the dtype and weakness from `derive_value_type`, and `push_inferred` also
 * takes the shape from `infer_shape`. Builders run their checks and `coerce_operand_slice` before
 * the final push.
 */
#include "tensor_ir/graph/graph.hpp"

#include <optional>

#include "support/format.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/graph/infer_type.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

using namespace graph_messages;

TensorIr::TensorIr() : nodes_(NodeList()), input_nodes_(InputMap()) {}

NodeId TensorIr::append_node(TensorNode node) {
  NodeList& nodes = nodes_.unshared();
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

void TensorIr::bind_input(std::string name, NodeId id) {
  input_nodes_.unshared().insert_or_assign(std::move(name), id);
}

NodeId TensorIr::push_node(TensorOp op, Shape shape, TensorDType dtype, bool weak) {
  // This is read before the append, so it equals the index the node is about to receive, and the
  // input binding points at that node.
  const NodeId id = node_count();
  if (const auto* input = std::get_if<ops::Input>(&op)) bind_input(input->name, id);
  return append_node(TensorNode{std::move(op), std::move(shape), dtype, weak});
}

Result<NodeId> TensorIr::push_derived(TensorOp op, Shape shape) {
  const DerivedType type = MORVEX_TRY(derive_value_type(nodes(), op));
  return push_node(std::move(op), std::move(shape), type.dtype, type.weak);
}

Result<NodeId> TensorIr::push_inferred(TensorOp op) {
  Shape shape = MORVEX_TRY(infer_shape(nodes(), op, {}));
  return push_derived(std::move(op), std::move(shape));
}

Result<void> TensorIr::coerce_operand_slice(std::string_view name, std::span<NodeId> operands) {
  // Pass 1: classify, and fail before anything is appended.
  bool any_bool = false;
  // Every non-bool dtype counts as a float here.
  bool any_float = false;
  std::optional<TensorDType> strong;
  for (const NodeId id : operands) {
    const TensorNode& operand = *MORVEX_TRY(node(id));
    if (operand.dtype == TensorDType::Bool) {
      any_bool = true;
      continue;
    }
    any_float = true;
    if (operand.weak) continue;
    // Only strong (non-weak) operands must agree; a strong F32 beside a strong F64 fails before
    // anything is appended.
    if (!strong) {
      strong = operand.dtype;
    } else if (*strong != operand.dtype) {
      return fail(mismatched_dtypes(name, *strong, operand.dtype));
    }
  }
  // Pass 2: bool operands meeting floats become floats; they stay weak unless a strong
  // float decided the dtype.
  if (any_bool && any_float) {
    // With no strong float the target is F64 and the casts stay weak. For example, a bool beside
    // `scalar_constant(0.0)` becomes a weak F64 cast.
    const TensorDType target = strong.value_or(TensorDType::F64);
    for (NodeId& id : operands) {
      const TensorNode& operand = nodes()[id];
      if (operand.dtype != TensorDType::Bool) continue;
      Shape shape = operand.shape;
      // The id is rewritten in place, so the caller builds its op over the cast node.
      id = push_node(ops::Cast{id}, std::move(shape), target, !strong.has_value());
    }
  }
  // Pass 3: weak floats of the other precision adopt the strong dtype.
  if (strong) {
    for (NodeId& id : operands) {
      // A weak F64 scalar meeting a strong F32 is cast to F32. Bools cast in pass 2 already match
      // and are skipped.
      if (nodes()[id].dtype != *strong) id = MORVEX_TRY(cast(id, *strong));
    }
  }
  return {};
}

Result<NodeId> TensorIr::input_typed(std::string name, Shape shape, TensorDType dtype) {
  MORVEX_TRY(require_listed(dtype));
  // Only a failure matters here; the count itself is discarded.
  MORVEX_TRY(element_count(shape));
  // A duplicate name is refused here, whereas `bind_input` would silently replace it.
  if (input_nodes_->contains(name)) return fail(format("input {} already exists", quoted_name(name)));
  return push_node(ops::Input{std::move(name)}, std::move(shape), dtype, false);
}

NodeId TensorIr::constant(DynamicTensor tensor, bool weak) {
  Shape shape = tensor.shape;
  const TensorDType dtype = tensor.dtype;
  return push_node(ops::Constant{TensorConstant(std::move(tensor))}, std::move(shape), dtype, weak);
}

NodeId TensorIr::scalar_constant(double value) {
  // Scalars are weak F64 with an empty shape, so coercion lets them adopt any strong float dtype.
  return push_node(ops::ScalarConstant{value}, {}, TensorDType::F64, true);
}

Result<const TensorNode*> TensorIr::node(NodeId id) const {
  // Ids are list indices, so any id at or past the count is missing.
  if (id >= node_count()) return fail(missing_node(id));
  return &nodes()[id];
}

Result<Shape> TensorIr::node_shape(NodeId id) const { return MORVEX_TRY(node(id))->shape; }

Result<TensorDType> TensorIr::node_dtype(NodeId id) const { return MORVEX_TRY(node(id))->dtype; }

Result<bool> TensorIr::node_weak(NodeId id) const { return MORVEX_TRY(node(id))->weak; }

// This scans the node list rather than `input_nodes_` and returns the first `Input` node with a
// matching name.
Result<NodeId> TensorIr::input_node_id(std::string_view name) const {
  const NodeList& list = nodes();
  for (NodeId id = 0; id < list.size(); ++id) {
    const auto* input = std::get_if<ops::Input>(&list[id].op);
    if (input != nullptr && input->name == name) return id;
  }
  return fail(format("input {} does not exist", quoted_name(name)));
}

// Returns true when the graph has at least `kLongWalkNodes` nodes, when any op has a region, or
// when any node's element count overflows or reaches `elements`. The product is tested after each
// extent, so with `elements` 1000 a shape [10, 100] stops at its second extent.
bool may_run_long(std::span<const TensorNode> nodes, std::size_t elements) {
  if (nodes.size() >= kLongWalkNodes) return true;
  for (const TensorNode& node : nodes) {
    if (op_has_region(op_code(node.op))) return true;
    std::size_t count = 1;
    for (const std::size_t extent : node.shape) {
      if (__builtin_mul_overflow(count, extent, &count) || count >= elements) return true;
    }
  }
  return false;
}

std::string debug_string(const TensorNode& node) {
  return format("TensorNode { op: {}, shape: {}, dtype: {}, weak: {} }", debug_string(node.op),
                node.shape, dtype_debug_name(node.dtype), node.weak);
}

std::string debug_string(const TensorIr& graph) {
  std::string out = "TensorIr { nodes: [";
  for (std::size_t i = 0; i < graph.node_count(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(graph.nodes()[i]);
  }
  out += "], input_nodes: {";
  bool first = true;
  for (const auto& [name, id] : graph.input_nodes()) {
    if (!first) out += ", ";
    first = false;
    out += format("{}: {}", quoted_name(name), id);
  }
  out += "} }";
  return out;
}

}  // namespace morvex
