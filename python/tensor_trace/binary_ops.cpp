/*
 * Turns operation names, comparison kinds and logical flags into TensorIr builder calls, each
 * recorded as one new node through `record_pair`, `record_unary` or `record` on the tracer's
 * graph. The scalar forms append a scalar constant node before the operation's builder runs. The
 * name is looked up inside the recording lambda, so an unknown name fails only after recording has
 * started, and after the constant is appended. Operand order passes through to `build_named`
 * unchanged, which is how the left-scalar form gets `scalar op tracer`.
 */
#include "python/tensor_trace/binary_ops.hpp"

#include <array>

#include "python/tensor_trace/trace_frames.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

// Dispatches each NamedBinary to the TensorIr builder of the same operation, keeping `lhs` and
// `rhs` in the order given.
Result<NodeId> build_named(TensorIr& ir, NamedBinary op, NodeId lhs, NodeId rhs) {
  switch (op) {
    case NamedBinary::Add: return ir.add(lhs, rhs);
    case NamedBinary::Sub: return ir.sub(lhs, rhs);
    case NamedBinary::Mul: return ir.mul(lhs, rhs);
    case NamedBinary::Div: return ir.div(lhs, rhs);
    case NamedBinary::Pow: return ir.pow(lhs, rhs);
    case NamedBinary::Fmod: return ir.fmod(lhs, rhs);
    case NamedBinary::Atan2: return ir.atan2(lhs, rhs);
    case NamedBinary::Greater: return ir.greater(lhs, rhs);
  }
  // Reached only when `op` holds a value outside the listed enumerators.
  MORVEX_UNREACHABLE("unknown named binary operation");
}

// The skeleton of a tracer and a number: the scalar constant first, then `build(ir,
// tracer node, scalar node)`, keeping the tracer's batch axis.
template <class Build>
Result<TraceTensor> record_with_scalar(const TraceTensor& tracer, double value, Build&& build) {
  // `record` takes a list of batch axes; with this single entry there is nothing to merge, so the
  // result is built from the tracer's axis alone.
  const std::array<BatchAxis, 1> axes{tracer.batch_axis};
  return record(tracer.graph, axes, [&](TensorIr& ir) {
    const NodeId scalar = ir.scalar_constant(value);
    return build(ir, tracer.node, scalar);
  });
}

}  // namespace

Result<TraceTensor> binary(const TraceTensor& lhs, const TraceTensor& rhs, std::string_view name) {
  return record_pair(lhs, rhs, [&](TensorIr& ir, NodeId a, NodeId b) -> Result<NodeId> {
    // The name is resolved inside the lambda, so an unknown name fails from within `record_pair`.
    const std::optional<NamedBinary> op = named_binary_from_name(name);
    if (!op) return fail(format("unsupported trace tensor binary op {}", name));
    return build_named(ir, *op, a, b);
  });
}

// The number goes on the right: `t - 2.0` builds `sub(x, 2.0)`.
Result<TraceTensor> scalar_binary(const TraceTensor& tracer, std::string_view name, double value) {
  return record_with_scalar(tracer, value, [&](TensorIr& ir, NodeId x, NodeId scalar) -> Result<NodeId> {
    const std::optional<NamedBinary> op = named_binary_from_name(name);
    if (!op) return fail(format("unsupported trace tensor scalar op {}", name));
    return build_named(ir, *op, x, scalar);
  });
}

// The number goes on the left: `2.0 - t` builds `sub(2.0, x)`.
Result<TraceTensor> scalar_left_binary(const TraceTensor& tracer, std::string_view name, double value) {
  return record_with_scalar(tracer, value, [&](TensorIr& ir, NodeId x, NodeId scalar) -> Result<NodeId> {
    const std::optional<NamedBinary> op = named_binary_from_name(name);
    // Operations whose `takes_left_scalar` entry is false (fmod, atan2) are refused here, although
    // `build_named` could build them.
    if (!op || !takes_left_scalar(*op)) return fail(format("unsupported left scalar trace op {}", name));
    return build_named(ir, *op, scalar, x);
  });
}

Result<TraceTensor> compare_tensor(const TraceTensor& lhs, const TraceTensor& rhs, TensorComparison kind) {
  // `kind` passes through unchanged; the result is the builder's comparison node of `a` and `b`.
  return record_pair(lhs, rhs, [&](TensorIr& ir, NodeId a, NodeId b) { return ir.compare(a, b, kind); });
}

Result<TraceTensor> compare_scalar(const TraceTensor& tracer, TensorComparison kind, double value) {
  return record_with_scalar(tracer, value, [&](TensorIr& ir, NodeId x, NodeId scalar) {
    return ir.compare(x, scalar, kind);
  });
}

Result<TraceTensor> logical_tensor(const TraceTensor& lhs, const TraceTensor& rhs, bool and_op) {
  return record_pair(lhs, rhs, [&](TensorIr& ir, NodeId a, NodeId b) {
    // `and_op` true builds logical and; false builds logical or.
    return and_op ? ir.logical_and(a, b) : ir.logical_or(a, b);
  });
}

Result<TraceTensor> logical_not_tensor(const TraceTensor& tracer) {
  // A single operand needs no graph lifting and no batch-axis merge.
  return record_unary(tracer, [](TensorIr& ir, NodeId x) { return ir.logical_not(x); });
}

}  // namespace morvex::py
