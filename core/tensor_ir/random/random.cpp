/*
 * Draws keys and samples from the SplitMix64 stream of `KeyStream`. Each sampler checks its
 * arguments first, then gets the element count from `storage_count`. It then fills a float64
 * vector through `interrupt::checked_blocks`, taking stream outputs strictly in element order, so
 * a result depends only on the key and the arguments.
 */
#include "tensor_ir/random/random.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "support/allocation_failure.hpp"
#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::random {
namespace {

// 2^-53, the weight of the lowest of the 53 bits kept from an output.
constexpr double kUnitWeight = 0x1p-53;
// 2 pi rounded to float64.
constexpr double kTwoPi = 6.283185307179586;

// The least and greatest values of the result dtype inside [minval, maxval).
struct ClampBounds {
  double lo;
  double hi;
};

// Float64 keeps minval and takes the double just below maxval as the upper bound. For float32,
// both bounds are rounded and then stepped inward. For example, maxval 1.0 rounds to 1.0f, which
// is not below 1.0, so hi becomes 1 - 2^-24. The call fails when the interval holds no float32.
// For example, with minval 1 + 1e-10 and maxval 1 + 2e-10, lo steps up to 1 + 2^-23 while hi stays
// 1.0f.
Result<ClampBounds> clamp_bounds(TensorDType dtype, double minval, double maxval) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (dtype == TensorDType::F64) return ClampBounds{minval, std::nextafter(maxval, -kInf)};
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  // Bounds beyond the float32 range round to infinities and step to the extreme finite
  // values.
  float lo = round_to_f32(minval);
  if (static_cast<double>(lo) < minval) lo = std::nextafter(lo, kInfF);
  float hi = round_to_f32(maxval);
  if (!(static_cast<double>(hi) < maxval)) hi = std::nextafter(hi, -kInfF);
  if (lo > hi) return fail(format("no float32 value lies in [{}, {})", minval, maxval));
  return ClampBounds{lo, hi};
}

}  // namespace

Result<std::vector<std::uint64_t>> split_key(std::uint64_t key, std::size_t count) {
  // The count is also checked as a one-axis shape, so an oversized count fails before any
  // allocation.
  if (count == 0) return fail("split_key count must be positive");
  MORVEX_TRY(storage_count(Shape{count}));
  std::vector<std::uint64_t> keys;
  try {
    keys.resize(count);
  } catch (const std::bad_alloc&) {
    // An out-of-memory error surfaces as `AllocationFailure`, carrying the count.
    throw AllocationFailure(format("out of memory: cannot allocate {} keys", count));
  }
  KeyStream stream(key);
  // Blocks run in order on one stream, so key i is output i + 1 and a smaller count gives a prefix
  // of the keys.
  interrupt::checked_blocks(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keys[i] = stream.next();
  });
  return keys;
}

std::uint64_t fold_in_key(std::uint64_t key, std::uint64_t data) {
  return KeyStream(key ^ KeyStream(data).next()).next();
}

// Shifting right by 11 keeps the top 53 bits as an integer k. The largest result, (2^53 - 1) *
// 2^-53, stays below 1.
double half_open_unit(std::uint64_t output) { return static_cast<double>(output >> 11) * kUnitWeight; }

// The smallest result is 2^-54. The largest k, 2^53 - 1, plus 0.5 rounds to 2^53 in double, so the
// top value is exactly 1.
double open_unit(std::uint64_t output) { return (static_cast<double>(output >> 11) + 0.5) * kUnitWeight; }

Result<DynamicTensor> uniform(Shape shape, std::uint64_t key, std::optional<TensorDType> dtype, double minval,
                              double maxval) {
  const double width = maxval - minval;
  // The width is computed first, so NaN bounds, infinite bounds and finite bounds whose difference
  // overflows are all rejected. For example, -1e308 and 1e308 overflow to an infinite width.
  if (!std::isfinite(width) || !(minval < maxval)) {
    return fail(format("random_uniform requires finite minval < maxval, got [{}, {})", minval, maxval));
  }
  const TensorDType out = dtype.value_or(TensorDType::F64);
  if (!is_float(out)) return fail("random_uniform requires a floating-point dtype");
  const ClampBounds bounds = MORVEX_TRY(clamp_bounds(out, minval, maxval));
  const std::size_t count = MORVEX_TRY(storage_count(shape));
  std::vector<double> values;
  reserve_values(values, count, TensorDType::F64);
  KeyStream stream(key);
  // Block by block, so that a stop request is seen while the memory is first touched too.
  interrupt::checked_blocks(count, [&](std::size_t begin, std::size_t end) {
    // The vector grows only as each block is written, so the memory is touched block by block.
    values.resize(end);
    double* const data = values.data();
    for (std::size_t i = begin; i < end; ++i) {
      double x = half_open_unit(stream.next()) * width + minval;
      // Rounding to float32 can land on maxval or below minval. The clamps that follow pull it
      // back to the bounds from `clamp_bounds`.
      if (out == TensorDType::F32) x = round_to_f32(x);
      if (x < bounds.lo) x = bounds.lo;
      if (x > bounds.hi) x = bounds.hi;
      data[i] = x;
    }
  });
  // Every value already is a value of the dtype, so the conversion is exact.
  return DynamicTensor::from_storage(std::move(shape), HostTensorStorage::from_f64(std::move(values), out));
}

Result<DynamicTensor> normal(Shape shape, std::uint64_t key, double mean, double stddev) {
  if (!std::isfinite(mean) || !std::isfinite(stddev) || stddev < 0.0) {
    return fail("random_normal mean must be finite and stddev must be finite and non-negative");
  }
  const std::size_t count = MORVEX_TRY(storage_count(shape));
  std::vector<double> values;
  reserve_values(values, count, TensorDType::F64);
  KeyStream stream(key);
  interrupt::checked_blocks(count, [&](std::size_t begin, std::size_t end) {
    values.resize(end);
    double* const data = values.data();
    for (std::size_t i = begin; i < end; ++i) {
      // Each element takes two outputs, so element i reads outputs 2i + 1 and 2i + 2.
      const double u1 = open_unit(stream.next());
      const double u2 = open_unit(stream.next());
      // Because u1 lies in (0, 1], log(u1) is at most 0 and finite, so the radius is real and
      // finite. u1 = 1 gives radius 0.
      const double radius = std::sqrt(std::log(u1) * -2.0);
      const double angle = u2 * kTwoPi;
      data[i] = ((std::cos(angle) * radius) * stddev) + mean;
    }
  });
  return DynamicTensor::make(std::move(shape), std::move(values));
}

Result<DynamicTensor> glorot_normal(Shape shape, std::uint64_t key) {
  if (shape.size() != 2) return fail(format("glorot_normal requires a rank-2 shape, got {}", shape));
  std::size_t fan_sum = 0;
  // The builtin reports an overflowing sum instead of wrapping modulo 2^64.
  if (__builtin_add_overflow(shape[0], shape[1], &fan_sum)) {
    return fail("glorot_normal fan sum overflows usize");
  }
  const double stddev = std::sqrt(2.0 / static_cast<double>(fan_sum));
  return normal(std::move(shape), key, 0.0, stddev);
}

}  // namespace morvex::random
