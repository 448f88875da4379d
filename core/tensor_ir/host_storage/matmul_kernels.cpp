// Register-tiled block-product kernels, one per instruction set.
//
// The generic code below is written once with GCC vector types and inlined into a
// wrapper per instruction set (a `target` attribute), so each wrapper is compiled for
// its own vector width. A tile of mr x nr output elements is held in registers while
// the inner index runs; for each inner index p the tile adds b[p, j] * a[i, p], a
// separate multiplication and addition per lane. Lanes run across output columns, so
// every output element sums its products in ascending p exactly as the plain loop does.
// The build never contracts a multiplication and an addition into a fused one.

#include "tensor_ir/host_storage/matmul_kernels.hpp"

#include <algorithm>

#include "support/result.hpp"
#include "tensor_ir/host_storage/double_vectors.hpp"

namespace morvex::matmul_detail {

namespace {

using simd::V2;
using simd::V4;
using simd::V8;
using simd::load;
using simd::store;

// c (MR x NV vectors, row stride ldc) += packed A panel * packed B panel over kc; with
// `from_zero` the sums start from +0.0 and c is only written.
template <class V, std::size_t MR, std::size_t NV>
MORVEX_ALWAYS_INLINE void micro_tile(std::size_t kc, const double* ap, const double* bp,
                                     double* c, std::size_t ldc, bool from_zero) {
  constexpr std::size_t W = sizeof(V) / sizeof(double);
  constexpr std::size_t NR = W * NV;
  V acc[MR][NV];
  for (std::size_t r = 0; r < MR; ++r) {
    for (std::size_t v = 0; v < NV; ++v) {
      if (from_zero) {
        acc[r][v] = V{};
      } else {
        load(acc[r][v], c + r * ldc + v * W);
      }
    }
  }
  for (std::size_t p = 0; p < kc; ++p) {
    V b[NV];
    for (std::size_t v = 0; v < NV; ++v) load(b[v], bp + p * NR + v * W);
    for (std::size_t r = 0; r < MR; ++r) {
      // A scalar operand is broadcast to every lane exactly (no arithmetic on it).
      const double s = ap[p * MR + r];
      for (std::size_t v = 0; v < NV; ++v) acc[r][v] = b[v] * s + acc[r][v];
    }
  }
  for (std::size_t r = 0; r < MR; ++r) {
    for (std::size_t v = 0; v < NV; ++v) store(c + r * ldc + v * W, acc[r][v]);
  }
}

template <class V, std::size_t MR, std::size_t NV>
MORVEX_ALWAYS_INLINE void macro_tiles(std::size_t mc, std::size_t nc, std::size_t kc,
                                      const double* ap, const double* bp, double* c,
                                      std::size_t ldc, bool from_zero) {
  constexpr std::size_t NR = sizeof(V) / sizeof(double) * NV;
  for (std::size_t jr = 0; jr < nc; jr += NR) {
    const std::size_t w = std::min(NR, nc - jr);
    for (std::size_t ir = 0; ir < mc; ir += MR) {
      const std::size_t h = std::min(MR, mc - ir);
      const double* a_panel = ap + ir * kc;
      const double* b_panel = bp + jr * kc;
      double* ct = c + ir * ldc + jr;
      if (h == MR && w == NR) {
        micro_tile<V, MR, NV>(kc, a_panel, b_panel, ct, ldc, from_zero);
        continue;
      }
      // A partial tile runs on a full-size copy: the padding lanes compute with the
      // zero padding of the packed panels and are dropped when the copy goes back.
      alignas(64) double tile[MR * NR] = {};
      if (!from_zero) {
        for (std::size_t r = 0; r < h; ++r) std::copy_n(ct + r * ldc, w, tile + r * NR);
      }
      micro_tile<V, MR, NV>(kc, a_panel, b_panel, tile, NR, from_zero);
      for (std::size_t r = 0; r < h; ++r) std::copy_n(tile + r * NR, w, ct + r * ldc);
    }
  }
}

template <class T>
MORVEX_ALWAYS_INLINE void plain_rows(const T* a, const T* b, double* __restrict out,
                                     std::size_t m, std::size_t k, std::size_t n, bool from_zero) {
  for (std::size_t i = 0; i < m; ++i) {
    double* __restrict row = out + i * n;
    if (from_zero) std::fill_n(row, n, 0.0);
    for (std::size_t p = 0; p < k; ++p) {
      const double s = static_cast<double>(a[i * k + p]);
      const T* b_row = b + p * n;
      for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<double>(b_row[j]) * s + row[j];
    }
  }
}

// ---- portable variant: 128-bit vectors, which every x86-64 processor has ------------

constexpr std::size_t kPortableMr = 4;
constexpr std::size_t kPortableNv = 2;

void macro_portable(std::size_t mc, std::size_t nc, std::size_t kc, const double* ap,
                    const double* bp, double* c, std::size_t ldc, bool from_zero) {
  macro_tiles<V2, kPortableMr, kPortableNv>(mc, nc, kc, ap, bp, c, ldc, from_zero);
}
void plain_f64_portable(const double* a, const double* b, double* out, std::size_t m,
                        std::size_t k, std::size_t n, bool from_zero) {
  plain_rows(a, b, out, m, k, n, from_zero);
}
void plain_f32_portable(const float* a, const float* b, double* out, std::size_t m,
                        std::size_t k, std::size_t n, bool from_zero) {
  plain_rows(a, b, out, m, k, n, from_zero);
}

// ---- AVX2 variant: 256-bit vectors; 12 accumulators of a 6 x 8 tile -----------------

constexpr std::size_t kAvx2Mr = 6;
constexpr std::size_t kAvx2Nv = 2;

__attribute__((target("avx2"))) void macro_avx2(std::size_t mc, std::size_t nc,
                                                std::size_t kc, const double* ap,
                                                const double* bp, double* c,
                                                std::size_t ldc, bool from_zero) {
  macro_tiles<V4, kAvx2Mr, kAvx2Nv>(mc, nc, kc, ap, bp, c, ldc, from_zero);
}
__attribute__((target("avx2"))) void plain_f64_avx2(const double* a, const double* b,
                                                    double* out, std::size_t m,
                                                    std::size_t k, std::size_t n, bool from_zero) {
  plain_rows(a, b, out, m, k, n, from_zero);
}
__attribute__((target("avx2"))) void plain_f32_avx2(const float* a, const float* b,
                                                    double* out, std::size_t m,
                                                    std::size_t k, std::size_t n, bool from_zero) {
  plain_rows(a, b, out, m, k, n, from_zero);
}

// ---- AVX-512 variant: 512-bit vectors; 16 accumulators of an 8 x 16 tile ------------
// Small blocks take the AVX2 plain loop, which every AVX-512 processor runs.

constexpr std::size_t kAvx512Mr = 8;
constexpr std::size_t kAvx512Nv = 2;

__attribute__((target("avx512f"))) void macro_avx512(std::size_t mc, std::size_t nc,
                                                    std::size_t kc, const double* ap,
                                                    const double* bp, double* c,
                                                    std::size_t ldc, bool from_zero) {
  macro_tiles<V8, kAvx512Mr, kAvx512Nv>(mc, nc, kc, ap, bp, c, ldc, from_zero);
}

// Cache blocks: a kc x nr panel of B stays in the first-level cache while an mc x kc
// block of A sits in the second level; the kc x nc block of B streams from the third.
constexpr Kernels kPortable{kPortableMr, 2 * kPortableNv, 96, 256, 2048, macro_portable,
                            plain_f64_portable, plain_f32_portable};
constexpr Kernels kAvx2{kAvx2Mr, 4 * kAvx2Nv, 96, 256, 2048, macro_avx2, plain_f64_avx2,
                        plain_f32_avx2};
constexpr Kernels kAvx512{kAvx512Mr, 8 * kAvx512Nv, 96, 256, 2048, macro_avx512,
                          plain_f64_avx2, plain_f32_avx2};

}  // namespace

const Kernels& kernels(Isa isa) {
  MORVEX_ASSERT(supported(isa), "matrix product kernels requested for an unsupported processor");
  switch (isa) {
    case Isa::Portable: return kPortable;
    case Isa::Avx2: return kAvx2;
    case Isa::Avx512: return kAvx512;
  }
  MORVEX_UNREACHABLE("unknown instruction set");
}

}  // namespace morvex::matmul_detail
