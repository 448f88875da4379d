/*
 * Puts objects into a module as attributes and makes builtin function objects bound to a module;
 * every failed Python API call leaves its exception set and is thrown as `PythonError`.
 */
#include "python/binding/registration.hpp"

#include "python/binding/errors.hpp"

namespace morvex::py {

void set_attribute(PyObject* module, const char* name, const Ref& object) {
  if (PyObject_SetAttrString(module, name, object.get()) < 0) throw PythonError{};
}

// The name joins `__all__` first, then the attribute is set.
void add_public(PyObject* module, const char* name, const Ref& object) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Only a missing attribute (AttributeError) is recovered from: that error is cleared and an
  // empty list becomes the module's `__all__`. Any other lookup failure propagates as it stands.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    set_attribute(module, "__all__", all);
  }
  if (!PyList_Check(all.get())) throw_type_error("a module's __all__ must be a list");
  Ref name_object = Ref::checked(PyUnicode_FromString(name));
  // PySequence_Contains gives -1 on error, 0 when absent and 1 when present, so a name that is
  // added twice is listed once.
  const int listed = PySequence_Contains(all.get(), name_object.get());
  if (listed < 0) throw PythonError{};
  if (listed == 0 && PyList_Append(all.get(), name_object.get()) < 0) throw PythonError{};
  set_attribute(module, name, object);
}

Ref builtin_function(PyObject* module, PyMethodDef& definition) {
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  return Ref::checked(PyCFunction_NewEx(&definition, module, module_name.get()));
}

}  // namespace morvex::py
