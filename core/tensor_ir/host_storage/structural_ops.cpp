// Reference structural operations on host values: reshape, transpose, slicing along
// one axis, concatenation and the triangular projection.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace {

// An element read as float64 and converted back to its own kind, as a float64 result
// converted to the input's dtype would hold it: float64 unchanged, float32 unchanged
// apart from signalling NaNs coming out quiet, bool bytes as 0 or 1.
double same_kind(double x) { return x; }
float same_kind(float x) { return round_to_f32(read_f64(x)); }
std::uint8_t same_kind(std::uint8_t x) { return to_bool_byte(read_f64(x)); }


}  // namespace

Result<DynamicTensor> DynamicTensor::reshape(Shape new_shape) const {
  const std::size_t count = MORVEX_TRY(element_count(new_shape));
  if (count != storage.size()) {
    return fail(format("cannot reshape tensor with {} elements to shape {}", storage.size(),
                       new_shape));
  }
  return from_storage(std::move(new_shape), storage);
}

Result<DynamicTensor> DynamicTensor::transpose(std::span<const std::size_t> axes) const {
  MORVEX_TRY(validate_permutation(axes, shape.size()));
  host_detail::assert_consistent(*this);
  const std::size_t rank = shape.size();
  const std::vector<std::size_t> in_strides = contiguous_strides(shape);
  Shape out_shape(rank);
  std::vector<OdometerWalk<1>::Offsets> steps(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    out_shape[i] = shape[axes[i]];
    steps[i][0] = in_strides[axes[i]];
  }
  const OdometerWalk<1> walk(out_shape, std::move(steps));
  std::vector<double> values = allocate_values<double>(storage.size(), TensorDType::F64);
  storage.visit([&](auto elements) {
    double* out = values.data();
    walk.run(values.size(), [&](const auto& at) { *out++ = read_f64(elements[at[0]]); });
  });
  return make(std::move(out_shape), std::move(values));
}

Result<DynamicTensor> DynamicTensor::slice_axis(std::size_t axis, std::size_t start,
                                                std::size_t length) const {
  std::size_t end;
  const bool overflows = __builtin_add_overflow(start, length, &end);
  if (axis >= shape.size() || overflows || end > shape[axis]) {
    // On overflow `end` holds the sum modulo 2^64, which is what the message shows.
    return fail(format("invalid slice [{}..{}) on axis {} for shape {}", start, end, axis, shape));
  }
  Shape out_shape = shape;
  out_shape[axis] = length;
  const std::size_t inner = MORVEX_TRY(element_count(std::span(shape).subspan(axis + 1)));
  const std::size_t count = MORVEX_TRY(element_count(out_shape));
  host_detail::assert_consistent(*this);

  const std::size_t extent = shape[axis];
  HostTensorStorage sliced = storage.visit([&](auto elements) {
    using T = std::remove_cvref_t<decltype(elements[0])>;
    // Output row o (of `row` elements) is the run of the input's row o from `start`.
    const std::size_t row = length * inner;
    return HostTensorStorage::of(grown_values<T>(count, dtype, [&](T* out, std::size_t at, std::size_t len) {
      while (len != 0) {
        const std::size_t o = at / row, r = at % row, n = std::min(len, row - r);
        const auto run = elements.subspan((o * extent + start) * inner + r, n);
        std::transform(run.begin(), run.end(), out, [](T x) { return same_kind(x); });
        out += n;
        at += n;
        len -= n;
      }
    }));
  });
  return from_storage(std::move(out_shape), std::move(sliced));
}

Result<DynamicTensor> DynamicTensor::concat(std::span<const DynamicTensor* const> inputs,
                                            std::size_t axis) {
  std::vector<Shape> shapes;
  shapes.reserve(inputs.size());
  for (const DynamicTensor* input : inputs) {
    MORVEX_ASSERT(input != nullptr, "concat input is null");
    shapes.push_back(input->shape);
  }
  Shape out_shape = MORVEX_TRY(concat_shape(shapes, axis));
  const std::size_t count = MORVEX_TRY(storage_count(out_shape));
  const std::size_t outer = MORVEX_TRY(element_count(std::span(out_shape).first(axis)));
  const std::size_t inner = MORVEX_TRY(element_count(std::span(out_shape).subspan(axis + 1)));
  for (const DynamicTensor* input : inputs) host_detail::assert_consistent(*input);

  // Each input's run of every outer position in turn, float64 copied whole, other kinds
  // read as float64.
  FrontToBack<double> values(count, TensorDType::F64);
  for (std::size_t o = 0; o < outer; ++o) {
    for (const DynamicTensor* input : inputs) {
      const std::size_t run = input->shape[axis] * inner;
      input->storage.visit([&](auto elements) {
        using T = typename decltype(elements)::value_type;
        const T* first = elements.data() + o * run;
        values.append(run, [&](double* out, std::size_t at, std::size_t len) {
          if constexpr (std::is_same_v<T, double>) {
            std::memcpy(out, first + at, len * sizeof(double));
          } else {
            for (std::size_t i = 0; i < len; ++i) out[i] = read_f64(first[at + i]);
          }
        });
      });
    }
  }
  return make(std::move(out_shape), std::move(values).finish());
}

Result<DynamicTensor> DynamicTensor::triangular(bool lower) const {
  if (shape.size() < 2) {
    return fail(format("triangular projection requires at least rank two, got {}", shape));
  }
  const std::size_t rows = shape[shape.size() - 2];
  const std::size_t cols = shape[shape.size() - 1];
  std::size_t block;
  if (__builtin_mul_overflow(rows, cols, &block)) return fail("triangular matrix size overflows usize");
  host_detail::assert_consistent(*this);

  std::vector<double> values = allocate_values<double>(storage.size(), TensorDType::F64);
  storage.visit([&](auto elements) {
    // The rows of all matrices one after the other; `row` counts within a matrix.
    std::size_t row = 0;
    interrupt::checked_rows(block == 0 ? 0 : values.size() / cols, cols,
                            [&](std::size_t r, std::size_t begin, std::size_t end) {
                              for (std::size_t col = begin; col < end; ++col) {
                                const std::size_t t = r * cols + col;
                                const bool kept = lower ? col <= row : row <= col;
                                values[t] = kept ? read_f64(elements[t]) : 0.0;
                              }
                              if (end == cols && ++row == rows) row = 0;
                            });
  });
  return make(shape, std::move(values));
}

}  // namespace morvex
