// What the package's CPU trainer takes from the extension beside the host updates of
// `Tensor`: the settings checks of the device trainer entries, with their messages and
// order, and the clip factor of the global gradient norm as the device computes it, so
// that the host and the device trainers refuse the same settings with the same texts and
// clip by the same formula; and the class of its Adam moments, defined beside the Adam
// update (python/tensor/optimizer.cpp).
#include <span>
#include <vector>

#include "python/binding/function.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/registration.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "support/format.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/optimizer/global_norm.hpp"
#include "training_parts.hpp"

namespace morvex::py {

Result<device_optimizer::DeviceOptimizerConfig> trainer_settings(std::string_view optimizer, double learning_rate,
                                                                 double beta1, double beta2, double epsilon,
                                                                 double weight_decay, std::optional<double> clip_norm,
                                                                 const std::optional<std::string>& precision) {
  device_optimizer::DeviceOptimizerConfig config = MORVEX_TRY(device_optimizer::trainer_optimizer_config(
      optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm));
  if (precision && *precision != "float64")
    return fail(format("precision must be None or \"float64\", got {}", quoted_name(*precision)));
  return config;
}

namespace {

Result<Ref> check_trainer_settings(std::string optimizer, double learning_rate, double beta1, double beta2,
                                   double epsilon, double weight_decay, Nullable<double> clip_norm,
                                   Nullable<std::string> precision) {
  MORVEX_TRY(trainer_settings(optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm.value,
                              precision.value));
  return Ref::borrow(Py_None);
}
constexpr auto kTrainerSettings = function<&check_trainer_settings>(
    "_trainer_settings",
    {{"optimizer"}, {"learning_rate"}, {"beta1"}, {"beta2"}, {"epsilon"}, {"weight_decay"}, {"clip_norm"},
     {"precision"}},
    "Checks the settings of `morvex.optim.Trainer` as the device trainer entries do,\n"
    "in their order and with their messages (`ValueError`). Private.");

// Each gradient element multiplied in float64 by the factor and rounded once to its
// dtype, as the device's update kernels read a clipped gradient. Many elements make it long
// work: it runs without the interpreter lock (the tensors are immutable and held for the
// call), and Ctrl-C stops it.
Result<Ref> clip_by_global_norm(std::vector<PyTensor> gradients, double clip_norm) {
  std::size_t count = 0;
  for (const PyTensor& gradient : gradients) count += gradient.storage.size();
  const bool long_clip = count >= kInterruptibleElements;
  const InterruptScope interruptible(long_clip);
  std::vector<std::vector<double>> scaled = without_gil(
      [&] {
        std::vector<MaybeOwned<double>> values;
        values.reserve(gradients.size());
        for (const PyTensor& gradient : gradients) values.push_back(gradient.storage.to_f64());
        std::vector<std::span<const double>> spans;
        spans.reserve(values.size());
        for (const MaybeOwned<double>& elements : values) spans.push_back(elements.span());
        const double factor = device_optimizer::clip_factor(spans, clip_norm);
        std::vector<std::vector<double>> out;
        out.reserve(spans.size());
        for (const std::span<const double> elements : spans) {
          out.push_back(grown_values<double>(elements.size(), TensorDType::F64,
                                             [&](double* into, std::size_t at, std::size_t len) {
                                               for (std::size_t i = 0; i < len; ++i)
                                                 into[i] = elements[at + i] * factor;
                                             }));
        }
        return out;
      },
      long_clip);
  Ref clipped = Ref::checked(PyList_New(static_cast<Py_ssize_t>(gradients.size())));
  for (std::size_t k = 0; k < gradients.size(); ++k) {
    const PyTensor& gradient = gradients[k];
    PyTensor result{HostTensorStorage::from_f64(std::move(scaled[k]), gradient.dtype), gradient.shape, false,
                    gradient.dtype};
    PyList_SET_ITEM(clipped.get(), static_cast<Py_ssize_t>(k), make_tensor(std::move(result)).release());
  }
  return clipped;
}
constexpr auto kClipByGlobalNorm = function<&clip_by_global_norm>(
    "_clip_by_global_norm", {{"gradients"}, {"clip_norm"}},
    "The gradients (a sequence of `Tensor`, in the device trainer's name order) clipped\n"
    "together to the global norm `clip_norm` with the device's factor: unchanged at or\n"
    "below the bound, NaN when the norm is not finite. Private.");

}  // namespace

void add_host_trainer_entries(PyObject* module) {
  set_attribute(module, "_trainer_settings", builtin_function<kTrainerSettings>(module));
  set_attribute(module, "_clip_by_global_norm", builtin_function<kClipByGlobalNorm>(module));
  set_attribute(module, "_HostAdamMoments",
                Ref::borrow(reinterpret_cast<PyObject*>(host_adam_moments_class())));
}

}  // namespace morvex::py
