// C++ values as new Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "python/binding/ref.hpp"

namespace morvex::py {

// A str of UTF-8 text.
Ref to_str(std::string_view text);
// A Python int.
Ref to_int(std::size_t value);
// A Python float.
Ref to_float(double value);
// A bool (the shared True or False).
Ref to_bool(bool value);
// A new list of ints: a shape, an index list, keys. The long lists check for a stop
// request (support/interrupt.hpp) every 2^16 elements, as do those of floats.
Ref to_int_list(std::span<const std::size_t> values);
// A new list of floats.
Ref to_float_list(std::span<const double> values);

}  // namespace morvex::py
