/*
 * Records two-operand operations on a trace graph. `apply_traced` dispatches the `TracedBinary`
 * variant to the matching tracer builder. `eager_traced_binary`, used when an eager `Tensor` meets
 * a tracer, first captures the tensor as a constant of the tracer's graph, then calls
 * `apply_traced` with the operands in the caller's order.
 */
#include "python/tensor/traced_binary.hpp"

#include "python/composite/composite.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/tensor_trace.hpp"
#include "support/overloaded.hpp"

namespace morvex::py {

Result<TraceTensor> apply_traced(const TracedBinary& op, const TraceTensor& lhs, const TraceTensor& rhs) {
  // One builder per alternative; `Named` passes its printed name, so the kind's name must be one
  // `binary` recognises.
  return std::visit(Overloaded{
                        [&](traced::Named o) { return binary(lhs, rhs, kind_name(o.op)); },
                        [&](traced::Comparison o) { return compare_tensor(lhs, rhs, o.kind); },
                        [&](traced::Maximum) { return composite::maximum(lhs, rhs); },
                        [&](traced::Minimum) { return composite::minimum(lhs, rhs); },
                        [&](traced::Matmul) { return matmul_tensor(lhs, rhs); },
                        [&](traced::Solve) { return solve_tensor(lhs, rhs); },
                        [&](traced::SolveTriangular o) {
                          return solve_triangular_tensor(lhs, rhs, o.lower, o.transpose);
                        },
                        [&](traced::Logical o) { return logical_tensor(lhs, rhs, o.and_op); },
                    },
                    op);
}

std::optional<Result<TraceTensor>> eager_traced_binary(const PyTensor& tensor, PyObject* other, const TracedBinary& op,
                                                       bool tensor_on_left) {
  const TraceTensor* tracer = as_trace_tensor(other);
  if (tracer == nullptr) return std::nullopt;
  const Result<TraceTensor> captured = capture_tensor(tracer->graph, tensor);
  // A capture failure comes back as a failed result, not as `nullopt`, which is reserved for "not
  // a tracer", so the caller reports the message instead of going on eagerly.
  if (!captured) return Result<TraceTensor>(fail(captured.error()));
  // Order matters for non-commutative operations: for `t - tracer` the flag is set and this
  // records `captured - tracer`, while the reflected call for `tracer - t` clears it and records
  // `tracer - captured`.
  return tensor_on_left ? apply_traced(op, *captured, *tracer) : apply_traced(op, *tracer, *captured);
}

}  // namespace morvex::py
