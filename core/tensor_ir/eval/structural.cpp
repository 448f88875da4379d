// Structural operations the evaluator computes itself: extremum along an axis,
// cumulative sums, broadcasting, padding into a larger shape, gather and scatter-add.
//
// Each splits its operand at the axis into outer x extent x inner and works on one
// contiguous float64 vector with offsets from that split; no multi-index is formed per
// element. Loops run over the inner offsets innermost, which keeps memory access
// sequential without changing the order in which any single output is accumulated.
#include <cmath>

#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

namespace {

// The extents before and after `axis` as element counts.
struct AxisSplit {
  std::size_t outer;
  std::size_t extent;
  std::size_t inner;
};

Result<AxisSplit> split_at(std::span<const std::size_t> shape, std::size_t axis) {
  const std::size_t outer = MORVEX_TRY(element_count(shape.first(axis)));
  const std::size_t inner = MORVEX_TRY(element_count(shape.subspan(axis + 1)));
  return AxisSplit{outer, shape[axis], inner};
}

// A running value rounded to `dtype`: float32 rounds and widens back, bool becomes 1.0 for
// any nonzero value (NaN included), so a bool running sum is a logical or.
double round_to(double value, TensorDType dtype) { return scalar::round_to(scalar::kHostF64, dtype, value); }

// One step of a running sum: the element-wise addition (of two NaNs the left one is kept).
double running_sum(double sum, double term) { return scalar::apply(scalar::kHostF64, scalar::binary::Add{}, sum, term); }

// The fold step of a maximum or minimum: the first NaN met wins, and +0.0 counts as
// greater than -0.0.
double extremum_step(double result, double candidate, TensorExtremum kind) {
  if (result != result) return result;
  if (candidate != candidate) return candidate;
  const bool take = kind == TensorExtremum::Max
                        ? candidate > result || (candidate == result && std::signbit(result) && !std::signbit(candidate))
                        : candidate < result || (candidate == result && !std::signbit(result) && std::signbit(candidate));
  return take ? candidate : result;
}

}  // namespace

Result<DynamicTensor> extremum_axis(const DynamicTensor& input, std::size_t axis, TensorExtremum kind) {
  Shape out_shape = MORVEX_TRY(reduced_shape(input.shape, axis));
  if (input.shape[axis] == 0) return fail("max/min reduction requires a non-empty reduced axis");
  const AxisSplit s = MORVEX_TRY(split_at(input.shape, axis));
  host_detail::assert_consistent(input);
  const MaybeOwned<double> x = input.data();
  std::vector<double> out = allocate_values<double>(s.outer * s.inner, TensorDType::F64);
  // Input rows (o, t) in storage order, each folded into output row o.
  double* row = out.data();
  std::size_t t = 0;
  interrupt::checked_rows(s.outer * s.extent, s.inner, [&](std::size_t input_row, std::size_t begin, std::size_t end) {
    const double* candidates = x.data() + input_row * s.inner;
    if (t == 0) {
      std::copy(candidates + begin, candidates + end, row + begin);
    } else {
      for (std::size_t j = begin; j < end; ++j) row[j] = extremum_step(row[j], candidates[j], kind);
    }
    if (end == s.inner && ++t == s.extent) {
      t = 0;
      row += s.inner;
    }
  });
  return DynamicTensor::make(std::move(out_shape), std::move(out));
}

Result<DynamicTensor> cumsum(const DynamicTensor& input, std::size_t axis, bool reverse, TensorDType dtype) {
  if (axis >= input.shape.size()) {
    return fail(format("cumsum axis {} is out of bounds for {}", axis, input.shape));
  }
  const AxisSplit s = MORVEX_TRY(split_at(input.shape, axis));
  host_detail::assert_consistent(input);
  std::vector<double> v = input.storage.to_vec();
  // Rows (o, step) in order: row t of block o, t counted from the end when reversed.
  double* block = v.data();
  std::size_t step = 0;
  interrupt::checked_rows(s.outer * s.extent, s.inner, [&](std::size_t, std::size_t begin, std::size_t end) {
    const std::size_t t = reverse ? s.extent - 1 - step : step;
    double* row = block + t * s.inner;
    if (step == 0) {
      for (std::size_t j = begin; j < end; ++j) row[j] = round_to(row[j], dtype);
    } else {
      const double* previous = reverse ? row + s.inner : row - s.inner;
      for (std::size_t j = begin; j < end; ++j) row[j] = round_to(running_sum(previous[j], row[j]), dtype);
    }
    if (end == s.inner && ++step == s.extent) {
      step = 0;
      block += s.extent * s.inner;
    }
  });
  return DynamicTensor::make(input.shape, std::move(v));
}

Result<DynamicTensor> broadcast_to(const DynamicTensor& input, const Shape& target) {
  const Shape shape = MORVEX_TRY(broadcast_shape(input.shape, target));
  if (shape != target) return fail(format("cannot broadcast tensor shape {} to {}", input.shape, target));
  const std::size_t count = MORVEX_TRY(storage_count(target));
  host_detail::assert_consistent(input);
  std::vector<double> values = allocate_values<double>(count, TensorDType::F64);
  const OdometerWalk<1> walk(target, {input.shape});
  input.storage.visit([&](auto elements) {
    double* out = values.data();
    walk.run(count, [&](const auto& at) { *out++ = read_f64(elements[at[0]]); });
  });
  return DynamicTensor::make(target, std::move(values));
}

Result<DynamicTensor> pad_slice(const DynamicTensor& input, std::size_t axis, std::size_t start,
                                const Shape& target) {
  const Shape& shape = input.shape;
  bool fits = shape.size() == target.size() && axis < target.size();
  for (std::size_t d = 0; fits && d < shape.size(); ++d) {
    if (d != axis) fits = shape[d] == target[d];
  }
  std::size_t end = 0;
  if (fits) fits = !__builtin_add_overflow(start, shape[axis], &end) && end <= target[axis];
  if (!fits) return fail(format("cannot pad tensor shape {} into {} along axis {}", shape, target, axis));
  const AxisSplit s = MORVEX_TRY(split_at(target, axis));
  const std::size_t total = MORVEX_TRY(storage_count(target));
  host_detail::assert_consistent(input);
  const MaybeOwned<double> x = input.data();
  const std::size_t block = shape[axis] * s.inner;
  std::vector<double> out = allocate_values<double>(total, TensorDType::F64);
  interrupt::checked_rows(s.outer, block, [&](std::size_t o, std::size_t begin, std::size_t end) {
    std::copy(x.data() + o * block + begin, x.data() + o * block + end,
              out.data() + (o * s.extent + start) * s.inner + begin);
  });
  return DynamicTensor::make(target, std::move(out));
}

Result<DynamicTensor> gather(const DynamicTensor& input, const IndexSequence& indices, std::size_t axis) {
  if (axis >= input.shape.size()) {
    return fail(format("gather axis {} is out of bounds for {}", axis, input.shape));
  }
  const std::size_t extent = input.shape[axis];
  for (const std::size_t p : indices) {
    if (p >= extent) {
      return fail(format("gather index {} is out of bounds for axis {} with extent {}", p, axis, extent));
    }
  }
  Shape out_shape = input.shape;
  out_shape[axis] = indices.size();
  const AxisSplit s = MORVEX_TRY(split_at(input.shape, axis));
  const std::size_t total = MORVEX_TRY(storage_count(out_shape));
  host_detail::assert_consistent(input);
  const MaybeOwned<double> x = input.data();
  std::vector<double> out;
  reserve_values(out, total, TensorDType::F64);
  // Output rows (o, q) in order: the input's row at index q of block o.
  std::size_t o = 0, q = 0;
  interrupt::checked_rows(s.outer * indices.size(), s.inner, [&](std::size_t, std::size_t begin, std::size_t end) {
    const double* run = x.data() + (o * extent + indices[q]) * s.inner;
    out.insert(out.end(), run + begin, run + end);
    if (end == s.inner && ++q == indices.size()) {
      q = 0;
      ++o;
    }
  });
  DynamicTensor value = MORVEX_TRY(DynamicTensor::make(std::move(out_shape), std::move(out)));
  return std::move(value).into_dtype(input.dtype);
}

Result<DynamicTensor> scatter_add(const DynamicTensor& base, const DynamicTensor& updates,
                                  const IndexSequence& indices, std::size_t axis, TensorDType dtype) {
  if (axis >= base.shape.size()) {
    return fail(format("scatter axis {} is out of bounds for {}", axis, base.shape));
  }
  const std::size_t extent = base.shape[axis];
  Shape expected = base.shape;
  expected[axis] = indices.size();
  bool fits = updates.shape == expected;
  for (std::size_t q = 0; fits && q < indices.size(); ++q) fits = indices[q] < extent;
  if (!fits) {
    return fail(format("cannot scatter updates of shape {} into {} along axis {} at {} indices", updates.shape,
                       base.shape, axis, indices.size()));
  }
  const AxisSplit s = MORVEX_TRY(split_at(base.shape, axis));
  host_detail::assert_consistent(base);
  host_detail::assert_consistent(updates);
  std::vector<double> out = base.storage.to_vec();
  const MaybeOwned<double> u = updates.data();
  const std::size_t count = indices.size();
  // Update rows (o, q) in order, each added into the row at index q of block o.
  std::size_t o = 0, q = 0;
  interrupt::checked_rows(s.outer * count, s.inner, [&](std::size_t update, std::size_t begin, std::size_t end) {
    double* row = out.data() + (o * extent + indices[q]) * s.inner;
    const double* add = u.data() + update * s.inner;
    for (std::size_t j = begin; j < end; ++j) row[j] = round_to(running_sum(row[j], add[j]), dtype);
    if (end == s.inner && ++q == count) {
      q = 0;
      ++o;
    }
  });
  return DynamicTensor::make(base.shape, std::move(out));
}

namespace {

// The source read through the chain's map, each element converted as a slice or gather
// converts it.
DynamicTensor selected(const StridedChain& chain, const DynamicTensor& source, const Shape& shape,
                       TensorDType dtype, std::size_t count) {
  const std::size_t rank = shape.size();
  AxisValues<std::ptrdiff_t> steps(rank);
  HostTensorStorage out = source.storage.visit([&](auto elements) {
    using T = typename decltype(elements)::value_type;
    if (count == 0) return HostTensorStorage::of(std::vector<T>());
    // The source's row-major strides, innermost first.
    std::size_t first = 0;
    std::size_t stride = 1;
    for (std::size_t a = rank; a-- > 0;) {
      first += chain.offsets[a] * stride;
      steps[a] = static_cast<std::ptrdiff_t>(chain.steps[a] * static_cast<std::int64_t>(stride * sizeof(T)));
      stride *= source.shape[a];
    }
    const StridedSource from{reinterpret_cast<const std::byte*>(elements.data() + first), shape,
                             steps.values()};
    if constexpr (std::is_same_v<T, double>) {
      return HostTensorStorage::of(copy_strided<T>(from, dtype));
    } else {
      return HostTensorStorage::of(copy_strided<T>(from, dtype, ThroughFloat64{}));
    }
  });
  return DynamicTensor{std::move(out), shape, dtype};
}

// Zeros with the source's elements at the chain's mapped positions, each as the padded
// slices and scatter-adds into zeros compute it in float64 and store it in `T`.
template <class T>
DynamicTensor placed(const StridedChain& chain, const DynamicTensor& source, const Shape& shape,
                     TensorDType dtype, std::size_t count) {
  std::vector<T> out = allocate_values<T>(count, dtype);
  const std::size_t rank = shape.size();
  const std::size_t placed_count = source.storage.size();
  if (placed_count != 0) {
    const std::vector<std::size_t> strides = contiguous_strides(shape);
    // Per axis, the distance in the result between neighbouring placed elements.
    std::vector<std::ptrdiff_t> steps(rank);
    std::ptrdiff_t first = 0;
    for (std::size_t a = 0; a < rank; ++a) {
      first += static_cast<std::ptrdiff_t>(chain.offsets[a] * strides[a]);
      steps[a] = static_cast<std::ptrdiff_t>(chain.steps[a] * static_cast<std::int64_t>(strides[a]));
    }
    const std::size_t inner = rank == 0 ? 1 : source.shape[rank - 1];
    const std::ptrdiff_t inner_step = rank == 0 ? 1 : steps[rank - 1];
    std::vector<std::size_t> index(rank == 0 ? 0 : rank - 1, 0);
    std::ptrdiff_t row = first;  // the result's position of the current source row's first element
    const auto place = [&](double u) {
      const double value =
          chain.adds_zero ? scalar::apply(scalar::kHostF64, scalar::binary::Add{}, 0.0, u) : u;
      if constexpr (std::is_same_v<T, float>) {
        return round_to_f32(value);
      } else {
        return value;
      }
    };
    source.storage.visit([&](auto elements) {
      interrupt::checked_rows(placed_count / inner, inner,
                              [&](std::size_t r, std::size_t begin, std::size_t end) {
                                const auto* from = elements.data() + r * inner;
                                T* to = out.data() + row;
                                for (std::size_t k = begin; k < end; ++k)
                                  to[static_cast<std::ptrdiff_t>(k) * inner_step] = place(read_f64(from[k]));
                                if (end != inner) return;
                                // The next source row: the outer axes step like an odometer.
                                for (std::size_t axis = rank - 1; axis-- > 0;) {
                                  if (++index[axis] < source.shape[axis]) {
                                    row += steps[axis];
                                    return;
                                  }
                                  index[axis] = 0;
                                  row -= static_cast<std::ptrdiff_t>(source.shape[axis] - 1) * steps[axis];
                                }
                              });
    });
  }
  return DynamicTensor{HostTensorStorage::of(std::move(out)), shape, dtype};
}

}  // namespace

Result<DynamicTensor> strided_chain_value(const StridedChain& chain, const DynamicTensor& source,
                                          const TensorNode& node) {
  host_detail::assert_consistent(source);
  const Shape& shape = node.shape;
  MORVEX_ASSERT(source.shape.size() == shape.size() && chain.offsets.size() == shape.size() &&
                    chain.steps.size() == shape.size(),
                "a strided chain of another rank than its values");
  const std::size_t count = MORVEX_TRY(storage_count(shape));
  if (chain.way == StridedChain::Way::Select) {
    MORVEX_ASSERT(source.dtype == node.dtype, "a selection of another dtype than its source");
    return selected(chain, source, shape, node.dtype, count);
  }
  if (node.dtype == TensorDType::F32) return placed<float>(chain, source, shape, node.dtype, count);
  MORVEX_ASSERT(node.dtype == TensorDType::F64, "zeros placed in a dtype that is neither float");
  return placed<double>(chain, source, shape, node.dtype, count);
}

}  // namespace morvex::eval_detail
