// Element-wise reference operations on host values: arithmetic, comparisons, selection,
// in-place accumulation, integer powers, the square root with its derivatives and the
// math kinds, each element computed by its scalar function (elementwise/scalar.hpp); the
// math kinds over whole vectors through vector_math, which gives the same bits.

#include <cstdint>
#include <limits>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/map_elements.hpp"
#include "tensor_ir/shape/shape.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

namespace morvex {

namespace host_detail {

// Chooses how the element loop reads its operands. Equal shapes are tested first, then storage
// sizes. For example, an lhs of shape [3] holding 3 elements and an rhs holding 1 element give
// count 3 and SingleRhs. If neither operand holds exactly one element against a full-sized other,
// the path falls through to Broadcast.
Result<BinaryPlan> plan_binary(const DynamicTensor& lhs, const DynamicTensor& rhs) {
  Shape shape = MORVEX_TRY(broadcast_shape(lhs.shape, rhs.shape));
  const std::size_t count = MORVEX_TRY(storage_count(shape));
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
    // Checked only on the broadcast path; the other paths index storages directly by element
    // position.
    assert_consistent(rhs);
    path = BinaryPath::Broadcast;
  }
  return BinaryPlan{std::move(shape), count, path};
}

}  // namespace host_detail

// Each unary kind maps to its own evaluation. Cast hands back the value unchanged.
Result<DynamicTensor> DynamicTensor::apply(const scalar::UnaryOp& op) const {
  using R = Result<DynamicTensor>;
  using scalar::kHostF64;
  return std::visit(
      Overloaded{
          [&](scalar::unary::Cast) -> R { return *this; },
          [&](scalar::unary::Math o) -> R {
            // Every element widened, then the library function over the whole vector
            // (vector_math: its kernels where they serve the function).
            std::vector<double> values(storage.size());
            // Each element of whatever storage kind is read as a double. The result is always
            // built from doubles, whatever the input's kind.
            storage.visit([&](auto elements) {
              for (std::size_t i = 0; i < values.size(); ++i) values[i] = read_f64(elements[i]);
            });
            // The same vector is passed as input and output, so the results overwrite the widened
            // values in place.
            vector_math::evaluate(o.kind, values, values);
            return make(shape, std::move(values));
          },
          [&](scalar::unary::SqrtDerivative o) -> R {
            // The factors depend only on the order, so they are computed once, outside the
            // per-element function.
            const scalar::SqrtDerivativeFactors factors = scalar::sqrt_derivative_factors(o.order);
            return host_detail::map_elements(
                *this, [factors](double x) { return scalar::sqrt_derivative(kHostF64, factors, x); });
          },
          [&](scalar::unary::Powi o) -> R {
            // An exponent above 2^31 - 1 is rejected before any element is computed; 2^31 itself
            // fails here.
            if (o.exponent > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
              return fail("powi exponent must fit in a signed 32-bit integer");
            }
            return host_detail::map_elements(*this, [o](double x) { return scalar::apply(kHostF64, o, x); });
          },
      },
      op);
}

Result<DynamicTensor> DynamicTensor::apply(const DynamicTensor& rhs, const scalar::BinaryOp& op) const {
  // One loop per operation and kind, so nothing is re-decided for every element.
  return std::visit(
      [&](auto o) {
        // The lambda passed on receives `fixed` as the kind resolved ahead of the loop. That
        // lambda is the one elementwise runs for every element pair.
        return scalar::with_fixed_kind(o, [&](auto fixed) {
          return elementwise(rhs, [fixed](double a, double b) { return scalar::apply(scalar::kHostF64, fixed, a, b); });
        });
      },
      op);
}

Result<DynamicTensor> DynamicTensor::add(const DynamicTensor& rhs) const { return apply(rhs, scalar::binary::Add{}); }
Result<DynamicTensor> DynamicTensor::sub(const DynamicTensor& rhs) const { return apply(rhs, scalar::binary::Sub{}); }
Result<DynamicTensor> DynamicTensor::mul(const DynamicTensor& rhs) const { return apply(rhs, scalar::binary::Mul{}); }
Result<DynamicTensor> DynamicTensor::div(const DynamicTensor& rhs) const { return apply(rhs, scalar::binary::Div{}); }

Result<DynamicTensor> DynamicTensor::greater(const DynamicTensor& rhs) const {
  return apply(rhs, scalar::binary::Greater{});
}

Result<DynamicTensor> DynamicTensor::compare(const DynamicTensor& rhs, TensorComparison kind) const {
  return apply(rhs, scalar::binary::Compare{kind});
}

Result<DynamicTensor> DynamicTensor::where_select(const DynamicTensor& on_true,
                                                  const DynamicTensor& on_false) const {
  // The shapes are combined in two steps: first the condition with on_true, then that result with
  // on_false. Any incompatible pair fails here, before anything is allocated.
  const Shape partial = MORVEX_TRY(broadcast_shape(shape, on_true.shape));
  Shape out_shape = MORVEX_TRY(broadcast_shape(partial, on_false.shape));
  const std::size_t count = MORVEX_TRY(storage_count(out_shape));
  host_detail::assert_consistent(*this);
  host_detail::assert_consistent(on_true);
  host_detail::assert_consistent(on_false);

  std::vector<double> values = allocate_values<double>(count, TensorDType::F64);
  // For each output element, at[0], at[1] and at[2] index the condition, on_true and on_false
  // storages, following the order of the shapes given here.
  const OdometerWalk<3> walk(out_shape, {shape, on_true.shape, on_false.shape});
  storage.visit([&](auto cond) {
    on_true.storage.visit([&](auto yes) {
      on_false.storage.visit([&](auto no) {
        double* out = values.data();
        // `out` advances once per visited element, so exactly `count` doubles are written into
        // `values`.
        walk.run(count, [&](const auto& at) {
          *out++ = scalar::select(scalar::kHostF64, read_f64(cond[at[0]]), read_f64(yes[at[1]]), read_f64(no[at[2]]));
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
      // A value compares unequal to itself only when it is NaN.
      if (read_f64(x) != read_f64(x)) return true;
    }
    return false;
  });
}

}  // namespace

Result<void> DynamicTensor::add_assign(const DynamicTensor& other) {
  // Values with NaNs, other shapes and other storage kinds go through add.
  const bool in_place = shape == other.shape && storage.kind() == StorageKind::F64 &&
                        !holds_nan(storage) && !holds_nan(other.storage);
  // On this path the sum is a new value from add. `*this` is assigned only after add returns a
  // result.
  if (!in_place) {
    *this = MORVEX_TRY(add(other));
    return {};
  }
  MORVEX_ASSERT(storage.size() == other.storage.size(),
                "add_assign operands of one shape hold different element counts");
  // Made private before other is read: other may share this vector, or be this value.
  std::vector<double>& mine = storage.f64_mut();
  // `theirs` may be any storage kind; each element is widened with read_f64 before the addition.
  other.storage.visit([&](auto theirs) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      mine[i] = scalar::apply(scalar::kHostF64, scalar::binary::Add{}, mine[i], read_f64(theirs[i]));
    }
  });
  return {};
}

Result<DynamicTensor> DynamicTensor::powi(std::uint32_t exponent) const {
  return apply(scalar::unary::Powi{exponent});
}

// The plain square root is the derivative of order zero, so both share the SqrtDerivative path
// through apply.
Result<DynamicTensor> DynamicTensor::sqrt() const { return sqrt_derivative(0); }

Result<DynamicTensor> DynamicTensor::sqrt_derivative(std::uint32_t order) const {
  return apply(scalar::unary::SqrtDerivative{order});
}

}  // namespace morvex
