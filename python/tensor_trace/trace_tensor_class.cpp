// The Python class `TraceTensor`: the traced value's properties, its arithmetic,
// comparison and logical methods, and the operator slots that reach the same operations.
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
#include "python/dtype/dtype.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/operands.hpp"
#include "python/tensor_trace/tensor_trace.hpp"
#include "tensor_ir/graph_messages.hpp"

namespace morvex::py {
namespace {

using TraceTensorObject = Native<TraceTensor>;

// Valid only for objects of the TraceTensor type; its callers pass the instance itself, as the
// unary and richcompare slots do.
const TraceTensor& value_of(PyObject* self) { return reinterpret_cast<TraceTensorObject*>(self)->value; }

// ---- properties -----------------------------------------------------------------------

Ref node_id(const TraceTensorObject& self) { return to_int(self.value.node); }
// Reports only whether a batch axis is present, not which one.
Ref batched(const TraceTensorObject& self) { return to_bool(self.value.batch_axis.has_value()); }
Ref shape(const TraceTensorObject& self) { return to_int_list(self.value.shape); }
// Unlike the other properties, this locks the graph, so it can fail, for example once the graph is
// poisoned.
Result<Ref> dtype(const TraceTensorObject& self) { return make_dtype(MORVEX_TRY(trace_dtype(self.value))); }

// ---- methods --------------------------------------------------------------------------

template <NamedBinary Op>
Result<Ref, Failure> named_method(const TraceTensorObject& self, PyObject* rhs) {
  // The operation's name from kind_name selects the arithmetic in the shared operand path, which
  // also takes Python numbers.
  return trace_tensor_or_scalar_operand(self.value, rhs, kind_name(Op));
}

template <TensorComparison Kind>
Result<Ref, Failure> compare_method(const TraceTensorObject& self, PyObject* rhs) {
  return trace_compare_operand(self.value, rhs, Kind);
}

template <bool And>
Result<Ref, Failure> logical_method(const TraceTensorObject& self, PyObject* rhs) {
  // And picks logical_and (true) or logical_or (false); logical_slot uses the same switch.
  return trace_logical_operand(self.value, rhs, And);
}

Result<Ref> logical_not_method(const TraceTensorObject& self) {
  // The same operation as the ~ operator (invert_slot).
  return make_trace_tensor(MORVEX_TRY(logical_not_tensor(self.value)));
}

// UnaryMath{x, tanh}: x's dtype, weak flag and batch axis.
Result<Ref> tanh_method(const TraceTensorObject& self) {
  // Recorded in self's own graph without lifting and keeping self's batch axis, as record_unary
  // does.
  const std::array<BatchAxis, 1> axes{self.value.batch_axis};
  return make_trace_tensor(MORVEX_TRY(record(self.value.graph, axes, [&](TensorIr& ir) {
    return ir.unary_math(self.value.node, UnaryMathKind::Tanh);
  })));
}

constexpr auto kAdd = method<&named_method<NamedBinary::Add>>("add", {{"rhs"}}, "");
constexpr auto kSub = method<&named_method<NamedBinary::Sub>>("sub", {{"rhs"}}, "");
constexpr auto kMul = method<&named_method<NamedBinary::Mul>>("mul", {{"rhs"}}, "");
constexpr auto kDiv = method<&named_method<NamedBinary::Div>>("div", {{"rhs"}}, "");
// gt goes through the named arithmetic path with Greater, while greater uses the comparison path.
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
constexpr auto kTanh = method<&tanh_method>("tanh", {}, "");

// ---- operator slots -------------------------------------------------------------------

template <NamedBinary Op>
Result<Ref, Failure> arithmetic_slot(PyObject* left, PyObject* right) {
  // Forward form: the right operand may be another tracer or a Python value.
  if (const TraceTensor* self = as_trace_tensor(left)) {
    return trace_tensor_or_scalar_operand(*self, right, kind_name(Op));
  }
  // Reflected form, as in 2 - x: the tracer is self and the left operand is handed over as the
  // left-hand scalar.
  if (const TraceTensor* self = as_trace_tensor(right)) {
    return trace_scalar_left_operand(*self, left, kind_name(Op));
  }
  // NotImplemented lets Python try the other operand's method or raise its TypeError.
  return Ref::borrow(Py_NotImplemented);
}

// A Python int (or bool) from 0 to 2^32 - 1: an integer power.
std::optional<std::uint32_t> integer_exponent(PyObject* exponent) {
  // bool is an int subclass, so True and False pass as exponents 1 and 0.
  if (!PyLong_Check(exponent)) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(exponent, &overflow);
  // Too large for long long, negative, or above 2^32 - 1: -1 or 2**40 give none, and the call goes
  // down the general pow path.
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<Ref, Failure> power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
  const TraceTensor* forward = as_trace_tensor(left);
  const TraceTensor* self = forward != nullptr ? forward : as_trace_tensor(right);
  if (self == nullptr) return Ref::borrow(Py_NotImplemented);
  // Three-argument pow(x, y, m) is refused once a tracer is known to take part, before anything is
  // recorded.
  if (modulo != Py_None) return fail(type_error("modulo argument is not supported for TraceTensor power"));
  // Reflected form, as in 2 ** x, takes the scalar-left path; the integer-power shortcut applies
  // only to a tracer base.
  if (forward == nullptr) return trace_scalar_left_operand(*self, left, "pow");
  // x ** 3 records one powi node, while x ** 2.5, x ** -1 or x ** y with a tracer y take the
  // general pow path.
  if (const std::optional<std::uint32_t> exponent = integer_exponent(right)) {
    return make_trace_tensor(MORVEX_TRY(powi_tensor(*self, *exponent)));
  }
  return trace_tensor_or_scalar_operand(*self, right, "pow");
}

// x times the number -1, which takes x's dtype.
Result<Ref> negative_slot(PyObject* self) {
  const TraceTensor& x = value_of(self);
  // Bool is refused before anything is recorded; the dtype read and the multiplication lock the
  // graph separately.
  if (MORVEX_TRY(trace_dtype(x)) == TensorDType::Bool) return fail(graph_messages::bool_operand("negative"));
  return make_trace_tensor(MORVEX_TRY(scalar_binary(x, "mul", -1.0)));
}

// ~x is the logical not, the same operation as logical_not.
Result<Ref> invert_slot(PyObject* self) { return make_trace_tensor(MORVEX_TRY(logical_not_tensor(value_of(self)))); }

template <bool And>
Result<Ref, Failure> logical_slot(PyObject* left, PyObject* right) {
  if (const TraceTensor* self = as_trace_tensor(left)) return trace_logical_operand(*self, right, And);
  // Reflected form, as in True & x.
  if (const TraceTensor* self = as_trace_tensor(right)) return trace_logical_left_operand(*self, left, And);
  return Ref::borrow(Py_NotImplemented);
}

Result<Ref, Failure> richcompare_slot(PyObject* self, PyObject* other, int op) {
  // A failing conversion propagates; an empty kind returns NotImplemented, and for == and !=
  // Python then compares identities.
  const std::optional<TensorComparison> kind = MORVEX_TRY(comparison_of_richcompare(op));
  if (!kind) return Ref::borrow(Py_NotImplemented);
  // Python passes the instance as self even for reflected comparisons, swapping the operator, so
  // only the forward form is needed.
  return trace_compare_operand(value_of(self), other, *kind);
}

// The object's address (never -1 for an object).
Py_hash_t hash_slot(PyObject* self) {
  // Python reserves -1 for errors, so that one value maps to -2. Equal objects share an address,
  // so this hash agrees with identity equality.
  const auto hash = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(self));
  return hash == -1 ? -2 : hash;
}

TypeDefinition define_trace_tensor() {
  // The type's name and object size, its methods, its four getters and the slots that map Python
  // operators to the functions above, with native_dealloc listed first among the slots.
  return {.name = "morvex._morvex.TraceTensor",
          .basicsize = sizeof(TraceTensorObject),
          .methods = {method_def<kAdd>(), method_def<kSub>(), method_def<kMul>(), method_def<kDiv>(),
                      method_def<kGt>(), method_def<kGreater>(), method_def<kGreaterEqual>(),
                      method_def<kLess>(), method_def<kLessEqual>(), method_def<kEqual>(),
                      method_def<kNotEqual>(), method_def<kLogicalAnd>(), method_def<kLogicalOr>(),
                      method_def<kLogicalNot>(), method_def<kTanh>()},
          .getters = {getter<&node_id>("node_id", nullptr),
                      getter<&batched>("_batched", "Whether the tracer carries a `vmap` batch axis."),
                      getter<&shape>("shape", nullptr), getter<&dtype>("dtype", nullptr)},
          .slots = {native_dealloc<TraceTensor>(), slot<Py_nb_add, &arithmetic_slot<NamedBinary::Add>>(),
                    slot<Py_nb_subtract, &arithmetic_slot<NamedBinary::Sub>>(),
                    slot<Py_nb_multiply, &arithmetic_slot<NamedBinary::Mul>>(),
                    slot<Py_nb_true_divide, &arithmetic_slot<NamedBinary::Div>>(),
                    slot<Py_nb_power, &power_slot>(), slot<Py_nb_negative, &negative_slot>(),
                    slot<Py_nb_invert, &invert_slot>(), slot<Py_nb_and, &logical_slot<true>>(),
                    slot<Py_nb_or, &logical_slot<false>>(), slot<Py_tp_richcompare, &richcompare_slot>(),
                    slot<Py_tp_hash, &hash_slot>()}};
}

LazyType trace_tensor_class(&define_trace_tensor);

}  // namespace

PyTypeObject* trace_tensor_type() { return trace_tensor_class.get(); }

// The tracer is taken by value and moved into the new object.
Ref make_trace_tensor(TraceTensor tracer) { return make_native(trace_tensor_type(), std::move(tracer)); }

const TraceTensor* as_trace_tensor(PyObject* object) {
  return native_value<TraceTensor>(object, trace_tensor_type());
}

TraceTensor Extract<TraceTensor>::from(const Arg& arg) {
  const TraceTensor* tracer = as_trace_tensor(arg.object);
  // The returned copy shares the graph handle, which keeps the graph alive apart from the
  // argument.
  if (tracer == nullptr) throw_argument_type_error(arg, "TraceTensor");
  return *tracer;
}

}  // namespace morvex::py
