/*
 * Records a binary operation on trace tensors instead of computing it, for when an eager tensor
 * meets a tracer. TracedBinary::apply visits its variant and calls that alternative's traced
 * builder: a named arithmetic kind, a comparison, maximum or minimum, matmul, the two solves or
 * logical and/or. eager_traced_binary returns an empty optional when the other operand is not a
 * tracer, so its caller falls back to the eager path. Otherwise it first captures the eager tensor
 * into the tracer's graph.
 */
#include "python/eager/traced_binary.hpp"

#include "python/composite/composite.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/overloaded.hpp"

namespace morvex::py {

Result<TraceTensor> TracedBinary::apply(const TraceTensor& lhs, const TraceTensor& rhs) const {
  using namespace traced_binary;
  return std::visit(Overloaded{
                        [&](const Named& named) { return binary(lhs, rhs, kind_name(named.op)); },
                        [&](const Compare& compare) { return compare_tensor(lhs, rhs, compare.kind); },
                        [&](const Maximum&) { return composite::maximum(lhs, rhs); },
                        [&](const Minimum&) { return composite::minimum(lhs, rhs); },
                        [&](const Matmul&) { return matmul_tensor(lhs, rhs); },
                        [&](const Solve&) { return solve_tensor(lhs, rhs); },
                        [&](const SolveTriangular& solve) {
                          return solve_triangular_tensor(lhs, rhs, solve.lower, solve.transpose);
                        },
                        [&](const Logical& logical) { return logical_tensor(lhs, rhs, logical.and_op); },
                    },
                    op);
}

Result<std::optional<TraceTensor>> eager_traced_binary(const PyTensor& tensor, PyObject* other,
                                                       const TracedBinary& operation, bool tensor_on_left) {
  const TraceTensor* tracer = as_trace_tensor(other);
  if (tracer == nullptr) return std::optional<TraceTensor>();
  const TraceTensor captured = MORVEX_TRY(capture_tensor(tracer->graph, tensor));
  // The captured tensor keeps the side it came from, because subtraction, division and the solves
  // depend on operand order.
  return std::optional<TraceTensor>(
      MORVEX_TRY(tensor_on_left ? operation.apply(captured, *tracer) : operation.apply(*tracer, captured)));
}

}  // namespace morvex::py
