// The dense linear-algebra operation kinds carried by `Linalg` nodes, their printed
// names and the shape of the result each kind gives for a stack of matrices.
//
// This is the one definition the graph builder (node shape), the tracing front end
// (kind names from Python), the listing and the host and device decompositions share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/kind_list.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

// Variant, printed name, and whether the kind is defined only for square matrices (the
// determinant and the symmetric eigendecomposition).
#define MORVEX_LINALG_KINDS(X)                 \
  X(DetSign, "det_sign", true)                 \
  X(LogAbsDet, "log_abs_det", true)            \
  X(EighValues, "eigh_values", true)           \
  X(EighVectors, "eigh_vectors", true)         \
  X(QrQ, "qr_q", false)                        \
  X(QrR, "qr_r", false)                        \
  X(QrQComplete, "qr_q_complete", false)       \
  X(SvdU, "svd_u", false)                      \
  X(SvdS, "svd_s", false)                      \
  X(SvdVh, "svd_vh", false)                    \
  X(SvdUFull, "svd_u_full", false)             \
  X(SvdVhFull, "svd_vh_full", false)
MORVEX_DEFINE_KIND(LinalgKind, MORVEX_LINALG_KINDS)
inline constexpr int kLinalgKindCount = static_cast<int>(kind_count<LinalgKind>());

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
