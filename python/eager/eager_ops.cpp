/*
 * Computes Tensor's eager operations by trying an eager kernel on the operands' storage through
 * on_kernel first. That path can release the interpreter lock and allow Ctrl-C for large inputs.
 * The code falls back to evaluate_eager on the bridge when no kernel applies, the dtypes differ or
 * the kernel fails. binary_op, scalar_arithmetic, unary_on_kernel, reduction and try_where choose
 * the kernel from dtypes, weak flags and axes, and set the result's weak flag. The *_operand
 * functions test a Python operand in a fixed order (tracer through traced_path, then Tensor, then
 * number) and return EagerOrTraced. Shape, selection, linear algebra and most reductions run only
 * on the bridge.
 */
#include "python/eager/eager_ops.hpp"

#include <algorithm>
#include <array>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/composite/reduction_ops.hpp"
#include "python/eager/eager_bridge.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/kinds.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// This TypeError text is shared by compare_operand and by every arithmetic_operand operation
// except div.
constexpr const char* kOperandForms = "expected Tensor or numeric scalar operand";

// The operand refers to the tensor's shape and storage, which is why callers must keep the tensor
// alive while the kernel runs.
eager::EagerOperand operand_of(const PyTensor& tensor) { return eager::tensor_operand(tensor.shape, tensor.storage); }


// Whether a kernel call is large enough to give up the interpreter lock for: an operand
// of `kReleaseElements` elements or more, or a matrix product of as many multiply-adds.
bool worth_releasing_gil(const eager::EagerKernel& kernel, std::span<const eager::EagerOperand> operands) {
  // `largest` is the element count of the biggest tensor operand. Scalar operands add nothing.
  std::size_t largest = 0;
  for (const eager::EagerOperand& operand : operands) {
    if (const auto* tensor = std::get_if<eager::operand::Tensor>(&operand)) {
      largest = std::max(largest, tensor->storage->size());
    }
  }
  if (largest >= kReleaseElements) return true;
  // Below the size threshold, only a two-tensor matmul can still qualify.
  if (!std::holds_alternative<eager::kernel::Matmul>(kernel) || operands.size() != 2) return false;
  const auto* lhs = std::get_if<eager::operand::Tensor>(&operands[0]);
  const auto* rhs = std::get_if<eager::operand::Tensor>(&operands[1]);
  // A rank-0 rhs has no last extent, so it never qualifies by cost.
  if (lhs == nullptr || rhs == nullptr || rhs->shape.empty()) return false;
  // The multiply-add count of [m,k] times [k,n] is m·k·n, that is lhs elements times the last
  // extent of rhs. For example, [256,512]·[512,64] gives 131072·64 = 8388608.
  return lhs->storage->size() * rhs->shape.back() >= kReleaseElements;
}

// The kernel's value with the given weak flag, or none when the kernel refuses.
std::optional<PyTensor> on_kernel(const eager::EagerKernel& kernel, std::span<const eager::EagerOperand> operands,
                                  bool weak) {
  // Many elements make the call long enough to be worth interrupting; the shapes tell
  // without reading the storages.
  bool long_work = false;
  // Here the count is the product of the shape's extents (1 for rank 0) against
  // kInterruptibleElements. This is a different threshold from the kReleaseElements used for the
  // lock.
  for (const eager::EagerOperand& operand : operands) {
    if (const auto* tensor = std::get_if<eager::operand::Tensor>(&operand)) {
      std::size_t count = 1;
      for (const std::size_t extent : tensor->shape) count *= extent;
      long_work = long_work || count >= kInterruptibleElements;
    }
  }
  // The interrupt scope is active only for long work.
  const InterruptScope interruptible(long_work);
  // Tensors are immutable and the caller holds them for the call, so their storages are
  // read in place without the interpreter lock.
  Result<DynamicTensor> value =
      without_gil([&] { return eager::evaluate(kernel, operands); }, worth_releasing_gil(kernel, operands));
  // The kernel's error is dropped. Callers treat none as a refusal and fall back to the bridge,
  // whose message is the one reported.
  if (!value) return std::nullopt;
  // The weak flag comes from the caller, because each operation has its own rule for it.
  return PyTensor::from_dynamic(std::move(*value), weak);
}

// A number in a tensor's dtype, as the kernels take it.
double in_dtype(double value, TensorDType dtype) {
  // A float32 tensor gets the number rounded to the nearest float32 first, so 0.1 becomes the
  // float32 value just above 0.1. Every other dtype gets the double unchanged.
  return dtype == TensorDType::F32 ? static_cast<double>(round_to_f32(value)) : value;
}

// The reductions the kernels do not serve (bool tensors, several axes, axes out of
// range) record the traced reduction builder on the bridge.
Result<PyTensor> reduction_on_bridge(const PyTensor& tensor, const std::optional<std::vector<std::int64_t>>& axes,
                                     bool keepdims, bool mean) {
  // The axes are passed as written, negative or out of range. reduce_axes_tensor wraps them or
  // reports the graph's error.
  return evaluate_eager<1>(std::array{&tensor},
                           [&](const TraceTensor& x) { return reduce_axes_tensor(x, axes, keepdims, mean); });
}

}  // namespace

// pow, atan2 and fmod share the BinaryMath kernel with a kind, while the others have kernels of
// their own.
eager::EagerKernel named_kernel(NamedBinary op) {
  switch (op) {
    case NamedBinary::Add: return eager::kernel::Add{};
    case NamedBinary::Sub: return eager::kernel::Sub{};
    case NamedBinary::Mul: return eager::kernel::Mul{};
    case NamedBinary::Div: return eager::kernel::Div{};
    case NamedBinary::Pow: return eager::kernel::BinaryMath{BinaryMathKind::Pow};
    case NamedBinary::Atan2: return eager::kernel::BinaryMath{BinaryMathKind::Atan2};
    case NamedBinary::Fmod: return eager::kernel::BinaryMath{BinaryMathKind::Fmod};
    case NamedBinary::Greater: return eager::kernel::Greater{};
  }
  // This is reached only for a value outside the listed enumerators.
  MORVEX_UNREACHABLE("unknown named binary operation");
}

Ref to_object(EagerOrTraced value) {
  // The contained value is moved into a new Python object of the matching class.
  return std::visit(Overloaded{
                        [](PyTensor& tensor) { return make_tensor(std::move(tensor)); },
                        [](TraceTensor& tracer) { return make_trace_tensor(std::move(tracer)); },
                    },
                    value);
}

Result<PyTensor> binary_op(const PyTensor& lhs, const PyTensor& rhs, const std::optional<eager::EagerKernel>& kernel,
                           const TracedBinary& traced) {
  // Unequal dtypes skip the kernel so that the bridge applies the graph's promotion rules.
  if (kernel && lhs.dtype == rhs.dtype) {
    const std::array operands{operand_of(lhs), operand_of(rhs)};
    // The result is weak only when both inputs are weak. A Compare result is always strong, so
    // weak + weak gives weak but weak == weak gives a strong bool.
    const bool weak = !std::holds_alternative<eager::kernel::Compare>(*kernel) && lhs.weak && rhs.weak;
    if (std::optional<PyTensor> value = on_kernel(*kernel, operands, weak)) return std::move(*value);
  }
  // The bridge path is also taken when the kernel refuses, and gives the result or message a
  // traced program would give.
  return evaluate_eager<2>(std::array{&lhs, &rhs}, [&](const TraceTensor& a, const TraceTensor& b) {
    return traced.apply(a, b);
  });
}

Result<PyTensor> scalar_arithmetic(const PyTensor& tensor, std::string_view name, bool number_on_left, double value) {
  const std::optional<NamedBinary> op = named_binary_from_name(name);
  // The direct path needs a known name, a non-bool tensor and not a weak float32 one. A weak
  // float32 tensor plus 2.0 therefore goes to the bridge, while a strong float32 one uses the
  // kernel.
  const bool direct = op && tensor.dtype != TensorDType::Bool && !(tensor.dtype == TensorDType::F32 && tensor.weak);
  if (direct) {
    // The scalar carries the tensor's dtype, so both kernel operands share one dtype.
    const eager::EagerOperand number = eager::operand::Scalar{in_dtype(value, tensor.dtype), tensor.dtype};
    const std::array operands = number_on_left ? std::array{number, operand_of(tensor)}
                                               : std::array{operand_of(tensor), number};
    // The result keeps the tensor's weak flag.
    if (std::optional<PyTensor> result = on_kernel(named_kernel(*op), operands, tensor.weak)) {
      return std::move(*result);
    }
  }
  // This is also the path for an unknown `name`, which the scalar builders report.
  return evaluate_eager<1>(std::array{&tensor}, [&](const TraceTensor& x) {
    return number_on_left ? scalar_left_binary(x, name, value) : scalar_binary(x, name, value);
  });
}

namespace {

// A one-operand kernel for a float tensor (the result keeps its weak flag), else the
// traced operation `op` on the bridge.
template <class Op>
Result<PyTensor> unary_on_kernel(const PyTensor& tensor, const eager::EagerKernel& kernel, Op&& op) {
  // Bool tensors never try the kernel.
  if (tensor.dtype != TensorDType::Bool) {
    const std::array operands{operand_of(tensor)};
    if (std::optional<PyTensor> value = on_kernel(kernel, operands, tensor.weak)) return std::move(*value);
  }
  return evaluate_eager<1>(std::array{&tensor}, std::forward<Op>(op));
}

}  // namespace

// The bridge builder receives the same kind as the kernel, so both paths compute one function.
Result<PyTensor> unary_math(const PyTensor& tensor, UnaryMathKind kind) {
  return unary_on_kernel(tensor, eager::kernel::UnaryMath{kind},
                         [&](const TraceTensor& x) { return unary_math_tensor(x, kind); });
}

Result<PyTensor> try_sqrt(const PyTensor& tensor) {
  return unary_on_kernel(tensor, eager::kernel::Sqrt{}, [](const TraceTensor& x) { return sqrt_tensor(x); });
}

Result<PyTensor> try_classify(const PyTensor& tensor, bool isnan) {
  // Only isnan has a kernel path. isfinite always uses the bridge.
  if (isnan && tensor.dtype != TensorDType::Bool) {
    // Only a NaN differs from itself.
    const std::array operands{operand_of(tensor), operand_of(tensor)};
    if (std::optional<PyTensor> value =
            on_kernel(eager::kernel::Compare{TensorComparison::NotEqual}, operands, false)) {
      return std::move(*value);
    }
  }
  return evaluate_eager<1>(std::array{&tensor}, [&](const TraceTensor& x) { return classify_tensor(x, isnan); });
}

// The max/min reductions, product, norm, any/all and cumsum below always use the bridge and pass
// the axes unwrapped to their builders.
Result<PyTensor> try_extrema_axes(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims, bool maximum) {
  return evaluate_eager<1>(std::array{&tensor},
                           [&](const TraceTensor& x) { return extrema_axes_tensor(x, axes, keepdims, maximum); });
}

Result<PyTensor> try_prod_axes(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims) {
  return evaluate_eager<1>(std::array{&tensor}, [&](const TraceTensor& x) { return prod_axes_tensor(x, axes, keepdims); });
}

Result<PyTensor> try_norm(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims) {
  return evaluate_eager<1>(std::array{&tensor}, [&](const TraceTensor& x) { return norm_tensor(x, axes, keepdims); });
}

Result<PyTensor> try_any_all(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims, bool any) {
  return evaluate_eager<1>(std::array{&tensor},
                           [&](const TraceTensor& x) { return any_all_tensor(x, axes, keepdims, any); });
}

Result<PyTensor> try_cumsum(const PyTensor& tensor, std::optional<std::int64_t> axis, bool reverse) {
  return evaluate_eager<1>(std::array{&tensor}, [&](const TraceTensor& x) { return cumsum_tensor(x, axis, reverse); });
}

Result<PyTensor> try_math_scalar(const PyTensor& tensor, NamedBinary op, double value) {
  // The graph's coercion would turn a bool tensor into a float one first.
  if (tensor.dtype == TensorDType::Bool) return fail(graph_messages::bool_operand(kind_name(op)));
  // kind_name(op) gives the name that scalar_arithmetic looks up again. The number is always on
  // the right.
  return scalar_arithmetic(tensor, kind_name(op), false, value);
}

Result<PyTensor> reduction(const PyTensor& tensor, const std::optional<std::vector<std::int64_t>>& axes, bool keepdims,
                           bool mean) {
  // `axis` is set only on the single-axis kernel path, and the keepdims reshape below relies on
  // that.
  std::optional<eager::EagerKernel> kernel;
  std::optional<std::size_t> axis;
  const auto rank = static_cast<std::int64_t>(tensor.shape.size());
  // With no axes, the kernel reduces the whole tensor.
  if (!axes) {
    kernel = mean ? eager::EagerKernel(eager::kernel::Mean{}) : eager::EagerKernel(eager::kernel::Sum{});
  } else if (axes->size() == 1) {
    // A negative axis counts from the end. At rank 3, -1 becomes 2, while 3 or -4 leaves `kernel`
    // empty so that the bridge reports the error.
    const std::int64_t given = axes->front();
    const std::int64_t n = given < 0 ? given + rank : given;
    if (n >= 0 && n < rank) {
      axis = static_cast<std::size_t>(n);
      kernel = mean ? eager::EagerKernel(eager::kernel::MeanAxis{*axis}) : eager::EagerKernel(eager::kernel::SumAxis{*axis});
    }
  }
  // The bridge takes several axes, out-of-range axes and bool tensors.
  if (!kernel || tensor.dtype == TensorDType::Bool) return reduction_on_bridge(tensor, axes, keepdims, mean);
  const std::array operands{operand_of(tensor)};
  std::optional<PyTensor> value = on_kernel(*kernel, operands, tensor.weak);
  // If the kernel refuses, the bridge runs on the original axes.
  if (!value) return reduction_on_bridge(tensor, axes, keepdims, mean);
  if (!keepdims) return std::move(*value);
  // The kernel drops reduced axes, so keepdims puts them back as size 1.
  Shape kept = value->shape;
  if (axis) {
    // Summing [2,3,4] over axis 1 gives [2,4], and inserting at 1 restores [2,1,4].
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*axis), 1);
  } else {
    // With all axes reduced, the shape becomes rank-many 1s, so [2,3] becomes [1,1].
    kept.assign(tensor.shape.size(), 1);
  }
  return try_reshape(*value, std::move(kept));
}

Result<PyTensor> try_reshape(const PyTensor& tensor, Shape shape) {
  // A failure from element_count on this shape is returned unchanged.
  const std::size_t count = MORVEX_TRY(element_count(shape));
  if (count != tensor.storage.size()) {
    return fail(format("cannot reshape tensor with {} elements to shape {}", tensor.storage.size(), shape));
  }
  // The weak flag and dtype are carried over unchanged.
  return PyTensor{tensor.storage, std::move(shape), tensor.weak, tensor.dtype};
}

std::optional<eager::operand::Scalar> scalar_cast_to(const PyTensor& tensor, bool other_weak, TensorDType target) {
  // Only a weak rank-0 float64 tensor qualifies, facing a strong operand and a non-bool target.
  // Any other case returns none.
  if (!tensor.weak || !tensor.shape.empty() || tensor.dtype != TensorDType::F64 || target == TensorDType::Bool ||
      other_weak) {
    return std::nullopt;
  }
  // The single element is read at index 0 and rounded for float32 targets. A weak 0.5 against a
  // strong float32 on_true becomes a float32 scalar 0.5.
  return eager::operand::Scalar{in_dtype(tensor.storage.at(0), target), target};
}

Result<PyTensor> try_where(const PyTensor& mask, const PyTensor& on_true, const PyTensor& on_false) {
  std::optional<std::array<eager::EagerOperand, 3>> operands;
  bool weak = false;
  // Equal dtypes need no cast, and the result is weak only when both branches are.
  if (on_true.dtype == on_false.dtype) {
    operands = std::array{operand_of(mask), operand_of(on_true), operand_of(on_false)};
    weak = on_true.weak && on_false.weak;
  } else if (const auto scalar = scalar_cast_to(on_false, on_true.weak, on_true.dtype)) {
    operands = std::array{operand_of(mask), operand_of(on_true), eager::EagerOperand(*scalar)};
  } else if (const auto scalar = scalar_cast_to(on_true, on_false.weak, on_false.dtype)) {
    operands = std::array{operand_of(mask), eager::EagerOperand(*scalar), operand_of(on_false)};
  }
  // With no operands chosen, or when the kernel refuses, the bridge applies its own promotion.
  if (operands) {
    if (std::optional<PyTensor> value = on_kernel(eager::kernel::Where{}, *operands, weak)) return std::move(*value);
  }
  return evaluate_eager<3>(std::array{&mask, &on_true, &on_false},
                           [](const TraceTensor& c, const TraceTensor& t, const TraceTensor& f) {
                             return where_tensor(c, t, f);
                           });
}

namespace {

// The tensors as bridge operands, in order.
std::vector<const PyTensor*> addresses(std::span<const PyTensor> tensors) {
  // The pointers refer into `tensors` and stay valid only as long as that span does.
  std::vector<const PyTensor*> out;
  out.reserve(tensors.size());
  for (const PyTensor& tensor : tensors) out.push_back(&tensor);
  return out;
}

}  // namespace

Result<PyTensor> try_concat(std::span<const PyTensor> tensors, std::size_t axis) {
  // The empty case is refused here, before the bridge is called.
  if (tensors.empty()) return fail("concat requires at least one tensor");
  // The inner call is the TraceTensor overload, resolved by the span-of-tracers argument.
  return evaluate_eager_all(addresses(tensors),
                            [&](std::span<const TraceTensor> tracers) { return try_concat(tracers, axis); });
}

Result<PyTensor> try_stack(std::span<const PyTensor> tensors, std::int64_t axis) {
  if (tensors.empty()) return fail("stack requires at least one tensor");
  // Only shapes are compared here, so dtypes may differ and are left to the bridge.
  for (const PyTensor& tensor : tensors) {
    if (tensor.shape != tensors.front().shape) return fail("stack requires tensors with identical shapes");
  }
  return evaluate_eager_all(addresses(tensors),
                            [&](std::span<const TraceTensor> tracers) { return try_stack(tracers, axis); });
}

Result<PyTensor> try_powi(const PyTensor& tensor, std::uint32_t exponent) {
  return evaluate_eager<1>(std::array{&tensor}, [&](const TraceTensor& x) { return powi_tensor(x, exponent); });
}

Result<PyTensor> try_negative(const PyTensor& tensor) {
  // The builder ignores its operand and always fails with the bool refusal for "negative".
  return evaluate_eager<1>(std::array{&tensor}, [](const TraceTensor&) -> Result<TraceTensor> {
    return fail(graph_messages::bool_operand("negative"));
  });
}

Result<PyTensor> try_logical_not(const PyTensor& tensor) {
  return evaluate_eager<1>(std::array{&tensor}, [](const TraceTensor& x) { return logical_not_tensor(x); });
}

Result<PyTensor, Failure> tensor_operand(PyObject* object, std::string_view name) {
  // This returns a PyTensor copy of the object's value. A non-Tensor, tracers included, gets the
  // TypeError.
  if (const PyTensor* tensor = as_tensor(object)) return *tensor;
  return fail(type_error(format("{} expects a Tensor operand, got {}", name, type_name(object))));
}

std::optional<Result<EagerOrTraced, Failure>> traced_path(const PyTensor& self, PyObject* other,
                                                          const TracedBinary& op, bool self_on_left) {
  Result<std::optional<TraceTensor>> traced = eager_traced_binary(self, other, op, self_on_left);
  // There are three outcomes: a recording error, none for a non-tracer operand, or the tracer
  // result.
  if (!traced) return Result<EagerOrTraced, Failure>(fail(std::move(traced).error()));
  if (!*traced) return std::nullopt;
  return Result<EagerOrTraced, Failure>(EagerOrTraced(std::move(**traced)));
}

Result<EagerOrTraced, Failure> arithmetic_operand(const PyTensor& self, PyObject* other, NamedBinary op) {
  const TracedBinary traced{traced_binary::Named{op}};
  // A tracer is tested first, then a Tensor, then a number.
  if (auto on_tracer = traced_path(self, other, traced, true)) return std::move(*on_tracer);
  if (const PyTensor* tensor = as_tensor(other)) {
    return EagerOrTraced(MORVEX_TRY(binary_op(self, *tensor, named_kernel(op), traced)));
  }
  if (const std::optional<double> value = extract_scalar(other)) {
    // A number with fmod or atan2 goes through try_math_scalar, which refuses a bool tensor with
    // the bool message instead of coercing it.
    if (op == NamedBinary::Fmod || op == NamedBinary::Atan2) {
      return EagerOrTraced(MORVEX_TRY(try_math_scalar(self, op, *value)));
    }
    return EagerOrTraced(MORVEX_TRY(scalar_arithmetic(self, kind_name(op), false, *value)));
  }
  // Only div gets the divisor wording.
  return fail(type_error(op == NamedBinary::Div ? "expected Tensor or numeric scalar divisor" : kOperandForms));
}

Result<EagerOrTraced, Failure> compare_operand(const PyTensor& self, PyObject* other, TensorComparison kind) {
  if (auto traced = traced_path(self, other, TracedBinary{traced_binary::Compare{kind}}, true)) return std::move(*traced);
  if (const PyTensor* tensor = as_tensor(other)) {
    // A comparison of two tensors uses the Compare kernel only when the dtypes match.
    return EagerOrTraced(MORVEX_TRY(binary_op(self, *tensor, eager::kernel::Compare{kind}, TracedBinary{traced_binary::Compare{kind}})));
  }
  const std::optional<double> number = extract_scalar(other);
  // A non-number, non-tensor operand is a TypeError.
  if (!number) return fail(type_error(kOperandForms));
  // The kernel serves float64 tensors and strong non-bool tensors. A weak float32 tensor and bool
  // tensors go to the bridge, and the kernel result is strong.
  if (self.dtype != TensorDType::Bool && (self.dtype == TensorDType::F64 || !self.weak)) {
    const std::array operands{operand_of(self), eager::EagerOperand(eager::operand::Scalar{in_dtype(*number, self.dtype), self.dtype})};
    if (std::optional<PyTensor> value = on_kernel(eager::kernel::Compare{kind}, operands, false)) {
      return EagerOrTraced(std::move(*value));
    }
  }
  return EagerOrTraced(MORVEX_TRY(evaluate_eager<1>(
      std::array{&self}, [&](const TraceTensor& x) { return compare_scalar(x, kind, *number); })));
}

Result<EagerOrTraced, Failure> logical_operand(const PyTensor& self, PyObject* other, bool and_op) {
  if (auto traced = traced_path(self, other, TracedBinary{traced_binary::Logical{and_op}}, true)) return std::move(*traced);
  // No numbers are accepted, and the TypeError names logical_and or logical_or.
  const PyTensor rhs = MORVEX_TRY(tensor_operand(other, and_op ? "logical_and" : "logical_or"));
  if (self.dtype == TensorDType::Bool && rhs.dtype == TensorDType::Bool) {
    // and: where(self, rhs, self); or: where(self, self, rhs).
    const std::array operands = and_op ? std::array{operand_of(self), operand_of(rhs), operand_of(self)}
                                       : std::array{operand_of(self), operand_of(self), operand_of(rhs)};
    if (std::optional<PyTensor> value = on_kernel(eager::kernel::Where{}, operands, self.weak && rhs.weak)) {
      return EagerOrTraced(std::move(*value));
    }
  }
  // Mixed or non-bool dtypes, and a kernel refusal, go to the bridge, because no kernel is passed.
  return EagerOrTraced(MORVEX_TRY(binary_op(self, rhs, std::nullopt, TracedBinary{traced_binary::Logical{and_op}})));
}

namespace {

Result<EagerOrTraced, Failure> tensor_operation(const PyTensor& self, PyObject* other, std::string_view name,
                                                const std::optional<eager::EagerKernel>& kernel,
                                                const TracedBinary& traced) {
  // After the tracer check, only a Tensor is accepted, and the kernel runs only when one is given
  // and the dtypes agree.
  if (auto on_tracer = traced_path(self, other, traced, true)) return std::move(*on_tracer);
  const PyTensor rhs = MORVEX_TRY(tensor_operand(other, name));
  return EagerOrTraced(MORVEX_TRY(binary_op(self, rhs, kernel, traced)));
}

}  // namespace

Result<EagerOrTraced, Failure> matmul_operand(const PyTensor& self, PyObject* other) {
  // Matmul is the only caller of tensor_operation that passes a kernel.
  return tensor_operation(self, other, "matmul", eager::kernel::Matmul{}, TracedBinary{traced_binary::Matmul{}});
}

Result<EagerOrTraced, Failure> tensor_only_operand(const PyTensor& self, PyObject* other, std::string_view name,
                                                   const TracedBinary& traced) {
  // Passing no kernel means two tensors always meet on the bridge.
  return tensor_operation(self, other, name, std::nullopt, traced);
}

// This tests for either class, so callers can tell a Tensor or tracer from a number.
bool is_array_operand(PyObject* object) { return as_tensor(object) != nullptr || as_trace_tensor(object) != nullptr; }

}  // namespace morvex::py
