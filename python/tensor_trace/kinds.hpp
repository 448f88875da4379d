// The operation kinds that reach traced operations as names or codes from the Python
// side, and their conversions, in one place.
#pragma once

#include <optional>
#include <string_view>

#include "support/kind_list.hpp"
#include "support/result.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex {

// The named element-wise operations of two operands: variant, name, and whether the
// operation takes a Python number as its left operand.
#define MORVEX_NAMED_BINARY_OPS(X) \
  X(Add, "add", true)              \
  X(Sub, "sub", true)              \
  X(Mul, "mul", true)              \
  X(Div, "div", true)              \
  X(Pow, "pow", true)              \
  X(Fmod, "fmod", false)           \
  X(Atan2, "atan2", false)         \
  X(Greater, "greater", true)
MORVEX_DEFINE_KIND(NamedBinary, MORVEX_NAMED_BINARY_OPS)

}  // namespace morvex

namespace morvex::py {

// The operation of that name, if any.
std::optional<NamedBinary> named_binary_from_name(std::string_view name);

// Whether a number may stand on the left of the operation.
bool takes_left_scalar(NamedBinary op);

// The comparison of an ordering operator of the interpreter's rich comparison (`<`, `<=`,
// `>`, `>=`); none for `==` and `!=`, which traced values leave to Python; "invalid
// compareop" for a code that is no comparison.
Result<std::optional<TensorComparison>> comparison_of_richcompare(int op);

}  // namespace morvex::py
