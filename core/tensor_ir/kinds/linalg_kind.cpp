/*
 * Looks up linalg kinds by printed name and derives each kind's result shape for a matrix stack,
 * using a square-only table built from the kind list's third column.
 */
#include "tensor_ir/kinds/linalg_kind.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "support/format.hpp"

namespace morvex {

namespace linalg {
namespace {

// The table keeps list order, so a kind's underlying value indexes its own flag.
#define MORVEX_SQUARE_COLUMN(name, printed, square) square,
constexpr bool kRequiresSquare[] = {MORVEX_LINALG_KINDS(MORVEX_SQUARE_COLUMN)};
#undef MORVEX_SQUARE_COLUMN

bool requires_square(LinalgKind kind) { return kRequiresSquare[static_cast<std::size_t>(kind)]; }

}  // namespace

Result<LinalgKind> from_name(std::string_view name) {
  // Compares against every listed kind in list order and returns the first exact match.
  for (const LinalgKind kind : all_kinds<LinalgKind>()) {
    if (kind_name(kind) == name) return kind;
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
  if (requires_square(kind) && m != n) {
    return fail(format("{} requires a stack of square matrices [..., n, n], got {}",
                       kind_name(kind), list_form(input_shape)));
  }
  // Reduced factors use k; for input [3, 5, 2], k = 2, so QrQ gives [3, 5, 2] and QrR gives [3, 2,
  // 2].
  const std::size_t k = std::min(m, n);
  Shape out(input_shape.begin(), input_shape.end() - 2);
  auto append = [&out](std::initializer_list<std::size_t> tail) {
    out.insert(out.end(), tail.begin(), tail.end());
  };
  switch (kind) {
    // The determinant kinds append nothing, giving one scalar per matrix: [4, 3, 3] becomes [4].
    case LinalgKind::DetSign:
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
