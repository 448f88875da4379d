#include "tensor_ir/host_storage/in_order_sum.hpp"

#include <array>

#include "support/result.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvex {

namespace {

template <std::size_t kRows>
using RowTotals = std::array<double, kRows>;

// The totals of every row, side by side with plain additions, so that the rows' chains
// of dependent additions overlap. Whether some total is NaN.
template <std::size_t kStride, std::size_t kRows>
bool sum_rows_portable(const double* rows, std::size_t count, RowTotals<kRows>& totals) {
  totals.fill(-0.0);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t j = 0; j < kRows; ++j) totals[j] += rows[j * kStride + k];
  }
  bool any_nan = false;
  for (const double total : totals) any_nan |= total != total;
  return any_nan;
}

#if defined(__x86_64__)
// Elements `at[0]`, `at[1]` of a row and of the row two below it.
template <std::size_t kStride>
__attribute__((target("avx2"), always_inline)) inline __m256d two_rows(const double* at) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(at)), _mm_loadu_pd(at + 2 * kStride), 1);
}

// The same, four rows to a vector: each block of four rows and four elements is turned
// over (element k of the four rows in one vector) by two 128-bit loads and an unpack per
// element, and added to the rows' four totals, element by element in order.
template <std::size_t kStride, std::size_t kRows>
__attribute__((target("avx2"))) bool sum_rows_avx2(const double* rows, std::size_t count, RowTotals<kRows>& totals) {
  constexpr std::size_t kVectors = kRows / 4;
  static_assert(kVectors * 4 == kRows, "vectors of four rows");
  __m256d sums[kVectors];
  for (__m256d& sum : sums) sum = _mm256_set1_pd(-0.0);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    for (std::size_t q = 0; q < kVectors; ++q) {
      // Rows 4q and 4q + 2 in `a` and `c`, rows 4q + 1 and 4q + 3 in `b` and `d`.
      const double* at = rows + 4 * q * kStride + k;
      const __m256d a = two_rows<kStride>(at), b = two_rows<kStride>(at + kStride);
      const __m256d c = two_rows<kStride>(at + 2), d = two_rows<kStride>(at + kStride + 2);
      sums[q] = _mm256_add_pd(sums[q], _mm256_unpacklo_pd(a, b));
      sums[q] = _mm256_add_pd(sums[q], _mm256_unpackhi_pd(a, b));
      sums[q] = _mm256_add_pd(sums[q], _mm256_unpacklo_pd(c, d));
      sums[q] = _mm256_add_pd(sums[q], _mm256_unpackhi_pd(c, d));
    }
  }
  for (; k < count; ++k) {
    for (std::size_t q = 0; q < kVectors; ++q) {
      const double* at = rows + 4 * q * kStride + k;
      sums[q] = _mm256_add_pd(sums[q], _mm256_set_pd(at[3 * kStride], at[2 * kStride], at[kStride], at[0]));
    }
  }
  __m256d nan = _mm256_cmp_pd(sums[0], sums[0], _CMP_UNORD_Q);
  for (std::size_t q = 0; q < kVectors; ++q) {
    _mm256_storeu_pd(totals.data() + 4 * q, sums[q]);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(sums[q], sums[q], _CMP_UNORD_Q));
  }
  return _mm256_movemask_pd(nan) != 0;
}
#endif

}  // namespace

template <std::size_t kStride, std::size_t kRows>
void sum_rows_in_order(const double* rows, std::size_t count, simd::Isa isa, std::span<double> totals) {
  const std::size_t used = totals.size();
  MORVEX_ASSERT(count <= kStride && used <= kRows, "row sums beyond their rows");
  RowTotals<kRows> sums;
#if defined(__x86_64__)
  const bool any_nan = isa >= simd::Isa::Avx2 ? sum_rows_avx2<kStride, kRows>(rows, count, sums)
                                              : sum_rows_portable<kStride, kRows>(rows, count, sums);
#else
  (void)isa;
  const bool any_nan = sum_rows_portable<kStride, kRows>(rows, count, sums);
#endif
  // One test for all rows (the rows beyond those asked for only cost a look), then the
  // NaN rule for the totals that need it.
  if (any_nan) {
    for (std::size_t j = 0; j < used; ++j) {
      if (std::isnan(sums[j])) sums[j] = sum_in_order(std::span<const double>(rows + j * kStride, count));
    }
  }
  std::copy_n(sums.begin(), used, totals.begin());
}

template void sum_rows_in_order<16, 32>(const double* rows, std::size_t count, simd::Isa isa,
                                        std::span<double> totals);

}  // namespace morvex
