// The derivative mode of a `CholeskyAd` node.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvex {

enum class CholeskyAdKind : std::uint8_t { Jvp, Vjp, Mixed, VjpJvp };

constexpr std::string_view kind_debug_name(CholeskyAdKind kind) {
  switch (kind) {
    case CholeskyAdKind::Jvp: return "Jvp";
    case CholeskyAdKind::Vjp: return "Vjp";
    case CholeskyAdKind::Mixed: return "Mixed";
    case CholeskyAdKind::VjpJvp: return "VjpJvp";
  }
  return "?";
}

}  // namespace morvex
