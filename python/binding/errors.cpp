#include "python/binding/errors.hpp"

#include <cxxabi.h>

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string_view>

#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "support/allocation_failure.hpp"
#include "support/interrupt.hpp"
#include "support/overloaded.hpp"

namespace morvex::py {
namespace {

// An allocation failure whose request is not known at the place it failed.
constexpr const char* kOutOfMemory = "out of memory: a native allocation failed";

// The message as a str; bytes that are not UTF-8 become U+FFFD rather than a second
// failure.
Ref message_object(std::string_view message) {
  return Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                         "replace"));
}

void set_builtin_error(PyObject* type, const std::string& message) {
  Ref text = message_object(message);
  if (text) PyErr_SetObject(type, text.get());
}

// Raises `object` as the raise statement would: an exception instance unchanged, an
// exception class called with `argument` (no arguments when null), anything else the
// interpreter's TypeError for raising a non-exception.
void raise_object(PyObject* object, PyObject* argument) {
  if (PyExceptionInstance_Check(object)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
  } else if (PyExceptionClass_Check(object)) {
    if (argument == nullptr) {
      PyErr_SetNone(object);
    } else {
      PyErr_SetObject(object, argument);
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

// `morvex._errors.<name>`, or null with no exception set.
Ref package_error_class(const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule("morvex._errors"));
  if (!module) {
    PyErr_Clear();
    return {};
  }
  Ref attribute = Ref::steal(PyObject_GetAttrString(module.get(), name));
  if (!attribute) PyErr_Clear();
  return attribute;
}

// Calls UnsupportedOperationError(message, **keywords) with the keywords in order and
// raises what it returns; ValueError(message) when any step before the raise fails.
void raise_unsupported(const std::string& message,
                       std::initializer_list<std::pair<const char*, const std::string*>> keywords) {
  PyErr_Clear();
  Ref text = message_object(message);
  if (!text) return;
  Ref raised = [&]() -> Ref {
    Ref error_class = package_error_class("UnsupportedOperationError");
    if (!error_class) return {};
    Ref arguments = Ref::steal(PyTuple_Pack(1, text.get()));
    Ref keyword_dict = Ref::steal(PyDict_New());
    if (!arguments || !keyword_dict) return {};
    for (const auto& [name, value] : keywords) {
      Ref value_object = message_object(*value);
      if (!value_object || PyDict_SetItemString(keyword_dict.get(), name, value_object.get()) < 0) {
        return {};
      }
    }
    return Ref::steal(into_python([&] { return PyObject_Call(error_class.get(), arguments.get(), keyword_dict.get()); }));
  }();
  if (!raised) {
    PyErr_Clear();
    PyErr_SetObject(PyExc_ValueError, text.get());
    return;
  }
  raise_object(raised.get(), nullptr);
}

}  // namespace

void tracer_error(const std::string& message) noexcept {
  PyErr_Clear();
  Ref text = message_object(message);
  if (!text) return;
  Ref error_class = package_error_class("TracerError");
  if (error_class && PyType_Check(error_class.get())) {
    raise_object(error_class.get(), text.get());
  } else {
    PyErr_SetObject(PyExc_TypeError, text.get());
  }
}

void unsupported_operation_error(const std::string& message, const std::string& op) noexcept {
  raise_unsupported(message, {{"op", &op}});
}

void device_operation_error(const std::string& message, const std::string& op,
                            const std::string& device) noexcept {
  raise_unsupported(message, {{"op", &op}, {"device", &device}});
}

void set_python_error(const Failure& failure) noexcept {
  std::visit(Overloaded{
                 [](const std::string& message) { set_builtin_error(PyExc_ValueError, message); },
                 [](const BoundaryError& error) {
                   switch (error.kind) {
                     case BoundaryKind::kTypeError:
                       return set_builtin_error(PyExc_TypeError, error.message);
                     case BoundaryKind::kIndexError:
                       return set_builtin_error(PyExc_IndexError, error.message);
                     case BoundaryKind::kBufferError:
                       return set_builtin_error(PyExc_BufferError, error.message);
                     case BoundaryKind::kOverflowError:
                       return set_builtin_error(PyExc_OverflowError, error.message);
                     case BoundaryKind::kTracerError:
                       return tracer_error(error.message);
                   }
                 },
                 [](const UnsupportedOperation& error) {
                   if (error.device) {
                     device_operation_error(error.message, error.op, *error.device);
                   } else {
                     unsupported_operation_error(error.message, error.op);
                   }
                 },
             },
             failure);
}

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    // The interpreter ends this thread while it shuts down (it came back to the lock from
    // Python code that a native call ran); the unwind must not end here, and going on
    // through frames that may not throw would end the process.
    park_thread();
  } catch (const PythonError&) {
    // The Python call that failed left its exception set; make sure one is.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a Python call failed without setting an exception");
    }
  } catch (const BindingError& error) {
    set_python_error(error.failure());
  } catch (const InternalError& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (const interrupt::Interrupted&) {
    raise_interrupted();
  } catch (const AllocationFailure& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: an allocation failure.
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace morvex::py
