// The boundary between C++ failures and Python exceptions.
//
// Binding code reports failures by throwing: `BindingError` for an exception of a given
// Python class and message, `PythonError` when a Python call already set one. Every
// function the interpreter calls runs its body through `guarded`, which turns these,
// core assertion failures (`InternalError`, raised as `RuntimeError`) and any other C++
// exception into a set Python exception and the failure return value, so nothing
// escapes into the interpreter and the process keeps running.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "python/binding/ref.hpp"
#include "support/result.hpp"

namespace morvex::py {

class BindingError : public std::runtime_error {
 public:
  BindingError(PyObject* type, const std::string& message)
      : std::runtime_error(message), type_(type) {}
  PyObject* type() const { return type_; }

 private:
  PyObject* type_;
};

[[noreturn]] inline void throw_type_error(const std::string& message) {
  throw BindingError(PyExc_TypeError, message);
}
[[noreturn]] inline void throw_value_error(const std::string& message) {
  throw BindingError(PyExc_ValueError, message);
}

// The value of a core result, or the core's message raised as `ValueError`.
template <class T>
T unwrap(Result<T>&& result) {
  if (!result) throw_value_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Sets the Python exception that stands for the C++ exception being handled. Call only
// from inside a catch block.
void set_python_error_from_current_exception() noexcept;

// Runs `body` (returning an owned `Ref`) and hands its object to the interpreter, or
// sets the matching Python exception and returns null.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// As `guarded`, for interpreter entries that report success as 0 and failure as -1.
template <class Body>
int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

}  // namespace morvex::py
