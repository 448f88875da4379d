// Interchange of `Tensor` values with the rest of Python: the buffer protocol (export
// and import), nested lists and tuples, Python scalars, and NumPy.
//
// Export is read-only, C-contiguous and copies nothing: a memoryview, NumPy and any
// other consumer read the tensor's own element vector, which stays alive while a view
// holds it. Import always copies, into storage of the tensor's dtype. NumPy is reached
// only through Python calls, imported when first asked for. The area adds no module
// names; its methods and slots join the class `Tensor` (python/eager/tensor_class.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "python/tensor/tensor.hpp"
#include "support/failure.hpp"
#include "support/result.hpp"

namespace morvex::py {

// A new tensor holding the elements of any buffer-protocol object, converted to `dtype`
// (by default float32 for float32 data, bool for bool data, float64 otherwise); none
// when `value` has no buffer.
Result<std::optional<PyTensor>, Failure> tensor_from_buffer(PyObject* value,
                                                            std::optional<TensorDType> dtype);

// A new tensor from a Python number or nested lists and tuples of numbers; bool when
// every leaf is a bool and no dtype is asked for, float64 otherwise.
Result<PyTensor, Failure> tensor_from_nested(PyObject* value, std::optional<TensorDType> dtype);

// _from_buffer, _from_nested, tolist, to_flat_list, item, numpy, __array__.
std::vector<PyMethodDef> interop_methods();
// The buffer export and release slots, float() and truth value.
std::vector<PyType_Slot> interop_slots();

}  // namespace morvex::py
