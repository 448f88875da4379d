// Two-operand operations handed over to be recorded on tracers: by an eager `Tensor`
// operation whose other operand is a `TraceTensor`, and by the eager evaluation of single
// operations on private graphs.
//
// `TracedBinary` names the operation (a named element-wise operation, a comparison,
// maximum, minimum, the matrix product, solve, the triangular solve with its flags, or
// logical and/or); `apply` records it on two tracers with the traced operations, lifting
// operands of different graphs as those do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <variant>

#include "python/tensor_trace/kinds.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex::py {

namespace traced_binary {
struct Named {
  NamedBinary op;
};
struct Compare {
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
  bool and_op;  // false: logical or
};
}  // namespace traced_binary

struct TracedBinary {
  std::variant<traced_binary::Named, traced_binary::Compare, traced_binary::Maximum, traced_binary::Minimum,
               traced_binary::Matmul, traced_binary::Solve, traced_binary::SolveTriangular,
               traced_binary::Logical>
      op;

  // The operation of lhs and rhs, recorded in their common graph.
  Result<TraceTensor> apply(const TraceTensor& lhs, const TraceTensor& rhs) const;
};

// When `other` is a `TraceTensor`: `tensor` captured as a constant of its graph and the
// operation recorded with the captured tensor on the left (`tensor_on_left`) or on the
// right; none for any other object, with nothing recorded. A capture that succeeded
// stays in the graph when the operation then fails.
Result<std::optional<TraceTensor>> eager_traced_binary(const PyTensor& tensor, PyObject* other,
                                                       const TracedBinary& operation, bool tensor_on_left);

}  // namespace morvex::py
