// Functions and methods declared once: the declaration gives the docstring's text
// signature, the parser's parameter list and the typed call of the C++ body, so the
// three cannot drift apart.
//
//   Result<Ref> sum(PyObject* x, std::optional<std::int64_t> axis);
//   constexpr auto kSum = function<&sum>("sum", {{"x"}, {"axis", "None"}},
//                                        "Sums the elements along an axis.");
//   add_function<kSum>(module);                      // registration.hpp
//
//   Ref scaled(Vector& self, double factor, std::optional<bool> in_place);
//   constexpr auto kScaled = method<&scaled>("scaled", {{"factor"}, {"in_place", "False"}}, "...");
//   ... .methods = {method_def<kScaled>()} ...       // type.hpp
//
// The docstring is `name(a, b=0)\n--\n\n` (methods `name($self, a, b=0)`) followed by
// the documentation proper, the interpreter's text-signature convention, so
// `__text_signature__`, `inspect.signature` and `help()` work. Each C++ parameter type is
// taken from the Python argument by `Extract<T>` (areas add specialisations for their own
// types); a parameter with a default is a `std::optional`, and the declaration is checked
// against the body's parameter list at compile time. The body returns `Ref` or
// `Result<Ref, E>` for any error type the boundary knows, or throws.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"
#include "support/format.hpp"

namespace morvex::py {

enum class CallKind {
  kFunction,     // module function: every C++ parameter is a Python argument
  kMethod,       // method: the first C++ parameter is `self`
  kConstructor,  // tp_new: the first C++ parameter is the `PyTypeObject*` being built
};

// The declaration with its types erased: what docstrings and tables need.
struct Declaration {
  const char* name;
  std::span<const Param> params;
  std::string_view doc;
  CallKind kind;
};

// "name(a, b=0)", "name($self, a, b=0)" for a method.
std::string text_signature(const Declaration& declaration);
// The text signature, the "\n--\n\n" marker and the documentation.
std::string docstring(const Declaration& declaration);

// A sequence argument other than str, bytes or bytearray, held as a list or tuple.
struct Sequence {
  Ref items;

  Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(items.get()); }
  PyObject* operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(items.get(), i); }
};

// The arguments of a star parameter ("*shape"), as a new tuple in call order.
struct Positional {
  Ref items;

  Py_ssize_t size() const { return PyTuple_GET_SIZE(items.get()); }
  PyObject* operator[](Py_ssize_t i) const { return PyTuple_GET_ITEM(items.get(), i); }
};

// How a C++ parameter type is taken from its argument, keeping the extractors' messages.
template <class T>
struct Extract;
template <>
struct Extract<bool> {
  static bool from(const Arg& arg) { return extract_bool(arg); }
};
template <>
struct Extract<std::int64_t> {
  static std::int64_t from(const Arg& arg) { return extract_int(arg); }
};
template <>
struct Extract<std::size_t> {
  static std::size_t from(const Arg& arg) { return extract_size(arg); }
};
template <>
struct Extract<std::uint32_t> {
  static std::uint32_t from(const Arg& arg) { return extract_u32(arg); }
};
template <>
struct Extract<double> {
  static double from(const Arg& arg) { return extract_double(arg); }
};
template <>
struct Extract<std::string> {
  static std::string from(const Arg& arg) { return extract_str(arg); }
};
template <>
struct Extract<Positional> {
  static Positional from(const Arg& arg);
};
// Any object, borrowed for the duration of the call.
template <>
struct Extract<PyObject*> {
  static PyObject* from(const Arg& arg) { return arg.object; }
};
template <>
struct Extract<Sequence> {
  static Sequence from(const Arg& arg) { return Sequence{extract_sequence(arg, "a sequence")}; }
};
// A sequence (not str, bytes or bytearray) whose items each convert to T; an item that
// does not is reported under the argument's name and its index ("shape[1]").
template <class T>
struct Extract<std::vector<T>> {
  static std::vector<T> from(const Arg& arg) {
    const Ref items = extract_sequence(arg, "a sequence");
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      const std::string name = item_name(arg, i);
      out.push_back(Extract<T>::from(Arg{arg.function, name, PySequence_Fast_GET_ITEM(items.get(), i)}));
    }
    return out;
  }
};
// An argument or sequence item that may be None: empty for None, else converted to T.
template <class T>
struct Nullable {
  std::optional<T> value;
};
template <class T>
struct Extract<Nullable<T>> {
  static Nullable<T> from(const Arg& arg) {
    if (arg.object == Py_None) return {};
    return {Extract<T>::from(arg)};
  }
};
// A tuple (or an instance of a subclass) of exactly N items, each converted to T and
// reported as `name[i]` when it does not convert.
template <class T, std::size_t N>
struct Extract<std::array<T, N>> {
  static std::array<T, N> from(const Arg& arg) {
    if (!PyTuple_Check(arg.object)) throw_argument_type_error(arg, format("a tuple of {} items", N));
    const Py_ssize_t size = PyTuple_GET_SIZE(arg.object);
    if (size != static_cast<Py_ssize_t>(N)) {
      throw_type_error(format("{}() argument '{}': expected a tuple of {} items, got a tuple of {}",
                              arg.function, arg.name, N, size));
    }
    std::array<T, N> out;
    for (std::size_t i = 0; i < N; ++i) {
      const auto index = static_cast<Py_ssize_t>(i);
      const std::string name = item_name(arg, index);
      out[i] = Extract<T>::from(Arg{arg.function, name, PyTuple_GET_ITEM(arg.object, index)});
    }
    return out;
  }
};
// A parameter with a default: empty when the argument was not given.
template <class T>
struct Extract<std::optional<T>> {
  static std::optional<T> from(const Arg& arg) {
    if (!arg.present()) return std::nullopt;
    return Extract<T>::from(arg);
  }
};

namespace detail {

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
  using Return = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<std::expected<T, E>> = true;

// Deliberately not constexpr: reached during constant evaluation, each stops the
// compilation with its name in the message.
inline void declared_parameter_count_differs_from_the_cpp_function() {}
inline void parameter_with_a_default_must_be_std_optional_and_only_such() {}
inline void only_the_last_parameter_can_take_the_remaining_positional_arguments() {}

// The C++ parameters that come from Python arguments (after `self` or the type).
template <CallKind K, class F>
struct PythonParams {
  using All = typename FunctionTraits<F>::Params;
  static constexpr std::size_t kLeading = K == CallKind::kFunction ? 0 : 1;
  static_assert(std::tuple_size_v<All> >= kLeading, "a method's first parameter is self");
  static constexpr std::size_t kCount = std::tuple_size_v<All> - kLeading;
  template <std::size_t I>
  using Type = std::remove_cvref_t<std::tuple_element_t<I + kLeading, All>>;
};

// The body's result as the owned object to return; errors are thrown for the boundary.
template <class R>
Ref to_ref(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Plain, Ref>) {
    return std::forward<R>(result);
  } else {
    static_assert(is_expected<Plain> && std::is_same_v<typename Plain::value_type, Ref>,
                  "a bound C++ function returns Ref or Result<Ref, E>");
    return unwrap(std::forward<R>(result));
  }
}

// `self` as the body's first parameter type: the object itself, or a reference or
// pointer to the C++ struct whose head is the object's header.
template <class S>
S self_as(PyObject* self) {
  if constexpr (std::is_same_v<S, PyObject*>) {
    return self;
  } else if constexpr (std::is_same_v<S, PyTypeObject*>) {
    return reinterpret_cast<PyTypeObject*>(self);
  } else if constexpr (std::is_pointer_v<S>) {
    return reinterpret_cast<S>(self);
  } else {
    static_assert(std::is_lvalue_reference_v<S>, "self is PyObject*, a struct reference or pointer");
    return *reinterpret_cast<std::remove_reference_t<S>*>(self);
  }
}

// Arguments of a tp_new or tp_call call (tuple and dict) in the fast calling convention's
// form. Without keywords the stack is the tuple's own items, which the tuple holds for the
// call, so the usual call copies nothing.
class FastArguments {
 public:
  FastArguments(PyObject* args, PyObject* kwargs);
  PyObject* const* stack() const { return items_ != nullptr ? items_ : stack_.data(); }
  Py_ssize_t positional() const { return positional_; }
  PyObject* kwnames() const { return kwnames_.get(); }

 private:
  PyObject* const* items_ = nullptr;
  std::vector<Ref> owned_;
  std::vector<PyObject*> stack_;
  Py_ssize_t positional_ = 0;
  Ref kwnames_;
};

}  // namespace detail

// A declaration bound to its C++ body `F`. Made by `function`, `method` and
// `constructor`, which check it against F at compile time.
template <CallKind K, auto F>
struct Declared {
  using Params = detail::PythonParams<K, decltype(F)>;
  static constexpr CallKind kKind = K;
  static constexpr auto kBody = F;

  const char* name;
  std::array<Param, Params::kCount> params;
  std::string_view doc;

  constexpr Declaration declaration() const { return {name, params, doc, K}; }
};

namespace detail {
template <CallKind K, auto F>
consteval Declared<K, F> declare(const char* name, std::initializer_list<Param> params,
                                 std::string_view doc) {
  using Params = PythonParams<K, decltype(F)>;
  if (params.size() != Params::kCount) declared_parameter_count_differs_from_the_cpp_function();
  Declared<K, F> out{name, {}, doc};
  std::copy(params.begin(), params.end(), out.params.begin());
  const bool mismatch = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((out.params[I].required() == is_optional<typename Params::template Type<I>>) || ...);
  }(std::make_index_sequence<Params::kCount>());
  if (mismatch) parameter_with_a_default_must_be_std_optional_and_only_such();
  for (std::size_t i = 0; i + 1 < out.params.size(); ++i) {
    if (out.params[i].star()) only_the_last_parameter_can_take_the_remaining_positional_arguments();
  }
  return out;
}
}  // namespace detail

template <auto F>
consteval auto function(const char* name, std::initializer_list<Param> params, std::string_view doc) {
  return detail::declare<CallKind::kFunction, F>(name, params, doc);
}

template <auto F>
consteval auto method(const char* name, std::initializer_list<Param> params, std::string_view doc) {
  return detail::declare<CallKind::kMethod, F>(name, params, doc);
}

// `name` is the class's name; the class's documentation is the type's own.
template <auto F>
consteval auto constructor(const char* name, std::initializer_list<Param> params) {
  return detail::declare<CallKind::kConstructor, F>(name, params, {});
}

namespace detail {

// Parses the call against the declaration, extracts every argument in declaration order
// (so the first bad argument is the one reported) and calls the body.
template <const auto& D, std::size_t... I>
Ref invoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::index_sequence<I...>) {
  using DeclaredType = std::remove_cvref_t<decltype(D)>;
  using Params = typename DeclaredType::Params;
  std::array<Arg, Params::kCount> parsed;
  parse_arguments(D.name, D.params, args, nargs, kwnames, parsed);
  // A braced list evaluates its elements left to right.
  std::tuple<typename Params::template Type<I>...> values{
      Extract<typename Params::template Type<I>>::from(parsed[I])...};
  if constexpr (DeclaredType::kKind == CallKind::kFunction) {
    (void)self;
    return to_ref(DeclaredType::kBody(std::move(std::get<I>(values))...));
  } else {
    using Self = std::tuple_element_t<0, typename Params::All>;
    return to_ref(DeclaredType::kBody(self_as<Self>(self), std::move(std::get<I>(values))...));
  }
}

template <const auto& D>
Ref invoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Params = typename std::remove_cvref_t<decltype(D)>::Params;
  return invoke<D>(self, args, nargs, kwnames, std::make_index_sequence<Params::kCount>());
}

// The interpreter's entries: METH_FASTCALL | METH_KEYWORDS, and tp_new.
template <const auto& D>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return guarded([&] { return invoke<D>(self, args, nargs, kwnames); });
}

template <const auto& D>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const FastArguments call(args, kwargs);
    return invoke<D>(reinterpret_cast<PyObject*>(type), call.stack(), call.positional(),
                     call.kwnames());
  });
}

// The call slot (tp_call): a method declaration called with a tuple and a dict.
template <const auto& D>
PyObject* call_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const FastArguments call(args, kwargs);
    return invoke<D>(self, call.stack(), call.positional(), call.kwnames());
  });
}

template <auto F>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  using Self = std::tuple_element_t<0, typename FunctionTraits<decltype(F)>::Params>;
  return guarded([&] { return to_ref(F(self_as<Self>(self))); });
}

// The value is converted as an argument named `value` of a function named after the
// property, so a wrong kind is the usual TypeError naming the property.
template <auto F>
int setter_entry(PyObject* self, PyObject* value, void* closure) noexcept {
  using Params = typename FunctionTraits<decltype(F)>::Params;
  using Self = std::tuple_element_t<0, Params>;
  using Value = std::remove_cvref_t<std::tuple_element_t<1, Params>>;
  return guarded_status([&] {
    const char* name = static_cast<const char*>(closure);
    if (value == nullptr) {
      PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
      throw PythonError{};
    }
    Value converted = Extract<Value>::from(Arg{name, "value", value});
    if constexpr (is_expected<std::remove_cvref_t<decltype(F(self_as<Self>(self), std::move(converted)))>>) {
      unwrap(F(self_as<Self>(self), std::move(converted)));
    } else {
      F(self_as<Self>(self), std::move(converted));
    }
  });
}

}  // namespace detail

// The method table entry of a function or method declaration: one per declaration and
// process, so its address can back builtin functions and type method tables for good.
template <const auto& D>
PyMethodDef& method_def() {
  static_assert(std::remove_cvref_t<decltype(D)>::kKind != CallKind::kConstructor,
                "a constructor is the type's tp_new, not a method");
  static const std::string doc = docstring(D.declaration());
  static PyMethodDef def{D.name,
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                             &detail::fast_entry<D>)),
                         METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  return def;
}

// The method table entry of a function declaration as a static method of a class
// (`Class.name(...)`, no `self`).
template <const auto& D>
PyMethodDef static_method_def() {
  static_assert(std::remove_cvref_t<decltype(D)>::kKind == CallKind::kFunction,
                "a static method is declared with function<>()");
  PyMethodDef def = method_def<D>();
  def.ml_flags |= METH_STATIC;
  return def;
}

// A read-only property computed by `F(self)`, which returns `Ref` or `Result<Ref, E>`.
template <auto F>
PyGetSetDef getter(const char* name, const char* doc) {
  return PyGetSetDef{name, &detail::getter_entry<F>, nullptr, doc, nullptr};
}

// A read-write property: read by `G(self)`, written by `S(self, value)`, which takes the
// value converted to its parameter type and returns nothing or `Result<void, E>`.
// Deleting the attribute is refused with an AttributeError.
template <auto G, auto S>
PyGetSetDef property(const char* name, const char* doc) {
  return PyGetSetDef{name, &detail::getter_entry<G>, &detail::setter_entry<S>, doc,
                     const_cast<char*>(name)};
}

}  // namespace morvex::py
