// Four float64 lanes of AVX2: the operations the kernels of kernels.hpp are written in.
//
// Included only by the translation units compiled for AVX2 (their target pragma covers
// this header), so every function here is compiled for that target. `Avx2Lanes<true>`
// repeats the C library's build with fused multiply-adds, `Avx2Lanes<false>` the others
// (contraction.hpp); the fused forms are used only by the first, compiled with FMA.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "contraction.hpp"

namespace morvex::vector_math {

template <bool kFma>
struct Avx2Ops {
  static constexpr std::size_t kWidth = 4;
  static constexpr bool kFused = kFma;
  using D = __m256d;  // float64 lanes
  using I = __m256i;  // 64-bit integer lanes (bit patterns, small integers)
  using M = __m256d;  // lane masks: all bits set where a test holds

  MORVEX_LANE_OP D load(const double* p) { return _mm256_loadu_pd(p); }
  MORVEX_LANE_OP void store(double* p, D v) { _mm256_storeu_pd(p, v); }
  MORVEX_LANE_OP D splat(double c) { return _mm256_set1_pd(c); }
  MORVEX_LANE_OP I splat_i(std::int64_t c) { return _mm256_set1_epi64x(c); }

  // ---- IEEE operations, each rounded once --------------------------------------------
  MORVEX_LANE_OP D add(D a, D b) { return _mm256_add_pd(a, b); }
  MORVEX_LANE_OP D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  MORVEX_LANE_OP D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  MORVEX_LANE_OP D div(D a, D b) { return _mm256_div_pd(a, b); }
  // The fused forms: a * b + c, c - a * b and a * b - c rounded once.
  MORVEX_LANE_OP D fused_mul_add(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  MORVEX_LANE_OP D fused_neg_mul_add(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
  MORVEX_LANE_OP D fused_mul_sub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
  MORVEX_LANE_OP D abs(D x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
  MORVEX_LANE_OP D neg(D x) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), x); }
  // |magnitude| with the sign bit of `sign`.
  MORVEX_LANE_OP D copy_sign(D magnitude, D sign) {
    const D sign_bit = _mm256_set1_pd(-0.0);
    return _mm256_or_pd(_mm256_andnot_pd(sign_bit, magnitude), _mm256_and_pd(sign_bit, sign));
  }

  // ---- bit patterns and integers -------------------------------------------------------
  MORVEX_LANE_OP I bits(D v) { return _mm256_castpd_si256(v); }
  MORVEX_LANE_OP D from_bits(I v) { return _mm256_castsi256_pd(v); }
  MORVEX_LANE_OP I add_i(I a, I b) { return _mm256_add_epi64(a, b); }
  MORVEX_LANE_OP I sub_i(I a, I b) { return _mm256_sub_epi64(a, b); }
  MORVEX_LANE_OP I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  MORVEX_LANE_OP I or_i(I a, I b) { return _mm256_or_si256(a, b); }
  MORVEX_LANE_OP I xor_i(I a, I b) { return _mm256_xor_si256(a, b); }
  template <int kCount>
  MORVEX_LANE_OP I shl(I a) {
    return _mm256_slli_epi64(a, kCount);
  }
  // Logical right shift.
  template <int kCount>
  MORVEX_LANE_OP I shr(I a) {
    return _mm256_srli_epi64(a, kCount);
  }
  // Shifts by a count per lane; counts above 63 give 0.
  MORVEX_LANE_OP I shl_var(I a, I count) { return _mm256_sllv_epi64(a, count); }
  MORVEX_LANE_OP I shr_var(I a, I count) { return _mm256_srlv_epi64(a, count); }
  // The lanes truncated toward zero to 32-bit integers (the conversion instruction's
  // result, 0x80000000 where the value does not fit), sign-extended, and as float64.
  MORVEX_LANE_OP I truncate_i(D x) { return _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(x)); }
  MORVEX_LANE_OP D truncate(D x) { return _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(x)); }
  // Table entries base[index] per lane.
  MORVEX_LANE_OP I gather(const std::uint64_t* base, I index) {
    return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(base), index, 8);
  }

  // ---- tests and selections ------------------------------------------------------------
  // Ordered comparisons: false where either operand is NaN.
  MORVEX_LANE_OP M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  MORVEX_LANE_OP M le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  MORVEX_LANE_OP M gt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  MORVEX_LANE_OP M ge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  MORVEX_LANE_OP M eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  // Negations of the ordered tests: true where either operand is NaN.
  MORVEX_LANE_OP M not_lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
  MORVEX_LANE_OP M eq_i(I a, I b) { return _mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b)); }
  // Signed 64-bit a > b.
  MORVEX_LANE_OP M gt_i(I a, I b) { return _mm256_castsi256_pd(_mm256_cmpgt_epi64(a, b)); }
  MORVEX_LANE_OP M none() { return _mm256_setzero_pd(); }
  MORVEX_LANE_OP M both(M a, M b) { return _mm256_and_pd(a, b); }
  MORVEX_LANE_OP M either(M a, M b) { return _mm256_or_pd(a, b); }
  // a and not b
  MORVEX_LANE_OP M but_not(M a, M b) { return _mm256_andnot_pd(b, a); }
  // The sign bit of each lane as a mask.
  MORVEX_LANE_OP M sign_set(D x) {
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(x)));
  }
  MORVEX_LANE_OP D select(M m, D on_true, D on_false) { return _mm256_blendv_pd(on_false, on_true, m); }
  MORVEX_LANE_OP I select_i(M m, I on_true, I on_false) {
    return _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(on_false), _mm256_castsi256_pd(on_true), m));
  }
  // Bit j set where lane j's test holds.
  MORVEX_LANE_OP unsigned lanes_of(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
};

template <bool kFma>
using Avx2Lanes = Contracting<Avx2Ops<kFma>>;

}  // namespace morvex::vector_math
