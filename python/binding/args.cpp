/*
 * Parses arguments passed in the vectorcall layout into `Arg` slots and turns each slot into a C++
 * value. The layout is positional objects followed by keyword values whose names are in the
 * `kwnames` tuple. `parse_arguments` fills positional slots first, hands any surplus to a final
 * star parameter, matches keywords by name, and enforces the required parameters. The `extract_*`
 * functions then read a slot's object and report mismatches as TypeError, or as OverflowError for
 * out-of-range numbers, naming the function and argument. Python errors already set are rethrown
 * as `PythonError`.
 */
#include "python/binding/args.hpp"

#include <algorithm>
#include <limits>

#include "python/binding/errors.hpp"
#include "support/format.hpp"

namespace morvex::py {

std::string type_name(PyObject* object) {
  // `PyType_GetName` returns a new reference or fails; on failure the error is cleared and
  // `tp_name` serves instead.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  // Copied into a `std::string` because the UTF-8 buffer lives only as long as `name`.
  return text;
}

void parse_arguments(std::string_view function, std::span<const Param> params,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<Arg> out) {
  const bool star = !params.empty() && params.back().star();
  const auto keyword_only = std::count_if(params.begin(), params.end(), [](const Param& p) { return p.keyword_only; });
  // These are the positional slots. For parameters `a`, `b` and a keyword-only `c` with no star,
  // count is 2, and three positional values raise "takes at most 2 arguments (3 given)".
  const auto count = static_cast<Py_ssize_t>(params.size()) - (star ? 1 : 0) - keyword_only;
  if (!star && nargs > count) {
    throw_type_error(format("{}() takes at most {} argument{} ({} given)", function, count,
                            count == 1 ? "" : "s", nargs));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    out[i] = Arg{function, params[i].name, nullptr};
    // Positional values go to the first `count` parameters by index, so positional parameters must
    // come before keyword-only ones in `params`.
    if (static_cast<Py_ssize_t>(i) < std::min(nargs, count)) out[i].object = args[i];
  }
  if (star) {
    out.back().rest = args + std::min(nargs, count);
    // With count 2 and five positional values, `rest` points at the third and `rest_count` is 3;
    // with one value it is 0.
    out.back().rest_count = std::max(nargs - count, Py_ssize_t{0});
  }
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* key_text = PyUnicode_AsUTF8(key);
    if (key_text == nullptr) throw PythonError{};
    const std::string_view key_name(key_text);
    std::size_t index = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      // A star parameter cannot be named by keyword, but keyword-only parameters can.
      if (!params[i].star() && key_name == params[i].name) {
        index = i;
        break;
      }
    }
    if (index == params.size()) {
      throw_type_error(format("{}() got an unexpected keyword argument '{}'", function, key_name));
    }
    // This also catches a keyword repeated in `kwnames`, since the second finds the slot filled.
    if (out[index].object != nullptr) {
      throw_type_error(format("{}() got multiple values for argument '{}'", function, key_name));
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    out[index].object = args[nargs + k];
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].star()) continue;
    // An explicit None counts as absent only where the default text is "None"; elsewhere None
    // reaches the extractor.
    if (out[i].object == Py_None && params[i].default_text == "None") out[i].object = nullptr;
    if (params[i].required() && out[i].object == nullptr) {
      throw_type_error(format("{}() missing required argument '{}'", function, params[i].name));
    }
  }
}

void throw_argument_type_error(const Arg& arg, std::string_view expected) {
  throw_type_error(format("{}() argument '{}': expected {}, got {}", arg.function, arg.name,
                          expected, type_name(arg.object)));
}

bool extract_bool(const Arg& arg) {
  if (arg.object == Py_True) return true;
  if (arg.object == Py_False) return false;
  // Only the two singletons pass; an int such as 1 is refused.
  throw_argument_type_error(arg, "bool");
}

namespace {
// The object's __index__ value as a Python int, or a TypeError naming the argument.
Ref index_of(const Arg& arg) {
  if (!PyIndex_Check(arg.object)) throw_argument_type_error(arg, "int");
  return Ref::checked(PyNumber_Index(arg.object));
}

[[noreturn]] void throw_overflow(const Arg& arg, std::string_view what) {
  throw BindingError(BoundaryError{BoundaryKind::kOverflowError,
                                   format("{}() argument '{}': {}", arg.function, arg.name, what)});
}
}  // namespace

std::int64_t extract_int(const Arg& arg) {
  Ref index = index_of(arg);
  int overflow = 0;
  // The overflow flag is set outside the long long range; other failures return -1 with an error
  // set.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) throw_overflow(arg, "integer does not fit in 64 bits");
  if (value == -1 && PyErr_Occurred()) throw PythonError{};
  return value;
}

std::size_t extract_size(const Arg& arg) {
  Ref index = index_of(arg);
  // The sign is tested first, so -1 raises this function's "expected a non-negative integer"
  // rather than the conversion's own error.
  const int sign = PyObject_RichCompareBool(index.get(), Ref::checked(PyLong_FromLong(0)).get(), Py_LT);
  if (sign < 0) throw PythonError{};
  if (sign == 1) throw_overflow(arg, "expected a non-negative integer");
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // A value of 2^64 - 1 is valid, so only a set error marks failure, for example for 2^64.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw_overflow(arg, "integer does not fit in 64 bits");
  }
  static_assert(sizeof(std::size_t) == sizeof(unsigned long long));
  return static_cast<std::size_t>(value);
}

std::uint32_t extract_u32(const Arg& arg) {
  const std::size_t value = extract_size(arg);
  // For example, 2^32 passes `extract_size` and is refused here.
  if (value > std::numeric_limits<std::uint32_t>::max()) throw_overflow(arg, "integer does not fit in 32 bits");
  return static_cast<std::uint32_t>(value);
}

double extract_double(const Arg& arg) {
  // `float` subclasses are read from their stored value without calling `__float__`.
  if (PyFloat_Check(arg.object)) return PyFloat_AS_DOUBLE(arg.object);
  const PyNumberMethods* number = Py_TYPE(arg.object)->tp_as_number;
  // Only objects with `__index__` or `__float__` go on, so a string is refused as a type error
  // rather than by the conversion.
  if (!PyIndex_Check(arg.object) && (number == nullptr || number->nb_float == nullptr)) {
    throw_argument_type_error(arg, "float");
  }
  const double value = PyFloat_AsDouble(arg.object);
  // An int such as 10**400 overflows in conversion and is re-raised with the argument's name;
  // other errors propagate.
  if (value == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
    PyErr_Clear();
    throw_overflow(arg, "integer too large for a float");
  }
  return value;
}

std::string extract_str(const Arg& arg) {
  if (!PyUnicode_Check(arg.object)) throw_argument_type_error(arg, "str");
  Py_ssize_t length = 0;
  // A string with lone surrogates cannot be encoded and raises; embedded NUL characters are kept
  // through the length.
  const char* text = PyUnicode_AsUTF8AndSize(arg.object, &length);
  if (text == nullptr) throw PythonError{};
  return std::string(text, static_cast<std::size_t>(length));
}

Ref extract_sequence(const Arg& arg, std::string_view expected) {
  // `str`, `bytes` and `bytearray` are sequences but are refused, so a string is never taken as a
  // sequence of characters.
  if (PyUnicode_Check(arg.object) || PyBytes_Check(arg.object) || PyByteArray_Check(arg.object) ||
      !PySequence_Check(arg.object)) {
    throw_argument_type_error(arg, expected);
  }
  return Ref::checked(PySequence_Fast(arg.object, "expected a sequence"));
}

std::string item_name(const Arg& arg, Py_ssize_t index) {
  // For example, "operands[1]".
  return format("{}[{}]", arg.name, index);
}

}  // namespace morvex::py
