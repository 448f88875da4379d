// The named methods of `Tensor` with a second operand: add, sub, mul, div, gt, fmod and
// atan2 (the forward operator procedures, numbers accepted), the six bool comparisons,
// matmul, logical and, or and not. The second operand is classified in one order
// everywhere: a tracer (the operation is recorded in its graph), a tensor, a number
// where the operation takes one, else a TypeError.
#include "python/binding/native.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/shared_methods.hpp"
#include "python/tensor_trace/kinds.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;

Result<Ref, Failure> object_of(Result<EagerOrTraced, Failure> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return to_object(std::move(*outcome));
}

template <NamedBinary Op>
Result<Ref, Failure> named_method(const TensorObject& self, PyObject* rhs) {
  return object_of(arithmetic_operand(self.value, rhs, Op));
}

template <TensorComparison Kind>
Result<Ref, Failure> compare_method(const TensorObject& self, PyObject* rhs) {
  return object_of(compare_operand(self.value, rhs, Kind));
}

template <bool And>
Result<Ref, Failure> logical_method(const TensorObject& self, PyObject* rhs) {
  return object_of(logical_operand(self.value, rhs, And));
}

Result<Ref> logical_not_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(try_logical_not(self.value)));
}

Result<Ref, Failure> matmul_method(const TensorObject& self, PyObject* rhs) {
  return object_of(matmul_operand(self.value, rhs));
}

// The methods that `TraceTensor` has as well are declared once, in shared_methods.hpp.
constexpr auto kAdd = shared_methods::kAdd<&named_method<NamedBinary::Add>>;
constexpr auto kSub = shared_methods::kSub<&named_method<NamedBinary::Sub>>;
constexpr auto kMul = shared_methods::kMul<&named_method<NamedBinary::Mul>>;
constexpr auto kDiv = shared_methods::kDiv<&named_method<NamedBinary::Div>>;
constexpr auto kMatmul = shared_methods::kMatmul<&matmul_method>;
constexpr auto kGt = shared_methods::kGt<&named_method<NamedBinary::Greater>>;
constexpr auto kGreater = shared_methods::kGreater<&compare_method<TensorComparison::Greater>>;
constexpr auto kGreaterEqual = shared_methods::kGreaterEqual<&compare_method<TensorComparison::GreaterEqual>>;
constexpr auto kLess = shared_methods::kLess<&compare_method<TensorComparison::Less>>;
constexpr auto kLessEqual = shared_methods::kLessEqual<&compare_method<TensorComparison::LessEqual>>;
constexpr auto kEqual = shared_methods::kEqual<&compare_method<TensorComparison::Equal>>;
constexpr auto kNotEqual = shared_methods::kNotEqual<&compare_method<TensorComparison::NotEqual>>;
constexpr auto kLogicalAnd = shared_methods::kLogicalAnd<&logical_method<true>>;
constexpr auto kLogicalOr = shared_methods::kLogicalOr<&logical_method<false>>;
constexpr auto kLogicalNot = shared_methods::kLogicalNot<&logical_not_method>;
constexpr auto kFmod = method<&named_method<NamedBinary::Fmod>>(
    "fmod", {{"y"}},
    "C `fmod(self, y)` of a tensor or Python number `y`: the remainder of\n"
    "the quotient truncated toward zero, with the sign of `self`.");
constexpr auto kAtan2 = method<&named_method<NamedBinary::Atan2>>(
    "atan2", {{"x"}}, "`atan2(self, x)` of a tensor or Python number `x`.");

}  // namespace

std::vector<PyMethodDef> binary_methods() {
  return {method_def<kAdd>(),       method_def<kSub>(),        method_def<kMul>(),          method_def<kDiv>(),
          method_def<kMatmul>(),    method_def<kGt>(),         method_def<kGreater>(),      method_def<kGreaterEqual>(),
          method_def<kLess>(),      method_def<kLessEqual>(),  method_def<kEqual>(),        method_def<kNotEqual>(),
          method_def<kLogicalAnd>(), method_def<kLogicalOr>(), method_def<kLogicalNot>(),   method_def<kFmod>(),
          method_def<kAtan2>()};
}

}  // namespace morvex::py
