/*
 * Converts Python argument objects into the integer, float, shape, position and axis forms the
 * tensor methods need. Each function reports a refused form as none or as a typed Failure rather
 * than as a live interpreter error. `integer_argument` is the base conversion that the sequence,
 * reshape, gather and axis parsing build on.
 */
#include "python/tensor/parsing.hpp"

#include <limits>

#include "python/binding/errors.hpp"
#include "python/tensor/tensor.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

constexpr const char* kReshapeForms = "reshape expects ints or a single sequence of ints";
constexpr const char* kIndicesForm = "indices must be a sequence of integers";
constexpr const char* kAxisForms = "axis must be None, an integer, or a sequence of integers";

}  // namespace

std::optional<std::int64_t> integer_argument(PyObject* object) {
  static_assert(sizeof(long) == sizeof(std::int64_t));
  // PyLong_AsLong signals failure as -1 with an error set, so a genuine -1 is told apart by the
  // error; the static_assert makes long cover int64.
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<std::int64_t>> integer_sequence(PyObject* object) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  // PySequence_Fast yields a new list or tuple reference that Ref owns; if it fails, its error is
  // cleared and the object refused.
  const Ref items = Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    const std::optional<std::int64_t> item = integer_argument(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!item) return std::nullopt;
    out.push_back(*item);
  }
  return out;
}

std::optional<std::size_t> wrap_position(std::int64_t position, std::size_t extent) {
  if (position >= 0) {
    if (static_cast<std::uint64_t>(position) >= extent) return std::nullopt;
    return static_cast<std::size_t>(position);
  }
  // The magnitude of a negative int64, without overflow for its minimum.
  const std::uint64_t back = static_cast<std::uint64_t>(-(position + 1)) + 1;
  // Example: extent 5 maps -2 to 3 and -5 to 0; -6 has back 6 > 5 and is refused.
  if (back > extent) return std::nullopt;
  return extent - back;
}

std::optional<double> extract_scalar(PyObject* object) {
  if (as_tensor(object) != nullptr) return std::nullopt;
  // An exact float is read directly; other objects go through PyFloat_AsDouble, whose -1.0 with an
  // error set marks failure.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

Result<Shape, Failure> parse_reshape_args(PyObject* args, std::size_t element_count) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  std::vector<std::int64_t> requested;
  if (count == 0) return fail(type_error(kReshapeForms));
  // One argument is tried as an int, then as a sequence, as in reshape(6) and reshape((2, 3));
  // with several arguments each must be an int.
  if (count == 1) {
    PyObject* only = PyTuple_GET_ITEM(args, 0);
    if (const std::optional<std::int64_t> extent = integer_argument(only)) {
      requested.push_back(*extent);
    } else if (std::optional<std::vector<std::int64_t>> extents = integer_sequence(only)) {
      requested = std::move(*extents);
    } else {
      return fail(type_error(kReshapeForms));
    }
  } else {
    for (Py_ssize_t i = 0; i < count; ++i) {
      const std::optional<std::int64_t> extent = integer_argument(PyTuple_GET_ITEM(args, i));
      if (!extent) return fail(type_error(kReshapeForms));
      requested.push_back(*extent);
    }
  }
  if (requested.empty()) return Shape{};

  // The product of the known extents saturates rather than wrapping: an overflowing
  // product divides no element count.
  std::uint64_t product = 1;
  std::optional<std::size_t> inferred;
  for (std::size_t k = 0; k < requested.size(); ++k) {
    const std::int64_t extent = requested[k];
    // The -1 slot is remembered and left out of the product; a second -1 is refused.
    if (extent == -1) {
      if (inferred) return fail("reshape can only infer one dimension (-1)");
      inferred = k;
      continue;
    }
    if (extent < 0) return fail(format("negative reshape extent {}", extent));
    const auto value = static_cast<std::uint64_t>(extent);
    product = (value != 0 && product > std::numeric_limits<std::uint64_t>::max() / value)
                  ? std::numeric_limits<std::uint64_t>::max()
                  : product * value;
  }
  Shape shape(requested.size());
  for (std::size_t k = 0; k < requested.size(); ++k) {
    // `k == inferred` holds only for the -1 slot, which holds 0 until resolved below.
    shape[k] = k == inferred ? 0 : static_cast<std::size_t>(requested[k]);
  }
  if (inferred) {
    // Example: 12 elements into (3, -1, 2) give product 6 and 12 % 6 == 0, so the shape is (3, 2,
    // 2); a zero extent beside -1 makes product 0 and fails.
    if (product == 0 || element_count % product != 0) {
      return fail(format("cannot reshape an array of size {} into shape {}", element_count, requested));
    }
    shape[*inferred] = element_count / product;
  }
  return shape;
}

Result<std::vector<std::size_t>, Failure> parse_axis_indices(PyObject* indices, std::size_t extent) {
  const std::optional<std::vector<std::int64_t>> written = integer_sequence(indices);
  if (!written) return fail(type_error(kIndicesForm));
  if (written->empty()) return fail("gather/scatter indices must not be empty");
  std::vector<std::size_t> positions;
  positions.reserve(written->size());
  for (const std::int64_t index : *written) {
    const std::optional<std::size_t> position = wrap_position(index, extent);
    if (!position) {
      return fail(index_error(format("index {} is out of bounds for axis extent {}", index, extent)));
    }
    positions.push_back(*position);
  }
  return positions;
}

Result<std::optional<std::vector<std::int64_t>>, Failure> extract_reduction_axes(PyObject* axis) {
  if (axis == nullptr || axis == Py_None) return std::optional<std::vector<std::int64_t>>();
  // An integer is tried before a sequence, so True reads as the single axis 1.
  if (const std::optional<std::int64_t> single = integer_argument(axis)) {
    return std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{*single});
  }
  std::optional<std::vector<std::int64_t>> axes = integer_sequence(axis);
  if (!axes) return fail(type_error(kAxisForms));
  // An empty sequence passes through as an engaged empty vector, distinct from None's disengaged
  // result.
  return axes;
}

}  // namespace morvex::py
