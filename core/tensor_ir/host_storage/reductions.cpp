// Reference reductions on host values: sums and means over one axis or over all
// elements, and scaling by a constant.
//
// Every addition is the element-wise one (elementwise/scalar.hpp), operands in the order written
// here, so which NaN a sum of two NaNs keeps is fixed in every build.

#include "support/interrupt.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/in_order_sum.hpp"
#include "tensor_ir/host_storage/map_elements.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

Result<DynamicTensor> DynamicTensor::reduce_axis(std::size_t axis, double scale) const {
  Shape out_shape = MORVEX_TRY(reduced_shape(shape, axis));
  const std::size_t out_count = MORVEX_TRY(element_count(out_shape));
  const std::size_t inner = MORVEX_TRY(element_count(std::span(shape).subspan(axis + 1)));
  const std::size_t extent = shape[axis];
  const std::size_t outer = out_count / inner;
  host_detail::assert_consistent(*this);

  // One pass over the input in storage order; each output row accumulates a whole
  // contiguous input row at a time, so every output element still adds its terms in
  // ascending position along the axis, starting from +0.0.
  std::vector<double> values(out_count);
  storage.visit([&](auto elements) {
    if (inner == 1) {
      // Rows reduced to one element each (the per-member sums of a batch) accumulate in a
      // register: the same additions in the same order, without a store and reload of the
      // partial sum on every term.
      double partial = 0.0;  // of a row split for stop checks
      interrupt::checked_rows(outer, extent, [&](std::size_t o, std::size_t begin, std::size_t end) {
        const auto* row = elements.data() + o * extent;
        double acc = begin == 0 ? 0.0 : partial;
        for (std::size_t k = begin; k < end; ++k) {
          acc = scalar::apply(scalar::kHostF64, scalar::binary::Add{}, read_f64(row[k]) * scale, acc);
        }
        partial = acc;
        if (end == extent) values[o] = acc;
      });
      return;
    }
    // Input rows (o, k) in storage order, each added into output row o.
    double* out = values.data();
    std::size_t k = 0;
    interrupt::checked_rows(outer * extent, inner, [&](std::size_t input_row, std::size_t begin, std::size_t end) {
      const auto* row = elements.data() + input_row * inner;
      for (std::size_t j = begin; j < end; ++j) {
        out[j] = scalar::apply(scalar::kHostF64, scalar::binary::Add{}, read_f64(row[j]) * scale, out[j]);
      }
      if (end == inner && ++k == extent) {
        k = 0;
        out += inner;
      }
    });
  });
  return make(std::move(out_shape), std::move(values));
}

Result<DynamicTensor> DynamicTensor::sum_all() const {
  double sum = -0.0;
  storage.visit([&](auto elements) {
    interrupt::checked_blocks(elements.size(), [&](std::size_t begin, std::size_t end) {
      sum = sum_in_order(elements.subspan(begin, end - begin), sum);
    });
  });
  return make({}, {sum});
}

Result<DynamicTensor> DynamicTensor::mean_all() const {
  const DynamicTensor sum = MORVEX_TRY(sum_all());
  return sum.scale(1.0 / static_cast<double>(storage.size()));
}

Result<DynamicTensor> DynamicTensor::scale(double factor) const {
  return host_detail::map_elements(*this, [factor](double x) { return x * factor; });
}

}  // namespace morvex
