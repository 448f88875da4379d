// Argument parsing for functions and methods called with the fast calling convention
// (positional array plus a tuple of keyword names).
//
// Parameters are positional-or-keyword, matched by position first and then by name,
// except those declared keyword-only, which follow all the others and take no position.
// Failures are `TypeError`s that name the function and the argument; a negative or too
// large integer where a machine word is expected is an `OverflowError`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "python/binding/ref.hpp"

namespace morvex::py {

// One parameter as declared: its name and, for an optional parameter, its default as it
// reads in the text signature ("0", "None", "False"). A parameter whose default is `None`
// also takes an explicit None as not given, so the signature tells the truth. A last
// parameter named with a leading star ("*shape") takes the positional arguments left
// after the others, none or many, and never a keyword. Keyword-only parameters come last
// and read after a "*" in the text signature.
struct Param {
  std::string_view name;
  std::string_view default_text = {};
  bool keyword_only = false;

  constexpr bool required() const { return default_text.empty(); }
  constexpr bool star() const { return name.starts_with('*'); }
};

// One received argument: where it came from (for messages) and the borrowed object,
// null when an optional parameter was not given. A star parameter's arguments are the
// borrowed positional slice `rest`.
struct Arg {
  std::string_view function;
  std::string_view name;
  PyObject* object = nullptr;
  PyObject* const* rest = nullptr;
  Py_ssize_t rest_count = 0;

  bool present() const { return object != nullptr; }
};

// Matches the call's arguments to `params`; `out` has one entry per parameter, absent
// (null) where an optional parameter was not given.
void parse_arguments(std::string_view function, std::span<const Param> params,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<Arg> out);

// The short name of an object's type, as used in messages ("str", "Tensor").
std::string type_name(PyObject* object);

// "f() argument 'x': expected <expected>, got <type name>" as a TypeError.
[[noreturn]] void throw_argument_type_error(const Arg& arg, std::string_view expected);

// Only True and False.
bool extract_bool(const Arg& arg);
// Any object with __index__ that fits a signed 64-bit integer.
std::int64_t extract_int(const Arg& arg);
// Any object with __index__ that fits an unsigned machine word; negative values and
// values that are too large raise OverflowError.
std::size_t extract_size(const Arg& arg);
// The same, within 32 bits.
std::uint32_t extract_u32(const Arg& arg);
// A float, or any object with __float__ or __index__ (an int too large for a double
// raises OverflowError).
double extract_double(const Arg& arg);
// A str, as UTF-8 text.
std::string extract_str(const Arg& arg);
// A sequence other than str, bytes or bytearray, as a new list or tuple (PySequence_Fast).
Ref extract_sequence(const Arg& arg, std::string_view expected);
// The name under which item `index` of a sequence argument is reported: "shape[1]".
std::string item_name(const Arg& arg, Py_ssize_t index);

}  // namespace morvex::py
