// `evaluate`: the dtype check, the lane path, the blocked matrix product and the
// reference operations, in that order.
#include "tensor_ir/eager/eager_kernel.hpp"

#include <algorithm>
#include <vector>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eager/lanes.hpp"
#include "tensor_ir/host_storage/matmul.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eager {

using namespace kernel;

std::string debug_string(const EagerKernel& kernel) {
  // Kernels with a kind or an axis show it in parentheses, for example SumAxis(1).
  return std::visit(Overloaded{
                        [](Add) -> std::string { return "Add"; },
                        [](Sub) -> std::string { return "Sub"; },
                        [](Mul) -> std::string { return "Mul"; },
                        [](Div) -> std::string { return "Div"; },
                        [](Greater) -> std::string { return "Greater"; },
                        [](Compare k) { return format("Compare({})", kind_debug_name(k.kind)); },
                        [](Where) -> std::string { return "Where"; },
                        [](Sqrt) -> std::string { return "Sqrt"; },
                        [](UnaryMath k) { return format("UnaryMath({})", kind_debug_name(k.kind)); },
                        [](BinaryMath k) { return format("BinaryMath({})", kind_debug_name(k.kind)); },
                        [](Sum) -> std::string { return "Sum"; },
                        [](SumAxis k) { return format("SumAxis({})", k.axis); },
                        [](Mean) -> std::string { return "Mean"; },
                        [](MeanAxis k) { return format("MeanAxis({})", k.axis); },
                        [](Matmul) -> std::string { return "Matmul"; },
                    },
                    kernel);
}

TensorDType operand_dtype(const EagerOperand& operand) {
  // A tensor reports its storage's dtype, and a scalar reports the dtype it was given rather than
  // anything derived from its value.
  return std::visit(Overloaded{
                        [](const operand::Tensor& t) { return t.storage->dtype(); },
                        [](const operand::Scalar& s) { return s.dtype; },
                    },
                    operand);
}

Result<DynamicTensor> to_tensor(const EagerOperand& operand) {
  return std::visit(Overloaded{
                        [](const operand::Tensor& t) {
                          return DynamicTensor::from_storage(Shape(t.shape.begin(), t.shape.end()), *t.storage);
                        },
                        [](const operand::Scalar& s) -> Result<DynamicTensor> {
                          // The scalar becomes a rank-0 tensor of its value, which is then
                          // converted to the scalar's dtype.
                          return MORVEX_TRY(DynamicTensor::make({}, {s.value})).into_dtype(s.dtype);
                        },
                    },
                    operand);
}

namespace {

// ---- dtype check ----------------------------------------------------------------------

Result<TensorDType> output_dtype(const EagerKernel& kernel, std::span<const EagerOperand> operands) {
  const auto dtype = [&](std::size_t i) { return operand_dtype(operands[i]); };
  // The dtype of `count` operands of one float dtype.
  const auto one_float = [&](std::size_t count) -> std::optional<TensorDType> {
    if (operands.size() != count) return std::nullopt;
    for (std::size_t i = 1; i < count; ++i) {
      if (dtype(i) != dtype(0)) return std::nullopt;
    }
    if (!is_float(dtype(0))) return std::nullopt;
    return dtype(0);
  };
  const std::optional<TensorDType> output = std::visit(
      Overloaded{
          [&](const OneOf<Add, Sub, Mul, Div, Greater, BinaryMath, Matmul> auto&) { return one_float(2); },
          [&](const Compare&) -> std::optional<TensorDType> {
            // Compare accepts any dtype, bool included, as long as both operands share it.
            if (operands.size() != 2 || dtype(0) != dtype(1)) return std::nullopt;
            return TensorDType::Bool;
          },
          [&](const Where&) -> std::optional<TensorDType> {
            // Operand 0's dtype is not checked; the result takes the branches' shared dtype.
            if (operands.size() != 3 || dtype(1) != dtype(2)) return std::nullopt;
            return dtype(1);
          },
          [&](const OneOf<Sqrt, UnaryMath, Sum, SumAxis, Mean, MeanAxis> auto&) { return one_float(1); },
      },
      kernel);
  // A wrong operand count and a dtype mismatch both end in this same message.
  if (!output) return fail(format("eager kernel {} does not accept these operand dtypes", debug_string(kernel)));
  return *output;
}

// ---- the lane path --------------------------------------------------------------------

// The scalar operation of the element-wise kernels of two operands.
std::optional<scalar::BinaryOp> binary_op_of(const EagerKernel& kernel) {
  // Only the seven two-operand element-wise kernels map to a scalar operation. For any other
  // kernel, `evaluate_lanes` goes on to its per-kernel visit.
  return std::visit(Overloaded{
                        [](Add) -> std::optional<scalar::BinaryOp> { return scalar::binary::Add{}; },
                        [](Sub) -> std::optional<scalar::BinaryOp> { return scalar::binary::Sub{}; },
                        [](Mul) -> std::optional<scalar::BinaryOp> { return scalar::binary::Mul{}; },
                        [](Div) -> std::optional<scalar::BinaryOp> { return scalar::binary::Div{}; },
                        [](Greater) -> std::optional<scalar::BinaryOp> { return scalar::binary::Greater{}; },
                        [](Compare k) -> std::optional<scalar::BinaryOp> { return scalar::binary::Compare{k.kind}; },
                        [](BinaryMath k) -> std::optional<scalar::BinaryOp> { return scalar::binary::Math{k.kind}; },
                        [](const OneOf<Where, Sqrt, UnaryMath, Sum, SumAxis, Mean, MeanAxis, Matmul> auto&)
                            -> std::optional<scalar::BinaryOp> { return std::nullopt; },
                    },
                    kernel);
}

// Whether the kernel declines operands that both hold a NaN.
bool nan_gated(const EagerKernel& kernel) {
  // Only the four arithmetic kernels are gated. Greater, Compare and BinaryMath take the plain
  // lane pass.
  return std::holds_alternative<Add>(kernel) || std::holds_alternative<Sub>(kernel) ||
         std::holds_alternative<Mul>(kernel) || std::holds_alternative<Div>(kernel);
}

bool holds_nan(const Lanes& lanes) {
  return std::visit(Overloaded{
                        [](const lanes::Scalar& s) { return s.value != s.value; },
                        [](const lanes::Bool&) { return false; },
                        [](const OneOf<lanes::F64, lanes::F32> auto& slice) {
                          // `x != x` holds only for NaN.
                          return std::ranges::any_of(slice.values, [](auto x) { return x != x; });
                        },
                    },
                    lanes);
}

// The operand as lanes: a tensor of rank one or more as its slice, a rank-0 tensor as its
// one element read as float64, a scalar as its value.
Lanes lanes_of_operand(const EagerOperand& operand) {
  return std::visit(Overloaded{
                        [](const operand::Tensor& t) -> Lanes {
                          // A rank-0 tensor is read as a scalar lane, so it combines with every
                          // element the same way a scalar operand does.
                          if (t.shape.empty()) return lanes::Scalar{t.storage->at(0)};
                          return lanes_of(*t.storage);
                        },
                        [](const operand::Scalar& s) -> Lanes { return lanes::Scalar{s.value}; },
                    },
                    operand);
}

// The common shape of the operands of rank one or more, when they agree and every tensor
// holds exactly its shape's elements.
std::optional<Shape> common_shape(std::span<const EagerOperand> operands) {
  std::optional<std::span<const std::size_t>> common;
  for (const EagerOperand& operand : operands) {
    const auto* tensor = std::get_if<operand::Tensor>(&operand);
    if (tensor == nullptr) continue;
    const Result<std::size_t> count = element_count(tensor->shape);
    // The element count must match the storage exactly, rank-0 tensors included (count 1). A shape
    // whose count fails also declines.
    if (!count || tensor->storage->size() != *count) return std::nullopt;
    // Rank-0 tensors and scalars do not set the shape, so [2, 3] with a scalar gives [2, 3], while
    // [2, 3] with [3] declines, since there is no broadcasting.
    if (tensor->shape.empty()) continue;
    if (!common) {
      common = tensor->shape;
    } else if (!std::ranges::equal(*common, tensor->shape)) {
      return std::nullopt;
    }
  }
  // With no operand of rank one or more, the result is the scalar shape.
  return common ? Shape(common->begin(), common->end()) : Shape{};
}

}  // namespace

std::optional<DynamicTensor> evaluate_lanes(const EagerKernel& kernel, std::span<const EagerOperand> operands,
                                            TensorDType output) {
  std::optional<Shape> shape = common_shape(operands);
  // An empty optional here and below tells `evaluate` to try its other paths; nothing has been
  // computed yet.
  if (!shape) return std::nullopt;
  const Result<std::size_t> counted = element_count(*shape);
  if (!counted) return std::nullopt;
  const std::size_t count = *counted;
  std::vector<Lanes> lanes;
  lanes.reserve(operands.size());
  // Indexing `lanes[0]` to `lanes[2]` below relies on the operand counts that `output_dtype` has
  // already enforced.
  for (const EagerOperand& operand : operands) lanes.push_back(lanes_of_operand(operand));

  const auto result = [&](HostTensorStorage storage, Shape result_shape) {
    return std::optional<DynamicTensor>(DynamicTensor{std::move(storage), std::move(result_shape), output});
  };
  if (const std::optional<scalar::BinaryOp> op = binary_op_of(kernel)) {
    if (!nan_gated(kernel)) return result(binary_lanes(*op, lanes[0], lanes[1], count, output), std::move(*shape));
    // Any NaN operand makes a NaN result lane, so only a pass that met one looks at the
    // operands: both holding a NaN (anywhere) is left to the graph path.
    WatchedStorage watched = binary_lanes_watched(*op, lanes[0], lanes[1], count, output);
    if (watched.nan_seen && holds_nan(lanes[0]) && holds_nan(lanes[1])) return std::nullopt;
    return result(std::move(watched.storage), std::move(*shape));
  }
  const auto reduced = [&](bool mean) {
    // Reduces all `count` lanes of the one operand to a rank-0 result. For Mean with 4 lanes
    // summing to 10, the product is 10 × 0.25 = 2.5.
    double value = sum_lanes(lanes[0], count);
    if (mean) {
      value = scalar::apply(scalar::kLaneF64, scalar::binary::Mul{}, value, 1.0 / static_cast<double>(count));
    }
    return result(store({value}, output), Shape{});
  };
  return std::visit(
      Overloaded{
          [&](UnaryMath k) {
            return result(unary_lanes(scalar::unary::Math{k.kind}, lanes[0], count, output),
                          std::move(*shape));
          },
          [&](Where) {
            return result(select_lanes(lanes[0], lanes[1], lanes[2], count, output), std::move(*shape));
          },
          [&](Sum) { return reduced(false); },
          [&](Mean) { return reduced(true); },
          [&](const OneOf<Sqrt, SumAxis, MeanAxis, Matmul> auto&) -> std::optional<DynamicTensor> {
            return std::nullopt;
          },
          [&](const OneOf<Add, Sub, Mul, Div, Greater, Compare, BinaryMath> auto&)
              -> std::optional<DynamicTensor> {
            // These kernels always map in `binary_op_of`, so they are handled by the branch above.
            MORVEX_UNREACHABLE("binary eager kernel without its scalar operation");
          },
      },
      kernel);
}

namespace {

// ---- the blocked matrix product ---------------------------------------------------------

// [m, k] x [k, n] of two matrices of one float storage kind, accumulated in float64 into
// one zeroed buffer and stored once; none for any other operands.
std::optional<DynamicTensor> block_matmul(std::span<const EagerOperand> operands, TensorDType output) {
  const auto* a = std::get_if<operand::Tensor>(&operands[0]);
  const auto* b = std::get_if<operand::Tensor>(&operands[1]);
  // Both operands must be rank-2 tensors whose inner extents agree, for example [2, 3] × [3, 4],
  // which gives m 2, k 3, n 4 and an [2, 4] result.
  if (a == nullptr || b == nullptr || a->shape.size() != 2 || b->shape.size() != 2 || a->shape[1] != b->shape[0]) {
    return std::nullopt;
  }
  const MatmulDims dims{a->shape[0], a->shape[1], b->shape[1]};
  const Shape shape{dims.m, dims.n};
  const Result<std::size_t> count = storage_count(shape);
  // The stored sizes must equal m·k and k·n exactly, and the result's count must be computable;
  // otherwise the reference path takes over.
  if (!count || a->storage->size() != dims.m * dims.k || b->storage->size() != dims.k * dims.n) return std::nullopt;
  const auto product = [&](const auto* lhs, const auto* rhs) -> std::optional<DynamicTensor> {
    // A null storage pointer means that operand is not of the kind asked for, for example an f64
    // left with an f32 right, and the product declines.
    if (lhs == nullptr || rhs == nullptr) return std::nullopt;
    std::vector<double> out = allocate_values<double>(*count, output);
    matmul_host_float_block(*lhs, *rhs, out, dims);
    return DynamicTensor{store(std::move(out), output), shape, output};
  };
  // The kind is chosen from the left operand; the right one is checked only through the null test
  // in `product`.
  if (a->storage->kind() == StorageKind::F64) return product(a->storage->f64(), b->storage->f64());
  return product(a->storage->f32(), b->storage->f32());
}

// ---- the reference operations ----------------------------------------------------------

Result<DynamicTensor> reference(const EagerKernel& kernel, const std::vector<DynamicTensor>& v) {
  using R = Result<DynamicTensor>;
  return std::visit(
      Overloaded{
          [&](Add) -> R { return v[0].add(v[1]); },
          [&](Sub) -> R { return v[0].sub(v[1]); },
          [&](Mul) -> R { return v[0].mul(v[1]); },
          [&](Div) -> R { return v[0].div(v[1]); },
          [&](Greater) -> R { return v[0].greater(v[1]); },
          [&](Compare k) -> R { return v[0].compare(v[1], k.kind); },
          [&](Where) -> R { return v[0].where_select(v[1], v[2]); },
          [&](Sqrt) -> R { return v[0].sqrt(); },
          [&](UnaryMath k) -> R { return v[0].apply(scalar::unary::Math{k.kind}); },
          [&](BinaryMath k) -> R { return v[0].apply(v[1], scalar::binary::Math{k.kind}); },
          [&](Sum) -> R { return v[0].sum_all(); },
          [&](SumAxis k) -> R { return v[0].reduce_axis(k.axis, 1.0); },
          [&](Mean) -> R { return v[0].mean_all(); },
          [&](MeanAxis k) -> R {
            // The bound is checked before `shape[k.axis]` is read, since the scale depends on that
            // extent.
            if (k.axis >= v[0].shape.size()) {
              return fail(format("axis {} is out of bounds for shape {}", k.axis, v[0].shape));
            }
            // For shape [4, 5] and axis 1, the scale is 1/5 = 0.2.
            return v[0].reduce_axis(k.axis, 1.0 / static_cast<double>(v[0].shape[k.axis]));
          },
          [&](Matmul) -> R { return v[0].matmul(v[1]); },
      },
      kernel);
}

}  // namespace

Result<DynamicTensor> evaluate(const EagerKernel& kernel, std::span<const EagerOperand> operands) {
  // The dtype check comes first, so operands it refuses reach none of the paths below.
  const TensorDType output = MORVEX_TRY(output_dtype(kernel, operands));
  if (std::optional<DynamicTensor> value = evaluate_lanes(kernel, operands, output)) return std::move(*value);
  // Only Matmul tries the blocked product, and only after the lane path has declined it.
  if (std::holds_alternative<Matmul>(kernel)) {
    if (std::optional<DynamicTensor> value = block_matmul(operands, output)) return std::move(*value);
  }
  std::vector<DynamicTensor> values;
  values.reserve(operands.size());
  for (const EagerOperand& operand : operands) values.push_back(MORVEX_TRY(to_tensor(operand)));
  // The reference result is converted to the dtype `output_dtype` decided, so every path returns
  // that dtype.
  return MORVEX_TRY(reference(kernel, values)).into_dtype(output);
}

}  // namespace morvex::eager
