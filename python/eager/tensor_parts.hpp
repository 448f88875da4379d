// The parts of the class `Tensor` that compute through the eager operations, gathered by
// the class definition (tensor_class.cpp) in the order the class lists them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace morvex::py {

// The unary math functions, sqrt, isnan, isfinite, the reductions, cumsum, powi, abs,
// relu, sigmoid, softplus, astype, stop_gradient, maximum, minimum (eager_methods.cpp).
std::vector<PyMethodDef> eager_methods();
// add ... atan2: the named methods with a second operand (binary_methods.cpp).
std::vector<PyMethodDef> binary_methods();
// reshape ... _linalg, and the property T (structure_methods.cpp).
std::vector<PyMethodDef> structure_methods();
std::vector<PyGetSetDef> structure_getters();
// The subscription slot (indexing.cpp).
std::vector<PyType_Slot> indexing_slots();
// The number, rich-comparison and hash slots (operators.cpp).
std::vector<PyType_Slot> operator_slots();

}  // namespace morvex::py
