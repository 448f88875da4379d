// The boundary between C++ failures and Python exceptions.
//
// Binding code reports failures by throwing: `BindingError` for a typed failure (a plain
// message, a boundary error or an unsupported operation, see support/failure.hpp),
// `PythonError` when a Python call already set an exception. Every function the
// interpreter calls runs its body through `guarded`, which turns these, core assertion
// failures (`InternalError`, raised as `RuntimeError`) and any other C++ exception into a
// set Python exception and the failure return value, so nothing escapes into the
// interpreter and the process keeps running. An allocation that fails (`std::bad_alloc`,
// or `std::length_error` from a container asked for more than it can hold) is
// `MemoryError`.
//
// `set_python_error` is the one place that chooses the Python class of a failure:
//   plain message            ValueError
//   BoundaryError            TypeError, IndexError, BufferError, OverflowError, TracerError
//   UnsupportedOperation     morvex._errors.UnsupportedOperationError (op, device)
// Failures are raised from the `guarded` boundary, after the body's locals (and any
// native lock they hold) are gone, because raising may import and call Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "python/binding/ref.hpp"
#include "support/failure.hpp"
#include "support/result.hpp"

namespace morvex::py {

class BindingError : public std::exception {
 public:
  explicit BindingError(Failure failure) : failure_(std::move(failure)) {}
  const Failure& failure() const { return failure_; }
  const char* what() const noexcept override { return message_of(failure_).c_str(); }

 private:
  Failure failure_;
};

// Failures of a boundary class, for bodies that return them rather than throw.
inline BoundaryError type_error(std::string message) {
  return BoundaryError{BoundaryKind::kTypeError, std::move(message)};
}
inline BoundaryError index_error(std::string message) {
  return BoundaryError{BoundaryKind::kIndexError, std::move(message)};
}
inline BoundaryError buffer_error(std::string message) {
  return BoundaryError{BoundaryKind::kBufferError, std::move(message)};
}
inline BoundaryError tracer_error_of(std::string message) {
  return BoundaryError{BoundaryKind::kTracerError, std::move(message)};
}

[[noreturn]] inline void throw_type_error(std::string message) {
  throw BindingError(type_error(std::move(message)));
}
[[noreturn]] inline void throw_value_error(std::string message) {
  throw BindingError(Failure(std::move(message)));
}

// The value of a result, or its error thrown for the boundary to raise.
template <class T, class E>
T unwrap(std::expected<T, E>&& result) {
  if (!result) throw BindingError(Failure(std::move(result).error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Sets the Python exception that stands for `failure`. Needs the interpreter lock; never
// fails itself (if building the exception fails, that failure is what is set).
void set_python_error(const Failure& failure) noexcept;

// The three raisers of the package's own exception classes. Each imports
// `morvex._errors` when called (never at module load time) and falls back to the
// built-in base class when the module or the class cannot be had:
//   tracer_error               TracerError(message), else TypeError(message)
//   unsupported_operation_error UnsupportedOperationError(message, op=op), else ValueError
//   device_operation_error      ... (message, op=op, device=device), else ValueError
void tracer_error(const std::string& message) noexcept;
void unsupported_operation_error(const std::string& message, const std::string& op) noexcept;
void device_operation_error(const std::string& message, const std::string& op,
                            const std::string& device) noexcept;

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
