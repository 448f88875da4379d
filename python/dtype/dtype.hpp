// The Python class `dtype`: one element type (`TensorDType`) per immutable object.
//
// The module holds three instances, `float32`, `float64` and `bool_`; every Python entry
// with a dtype parameter takes an instance (a `TensorDType` parameter, through
// `Extract<TensorDType>`), and the `dtype` getters make a new one each time. Objects
// compare equal by code and hash the same in every process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::py {

PyTypeObject* dtype_type();

// A new `dtype` object holding `dtype`.
Ref make_dtype(TensorDType dtype);

// "float32", "float64", "bool": the `name` of a dtype object.
std::string_view dtype_python_name(TensorDType dtype);

// SipHash-1-3 with both keys zero over the code as 8 little-endian bytes, -1 read as -2:
// the hash of a dtype object, the same in every process.
std::int64_t dtype_hash(TensorDType dtype);

// Registers the class and the constants float32, float64 and bool_, in that order.
void init_dtype(PyObject* module);

// A `dtype` object as its element type.
template <>
struct Extract<TensorDType> {
  static TensorDType from(const Arg& arg);
};

}  // namespace morvex::py
