#include "python/binding/errors.hpp"

namespace morvex::py {

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    // The Python call that failed left its exception set; make sure one is.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a Python call failed without setting an exception");
    }
  } catch (const BindingError& error) {
    PyErr_SetString(error.type(), error.what());
  } catch (const InternalError& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace morvex::py
