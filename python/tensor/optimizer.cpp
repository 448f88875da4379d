// Host optimizer steps for one parameter tensor: plain SGD and Adam/AdamW. Both read
// every element as float64, compute in float64 and round the parameter once, at the
// end, to its own dtype; the inputs are only read and the results own new storage.
// Adam applies the element formula it shares with the device optimizer.
//
// Beside them the class the CPU trainer keeps Adam's moments of a parameter in
// (`_HostAdamMoments`), whose step writes the moments in place.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <thread>
#include <utility>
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
#include "tensor_ir/optimizer/host_adam.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;
using device_optimizer::adam_run;
using device_optimizer::AdamCoefficients;
using device_optimizer::AdamRun;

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

// The step's coefficients, once neither bias correction is zero.
Result<AdamCoefficients<double>, Failure> adam_coefficients(std::array<double, 6> hyperparameters,
                                                            double weight_decay) {
  const auto [learning_rate, beta1, beta2, epsilon, correction1, correction2] = hyperparameters;
  if (correction1 == 0.0 || correction2 == 0.0) return fail("division by zero scalar is not supported");
  return AdamCoefficients<double>{learning_rate, beta1,       beta2,       1.0 - beta1, 1.0 - beta2,
                                  epsilon,       correction1, correction2, weight_decay};
}

// A result of `count` elements for `adam_pieces` to write: a freed block with its old
// contents when the cache holds one, else an empty vector with room for them.
std::vector<double> adam_result(std::size_t count) {
  std::vector<double> out = host_blocks::take_for_overwrite<double>(count);
  if (out.size() != count) reserve_values(out, count, TensorDType::F64);
  return out;
}

// Elements [begin, end) of `whole`, `kGrowthBlock` at a time: each result of `grown` that
// is shorter than a piece grows to its end just before it is written, so its zeros stay in
// the first-level cache instead of taking a pass of their own over memory. Stops after
// the piece in which a divisor was zero; whether one was.
bool adam_pieces(const AdamRun& whole, std::size_t begin, std::size_t end,
                 std::initializer_list<std::vector<double>*> grown) {
  for (std::size_t at = begin; at < end; at += kGrowthBlock) {
    const std::size_t stop = std::min(end, at + kGrowthBlock);
    for (std::vector<double>* out : grown) {
      if (out->size() < stop) out->resize(stop);
    }
    if (adam_run(whole.subspan(at, stop))) return true;
  }
  return false;
}

Result<Ref, Failure> adam_update(const TensorObject& self, PyTensor gradient, PyTensor first, PyTensor second,
                                 std::array<double, 6> hyperparameters, std::optional<double> weight_decay) {
  const PyTensor& parameter = self.value;
  if (parameter.dtype == TensorDType::Bool) return fail(type_error(kNotFloating));
  for (const PyTensor* operand : {&gradient, &first, &second}) {
    MORVEX_TRY(check_adam_operand(parameter, *operand));
  }
  const AdamCoefficients<double> coefficients =
      MORVEX_TRY(adam_coefficients(hyperparameters, weight_decay.value_or(0.0)));
  const bool long_update = long_work(parameter);
  const InterruptScope interruptible(long_update);
  std::vector<double> new_p, new_m, new_v;
  const bool divided_by_zero = without_gil(
      [&] {
        const MaybeOwned<double> p = parameter.storage.to_f64();
        const MaybeOwned<double> g = gradient.storage.to_f64();
        const MaybeOwned<double> m = first.storage.to_f64();
        const MaybeOwned<double> v = second.storage.to_f64();
        // Every element of the results is written below, so a freed block serves one with
        // its old contents; the others grow as they are written.
        const std::size_t count = p.size();
        for (std::vector<double>* out : {&new_p, &new_m, &new_v}) *out = adam_result(count);
        const AdamRun whole{std::span(new_p.data(), count),
                            std::span(new_m.data(), count),
                            std::span(new_v.data(), count),
                            p.span(),
                            g.span(),
                            m.span(),
                            v.span(),
                            coefficients};
        // Once an element divides by zero, which fails the update, the rest is skipped.
        bool divided = false;
        interrupt::checked_blocks(count, [&](std::size_t begin, std::size_t end) {
          divided = divided || adam_pieces(whole, begin, end, {&new_p, &new_m, &new_v});
        });
        return divided;  // when set, the results, cut short, are dropped unread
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

// ---- the CPU trainer's Adam moments ----------------------------------------------------------
// Adam's two moments of one parameter of the CPU trainer, in float64. No Python object
// shows them: the trainer holds the object alone, so each step writes the new moments over
// the old ones in place (each element is read before it is written) instead of making two
// new values. The step then needs one new block, the parameter's, like SGD's: the cache of
// freed blocks keeps one block below 32 MiB, so two of three new values would come from the
// C library, often as memory mapped and faulted in anew on every step.
struct HostAdamMoments {
  // Empty before the first step, which starts both from zeros.
  std::vector<double> first, second;
  // Whether a thread writes them now (without the interpreter lock), and the process it
  // runs in; both are read and set with the lock held. A child forked meanwhile has no
  // such thread and does not wait for it.
  bool stepping = false;
  pid_t stepper = 0;
};
using MomentsObject = Native<HostAdamMoments>;

Ref moments_new(PyTypeObject* type) { return make_native(type, HostAdamMoments{}); }
constexpr auto kMomentsNew = constructor<&moments_new>("_HostAdamMoments", {});

// Waits, without the interpreter lock, while another thread of this process steps the same
// moments, then marks them as stepped by the caller until the guard ends.
class SteppingMoments {
 public:
  explicit SteppingMoments(HostAdamMoments& moments) : moments_(moments) {
    const pid_t process = ::getpid();
    while (moments.stepping && moments.stepper == process) {
      without_gil([] { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
    }
    moments.stepping = true;
    moments.stepper = process;
  }
  ~SteppingMoments() { moments_.stepping = false; }
  SteppingMoments(const SteppingMoments&) = delete;
  SteppingMoments& operator=(const SteppingMoments&) = delete;

 private:
  HostAdamMoments& moments_;
};

// One Adam step of `parameters[name]` with these moments: the new parameter replaces the
// entry before the call returns. The update runs to its end once it has begun: a stop
// between pieces would leave the moments partly stepped. It is not armed for Ctrl-C, so
// the interpreter raises KeyboardInterrupt as the call returns, when the parameter and its
// moments are stepped together.
Result<Ref, Failure> step_moments(MomentsObject& self, PyObject* parameters, PyObject* name,
                                  PyTensor gradient, std::array<double, 6> hyperparameters,
                                  double weight_decay) {
  if (!PyDict_Check(parameters)) return fail(type_error("_HostAdamMoments.step parameters must be a dict"));
  PyObject* const entry = PyDict_GetItemWithError(parameters, name);
  if (entry == nullptr && PyErr_Occurred()) throw PythonError{};
  const PyTensor* const found = entry == nullptr ? nullptr : as_tensor(entry);
  if (found == nullptr) return fail(type_error("_HostAdamMoments.step parameters[name] must be a Tensor"));
  const PyTensor parameter = *found;  // shares the storage for the call
  if (parameter.dtype == TensorDType::Bool) return fail(type_error(kNotFloating));
  MORVEX_TRY(check_adam_operand(parameter, gradient));
  const AdamCoefficients<double> coefficients = MORVEX_TRY(adam_coefficients(hyperparameters, weight_decay));
  // With a positive epsilon no divisor sqrt(second / correction2) + epsilon is zero, so
  // the update cannot fail once it writes the moments.
  if (!(coefficients.epsilon > 0.0)) return fail("_HostAdamMoments.step epsilon must be positive");
  HostAdamMoments& moments = self.value;
  const SteppingMoments stepping(moments);
  const std::size_t count = parameter.storage.size();
  const bool long_step = long_work(parameter);
  if (moments.first.empty()) {
    // Set with the interpreter lock held, which a fork waits for: a child never finds
    // them half assigned.
    auto zeros = without_gil(
        [&] {
          return std::pair(allocate_values<double>(count, TensorDType::F64),
                           allocate_values<double>(count, TensorDType::F64));
        },
        long_step);
    moments.first = std::move(zeros.first);
    moments.second = std::move(zeros.second);
  }
  if (moments.first.size() != count) return fail(kShapes);
  std::vector<double> new_p = without_gil(
      [&] {
        const MaybeOwned<double> p = parameter.storage.to_f64();
        const MaybeOwned<double> g = gradient.storage.to_f64();
        std::vector<double> out = adam_result(count);
        const AdamRun whole{std::span(out.data(), count),
                            std::span(moments.first),
                            std::span(moments.second),
                            p.span(),
                            g.span(),
                            std::span(moments.first),
                            std::span(moments.second),
                            coefficients};
        const bool divided = adam_pieces(whole, 0, count, {&out});
        MORVEX_ASSERT(!divided, "an Adam divisor with a positive epsilon was zero");
        return out;
      },
      long_step);
  Ref updated_parameter = make_tensor(updated(parameter.shape, std::move(new_p), parameter.dtype));
  if (PyDict_SetItem(parameters, name, updated_parameter.get()) < 0) throw PythonError{};
  return Ref::borrow(Py_None);
}
constexpr auto kMomentsStep = method<&step_moments>(
    "step", {{"parameters"}, {"name"}, {"gradient"}, {"hyperparameters"}, {"weight_decay"}},
    "Replaces the Tensor `parameters[name]` by its Adam step for `gradient`, as\n"
    "`Tensor._adam_update` computes it with these moments, which the step writes in\n"
    "place (both zero before the first step). Private.");

TypeDefinition define_host_adam_moments() {
  return {.name = "morvex._morvex._HostAdamMoments",
          .doc =
              "Adam's float64 moments of one parameter of the CPU trainer, which no\n"
              "other object shows. Private.",
          .basicsize = sizeof(MomentsObject),
          .constructor = constructor_of<kMomentsNew>(),
          .methods = {method_def<kMomentsStep>()},
          .slots = {native_dealloc<HostAdamMoments>()}};
}
LazyType host_adam_moments_type(&define_host_adam_moments);

}  // namespace

PyTypeObject* host_adam_moments_class() { return host_adam_moments_type.get(); }

std::vector<PyMethodDef> optimizer_methods() { return {method_def<kSgdUpdate>(), method_def<kAdamUpdate>()}; }

}  // namespace morvex::py
