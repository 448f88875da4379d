// Eight float64 lanes of AVX-512 (foundation instructions only): the operations the
// kernels of kernels.hpp are written in, as lanes_avx2.hpp gives them for four lanes.
//
// Included only by the translation units compiled for AVX-512, whose target pragma
// covers this header; `Avx512Lanes<kFma>` as `Avx2Lanes<kFma>` in lanes_avx2.hpp.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "contraction.hpp"

namespace morvex::vector_math {

// Offers the same operations as Avx2Ops over eight lanes, but a mask M is an 8-bit value with bit
// j for lane j, not a vector, so tests, selections and lanes_of work on plain integers.
template <bool kFma>
struct Avx512Ops {
  static constexpr std::size_t kWidth = 8;
  static constexpr bool kFused = kFma;
  using D = __m512d;
  using I = __m512i;
  using M = __mmask8;

  // The unaligned forms, so `p` needs no 64-byte alignment.
  MORVEX_LANE_OP D load(const double* p) { return _mm512_loadu_pd(p); }
  MORVEX_LANE_OP void store(double* p, D v) { _mm512_storeu_pd(p, v); }
  MORVEX_LANE_OP D splat(double c) { return _mm512_set1_pd(c); }
  MORVEX_LANE_OP I splat_i(std::int64_t c) { return _mm512_set1_epi64(c); }

  MORVEX_LANE_OP D add(D a, D b) { return _mm512_add_pd(a, b); }
  MORVEX_LANE_OP D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  MORVEX_LANE_OP D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  MORVEX_LANE_OP D div(D a, D b) { return _mm512_div_pd(a, b); }
  // The fused forms: a * b + c, c - a * b and a * b - c rounded once.
  MORVEX_LANE_OP D fused_mul_add(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  MORVEX_LANE_OP D fused_neg_mul_add(D a, D b, D c) { return _mm512_fnmadd_pd(a, b, c); }
  MORVEX_LANE_OP D fused_mul_sub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
  // Works on the integer view because the 512-bit float64 AND and XOR belong to AVX-512DQ, not the
  // foundation set; clearing only the sign bit keeps NaN payloads.
  MORVEX_LANE_OP D abs(D x) { return from_bits(and_i(bits(x), splat_i(0x7fff'ffff'ffff'ffff))); }
  MORVEX_LANE_OP D neg(D x) { return from_bits(xor_i(bits(x), splat_i(INT64_MIN))); }
  // The sign bit from `sign`, the other bits from `magnitude` (0xca: first ? second : third).
  MORVEX_LANE_OP D copy_sign(D magnitude, D sign) {
    // The first operand has only the sign bit set, so copy_sign(2.0, -0.0) takes the sign of -0.0
    // and gives -2.0.
    return from_bits(_mm512_ternarylogic_epi64(splat_i(INT64_MIN), bits(sign), bits(magnitude), 0xca));
  }

  MORVEX_LANE_OP I bits(D v) { return _mm512_castpd_si512(v); }
  MORVEX_LANE_OP D from_bits(I v) { return _mm512_castsi512_pd(v); }
  MORVEX_LANE_OP I add_i(I a, I b) { return _mm512_add_epi64(a, b); }
  MORVEX_LANE_OP I sub_i(I a, I b) { return _mm512_sub_epi64(a, b); }
  MORVEX_LANE_OP I and_i(I a, I b) { return _mm512_and_si512(a, b); }
  MORVEX_LANE_OP I or_i(I a, I b) { return _mm512_or_si512(a, b); }
  MORVEX_LANE_OP I xor_i(I a, I b) { return _mm512_xor_si512(a, b); }
  template <int kCount>
  MORVEX_LANE_OP I shl(I a) {
    return _mm512_slli_epi64(a, kCount);
  }
  template <int kCount>
  MORVEX_LANE_OP I shr(I a) {
    return _mm512_srli_epi64(a, kCount);
  }
  MORVEX_LANE_OP I shl_var(I a, I count) { return _mm512_sllv_epi64(a, count); }
  MORVEX_LANE_OP I shr_var(I a, I count) { return _mm512_srlv_epi64(a, count); }
  // Goes through 32-bit integers because the direct float64-to-int64 conversion needs AVX-512DQ;
  // the eight 32-bit results fill a 256-bit vector that is then sign-extended, and values outside
  // the int32 range come out as -2147483648.
  MORVEX_LANE_OP I truncate_i(D x) { return _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(x)); }
  MORVEX_LANE_OP D truncate(D x) { return _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(x)); }
  // The index comes before the base here, unlike the AVX2 call; scale 8 makes each index count
  // 64-bit entries, and every index must lie inside the table.
  MORVEX_LANE_OP I gather(const std::uint64_t* base, I index) { return _mm512_i64gather_epi64(index, base, 8); }

  // Each comparison sets bit j where lane j's test holds; the _OQ tests clear the bit for NaN,
  // while the _UQ test in not_lt sets it.
  MORVEX_LANE_OP M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  MORVEX_LANE_OP M le(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  MORVEX_LANE_OP M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  MORVEX_LANE_OP M ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  MORVEX_LANE_OP M eq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  MORVEX_LANE_OP M not_lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ); }
  MORVEX_LANE_OP M eq_i(I a, I b) { return _mm512_cmpeq_epi64_mask(a, b); }
  MORVEX_LANE_OP M gt_i(I a, I b) { return _mm512_cmpgt_epi64_mask(a, b); }
  MORVEX_LANE_OP M none() { return 0; }
  MORVEX_LANE_OP M both(M a, M b) { return static_cast<M>(a & b); }
  MORVEX_LANE_OP M either(M a, M b) { return static_cast<M>(a | b); }
  // `~b` widens to int, so the cast brings the result back to eight bits.
  MORVEX_LANE_OP M but_not(M a, M b) { return static_cast<M>(a & ~b); }
  // Compares the bit pattern with zero as signed integers, so -0.0 and NaNs with the sign bit set
  // count as negative.
  MORVEX_LANE_OP M sign_set(D x) { return _mm512_cmplt_epi64_mask(bits(x), _mm512_setzero_si512()); }
  // The blend takes its second operand where a bit is clear and its third where it is set, hence
  // on_false before on_true.
  MORVEX_LANE_OP D select(M m, D on_true, D on_false) { return _mm512_mask_blend_pd(m, on_false, on_true); }
  MORVEX_LANE_OP I select_i(M m, I on_true, I on_false) { return _mm512_mask_blend_epi64(m, on_false, on_true); }
  // The mask already holds bit j for lane j, so it is only widened, giving a value from 0 to 255.
  MORVEX_LANE_OP unsigned lanes_of(M m) { return m; }
};

template <bool kFma>
using Avx512Lanes = Contracting<Avx512Ops<kFma>>;

}  // namespace morvex::vector_math
