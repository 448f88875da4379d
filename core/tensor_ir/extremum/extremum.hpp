// The kind of an axis extremum (maximum or minimum along one axis).
#pragma once

#include <cstdint>
#include <string_view>

namespace morvex {

enum class TensorExtremum : std::uint8_t { Max, Min };

// The operation's printed name: "max_axis" or "min_axis".
constexpr std::string_view extremum_op_name(TensorExtremum kind) {
  return kind == TensorExtremum::Max ? "max_axis" : "min_axis";
}

constexpr std::string_view kind_debug_name(TensorExtremum kind) {
  return kind == TensorExtremum::Max ? "Max" : "Min";
}

}  // namespace morvex
