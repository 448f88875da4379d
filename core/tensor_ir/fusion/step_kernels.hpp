// The lane loops of the fused steps (internal to step compilation and the runner).
//
// Every loop is a template over its rounding policy, its operation and the form of each
// operand, written so that the compiler can vectorise it: no call and no branch per lane
// for the built-in operations. Operations and roundings are the scalar functions of
// elementwise/scalar.hpp over the lanes' host arithmetic. Each loop is instantiated twice, for the
// portable target and under a `target("avx2")` attribute; the variant is picked once,
// when a step is compiled. Neither enables FMA (the build forbids contraction anyway), so
// both variants compute the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/fusion/step.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define MORVEX_FUSION_X86 1
#else
#define MORVEX_FUSION_X86 0
#endif

// Inlined into each instruction-set wrapper, so the loop body is compiled for the
// wrapper's target.
#define MORVEX_LANES [[gnu::always_inline]] inline

namespace morvex::fusion::kernels {

// float64 -> nearest float32 (ties to even); a NaN keeps its sign and leading payload
// bits and comes out quiet.
MORVEX_LANES float narrow_to_f32(double x) { return scalar::lane_round_to_f32(x); }

// The host arithmetic of the lanes: float64 values, float32 rounding by `narrow_to_f32`.
using LaneArithmetic = scalar::LaneF64;
inline constexpr const LaneArithmetic& kLanes = scalar::kLaneF64;

// ---- rounding policies: every result is made exact in its node's dtype ---------------
struct RoundF32 {
  MORVEX_LANES static double apply(double x) { return scalar::to_f32(kLanes, x); }
};
struct RoundF64 {
  MORVEX_LANES static double apply(double x) { return x; }
};
struct RoundBool {
  MORVEX_LANES static double apply(double x) { return scalar::to_bool(kLanes, x); }
};

// ---- operand forms ------------------------------------------------------------------
enum class Form : std::uint8_t { Uniform, Lanes };

// Reads an operand: a uniform is read once, when the reader is made.
template <Form F>
struct Reader;
template <>
struct Reader<Form::Uniform> {
  double value;
  MORVEX_LANES explicit Reader(const double* p) : value(*p) {}
  MORVEX_LANES double operator[](std::size_t) const { return value; }
  MORVEX_LANES bool is_nan(std::size_t) const { return value != value; }
};
template <>
struct Reader<Form::Lanes> {
  const double* p;
  MORVEX_LANES explicit Reader(const double* q) : p(q) {}
  MORVEX_LANES double operator[](std::size_t j) const { return p[j]; }
  MORVEX_LANES bool is_nan(std::size_t j) const { return p[j] != p[j]; }
};

// ---- binary operations --------------------------------------------------------------
// Per-step data of a binary operation: the kind of a binary math step.
struct BinaryState {
  BinaryMathKind math = BinaryMathKind::Pow;
};

// Additions and multiplications are the plain IEEE operations under the NaN watch: a lane
// with NaN in both operands, the only one where the scalar rule of `scalar::add` and
// `scalar::mul` can differ from the instruction, makes the run fall back to the unfused
// evaluation, so the rule costs nothing per lane here.
struct AddOp {
  static constexpr bool kNanWatch = true;
  MORVEX_LANES explicit AddOp(const BinaryState&) {}
  MORVEX_LANES double operator()(double a, double b) const { return kLanes.add(a, b); }
};
struct SubOp {
  static constexpr bool kNanWatch = false;
  MORVEX_LANES explicit SubOp(const BinaryState&) {}
  MORVEX_LANES double operator()(double a, double b) const { return scalar::apply(kLanes, scalar::binary::Sub{}, a, b); }
};
struct MulOp {
  static constexpr bool kNanWatch = true;
  MORVEX_LANES explicit MulOp(const BinaryState&) {}
  MORVEX_LANES double operator()(double a, double b) const { return kLanes.mul(a, b); }
};
struct DivOp {
  static constexpr bool kNanWatch = false;
  MORVEX_LANES explicit DivOp(const BinaryState&) {}
  MORVEX_LANES double operator()(double a, double b) const { return scalar::apply(kLanes, scalar::binary::Div{}, a, b); }
};
template <TensorComparison K>
struct CompareOp {
  static constexpr bool kNanWatch = false;
  MORVEX_LANES explicit CompareOp(const BinaryState&) {}
  MORVEX_LANES double operator()(double a, double b) const {
    return scalar::apply(kLanes, scalar::FixedCompare<K>{}, a, b);
  }
};
struct BinaryMathOp {
  static constexpr bool kNanWatch = false;
  scalar::binary::Math op;
  MORVEX_LANES explicit BinaryMathOp(const BinaryState& state) : op{state.math} {}
  MORVEX_LANES double operator()(double a, double b) const { return scalar::apply(kLanes, op, a, b); }
};

// Whether some lane has NaN in both operands (a uniform counts with its one value in
// every lane). Masks are 64 bits wide, like the lanes, so the scan vectorises.
template <Form L, Form R>
MORVEX_LANES bool both_nan_somewhere(Reader<L> a, Reader<R> b, std::size_t len) {
  if constexpr (L == Form::Uniform && R == Form::Uniform) {
    return len > 0 && a.is_nan(0) && b.is_nan(0);
  } else {
    if constexpr (L == Form::Uniform) {
      if (!a.is_nan(0)) return false;
    }
    if constexpr (R == Form::Uniform) {
      if (!b.is_nan(0)) return false;
    }
    std::uint64_t both = 0;
    for (std::size_t j = 0; j < len; ++j) both |= a.is_nan(j) && b.is_nan(j) ? ~std::uint64_t{0} : 0;
    return both != 0;
  }
}

// out[j] = round(op(a[j], b[j])); returns whether the run must fall back. For the
// additions and multiplications the result lanes are watched for NaN in the same pass
// (two NaN operands imply a NaN result before rounding; a bool result hides it, so
// there the operands are always scanned), and only then are the operands scanned.
template <class Round, class Op, Form L, Form R>
MORVEX_LANES bool binary_lanes(const BinaryState& state, double* __restrict out, const double* a,
                               const double* b, std::size_t len) {
  const Op op(state);
  const Reader<L> lhs(a);
  const Reader<R> rhs(b);
  constexpr bool kWatchResult = Op::kNanWatch && !std::is_same_v<Round, RoundBool>;
  std::uint64_t nan_lanes = 0;
  if constexpr (L == Form::Uniform && R == Form::Uniform) {
    const double value = Round::apply(op(lhs[0], rhs[0]));
    for (std::size_t j = 0; j < len; ++j) out[j] = value;
    if constexpr (kWatchResult) nan_lanes = value != value ? 1 : 0;
  } else {
    for (std::size_t j = 0; j < len; ++j) {
      const double value = Round::apply(op(lhs[j], rhs[j]));
      out[j] = value;
      if constexpr (kWatchResult) nan_lanes |= value != value ? ~std::uint64_t{0} : 0;
    }
  }
  if constexpr (!Op::kNanWatch) {
    return false;
  } else {
    if (kWatchResult && nan_lanes == 0) return false;
    return both_nan_somewhere(lhs, rhs, len);
  }
}

// ---- unary operations ---------------------------------------------------------------
struct UnaryState {
  UnaryMathKind math = UnaryMathKind::Exp;
  vector_math::Batch batch = nullptr;  // the math kind's vector kernel, where it has one
  scalar::SqrtDerivativeFactors sqrt_factors = scalar::sqrt_derivative_factors(0);
  std::uint32_t exponent = 0;  // integer power
};

struct CastOp {
  MORVEX_LANES explicit CastOp(const UnaryState&) {}
  MORVEX_LANES double operator()(double x) const { return scalar::apply(kLanes, scalar::unary::Cast{}, x); }
};
struct UnaryMathOp {
  scalar::unary::Math op;
  MORVEX_LANES explicit UnaryMathOp(const UnaryState& state) : op{state.math} {}
  MORVEX_LANES double operator()(double x) const { return scalar::apply(kLanes, op, x); }
};
struct SqrtDerivativeOp {
  scalar::SqrtDerivativeFactors factors;
  MORVEX_LANES explicit SqrtDerivativeOp(const UnaryState& state) : factors(state.sqrt_factors) {}
  MORVEX_LANES double operator()(double x) const { return scalar::sqrt_derivative(kLanes, factors, x); }
};
struct PowiOp {
  scalar::unary::Powi op;
  MORVEX_LANES explicit PowiOp(const UnaryState& state) : op{state.exponent} {}
  MORVEX_LANES double operator()(double x) const { return scalar::apply(kLanes, op, x); }
};

template <class Round, class Op, Form S>
MORVEX_LANES void unary_lanes(const UnaryState& state, double* __restrict out, const double* x,
                              std::size_t len) {
  const Op op(state);
  const Reader<S> source(x);
  if constexpr (S == Form::Uniform) {
    const double value = Round::apply(op(source[0]));
    for (std::size_t j = 0; j < len; ++j) out[j] = value;
  } else {
    for (std::size_t j = 0; j < len; ++j) out[j] = Round::apply(op(source[j]));
  }
}

// A math kind with a vector kernel (vector_math) over a tile of lanes: the kernel over the
// whole tile, then the rounding. The same bits as `UnaryMathOp`, which serves uniforms.
template <class Round>
void vector_math_lanes(const UnaryState& state, double* __restrict out, const double* x, std::size_t len) {
  state.batch(x, out, len);
  if constexpr (!std::is_same_v<Round, RoundF64>) {
    for (std::size_t j = 0; j < len; ++j) out[j] = Round::apply(out[j]);
  }
}

// ---- selection, loads and output conversion -----------------------------------------
template <Form C, Form T, Form F>
MORVEX_LANES void select_lanes(double* __restrict out, const double* c, const double* t,
                               const double* f, std::size_t len) {
  const Reader<C> condition(c);
  const Reader<T> on_true(t);
  const Reader<F> on_false(f);
  for (std::size_t j = 0; j < len; ++j) out[j] = scalar::select(kLanes, condition[j], on_true[j], on_false[j]);
}

// Exact widening of stored elements (bool: 1.0 for a nonzero byte).
template <class E>
MORVEX_LANES void widen_lanes(double* __restrict out, const E* __restrict source, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) out[j] = read_f64(source[j]);
}

// Lanes converted to stored elements of a result: float32 rounded to nearest, bool as
// value != 0 (NaN included), float64 copied.
template <class E>
MORVEX_LANES void narrow_lanes(E* __restrict out, const double* __restrict lanes, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) {
    if constexpr (std::is_same_v<E, float>) out[j] = narrow_to_f32(lanes[j]);
    if constexpr (std::is_same_v<E, std::uint8_t>) out[j] = lanes[j] != 0.0 ? 1 : 0;
    if constexpr (std::is_same_v<E, double>) out[j] = lanes[j];
  }
}

// ---- entry points of the variants -----------------------------------------------------
using BinaryLanes = bool (*)(const BinaryState&, double*, const double*, const double*, std::size_t);
using UnaryLanes = void (*)(const UnaryState&, double*, const double*, std::size_t);
using SelectLanes = void (*)(double*, const double*, const double*, const double*, std::size_t);
template <class E>
using WidenLanes = void (*)(double*, const E*, std::size_t);
template <class E>
using NarrowLanes = void (*)(E*, const double*, std::size_t);

// Each loop is instantiated once for the portable target and once for AVX2.
template <class Round, class Op, Form L, Form R>
bool binary_portable(const BinaryState& s, double* out, const double* a, const double* b, std::size_t len) {
  return binary_lanes<Round, Op, L, R>(s, out, a, b, len);
}
template <class Round, class Op, Form S>
void unary_portable(const UnaryState& s, double* out, const double* x, std::size_t len) {
  unary_lanes<Round, Op, S>(s, out, x, len);
}
template <Form C, Form T, Form F>
void select_portable(double* out, const double* c, const double* t, const double* f, std::size_t len) {
  select_lanes<C, T, F>(out, c, t, f, len);
}
template <class E>
void widen_portable(double* out, const E* source, std::size_t len) {
  widen_lanes(out, source, len);
}
template <class E>
void narrow_portable(E* out, const double* lanes, std::size_t len) {
  narrow_lanes(out, lanes, len);
}

#if MORVEX_FUSION_X86
template <class Round, class Op, Form L, Form R>
__attribute__((target("avx2"))) bool binary_avx2(const BinaryState& s, double* out, const double* a,
                                                 const double* b, std::size_t len) {
  return binary_lanes<Round, Op, L, R>(s, out, a, b, len);
}
template <class Round, class Op, Form S>
__attribute__((target("avx2"))) void unary_avx2(const UnaryState& s, double* out, const double* x,
                                                std::size_t len) {
  unary_lanes<Round, Op, S>(s, out, x, len);
}
template <Form C, Form T, Form F>
__attribute__((target("avx2"))) void select_avx2(double* out, const double* c, const double* t,
                                                 const double* f, std::size_t len) {
  select_lanes<C, T, F>(out, c, t, f, len);
}
template <class E>
__attribute__((target("avx2"))) void widen_avx2(double* out, const E* source, std::size_t len) {
  widen_lanes(out, source, len);
}
template <class E>
__attribute__((target("avx2"))) void narrow_avx2(E* out, const double* lanes, std::size_t len) {
  narrow_lanes(out, lanes, len);
}
#endif

template <class Round, class Op, Form L, Form R>
BinaryLanes binary_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &binary_avx2<Round, Op, L, R>;
#endif
  (void)isa;
  return &binary_portable<Round, Op, L, R>;
}
template <class Round, class Op, Form S>
UnaryLanes unary_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &unary_avx2<Round, Op, S>;
#endif
  (void)isa;
  return &unary_portable<Round, Op, S>;
}
template <Form C, Form T, Form F>
SelectLanes select_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &select_avx2<C, T, F>;
#endif
  (void)isa;
  return &select_portable<C, T, F>;
}
template <class E>
WidenLanes<E> widen_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &widen_avx2<E>;
#endif
  (void)isa;
  return &widen_portable<E>;
}
template <class E>
NarrowLanes<E> narrow_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &narrow_avx2<E>;
#endif
  (void)isa;
  return &narrow_portable<E>;
}

}  // namespace morvex::fusion::kernels
