// The repr of an eager tensor: a bracketed, column-aligned listing of its elements in
// row-major order followed by the dtype, e.g.
//
//   Tensor([[ 1.  ,  2.5 ],
//           [-3.  ,  4.25]], dtype=float32)
//
// Tensors of more than 1000 elements are summarised (each axis longer than 6 shows its
// first and last three positions around "..."), float elements switch to scientific
// notation when their magnitudes call for it, and lines wrap at 75 columns. Only the
// printed elements are read, so printing a large tensor costs what printing a small one
// does; the walks are iterative, so any rank prints.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "python/binding/ref.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::py {

// The repr text of a tensor of `shape` and `dtype` whose element at a flat row-major
// index reads as `element(index)` (float32 widened, bool as 0.0 or 1.0).
std::string tensor_repr(std::span<const std::size_t> shape, TensorDType dtype,
                        const std::function<double(std::size_t)>& element);

// The repr slot of `Tensor`.
Ref tensor_repr_slot(PyObject* self);

}  // namespace morvex::py
