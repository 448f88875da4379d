// The Python class `TraceTensor`: the traced value's properties, its methods (arithmetic,
// comparison and logic, reductions, the unary math functions and composites, shape and
// layout, selection, matrix products and linear algebra), and the operator slots that
// reach the same operations. Each method converts its arguments, calls one native
// operation and wraps the result. What needs a concrete value (item, numpy, tolist,
// __array__, int(), float(), use as an index, truth value) is refused with a tracer
// error, recording nothing.
//
// A slot is called with the instance on either side: with a tracer on the left the
// forward form runs (and its errors propagate, the reflected form is never tried);
// otherwise the reflected form runs with the instance as self and the left operand as
// the other. `==` and `!=` are left to Python's identity protocol, so tracers hash by
// identity and serve as dictionary keys.
#include <array>
#include <cstdint>

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/composite/composite.hpp"
#include "python/composite/reduction_ops.hpp"
#include "python/dtype/dtype.hpp"
#include "python/tensor/index_plan.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/shared_methods.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"
#include "python/trace_tensor_class/operands.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/graph_messages.hpp"

namespace morvex::py {
namespace {

using TraceTensorObject = Native<TraceTensor>;

// This casts without checking the type, so it may be given only the instance's own object. The
// slots below call it only with the `self` argument that Python passes them.
const TraceTensor& value_of(PyObject* self) { return reinterpret_cast<TraceTensorObject*>(self)->value; }

// ---- properties -----------------------------------------------------------------------

Ref node_id(const TraceTensorObject& self) { return to_int(self.value.node); }
Ref batched(const TraceTensorObject& self) { return to_bool(self.value.batch_axis.has_value()); }
Ref shape(const TraceTensorObject& self) { return to_int_list(self.value.shape); }
// The dtype is read from the graph rather than stored in the tracer, so the property can fail.
Result<Ref> dtype(const TraceTensorObject& self) { return make_dtype(MORVEX_TRY(trace_dtype(self.value))); }
// Passing `std::nullopt` as the axes makes `T` the same operation as `transpose()` with no
// arguments.
Result<Ref> transposed(const TraceTensorObject& self) {
  return make_trace_tensor(MORVEX_TRY(transpose_tensor(self.value, std::nullopt)));
}

// ---- conversions that need a concrete value ---------------------------------------------

BoundaryError needs_concrete_value(std::string_view what) {
  // `what` names the refused conversion at the start of the message, for example "item() needs a
  // concrete value, …".
  return tracer_error_of(
      format("{} needs a concrete value, but a TraceTensor is symbolic inside a traced function; return it "
             "from the function and convert the result, or keep computing with morvex operations",
             what));
}

// These are named arrays with linkage because a `const char*` template argument cannot be a string
// literal. Each one gives `concrete_method` or `concrete_slot` a distinct instance with its own
// message.
constexpr char kItemWhat[] = "item()";
constexpr char kNumpyWhat[] = "numpy()";
constexpr char kTolistWhat[] = "tolist()";
constexpr char kIntWhat[] = "int()";
constexpr char kFloatWhat[] = "float()";
constexpr char kIndexWhat[] = "an integer index";

template <const char* What>
Result<Ref, Failure> concrete_method(const TraceTensorObject&) {
  return fail(needs_concrete_value(What));
}

// Both arguments are accepted and ignored.
Result<Ref, Failure> array_method(const TraceTensorObject&, std::optional<PyObject*>, std::optional<PyObject*>) {
  return fail(needs_concrete_value("conversion to a NumPy array"));
}

// This is the slot form of the refusal, used by `int()`, `float()` and `__index__`. A tracer
// therefore cannot be used as a list index or slice bound either.
template <const char* What>
Result<Ref, Failure> concrete_slot(PyObject*) {
  return fail(needs_concrete_value(What));
}

// Refusing the truth value makes `if x:`, `while x:`, and the `and` and `or` keywords raise,
// instead of silently taking one branch during the trace.
Result<bool, Failure> bool_slot(PyObject*) {
  return fail(tracer_error_of(
      "TraceTensor cannot drive Python control flow; use morvex.where for elementwise selection or an "
      "explicit control-flow primitive"));
}

// ---- methods --------------------------------------------------------------------------

template <NamedBinary Op>
Result<Ref, Failure> named_method(const TraceTensorObject& self, PyObject* rhs) {
  // The method form always treats `rhs` as the right operand. `kind_name(Op)` supplies the
  // operation name that `binary` and `scalar_binary` record.
  return trace_tensor_or_scalar_operand(self.value, rhs, kind_name(Op));
}

template <TensorComparison Kind>
Result<Ref, Failure> compare_method(const TraceTensorObject& self, PyObject* rhs) {
  return trace_compare_operand(self.value, rhs, Kind);
}

template <bool And>
Result<Ref, Failure> logical_method(const TraceTensorObject& self, PyObject* rhs) {
  // `logical_and` and `logical_or` take arrays only. A number is refused by `array_operand`.
  return trace_logical_operand(self.value, rhs, And);
}

Result<Ref> logical_not_method(const TraceTensorObject& self) {
  return make_trace_tensor(MORVEX_TRY(logical_not_tensor(self.value)));
}

// One-operand operations: the tracer's own graph, its batch axis.
template <Result<TraceTensor> (*Op)(const TraceTensor&)>
Result<Ref> traced_method(const TraceTensorObject& self) {
  // There is one instance per native one-operand function, such as `cholesky_tensor`, the
  // composites and `stop_gradient_tensor`. Each works on the tracer's own graph and its batch
  // axis.
  return make_trace_tensor(MORVEX_TRY(Op(self.value)));
}

template <UnaryMathKind Kind>
Result<Ref> unary_method(const TraceTensorObject& self) {
  return make_trace_tensor(MORVEX_TRY(unary_math_tensor(self.value, Kind)));
}

template <bool IsNan>
Result<Ref> classify_method(const TraceTensorObject& self) {
  // A true `IsNan` gives `isnan`; a false one gives `isfinite`, as the registrations below bind.
  return make_trace_tensor(MORVEX_TRY(classify_tensor(self.value, IsNan)));
}

Result<Ref> astype_method(const TraceTensorObject& self, TensorDType dtype) {
  return make_trace_tensor(MORVEX_TRY(astype_tensor(self.value, dtype)));
}

// The argument parser converts the exponent to `std::uint32_t` before the call. The operator form
// `x ** n` reaches the same `powi_tensor` through `integer_exponent`.
Result<Ref> powi_method(const TraceTensorObject& self, std::uint32_t exponent) {
  return make_trace_tensor(MORVEX_TRY(powi_tensor(self.value, exponent)));
}

// Two-operand element-wise operations with an array or a number.
template <bool Maximum>
Result<Ref, Failure> extremum_method(const TraceTensorObject& self, PyObject* rhs) {
  return trace_extremum_operand(self.value, rhs, Maximum);
}

template <NamedBinary Op>
Result<Ref, Failure> math_method(const TraceTensorObject& self, PyObject* other) {
  return trace_math_operand(self.value, other, Op);
}

// Selection.
Result<Ref, Failure> gather_method(const TraceTensorObject& self, PyObject* indices,
                                   std::optional<std::int64_t> axis) {
  // `axis` defaults to 0. `node_axis` turns it into the matching axis of the node's shape, and
  // that axis's extent is what the positions are parsed against. The original `given` axis, not
  // the node axis, is what `gather_tensor` receives.
  const std::int64_t given = axis.value_or(0);
  const std::size_t node_axis = MORVEX_TRY(self.value.node_axis(given));
  std::vector<std::size_t> positions = MORVEX_TRY(parse_axis_indices(indices, self.value.shape[node_axis]));
  return make_trace_tensor(MORVEX_TRY(gather_tensor(self.value, IndexSequence(std::move(positions)), given)));
}

Result<Ref, Failure> scatter_add_method(const TraceTensorObject& self, PyObject* indices, PyObject* updates,
                                        std::optional<std::int64_t> axis) {
  const std::int64_t given = axis.value_or(0);
  const std::size_t node_axis = MORVEX_TRY(self.value.node_axis(given));
  std::vector<std::size_t> positions = MORVEX_TRY(parse_axis_indices(indices, self.value.shape[node_axis]));
  // Indices are parsed before `updates` is coerced, so a bad index fails before the updates are
  // captured into the graph.
  const TraceTensor operand = MORVEX_TRY(array_operand(self.value, updates, "scatter_add"));
  return make_trace_tensor(
      MORVEX_TRY(scatter_add_tensor(self.value, IndexSequence(std::move(positions)), operand, given)));
}

Result<Ref, Failure> where_select_method(const TraceTensorObject& self, PyObject* on_true,
                                         PyObject* on_false) {
  // Both branches must be arrays, and `on_true` is coerced before `on_false`. The tracer itself is
  // the condition.
  const TraceTensor when_true = MORVEX_TRY(array_operand(self.value, on_true, "where"));
  const TraceTensor when_false = MORVEX_TRY(array_operand(self.value, on_false, "where"));
  return make_trace_tensor(MORVEX_TRY(where_tensor(self.value, when_true, when_false)));
}

// Matrices.
Result<Ref, Failure> matmul_method(const TraceTensorObject& self, PyObject* rhs) {
  return trace_matmul_operand(self.value, rhs, true);
}

Result<Ref, Failure> solve_method(const TraceTensorObject& self, PyObject* rhs) {
  const TraceTensor operand = MORVEX_TRY(array_operand(self.value, rhs, "solve"));
  return make_trace_tensor(MORVEX_TRY(solve_tensor(self.value, operand)));
}

// `lower` defaults to true and `transpose` to false.
Result<Ref, Failure> solve_triangular_method(const TraceTensorObject& self, PyObject* rhs,
                                             std::optional<bool> lower, std::optional<bool> transpose) {
  const TraceTensor operand = MORVEX_TRY(array_operand(self.value, rhs, "solve_triangular"));
  return make_trace_tensor(MORVEX_TRY(
      solve_triangular_tensor(self.value, operand, lower.value_or(true), transpose.value_or(false))));
}

// The kind string is passed through unchecked, so `linalg_tensor` decides which names are valid.
Result<Ref> linalg_method(const TraceTensorObject& self, std::string kind) {
  return make_trace_tensor(MORVEX_TRY(linalg_tensor(self.value, kind)));
}

// Reductions over axes: `keepdims` is converted first (by the parser), then `axis`.
using AxesReduction = Result<TraceTensor> (*)(const TraceTensor&, ReductionAxes, bool);

// The adapters below fit each native reduction to `AxesReduction`, binding its mode flag as a
// template argument. One `reduction_method` then serves sum, mean, max, min, any and all.
template <AxesReduction Reduce>
Result<Ref, Failure> reduction_method(const TraceTensorObject& self, std::optional<PyObject*> axis,
                                      std::optional<bool> keepdims) {
  // A missing `axis` reaches `extract_reduction_axes` as null. `keepdims` defaults to false.
  ReductionAxes axes = MORVEX_TRY(extract_reduction_axes(axis.value_or(nullptr)));
  return make_trace_tensor(MORVEX_TRY(Reduce(self.value, std::move(axes), keepdims.value_or(false))));
}

template <bool Mean>
Result<TraceTensor> sum_or_mean_axes(const TraceTensor& tracer, ReductionAxes axes, bool keepdims) {
  return reduce_axes_tensor(tracer, std::move(axes), keepdims, Mean);
}

template <bool Maximum>
Result<TraceTensor> extremum_axes(const TraceTensor& tracer, ReductionAxes axes, bool keepdims) {
  return extrema_axes_tensor(tracer, std::move(axes), keepdims, Maximum);
}

template <bool Any>
Result<TraceTensor> any_or_all_axes(const TraceTensor& tracer, ReductionAxes axes, bool keepdims) {
  return any_all_tensor(tracer, std::move(axes), keepdims, Any);
}

Result<Ref> cumsum_method(const TraceTensorObject& self, std::optional<std::int64_t> axis,
                          std::optional<bool> reverse) {
  // `axis` is passed on as optional, so an absent axis is decided by `cumsum_tensor`. `reverse`
  // defaults to false.
  return make_trace_tensor(MORVEX_TRY(cumsum_tensor(self.value, axis, reverse.value_or(false))));
}

// Shape and layout.
Result<Ref, Failure> reshape_method(const TraceTensorObject& self, Positional shape) {
  // The element count uses the per-example shape, leaving out any batch axis. For example, a
  // per-example shape of [2, 3] gives 6 for the parser to check or resolve the target against. An
  // empty shape gives 1.
  std::size_t count = 1;
  for (const std::size_t extent : self.value.per_example_shape()) count *= extent;
  const Shape target = MORVEX_TRY(parse_reshape_args(shape.items.get(), count));
  return make_trace_tensor(MORVEX_TRY(reshape_tensor(self.value, target)));
}

Result<Ref> transpose_method(const TraceTensorObject& self, std::optional<std::vector<std::int64_t>> axes) {
  return make_trace_tensor(MORVEX_TRY(transpose_tensor(self.value, std::move(axes))));
}

Result<Ref> broadcast_to_method(const TraceTensorObject& self, Shape shape) {
  return make_trace_tensor(MORVEX_TRY(broadcast_to_tensor(self.value, shape)));
}

// `axis` is signed, while `start` and `stop` are parsed as non-negative sizes.
Result<Ref> slice_method(const TraceTensorObject& self, std::int64_t axis, std::size_t start, std::size_t stop) {
  return make_trace_tensor(MORVEX_TRY(slice_tensor(self.value, axis, start, stop)));
}

template <bool Lower>
Result<TraceTensor> triangle(const TraceTensor& tracer) {
  return triangular_tensor(tracer, Lower);
}

// The methods that `Tensor` has as well are declared once, in shared_methods.hpp.
constexpr auto kAdd = shared_methods::kAdd<&named_method<NamedBinary::Add>>;
// Each constant binds a native function to the name, parameters and docstring declared in
// `shared_methods`. The `Tensor` class and this class thus expose the same Python signature.
constexpr auto kSub = shared_methods::kSub<&named_method<NamedBinary::Sub>>;
constexpr auto kMul = shared_methods::kMul<&named_method<NamedBinary::Mul>>;
constexpr auto kDiv = shared_methods::kDiv<&named_method<NamedBinary::Div>>;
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
// `astype`, `where_select`, `atan2`, `fmod`, `stop_gradient`, `slice` and the conversion refusals
// are declared here rather than in `shared_methods`.
constexpr auto kAstype = method<&astype_method>(
    "astype", {{"dtype"}}, "Traces an explicit dtype conversion (see `TensorIr::cast`).");
constexpr auto kMatmul = shared_methods::kMatmul<&matmul_method>;
constexpr auto kSolve = shared_methods::kSolve<&solve_method>;
constexpr auto kSolveTriangular = shared_methods::kSolveTriangular<&solve_triangular_method>;
constexpr auto kCholesky = shared_methods::kCholesky<&traced_method<&cholesky_tensor>>;
constexpr auto kLinalg = shared_methods::kLinalg<&linalg_method>;
constexpr auto kIsnan = shared_methods::kIsnan<&classify_method<true>>;
constexpr auto kIsfinite = shared_methods::kIsfinite<&classify_method<false>>;
constexpr auto kMaximum = shared_methods::kMaximum<&extremum_method<true>>;
constexpr auto kMinimum = shared_methods::kMinimum<&extremum_method<false>>;
constexpr auto kWhereSelect = method<&where_select_method>("where_select", {{"on_true"}, {"on_false"}}, "");
constexpr auto kRelu = shared_methods::kRelu<&traced_method<&composite::relu>>;
constexpr auto kAbs = shared_methods::kAbs<&traced_method<&composite::abs>>;
constexpr auto kSigmoid = shared_methods::kSigmoid<&traced_method<&composite::sigmoid>>;
constexpr auto kSoftplus = shared_methods::kSoftplus<&traced_method<&composite::softplus>>;
constexpr auto kGather = shared_methods::kGather<&gather_method>;
constexpr auto kScatterAdd = shared_methods::kScatterAdd<&scatter_add_method>;
constexpr auto kPowi = shared_methods::kPowi<&powi_method>;
constexpr auto kAtan2 = method<&math_method<NamedBinary::Atan2>>(
    "atan2", {{"x"}}, "`atan2(self, x)` of an array or Python number `x`.");
constexpr auto kFmod = method<&math_method<NamedBinary::Fmod>>(
    "fmod", {{"y"}},
    "C `fmod(self, y)` of an array or Python number `y`: the remainder of\n"
    "the quotient truncated toward zero, with the sign of `self`.");
constexpr auto kStopGradient = method<&traced_method<&stop_gradient_tensor>>(
    "stop_gradient", {}, "The value with a zero derivative in every transform.");
constexpr auto kSqrt = shared_methods::kSqrt<&traced_method<&sqrt_tensor>>;
// These parameter names and their None defaults set how NumPy's `__array__(dtype, copy)` call is
// parsed.
constexpr auto kArray = method<&array_method>("__array__", {{"dtype", "None"}, {"copy", "None"}}, "");
constexpr auto kNumpy = method<&concrete_method<kNumpyWhat>>("numpy", {}, "");
constexpr auto kTolist = method<&concrete_method<kTolistWhat>>("tolist", {}, "");
constexpr auto kItem = method<&concrete_method<kItemWhat>>("item", {}, "");
constexpr auto kSum = shared_methods::kSum<&reduction_method<&sum_or_mean_axes<false>>>;
constexpr auto kProd = shared_methods::kProd<&reduction_method<&prod_axes_tensor>>;
constexpr auto kMean = shared_methods::kMean<&reduction_method<&sum_or_mean_axes<true>>>;
constexpr auto kNorm = shared_methods::kNorm<&reduction_method<&norm_tensor>>;
constexpr auto kMax = shared_methods::kMax<&reduction_method<&extremum_axes<true>>>;
constexpr auto kMin = shared_methods::kMin<&reduction_method<&extremum_axes<false>>>;
constexpr auto kAny = shared_methods::kAny<&reduction_method<&any_or_all_axes<true>>>;
constexpr auto kAll = shared_methods::kAll<&reduction_method<&any_or_all_axes<false>>>;
constexpr auto kCumsum = shared_methods::kCumsum<&cumsum_method>;
constexpr auto kTril = shared_methods::kTril<&traced_method<&triangle<true>>>;
constexpr auto kTriu = shared_methods::kTriu<&traced_method<&triangle<false>>>;
constexpr auto kReshape = shared_methods::kReshape<&reshape_method>;
constexpr auto kSlice = method<&slice_method>("slice", {{"axis"}, {"start"}, {"stop"}}, "");
constexpr auto kBroadcastTo = shared_methods::kBroadcastTo<&broadcast_to_method>;
constexpr auto kTranspose = shared_methods::kTranspose<&transpose_method>;

// For each unary math kind, this defines a constant named `k` followed by the kind, such as
// `kTanh` or `kExp`. The method table refers to these names. The `name` and `kernel` arguments are
// unused here.
#define MORVEX_UNARY_METHOD(variant, name, kernel) \
  constexpr auto k##variant =                      \
      shared_methods::kUnaryMath<UnaryMathKind::variant, &unary_method<UnaryMathKind::variant>>;
// `MORVEX_UNARY_MATH_KINDS` expands the macro once per kind, so adding a kind there adds its
// constant here. The method table below still lists each method by hand.
MORVEX_UNARY_MATH_KINDS(MORVEX_UNARY_METHOD)
#undef MORVEX_UNARY_METHOD

// ---- operator slots -------------------------------------------------------------------

template <NamedBinary Op>
Result<Ref, Failure> arithmetic_slot(PyObject* left, PyObject* right) {
  // A tracer on the left runs the forward form. Otherwise the tracer is on the right and the
  // reflected form runs. For `2 * x`, that is `trace_scalar_left_operand(x, 2, "mul")`.
  // NotImplemented is returned only when neither side is a tracer.
  if (const TraceTensor* self = as_trace_tensor(left)) {
    return trace_tensor_or_scalar_operand(*self, right, kind_name(Op));
  }
  if (const TraceTensor* self = as_trace_tensor(right)) {
    return trace_scalar_left_operand(*self, left, kind_name(Op));
  }
  return Ref::borrow(Py_NotImplemented);
}

// A Python int (or bool) from 0 to 2^32 - 1: an integer power.
std::optional<std::uint32_t> integer_exponent(PyObject* exponent) {
  // `PyLong_Check` also accepts `bool`, so `x ** True` is the integer power 1. A float such as 2.0
  // is not an int here and takes the general `pow` path.
  if (!PyLong_Check(exponent)) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(exponent, &overflow);
  // An exponent that overflows, is negative or exceeds 2^32 - 1 gives none. For example, `x ** -1`
  // falls through to the scalar `pow`.
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The checks run in order: find the instance, refuse a modulo, then handle the reflected form.
// After that, an integer exponent goes to `powi_tensor`, and anything else to `pow`. For example,
// `x ** 3` records `powi(3)`, `x ** 2.5` records `pow` with 2.5, and `2 ** x` records `pow` with 2
// on the left. The integer path is never tried for the reflected form.
Result<Ref, Failure> power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
  const TraceTensor* forward = as_trace_tensor(left);
  const TraceTensor* self = forward != nullptr ? forward : as_trace_tensor(right);
  if (self == nullptr) return Ref::borrow(Py_NotImplemented);
  // Two-argument `**` passes Py_None as the modulo. Only three-argument `pow(x, y, m)` reaches
  // this refusal.
  if (modulo != Py_None) return fail(type_error("modulo argument is not supported for TraceTensor power"));
  if (forward == nullptr) return trace_scalar_left_operand(*self, left, "pow");
  if (const std::optional<std::uint32_t> exponent = integer_exponent(right)) {
    return make_trace_tensor(MORVEX_TRY(powi_tensor(*self, *exponent)));
  }
  return trace_tensor_or_scalar_operand(*self, right, "pow");
}

// x times the number -1, which takes x's dtype.
Result<Ref> negative_slot(PyObject* self) {
  const TraceTensor& x = value_of(self);
  // Bool is refused before anything is recorded, so `-x` on a bool tracer adds no node.
  if (MORVEX_TRY(trace_dtype(x)) == TensorDType::Bool) return fail(graph_messages::bool_operand("negative"));
  return make_trace_tensor(MORVEX_TRY(scalar_binary(x, "mul", -1.0)));
}

// `~x` records a logical not, the same operation as `logical_not()`.
Result<Ref> invert_slot(PyObject* self) {
  return make_trace_tensor(MORVEX_TRY(logical_not_tensor(value_of(self))));
}

Result<Ref, Failure> matmul_slot(PyObject* left, PyObject* right) {
  // The flag records which side the tracer was on, so `A @ x` keeps `A` on the left.
  if (const TraceTensor* self = as_trace_tensor(left)) return trace_matmul_operand(*self, right, true);
  if (const TraceTensor* self = as_trace_tensor(right)) return trace_matmul_operand(*self, left, false);
  return Ref::borrow(Py_NotImplemented);
}

template <bool And>
Result<Ref, Failure> logical_slot(PyObject* left, PyObject* right) {
  // `&` and `|` use the logical operations, which need an array on the other side. A Python number
  // is refused.
  if (const TraceTensor* self = as_trace_tensor(left)) return trace_logical_operand(*self, right, And);
  if (const TraceTensor* self = as_trace_tensor(right)) return trace_logical_left_operand(*self, left, And);
  return Ref::borrow(Py_NotImplemented);
}

Result<Ref, Failure> subscript_slot(PyObject* self, PyObject* key) {
  const TraceTensor& tracer = value_of(self);
  // The key is parsed against the per-example shape, so a batch axis is never indexed by the
  // user's key.
  const TensorIndexPlan plan = MORVEX_TRY(parse_index_plan(key, tracer.per_example_shape()));
  return make_trace_tensor(MORVEX_TRY(index_tensor(tracer, plan)));
}

// The dtype is left out when it cannot be read (a poisoned graph lock), so the
// representation never fails.
Ref repr_slot(PyObject* self) {
  const TraceTensor& tracer = value_of(self);
  // The dtype read can fail. The result is kept as a `Result` instead of going through
  // `MORVEX_TRY`, which would end `repr` with an error.
  const Result<TensorDType> dtype = trace_dtype(tracer);
  const std::string text =
      dtype ? format("TraceTensor(node_id={}, shape={}, dtype={})", tracer.node, tracer.shape,
                     dtype_python_name(*dtype))
            : format("TraceTensor(node_id={}, shape={})", tracer.node, tracer.shape);
  return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Result<Ref, Failure> richcompare_slot(PyObject* self, PyObject* other, int op) {
  // An error from `comparison_of_richcompare` is raised. An op with no comparison kind returns
  // NotImplemented, and Python then uses its default for that operator.
  const std::optional<TensorComparison> kind = MORVEX_TRY(comparison_of_richcompare(op));
  if (!kind) return Ref::borrow(Py_NotImplemented);
  return trace_compare_operand(value_of(self), other, *kind);
}

// The object's address (never -1 for an object).
Py_hash_t hash_slot(PyObject* self) {
  // The address is unique among live objects, which matches identity equality. CPython reserves -1
  // as the error result of a hash, so -1 is remapped to -2.
  const auto hash = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(self));
  return hash == -1 ? -2 : hash;
}

TypeDefinition define_trace_tensor() {
  // No constructor is given here. Tracers are made through `make_trace_tensor`.
  return {.name = "morvex._morvex.TraceTensor",
          .basicsize = sizeof(TraceTensorObject),
          // In the class's documented order, one entry per line; the properties follow in
          // their own order.
          // clang-format off
          .methods = {
              method_def<kArray>(),
              method_def<kNumpy>(),
              method_def<kTolist>(),
              method_def<kItem>(),
              method_def<kAstype>(),
              method_def<kAdd>(),
              method_def<kSub>(),
              method_def<kMul>(),
              method_def<kDiv>(),
              method_def<kSum>(),
              method_def<kProd>(),
              method_def<kMatmul>(),
              method_def<kSolve>(),
              method_def<kSolveTriangular>(),
              method_def<kCholesky>(),
              method_def<kLinalg>(),
              method_def<kGt>(),
              method_def<kGreater>(),
              method_def<kGreaterEqual>(),
              method_def<kLess>(),
              method_def<kLessEqual>(),
              method_def<kEqual>(),
              method_def<kNotEqual>(),
              method_def<kLogicalAnd>(),
              method_def<kLogicalOr>(),
              method_def<kLogicalNot>(),
              method_def<kIsnan>(),
              method_def<kIsfinite>(),
              method_def<kAny>(),
              method_def<kAll>(),
              method_def<kMaximum>(),
              method_def<kMinimum>(),
              method_def<kWhereSelect>(),
              method_def<kTanh>(),
              method_def<kRelu>(),
              method_def<kAbs>(),
              method_def<kSigmoid>(),
              method_def<kSoftplus>(),
              method_def<kTril>(),
              method_def<kTriu>(),
              method_def<kExp>(),
              method_def<kReshape>(),
              method_def<kSlice>(),
              method_def<kBroadcastTo>(),
              method_def<kMean>(),
              method_def<kNorm>(),
              method_def<kMax>(),
              method_def<kMin>(),
              method_def<kGather>(),
              method_def<kScatterAdd>(),
              method_def<kSin>(),
              method_def<kCos>(),
              method_def<kPowi>(),
              method_def<kTranspose>(),
              method_def<kLog>(),
              method_def<kLog1p>(),
              method_def<kExpm1>(),
              method_def<kErf>(),
              method_def<kErfc>(),
              method_def<kAtan2>(),
              method_def<kFmod>(),
              method_def<kTan>(),
              method_def<kArcsin>(),
              method_def<kArccos>(),
              method_def<kArctan>(),
              method_def<kSinh>(),
              method_def<kCosh>(),
              method_def<kArcsinh>(),
              method_def<kArccosh>(),
              method_def<kArctanh>(),
              method_def<kLog2>(),
              method_def<kLog10>(),
              method_def<kCbrt>(),
              method_def<kFloor>(),
              method_def<kCeil>(),
              method_def<kRound>(),
              method_def<kStopGradient>(),
              method_def<kCumsum>(),
              method_def<kSqrt>(),
          },
          // clang-format on
          .getters = {getter<&node_id>("node_id", nullptr),
                      getter<&batched>("_batched", "Whether the tracer carries a `vmap` batch axis."),
                      getter<&shape>("shape", nullptr), getter<&dtype>("dtype", nullptr),
                      getter<&transposed>("T", "The traced tensor with its axes reversed, as `transpose()`.")},
          .slots = {native_dealloc<TraceTensor>(), slot<Py_nb_add, &arithmetic_slot<NamedBinary::Add>>(),
                    slot<Py_nb_subtract, &arithmetic_slot<NamedBinary::Sub>>(),
                    slot<Py_nb_multiply, &arithmetic_slot<NamedBinary::Mul>>(),
                    slot<Py_nb_true_divide, &arithmetic_slot<NamedBinary::Div>>(),
                    slot<Py_nb_matrix_multiply, &matmul_slot>(), slot<Py_nb_power, &power_slot>(),
                    slot<Py_nb_negative, &negative_slot>(), slot<Py_nb_invert, &invert_slot>(),
                    slot<Py_nb_and, &logical_slot<true>>(), slot<Py_nb_or, &logical_slot<false>>(),
                    slot<Py_nb_bool, &bool_slot>(), slot<Py_nb_int, &concrete_slot<kIntWhat>>(),
                    slot<Py_nb_float, &concrete_slot<kFloatWhat>>(), slot<Py_nb_index, &concrete_slot<kIndexWhat>>(),
                    slot<Py_mp_subscript, &subscript_slot>(), slot<Py_tp_richcompare, &richcompare_slot>(),
                    slot<Py_tp_hash, &hash_slot>(), slot<Py_tp_repr, &repr_slot>()}};
}

// Every access to the class goes through `trace_tensor_type`, which reads this object.
LazyType trace_tensor_class(&define_trace_tensor);

}  // namespace

PyTypeObject* trace_tensor_type() { return trace_tensor_class.get(); }

// The tracer is moved into the new Python object.
Ref make_trace_tensor(TraceTensor tracer) { return make_native(trace_tensor_type(), std::move(tracer)); }

const TraceTensor* as_trace_tensor(PyObject* object) {
  // The result is null when `object` is not a `TraceTensor`. `Extract` and the slots rely on that
  // to tell tracers apart from other operands.
  return native_value<TraceTensor>(object, trace_tensor_type());
}

TraceTensor Extract<TraceTensor>::from(const Arg& arg) {
  // When a method parameter is declared as `TraceTensor`, any other object raises an argument type
  // error naming that type. Otherwise the tracer is copied out of the Python object.
  const TraceTensor* tracer = as_trace_tensor(arg.object);
  if (tracer == nullptr) throw_argument_type_error(arg, "TraceTensor");
  return *tracer;
}

}  // namespace morvex::py
