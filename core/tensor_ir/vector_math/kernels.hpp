// The elementary functions over lanes, written once over a lane type `V` (lanes_avx2.hpp,
// lanes_avx512.hpp) and included by the translation unit of each instruction set under
// its target pragma.
//
// Each function repeats the C library's own computation operation for operation: the
// table-driven exp and log, and the classic expm1, log1p and the functions built on them.
// Where the library branches on the argument, every branch is computed in every lane and
// each lane takes the result of its own branch. Where the library's FMA build contracts
// a product and a sum into one rounding, the kernels call `V::mul_add` (`neg_mul_add`,
// `mul_sub`); which contractions the build made is read from the build itself, and the
// lane type of the other builds rounds the product first, as their source order does.
// No other operation is ever fused or reordered (the project compiles without
// contraction), so every lane holds the library's bits.
//
// Lanes whose arguments take one of the library's rare paths (NaN, infinities, overflow
// and underflow ranges, arguments outside the domain, subnormal logarithms) are marked in
// `rare`; the caller recomputes them with the library call itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "tables.hpp"

namespace morvex::vector_math::kernels {

// The double whose high 32 bits are `high` and low bits zero: the library tests the
// high word of |x| against such thresholds, which for a number is the same as comparing
// |x| with this value.
consteval double high_word(std::uint32_t high) { return std::bit_cast<double>(std::uint64_t{high} << 32); }

#define MORVEX_KERNEL [[gnu::always_inline]] inline

// ---- exp ----------------------------------------------------------------------------
// exp(x) = 2^(k/128) * exp(r) with x = k ln2/128 + r, 2^(k/128) from the table as
// scale * (1 + tail), exp(r) - 1 by a polynomial of degree five.
namespace exp_data {
inline constexpr double kInvLn2N = 0x1.71547652b82fep0 * 128;
inline constexpr double kShift = 0x1.8p52;
inline constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;
inline constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
inline constexpr double kC2 = 0x1.ffffffffffdbdp-2;
inline constexpr double kC3 = 0x1.555555555543cp-3;
inline constexpr double kC4 = 0x1.55555cf172b91p-5;
inline constexpr double kC5 = 0x1.1111167a4d017p-7;
}  // namespace exp_data

// exp for |x| < 512: the library's main path, and 1 + x below 2^-54. Wider arguments
// (and NaN) are rare.
template <class V>
MORVEX_KERNEL typename V::D exp(typename V::D x, typename V::M& rare) {
  using namespace exp_data;
  using D = typename V::D;
  const D ax = V::abs(x);
  rare = V::either(rare, V::not_lt(ax, V::splat(512.0)));
  const auto tiny = V::lt(ax, V::splat(0x1p-54));

  D kd = V::mul_add(x, V::splat(kInvLn2N), V::splat(kShift));
  const auto ki = V::bits(kd);
  kd = V::sub(kd, V::splat(kShift));
  D r = V::mul_add(kd, V::splat(kNegLn2HiN), x);
  r = V::mul_add(kd, V::splat(kNegLn2LoN), r);
  const auto index = V::template shl<1>(V::and_i(ki, V::splat_i(127)));
  const D tail = V::from_bits(V::gather(tables::kExp, index));
  const auto scale_bits = V::add_i(V::gather(tables::kExp + 1, index), V::template shl<45>(ki));
  const D r2 = V::mul(r, r);
  D tmp = V::mul_add(r2, V::mul_add(r, V::splat(kC3), V::splat(kC2)), V::add(tail, r));
  tmp = V::mul_add(V::mul(r2, r2), V::mul_add(r, V::splat(kC5), V::splat(kC4)), tmp);
  const D scale = V::from_bits(scale_bits);
  const D y = V::mul_add(scale, tmp, scale);
  return V::select(tiny, V::add(V::splat(1.0), x), y);
}

// ---- log ----------------------------------------------------------------------------
// log(x) = k ln2 + log(c) + log1p(z/c - 1) for x = 2^k z, c the centre of z's table
// subinterval; near 1 a polynomial in x - 1 with the square term split exactly.
namespace log_data {
inline constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
inline constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
inline constexpr double kA[5] = {-0x1.0000000000001p-1, 0x1.555555551305bp-2, -0x1.fffffffeb459p-3,
                                 0x1.999b324f10111p-3, -0x1.55575e506c89fp-3};
inline constexpr double kB[11] = {-0x1p-1,
                                  0x1.5555555555577p-2,
                                  -0x1.ffffffffffdcbp-3,
                                  0x1.999999995dd0cp-3,
                                  -0x1.55555556745a7p-3,
                                  0x1.24924a344de3p-3,
                                  -0x1.fffffa4423d65p-4,
                                  0x1.c7184282ad6cap-4,
                                  -0x1.999eb43b068ffp-4,
                                  0x1.78182f7afd085p-4,
                                  -0x1.5521375d145cdp-4};
inline constexpr std::uint64_t kOff = 0x3fe6'0000'0000'0000;
}  // namespace log_data

// log of a normal positive finite x; zero, negative, subnormal, infinite and NaN
// arguments are rare.
template <class V>
MORVEX_KERNEL typename V::D log(typename V::D x, typename V::M& rare) {
  using namespace log_data;
  using D = typename V::D;
  rare = V::either(rare, V::either(V::lt(x, V::splat(0x1p-1022)), V::not_lt(x, V::splat(__builtin_inf()))));

  // Near 1: 1 - 2^-4 <= x < 1 + 0x1.09p-4.
  const auto near_one = V::both(V::ge(x, V::splat(1.0 - 0x1p-4)), V::lt(x, V::splat(1.0 + 0x1.09p-4)));
  D near = x;
  if (V::lanes_of(near_one) != 0) {
    const D r = V::sub(x, V::splat(1.0));
    const D r2 = V::mul(r, r);
    const D r3 = V::mul(r, r2);
    const D p1 = V::mul_add(r2, V::splat(kB[3]), V::mul_add(r, V::splat(kB[2]), V::splat(kB[1])));
    const D p2 = V::mul_add(r2, V::splat(kB[6]), V::mul_add(r, V::splat(kB[5]), V::splat(kB[4])));
    D p3 = V::mul_add(r2, V::splat(kB[9]), V::mul_add(r, V::splat(kB[8]), V::splat(kB[7])));
    p3 = V::mul_add(r3, V::splat(kB[10]), p3);
    const D poly = V::mul_add(V::mul_add(p3, r3, p2), r3, p1);
    // r = rhi + rlo with rhi * rhi exact: rhi = r + r 2^27 - r 2^27.
    const D split = V::mul_add(r, V::splat(0x1p27), r);
    const D rhi = V::neg_mul_add(r, V::splat(0x1p27), split);
    const D rlo = V::sub(r, rhi);
    const D w = V::mul(rhi, rhi);  // times kB[0] = -1/2, in the sums below
    const D hi = V::mul_add(w, V::splat(kB[0]), r);
    D lo = V::mul_add(w, V::splat(kB[0]), V::sub(r, hi));
    lo = V::mul_add(V::mul(V::splat(kB[0]), rlo), V::add(r, rhi), lo);
    const D y = V::mul_add(r3, poly, lo);
    near = V::add(y, hi);
  }

  const auto ix = V::bits(x);
  const auto tmp = V::sub_i(ix, V::splat_i(static_cast<std::int64_t>(kOff)));
  const auto index = V::template shl<1>(V::and_i(V::template shr<52 - tables::kLogBits>(tmp), V::splat_i(127)));
  // k = tmp >> 52 (arithmetic), as a float64: the 12-bit field sign-extended by the
  // exact conversion 2^52 + 2048 + k - (2^52 + 2048).
  const auto k_field = V::xor_i(V::template shr<52>(tmp), V::splat_i(0x800));
  const D kd = V::sub(V::from_bits(V::or_i(k_field, V::splat_i(0x4330'0000'0000'0000))), V::splat(0x1p52 + 2048.0));
  const auto iz = V::sub_i(ix, V::and_i(tmp, V::splat_i(static_cast<std::int64_t>(0xfff0'0000'0000'0000))));
  const auto* table = reinterpret_cast<const std::uint64_t*>(tables::kLog);
  const D invc = V::from_bits(V::gather(table, index));
  const D logc = V::from_bits(V::gather(table + 1, index));
  const D z = V::from_bits(iz);
  D r;
  if constexpr (V::kFused) {
    r = V::mul_add(z, invc, V::splat(-1.0));
  } else {
    const auto* centre = reinterpret_cast<const std::uint64_t*>(tables::kLogCentre);
    const D chi = V::from_bits(V::gather(centre, index));
    const D clo = V::from_bits(V::gather(centre + 1, index));
    r = V::mul(V::sub(V::sub(z, chi), clo), invc);
  }
  const D w = V::mul_add(kd, V::splat(kLn2Hi), logc);
  const D hi = V::add(w, r);
  const D lo = V::mul_add(kd, V::splat(kLn2Lo), V::add(V::sub(w, hi), r));
  const D r2 = V::mul(r, r);
  const D inner = V::mul_add(r2, V::mul_add(r, V::splat(kA[4]), V::splat(kA[3])),
                             V::mul_add(r, V::splat(kA[2]), V::splat(kA[1])));
  const D y = V::add(V::mul_add(V::mul(r, r2), inner, V::mul_add(r2, V::splat(kA[0]), lo)), hi);

  const D result = V::select(near_one, near, y);
  return V::select(V::eq(x, V::splat(1.0)), V::splat(0.0), result);
}

// ---- expm1 --------------------------------------------------------------------------
// x = k ln2 + (hi - lo), expm1 of the reduced argument by a rational approximation, then
// 2^k (expm1(r) + 1) - 1 assembled in one of six ways by k.
// ln 2 = kLn2Hi + kLn2Lo, the high part with 21 trailing zero bits so that small integer
// multiples of it are exact; shared by expm1 and log1p.
namespace ln2_split {
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
}  // namespace ln2_split

namespace expm1_data {
inline constexpr double kInvLn2 = 1.44269504088896338700e+00;
inline constexpr double kQ[6] = {1.0,
                                 -3.33333333333331316428e-02,
                                 1.58730158725481460165e-03,
                                 -7.93650757867487942473e-05,
                                 4.00821782732936239552e-06,
                                 -2.01099218183624371326e-07};
}  // namespace expm1_data

// expm1 for |x| < 709.78 (the library's threshold 0x40862E42 in the high word); larger
// arguments and NaN are rare.
template <class V>
MORVEX_KERNEL typename V::D expm1(typename V::D x, typename V::M& rare) {
  using namespace expm1_data;
  using namespace ln2_split;
  using D = typename V::D;
  using I = typename V::I;
  const D ax = V::abs(x);
  const auto negative = V::sign_set(x);
  rare = V::either(rare, V::not_lt(ax, V::splat(high_word(0x40862E42))));
  // Below -56 ln2 the result is -1; below 2^-54 in magnitude it is x.
  const auto minus_one = V::both(negative, V::ge(ax, V::splat(high_word(0x4043687A))));
  const auto tiny = V::lt(ax, V::splat(high_word(0x3c900000)));
  // Unreduced (k = 0) up to 0.5 ln2; k = +-1 up to 1.5 ln2; k computed beyond.
  const auto unreduced = V::lt(ax, V::splat(high_word(0x3fd62e43)));
  const auto one_step = V::lt(ax, V::splat(high_word(0x3FF0A2B2)));

  const D half = V::splat(0.5);
  // k = (int)(x / ln2 + 1/2 with the sign of x), the sum rounded apart from the product.
  const D rounding = V::select(negative, V::splat(-0.5), half);
  const D scaled = V::add(V::mul(V::splat(kInvLn2), x), rounding);
  const D t_general = V::truncate(scaled);
  I k = V::truncate_i(scaled);
  D hi = V::neg_mul_add(t_general, V::splat(kLn2Hi), x);
  D lo = V::mul(t_general, V::splat(kLn2Lo));
  // k = +-1: x -+ ln2_hi and +-ln2_lo.
  const D hi_one = V::select(negative, V::add(x, V::splat(kLn2Hi)), V::sub(x, V::splat(kLn2Hi)));
  const D lo_one = V::select(negative, V::splat(-kLn2Lo), V::splat(kLn2Lo));
  hi = V::select(one_step, hi_one, hi);
  lo = V::select(one_step, lo_one, lo);
  k = V::select_i(one_step, V::select_i(negative, V::splat_i(-1), V::splat_i(1)), k);
  k = V::select_i(unreduced, V::splat_i(0), k);
  const D reduced = V::sub(hi, lo);
  const D c = V::sub(V::sub(hi, reduced), lo);
  const D r = V::select(unreduced, x, reduced);

  const D hfx = V::mul(half, r);
  const D hxs = V::mul(r, hfx);
  const D r1_0 = V::mul_add(hxs, V::splat(kQ[1]), V::splat(kQ[0]));
  const D r2 = V::mul_add(hxs, V::splat(kQ[3]), V::splat(kQ[2]));
  const D r3 = V::mul_add(hxs, V::splat(kQ[5]), V::splat(kQ[4]));
  const D h2 = V::mul(hxs, hxs);
  const D h4 = V::mul(h2, h2);
  const D r1 = V::mul_add(h4, r3, V::mul_add(h2, r2, r1_0));
  const D t = V::neg_mul_add(r1, hfx, V::splat(3.0));
  const D e0 = V::mul(hxs, V::div(V::sub(r1, t), V::neg_mul_add(r, t, V::splat(6.0))));

  // k == 0
  const D y_zero = V::sub(r, V::mul_sub(r, e0, hxs));
  // k != 0
  const D e = V::sub(V::mul_sub(r, V::sub(e0, c), c), hxs);
  const D one = V::splat(1.0);
  const D y_minus_one = V::mul_add(V::sub(r, e), half, V::splat(-0.5));
  const D y_plus_one = V::select(V::lt(r, V::splat(-0.25)), V::mul(V::splat(-2.0), V::sub(e, V::add(r, half))),
                                 V::mul_add(V::sub(r, e), V::splat(2.0), one));
  // Otherwise y = (1 - 2^-k) - (e - r) for k < 20, (r - (e + 2^-k)) + 1 up to 56,
  // (1 - (e - r)) scaled less 1 beyond; the scaling adds k to the exponent field.
  const I k_shifted = V::template shl<52>(k);
  const D small_t = V::from_bits(V::template shl<32>(
      V::sub_i(V::splat_i(0x3ff00000), V::shr_var(V::splat_i(0x200000), k))));
  const D y_small = V::sub(small_t, V::sub(e, r));
  const D large_t = V::from_bits(V::template shl<52>(V::sub_i(V::splat_i(0x3ff), k)));
  const D y_large = V::add(V::sub(r, V::add(e, large_t)), one);
  const D y_far = V::sub(V::from_bits(V::add_i(V::bits(V::sub(one, V::sub(e, r))), k_shifted)), one);
  const D y_scaled = V::from_bits(V::add_i(V::bits(V::select(V::gt_i(V::splat_i(20), k), y_small, y_large)), k_shifted));
  // k <= -2 or k > 56
  const auto far = V::either(V::gt_i(V::splat_i(-1), k), V::gt_i(k, V::splat_i(56)));
  D y = V::select(far, y_far, y_scaled);
  y = V::select(V::eq_i(k, V::splat_i(1)), y_plus_one, y);
  y = V::select(V::eq_i(k, V::splat_i(-1)), y_minus_one, y);
  y = V::select(unreduced, y_zero, y);
  y = V::select(minus_one, V::splat(-1.0), y);
  return V::select(tiny, x, y);
}

// ---- log1p --------------------------------------------------------------------------
// log1p(x) = k ln2 + log(1 + f) + c with 1 + x = 2^k (1 + f) and c the rounding error of
// 1 + x; log(1 + f) = f - s (f - R) with s = f / (2 + f).
namespace log1p_data {
inline constexpr double kLp[8] = {0.0,
                                  6.666666666666735130e-01,
                                  3.999999999940941908e-01,
                                  2.857142874366239149e-01,
                                  2.222219843214978396e-01,
                                  1.818357216161805012e-01,
                                  1.531383769920937332e-01,
                                  1.479819860511658591e-01};
}  // namespace log1p_data

// log1p for -1 < x < infinity; x <= -1, infinities and NaN are rare.
template <class V>
MORVEX_KERNEL typename V::D log1p(typename V::D x, typename V::M& rare) {
  using namespace log1p_data;
  using namespace ln2_split;
  using D = typename V::D;
  using I = typename V::I;
  rare = V::either(rare, V::not_lt(V::splat(-1.0), x));
  rare = V::either(rare, V::eq(x, V::splat(__builtin_inf())));
  const D ax = V::abs(x);
  const D one = V::splat(1.0);
  // |x| < 2^-29: x, or x - x^2/2 from 2^-54 on.
  const auto small = V::lt(ax, V::splat(high_word(0x3e200000)));
  const auto tiny = V::lt(ax, V::splat(high_word(0x3c900000)));
  const D y_small = V::neg_mul_add(V::mul(x, x), V::splat(0.5), x);
  // -0.2929 < x < 0.41422: f = x, k = 0.
  const auto unreduced = V::both(V::lt(x, V::splat(high_word(0x3FDA827A))),
                                 V::gt(x, V::splat(-high_word(0x3fd2bec4))));

  // 1 + x = 2^k u with u's high word normalised, and the correction c / u.
  const auto huge = V::ge(x, V::splat(0x1p53));
  const D u_sum = V::add(one, x);
  const D u0 = V::select(huge, x, u_sum);
  I hu = V::template shr<32>(V::bits(u0));
  I k = V::sub_i(V::template shr<20>(hu), V::splat_i(1023));
  const auto k_positive = V::gt_i(k, V::splat_i(0));
  D c = V::select(k_positive, V::sub(one, V::sub(u_sum, x)), V::sub(x, V::sub(u_sum, one)));
  c = V::select(huge, V::splat(0.0), V::div(c, u_sum));
  hu = V::and_i(hu, V::splat_i(0xfffff));
  const auto upper_half = V::gt_i(hu, V::splat_i(0x6a09d));
  k = V::select_i(upper_half, V::add_i(k, V::splat_i(1)), k);
  const I u_high = V::or_i(hu, V::select_i(upper_half, V::splat_i(0x3fe00000), V::splat_i(0x3ff00000)));
  const I low_word = V::and_i(V::bits(u0), V::splat_i(0xffff'ffff));
  const D u = V::from_bits(V::or_i(low_word, V::template shl<32>(u_high)));
  hu = V::select_i(upper_half, V::template shr<2>(V::sub_i(V::splat_i(0x00100000), hu)), hu);

  const D f = V::select(unreduced, x, V::sub(u, one));
  k = V::select_i(unreduced, V::splat_i(0), k);
  // hu == 0 (|f| < 2^-20) takes its own short path; never when unreduced.
  const auto short_path = V::but_not(V::eq_i(hu, V::splat_i(0)), unreduced);
  // kd = k as a float64, exactly: 1.5 * 2^52 + k - 1.5 * 2^52.
  const D kd = V::sub(V::from_bits(V::add_i(k, V::splat_i(0x4338'0000'0000'0000))), V::splat(0x1.8p52));
  const auto k_zero = V::eq_i(k, V::splat_i(0));
  const D hfsq = V::mul(V::mul(V::splat(0.5), f), f);

  const D s = V::div(f, V::add(f, V::splat(2.0)));
  const D z = V::mul(s, s);
  const D r2 = V::mul_add(z, V::splat(kLp[3]), V::splat(kLp[2]));
  const D r3 = V::mul_add(z, V::splat(kLp[5]), V::splat(kLp[4]));
  const D r4 = V::mul_add(z, V::splat(kLp[7]), V::splat(kLp[6]));
  const D z2 = V::mul(z, z);
  const D z4 = V::mul(z2, z2);
  const D z6 = V::mul(z4, z2);
  D big_r = V::mul_add(z, V::splat(kLp[1]), V::mul(z2, r2));
  big_r = V::mul_add(z4, r3, big_r);
  big_r = V::mul_add(z6, r4, big_r);
  const D q = V::mul(V::add(big_r, hfsq), s);
  const D klo_c = V::mul_add(kd, V::splat(kLn2Lo), c);
  const D y_k0 = V::sub(f, V::sub(hfsq, q));
  const D y_k = V::mul_sub(kd, V::splat(kLn2Hi), V::sub(V::sub(hfsq, V::add(q, klo_c)), f));
  D y = V::select(k_zero, y_k0, y_k);

  // |f| < 2^-20: f = 0 gives k ln2 (+0 for k = 0), else R = hfsq (1 - 2f/3).
  const D short_r = V::mul(V::neg_mul_add(f, V::splat(0.66666666666666666), one), hfsq);
  const D short_k0 = V::sub(f, short_r);
  const D short_k = V::mul_sub(kd, V::splat(kLn2Hi), V::sub(V::sub(short_r, klo_c), f));
  const D exact_k = V::mul_add(kd, V::splat(kLn2Hi), klo_c);
  D y_short = V::select(k_zero, short_k0, short_k);
  y_short = V::select(V::eq(f, V::splat(0.0)), V::select(k_zero, V::splat(0.0), exact_k), y_short);
  y = V::select(short_path, y_short, y);
  y = V::select(small, y_small, y);
  return V::select(tiny, x, y);
}

// ---- functions built on them --------------------------------------------------------

// tanh(x) = 1 - 2 / (expm1(2|x|) + 2) from |x| = 1 on, -t / (t + 2) with
// t = expm1(-2|x|) below, 1 from 22 on, x (1 + x) below 2^-55, the sign of x
// restored. Infinities and NaN are rare.
template <class V>
MORVEX_KERNEL typename V::D tanh(typename V::D x, typename V::M& rare) {
  using D = typename V::D;
  const D ax = V::abs(x);
  rare = V::either(rare, V::not_lt(ax, V::splat(__builtin_inf())));
  const D one = V::splat(1.0);
  const D two = V::splat(2.0);
  const auto from_one = V::ge(ax, one);
  const D argument = V::select(from_one, V::add(ax, ax), V::mul(V::splat(-2.0), ax));
  auto ignored = V::none();
  const D t = expm1<V>(argument, ignored);
  // One division serves both branches: 2 / (t + 2) or -t / (t + 2).
  const D q = V::div(V::select(from_one, two, V::neg(t)), V::add(t, two));
  D z = V::select(from_one, V::sub(one, q), q);
  z = V::select(V::ge(ax, V::splat(22.0)), one, z);
  z = V::select(V::sign_set(x), V::neg(z), z);
  z = V::select(V::lt(ax, V::splat(0x1p-55)), V::mul(V::add(one, x), x), z);
  return V::select(V::eq(x, V::splat(0.0)), x, z);
}

// sinh(x) = h (2t - t^2 / (t + 1)) below |x| = 1, h (t + t / (t + 1)) up to 22, with
// t = expm1(|x|) and h = 1/2 with the sign of x, then h exp(|x|); x below 2^-28.
// From |x| = 512 on (where exp leaves its main path) and for NaN the lanes are rare.
template <class V>
MORVEX_KERNEL typename V::D sinh(typename V::D x, typename V::M& rare) {
  using D = typename V::D;
  const D ax = V::abs(x);
  rare = V::either(rare, V::not_lt(ax, V::splat(512.0)));
  const D one = V::splat(1.0);
  const D h = V::copy_sign(V::splat(0.5), x);
  auto ignored = V::none();
  const auto from_22 = V::ge(ax, V::splat(22.0));
  // Each function only where some lane needs it.
  const D t = V::lanes_of(from_22) != V::lanes_of(V::eq(ax, ax)) ? expm1<V>(ax, ignored) : ax;
  const D e = V::lanes_of(from_22) != 0 ? exp<V>(ax, ignored) : ax;
  // One division serves both branches: t^2 / (t + 1) or t / (t + 1).
  const auto below_one = V::lt(ax, one);
  const D q = V::div(V::select(below_one, V::mul(t, t), t), V::add(t, one));
  D y = V::mul(h, V::select(below_one, V::sub(V::add(t, t), q), V::add(q, t)));
  y = V::select(from_22, V::mul(h, e), y);
  return V::select(V::lt(ax, V::splat(high_word(0x3e300000))), x, y);
}

// cosh(x) = 1 + t^2 / (2 (1 + t)) with t = expm1(|x|) up to 0.5 ln2, (e + 1/e) / 2 with
// e = exp(|x|) up to 22, e / 2 beyond, 1 below 2^-55. Rare from 512 on and for NaN.
template <class V>
MORVEX_KERNEL typename V::D cosh(typename V::D x, typename V::M& rare) {
  using D = typename V::D;
  const D ax = V::abs(x);
  rare = V::either(rare, V::not_lt(ax, V::splat(512.0)));
  const D one = V::splat(1.0);
  const D half = V::splat(0.5);
  auto ignored = V::none();
  const auto small_lanes = V::lt(ax, V::splat(high_word(0x3fd62e43)));
  // Each function only where some lane needs it.
  const D t = V::lanes_of(small_lanes) != 0 ? expm1<V>(ax, ignored) : ax;
  const D e = V::lanes_of(small_lanes) != V::lanes_of(V::eq(ax, ax)) ? exp<V>(ax, ignored) : ax;
  const D w = V::add(one, t);
  // One division serves both branches: t^2 / (2w) or (1/2) / e.
  const D q = V::div(V::select(small_lanes, V::mul(t, t), half), V::select(small_lanes, V::add(w, w), e));
  D y = V::select(small_lanes, V::add(one, q), V::add(V::mul(half, e), q));
  y = V::select(V::ge(ax, V::splat(22.0)), V::mul(half, e), y);
  return V::select(V::lt(ax, V::splat(0x1p-55)), one, y);
}

// atanh(x) = log1p(2|x| + 2|x| |x| / (1 - |x|)) / 2 below |x| = 1/2,
// log1p(2|x| / (1 - |x|)) / 2 up to 1, with the sign of x; x below 2^-28. |x| >= 1 and
// NaN are rare.
template <class V>
MORVEX_KERNEL typename V::D atanh(typename V::D x, typename V::M& rare) {
  using D = typename V::D;
  const D ax = V::abs(x);
  rare = V::either(rare, V::not_lt(ax, V::splat(1.0)));
  const D one = V::splat(1.0);
  const D twice = V::add(ax, ax);
  const D denominator = V::sub(one, ax);
  // One division serves both branches: 2|x| |x| / (1 - |x|) + 2|x| or 2|x| / (1 - |x|).
  const auto below_half = V::lt(ax, V::splat(0.5));
  const D q = V::div(V::select(below_half, V::mul(ax, twice), twice), denominator);
  const D argument = V::select(below_half, V::add(q, twice), q);
  auto ignored = V::none();
  const D t = V::mul(V::splat(0.5), log1p<V>(argument, ignored));
  return V::select(V::lt(ax, V::splat(0x1p-28)), x, V::copy_sign(t, x));
}

#undef MORVEX_KERNEL

}  // namespace morvex::vector_math::kernels
