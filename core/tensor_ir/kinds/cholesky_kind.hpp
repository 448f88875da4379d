// The derivative mode of a `CholeskyAd` node and the number of operands each mode reads.
#pragma once

#include <cstddef>

#include "support/kind_list.hpp"

namespace morvex {

// Variant, printed name (the variant name) and operand count: the matrix and its
// tangent (Jvp) or the factor's cotangent (Vjp); the matrix and three directions (Mixed:
// T, U, W) or a tangent, a cotangent and the cotangent's tangent (VjpJvp).
#define MORVEX_CHOLESKY_AD_KINDS(X) \
  X(Jvp, "Jvp", 2)                  \
  X(Vjp, "Vjp", 2)                  \
  X(Mixed, "Mixed", 4)              \
  X(VjpJvp, "VjpJvp", 4)
MORVEX_DEFINE_KIND(CholeskyAdKind, MORVEX_CHOLESKY_AD_KINDS)

// The number of operands a node of a listed `kind` takes.
constexpr std::size_t cholesky_ad_arity(CholeskyAdKind kind) {
#define MORVEX_CHOLESKY_AD_ARITY(name, printed, arity) arity,
  constexpr std::size_t kArity[] = {MORVEX_CHOLESKY_AD_KINDS(MORVEX_CHOLESKY_AD_ARITY)};
#undef MORVEX_CHOLESKY_AD_ARITY
  MORVEX_ASSERT(kind_is_listed(kind), "Cholesky derivative kind outside its list");
  return kArity[static_cast<std::size_t>(kind)];
}

}  // namespace morvex
