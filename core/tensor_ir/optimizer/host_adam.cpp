#include "tensor_ir/optimizer/host_adam.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "support/isa.hpp"

namespace morvex::device_optimizer {

AdamRun AdamRun::subspan(std::size_t begin, std::size_t end) const {
  const std::size_t count = end - begin;
  return {parameter.subspan(begin, count),  first.subspan(begin, count),
          second.subspan(begin, count),     old_parameter.subspan(begin, count),
          gradient.subspan(begin, count),   old_first.subspan(begin, count),
          old_second.subspan(begin, count), coefficients};
}

namespace {

// The shared element formula, one element at a time; whether a divisor was zero.
bool adam_elements(const AdamRun& run) {
  F64Arith arith;
  for (std::size_t i = 0; i < run.parameter.size(); ++i) {
    const auto step = adam_element(arith, run.coefficients, run.old_parameter[i], run.gradient[i],
                                   run.old_first[i], run.old_second[i]);
    run.parameter[i] = step.parameter;
    run.first[i] = step.first;
    run.second[i] = step.second;
  }
  return arith.division_by_zero;
}

#if defined(__x86_64__)
// The same formula four elements at a time: the same IEEE operations in the same order and
// grouping (no contraction: this variant has no FMA), so the same bits; the elements past
// the last whole four go through `adam_elements`. A division, vectorised, no longer waits
// for the one before, which makes the step several times faster than the element loop,
// where each element's three divisions and square root run one after another. Only the
// divisor sqrt(second / correction2) + epsilon can be zero: the corrections are checked.
__attribute__((target("avx2"))) bool adam_elements_avx2(const AdamRun& run) {
  const AdamCoefficients<double>& c = run.coefficients;
  const __m256d beta1 = _mm256_set1_pd(c.beta1), beta2 = _mm256_set1_pd(c.beta2);
  const __m256d one_minus_beta1 = _mm256_set1_pd(c.one_minus_beta1);
  const __m256d one_minus_beta2 = _mm256_set1_pd(c.one_minus_beta2);
  const __m256d correction1 = _mm256_set1_pd(c.correction1), correction2 = _mm256_set1_pd(c.correction2);
  const __m256d epsilon = _mm256_set1_pd(c.epsilon), learning_rate = _mm256_set1_pd(c.learning_rate);
  const __m256d decay = _mm256_set1_pd(c.weight_decay), zero = _mm256_setzero_pd();
  const bool decays = c.weight_decay != 0.0;
  __m256d zero_divisors = zero;
  const std::size_t count = run.parameter.size(), whole = count - count % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const __m256d p = _mm256_loadu_pd(&run.old_parameter[i]), g = _mm256_loadu_pd(&run.gradient[i]);
    const __m256d m = _mm256_loadu_pd(&run.old_first[i]), v = _mm256_loadu_pd(&run.old_second[i]);
    const __m256d first = _mm256_add_pd(_mm256_mul_pd(m, beta1), _mm256_mul_pd(g, one_minus_beta1));
    const __m256d second =
        _mm256_add_pd(_mm256_mul_pd(v, beta2), _mm256_mul_pd(_mm256_mul_pd(g, g), one_minus_beta2));
    const __m256d divisor = _mm256_add_pd(_mm256_sqrt_pd(_mm256_div_pd(second, correction2)), epsilon);
    zero_divisors = _mm256_or_pd(zero_divisors, _mm256_cmp_pd(divisor, zero, _CMP_EQ_OQ));
    __m256d delta = _mm256_div_pd(_mm256_div_pd(first, correction1), divisor);
    if (decays) delta = _mm256_add_pd(delta, _mm256_mul_pd(decay, p));
    _mm256_storeu_pd(&run.parameter[i], _mm256_sub_pd(p, _mm256_mul_pd(delta, learning_rate)));
    _mm256_storeu_pd(&run.first[i], first);
    _mm256_storeu_pd(&run.second[i], second);
  }
  const bool divided_by_zero = _mm256_movemask_pd(zero_divisors) != 0;
  return adam_elements(run.subspan(whole, count)) || divided_by_zero;
}
#endif

}  // namespace

// The widest variant this processor runs.
bool adam_run(const AdamRun& run) {
#if defined(__x86_64__)
  if (simd::best_isa(simd::Isa::Avx2) == simd::Isa::Avx2) return adam_elements_avx2(run);
#endif
  return adam_elements(run);
}

}  // namespace morvex::device_optimizer
