/*
 * Builds new Python objects from C++ strings, sizes, doubles, bools and spans of them. The list
 * builders make a list of the right length, then fill each slot with a new object, checking for a
 * stop request as they go.
 */
#include "python/binding/convert.hpp"

#include "support/interrupt.hpp"

namespace morvex::py {

Ref to_str(std::string_view text) {
  return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref to_int(std::size_t value) { return Ref::checked(PyLong_FromSize_t(value)); }

Ref to_float(double value) { return Ref::checked(PyFloat_FromDouble(value)); }

// A borrowed reference to the shared True or False becomes an owned reference, so the caller
// releases it like any other object.
Ref to_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref to_int_list(std::span<const std::size_t> values) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    interrupt::check_every<16>(i);
    // PyList_SET_ITEM takes over the reference, so release() hands ownership to the list. The
    // list's slots start empty, so nothing is replaced.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_int(values[i]).release());
  }
  return list;
}

Ref to_float_list(std::span<const double> values) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    interrupt::check_every<16>(i);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_float(values[i]).release());
  }
  return list;
}

}  // namespace morvex::py
