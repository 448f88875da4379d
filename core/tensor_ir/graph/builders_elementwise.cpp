// The element-wise builders of `TensorIr`: arithmetic, comparisons, selection, casts,
// logical operations, NaN and finiteness tests, and the math functions.
//
// Each builder looks its operands up in argument order, derives the shape with the type
// rules (graph/infer_type.hpp; so shape errors come before dtype errors), unifies dtypes and
// appends. A builder that is a chain of others (cast to bool, logical_not, isfinite)
// leaves the nodes of the steps that succeeded when a later step fails; no output reaches
// them, so pruning drops them.
#include <cstdint>

#include "support/format.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/graph/infer_type.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

using namespace graph_messages;

namespace {

// Both operands of a two-operand builder after the shape check and dtype unification.
struct UnifiedPair {
  Shape shape;
  NodeId lhs, rhs;
};

// `op` names the operands (lhs first) whose shapes the type rules broadcast.
Result<UnifiedPair> unify_pair(TensorIr& graph, const TensorOp& op, NodeId lhs, NodeId rhs, std::string_view word) {
  Shape shape = MORVEX_TRY(infer_shape(graph.nodes(), op, {}));
  NodeId ids[2] = {lhs, rhs};
  MORVEX_TRY(graph.coerce_operand_slice(word, ids));
  return UnifiedPair{std::move(shape), ids[0], ids[1]};
}

// The two-operand pattern with a derived result type.
template <class Op>
Result<NodeId> derived_binary(TensorIr& graph, NodeId lhs, NodeId rhs, std::string_view word) {
  UnifiedPair pair = MORVEX_TRY(unify_pair(graph, Op{lhs, rhs}, lhs, rhs, word));
  return graph.push_derived(Op{pair.lhs, pair.rhs}, std::move(pair.shape));
}

Result<void> require_bool(const TensorIr& graph, NodeId id, std::string_view word) {
  const TensorDType dtype = MORVEX_TRY(graph.node_dtype(id));
  if (dtype == TensorDType::Bool) return {};
  return fail(bool_operands_required(word, dtype));
}

Result<void> require_float(const TensorIr& graph, NodeId id, std::string_view word) {
  const TensorDType dtype = MORVEX_TRY(graph.node_dtype(id));
  if (is_float(dtype)) return {};
  return fail(format("{} requires a floating operand, got dtype {}", word, dtype));
}

}  // namespace

Result<NodeId> TensorIr::add(NodeId lhs, NodeId rhs) {
  return derived_binary<ops::Add>(*this, lhs, rhs, "add");
}

Result<NodeId> TensorIr::sub(NodeId lhs, NodeId rhs) {
  return derived_binary<ops::Sub>(*this, lhs, rhs, "sub");
}

Result<NodeId> TensorIr::mul(NodeId lhs, NodeId rhs) {
  return derived_binary<ops::Mul>(*this, lhs, rhs, "mul");
}

Result<NodeId> TensorIr::div(NodeId lhs, NodeId rhs) {
  return derived_binary<ops::Div>(*this, lhs, rhs, "div");
}

Result<NodeId> TensorIr::greater(NodeId lhs, NodeId rhs) {
  return derived_binary<ops::Greater>(*this, lhs, rhs, "greater");
}

Result<NodeId> TensorIr::compare(NodeId lhs, NodeId rhs, TensorComparison kind) {
  MORVEX_TRY(require_listed(kind));
  UnifiedPair pair = MORVEX_TRY(unify_pair(*this, ops::Compare{lhs, rhs, kind}, lhs, rhs, kind_name(kind)));
  return push_node(ops::Compare{pair.lhs, pair.rhs, kind}, std::move(pair.shape), TensorDType::Bool,
                   false);
}

Result<NodeId> TensorIr::where_select(NodeId condition, NodeId on_true, NodeId on_false) {
  Shape shape = MORVEX_TRY(infer_shape(nodes(), ops::Where{condition, on_true, on_false}, {}));
  // Only the branches are unified: the condition selects wherever it is nonzero,
  // whatever its dtype.
  NodeId branches[2] = {on_true, on_false};
  MORVEX_TRY(coerce_operand_slice("where", branches));
  return push_derived(ops::Where{condition, branches[0], branches[1]}, std::move(shape));
}

Result<NodeId> TensorIr::cast(NodeId input, TensorDType dtype) {
  MORVEX_TRY(require_listed(dtype));
  const TensorNode* source = MORVEX_TRY(node(input));
  if (dtype == TensorDType::Bool && source->dtype != TensorDType::Bool) {
    // A float becomes bool by comparison with zero, so NaN reads as true.
    const NodeId zero = scalar_constant(0.0);
    return compare(input, zero, TensorComparison::NotEqual);
  }
  Shape shape = MORVEX_TRY(infer_shape(nodes(), ops::Cast{input}, {}));
  return push_node(ops::Cast{input}, std::move(shape), dtype, false);
}

Result<NodeId> TensorIr::logical_and(NodeId a, NodeId b) {
  MORVEX_TRY(require_bool(*this, a, "logical_and"));
  MORVEX_TRY(require_bool(*this, b, "logical_and"));
  return where_select(a, b, a);
}

Result<NodeId> TensorIr::logical_or(NodeId a, NodeId b) {
  MORVEX_TRY(require_bool(*this, a, "logical_or"));
  MORVEX_TRY(require_bool(*this, b, "logical_or"));
  return where_select(a, a, b);
}

Result<NodeId> TensorIr::logical_not(NodeId x) {
  MORVEX_TRY(require_bool(*this, x, "logical_not"));
  const NodeId false_value = push_node(ops::ScalarConstant{0.0}, {}, TensorDType::Bool, false);
  return compare(x, false_value, TensorComparison::Equal);
}

Result<NodeId> TensorIr::isnan(NodeId x) {
  MORVEX_TRY(require_float(*this, x, "isnan"));
  return compare(x, x, TensorComparison::NotEqual);
}

Result<NodeId> TensorIr::isfinite(NodeId x) {
  MORVEX_TRY(require_float(*this, x, "isfinite"));
  // x - x is 0 for every finite x and NaN for infinities and NaN.
  const NodeId difference = MORVEX_TRY(sub(x, x));
  const NodeId zero = scalar_constant(0.0);
  return compare(difference, zero, TensorComparison::Equal);
}

Result<NodeId> TensorIr::unary_math(NodeId input, UnaryMathKind kind) { return push_inferred(ops::UnaryMath{input, kind}); }

Result<NodeId> TensorIr::exp(NodeId input) { return unary_math(input, UnaryMathKind::Exp); }
Result<NodeId> TensorIr::log(NodeId input) { return unary_math(input, UnaryMathKind::Log); }
Result<NodeId> TensorIr::log1p(NodeId input) { return unary_math(input, UnaryMathKind::Log1p); }
Result<NodeId> TensorIr::expm1(NodeId input) { return unary_math(input, UnaryMathKind::Expm1); }
Result<NodeId> TensorIr::erf(NodeId input) { return unary_math(input, UnaryMathKind::Erf); }
Result<NodeId> TensorIr::erfc(NodeId input) { return unary_math(input, UnaryMathKind::Erfc); }
Result<NodeId> TensorIr::sin(NodeId input) { return unary_math(input, UnaryMathKind::Sin); }
Result<NodeId> TensorIr::cos(NodeId input) { return unary_math(input, UnaryMathKind::Cos); }
Result<NodeId> TensorIr::tanh(NodeId input) { return unary_math(input, UnaryMathKind::Tanh); }

Result<NodeId> TensorIr::sqrt(NodeId input) { return push_inferred(ops::Sqrt{input}); }

// The exponent is refused before the input is looked up (the type rule's order).
Result<NodeId> TensorIr::powi(NodeId input, std::uint32_t exponent) { return push_inferred(ops::Powi{input, exponent}); }

Result<NodeId> TensorIr::stop_gradient(NodeId input) { return push_inferred(ops::StopGradient{input}); }

Result<NodeId> TensorIr::sqrt_derivative(NodeId input, std::uint32_t order) {
  return push_inferred(ops::SqrtDerivative{input, order});
}

Result<NodeId> TensorIr::binary_math(NodeId lhs, NodeId rhs, BinaryMathKind kind) {
  MORVEX_TRY(require_listed(kind));
  const std::string_view word = kind_name(kind);
  for (const NodeId id : {lhs, rhs}) {
    if (MORVEX_TRY(node_dtype(id)) == TensorDType::Bool) return fail(bool_operand(word));
  }
  UnifiedPair pair = MORVEX_TRY(unify_pair(*this, ops::BinaryMath{lhs, rhs, kind}, lhs, rhs, word));
  return push_derived(ops::BinaryMath{pair.lhs, pair.rhs, kind}, std::move(pair.shape));
}

Result<NodeId> TensorIr::pow(NodeId lhs, NodeId rhs) { return binary_math(lhs, rhs, BinaryMathKind::Pow); }

Result<NodeId> TensorIr::fmod(NodeId lhs, NodeId rhs) {
  return binary_math(lhs, rhs, BinaryMathKind::Fmod);
}

Result<NodeId> TensorIr::atan2(NodeId lhs, NodeId rhs) {
  return binary_math(lhs, rhs, BinaryMathKind::Atan2);
}

}  // namespace morvex
