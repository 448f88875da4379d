// The registration of the class `Tensor` (the value behind it: python/tensor/tensor.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

// Registers the classes `Tensor` and `TensorView`, in that order.
void init_tensor(PyObject* module);

}  // namespace morvex::py
