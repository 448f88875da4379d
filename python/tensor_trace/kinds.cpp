/*
 * Converts Python-side operation names and rich-comparison codes into the trace operation kinds.
 */
#include "python/tensor_trace/kinds.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvex::py {

std::optional<NamedBinary> named_binary_from_name(std::string_view name) {
  // A linear search over every kind; the first kind whose printed name equals `name` wins.
  for (const NamedBinary op : all_kinds<NamedBinary>()) {
    if (kind_name(op) == name) return op;
  }
  return std::nullopt;
}

bool takes_left_scalar(NamedBinary op) {
#define MORVEX_LEFT_SCALAR_CASE(variant, name, left) \
  case NamedBinary::variant: return left;
  // The X-macro expands to one case per listed operation, returning its third column; for example,
  // Fmod returns false.
  switch (op) { MORVEX_NAMED_BINARY_OPS(MORVEX_LEFT_SCALAR_CASE) }
#undef MORVEX_LEFT_SCALAR_CASE
  MORVEX_UNREACHABLE("unknown named binary operation");
}

Result<std::optional<TensorComparison>> comparison_of_richcompare(int op) {
  switch (op) {
    case Py_LT: return TensorComparison::Less;
    case Py_LE: return TensorComparison::LessEqual;
    case Py_GT: return TensorComparison::Greater;
    case Py_GE: return TensorComparison::GreaterEqual;
    case Py_EQ:
    // Equality codes give no comparison rather than a failure.
    case Py_NE: return std::nullopt;
    default: return fail("invalid compareop");
  }
}

}  // namespace morvex::py
