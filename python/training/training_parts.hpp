// What the files of the training area share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/binding/ref.hpp"
#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/optimizer/optimizer_config.hpp"

namespace morvex::py {

// Sets `_cuda_trainer_optimizer` and `_mlx_trainer_optimizer`, outside `__all__`.
void add_trainer_entries(PyObject* module);
// Sets `_trainer_settings`, `_clip_by_global_norm` and `_HostAdamMoments`, the CPU
// trainer's checks, clipping and Adam moments, outside `__all__`.
void add_host_trainer_entries(PyObject* module);

// A trainer's optimizer settings (`trainer_optimizer_config`), then its precision: None or
// exactly "float64", else "precision must be None or \"float64\", got {}" (text quoted).
Result<device_optimizer::DeviceOptimizerConfig> trainer_settings(std::string_view optimizer, double learning_rate,
                                                                 double beta1, double beta2, double epsilon,
                                                                 double weight_decay, std::optional<double> clip_norm,
                                                                 const std::optional<std::string>& precision);

// A new dict of new tensors sharing the values' storage, keys in the given order.
Ref tensor_dict(std::vector<std::pair<std::string, DynamicTensor>> values);

// The class of the data-parallel value-and-gradient callables, created on first use.
PyTypeObject* data_parallel_function_class();

}  // namespace morvex::py
