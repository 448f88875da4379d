// Classes: a definition gathered from declarations, made into a heap type with
// `PyType_FromSpec` once per process, on first use.
//
//   Result<Ref> vector_add(PyObject* lhs, PyObject* rhs);
//   TypeDefinition define_vector() {
//     return {.name = "morvex._morvex.Vector",
//             .doc = "A vector of four doubles.",
//             .basicsize = sizeof(Vector),
//             .constructor = constructor_of<kVectorNew>(),
//             .methods = {method_def<kScaled>()},
//             .getters = {getter<&vector_length>("length", "Number of elements.")},
//             .slots = {slot<Py_nb_add, &vector_add>(), slot<Py_mp_subscript, &vector_item>()}};
//   }
//   LazyType vector_type(&define_vector);
//   ... vector_type.get() ...   // the same type object every time
//
// `call_slot<kCall>()` makes instances callable through a method declaration.
//
// The dotted name gives `__module__` and `__qualname__`. With a constructor the class
// docstring opens with its text signature (`Vector(fill, n=4)`); without one the class
// cannot be instantiated from Python, and without a documentation either its `__doc__`
// is None. Instances that hold a C++ value are `Native<T>` objects (native.hpp). A type
// is shared by every module object of the process and never released, so its method and
// property tables live as long.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/errors.hpp"
#include "python/binding/function.hpp"

namespace morvex::py {

struct Constructor {
  Declaration declaration;
  newfunc entry;
};

template <const auto& D>
Constructor constructor_of() {
  static_assert(std::remove_cvref_t<decltype(D)>::kKind == CallKind::kConstructor,
                "a type's constructor is declared with constructor<>()");
  return {D.declaration(), &detail::new_entry<D>};
}

struct TypeDefinition {
  const char* name;  // "package.module.Name", kept for the life of the process
  std::string doc;
  Py_ssize_t basicsize = sizeof(PyObject);
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  std::optional<Constructor> constructor;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyType_Slot> slots;  // number, mapping, buffer and other slots
};

// A type created by the first `get()` and returned by every later one.
class LazyType {
 public:
  constexpr explicit LazyType(TypeDefinition (*define)()) : define_(define) {}
  LazyType(const LazyType&) = delete;
  LazyType& operator=(const LazyType&) = delete;

  // The type, created now if it does not exist yet (needs the interpreter lock).
  PyTypeObject* get();

 private:
  TypeDefinition (*define_)();
  // Never freed: the type holds pointers into it and lives to the end of the process.
  TypeDefinition* definition_ = nullptr;
  PyTypeObject* type_ = nullptr;
};

// ---- slots ------------------------------------------------------------------------
//
// `slot<Py_nb_add, &body>()` wraps a C++ body in the interpreter's function type for
// that slot, translating C++ failures at the boundary. The body takes the slot's own
// parameters; it returns what the slot returns in C++ terms:
//   PyObject*  slots    Ref or Result<Ref, E>   (number slots, tp_repr, tp_str,
//                                               tp_richcompare, mp_subscript)
//   int status slots    void or Result<void, E>        (mp_ass_subscript, bf_getbuffer)
//   nb_bool             bool or Result<bool, E>
//   mp_length, tp_hash  an integer or Result<integer, E>
//   bf_releasebuffer    void (a failure there is reported as unraisable)

template <int Id>
struct SlotFunction;

#define MORVEX_SLOT_FUNCTION(id, type) \
  template <>                          \
  struct SlotFunction<id> {            \
    using Type = type;                 \
  };
MORVEX_SLOT_FUNCTION(Py_nb_add, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_subtract, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_multiply, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_remainder, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_divmod, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_power, ternaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_negative, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_positive, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_absolute, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_bool, inquiry)
MORVEX_SLOT_FUNCTION(Py_nb_invert, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_lshift, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_rshift, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_and, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_xor, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_or, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_int, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_float, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_add, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_subtract, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_multiply, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_remainder, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_power, ternaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_lshift, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_rshift, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_and, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_xor, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_or, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_floor_divide, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_true_divide, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_floor_divide, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_true_divide, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_index, unaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_matrix_multiply, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_nb_inplace_matrix_multiply, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_mp_length, lenfunc)
MORVEX_SLOT_FUNCTION(Py_mp_subscript, binaryfunc)
MORVEX_SLOT_FUNCTION(Py_mp_ass_subscript, objobjargproc)
MORVEX_SLOT_FUNCTION(Py_bf_getbuffer, getbufferproc)
MORVEX_SLOT_FUNCTION(Py_bf_releasebuffer, releasebufferproc)
MORVEX_SLOT_FUNCTION(Py_tp_repr, reprfunc)
MORVEX_SLOT_FUNCTION(Py_tp_str, reprfunc)
MORVEX_SLOT_FUNCTION(Py_tp_hash, hashfunc)
MORVEX_SLOT_FUNCTION(Py_tp_richcompare, richcmpfunc)
#undef MORVEX_SLOT_FUNCTION

namespace detail {

template <class R, class Body>
R guarded_value(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_python_error_from_current_exception();
    return failure;
  }
}

// The body's plain or `Result` value; errors are thrown for the boundary.
template <class R>
auto value_of(R&& result) {
  if constexpr (is_expected<std::remove_cvref_t<R>>) {
    return unwrap(std::forward<R>(result));
  } else {
    return std::forward<R>(result);
  }
}

template <class B>
struct ValueType {
  using type = B;
};
template <class T, class E>
struct ValueType<std::expected<T, E>> {
  using type = T;
};

template <class C, auto F>
struct SlotAdapter;

template <class R, class... A, auto F>
struct SlotAdapter<R (*)(A...), F> {
  static_assert(std::is_invocable_v<decltype(F), A...>, "a slot body takes the slot's parameters");
  using Body = std::invoke_result_t<decltype(F), A...>;
  using Value = typename ValueType<std::remove_cvref_t<Body>>::type;

  static R entry(A... args) noexcept {
    if constexpr (std::is_same_v<R, PyObject*>) {
      return guarded([&] { return to_ref(F(args...)); });
    } else if constexpr (std::is_same_v<R, void>) {
      static_assert(std::is_void_v<Body>, "a releasing slot cannot fail");
      try {
        F(args...);
      } catch (...) {
        set_python_error_from_current_exception();
        PyErr_WriteUnraisable(nullptr);
      }
    } else if constexpr (std::is_same_v<R, int>) {
      return guarded_value(-1, [&] {
        if constexpr (std::is_void_v<Body>) {
          F(args...);
          return 0;
        } else if constexpr (std::is_same_v<Value, bool>) {
          return value_of(F(args...)) ? 1 : 0;
        } else {
          static_assert(std::is_void_v<Value>, "a status slot returns void, bool or a Result of them");
          value_of(F(args...));
          return 0;
        }
      });
    } else {
      static_assert(std::is_same_v<R, Py_ssize_t>);
      return guarded_value(Py_ssize_t{-1}, [&] { return static_cast<Py_ssize_t>(value_of(F(args...))); });
    }
  }
};

}  // namespace detail

template <int Id, auto F>
PyType_Slot slot() {
  using C = typename SlotFunction<Id>::Type;
  C entry = &detail::SlotAdapter<C, F>::entry;
  return PyType_Slot{Id, reinterpret_cast<void*>(entry)};
}

// The call slot (`object(...)`) running a method declaration: its arguments are parsed
// and extracted as the method's are, and its failures name the declared function.
template <const auto& D>
PyType_Slot call_slot() {
  static_assert(std::remove_cvref_t<decltype(D)>::kKind == CallKind::kMethod,
                "a call slot is declared with method<>()");
  ternaryfunc entry = &detail::call_entry<D>;
  return PyType_Slot{Py_tp_call, reinterpret_cast<void*>(entry)};
}

}  // namespace morvex::py
