// The derivatives of a trace graph for the package's transform layer: `_symbolic_vjp`
// (reverse mode of several outputs) and `_symbolic_jvp` (forward mode of several
// outputs), each returning the derivative graph as a new `TensorTraceGraph` with tracers
// of it. The source graph is only read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

PyMethodDef symbolic_vjp_method();
PyMethodDef symbolic_jvp_method();

}  // namespace morvex::py
