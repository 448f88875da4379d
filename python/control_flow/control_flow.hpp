// Traced control flow: conditionals and loops written as Python functions. A region
// tracer traces each branch or body once into a private region graph, compiles it into a
// region plan and appends one region node to the parent graph; the unrolled forms repeat
// the body in the parent graph instead.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

// Registers `tensor_cond`, `tensor_fori_loop`, `tensor_fori_loop_region`,
// `tensor_while_loop_region`, `tensor_scan_region` and `tensor_scan`, in that order.
void init_control_flow(PyObject* module);

}  // namespace morvex::py
