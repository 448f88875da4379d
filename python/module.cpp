// The extension module `_morvex`: multi-phase initialisation whose execution step runs
// the registration steps in their fixed order.
//
// Each Python-facing area (python/<area>/) registers its functions and classes in one
// `init_<area>(PyObject* module)` and is added to `kRegistration` below, in the order
// its names appear in the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/array_functions/array_functions.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/registration.hpp"
#include "python/comparison_functions/comparison_functions.hpp"
#include "python/compiler/compiler.hpp"
#include "python/control_flow/control_flow.hpp"
#include "python/dtype/dtype.hpp"
#include "python/eager/tensor_class.hpp"
#include "python/trace_graph/trace_graph_class.hpp"
#include "python/training/training.hpp"

namespace morvex::py {
namespace {

constexpr const char* kVersion = "1.0.0";

void init_version(PyObject* module) {
  set_attribute(module, "__version__", Ref::checked(PyUnicode_FromString(kVersion)));
}

using RegistrationStep = void (*)(PyObject* module);

constexpr RegistrationStep kRegistration[] = {
    &init_version,               // __version__
    &init_compiler,              // Compiler, Program, Executable
    &init_dtype,                 // dtype, float32, float64, bool_
    &init_comparison_functions,  // greater ... isfinite
    &init_tensor,                // Tensor, TensorView
    &init_tensor_trace,          // TensorTraceGraph, TraceTensor
    &init_trainer_classes,       // TensorCudaAdamOptimizer, TensorMlxAdamOptimizer
    &init_control_flow,          // tensor_cond, tensor_fori_loop, ..., tensor_scan
    &init_training_functions,    // tensor_value_and_grad_data_parallel_cuda_fn; _cuda_trainer_optimizer,
                                 // _mlx_trainer_optimizer, _trainer_settings, _clip_by_global_norm
                                 // (not in __all__)
    &init_array_functions,       // where, concat, stack, einsum
};

void execute(PyObject* module) {
  if (!PyModule_Check(module)) {
    throw_type_error("_morvex module initialisation expected a module, got " +
                     std::string(Py_TYPE(module)->tp_name));
  }
  init_interrupts();
  for (RegistrationStep step : kRegistration) step(module);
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
