// The element-wise and reduction methods of `Tensor` that run on the eager core: the unary
// math functions, sum and mean, and the composites abs, relu, sigmoid, softplus, maximum
// and minimum. Each converts its arguments, runs one operation and wraps the result.
#include "python/binding/errors.hpp"
#include "python/binding/native.hpp"
#include "python/tensor/composite_cache.hpp"
#include "python/tensor/eager_ops.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "python/tensor_trace/tensor_trace.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;

// There is one instantiation per UnaryMathKind, created by MORVEX_UNARY_METHOD below; a failure
// from unary_math becomes the method's error through MORVEX_TRY.
template <UnaryMathKind Kind>
Result<Ref> unary_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(unary_math(self.value, Kind)));
}

// `keepdims` is converted (by the binding) before `axis`.
template <bool Mean>
Result<Ref, Failure> reduction_method(const TensorObject& self, std::optional<PyObject*> axis,
                                      std::optional<bool> keepdims) {
  // An absent axis reaches extract_reduction_axes as nullptr and keepdims defaults to false; Mean
  // chooses between mean and sum within the same reduction call.
  const std::optional<std::vector<std::int64_t>> axes = MORVEX_TRY(extract_reduction_axes(axis.value_or(nullptr)));
  return make_tensor(MORVEX_TRY(reduction(self.value, axes, keepdims.value_or(false), Mean)));
}

// The operation is a template argument, so each composite becomes its own method with no dispatch
// at run time.
template <Result<PyTensor> (*Op)(const PyTensor&)>
Result<Ref> composite_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(Op(self.value)));
}

// The maximum or minimum with a tracer, a tensor or a number.
template <bool Maximum>
Result<Ref, Failure> extremum_method(const TensorObject& self, PyObject* rhs) {
  // The operand is checked in order: a traced result from eager_traced_binary comes first, then a
  // Tensor, then a numeric scalar; anything else is a TypeError.
  const TracedBinary op = Maximum ? TracedBinary{traced_binary::Maximum{}} : TracedBinary{traced_binary::Minimum{}};
  if (std::optional<TraceTensor> traced = MORVEX_TRY(eager_traced_binary(self.value, rhs, op, true))) {
    return make_trace_tensor(std::move(*traced));
  }
  if (const PyTensor* tensor = as_tensor(rhs)) {
    return make_tensor(MORVEX_TRY(Maximum ? try_maximum(self.value, *tensor) : try_minimum(self.value, *tensor)));
  }
  if (const std::optional<double> value = extract_scalar(rhs)) {
    return make_tensor(
        MORVEX_TRY(Maximum ? try_maximum_scalar(self.value, *value) : try_minimum_scalar(self.value, *value)));
  }
  return fail(type_error("expected Tensor or numeric scalar operand"));
}

// Expands to one constexpr descriptor kVariant for each entry of MORVEX_UNARY_MATH_KINDS; the
// kernel argument is unused here.
#define MORVEX_UNARY_METHOD(variant, name, kernel) \
  constexpr auto k##variant = method<&unary_method<UnaryMathKind::variant>>(name, {}, "");
MORVEX_UNARY_MATH_KINDS(MORVEX_UNARY_METHOD)
#undef MORVEX_UNARY_METHOD

constexpr auto kSum = method<&reduction_method<false>>("sum", {{"axis", "None"}, {"keepdims", "False"}}, "");
// sum and mean differ only in the template flag of reduction_method.
constexpr auto kMean = method<&reduction_method<true>>("mean", {{"axis", "None"}, {"keepdims", "False"}}, "");
constexpr auto kAbs = method<&composite_method<&try_abs>>("abs", {}, "");
constexpr auto kRelu = method<&composite_method<&try_relu>>("relu", {}, "");
constexpr auto kSigmoid = method<&composite_method<&try_sigmoid>>("sigmoid", {}, "");
constexpr auto kSoftplus = method<&composite_method<&try_softplus>>("softplus", {}, "");
constexpr auto kMaximum = method<&extremum_method<true>>("maximum", {{"rhs"}}, "");
constexpr auto kMinimum = method<&extremum_method<false>>("minimum", {{"rhs"}}, "");

}  // namespace

std::vector<PyMethodDef> eager_methods() {
  std::vector<PyMethodDef> methods;
// The same macro list that defines the unary descriptors above lists them here, in its own order,
// ahead of the eight fixed methods, so the two stay in step.
#define MORVEX_UNARY_METHOD_DEF(variant, name, kernel) methods.push_back(method_def<k##variant>());
  MORVEX_UNARY_MATH_KINDS(MORVEX_UNARY_METHOD_DEF)
#undef MORVEX_UNARY_METHOD_DEF
  for (const PyMethodDef& def : {method_def<kSum>(), method_def<kMean>(), method_def<kAbs>(), method_def<kRelu>(),
                                 method_def<kSigmoid>(), method_def<kSoftplus>(), method_def<kMaximum>(),
                                 method_def<kMinimum>()}) {
    methods.push_back(def);
  }
  return methods;
}

}  // namespace morvex::py
