// The traced operations of one operand: the unary math kinds, the square root, the
// integer power, dtype conversion, the NaN and finiteness tests, the derivative barrier
// and the Cholesky factor.
//
// Each appends its node (or its fixed small chain) to the operand's own graph, without
// lifting, whether or not that graph's trace is the innermost one in progress; the result
// keeps the operand's batch axis and names the last node appended. Every check precedes
// the first append, so a failure leaves the graph unchanged.
#pragma once

#include <cstdint>

#include "python/tensor_trace/trace_tensor.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex::py {

// UnaryMath{x, kind}: x's dtype and weak flag; bool operands are refused by the builder.
Result<TraceTensor> unary_math_tensor(const TraceTensor& tracer, UnaryMathKind kind);
inline Result<TraceTensor> exp_tensor(const TraceTensor& tracer) {
  return unary_math_tensor(tracer, UnaryMathKind::Exp);
}
inline Result<TraceTensor> log1p_tensor(const TraceTensor& tracer) {
  return unary_math_tensor(tracer, UnaryMathKind::Log1p);
}

Result<TraceTensor> sqrt_tensor(const TraceTensor& tracer);

// The tracer to a non-negative integer power (exponents beyond the signed 32-bit range
// are refused by the builder, before the operand is looked at).
Result<TraceTensor> powi_tensor(const TraceTensor& tracer, std::uint32_t exponent);

// A Cast to `dtype` (also to the operand's own dtype), except that a non-bool operand
// converts to bool by comparison with a weak zero, so NaN becomes true. Clears the weak
// flag.
Result<TraceTensor> astype_tensor(const TraceTensor& tracer, TensorDType dtype);

// x != x (`isnan`) or x - x == 0 (otherwise, isfinite): a bool tracer; bool operands are
// refused.
Result<TraceTensor> classify_tensor(const TraceTensor& tracer, bool isnan);

// The lower Cholesky factor of each matrix of a stack [..., n, n]; the shape is checked
// on the tracer's own copy before the graph is locked.
Result<TraceTensor> cholesky_tensor(const TraceTensor& tracer);

// The value with a zero derivative; bool operands are accepted.
Result<TraceTensor> stop_gradient_tensor(const TraceTensor& tracer);

}  // namespace morvex::py
