/*
 * Converts between `LinalgKind` values and their printed and debug names, and derives each kind's
 * result shape. Both name tables are indexed by the enum's underlying value, and `from_name` casts
 * a table index back to a kind, so the tables must list names in enum order.
 */
#include "tensor_ir/linalg/linalg_kind.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "support/format.hpp"

namespace morvex {

namespace {
// Position i must name the enumerator whose value is i, for both the lookup here and the reverse
// cast in `from_name`.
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

namespace linalg {
namespace {

// The determinant and symmetric eigendecomposition kinds are defined only for square
// matrices.
bool requires_square(LinalgKind kind) {
  switch (kind) {
    case LinalgKind::DetSign:
    case LinalgKind::LogAbsDet:
    case LinalgKind::EighValues:
    case LinalgKind::EighVectors: return true;
    case LinalgKind::QrQ:
    case LinalgKind::QrR:
    case LinalgKind::QrQComplete:
    case LinalgKind::SvdU:
    case LinalgKind::SvdS:
    case LinalgKind::SvdVh:
    case LinalgKind::SvdUFull:
    case LinalgKind::SvdVhFull: return false;
  }
  // Reached only for a value that matches none of the enumerators.
  return false;
}

}  // namespace

Result<LinalgKind> from_name(std::string_view name) {
  // A linear scan with exact comparison; the first matching index becomes the kind.
  for (std::size_t code = 0; code < kNames.size(); ++code) {
    if (kNames[code] == name) return static_cast<LinalgKind>(code);
  }
  return fail(format("unknown linalg kind {}", quoted_name(name)));
}

Result<Shape> output_shape(LinalgKind kind, std::span<const std::size_t> input_shape) {
  const std::size_t rank = input_shape.size();
  if (rank < 2) {
    return fail(format("{} requires a stack of matrices [..., m, n], got {}", kind_name(kind),
                       list_form(input_shape)));
  }
  const std::size_t m = input_shape[rank - 2];
  const std::size_t n = input_shape[rank - 1];
  // The rank is checked before squareness, so a rank-1 input of a square-only kind reports the
  // rank message.
  if (requires_square(kind) && m != n) {
    return fail(format("{} requires a stack of square matrices [..., n, n], got {}",
                       kind_name(kind), list_form(input_shape)));
  }
  const std::size_t k = std::min(m, n);
  // Leading stack extents are copied unchanged. For example, input [3, 4, 2] gives k = 2: SvdU
  // yields [3, 4, 2], QrQComplete yields [3, 4, 4], and SvdVhFull yields [3, 2, 2].
  Shape out(input_shape.begin(), input_shape.end() - 2);
  auto append = [&out](std::initializer_list<std::size_t> tail) {
    out.insert(out.end(), tail.begin(), tail.end());
  };
  switch (kind) {
    case LinalgKind::DetSign:
    // One scalar per matrix, so nothing is appended, and a single [n, n] input gives an empty
    // (rank-0) shape.
    case LinalgKind::LogAbsDet: break;
    case LinalgKind::EighValues: append({n}); break;
    case LinalgKind::EighVectors: append({n, n}); break;
    case LinalgKind::QrQ: append({m, k}); break;
    case LinalgKind::QrR: append({k, n}); break;
    case LinalgKind::QrQComplete: append({m, m}); break;
    case LinalgKind::SvdU: append({m, k}); break;
    case LinalgKind::SvdS: append({k}); break;
    case LinalgKind::SvdVh: append({k, n}); break;
    case LinalgKind::SvdUFull: append({m, m}); break;
    case LinalgKind::SvdVhFull: append({n, n}); break;
  }
  return out;
}

}  // namespace linalg
}  // namespace morvex
