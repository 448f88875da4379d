// Host optimizer steps for one parameter tensor: plain SGD and Adam/AdamW. Both read
// every element as float64, compute in float64 and round the parameter once, at the
// end, to its own dtype; the inputs are only read and the results own new storage.
// Adam applies the element formula it shares with the device optimizer.
#include <array>
#include <optional>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "support/interrupt.hpp"
#include "support/isa.hpp"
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

// The Adam step of a run of elements: its outputs, its inputs and the coefficients.
struct AdamRun {
  std::span<double> parameter, first, second;
  std::span<const double> old_parameter, gradient, old_first, old_second;
  const AdamCoefficients<double>& coefficients;

  AdamRun subspan(std::size_t begin, std::size_t end) const {
    const std::size_t count = end - begin;
    return {parameter.subspan(begin, count),     first.subspan(begin, count),
            second.subspan(begin, count),        old_parameter.subspan(begin, count),
            gradient.subspan(begin, count),      old_first.subspan(begin, count),
            old_second.subspan(begin, count),    coefficients};
  }
};

// The shared element formula, one element at a time; whether a divisor was zero.
bool adam_elements(const AdamRun& run) {
  device_optimizer::F64Arith arith;
  for (std::size_t i = 0; i < run.parameter.size(); ++i) {
    const auto step = device_optimizer::adam_element(arith, run.coefficients, run.old_parameter[i],
                                                     run.gradient[i], run.old_first[i], run.old_second[i]);
    run.parameter[i] = step.parameter;
    run.first[i] = step.first;
    run.second[i] = step.second;
  }
  return arith.division_by_zero;
}

#if defined(__x86_64__)
// The same formula four elements at a time: the same IEEE operations in the same order and
// grouping (no contraction: this variant has no FMA), so the same bits; the elements past
// the last whole four go through `adam_elements`. A division, vectorised, no longer waits
// for the one before, which makes the step several times faster than the element loop,
// where each element's three divisions and square root run one after another. Only the
// divisor sqrt(second / correction2) + epsilon can be zero: the corrections are checked.
__attribute__((target("avx2"))) bool adam_elements_avx2(const AdamRun& run) {
  const AdamCoefficients<double>& c = run.coefficients;
  const __m256d beta1 = _mm256_set1_pd(c.beta1), beta2 = _mm256_set1_pd(c.beta2);
  const __m256d one_minus_beta1 = _mm256_set1_pd(c.one_minus_beta1);
  const __m256d one_minus_beta2 = _mm256_set1_pd(c.one_minus_beta2);
  const __m256d correction1 = _mm256_set1_pd(c.correction1), correction2 = _mm256_set1_pd(c.correction2);
  const __m256d epsilon = _mm256_set1_pd(c.epsilon), learning_rate = _mm256_set1_pd(c.learning_rate);
  const __m256d decay = _mm256_set1_pd(c.weight_decay), zero = _mm256_setzero_pd();
  const bool decays = c.weight_decay != 0.0;
  __m256d zero_divisors = zero;
  const std::size_t count = run.parameter.size(), whole = count - count % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const __m256d p = _mm256_loadu_pd(&run.old_parameter[i]), g = _mm256_loadu_pd(&run.gradient[i]);
    const __m256d m = _mm256_loadu_pd(&run.old_first[i]), v = _mm256_loadu_pd(&run.old_second[i]);
    const __m256d first = _mm256_add_pd(_mm256_mul_pd(m, beta1), _mm256_mul_pd(g, one_minus_beta1));
    const __m256d second =
        _mm256_add_pd(_mm256_mul_pd(v, beta2), _mm256_mul_pd(_mm256_mul_pd(g, g), one_minus_beta2));
    const __m256d divisor = _mm256_add_pd(_mm256_sqrt_pd(_mm256_div_pd(second, correction2)), epsilon);
    zero_divisors = _mm256_or_pd(zero_divisors, _mm256_cmp_pd(divisor, zero, _CMP_EQ_OQ));
    __m256d delta = _mm256_div_pd(_mm256_div_pd(first, correction1), divisor);
    if (decays) delta = _mm256_add_pd(delta, _mm256_mul_pd(decay, p));
    _mm256_storeu_pd(&run.parameter[i], _mm256_sub_pd(p, _mm256_mul_pd(delta, learning_rate)));
    _mm256_storeu_pd(&run.first[i], first);
    _mm256_storeu_pd(&run.second[i], second);
  }
  const bool divided_by_zero = _mm256_movemask_pd(zero_divisors) != 0;
  return adam_elements(run.subspan(whole, count)) || divided_by_zero;
}
#endif

// The widest variant this processor runs.
bool adam_run(const AdamRun& run) {
#if defined(__x86_64__)
  if (simd::best_isa(simd::Isa::Avx2) == simd::Isa::Avx2) return adam_elements_avx2(run);
#endif
  return adam_elements(run);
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
        // Every element of the results is written below, so a freed block serves one with
        // its old contents. A result no block serves grows a few kilobytes ahead of the
        // writes: its zeros stay in the first-level cache instead of taking a pass of their
        // own over memory.
        const std::size_t count = p.size();
        for (std::vector<double>* out : {&new_p, &new_m, &new_v}) {
          *out = host_blocks::take_for_overwrite<double>(count);
          if (out->size() != count) reserve_values(*out, count, TensorDType::F64);
        }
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
          for (std::size_t at = begin; at < end && !divided; at += kGrowthBlock) {
            const std::size_t stop = std::min(end, at + kGrowthBlock);
            for (std::vector<double>* out : {&new_p, &new_m, &new_v}) {
              if (out->size() < stop) out->resize(stop);
            }
            divided = adam_run(whole.subspan(at, stop));
          }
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

}  // namespace

std::vector<PyMethodDef> optimizer_methods() { return {method_def<kSgdUpdate>(), method_def<kAdamUpdate>()}; }

}  // namespace morvex::py
