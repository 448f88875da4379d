// Element-wise reference operations on host values: arithmetic, comparisons, selection,
// in-place accumulation, integer powers and the square root with its derivatives.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/format.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/map_elements.hpp"
#include "tensor_ir/shape.hpp"

namespace morvex {

namespace host_detail {

Result<BinaryPlan> plan_binary(const DynamicTensor& lhs, const DynamicTensor& rhs) {
  Shape shape = MORVEX_TRY(broadcast_shape(lhs.shape, rhs.shape));
  const std::size_t count = MORVEX_TRY(element_count(shape));
  BinaryPath path;
  if (lhs.shape == rhs.shape) {
    path = BinaryPath::EqualShapes;
  } else if (lhs.storage.size() == 1 && rhs.storage.size() == count) {
    path = BinaryPath::SingleLhs;
  } else if (rhs.storage.size() == 1 && lhs.storage.size() == count) {
    path = BinaryPath::SingleRhs;
  } else {
    // The walk indexes the storages through their shapes.
    assert_consistent(lhs);
    assert_consistent(rhs);
    path = BinaryPath::Broadcast;
  }
  return BinaryPlan{std::move(shape), count, path};
}

}  // namespace host_detail

Result<DynamicTensor> DynamicTensor::add(const DynamicTensor& rhs) const {
  return elementwise(rhs, [](double a, double b) { return a + b; });
}

Result<DynamicTensor> DynamicTensor::sub(const DynamicTensor& rhs) const {
  return elementwise(rhs, [](double a, double b) { return a - b; });
}

Result<DynamicTensor> DynamicTensor::mul(const DynamicTensor& rhs) const {
  return elementwise(rhs, [](double a, double b) { return a * b; });
}

Result<DynamicTensor> DynamicTensor::div(const DynamicTensor& rhs) const {
  return elementwise(rhs, [](double a, double b) { return a / b; });
}

Result<DynamicTensor> DynamicTensor::greater(const DynamicTensor& rhs) const {
  return compare(rhs, TensorComparison::Greater);
}

Result<DynamicTensor> DynamicTensor::compare(const DynamicTensor& rhs,
                                             TensorComparison kind) const {
  // One loop per kind, so the comparison is not re-decided for every element.
  switch (kind) {
    case TensorComparison::Greater:
      return elementwise(rhs, [](double a, double b) { return a > b ? 1.0 : 0.0; });
    case TensorComparison::GreaterEqual:
      return elementwise(rhs, [](double a, double b) { return a >= b ? 1.0 : 0.0; });
    case TensorComparison::Less:
      return elementwise(rhs, [](double a, double b) { return a < b ? 1.0 : 0.0; });
    case TensorComparison::LessEqual:
      return elementwise(rhs, [](double a, double b) { return a <= b ? 1.0 : 0.0; });
    case TensorComparison::Equal:
      return elementwise(rhs, [](double a, double b) { return a == b ? 1.0 : 0.0; });
    case TensorComparison::NotEqual:
      return elementwise(rhs, [](double a, double b) { return a != b ? 1.0 : 0.0; });
  }
  MORVEX_ASSERT(false, "unknown comparison kind");
  __builtin_unreachable();
}

Result<DynamicTensor> DynamicTensor::where_select(const DynamicTensor& on_true,
                                                  const DynamicTensor& on_false) const {
  const Shape partial = MORVEX_TRY(broadcast_shape(shape, on_true.shape));
  Shape out_shape = MORVEX_TRY(broadcast_shape(partial, on_false.shape));
  const std::size_t count = MORVEX_TRY(element_count(out_shape));
  host_detail::assert_consistent(*this);
  host_detail::assert_consistent(on_true);
  host_detail::assert_consistent(on_false);

  std::vector<double> values(count);
  const OdometerWalk<3> walk(out_shape, {shape, on_true.shape, on_false.shape});
  storage.visit([&](auto cond) {
    on_true.storage.visit([&](auto yes) {
      on_false.storage.visit([&](auto no) {
        double* out = values.data();
        walk.run(count, [&](const auto& at) {
          *out++ = read_f64(cond[at[0]]) != 0.0 ? read_f64(yes[at[1]]) : read_f64(no[at[2]]);
        });
      });
    });
  });
  return make(std::move(out_shape), std::move(values));
}

namespace {

bool holds_nan(const HostTensorStorage& storage) {
  return storage.visit([](auto elements) {
    for (const auto x : elements) {
      if (read_f64(x) != read_f64(x)) return true;
    }
    return false;
  });
}

}  // namespace

Result<void> DynamicTensor::add_assign(const DynamicTensor& other) {
  // Without NaNs the operand order of the addition cannot show in the result, so the
  // in-place loop may add other + self. Everything else goes through add.
  const bool in_place = shape == other.shape && storage.kind() == StorageKind::F64 &&
                        !holds_nan(storage) && !holds_nan(other.storage);
  if (!in_place) {
    *this = MORVEX_TRY(add(other));
    return {};
  }
  MORVEX_ASSERT(storage.size() == other.storage.size(),
                "add_assign operands of one shape hold different element counts");
  // Made private before other is read: other may share this vector, or be this value.
  std::vector<double>& mine = storage.f64_mut();
  other.storage.visit([&](auto theirs) {
    for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = read_f64(theirs[i]) + mine[i];
  });
  return {};
}

Result<DynamicTensor> DynamicTensor::powi(std::uint32_t exponent) const {
  if (exponent > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("powi exponent must fit in a signed 32-bit integer");
  }
  return host_detail::map_elements(*this,
                                   [exponent](double x) { return elementwise::powi(x, exponent); });
}

Result<DynamicTensor> DynamicTensor::sqrt() const { return sqrt_derivative(0); }

Result<DynamicTensor> DynamicTensor::sqrt_derivative(std::uint32_t order) const {
  double coefficient = 1.0;
  for (std::uint32_t i = 0; i < order; ++i) coefficient = coefficient * (0.5 - static_cast<double>(i));
  const double power = 0.5 - static_cast<double>(order);
  const double default_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0000});
  return host_detail::map_elements(*this, [=](double x) {
    // Both zeros give 0 at every order, also where the true derivative is infinite.
    if (x == 0.0) return 0.0;
    if (x < 0.0) return default_nan;
    return coefficient * std::pow(x, power);
  });
}

}  // namespace morvex
