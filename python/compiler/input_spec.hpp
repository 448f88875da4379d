// The input declarations of a traced Python function: `Compiler.trace` reads them from
// Python, traced control flow makes them for the captures of its branches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::py {

// An input declaration: (name, shape) with float64 implied, or (name, shape, dtype).
struct TensorInputSpec {
  std::string name;
  Shape shape;
  TensorDType dtype;
};

// Reads a declaration from a tuple (str, sequence of non-negative integers[, dtype]);
// any other form is a TypeError.
Result<TensorInputSpec, BoundaryError> extract_input_spec(PyObject* object);

}  // namespace morvex::py
