// The methods of the class `Tensor` that need the value alone, gathered by the class
// definition (python/eager/tensor_class.cpp) in the order the class lists them; and the
// class that holds the CPU trainer's Adam moments beside the Adam update.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace morvex::py {

// slice (view.cpp).
std::vector<PyMethodDef> view_methods();
// zeros, ones, full, eye, arange, linspace (creation.cpp).
std::vector<PyMethodDef> creation_methods();
// split_key, fold_in_key, random_uniform, random_normal, glorot_normal (random.cpp).
std::vector<PyMethodDef> random_methods();
// _sgd_update, _adam_update (optimizer.cpp).
std::vector<PyMethodDef> optimizer_methods();
// The class `_HostAdamMoments`, the CPU trainer's Adam moments (optimizer.cpp), created on
// first use.
PyTypeObject* host_adam_moments_class();

}  // namespace morvex::py
