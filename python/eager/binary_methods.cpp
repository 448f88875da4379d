// The named methods of `Tensor` with a second operand: add, sub, mul, div, gt, fmod and
// atan2 (the forward operator procedures, numbers accepted), the six bool comparisons,
// matmul, logical and, or and not. The second operand is classified in one order
// everywhere: a tracer (the operation is recorded in its graph), a tensor, a number
// where the operation takes one, else a TypeError.
#include "python/binding/native.hpp"
#include "python/eager/eager_ops.hpp"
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

constexpr auto kAdd = method<&named_method<NamedBinary::Add>>("add", {{"rhs"}}, "");
constexpr auto kSub = method<&named_method<NamedBinary::Sub>>("sub", {{"rhs"}}, "");
constexpr auto kMul = method<&named_method<NamedBinary::Mul>>("mul", {{"rhs"}}, "");
constexpr auto kDiv = method<&named_method<NamedBinary::Div>>("div", {{"rhs"}}, "");
constexpr auto kMatmul = method<&matmul_method>("matmul", {{"rhs"}}, "");
constexpr auto kGt = method<&named_method<NamedBinary::Greater>>("gt", {{"rhs"}}, "");
constexpr auto kGreater = method<&compare_method<TensorComparison::Greater>>(
    "greater", {{"rhs"}},
    "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\n"
    "returning a 0/1 float mask).");
constexpr auto kGreaterEqual =
    method<&compare_method<TensorComparison::GreaterEqual>>("greater_equal", {{"rhs"}}, "");
constexpr auto kLess = method<&compare_method<TensorComparison::Less>>("less", {{"rhs"}}, "");
constexpr auto kLessEqual = method<&compare_method<TensorComparison::LessEqual>>("less_equal", {{"rhs"}}, "");
constexpr auto kEqual = method<&compare_method<TensorComparison::Equal>>("equal", {{"rhs"}}, "");
constexpr auto kNotEqual = method<&compare_method<TensorComparison::NotEqual>>("not_equal", {{"rhs"}}, "");
constexpr auto kLogicalAnd = method<&logical_method<true>>("logical_and", {{"rhs"}}, "");
constexpr auto kLogicalOr = method<&logical_method<false>>("logical_or", {{"rhs"}}, "");
constexpr auto kLogicalNot = method<&logical_not_method>("logical_not", {}, "");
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
