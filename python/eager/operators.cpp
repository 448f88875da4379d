// The operator slots of `Tensor`: arithmetic with reflected forms, power, the matrix
// product, logical and and or, negation, inversion, rich comparison and the identity
// hash. They hold no arithmetic: each classifies its operands and hands them to the
// eager operation core (eager_ops.hpp) or, for a tracer operand, records the operation in
// the tracer's graph.
//
// A slot is called with a tensor on either side. With a tensor on the left the forward
// form runs and its outcome is final; otherwise the reflected form runs with the tensor
// as self. `@`, `&` and `|` have no reflected form and decline (NotImplemented) operands
// other than tensors and tracers, so Python reports them. `==` declines too, so tensors
// compare and hash by identity; element-wise equality is a method.
#include <cstdint>

#include "python/binding/errors.hpp"
#include "python/binding/type.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor_trace/kinds.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

constexpr const char* kOperand = "expected Tensor or numeric scalar operand";

using Outcome = Result<EagerOrTraced, Failure>;

template <class R>
Outcome eager(R&& result) {
  if (!result) return fail(std::move(result).error());
  return EagerOrTraced(std::move(*result));
}

// other op self, other not a tensor on the left. Addition and multiplication keep the
// number on the left as well: commutative in value, they still differ in which NaN
// payload survives when both operands are NaN, and a compiled program keeps the order.
Outcome reflected(const PyTensor& self, PyObject* other, NamedBinary op) {
  if (std::optional<Outcome> traced = traced_path(self, other, TracedBinary{traced_binary::Named{op}}, false)) return std::move(*traced);
  if (const PyTensor* tensor = as_tensor(other)) {
    return eager(binary_op(*tensor, self, named_kernel(op), TracedBinary{traced_binary::Named{op}}));
  }
  if (const std::optional<double> value = extract_scalar(other)) {
    return eager(scalar_arithmetic(self, kind_name(op), true, *value));
  }
  return fail(type_error(op == NamedBinary::Div ? "expected Tensor or numeric scalar dividend" : kOperand));
}

Result<Ref, Failure> object_of(Outcome outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return to_object(std::move(*outcome));
}

template <NamedBinary Op>
Result<Ref, Failure> arithmetic_slot(PyObject* left, PyObject* right) {
  if (const PyTensor* self = as_tensor(left)) return object_of(arithmetic_operand(*self, right, Op));
  if (const PyTensor* self = as_tensor(right)) return object_of(reflected(*self, left, Op));
  return Ref::borrow(Py_NotImplemented);
}

// An int, a bool or an object with `__index__` from 0 to 2^32 - 1 (not a float).
std::optional<std::uint32_t> integer_exponent(PyObject* exponent) {
  if (!PyIndex_Check(exponent)) return std::nullopt;
  const Ref index = Ref::steal(PyNumber_Index(exponent));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow != 0 || value < 0 || value > 0xFFFF'FFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Outcome power(const PyTensor& self, PyObject* exponent) {
  const NamedBinary op = NamedBinary::Pow;
  if (std::optional<Outcome> traced = traced_path(self, exponent, TracedBinary{traced_binary::Named{op}}, true)) return std::move(*traced);
  if (const std::optional<std::uint32_t> n = integer_exponent(exponent)) return eager(try_powi(self, *n));
  if (const PyTensor* tensor = as_tensor(exponent)) {
    return eager(binary_op(self, *tensor, named_kernel(op), TracedBinary{traced_binary::Named{op}}));
  }
  if (const std::optional<double> value = extract_scalar(exponent)) {
    return eager(scalar_arithmetic(self, "pow", false, *value));
  }
  return fail(type_error("expected a Tensor or numeric scalar exponent"));
}

Result<Ref, Failure> power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
  const PyTensor* forward_self = as_tensor(left);
  const PyTensor* self = forward_self != nullptr ? forward_self : as_tensor(right);
  if (self == nullptr) return Ref::borrow(Py_NotImplemented);
  if (modulo != Py_None) return fail(type_error("modulo argument is not supported for Tensor power"));
  if (forward_self != nullptr) return object_of(power(*self, right));
  const std::optional<double> base = extract_scalar(left);
  if (!base) return fail(type_error("expected a numeric scalar base"));
  return object_of(eager(scalar_arithmetic(*self, "pow", true, *base)));
}

Result<Ref, Failure> matmul_slot(PyObject* left, PyObject* right) {
  const PyTensor* self = as_tensor(left);
  if (self == nullptr || !is_array_operand(right)) return Ref::borrow(Py_NotImplemented);
  return object_of(matmul_operand(*self, right));
}

template <bool And>
Result<Ref, Failure> logical_slot(PyObject* left, PyObject* right) {
  const PyTensor* self = as_tensor(left);
  if (self == nullptr || !is_array_operand(right)) return Ref::borrow(Py_NotImplemented);
  return object_of(logical_operand(*self, right, And));
}

// x times the number -1 (a zero becomes a negative zero); a bool tensor is refused.
Result<Ref> negative_slot(PyObject* object) {
  const PyTensor& self = *as_tensor(object);
  if (self.dtype == TensorDType::Bool) return make_tensor(MORVEX_TRY(try_negative(self)));
  return make_tensor(MORVEX_TRY(scalar_arithmetic(self, "mul", false, -1.0)));
}

Result<Ref> invert_slot(PyObject* object) { return make_tensor(MORVEX_TRY(try_logical_not(*as_tensor(object)))); }

Result<Ref, Failure> richcompare_slot(PyObject* object, PyObject* other, int op) {
  if (op == Py_NE) {
    // The negation of Python's whole `==`, which ends in identity.
    const Ref equal = Ref::steal(PyObject_RichCompare(object, other, Py_EQ));
    if (!equal) throw PythonError();
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) throw PythonError();
    return Ref::borrow(truth ? Py_False : Py_True);
  }
  const std::optional<TensorComparison> kind = MORVEX_TRY(comparison_of_richcompare(op));
  if (!kind) return Ref::borrow(Py_NotImplemented);
  return object_of(compare_operand(*as_tensor(object), other, *kind));
}

// The object's address, as `id` gives it (never -1 for an object).
Py_hash_t hash_slot(PyObject* object) {
  const auto hash = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(object));
  return hash == -1 ? -2 : hash;
}

}  // namespace

std::vector<PyType_Slot> operator_slots() {
  return {slot<Py_nb_add, &arithmetic_slot<NamedBinary::Add>>(),
          slot<Py_nb_subtract, &arithmetic_slot<NamedBinary::Sub>>(),
          slot<Py_nb_multiply, &arithmetic_slot<NamedBinary::Mul>>(),
          slot<Py_nb_true_divide, &arithmetic_slot<NamedBinary::Div>>(),
          slot<Py_nb_power, &power_slot>(),
          slot<Py_nb_matrix_multiply, &matmul_slot>(),
          slot<Py_nb_and, &logical_slot<true>>(),
          slot<Py_nb_or, &logical_slot<false>>(),
          slot<Py_nb_negative, &negative_slot>(),
          slot<Py_nb_invert, &invert_slot>(),
          slot<Py_tp_richcompare, &richcompare_slot>(),
          slot<Py_tp_hash, &hash_slot>()};
}

}  // namespace morvex::py
