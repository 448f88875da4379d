// The module functions that compare, combine or classify arrays element-wise whether an
// operand is an eager `Tensor` or a `TraceTensor`: `greater`, `greater_equal`, `less`,
// `less_equal`, `equal`, `not_equal`, `logical_and`, `logical_or`, `logical_not`, `isnan`
// and `isfinite`.
//
// Each is a dispatcher: it finds a tensor operand (an instance of either class,
// subclasses included) and calls that operand's method of the same name through
// ordinary attribute lookup, so the operand's class decides what is computed. A
// comparison whose left operand is no tensor calls the right operand's mirrored method
// (less(2.0, t) is t.greater(2.0)).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

// Registers the eleven functions in the order above, all made before the first is added.
void init_comparison_functions(PyObject* module);

}  // namespace morvex::py
