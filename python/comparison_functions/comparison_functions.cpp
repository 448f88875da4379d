/*
 * Defines module functions for comparisons, logical operations and NaN or finiteness tests. Each
 * one forwards to the method of the same name on its Tensor or TraceTensor operand. The comparison
 * functions accept the tensor on either side: when only the right operand is a tensor, they call
 * the mirrored method on it. The logical and one-operand functions require a tensor as their first
 * argument. `init_comparison_functions` makes all eleven builtin function objects before
 * registering any of them.
 */
#include "python/comparison_functions/comparison_functions.hpp"

#include <utility>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/registration.hpp"
#include "python/tensor/tensor.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

// A TraceTensor counts as a tensor here; an object is rejected only when neither lookup finds a
// value.
bool is_tensor(PyObject* object) {
  return as_tensor(object) != nullptr || as_trace_tensor(object) != nullptr;
}

BoundaryError no_tensor_operand(std::string_view name) {
  return type_error(format("{} expects a Tensor or TraceTensor operand", name));
}

// `receiver.name(*args)`, looked up on the object as Python would.
template <class... Args>
Ref call_method(PyObject* receiver, const char* name, Args... args) {
  // The method is looked up as an attribute, so an override in a subclass is the one that is
  // called. A failed lookup throws `PythonError`.
  const Ref method = Ref::checked(PyObject_GetAttrString(receiver, name));
  // The method runs Python code, so the interpreter may end this thread inside it; `into_python`
  // then parks the thread, because `method` must not be released without the lock. The trailing
  // nullptr ends the argument list.
  return Ref::checked(into_python([&] { return PyObject_CallFunctionObjArgs(method.get(), args..., nullptr); }));
}

// Example: in `greater(3, t)` with only `t` a tensor, `lhs` fails the check, so the call becomes
// `t.less(3)`. `equal` and `not_equal` mirror onto themselves.
template <const char* Name, const char* Mirrored>
Result<Ref, Failure> compare_function(PyObject* lhs, PyObject* rhs) {
  if (is_tensor(lhs)) return call_method(lhs, Name, rhs);
  if (is_tensor(rhs)) return call_method(rhs, Mirrored, lhs);
  // The message names the called function, for example "greater expects a Tensor or TraceTensor
  // operand".
  return fail(no_tensor_operand(Name));
}

// The right operand is never examined here; it reaches the method unchanged.
template <const char* Name>
Result<Ref, Failure> logical_function(PyObject* lhs, PyObject* rhs) {
  // Unlike the comparisons, the operands are never swapped: `logical_and(3, t)` fails even when
  // `t` is a tensor.
  if (!is_tensor(lhs)) return fail(no_tensor_operand(Name));
  return call_method(lhs, Name, rhs);
}

template <const char* Name>
Result<Ref, Failure> one_operand_function(PyObject* value) {
  // The method is called with no arguments.
  if (!is_tensor(value)) return fail(no_tensor_operand(Name));
  return call_method(value, Name);
}

// These arrays have static storage, so they can serve as template arguments. Each one is both the
// Python function's name and the name of the method it calls.
constexpr char kGreater[] = "greater";
constexpr char kGreaterEqual[] = "greater_equal";
constexpr char kLess[] = "less";
constexpr char kLessEqual[] = "less_equal";
constexpr char kEqual[] = "equal";
constexpr char kNotEqual[] = "not_equal";
constexpr char kLogicalAnd[] = "logical_and";
constexpr char kLogicalOr[] = "logical_or";
constexpr char kLogicalNot[] = "logical_not";
constexpr char kIsnan[] = "isnan";
constexpr char kIsfinite[] = "isfinite";

// The second template argument is the mirrored method: `greater` pairs with `less`, and
// `greater_equal` pairs with `less_equal`.
constexpr auto kGreaterFunction =
    function<&compare_function<kGreater, kLess>>(kGreater, {{"lhs"}, {"rhs"}}, "");
constexpr auto kGreaterEqualFunction =
    function<&compare_function<kGreaterEqual, kLessEqual>>(kGreaterEqual, {{"lhs"}, {"rhs"}}, "");
constexpr auto kLessFunction = function<&compare_function<kLess, kGreater>>(kLess, {{"lhs"}, {"rhs"}}, "");
constexpr auto kLessEqualFunction =
    function<&compare_function<kLessEqual, kGreaterEqual>>(kLessEqual, {{"lhs"}, {"rhs"}}, "");
constexpr auto kEqualFunction = function<&compare_function<kEqual, kEqual>>(kEqual, {{"lhs"}, {"rhs"}}, "");
constexpr auto kNotEqualFunction =
    function<&compare_function<kNotEqual, kNotEqual>>(kNotEqual, {{"lhs"}, {"rhs"}}, "");
constexpr auto kLogicalAndFunction =
    function<&logical_function<kLogicalAnd>>(kLogicalAnd, {{"lhs"}, {"rhs"}}, "");
constexpr auto kLogicalOrFunction =
    function<&logical_function<kLogicalOr>>(kLogicalOr, {{"lhs"}, {"rhs"}}, "");
constexpr auto kLogicalNotFunction =
    function<&one_operand_function<kLogicalNot>>(kLogicalNot, {{"value"}}, "");
constexpr auto kIsnanFunction = function<&one_operand_function<kIsnan>>(kIsnan, {{"value"}}, "");
constexpr auto kIsfiniteFunction = function<&one_operand_function<kIsfinite>>(kIsfinite, {{"value"}}, "");

}  // namespace

void init_comparison_functions(PyObject* module) {
  // A failure while making them releases the ones already made.
  const std::pair<const char*, Ref> functions[] = {
      {kGreater, builtin_function<kGreaterFunction>(module)},
      {kGreaterEqual, builtin_function<kGreaterEqualFunction>(module)},
      {kLess, builtin_function<kLessFunction>(module)},
      {kLessEqual, builtin_function<kLessEqualFunction>(module)},
      {kEqual, builtin_function<kEqualFunction>(module)},
      {kNotEqual, builtin_function<kNotEqualFunction>(module)},
      {kLogicalAnd, builtin_function<kLogicalAndFunction>(module)},
      {kLogicalOr, builtin_function<kLogicalOrFunction>(module)},
      {kLogicalNot, builtin_function<kLogicalNotFunction>(module)},
      {kIsnan, builtin_function<kIsnanFunction>(module)},
      {kIsfinite, builtin_function<kIsfiniteFunction>(module)},
  };
  // Each name is set on the module and listed in `__all__`. If `add_public` throws partway, the
  // names already added stay on the module.
  for (const auto& [name, function] : functions) add_public(module, name, function);
}

}  // namespace morvex::py
