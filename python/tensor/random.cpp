// Random keys and sampling on `Tensor`: thin wrappers over the core's SplitMix64 keys
// and samplers. Keys are Python ints in [0, 2^64 - 1]; there is no generator state.
#include <cstdint>
#include <optional>

#include "python/binding/convert.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "tensor_ir/random/random.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// Drawing and converting many elements is long work: Ctrl-C stops it, and the samples are
// drawn without the interpreter lock, so other threads run meanwhile.
bool long_work(std::size_t count) { return count >= kInterruptibleElements; }
// A shape whose element count cannot be formed counts as zero, so it is treated as short work: no
// interrupt scope, and the lock stays held.
bool long_work(const Shape& shape) { return long_work(element_count(shape).value_or(0)); }

Result<Ref> split_key(std::uint64_t key, std::size_t count) {
  const InterruptScope interruptible(long_work(count));
  // A failure of the core split is returned at once through `MORVEX_TRY`; on success the keys
  // become a Python list of ints.
  const std::vector<std::uint64_t> keys = MORVEX_TRY(random::split_key(key, count));
  return to_int_list(keys);
}

// No failure path: every pair of 64-bit inputs gives a key.
Ref fold_in_key(std::uint64_t key, std::uint64_t data) { return to_int(random::fold_in_key(key, data)); }

Result<Ref> random_uniform(Shape shape, std::uint64_t key, std::optional<double> minval,
                           std::optional<double> maxval, std::optional<TensorDType> dtype) {
  // Computed once so that the interrupt scope and the lock release below agree on whether this
  // draw is long.
  const bool long_draw = long_work(shape);
  const InterruptScope interruptible(long_draw);
  // The lambda runs before `without_gil` returns, so capturing by reference is sound, and `shape`
  // is moved only inside it; the host result becomes a non-weak `Tensor` sharing its storage.
  return make_tensor(PyTensor::from_dynamic(MORVEX_TRY(without_gil(
      [&] {
        // An absent bound takes the same value as the signature default (0.0 or 1.0); an absent
        // dtype is passed on unset for the core sampler to choose.
        return random::uniform(std::move(shape), key, dtype, minval.value_or(0.0), maxval.value_or(1.0));
      },
      long_draw))));
}

// Same flow as `random_uniform`, with mean 0.0 and standard deviation 1.0 when omitted.
Result<Ref> random_normal(Shape shape, std::uint64_t key, std::optional<double> mean,
                          std::optional<double> stddev) {
  const bool long_draw = long_work(shape);
  const InterruptScope interruptible(long_draw);
  return make_tensor(PyTensor::from_dynamic(MORVEX_TRY(without_gil(
      [&] { return random::normal(std::move(shape), key, mean.value_or(0.0), stddev.value_or(1.0)); },
      long_draw))));
}

// Same flow with no scalar parameters: the core derives the scale from `shape` alone.
Result<Ref> glorot_normal(Shape shape, std::uint64_t key) {
  const bool long_draw = long_work(shape);
  const InterruptScope interruptible(long_draw);
  return make_tensor(PyTensor::from_dynamic(
      MORVEX_TRY(without_gil([&] { return random::glorot_normal(std::move(shape), key); }, long_draw))));
}

constexpr auto kSplitKey = function<&split_key>("split_key", {{"key"}, {"count"}}, "");
constexpr auto kFoldInKey =
    function<&fold_in_key>("fold_in_key", {{"key"}, {"data"}},
                           "A key derived from `key` and the integer `data` by SplitMix64 mixing,\n"
                           "distinct from the keys `split_key(key, count)` returns.");
// The defaults here are only the text shown in the signature; the body applies the same values
// itself through `value_or`.
constexpr auto kRandomUniform = function<&random_uniform>(
    "random_uniform", {{"shape"}, {"key"}, {"minval", "0.0"}, {"maxval", "1.0"}, {"dtype", "None"}},
    "Uniform samples of `dtype` (default `float64`) in `[minval, maxval)`\n"
    "from the SplitMix64 stream seeded by `key`, one stream output per\n"
    "element: its top 53 bits give `k * 2^-53` in `[0, 1)`, scaled to the\n"
    "interval. Rounding the scaled value, or narrowing it to `float32`,\n"
    "can land on `maxval` (or below `minval`), so each sample is clamped\n"
    "to the representable values of `dtype` inside the interval.");
constexpr auto kRandomNormal =
    function<&random_normal>("random_normal", {{"shape"}, {"key"}, {"mean", "0.0"}, {"stddev", "1.0"}}, "");
constexpr auto kGlorotNormal = function<&glorot_normal>("glorot_normal", {{"shape"}, {"key"}}, "");

}  // namespace

// Registered as static methods, so Python calls them on the class with no tensor receiver.
std::vector<PyMethodDef> random_methods() {
  return {static_method_def<kSplitKey>(), static_method_def<kFoldInKey>(),
          static_method_def<kRandomUniform>(), static_method_def<kRandomNormal>(),
          static_method_def<kGlorotNormal>()};
}

}  // namespace morvex::py
