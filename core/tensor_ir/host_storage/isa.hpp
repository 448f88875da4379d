// The instruction sets that multi-versioned host kernels are compiled for, and which of
// them this processor runs. Each kernel family keeps one variant per instruction set and
// chooses among them at run time.
#pragma once

#include <cstdint>

namespace morvex::simd {

// 128-bit vectors (every x86-64 processor), AVX2, AVX-512.
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };

inline bool supported(Isa isa) {
  switch (isa) {
    case Isa::Portable: return true;
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Avx512: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
  }
  return false;
}

// The widest supported variant, decided once.
inline Isa best_isa() {
  static const Isa best = supported(Isa::Avx512) ? Isa::Avx512
                          : supported(Isa::Avx2) ? Isa::Avx2
                                                 : Isa::Portable;
  return best;
}

}  // namespace morvex::simd
