// The inner loops of the host decompositions, written once over GCC vector types and
// inlined into one wrapper per instruction set (a `target` attribute). A loop runs its
// vector part and then the same operations on the remaining scalars; lanes never
// combine, so every element sees exactly the operations of the plain loop. The build
// never contracts a multiplication and an addition into a fused one.
#include "tensor_ir/linalg/kernels.hpp"

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "tensor_ir/host_storage/double_vectors.hpp"

namespace morvex::linalg {

namespace {

using simd::V2;
using simd::V4;
using simd::V8;
using simd::load;
using simd::store;

template <class V>
constexpr std::size_t kWidth = sizeof(V) / sizeof(double);

// A bit per lane where x != y (a NaN lane counts as unequal), through the instruction
// set's own comparison: a generic vector comparison turned into a flag does not stay in
// vector registers. Plain `inline`: a target-specific function cannot be forced into the
// generic templates, but is inlined once they are inlined into a wrapper of its target.
MORVEX_ALWAYS_INLINE int unequal_lanes(const V2& x, const V2& y) {
  return _mm_movemask_pd(_mm_cmpneq_pd(x, y));
}
__attribute__((target("avx2"))) inline int unequal_lanes(const V4& x, const V4& y) {
  return _mm256_movemask_pd(_mm256_cmp_pd(x, y, _CMP_NEQ_UQ));
}
__attribute__((target("avx512f"))) inline int unequal_lanes(const V8& x, const V8& y) {
  return _mm512_cmp_pd_mask(x, y, _CMP_NEQ_UQ);
}

template <class V>
MORVEX_ALWAYS_INLINE void jacobi_rotate(double* x, double* y, std::size_t len, double s, double tau) {
  std::size_t i = 0;
  for (; i + kWidth<V> <= len; i += kWidth<V>) {
    V a, b;
    load(a, x + i);
    load(b, y + i);
    const V na = a - s * (b + tau * a);
    const V nb = b + s * (a - tau * b);
    store(x + i, na);
    store(y + i, nb);
  }
  for (; i < len; ++i) {
    const double a = x[i];
    const double b = y[i];
    x[i] = a - s * (b + tau * a);
    y[i] = b + s * (a - tau * b);
  }
}

template <class V>
MORVEX_ALWAYS_INLINE bool plane_rotate(double* x, double* y, std::size_t len, double c, double s) {
  int any = 0;
  std::size_t i = 0;
  for (; i + kWidth<V> <= len; i += kWidth<V>) {
    V a, b;
    load(a, x + i);
    load(b, y + i);
    const V na = c * a - s * b;
    const V nb = c * b + s * a;
    any |= unequal_lanes(na, a) | unequal_lanes(nb, b);
    store(x + i, na);
    store(y + i, nb);
  }
  bool changed = any != 0;
  for (; i < len; ++i) {
    const double a = x[i];
    const double b = y[i];
    x[i] = c * a - s * b;
    y[i] = c * b + s * a;
    changed = changed || x[i] != a || y[i] != b;
  }
  return changed;
}

// Magnitudes compare with greater-than, so a NaN never replaces the running largest; the
// largest of a set does not depend on the order it is visited in.
template <class V>
MORVEX_ALWAYS_INLINE double max_abs(const double* x, std::size_t len) {
  using Bits = decltype(V{} < V{});  // 64-bit integer lanes
  constexpr long long kMagnitude = 0x7fffffffffffffffll;
  V largest{};
  std::size_t i = 0;
  for (; i + kWidth<V> <= len; i += kWidth<V>) {
    V a;
    load(a, x + i);
    const V magnitude = reinterpret_cast<V>(reinterpret_cast<Bits>(a) & kMagnitude);
    largest = magnitude > largest ? magnitude : largest;
  }
  double result = 0.0;
  for (std::size_t l = 0; l < kWidth<V>; ++l) {
    if (largest[l] > result) result = largest[l];
  }
  for (; i < len; ++i) {
    const double magnitude = __builtin_fabs(x[i]);
    if (magnitude > result) result = magnitude;
  }
  return result;
}

// Adds the lanes of t to s one after another, lane 0 first.
template <class V>
MORVEX_ALWAYS_INLINE void add_lanes(double& s, const V& t) {
  double lanes[kWidth<V>];
  store(lanes, t);
  double sum = s;
  for (std::size_t l = 0; l < kWidth<V>; ++l) sum = sum + lanes[l];
  s = sum;
}

template <class V>
MORVEX_ALWAYS_INLINE void square_sums(const double* const* x, const double* d, std::size_t count,
                                      std::size_t len, double* sums) {
  MORVEX_ASSERT(count <= kMaxLockstep, "more rows than the lockstep sums hold");
  double s[kMaxLockstep];
  for (std::size_t j = 0; j < count; ++j) s[j] = 0.0;
  std::size_t i = 0;
  for (; i + kWidth<V> <= len; i += kWidth<V>) {
    for (std::size_t j = 0; j < count; ++j) {
      V a;
      load(a, x[j] + i);
      const V scaled = a / d[j];
      add_lanes(s[j], scaled * scaled);
    }
  }
  for (; i < len; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      const double scaled = x[j][i] / d[j];
      s[j] = s[j] + scaled * scaled;
    }
  }
  for (std::size_t j = 0; j < count; ++j) sums[j] = s[j];
}

// One side of a pair: the quotients of the row by its norm, written out when asked for,
// or read as they are.
template <class V>
MORVEX_ALWAYS_INLINE void unit_side(V& u, const double* x, double norm, double* unit, std::size_t i) {
  load(u, x + i);
  if (unit != nullptr) {
    u = u / norm;
    store(unit + i, u);
  }
}

template <class V>
MORVEX_ALWAYS_INLINE void unit_dots(const UnitPair* pairs, std::size_t count, std::size_t len, double* dots) {
  MORVEX_ASSERT(count <= kMaxLockstep, "more pairs than the lockstep sums hold");
  double s[kMaxLockstep];
  for (std::size_t j = 0; j < count; ++j) s[j] = 0.0;
  std::size_t i = 0;
  for (; i + kWidth<V> <= len; i += kWidth<V>) {
    for (std::size_t j = 0; j < count; ++j) {
      const UnitPair& pair = pairs[j];
      V u, w;
      unit_side(u, pair.x, pair.x_norm, pair.x_unit, i);
      unit_side(w, pair.y, pair.y_norm, pair.y_unit, i);
      add_lanes(s[j], u * w);
    }
  }
  for (; i < len; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      const UnitPair& pair = pairs[j];
      double u = pair.x[i], w = pair.y[i];
      if (pair.x_unit != nullptr) pair.x_unit[i] = u = u / pair.x_norm;
      if (pair.y_unit != nullptr) pair.y_unit[i] = w = w / pair.y_norm;
      s[j] = s[j] + u * w;
    }
  }
  for (std::size_t j = 0; j < count; ++j) dots[j] = s[j];
}

template <class V>
MORVEX_ALWAYS_INLINE void divide(const double* x, std::size_t len, double d, double* out) {
  std::size_t i = 0;
  for (; i + kWidth<V> <= len; i += kWidth<V>) {
    V a;
    load(a, x + i);
    store(out + i, a / d);
  }
  for (; i < len; ++i) out[i] = x[i] / d;
}

// Four rows at a time, so that w is loaded and stored once per four additions; each
// entry of w still adds the rows' terms one after another, in row order.
template <class V>
MORVEX_ALWAYS_INLINE void accumulate_rows(double* w, const double* rows, std::size_t stride,
                                          const double* coef, std::size_t count, std::size_t len) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const double* r0 = rows + r * stride;
    const double* r1 = r0 + stride;
    const double* r2 = r1 + stride;
    const double* r3 = r2 + stride;
    const double c0 = coef[r], c1 = coef[r + 1], c2 = coef[r + 2], c3 = coef[r + 3];
    std::size_t i = 0;
    for (; i + kWidth<V> <= len; i += kWidth<V>) {
      V acc, a0, a1, a2, a3;
      load(acc, w + i);
      load(a0, r0 + i);
      load(a1, r1 + i);
      load(a2, r2 + i);
      load(a3, r3 + i);
      acc = acc + c0 * a0;
      acc = acc + c1 * a1;
      acc = acc + c2 * a2;
      acc = acc + c3 * a3;
      store(w + i, acc);
    }
    for (; i < len; ++i) {
      double acc = w[i];
      acc = acc + c0 * r0[i];
      acc = acc + c1 * r1[i];
      acc = acc + c2 * r2[i];
      acc = acc + c3 * r3[i];
      w[i] = acc;
    }
  }
  for (; r < count; ++r) {
    const double* row = rows + r * stride;
    const double c = coef[r];
    std::size_t i = 0;
    for (; i + kWidth<V> <= len; i += kWidth<V>) {
      V acc, a;
      load(acc, w + i);
      load(a, row + i);
      store(w + i, acc + c * a);
    }
    for (; i < len; ++i) w[i] = w[i] + c * row[i];
  }
}

template <class V>
MORVEX_ALWAYS_INLINE void update_rows(double* rows, std::size_t stride, const double* coef, std::size_t count,
                                      const double* w, std::size_t len) {
  for (std::size_t r = 0; r < count; ++r) {
    double* row = rows + r * stride;
    const double c = coef[r];
    std::size_t i = 0;
    for (; i + kWidth<V> <= len; i += kWidth<V>) {
      V a, b;
      load(a, row + i);
      load(b, w + i);
      store(row + i, a - c * b);
    }
    for (; i < len; ++i) row[i] = row[i] - c * w[i];
  }
}

// Row 0 and then rows 1 .. count-1 in order: each row takes its multiple of wu, and wa
// gathers the new rows: wa = row 0 (with `head`), then wa = wa + ca[r - 1] * row r.
// Without `head`, every row r adds ca[r] * row r to wa as it stands. Four rows share one
// load and store of wa and of wu.
template <class V>
MORVEX_ALWAYS_INLINE void update_accumulate(double* rows, std::size_t stride, std::size_t count,
                                            const double* cu, const double* wu, const double* ca, double* wa,
                                            std::size_t len, bool head) {
  constexpr std::size_t W = kWidth<V>;
  if (!head) {
    // Every row adds to wa as it stands: as rows 1 .. count of a headed call.
    ca += 1;
  } else {
    const double c = cu[0];
    std::size_t i = 0;
    for (; i + W <= len; i += W) {
      V a, b;
      load(a, rows + i);
      load(b, wu + i);
      const V fresh = a - c * b;
      store(rows + i, fresh);
      store(wa + i, fresh);
    }
    for (; i < len; ++i) {
      rows[i] = rows[i] - c * wu[i];
      wa[i] = rows[i];
    }
  }
  for (std::size_t r = head ? 1 : 0; r < count; r += 4) {
    const std::size_t group = std::min<std::size_t>(4, count - r);
    double* const row = rows + r * stride;
    std::size_t i = 0;
    for (; i + W <= len; i += W) {
      V acc, b;
      load(acc, wa + i);
      load(b, wu + i);
      for (std::size_t g = 0; g < group; ++g) {
        V a;
        load(a, row + g * stride + i);
        const V fresh = a - cu[r + g] * b;
        store(row + g * stride + i, fresh);
        acc = acc + ca[r + g - 1] * fresh;
      }
      store(wa + i, acc);
    }
    for (; i < len; ++i) {
      double acc = wa[i];
      for (std::size_t g = 0; g < group; ++g) {
        double& x = row[g * stride + i];
        x = x - cu[r + g] * wu[i];
        acc = acc + ca[r + g - 1] * x;
      }
      wa[i] = acc;
    }
  }
}

// Tiles of up to four rows by two vectors of columns stay in registers while the steps
// run; each entry takes the steps one after another, as the plain loop gives them.
template <class V, std::size_t R>
MORVEX_ALWAYS_INLINE void panel_tile(double* rows, std::size_t stride, const double* f, std::size_t f_stride,
                                     std::size_t steps, const double* u, std::size_t u_stride,
                                     std::size_t len) {
  constexpr std::size_t W = kWidth<V>;
  std::size_t i = 0;
  for (; i + 2 * W <= len; i += 2 * W) {
    V acc[R][2];
    for (std::size_t r = 0; r < R; ++r) {
      load(acc[r][0], rows + r * stride + i);
      load(acc[r][1], rows + r * stride + i + W);
    }
    for (std::size_t s = 0; s < steps; ++s) {
      V u0, u1;
      load(u0, u + s * u_stride + i);
      load(u1, u + s * u_stride + i + W);
      for (std::size_t r = 0; r < R; ++r) {
        const double fr = f[s * f_stride + r];
        acc[r][0] = acc[r][0] - u0 * fr;
        acc[r][1] = acc[r][1] - u1 * fr;
      }
    }
    for (std::size_t r = 0; r < R; ++r) {
      store(rows + r * stride + i, acc[r][0]);
      store(rows + r * stride + i + W, acc[r][1]);
    }
  }
  for (; i < len; ++i) {
    for (std::size_t r = 0; r < R; ++r) {
      double acc = rows[r * stride + i];
      for (std::size_t s = 0; s < steps; ++s) acc = acc - u[s * u_stride + i] * f[s * f_stride + r];
      rows[r * stride + i] = acc;
    }
  }
}

template <class V>
MORVEX_ALWAYS_INLINE void panel_update(double* rows, std::size_t stride, std::size_t count, const double* f,
                                       std::size_t f_stride, std::size_t steps, const double* u,
                                       std::size_t u_stride, std::size_t len) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    panel_tile<V, 4>(rows + r * stride, stride, f + r, f_stride, steps, u, u_stride, len);
  }
  for (; r < count; ++r) {
    panel_tile<V, 1>(rows + r * stride, stride, f + r, f_stride, steps, u, u_stride, len);
  }
}

// Lane l of round G's result comes from the first row's lane when l's bit G is clear,
// and from the second row's otherwise (index W + ...), so that blocks of G lanes
// alternate; `high` takes the blocks G lanes further on.
template <class I, std::size_t W, std::size_t G, bool High, class Lanes>
struct RoundMask;
template <class I, std::size_t W, std::size_t G, bool High, std::size_t... L>
struct RoundMask<I, W, G, High, std::index_sequence<L...>> {
  static constexpr I value{
      static_cast<long long>(((L % (2 * G)) < G ? (L / (2 * G)) * 2 * G + L % (2 * G)
                                                : W + (L / (2 * G)) * 2 * G + L % (2 * G) - G) +
                             (High ? G : 0))...};
};

// Round G pairs rows i and i + G (i with bit G clear) and interleaves them in blocks of
// G lanes; after rounds 1, 2, 4, ... row i holds column i.
template <class V, std::size_t G>
MORVEX_ALWAYS_INLINE void transpose_rounds(V* r) {
  constexpr std::size_t W = kWidth<V>;
  if constexpr (G < W) {
    using I = decltype(V{} < V{});
    constexpr I low = RoundMask<I, W, G, false, std::make_index_sequence<W>>::value;
    constexpr I high = RoundMask<I, W, G, true, std::make_index_sequence<W>>::value;
    for (std::size_t i = 0; i < W; ++i) {
      if (i & G) continue;
      const V a = r[i];
      const V b = r[i + G];
      r[i] = __builtin_shuffle(a, b, low);
      r[i + G] = __builtin_shuffle(a, b, high);
    }
    transpose_rounds<V, 2 * G>(r);
  }
}

// A W x W tile transposed in registers. Values only move; no arithmetic.
template <class V>
MORVEX_ALWAYS_INLINE void transpose_tile(const double* src, std::size_t src_stride, double* dst,
                                         std::size_t dst_stride) {
  constexpr std::size_t W = kWidth<V>;
  V r[W];
  for (std::size_t i = 0; i < W; ++i) load(r[i], src + i * src_stride);
  transpose_rounds<V, 1>(r);
  for (std::size_t i = 0; i < W; ++i) store(dst + i * dst_stride, r[i]);
}

// dst[j][i] = src[i][j] for a rows x cols block: full tiles in registers, the edges one
// value at a time.
template <class V>
MORVEX_ALWAYS_INLINE void transpose(const double* src, std::size_t src_stride, double* dst,
                                    std::size_t dst_stride, std::size_t rows, std::size_t cols) {
  constexpr std::size_t W = kWidth<V>;
  std::size_t i = 0;
  for (; i + W <= rows; i += W) {
    std::size_t j = 0;
    for (; j + W <= cols; j += W) {
      transpose_tile<V>(src + i * src_stride + j, src_stride, dst + j * dst_stride + i, dst_stride);
    }
    for (; j < cols; ++j) {
      for (std::size_t ii = i; ii < i + W; ++ii) dst[j * dst_stride + ii] = src[ii * src_stride + j];
    }
  }
  for (; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) dst[j * dst_stride + i] = src[i * src_stride + j];
  }
}

// One set of wrappers per instruction set, each compiled for its own vector width.
#define MORVEX_LINALG_VARIANT(suffix, V, attribute)                                                          \
  attribute void jacobi_rotate_##suffix(double* x, double* y, std::size_t len, double s, double tau) {       \
    jacobi_rotate<V>(x, y, len, s, tau);                                                                     \
  }                                                                                                          \
  attribute bool plane_rotate_##suffix(double* x, double* y, std::size_t len, double c, double s) {          \
    return plane_rotate<V>(x, y, len, c, s);                                                                 \
  }                                                                                                          \
  attribute double max_abs_##suffix(const double* x, std::size_t len) { return max_abs<V>(x, len); }         \
  attribute void square_sums_##suffix(const double* const* x, const double* d, std::size_t count,            \
                                      std::size_t len, double* sums) {                                       \
    square_sums<V>(x, d, count, len, sums);                                                                  \
  }                                                                                                          \
  attribute void unit_dots_##suffix(const UnitPair* pairs, std::size_t count, std::size_t len,               \
                                    double* dots) {                                                          \
    unit_dots<V>(pairs, count, len, dots);                                                                   \
  }                                                                                                          \
  attribute void divide_##suffix(const double* x, std::size_t len, double d, double* out) {                  \
    divide<V>(x, len, d, out);                                                                               \
  }                                                                                                          \
  attribute void accumulate_rows_##suffix(double* w, const double* rows, std::size_t stride,                 \
                                          const double* coef, std::size_t count, std::size_t len) {          \
    accumulate_rows<V>(w, rows, stride, coef, count, len);                                                   \
  }                                                                                                          \
  attribute void update_rows_##suffix(double* rows, std::size_t stride, const double* coef,                  \
                                      std::size_t count, const double* w, std::size_t len) {                 \
    update_rows<V>(rows, stride, coef, count, w, len);                                                       \
  }                                                                                                          \
  attribute void update_accumulate_##suffix(double* rows, std::size_t stride, std::size_t count,             \
                                            const double* cu, const double* wu, const double* ca,            \
                                            double* wa, std::size_t len, bool head) {                        \
    update_accumulate<V>(rows, stride, count, cu, wu, ca, wa, len, head);                                    \
  }                                                                                                          \
  attribute void transpose_##suffix(const double* src, std::size_t src_stride, double* dst,                  \
                                    std::size_t dst_stride, std::size_t rows, std::size_t cols) {            \
    transpose<V>(src, src_stride, dst, dst_stride, rows, cols);                                              \
  }                                                                                                          \
  attribute void panel_update_##suffix(double* rows, std::size_t stride, std::size_t count, const double* f, \
                                       std::size_t f_stride, std::size_t steps, const double* u,             \
                                       std::size_t u_stride, std::size_t len) {                              \
    panel_update<V>(rows, stride, count, f, f_stride, steps, u, u_stride, len);                              \
  }                                                                                                          \
  constexpr Kernels k##suffix{jacobi_rotate_##suffix,   plane_rotate_##suffix, max_abs_##suffix,             \
                              square_sums_##suffix,     unit_dots_##suffix,    divide_##suffix,              \
                              accumulate_rows_##suffix, update_rows_##suffix,  update_accumulate_##suffix,   \
                              panel_update_##suffix,    transpose_##suffix};

// 128-bit vectors, which every x86-64 processor has.
MORVEX_LINALG_VARIANT(Portable, V2, )
MORVEX_LINALG_VARIANT(Avx2, V4, __attribute__((target("avx2"))))
MORVEX_LINALG_VARIANT(Avx512, V8, __attribute__((target("avx512f"))))

#undef MORVEX_LINALG_VARIANT

}  // namespace

const Kernels& kernels(Isa isa) {
  MORVEX_ASSERT(supported(isa), "linear-algebra kernels requested for an unsupported processor");
  switch (isa) {
    case Isa::Portable: return kPortable;
    case Isa::Avx2: return kAvx2;
    case Isa::Avx512: return kAvx512;
  }
  MORVEX_UNREACHABLE("unknown instruction set");
}

}  // namespace morvex::linalg
