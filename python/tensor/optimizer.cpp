// Host optimizer steps for one parameter tensor: plain SGD and Adam/AdamW. Both read
// every element as float64, compute in float64 and round the parameter once, at the
// end, to its own dtype; the inputs are only read and the results own new storage.
// Adam applies the element formula it shares with the device optimizer.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/optimizer/adam_element.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;
using device_optimizer::AdamCoefficients;

// An update of many elements is long work: it runs without the interpreter lock, so other
// threads run meanwhile, and Ctrl-C stops it. The tensors are immutable and held by the
// caller for the call, so their storages are read in place.
bool long_work(const PyTensor& parameter) { return parameter.storage.size() >= kInterruptibleElements; }

// A float64 result of the parameter's shape, stored in `dtype` (rounded once).
PyTensor updated(const Shape& shape, std::vector<double> values, TensorDType dtype) {
  return PyTensor{HostTensorStorage::from_f64(std::move(values), dtype), shape, false, dtype};
}

// out[i] = p[i] - g[i] * rate.
void sgd_elements(std::span<double> out, std::span<const double> p, std::span<const double> g, double rate) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i] - (g[i] * rate);
}

Result<Ref> sgd_update(const TensorObject& self, PyTensor gradient, double rate) {
  const PyTensor& parameter = self.value;
  if (parameter.dtype == TensorDType::Bool || gradient.dtype == TensorDType::Bool) {
    return fail(graph_messages::bool_operand("sgd"));
  }
  if (gradient.shape != parameter.shape) return fail("gradient shape does not match parameter");
  const bool long_update = long_work(parameter);
  const InterruptScope interruptible(long_update);
  std::vector<double> values = without_gil(
      [&] {
        const MaybeOwned<double> p = parameter.storage.to_f64();
        const MaybeOwned<double> g = gradient.storage.to_f64();
        std::vector<double> out = values_for_overwrite<double>(p.size(), TensorDType::F64);
        interrupt::checked_blocks(out.size(), [&](std::size_t begin, std::size_t end) {
          sgd_elements(std::span(out).subspan(begin, end - begin), p.span().subspan(begin, end - begin),
                       g.span().subspan(begin, end - begin), rate);
        });
        return out;
      },
      long_update);
  return make_tensor(updated(parameter.shape, std::move(values), parameter.dtype));
}

constexpr const char* kNotFloating = "Adam update requires floating-point Tensors";
constexpr const char* kShapes = "Adam update shapes must match parameter shape";

// The gradient and moment checks, in argument order, each dtype before its shape.
Result<void, Failure> check_adam_operand(const PyTensor& parameter, const PyTensor& operand) {
  if (operand.dtype == TensorDType::Bool) return fail(type_error(kNotFloating));
  if (operand.shape != parameter.shape) return fail(kShapes);
  return {};
}

Result<Ref, Failure> adam_update(const TensorObject& self, PyTensor gradient, PyTensor first, PyTensor second,
                                 std::array<double, 6> hyperparameters, std::optional<double> weight_decay) {
  const PyTensor& parameter = self.value;
  if (parameter.dtype == TensorDType::Bool) return fail(type_error(kNotFloating));
  for (const PyTensor* operand : {&gradient, &first, &second}) {
    MORVEX_TRY(check_adam_operand(parameter, *operand));
  }
  const auto [learning_rate, beta1, beta2, epsilon, correction1, correction2] = hyperparameters;
  if (correction1 == 0.0 || correction2 == 0.0) return fail("division by zero scalar is not supported");
  const AdamCoefficients<double> coefficients{learning_rate, beta1,       beta2,
                                              1.0 - beta1,   1.0 - beta2, epsilon,
                                              correction1,   correction2, weight_decay.value_or(0.0)};
  const bool long_update = long_work(parameter);
  const InterruptScope interruptible(long_update);
  std::vector<double> new_p, new_m, new_v;
  const bool divided_by_zero = without_gil(
      [&] {
        const MaybeOwned<double> p = parameter.storage.to_f64();
        const MaybeOwned<double> g = gradient.storage.to_f64();
        const MaybeOwned<double> m = first.storage.to_f64();
        const MaybeOwned<double> v = second.storage.to_f64();
        for (std::vector<double>* out : {&new_p, &new_m, &new_v})
          reserve_values(*out, p.size(), TensorDType::F64);
        // The flag stays set once an element divides by zero, which fails the update.
        device_optimizer::F64Arith arith;
        interrupt::checked_blocks(p.size(), [&](std::size_t begin, std::size_t end) {
          if (arith.division_by_zero) return;
          for (std::vector<double>* out : {&new_p, &new_m, &new_v}) out->resize(end);
          for (std::size_t i = begin; i < end; ++i) {
            const auto step = device_optimizer::adam_element(arith, coefficients, p[i], g[i], m[i], v[i]);
            new_p[i] = step.parameter;
            new_m[i] = step.first;
            new_v[i] = step.second;
          }
        });
        return arith.division_by_zero;
      },
      long_update);
  if (divided_by_zero) return fail("failed to evaluate tensor /: division by zero is not supported");
  const Shape& shape = parameter.shape;
  Ref result = Ref::checked(PyTuple_New(3));
  PyTuple_SET_ITEM(result.get(), 0, make_tensor(updated(shape, std::move(new_p), parameter.dtype)).release());
  PyTuple_SET_ITEM(result.get(), 1,
                   make_tensor(updated(shape, std::move(new_m), TensorDType::F64)).release());
  PyTuple_SET_ITEM(result.get(), 2,
                   make_tensor(updated(shape, std::move(new_v), TensorDType::F64)).release());
  return result;
}

constexpr auto kSgdUpdate =
    method<&sgd_update>("_sgd_update", {{"gradient"}, {"rate"}},
                        "Pure host SGD leaf update with one final rounding and owned output.");
constexpr auto kAdamUpdate = method<&adam_update>(
    "_adam_update", {{"gradient"}, {"first"}, {"second"}, {"hyperparameters"}, {"weight_decay", "0.0"}},
    "Pure host Adam leaf update with independent parameter and f64 moment\n"
    "buffers. Keep the eager expression's operation order before rounding\n"
    "the parameter once to its original dtype.\n"
    "\n"
    "A nonzero `weight_decay` gives AdamW's decoupled decay: the step becomes\n"
    "`learning_rate * (delta + weight_decay * parameter)`, with the parameter\n"
    "as it was before the update.\n"
    "Zero keeps the Adam expression exactly, including for infinite\n"
    "parameters, where `0 * inf` would otherwise introduce a NaN.");

}  // namespace

std::vector<PyMethodDef> optimizer_methods() { return {method_def<kSgdUpdate>(), method_def<kAdamUpdate>()}; }

}  // namespace morvex::py
