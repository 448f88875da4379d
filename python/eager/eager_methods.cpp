// The element-wise, activation and reduction methods of `Tensor`: the unary math
// functions, sqrt, isnan and isfinite, the reductions, cumsum and powi, the composites
// abs, relu, sigmoid, softplus, maximum and minimum, astype and stop_gradient. Each
// converts its arguments, runs one operation and wraps the result.
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/dtype/dtype.hpp"
#include "python/eager/composite_cache.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/shared_methods.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;

// Each instantiation serves one math kind. unary_math runs the kernel for a non-bool tensor and
// the bridge otherwise. A failure leaves through MORVEX_TRY, so no object is built.
template <UnaryMathKind Kind>
Result<Ref> unary_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(unary_math(self.value, Kind)));
}

// `keepdims` is converted (by the binding) before `axis`.
template <bool Mean>
Result<Ref, Failure> reduction_method(const TensorObject& self, std::optional<PyObject*> axis,
                                      std::optional<bool> keepdims) {
  // An absent `axis` reaches extract_reduction_axes as a null object. Its result is the optional
  // axis list, where no list means every axis.
  const std::optional<std::vector<std::int64_t>> axes = MORVEX_TRY(extract_reduction_axes(axis.value_or(nullptr)));
  // `keepdims` defaults to false. reduction runs the kernel only for a non-bool tensor with no
  // axes or a single in-range axis, and runs the bridge for everything else.
  return make_tensor(MORVEX_TRY(reduction(self.value, axes, keepdims.value_or(false), Mean)));
}

// The reductions that run on the bridge alone, all axes when `axes` is none.
using BridgeReduction = Result<PyTensor> (*)(const PyTensor&, const ReductionAxesArg&, bool);

// This wraps the reductions that have no kernel path. The template argument is the bridge
// function, so max, min, prod, norm, any and all are each one instantiation of this wrapper.
template <BridgeReduction Reduce>
Result<Ref, Failure> bridge_reduction_method(const TensorObject& self, std::optional<PyObject*> axis,
                                             std::optional<bool> keepdims) {
  // The axes are converted the same way as in reduction_method, with none meaning every axis, and
  // are passed on as written.
  const ReductionAxesArg axes = MORVEX_TRY(extract_reduction_axes(axis.value_or(nullptr)));
  return make_tensor(MORVEX_TRY(Reduce(self.value, axes, keepdims.value_or(false))));
}

// This fixes the maximum/minimum choice at compile time, so try_extrema_axes fits the
// BridgeReduction pointer type that bridge_reduction_method takes.
template <bool Maximum>
Result<PyTensor> extrema(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims) {
  return try_extrema_axes(tensor, axes, keepdims, Maximum);
}

// This does the same for any (true) and all (false), so try_any_all fits BridgeReduction.
template <bool Any>
Result<PyTensor> any_all(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims) {
  return try_any_all(tensor, axes, keepdims, Any);
}

// This wraps a one-tensor operation such as try_sqrt, try_abs, try_relu, try_sigmoid or
// try_softplus, and turns its PyTensor into a new Tensor object.
template <Result<PyTensor> (*Op)(const PyTensor&)>
Result<Ref> tensor_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(Op(self.value)));
}

// `IsNan` true gives isnan and false gives isfinite. Only isnan has a kernel path in try_classify.
template <bool IsNan>
Result<Ref> classify_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(try_classify(self.value, IsNan)));
}

Result<Ref> cumsum_method(const TensorObject& self, std::optional<std::int64_t> axis, std::optional<bool> reverse) {
  // An absent axis stays none for try_cumsum, and `reverse` defaults to false. The sum always runs
  // on the bridge.
  return make_tensor(MORVEX_TRY(try_cumsum(self.value, axis, reverse.value_or(false))));
}

// The exponent type is unsigned 32-bit, so only non-negative integer powers reach try_powi, which
// always evaluates on the bridge.
Result<Ref> powi_method(const TensorObject& self, std::uint32_t exponent) {
  return make_tensor(MORVEX_TRY(try_powi(self.value, exponent)));
}

// The storage converted (shared when it already has the dtype); never weak. Converting
// many elements is long work: Ctrl-C stops it, and other threads run meanwhile (the
// tensor's storage is read in place, which nothing changes).
Ref astype_method(const TensorObject& self, TensorDType dtype) {
  const PyTensor& tensor = self.value;
  // Only a real dtype change of at least kInterruptibleElements elements counts as long work.
  // Converting a tensor to its own dtype never releases the lock or enables Ctrl-C, whatever its
  // size.
  const bool long_work = tensor.dtype != dtype && tensor.storage.size() >= kInterruptibleElements;
  const InterruptScope interruptible(long_work);
  // The lock is released only when `long_work` is set. The lambda reads `tensor`, which `self`
  // keeps alive until this call returns.
  HostTensorStorage converted = without_gil([&] { return tensor.storage.into_dtype(dtype); }, long_work);
  // The shape is reused and the weak flag is cleared, so astype always yields a strong tensor of
  // `dtype`, even from a weak source.
  return make_tensor(PyTensor{std::move(converted), tensor.shape, false, dtype});
}

// This makes a new Tensor object holding the same value. Eagerly there is no derivative to cut.
Ref stop_gradient_method(const TensorObject& self) { return make_tensor(self.value); }

// The maximum or minimum with a tracer, a tensor or a number.
template <bool Maximum>
Result<Ref, Failure> extremum_method(const TensorObject& self, PyObject* rhs) {
  // The tracer case is tested first: when `rhs` is a tracer, self becomes a constant on the left
  // of its graph and the result is a TraceTensor.
  const TracedBinary op = Maximum ? TracedBinary{traced_binary::Maximum{}} : TracedBinary{traced_binary::Minimum{}};
  if (std::optional<TraceTensor> traced = MORVEX_TRY(eager_traced_binary(self.value, rhs, op, true))) {
    return make_trace_tensor(std::move(*traced));
  }
  // After the tracer check, a Tensor is tested before a number, so a Tensor operand never reaches
  // extract_scalar. Anything else is a TypeError.
  if (const PyTensor* tensor = as_tensor(rhs)) {
    return make_tensor(MORVEX_TRY(Maximum ? try_maximum(self.value, *tensor) : try_minimum(self.value, *tensor)));
  }
  if (const std::optional<double> value = extract_scalar(rhs)) {
    return make_tensor(
        MORVEX_TRY(Maximum ? try_maximum_scalar(self.value, *value) : try_minimum_scalar(self.value, *value)));
  }
  return fail(type_error("expected Tensor or numeric scalar operand"));
}

// The methods that `TraceTensor` has as well are declared once, in shared_methods.hpp.
#define MORVEX_UNARY_METHOD(variant, name, kernel) \
  constexpr auto k##variant =                      \
      shared_methods::kUnaryMath<UnaryMathKind::variant, &unary_method<UnaryMathKind::variant>>;
// This expands once per kind in MORVEX_UNARY_MATH_KINDS, defining k<variant> as the shared
// descriptor bound to this file's unary_method for that kind.
MORVEX_UNARY_MATH_KINDS(MORVEX_UNARY_METHOD)
#undef MORVEX_UNARY_METHOD

constexpr auto kSum = shared_methods::kSum<&reduction_method<false>>;
constexpr auto kMean = shared_methods::kMean<&reduction_method<true>>;
constexpr auto kMax = shared_methods::kMax<&bridge_reduction_method<&extrema<true>>>;
constexpr auto kMin = shared_methods::kMin<&bridge_reduction_method<&extrema<false>>>;
constexpr auto kProd = shared_methods::kProd<&bridge_reduction_method<&try_prod_axes>>;
constexpr auto kNorm = shared_methods::kNorm<&bridge_reduction_method<&try_norm>>;
constexpr auto kAny = shared_methods::kAny<&bridge_reduction_method<&any_all<true>>>;
constexpr auto kAll = shared_methods::kAll<&bridge_reduction_method<&any_all<false>>>;
constexpr auto kCumsum = shared_methods::kCumsum<&cumsum_method>;
constexpr auto kPowi = shared_methods::kPowi<&powi_method>;
constexpr auto kSqrt = shared_methods::kSqrt<&tensor_method<&try_sqrt>>;
constexpr auto kIsnan = shared_methods::kIsnan<&classify_method<true>>;
constexpr auto kIsfinite = shared_methods::kIsfinite<&classify_method<false>>;
constexpr auto kAbs = shared_methods::kAbs<&tensor_method<&try_abs>>;
constexpr auto kRelu = shared_methods::kRelu<&tensor_method<&try_relu>>;
constexpr auto kSigmoid = shared_methods::kSigmoid<&tensor_method<&try_sigmoid>>;
constexpr auto kSoftplus = shared_methods::kSoftplus<&tensor_method<&try_softplus>>;
// astype and stop_gradient are built directly with method<>, with their own names, parameter lists
// and docstrings, and not from shared_methods.
constexpr auto kAstype = method<&astype_method>("astype", {{"dtype"}},
                                                "Converts to `dtype` with round-to-nearest-even (exact for widening).");
constexpr auto kStopGradient =
    method<&stop_gradient_method>("stop_gradient", {},
                                  "The value itself: outside a transform nothing is differentiated.\n"
                                  "Traced code records a `stop_gradient` node with a zero derivative.");
constexpr auto kMaximum = shared_methods::kMaximum<&extremum_method<true>>;
constexpr auto kMinimum = shared_methods::kMinimum<&extremum_method<false>>;

}  // namespace

// This builds the Python method table. The unary math kinds come first, one entry each from the
// same X-macro as the k<variant> constants, followed by the fixed list below in the order written.
std::vector<PyMethodDef> eager_methods() {
  std::vector<PyMethodDef> methods;
#define MORVEX_UNARY_METHOD_DEF(variant, name, kernel) methods.push_back(method_def<k##variant>());
  MORVEX_UNARY_MATH_KINDS(MORVEX_UNARY_METHOD_DEF)
#undef MORVEX_UNARY_METHOD_DEF
  for (const PyMethodDef& def :
       {method_def<kSqrt>(), method_def<kIsnan>(), method_def<kIsfinite>(), method_def<kSum>(), method_def<kMean>(),
        method_def<kMax>(), method_def<kMin>(), method_def<kProd>(), method_def<kNorm>(), method_def<kAny>(),
        method_def<kAll>(), method_def<kCumsum>(), method_def<kPowi>(), method_def<kAbs>(), method_def<kRelu>(),
        method_def<kSigmoid>(), method_def<kSoftplus>(), method_def<kAstype>(), method_def<kStopGradient>(),
        method_def<kMaximum>(), method_def<kMinimum>()}) {
    // Each descriptor is copied into the vector, so the returned table does not depend on the
    // initializer list's lifetime.
    methods.push_back(def);
  }
  return methods;
}

}  // namespace morvex::py
