// The derivative mode of a `CholeskyAd` node.
#pragma once

#include "support/kind_list.hpp"

namespace morvex {

// The printed name of each kind is its variant name.
#define MORVEX_CHOLESKY_AD_KINDS(X) \
  X(Jvp, "Jvp")                     \
  X(Vjp, "Vjp")                     \
  X(Mixed, "Mixed")                 \
  X(VjpJvp, "VjpJvp")
MORVEX_DEFINE_KIND(CholeskyAdKind, MORVEX_CHOLESKY_AD_KINDS)

}  // namespace morvex
