// Two-operand operations handed to the traced builders by eager code: the operation of a
// `Tensor` method or operator whose other operand is a tracer, and the operation the
// evaluation bridge records for two tensors.
//
// `TracedBinary` names the operation; `apply_traced` records it on two tracers of one
// graph (or lifts them first, as every two-tracer builder does). `eager_traced_binary` is
// the one place where an eager tensor meets a tracer: the tensor becomes a constant of
// the tracer's graph and the operation is recorded there.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <variant>

#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/kinds.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "tensor_ir/elementwise.hpp"

namespace morvex::py {

namespace traced {
struct Named {
  NamedBinary op;  // add, sub, mul, div, pow, fmod, atan2, greater
};
struct Comparison {
  TensorComparison kind;
};
struct Maximum {};
struct Minimum {};
struct Matmul {};
struct Solve {};
struct SolveTriangular {
  bool lower;
  bool transpose;
};
struct Logical {
  bool and_op;  // logical and when set, else logical or
};
}  // namespace traced

using TracedBinary = std::variant<traced::Named, traced::Comparison, traced::Maximum, traced::Minimum,
                                  traced::Matmul, traced::Solve, traced::SolveTriangular, traced::Logical>;

// The operation recorded on (lhs, rhs).
Result<TraceTensor> apply_traced(const TracedBinary& op, const TraceTensor& lhs, const TraceTensor& rhs);

// None when `other` is not a tracer (the caller goes on eagerly); otherwise the tensor
// captured as a constant of the tracer's graph and the operation recorded with the
// tensor on the left when `tensor_on_left`, else on the right: the new tracer or the
// capture's or the operation's message.
std::optional<Result<TraceTensor>> eager_traced_binary(const PyTensor& tensor, PyObject* other, const TracedBinary& op,
                                                       bool tensor_on_left);

}  // namespace morvex::py
