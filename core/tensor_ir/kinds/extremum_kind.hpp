// The kind of an axis extremum (maximum or minimum along one axis).
#pragma once

#include <string_view>

#include "support/kind_list.hpp"

namespace morvex {

// Variant and the printed name of the operation.
#define MORVEX_EXTREMUM_KINDS(X) \
  X(Max, "max_axis")             \
  X(Min, "min_axis")
MORVEX_DEFINE_KIND(TensorExtremum, MORVEX_EXTREMUM_KINDS)

// The operation's printed name: "max_axis" or "min_axis".
constexpr std::string_view extremum_op_name(TensorExtremum kind) { return kind_name(kind); }

}  // namespace morvex
