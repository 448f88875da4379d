// Python operands of traced operations, and the front doors through which the methods
// and operators of `TraceTensor` reach the traced operations.
//
// An operand is coerced in this order: a `TraceTensor` (of another graph only when that
// graph is being traced on this thread, else a tracer error), an eager `Tensor` (captured
// as a constant of the tracer's graph), or, where the operation takes one, a Python
// number. Messages of the recorded operations are raised as ValueError, wrong operand
// kinds as TypeError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "python/binding/ref.hpp"
#include "python/tensor_trace/kinds.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "support/failure.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex::py {

// `other` as a tracer: a tracer (still of its own graph), a captured `Tensor`, or none
// for anything else.
Result<std::optional<TraceTensor>, Failure> traced_operand(const TraceTensor& self, PyObject* other);

// `traced_operand`, refusing what is not an array ("{name} expects a TraceTensor or
// Tensor operand").
Result<TraceTensor, Failure> array_operand(const TraceTensor& self, PyObject* other, std::string_view name);

// The named operation of self and `other` (tracer, tensor or number) on the right.
Result<Ref, Failure> trace_tensor_or_scalar_operand(const TraceTensor& self, PyObject* other,
                                                    std::string_view name);
// The comparison of self and `other` on the right.
Result<Ref, Failure> trace_compare_operand(const TraceTensor& self, PyObject* other, TensorComparison kind);
// The named operation of `other` (tensor or number) on the left and self.
Result<Ref, Failure> trace_scalar_left_operand(const TraceTensor& self, PyObject* other,
                                               std::string_view name);
// The element-wise maximum (`maximum`) or minimum of self and `other` (tracer, tensor or
// number), through the composite formulas.
Result<Ref, Failure> trace_extremum_operand(const TraceTensor& self, PyObject* other, bool maximum);
// fmod or atan2 (`op`) of self and `other` (tracer, tensor or number) on the right; a bool
// self is refused before a number is recorded.
Result<Ref, Failure> trace_math_operand(const TraceTensor& self, PyObject* other, NamedBinary op);
// The matrix product of self and an array operand, self on the left or on the right;
// anything else is a TypeError.
Result<Ref, Failure> trace_matmul_operand(const TraceTensor& self, PyObject* other, bool self_on_left);
// Logical and (`and_op`) or or of self and an array operand on the right, or of an
// array operand on the left and self.
Result<Ref, Failure> trace_logical_operand(const TraceTensor& self, PyObject* other, bool and_op);
Result<Ref, Failure> trace_logical_left_operand(const TraceTensor& self, PyObject* other, bool and_op);

}  // namespace morvex::py
