// Vectors of doubles for kernels written once over GCC vector types and inlined into one
// wrapper per instruction set (a `target` attribute): the widths, and unaligned loads and
// stores. Include it only in such kernel sources.
#pragma once

#include <cstddef>

#define MORVEX_ALWAYS_INLINE inline __attribute__((always_inline))

namespace morvex::simd {

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));

// Vectors pass by reference only: a by-value vector wider than the portable target's
// registers would have a different calling convention in each variant.
template <class V>
MORVEX_ALWAYS_INLINE void load(V& v, const double* p) {
  __builtin_memcpy(&v, p, sizeof v);
}

template <class V>
MORVEX_ALWAYS_INLINE void store(double* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

}  // namespace morvex::simd
