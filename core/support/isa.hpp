// The instruction sets that multi-versioned host kernels are compiled for, and which of
// them this processor runs: one enumeration and one detection for every kernel family
// (the block product, the decompositions, the Cholesky jets, fused steps, eager lanes).
// Each family keeps one variant per instruction set it is written for and chooses among
// them at run time; every variant of a family computes the same bits.
#pragma once

#include <algorithm>
#include <cstdint>

namespace morvex::simd {

// 128-bit vectors (every x86-64 processor), AVX2, AVX-512; ordered by width.
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };

// Whether this processor runs code compiled for `isa`.
inline bool supported(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
  // The detection may run before the runtime's own constructors (from a static
  // initialiser), so it fills the processor model itself first.
  __builtin_cpu_init();
#endif
  switch (isa) {
    case Isa::Portable: return true;
#if defined(__x86_64__) || defined(__i386__)
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Avx512: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
#else
    case Isa::Avx2:
    case Isa::Avx512: return false;
#endif
  }
  return false;
}

namespace detail {

inline Isa widest_supported() {
  return supported(Isa::Avx512) ? Isa::Avx512 : supported(Isa::Avx2) ? Isa::Avx2 : Isa::Portable;
}

// Detected when the library is loaded, not in a static built on first use, which a fork
// from another thread could copy half built into a child that would then wait for it for
// ever. (Read before then, by another initialiser, it is `Portable`, whose kernels give
// the same bits.)
inline const Isa kWidestSupported = widest_supported();

}  // namespace detail

// The widest instruction set this processor runs, up to `widest` (the widest variant a
// family has).
inline Isa best_isa(Isa widest = Isa::Avx512) { return std::min(detail::kWidestSupported, widest); }

}  // namespace morvex::simd
