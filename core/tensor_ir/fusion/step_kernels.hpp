// The lane loops of the fused steps (internal to step compilation and the runner).
//
// Every loop is a template over its rounding policy, its operation, its arithmetic (the
// value type V the operation computes in: float64, or float32 where that is exact), the
// form of each operand and the element type of the lanes it writes, written so that the
// compiler can vectorise it: no call and no branch per lane for the built-in operations.
// Operations and roundings are the scalar functions of elementwise/scalar.hpp over the
// lanes' host arithmetic (float64 lanes: `scalar::kLaneF64`; float32 lanes: the float32
// arithmetic, as in the eager lane loops). Each loop is instantiated twice, for the
// portable target and under a `target("avx2")` attribute; the variant is picked once,
// when a step is compiled. Neither enables FMA (the build forbids contraction anyway), so
// both variants compute the same bits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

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
// The same for a lambda inside such a loop, written after its parameters: a lambda left out
// of line takes the values it refers to out of registers.
#define MORVEX_LANES_LAMBDA __attribute__((always_inline))

namespace morvex::fusion::kernels {

// float64 -> nearest float32 (ties to even); a NaN keeps its sign and leading payload
// bits and comes out quiet.
MORVEX_LANES float narrow_to_f32(double x) { return scalar::lane_round_to_f32(x); }

// Copies of float32 lanes (selections, loads, an input handed on) go through
// `lane_quieted_f32`; arithmetic quiets NaNs by itself.
MORVEX_LANES float quieted(float x) { return scalar::lane_quieted_f32(x); }

// The host arithmetic of float64 lanes; lanes of value type V compute in
// `scalar::lane_arithmetic<V>()`, and a value becomes an element of type O by
// `scalar::lane_stored` (every conversion here is exact: a float32 widened, or a float64
// that holds a float32 value, rounded by the policy).
using LaneArithmetic = scalar::LaneF64;
inline constexpr const LaneArithmetic& kLanes = scalar::kLaneF64;

// ---- rounding policies: every result is made exact in its node's dtype ---------------
struct RoundF32 {
  template <class V>
  MORVEX_LANES static V apply(V x) {
    if constexpr (std::is_same_v<V, float>) {
      return x;
    } else {
      return scalar::to_f32(kLanes, x);
    }
  }
};
struct RoundF64 {
  template <class V>
  MORVEX_LANES static V apply(V x) {
    static_assert(std::is_same_v<V, double>, "float64 results are computed in float64");
    return x;
  }
};
struct RoundBool {
  template <class V>
  MORVEX_LANES static V apply(V x) {
    return scalar::to_bool(scalar::lane_arithmetic<V>(), x);
  }
};

// ---- operand forms ------------------------------------------------------------------
// One uniform (a float64 slot), a tile of float64 lanes or a tile of float32 lanes.
enum class Form : std::uint8_t { Uniform, Lanes64, Lanes32 };

// Reads an operand as values of type V: a uniform is read once, when the reader is made;
// float32 lanes read as float64 are widened exactly. (A uniform read as float32, and
// float64 lanes never are, hold float32 values: the program builder sees to that.)
template <Form F, class V>
struct Reader;
template <class V>
struct Reader<Form::Uniform, V> {
  V value;
  MORVEX_LANES explicit Reader(const void* p) : value(static_cast<V>(*static_cast<const double*>(p))) {}
  MORVEX_LANES V operator[](std::size_t) const { return value; }
  MORVEX_LANES bool is_nan(std::size_t) const { return value != value; }
};
template <>
struct Reader<Form::Lanes64, double> {
  const double* p;
  MORVEX_LANES explicit Reader(const void* q) : p(static_cast<const double*>(q)) {}
  MORVEX_LANES double operator[](std::size_t j) const { return p[j]; }
  MORVEX_LANES bool is_nan(std::size_t j) const { return p[j] != p[j]; }
};
template <class V>
struct Reader<Form::Lanes32, V> {
  const float* p;
  MORVEX_LANES explicit Reader(const void* q) : p(static_cast<const float*>(q)) {}
  MORVEX_LANES V operator[](std::size_t j) const { return static_cast<V>(p[j]); }
  MORVEX_LANES bool is_nan(std::size_t j) const { return p[j] != p[j]; }
};

// The value type a condition is tested in: its own lanes' type.
template <Form F>
using NaturalType = std::conditional_t<F == Form::Lanes32, float, double>;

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
  template <class V>
  MORVEX_LANES V operator()(V a, V b) const {
    return scalar::lane_arithmetic<V>().add(a, b);
  }
};
struct SubOp {
  static constexpr bool kNanWatch = false;
  MORVEX_LANES explicit SubOp(const BinaryState&) {}
  template <class V>
  MORVEX_LANES V operator()(V a, V b) const {
    return scalar::apply(scalar::lane_arithmetic<V>(), scalar::binary::Sub{}, a, b);
  }
};
struct MulOp {
  static constexpr bool kNanWatch = true;
  MORVEX_LANES explicit MulOp(const BinaryState&) {}
  template <class V>
  MORVEX_LANES V operator()(V a, V b) const {
    return scalar::lane_arithmetic<V>().mul(a, b);
  }
};
struct DivOp {
  static constexpr bool kNanWatch = false;
  MORVEX_LANES explicit DivOp(const BinaryState&) {}
  template <class V>
  MORVEX_LANES V operator()(V a, V b) const {
    return scalar::apply(scalar::lane_arithmetic<V>(), scalar::binary::Div{}, a, b);
  }
};
template <TensorComparison K>
struct CompareOp {
  static constexpr bool kNanWatch = false;
  MORVEX_LANES explicit CompareOp(const BinaryState&) {}
  template <class V>
  MORVEX_LANES V operator()(V a, V b) const {
    return scalar::apply(scalar::lane_arithmetic<V>(), scalar::FixedCompare<K>{}, a, b);
  }
};
struct BinaryMathOp {
  static constexpr bool kNanWatch = false;
  scalar::binary::Math op;
  MORVEX_LANES explicit BinaryMathOp(const BinaryState& state) : op{state.math} {}
  MORVEX_LANES double operator()(double a, double b) const { return scalar::apply(kLanes, op, a, b); }
};

// Whether some lane has NaN in both operands (a uniform counts with its one value in
// every lane). Masks are as wide as the lanes, so the scan vectorises.
template <Form L, Form R, class V>
MORVEX_LANES bool both_nan_somewhere(Reader<L, V> a, Reader<R, V> b, std::size_t len) {
  if constexpr (L == Form::Uniform && R == Form::Uniform) {
    return len > 0 && a.is_nan(0) && b.is_nan(0);
  } else {
    if constexpr (L == Form::Uniform) {
      if (!a.is_nan(0)) return false;
    }
    if constexpr (R == Form::Uniform) {
      if (!b.is_nan(0)) return false;
    }
    using Mask = std::conditional_t<std::is_same_v<V, float>, std::uint32_t, std::uint64_t>;
    Mask both = 0;
    for (std::size_t j = 0; j < len; ++j) both |= a.is_nan(j) && b.is_nan(j) ? ~Mask{0} : 0;
    return both != 0;
  }
}

// out[j] = round(op(a[j], b[j])) in arithmetic V, stored as O; returns whether the run
// must fall back. For the additions and multiplications the result lanes are watched for
// NaN in the same pass (two NaN operands imply a NaN result before rounding; a bool result
// hides it, so there the operands are always scanned), and only then are the operands
// scanned.
template <class Round, class Op, Form L, Form R, class V, class O>
MORVEX_LANES bool binary_lanes(const BinaryState& state, void* __restrict out_lanes, const void* a,
                               const void* b, std::size_t len) {
  O* __restrict out = static_cast<O*>(out_lanes);
  const Op op(state);
  const Reader<L, V> lhs(a);
  const Reader<R, V> rhs(b);
  constexpr bool kWatchResult = Op::kNanWatch && !std::is_same_v<Round, RoundBool>;
  using Mask = std::conditional_t<std::is_same_v<V, float>, std::uint32_t, std::uint64_t>;
  Mask nan_lanes = 0;
  if constexpr (L == Form::Uniform && R == Form::Uniform) {
    const V value = Round::apply(op(lhs[0], rhs[0]));
    for (std::size_t j = 0; j < len; ++j) out[j] = scalar::lane_stored<O>(value);
    if constexpr (kWatchResult) nan_lanes = value != value ? 1 : 0;
  } else {
    for (std::size_t j = 0; j < len; ++j) {
      const V value = Round::apply(op(lhs[j], rhs[j]));
      out[j] = scalar::lane_stored<O>(value);
      if constexpr (kWatchResult) nan_lanes |= value != value ? ~Mask{0} : 0;
    }
  }
  if constexpr (!Op::kNanWatch) {
    return false;
  } else {
    if (kWatchResult && nan_lanes == 0) return false;
    return both_nan_somewhere(lhs, rhs, len);
  }
}

// The same for one uniform of each operand into a uniform slot (the prologue and folding):
// the value, and whether the run must fall back.
template <class Round, class Op>
double uniform_binary(const BinaryState& state, double a, double b, bool& fallback) {
  if constexpr (Op::kNanWatch) fallback = fallback || (a != a && b != b);
  return Round::apply(Op(state)(a, b));
}

// ---- unary operations (computed in float64) -------------------------------------------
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

template <class Round, class Op, Form S, class O>
MORVEX_LANES void unary_lanes(const UnaryState& state, void* __restrict out_lanes, const void* x,
                              std::size_t len) {
  O* __restrict out = static_cast<O*>(out_lanes);
  const Op op(state);
  const Reader<S, double> source(x);
  if constexpr (S == Form::Uniform) {
    const O value = scalar::lane_stored<O>(Round::apply(op(source[0])));
    for (std::size_t j = 0; j < len; ++j) out[j] = value;
  } else {
    for (std::size_t j = 0; j < len; ++j) out[j] = scalar::lane_stored<O>(Round::apply(op(source[j])));
  }
}

template <class Round, class Op>
double uniform_unary(const UnaryState& state, double x) {
  return Round::apply(Op(state)(x));
}

// A math kind with a vector kernel (vector_math) over a tile of lanes: the kernel over the
// whole tile (float32 lanes widened first), then the rounding. The same bits as
// `UnaryMathOp`, which serves uniforms. (GCC takes the widened block, written up to a
// length it cannot bound, for maybe unwritten.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class Round, class E, class O>
void vector_math_lanes(const UnaryState& state, void* out_lanes, const void* x, std::size_t len) {
  O* out = static_cast<O*>(out_lanes);
  if constexpr (std::is_same_v<E, double> && std::is_same_v<O, double>) {
    state.batch(static_cast<const double*>(x), out, len);
    if constexpr (!std::is_same_v<Round, RoundF64>) {
      for (std::size_t j = 0; j < len; ++j) out[j] = Round::apply(out[j]);
    }
  } else {
    alignas(64) double wide[kTileLanes];
    const E* source = static_cast<const E*>(x);
    for (std::size_t j = 0; j < len; ++j) wide[j] = static_cast<double>(source[j]);
    state.batch(wide, wide, len);
    for (std::size_t j = 0; j < len; ++j) out[j] = scalar::lane_stored<O>(Round::apply(wide[j]));
  }
}
#pragma GCC diagnostic pop

// ---- selection, loads and output conversion -----------------------------------------
// The on_false lane where the condition is 0, else on_true's, in arithmetic V (float32
// only when the condition's lanes are float32 and the branches are written as float32),
// stored as O.
template <Form C, Form T, Form F, class O>
MORVEX_LANES void select_lanes(void* __restrict out_lanes, const void* c, const void* t, const void* f,
                               std::size_t len) {
  using V = std::conditional_t<C == Form::Lanes32 && std::is_same_v<O, float>, float, double>;
  O* __restrict out = static_cast<O*>(out_lanes);
  const Reader<C, V> condition(c);
  const Reader<T, V> on_true(t);
  const Reader<F, V> on_false(f);
  for (std::size_t j = 0; j < len; ++j) {
    const O chosen = scalar::lane_stored<O>(
        scalar::select(scalar::lane_arithmetic<V>(), condition[j], on_true[j], on_false[j]));
    if constexpr (std::is_same_v<O, float>) {
      out[j] = quieted(chosen);
    } else {
      out[j] = chosen;
    }
  }
}

// A stored element of type E as a lane of type O (bool: 1 for a nonzero byte; float32
// read through float64); exact: the program builder loads float32 and bool elements into
// float32 lanes and float64 ones into float64 lanes.
template <class O, class E>
MORVEX_LANES O lane_of(E element) {
  if constexpr (std::is_same_v<E, float> && std::is_same_v<O, float>) {
    return quieted(element);
  } else {
    return static_cast<O>(read_f64(element));
  }
}

template <class E, class O>
MORVEX_LANES void load_lanes(O* __restrict out, const E* __restrict source, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) out[j] = lane_of<O>(source[j]);
}

// Lanes of type L converted to stored elements of a result: float32 rounded to nearest,
// bool as value != 0 (NaN included), float32 lanes as `quieted`.
template <class E, class L>
MORVEX_LANES void narrow_lanes(E* __restrict out, const L* __restrict lanes, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) {
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      out[j] = lanes[j] != 0 ? 1 : 0;
    } else if constexpr (std::is_same_v<E, float> && std::is_same_v<L, float>) {
      out[j] = quieted(lanes[j]);
    } else {
      out[j] = scalar::lane_stored<E>(lanes[j]);
    }
  }
}

// ---- entry points of the variants -----------------------------------------------------
using UniformBinary = double (*)(const BinaryState&, double, double, bool&);
using UniformUnary = double (*)(const UnaryState&, double);

using BinaryLanes = bool (*)(const BinaryState&, void*, const void*, const void*, std::size_t);
using UnaryLanes = void (*)(const UnaryState&, void*, const void*, std::size_t);
using SelectLanes = void (*)(void*, const void*, const void*, const void*, std::size_t);

// A step resolved for one tile: its lane loop with the addresses of its operands and of
// its target, which stay valid while the frame, the inputs' storages and the tile do. A
// loop that runs the same tile through many iterations resolves its steps once and then
// calls the lane loops directly. `Whole`: the step runs through its `Run`.
struct BoundStep {
  enum class Kind : std::uint8_t { Binary, Unary, Select, Whole };
  Kind kind = Kind::Whole;
  BinaryLanes binary = nullptr;
  UnaryLanes unary = nullptr;
  SelectLanes select = nullptr;
  const BinaryState* binary_state = nullptr;
  const UnaryState* unary_state = nullptr;
  const void* in[3] = {nullptr, nullptr, nullptr};
  void* out = nullptr;
  const Step* step = nullptr;
};

// ---- chunks: every iteration of a counted loop on a few lanes at a time ---------------
// A counted loop over a small carry runs all its iterations on one chunk of lanes before
// the next chunk (chunk_loop.cpp): the body's values stay in a few cache lines, and the
// common arithmetic steps run inline, without a call, on a fixed number of lanes.

// Lanes of a chunk: four AVX2 vectors of float64, two of float32.
inline constexpr std::size_t kChunkLanes = 16;

// The arithmetic steps a chunk loop runs inline.
enum class ChunkArith : std::uint8_t { Add, Sub, Mul, Div };
// Inline cases: 1 + 6 * operation + 3 * (float32 arithmetic) + operand forms (0: lanes
// and lanes, 1: lanes and a uniform, 2: a uniform and lanes); 0 calls the lane loop.
inline constexpr std::uint8_t kChunkCases = 24;

// The case of an addition, subtraction, multiplication or division in float64 (float64
// lanes, rounded as float64) or in float32 (float32 lanes, rounded as float32) with the
// given operand forms: 0 (the lane loop) for two uniforms or lanes of another type.
constexpr std::uint8_t chunk_case(ChunkArith op, bool float32, Form lhs, Form rhs) {
  const Form lanes = float32 ? Form::Lanes32 : Form::Lanes64;
  int forms = -1;
  if (lhs == lanes && rhs == lanes) forms = 0;
  if (lhs == lanes && rhs == Form::Uniform) forms = 1;
  if (lhs == Form::Uniform && rhs == lanes) forms = 2;
  if (forms < 0) return 0;
  return static_cast<std::uint8_t>(1 + 6 * static_cast<int>(op) + (float32 ? 3 : 0) + forms);
}

// A step as the chunk loop runs it: its lane loop and state (`lanes`, addresses unset),
// its operands and target as its instruction names them, whether it computes the
// program's result (`root`: the body's last step, writing the output register) and its
// inline case (`chunk_case`, 0 for none).
struct ChunkStep {
  BoundStep lanes;
  Source in[3] = {Source::uniform(0), Source::uniform(0), Source::uniform(0)};
  std::uint8_t arity = 0;
  std::uint8_t inline_case = 0;
  bool root = false;
  Target out = Target::uniform(0);
};

// Vectors of 32 bytes in which the inline cases work (one AVX2 register; two SSE ones in
// the portable variant): every lane meets the same IEEE operation as in `binary_lanes`.
template <class V>
struct ChunkTypes;
template <>
struct ChunkTypes<double> {
  typedef double Vector __attribute__((vector_size(32)));
  typedef std::int64_t Mask __attribute__((vector_size(32)));
};
template <>
struct ChunkTypes<float> {
  typedef float Vector __attribute__((vector_size(32)));
  typedef std::int32_t Mask __attribute__((vector_size(32)));
};
template <class V>
using ChunkVector = typename ChunkTypes<V>::Vector;
template <class V>
using ChunkMask = typename ChunkTypes<V>::Mask;
template <class V>
inline constexpr std::size_t kChunkVectors = kChunkLanes * sizeof(V) / 32;

// The NaN watch of the inline steps: all bits set in some lane of some vector where an
// inline addition or multiplication made a NaN (a NaN result is where NaN operands can
// meet); float32 masks are kept as float64 ones of the same bits.
using ChunkNans = ChunkMask<double>;

// Vector `k` of a chunk operand into `v`: lanes, or a uniform in every lane. (Written
// through a reference: a vector return value would change the portable variant's ABI.)
template <Form F, class V>
MORVEX_LANES void load_chunk_vector(ChunkVector<V>& v, const void* p, std::size_t k) {
  if constexpr (F == Form::Uniform) {
    const V value = static_cast<V>(*static_cast<const double*>(p));
    [&]<std::size_t... I>(std::index_sequence<I...>) MORVEX_LANES_LAMBDA {
      v = ChunkVector<V>{((void)I, value)...};
    }(std::make_index_sequence<32 / sizeof(V)>{});
  } else {
    __builtin_memcpy(&v, static_cast<const V*>(p) + k * (32 / sizeof(V)), sizeof v);
  }
}

// The result of the last inline step, kept in registers: a step that reads it takes it
// from there instead of from the lanes just stored, which would wait for the store.
struct ChunkLast {
  ChunkVector<double> f64[kChunkVectors<double>];
  ChunkVector<float> f32[kChunkVectors<float>];
};
// Vector K of the last result of lane type V.
template <class V, std::size_t K>
MORVEX_LANES ChunkVector<V>& last_vector(ChunkLast& last) {
  if constexpr (std::is_same_v<V, float>) {
    return last.f32[K];
  } else {
    return last.f64[K];
  }
}

// Which operands of an inline step are the last inline step's result (`ChunkLast`).
enum ChunkLastOperands : std::uint8_t { kLastNone = 0, kLastLhs = 1, kLastRhs = 2, kLastBoth = 3 };

// Inline case `Case` (1 .. kChunkCases) on the addresses of `step`, its operands marked
// in `Last` taken from `last`: out = op(a, b) lane by lane, the IEEE operation of
// `binary_lanes` (whose rounding is none here: float64 in float64, float32 in float32),
// the result also left in `last`. With `Watch`, the NaN results of additions and
// multiplications are marked in `nans`.
template <std::uint8_t Case, std::uint8_t Last, bool Watch>
MORVEX_LANES void chunk_arithmetic(const BoundStep& step, ChunkNans& nans, ChunkLast& last) {
  static_assert(Case > 0 && Case <= kChunkCases);
  constexpr int kIndex = Case - 1;
  constexpr ChunkArith kOp = static_cast<ChunkArith>(kIndex / 6);
  constexpr bool kFloat32 = kIndex % 6 >= 3;
  constexpr int kForms = kIndex % 3;
  using V = std::conditional_t<kFloat32, float, double>;
  constexpr Form kLanes = kFloat32 ? Form::Lanes32 : Form::Lanes64;
  constexpr Form L = kForms == 2 ? Form::Uniform : kLanes;
  constexpr Form R = kForms == 1 ? Form::Uniform : kLanes;
  constexpr bool kLhsLast = (Last & kLastLhs) != 0 && L != Form::Uniform;
  constexpr bool kRhsLast = (Last & kLastRhs) != 0 && R != Form::Uniform;
  constexpr bool kWatched = Watch && (kOp == ChunkArith::Add || kOp == ChunkArith::Mul);
  // The addresses, read once: the stores below could otherwise be taken to change them.
  const void* const lhs = step.in[0];
  const void* const rhs = step.in[1];
  V* const out = static_cast<V*>(step.out);
  ChunkVector<V> a, b;
  if constexpr (L == Form::Uniform) load_chunk_vector<L, V>(a, lhs, 0);
  if constexpr (R == Form::Uniform) load_chunk_vector<R, V>(b, rhs, 0);
  ChunkMask<V> nan_lanes{};
  // Vector by vector, each index a constant, so that `last` stays in registers.
  [&]<std::size_t... K>(std::index_sequence<K...>) MORVEX_LANES_LAMBDA {
    const auto one = [&]<std::size_t k>(std::integral_constant<std::size_t, k>) MORVEX_LANES_LAMBDA {
      if constexpr (kLhsLast) a = last_vector<V, k>(last);
      if constexpr (kRhsLast) b = last_vector<V, k>(last);
      if constexpr (L != Form::Uniform && !kLhsLast) load_chunk_vector<L, V>(a, lhs, k);
      if constexpr (R != Form::Uniform && !kRhsLast) load_chunk_vector<R, V>(b, rhs, k);
      ChunkVector<V> value;
      if constexpr (kOp == ChunkArith::Add) value = a + b;
      if constexpr (kOp == ChunkArith::Sub) value = a - b;
      if constexpr (kOp == ChunkArith::Mul) value = a * b;
      if constexpr (kOp == ChunkArith::Div) value = a / b;
      __builtin_memcpy(out + k * (32 / sizeof(V)), &value, sizeof value);
      last_vector<V, k>(last) = value;
      if constexpr (kWatched) nan_lanes |= value != value;
    };
    (one(std::integral_constant<std::size_t, K>{}), ...);
  }(std::make_index_sequence<kChunkVectors<V>>{});
  if constexpr (kWatched) {
    ChunkNans wide;
    __builtin_memcpy(&wide, &nan_lanes, sizeof wide);
    nans |= wide;
  }
}

// The lanes at `lanes` (of type V) as the last result, before an iteration whose first
// step reads them from there.
template <class V>
MORVEX_LANES void load_last(ChunkLast& last, const void* lanes) {
  [&]<std::size_t... K>(std::index_sequence<K...>) MORVEX_LANES_LAMBDA {
    constexpr Form kLanes = std::is_same_v<V, float> ? Form::Lanes32 : Form::Lanes64;
    (load_chunk_vector<kLanes, V>(last_vector<V, K>(last), lanes, K), ...);
  }(std::make_index_sequence<kChunkVectors<V>>{});
}

template <class E, class O>
using LoadLanes = void (*)(O*, const E*, std::size_t);
template <class E, class L>
using NarrowLanes = void (*)(E*, const L*, std::size_t);

// Each loop is instantiated once for the portable target and once for AVX2.
template <class Round, class Op, Form L, Form R, class V, class O>
bool binary_portable(const BinaryState& s, void* out, const void* a, const void* b, std::size_t len) {
  return binary_lanes<Round, Op, L, R, V, O>(s, out, a, b, len);
}
template <class Round, class Op, Form S, class O>
void unary_portable(const UnaryState& s, void* out, const void* x, std::size_t len) {
  unary_lanes<Round, Op, S, O>(s, out, x, len);
}
template <Form C, Form T, Form F, class O>
void select_portable(void* out, const void* c, const void* t, const void* f, std::size_t len) {
  select_lanes<C, T, F, O>(out, c, t, f, len);
}
template <class E, class O>
void load_portable(O* out, const E* source, std::size_t len) {
  load_lanes(out, source, len);
}
template <class E, class L>
void narrow_portable(E* out, const L* lanes, std::size_t len) {
  narrow_lanes(out, lanes, len);
}

#if MORVEX_FUSION_X86
template <class Round, class Op, Form L, Form R, class V, class O>
__attribute__((target("avx2"))) bool binary_avx2(const BinaryState& s, void* out, const void* a,
                                                 const void* b, std::size_t len) {
  return binary_lanes<Round, Op, L, R, V, O>(s, out, a, b, len);
}
template <class Round, class Op, Form S, class O>
__attribute__((target("avx2"))) void unary_avx2(const UnaryState& s, void* out, const void* x,
                                                std::size_t len) {
  unary_lanes<Round, Op, S, O>(s, out, x, len);
}
template <Form C, Form T, Form F, class O>
__attribute__((target("avx2"))) void select_avx2(void* out, const void* c, const void* t, const void* f,
                                                 std::size_t len) {
  select_lanes<C, T, F, O>(out, c, t, f, len);
}
template <class E, class O>
__attribute__((target("avx2"))) void load_avx2(O* out, const E* source, std::size_t len) {
  load_lanes(out, source, len);
}
template <class E, class L>
__attribute__((target("avx2"))) void narrow_avx2(E* out, const L* lanes, std::size_t len) {
  narrow_lanes(out, lanes, len);
}
#endif

template <class Round, class Op, Form L, Form R, class V, class O>
BinaryLanes binary_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &binary_avx2<Round, Op, L, R, V, O>;
#endif
  (void)isa;
  return &binary_portable<Round, Op, L, R, V, O>;
}
template <class Round, class Op, Form S, class O>
UnaryLanes unary_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &unary_avx2<Round, Op, S, O>;
#endif
  (void)isa;
  return &unary_portable<Round, Op, S, O>;
}
template <Form C, Form T, Form F, class O>
SelectLanes select_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &select_avx2<C, T, F, O>;
#endif
  (void)isa;
  return &select_portable<C, T, F, O>;
}
template <class E, class O>
LoadLanes<E, O> load_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &load_avx2<E, O>;
#endif
  (void)isa;
  return &load_portable<E, O>;
}
template <class E, class L>
NarrowLanes<E, L> narrow_variant(Isa isa) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return &narrow_avx2<E, L>;
#endif
  (void)isa;
  return &narrow_portable<E, L>;
}

}  // namespace morvex::fusion::kernels
