// Putting things into a module.
//
// Public names are set as attributes and listed in the module's `__all__` (which the
// package re-exports); other attributes (`__version__`, helpers) are set without it.
// Module functions are builtin function objects bound to the module, made from their
// declarations (function.hpp), so `__module__`, `__self__` and `__text_signature__` are
// the interpreter's own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"

namespace morvex::py {

// Sets `module.name = object` and appends `name` to `module.__all__`, creating the list
// when the module has none; a name already listed is not listed twice.
void add_public(PyObject* module, const char* name, const Ref& object);

// Sets `module.name = object`, leaving `__all__` alone.
void set_attribute(PyObject* module, const char* name, const Ref& object);

// A builtin function object bound to `module`, whose `__module__` is the module's name.
Ref builtin_function(PyObject* module, PyMethodDef& definition);

template <const auto& D>
Ref builtin_function(PyObject* module) {
  static_assert(std::remove_cvref_t<decltype(D)>::kKind == CallKind::kFunction,
                "module functions are declared with function<>()");
  return builtin_function(module, method_def<D>());
}

// The declared function as a public name of the module.
template <const auto& D>
void add_function(PyObject* module) {
  add_public(module, D.name, builtin_function<D>(module));
}

}  // namespace morvex::py
