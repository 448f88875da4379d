// The creation functions of `Tensor`: fresh float64 tensors made on the host, never
// weak, with no trace or evaluator involved.
#include <algorithm>
#include <cmath>
#include <optional>

#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/type.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// Whether a new tensor of `count` elements is long work: Ctrl-C stops it, and it is made
// without the interpreter lock, so other threads run meanwhile.
bool long_work(std::size_t count) { return count >= kInterruptibleElements; }

Result<Ref> full(Shape shape, double value) {
  const bool long_fill = long_work(element_count(shape).value_or(0));
  const InterruptScope interruptible(long_fill);
  PyTensor filled =
      MORVEX_TRY(without_gil([&] { return PyTensor::full(std::move(shape), value); }, long_fill));
  return make_tensor(std::move(filled));
}

Result<Ref> zeros(Shape shape) { return full(std::move(shape), 0.0); }

Result<Ref> ones(Shape shape) { return full(std::move(shape), 1.0); }

Result<Ref> eye(std::size_t rows, std::optional<std::size_t> cols_argument) {
  const std::size_t cols = cols_argument.value_or(rows);
  if (rows == 0) return fail("eye rows must be positive");
  if (cols == 0) return fail("eye cols must be positive");
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) return fail("eye element count overflows usize");
  // Sizes that no storage can hold are refused before anything is allocated.
  MORVEX_TRY(storage_count(Shape{rows, cols}));
  const bool long_fill = long_work(count);
  const InterruptScope interruptible(long_fill);
  std::vector<double> values = without_gil(
      [&] {
        std::vector<double> zeros = allocate_values<double>(count, TensorDType::F64);
        for (std::size_t i = 0; i < std::min(rows, cols); ++i) zeros[i * (cols + 1)] = 1.0;
        return zeros;
      },
      long_fill);
  return make_tensor(MORVEX_TRY(PyTensor::from_shape_data({rows, cols}, std::move(values))));
}

// The values of a running sum from `start` by `step` while it stays before `stop`.
// Rounding of the sum decides the exact count, so it is not computed ahead; but the
// count the span asks for, (stop - start) / step, is within a small factor of it (each
// rounded step moves by at least half of `step`, or not at all). That estimate is
// checked against the storage limit before anything is allocated, so a range no memory
// can hold is refused at once instead of growing until the allocation fails. A step too
// small to change the running value would never reach `stop`; it is refused when it
// happens, first of all on the first step.
Result<std::vector<double>> running_range(double start, double stop, double step) {
  const auto stalled = [&](double x) {
    return fail(format("arange step {} does not advance the running value {}, so it never reaches stop {}", step,
                       x, stop));
  };
  if (start + step == start) return stalled(start);
  const std::size_t estimate = MORVEX_TRY(storage_count(std::ceil((stop - start) / step)));
  const bool ascending = step > 0.0;
  const bool long_range = long_work(estimate);
  const InterruptScope interruptible(long_range);
  return without_gil(
      [&]() -> Result<std::vector<double>> {
        std::vector<double> values;
        reserve_values(values, estimate + 1, TensorDType::F64);
        double x = start;
        do {
          interrupt::check_every<16>(values.size());
          values.push_back(x);
          const double next = x + step;
          if (next == x) return stalled(x);
          x = next;
        } while (ascending ? x < stop : x > stop);
        return values;
      },
      long_range);
}

Result<Ref> arange(double start, double stop, std::optional<double> step_argument) {
  const double step = step_argument.value_or(1.0);
  if (!std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
    return fail("arange start, stop, and step must be finite");
  }
  if (step == 0.0) return fail("arange step must not be zero");
  if (step > 0.0 ? start >= stop : start <= stop) {
    return fail("arange start, stop, and step do not define a non-empty range");
  }
  std::vector<double> values = MORVEX_TRY(running_range(start, stop, step));
  const std::size_t count = values.size();
  return make_tensor(MORVEX_TRY(PyTensor::from_shape_data({count}, std::move(values))));
}

// Element i is ((i * (stop - start)) / (num - 1)) + start; the last one is not replaced
// by stop.
Result<Ref> linspace(double start, double stop, std::size_t num) {
  if (!std::isfinite(start) || !std::isfinite(stop)) return fail("linspace start and stop must be finite");
  if (num == 0) return fail("linspace num must be positive");
  MORVEX_TRY(storage_count(Shape{num}));
  const bool long_fill = long_work(num);
  const InterruptScope interruptible(long_fill);
  std::vector<double> values = without_gil(
      [&] {
        std::vector<double> out;
        reserve_values(out, num, TensorDType::F64);
        if (num == 1) {
          out.push_back(start);
          return out;
        }
        // Block by block, so that a stop request is seen while the memory is first touched too.
        const double divisor = static_cast<double>(num - 1);
        interrupt::checked_blocks(num, [&out, start, stop, divisor](std::size_t begin, std::size_t end) {
          out.resize(end);
          double* const data = out.data();
          for (std::size_t i = begin; i < end; ++i) {
            data[i] = ((static_cast<double>(i) * (stop - start)) / divisor) + start;
          }
        });
        return out;
      },
      long_fill);
  return make_tensor(MORVEX_TRY(PyTensor::from_shape_data({num}, std::move(values))));
}

constexpr auto kZeros = function<&zeros>("zeros", {{"shape"}}, "");
constexpr auto kOnes = function<&ones>("ones", {{"shape"}}, "");
constexpr auto kFull = function<&full>("full", {{"shape"}, {"value"}}, "");
constexpr auto kEye = function<&eye>("eye", {{"rows"}, {"cols", "None"}}, "");
constexpr auto kArange = function<&arange>("arange", {{"start"}, {"stop"}, {"step", "1.0"}}, "");
constexpr auto kLinspace = function<&linspace>("linspace", {{"start"}, {"stop"}, {"num"}}, "");

}  // namespace

std::vector<PyMethodDef> creation_methods() {
  return {static_method_def<kZeros>(), static_method_def<kOnes>(),   static_method_def<kFull>(),
          static_method_def<kEye>(),   static_method_def<kArange>(), static_method_def<kLinspace>()};
}

}  // namespace morvex::py
