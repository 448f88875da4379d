// The argument forms that eager `Tensor` methods and traced `TraceTensor` methods share:
// Python numbers as operands, reshape extents, gather and scatter positions, and the
// axes of reductions. Both sides call these, so they accept and refuse the same forms
// with the same exception classes and texts.
//
// An *integer argument* is what the interpreter's integer conversion (`PyLong_AsLong`)
// accepts: an int, a bool or an object with `__index__`, within 64 bits; a float is not
// one. A *sequence of integers* is a sequence (never a str) of integer arguments. The
// interpreter's own error of a failed candidate conversion is discarded; the failures
// returned are the texts below, typed for the class they are raised as.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::py {

// The object as an integer argument, or none (no exception left set).
std::optional<std::int64_t> integer_argument(PyObject* object);

// The items of a sequence of integers, or none when the object is not one.
std::optional<std::vector<std::int64_t>> integer_sequence(PyObject* object);

// A signed position wrapped once by `extent` (negative positions count from the end),
// or none when it lies outside [0, extent) after wrapping.
std::optional<std::size_t> wrap_position(std::int64_t position, std::size_t extent);

// A Python number as float64: none for a `Tensor` (also a one-element one) and for any
// object whose float conversion fails (the error is cleared); True reads as 1.0.
std::optional<double> extract_scalar(PyObject* object);

// The extents of `reshape(*args)` for a value of `element_count` elements, with a -1
// resolved: ints, or one int or one sequence of ints. An empty list is the scalar shape,
// returned without a check; without a -1 the list is returned as written, the reshape
// itself judges zero extents and the count.
Result<Shape, Failure> parse_reshape_args(PyObject* args, std::size_t element_count);

// The positions of `gather`/`scatter_add` along an axis of `extent`, each wrapped once
// and checked, in the given order (repeats kept).
Result<std::vector<std::size_t>, Failure> parse_axis_indices(PyObject* indices, std::size_t extent);

// The `axis` argument of an eager reduction: none (null or None) means every axis;
// otherwise one integer or a sequence of them, signed and unchecked, as written.
Result<std::optional<std::vector<std::int64_t>>, Failure> extract_reduction_axes(PyObject* axis);

}  // namespace morvex::py
