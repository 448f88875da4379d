// Training from Python: the device trainers behind the package's `Trainer` and the
// data-parallel value-and-gradient function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

// Registers the classes `TensorCudaAdamOptimizer` and `TensorMlxAdamOptimizer`, in that
// order.
void init_trainer_classes(PyObject* module);
// Registers `tensor_value_and_grad_data_parallel_cuda_fn`, then sets
// `_cuda_trainer_optimizer`, `_mlx_trainer_optimizer`, `_trainer_settings`,
// `_clip_by_global_norm` and `_HostAdamMoments` outside `__all__`.
void init_training_functions(PyObject* module);

}  // namespace morvex::py
