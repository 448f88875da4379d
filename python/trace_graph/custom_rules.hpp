// The methods of `TensorTraceGraph` for custom differentiation rules: `_custom_rule`
// (static), which freezes staged graphs into a `CustomRule`, and `_custom_call`, which
// records a call of one in a trace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

PyMethodDef custom_rule_method();
PyMethodDef custom_call_method();

}  // namespace morvex::py
