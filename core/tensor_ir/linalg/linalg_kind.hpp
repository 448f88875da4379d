// The dense linear-algebra operation kinds carried by `Linalg` nodes.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvex {

enum class LinalgKind : std::uint8_t {
  DetSign,
  LogAbsDet,
  EighValues,
  EighVectors,
  QrQ,
  QrR,
  QrQComplete,
  SvdU,
  SvdS,
  SvdVh,
  SvdUFull,
  SvdVhFull,
};
inline constexpr int kLinalgKindCount = 12;

// "det_sign", "log_abs_det", ..., "svd_vh_full".
std::string_view kind_name(LinalgKind kind);
// "DetSign", "LogAbsDet", ..., "SvdVhFull".
std::string_view kind_debug_name(LinalgKind kind);

}  // namespace morvex
