// The Python class `TensorTraceGraph`, which owns a trace graph and drives traces: it
// declares inputs and constants, begins, lifts into and ends traces, and carries the
// methods of inlining (inline), custom rules (custom_rules), symbolic derivatives
// (symbolic) and staged compilation (python/compiler). Registered with `TraceTensor`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

PyTypeObject* trace_graph_type();
// The graph handle of a `TensorTraceGraph` object, or null for any other object.
const GraphHandle* as_trace_graph(PyObject* object);

// Registers the classes `TensorTraceGraph` and `TraceTensor`, in that order.
void init_tensor_trace(PyObject* module);

}  // namespace morvex::py
