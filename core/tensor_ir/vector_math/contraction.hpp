// The multiply-adds of the kernels, in one place: a lane type's operations `Ops` (with
// `kFused`, the plain add, sub and mul and their fused forms) become the lanes of one
// build of the C library.
//
// Where the library's FMA build contracts a product and a sum into one rounding, the
// kernels write `mul_add` (`neg_mul_add`, `mul_sub`). Lanes of that build fuse them too;
// lanes of the other builds round the product first, exactly as their source reads.
#pragma once

#ifndef MORVEX_LANE_OP
#define MORVEX_LANE_OP [[gnu::always_inline]] static inline
#endif

namespace morvex::vector_math {

template <class Ops>
struct Contracting : Ops {
  using D = typename Ops::D;
  // a * b + c
  MORVEX_LANE_OP D mul_add(D a, D b, D c) {
    if constexpr (Ops::kFused) {
      return Ops::fused_mul_add(a, b, c);
    } else {
      return Ops::add(Ops::mul(a, b), c);
    }
  }
  // c - a * b
  MORVEX_LANE_OP D neg_mul_add(D a, D b, D c) {
    if constexpr (Ops::kFused) {
      return Ops::fused_neg_mul_add(a, b, c);
    } else {
      return Ops::sub(c, Ops::mul(a, b));
    }
  }
  // a * b - c
  MORVEX_LANE_OP D mul_sub(D a, D b, D c) {
    if constexpr (Ops::kFused) {
      return Ops::fused_mul_sub(a, b, c);
    } else {
      return Ops::sub(Ops::mul(a, b), c);
    }
  }
};

}  // namespace morvex::vector_math
