// The dense linear-algebra operation kinds carried by `Linalg` nodes, their printed
// names and the shape of the result each kind gives for a stack of matrices.
//
// This is the one definition the graph builder (node shape), the tracing front end
// (kind names from Python), the listing and the host and device decompositions share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/result.hpp"
#include "tensor_ir/dtype.hpp"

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

namespace linalg {

// The kind whose printed name equals `name` byte for byte; anything else (variant names,
// other case, surrounding blanks) fails with "unknown linalg kind \"...\"".
Result<LinalgKind> from_name(std::string_view name);

// Result shape of `kind` for an input stack [..., m, n]: the leading extents are kept
// and the matrix extents replaced as the kind says (k = min(m, n)). Fails for a rank
// below 2, then for a non-square matrix of a square-only kind. Extents are not checked
// for zero here; element counts are checked where storage is made.
Result<Shape> output_shape(LinalgKind kind, std::span<const std::size_t> input_shape);

}  // namespace linalg
}  // namespace morvex
