// The extension module `_morvex`: multi-phase initialisation with a single execution
// step that registers the module's attributes in their fixed order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/errors.hpp"

namespace morvex::py {
namespace {

constexpr const char* kVersion = "1.0.0";

void execute(PyObject* module) {
  if (!PyModule_Check(module)) {
    throw_type_error("_morvex module initialisation expected a module, got " +
                     std::string(Py_TYPE(module)->tp_name));
  }
  Ref version = Ref::checked(PyUnicode_FromString(kVersion));
  if (PyObject_SetAttrString(module, "__version__", version.get()) < 0) throw PythonError{};
}

int module_exec(PyObject* module) {
  return guarded_status([&] { execute(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_morvex",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace morvex::py

PyMODINIT_FUNC PyInit__morvex(void) { return PyModuleDef_Init(&morvex::py::module_definition); }
