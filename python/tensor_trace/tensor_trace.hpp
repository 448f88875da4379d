// The Python classes of tracing: `TensorTraceGraph`, which owns a trace graph and drives
// traces, and `TraceTensor`, the traced value Python code computes with.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "support/failure.hpp"

namespace morvex::py {

PyTypeObject* trace_graph_type();
// The graph handle of a `TensorTraceGraph` object, or null for any other object.
const GraphHandle* as_trace_graph(PyObject* object);

PyTypeObject* trace_tensor_type();
// A new `TraceTensor` object holding `tracer`.
Ref make_trace_tensor(TraceTensor tracer);
// The tracer held by a `TraceTensor` object, or null for any other object.
const TraceTensor* as_trace_tensor(PyObject* object);

// An input declaration: (name, shape) with float64 implied, or (name, shape, dtype).
struct TensorInputSpec {
  std::string name;
  Shape shape;
  TensorDType dtype;
};

// Reads a declaration from a tuple (str, sequence of non-negative integers[, dtype]);
// any other form is a TypeError.
Result<TensorInputSpec, BoundaryError> extract_input_spec(PyObject* object);

// Registers the classes `TensorTraceGraph` and `TraceTensor`, in that order.
void init_tensor_trace(PyObject* module);

// A `TraceTensor` argument, as a copy sharing the graph.
template <>
struct Extract<TraceTensor> {
  static TraceTensor from(const Arg& arg);
};

}  // namespace morvex::py
