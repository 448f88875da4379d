#include "tensor_ir/linalg/linalg_kind.hpp"

#include <array>

namespace morvex {

namespace {
constexpr std::array<std::string_view, kLinalgKindCount> kNames{
    "det_sign", "log_abs_det", "eigh_values", "eigh_vectors", "qr_q",       "qr_r",
    "qr_q_complete", "svd_u", "svd_s",       "svd_vh",       "svd_u_full", "svd_vh_full"};
constexpr std::array<std::string_view, kLinalgKindCount> kDebugNames{
    "DetSign", "LogAbsDet", "EighValues", "EighVectors", "QrQ",      "QrR",
    "QrQComplete", "SvdU", "SvdS",       "SvdVh",       "SvdUFull", "SvdVhFull"};
}  // namespace

std::string_view kind_name(LinalgKind kind) { return kNames[static_cast<std::size_t>(kind)]; }
std::string_view kind_debug_name(LinalgKind kind) {
  return kDebugNames[static_cast<std::size_t>(kind)];
}

}  // namespace morvex
