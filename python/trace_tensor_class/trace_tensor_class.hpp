// The Python class `TraceTensor`, the traced value Python code computes with: a
// `TraceTensor` object holds one tracer (python/tensor_trace/trace_tensor.hpp). Its
// methods and operator slots (trace_tensor_class.cpp) reach the traced operations through
// the operand coercion of operands.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"
#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

PyTypeObject* trace_tensor_type();
// A new `TraceTensor` object holding `tracer`.
Ref make_trace_tensor(TraceTensor tracer);
// The tracer held by a `TraceTensor` object, or null for any other object.
const TraceTensor* as_trace_tensor(PyObject* object);

// A `TraceTensor` argument, as a copy sharing the graph.
template <>
struct Extract<TraceTensor> {
  static TraceTensor from(const Arg& arg);
};

}  // namespace morvex::py
