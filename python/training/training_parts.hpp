// What the files of the training area share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "python/binding/ref.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::py {

// Sets `_cuda_trainer_optimizer` and `_mlx_trainer_optimizer`, outside `__all__`.
void add_trainer_entries(PyObject* module);

// A new dict of new tensors sharing the values' storage, keys in the given order.
Ref tensor_dict(std::vector<std::pair<std::string, DynamicTensor>> values);

// The class of the data-parallel value-and-gradient callables, created on first use.
PyTypeObject* data_parallel_function_class();

}  // namespace morvex::py
