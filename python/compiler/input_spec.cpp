/*
 * Turns one Python input declaration into a `TensorInputSpec`. It checks the tuple's form, the
 * name, the extents and the optional dtype in that order, and stops at the first one that fails.
 * Every failure gives the same TypeError.
 */
#include "python/compiler/input_spec.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding/errors.hpp"
#include "python/binding/native.hpp"
#include "python/dtype/dtype.hpp"
#include "python/tensor/parsing.hpp"

namespace morvex::py {

Result<TensorInputSpec, BoundaryError> extract_input_spec(PyObject* object) {
  // One refusal is built up front and returned for every malformed form. The error therefore never
  // says which part was wrong.
  const BoundaryError refused =
      type_error("tensor input spec must be (name, shape) or (name, shape, dtype) with a morvex dtype");
  if (!PyTuple_Check(object)) return fail(refused);
  const Py_ssize_t size = PyTuple_GET_SIZE(object);
  if (size != 2 && size != 3) return fail(refused);
  PyObject* name = PyTuple_GET_ITEM(object, 0);
  if (!PyUnicode_Check(name)) return fail(refused);
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &length);
  // UTF-8 conversion can fail for a str holding lone surrogates. That Python error is cleared so
  // the single TypeError replaces it.
  if (text == nullptr) {
    PyErr_Clear();
    return fail(refused);
  }
  const std::optional<std::vector<std::int64_t>> extents = integer_sequence(PyTuple_GET_ITEM(object, 1));
  // A non-integer sequence or any negative extent is refused. An empty sequence passes and
  // declares a shape with no extents.
  if (!extents || std::any_of(extents->begin(), extents->end(), [](std::int64_t e) { return e < 0; })) {
    return fail(refused);
  }
  // A two-element tuple implies float64.
  TensorDType dtype = TensorDType::F64;
  if (size == 3) {
    // Gives null for anything that is not a morvex dtype object, such as a string or a numpy
    // dtype.
    const TensorDType* given = native_value<TensorDType>(PyTuple_GET_ITEM(object, 2), dtype_type());
    if (given == nullptr) return fail(refused);
    dtype = *given;
  }
  // The name is copied with its explicit length, so embedded NUL characters are kept.
  return TensorInputSpec{std::string(text, static_cast<std::size_t>(length)),
                         Shape(extents->begin(), extents->end()), dtype};
}

}  // namespace morvex::py
