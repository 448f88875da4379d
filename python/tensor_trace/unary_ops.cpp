/*
 * Implements each operation as one TensorIr builder call handed to record_unary, which locks only
 * the operand's own graph and keeps its batch axis; cholesky_tensor alone adds a check of its own.
 */
#include "python/tensor_trace/unary_ops.hpp"

#include "support/format.hpp"

namespace morvex::py {

Result<TraceTensor> unary_math_tensor(const TraceTensor& tracer, UnaryMathKind kind) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.unary_math(x, kind); });
}

Result<TraceTensor> sqrt_tensor(const TraceTensor& tracer) {
  return record_unary(tracer, [](TensorIr& ir, NodeId x) { return ir.sqrt(x); });
}

Result<TraceTensor> powi_tensor(const TraceTensor& tracer, std::uint32_t exponent) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.powi(x, exponent); });
}

Result<TraceTensor> astype_tensor(const TraceTensor& tracer, TensorDType dtype) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.cast(x, dtype); });
}

Result<TraceTensor> classify_tensor(const TraceTensor& tracer, bool isnan) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return isnan ? ir.isnan(x) : ir.isfinite(x); });
}

Result<TraceTensor> cholesky_tensor(const TraceTensor& tracer) {
  const Shape& shape = tracer.shape;
  const std::size_t rank = shape.size();
  // Checks the trailing two extents of the full recorded shape, batch axis included: [3, 4, 4]
  // passes, while [4, 3] and the rank-1 [4] fail.
  if (rank < 2 || shape[rank - 2] != shape[rank - 1]) {
    return fail(format("cholesky requires a stack of square matrices [..., n, n], got {}", shape));
  }
  return record_unary(tracer, [](TensorIr& ir, NodeId x) { return ir.cholesky(x); });
}

Result<TraceTensor> stop_gradient_tensor(const TraceTensor& tracer) {
  return record_unary(tracer, [](TensorIr& ir, NodeId x) { return ir.stop_gradient(x); });
}

}  // namespace morvex::py
