// The methods and slots of the interchange files, gathered by interop.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace morvex::py {

// _from_buffer; the buffer export and release slots (buffer.cpp).
std::vector<PyMethodDef> buffer_methods();
std::vector<PyType_Slot> buffer_slots();
// _from_nested, tolist, to_flat_list, item; float() and the truth value (nested.cpp).
std::vector<PyMethodDef> nested_methods();
std::vector<PyType_Slot> conversion_slots();
// numpy, __array__ (numpy.cpp).
std::vector<PyMethodDef> numpy_methods();

}  // namespace morvex::py
