// Helpers of the binding suites: Python expressions and statements run in the embedded
// interpreter, and the outcome of a body run through the boundary.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"

namespace morvex::py::test {

inline Ref eval(const char* expression) {
  Ref globals = Ref::checked(PyDict_New());
  return Ref::checked(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
}

// Takes the exception that is set (normalised), leaving none set.
inline Ref take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), tb = Ref::steal(traceback);
  return Ref::steal(value);
}

// "TypeName: message" of an exception object.
inline std::string describe(PyObject* error) {
  Ref text = Ref::steal(PyObject_Str(error));
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(error)->tp_name;
  }
  return std::string(Py_TYPE(error)->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
}

// Runs Python statements with `globals` (a dict) as their namespace; a Python failure
// (an `assert` in the code, say) becomes a test failure showing the exception.
inline void run(PyObject* globals, const char* code) {
  Ref result = Ref::steal(PyRun_String(code, Py_file_input, globals, globals));
  if (!result) {
    Ref error = take_exception();
    ADD_FAILURE() << describe(error.get()) << "\nin:\n" << code;
  }
}

// Python source of `raises(call)`: (class name, message) of the exception `call()`
// raises, or None when it returns.
inline constexpr const char* kRaisesHelper =
    "def raises(call):\n"
    "    try:\n"
    "        call()\n"
    "    except BaseException as error:\n"
    "        return type(error).__name__, str(error)\n"
    "    return None\n";

// Runs `body` through the boundary and returns (exception class name, message), or
// ("", "") when it succeeded.
template <class Body>
std::pair<std::string, std::string> outcome(Body&& body) {
  PyObject* result = guarded([&] {
    body();
    return Ref::borrow(Py_None);
  });
  if (result != nullptr) {
    Py_DECREF(result);
    return {"", ""};
  }
  Ref value = take_exception();
  Ref text = Ref::checked(PyObject_Str(value.get()));
  return {Py_TYPE(value.get())->tp_name, PyUnicode_AsUTF8(text.get())};
}

}  // namespace morvex::py::test
