// The lane loops: readers of the lane kinds, the store step, and the unary, binary and
// select loops with their instruction-set variants, plus the sequential sum.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "support/interrupt.hpp"
#include "support/overloaded.hpp"
#include "support/parallel.hpp"
#include "tensor_ir/eager/lanes.hpp"
#include "tensor_ir/host_storage/in_order_sum.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define MORVEX_EAGER_X86 1
#else
#define MORVEX_EAGER_X86 0
#endif

// Inlined into each instruction-set wrapper, so the loop body is compiled for the
// wrapper's target.
#define MORVEX_LANE_LOOP [[gnu::always_inline]] inline

namespace morvex::eager {

Lanes lanes_of(const HostTensorStorage& storage) {
  return storage.visit(Overloaded{
      [](std::span<const double> values) -> Lanes { return lanes::F64{values}; },
      [](std::span<const float> values) -> Lanes { return lanes::F32{values}; },
      [](std::span<const std::uint8_t> values) -> Lanes { return lanes::Bool{values}; },
  });
}

double lane_at(const Lanes& lanes, std::size_t i) {
  return std::visit(Overloaded{
                        [](const lanes::Scalar& s) { return s.value; },
                        [i](const OneOf<lanes::F64, lanes::F32, lanes::Bool> auto& slice) {
                          MORVEX_ASSERT(i < slice.values.size(), "eager lane read past the end of its slice");
                          return read_f64(slice.values[i]);
                        },
                    },
                    lanes);
}

namespace {

using scalar::kLaneF64;

// ---- the store step -------------------------------------------------------------------
// Results are stored by `scalar::lane_stored`: float64 kept, rounded to float32, or 1 for
// every value unequal to 0 (NaN included); lanes compute in `scalar::lane_arithmetic`.

// fn(std::type_identity<E>{}) with E the element type of `output`; its vector becomes the
// storage.
template <class Fn>
HostTensorStorage with_element(TensorDType output, Fn&& fn) {
  switch (output) {
    case TensorDType::F64: return HostTensorStorage::of(fn(std::type_identity<double>{}));
    case TensorDType::F32: return HostTensorStorage::of(fn(std::type_identity<float>{}));
    case TensorDType::Bool: return HostTensorStorage::of(fn(std::type_identity<std::uint8_t>{}));
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// ---- readers: lane i as float64 ---------------------------------------------------------
// `from(offset)` is the reader of the lanes from `offset` on.
template <class T>
struct SliceRead {
  const T* p;
  MORVEX_LANE_LOOP double operator()(std::size_t i) const { return read_f64(p[i]); }
  SliceRead from(std::size_t offset) const { return {p + offset}; }
};
struct ScalarRead {
  double value;
  MORVEX_LANE_LOOP double operator()(std::size_t) const { return value; }
  ScalarRead from(std::size_t) const { return *this; }
};
// float32 lanes read as float32, for the loops that compute in float32.
struct F32Read {
  const float* p;
  MORVEX_LANE_LOOP float operator()(std::size_t i) const { return p[i]; }
  F32Read from(std::size_t offset) const { return {p + offset}; }
};
struct F32ScalarRead {
  float value;
  MORVEX_LANE_LOOP float operator()(std::size_t) const { return value; }
  F32ScalarRead from(std::size_t) const { return *this; }
};
struct IndexedRead {
  const Lanes* lanes;
  std::size_t base = 0;
  double operator()(std::size_t i) const { return lane_at(*lanes, base + i); }
  IndexedRead from(std::size_t offset) const { return {lanes, base + offset}; }
};

// The lanes a loop reads, as float64 slices where they are float32 slices: those are
// widened into `buffer` first, in the loop's own variant. A loop that widens float32
// lanes as it reads them and tests them for NaN (the rule of additions and
// multiplications) does not vectorise.
template <class R>
MORVEX_LANE_LOOP R widened(R reader, std::size_t, double*) {
  return reader;
}
MORVEX_LANE_LOOP SliceRead<double> widened(SliceRead<float> reader, std::size_t n, double* __restrict buffer) {
  for (std::size_t j = 0; j < n; ++j) buffer[j] = read_f64(reader.p[j]);
  return {buffer};
}

// A vector of `n` elements filled block by block straight in its storage. A freed value's
// block of a fitting size (host_blocks) is taken as it is and overwritten; otherwise the
// vector is allocated once, at its size, and grows by one block of at most `kBlockLanes` elements
// at a time, which `block(elements, offset, len)` then writes (lanes offset .. offset +
// len - 1) while the block is still in the first-level cache. (A vector cannot grow
// without giving its new elements a value; the block's zeros are written there too, so
// no line of the result travels to memory before its values are in it, and no page is
// cleared by a pass of its own.)
//
// Large vectors are sized first and their blocks spread over threads in ranges of at
// least `kParallelLanes` lanes; every lane's value depends on that lane alone, so the
// split changes no bit. `block` must then be callable from several threads at once.
// (Measured: an addition of 2^16 float64 lanes is no faster split, the sizing of the
// vector staying on one thread.)
constexpr std::size_t kBlockLanes = 1024;
constexpr std::size_t kParallelLanes = std::size_t{1} << 16;

template <class E>
constexpr TensorDType dtype_of_element() {
  if constexpr (std::is_same_v<E, double>) {
    return TensorDType::F64;
  } else if constexpr (std::is_same_v<E, float>) {
    return TensorDType::F32;
  } else {
    return TensorDType::Bool;
  }
}

// The lanes from `out` up to the next cache-line boundary (none when `out` lies on one),
// at most `n`. A vector store that straddles two lines costs two, and the C library
// places blocks 16 bytes past a boundary: a loop whose stores all straddle (half of
// them, for 256-bit vectors) takes a fifth to a quarter longer over lanes that stay in
// the second-level cache, so a short first block brings the others' stores to line
// boundaries (loads straddle at less cost). Only loops of a few instructions per vector
// take that head: over lanes that stream from memory the float64 tanh kernel ran half
// again as long with its loads on line boundaries as with loads 16 bytes past them
// (measured from 2^20 lanes on), so the loops of the vector math kernels and of the C
// library keep their blocks where they fall.
constexpr std::size_t kLineBytes = 64;
template <class E>
std::size_t lanes_to_line(const E* out, std::size_t n) {
  const std::size_t past = reinterpret_cast<std::uintptr_t>(out) % kLineBytes;
  if (past == 0 || past % sizeof(E) != 0) return 0;
  return std::min((kLineBytes - past) / sizeof(E), n);
}

// The blocks of `n` elements at `out`, written in place, spread over threads as above;
// with `kLineStart`, each range starts with the lanes up to a line boundary.
template <class E, bool kLineStart = true, class Block>
void blocks_into(E* out, std::size_t n, Block&& block) {
  parallel::for_ranges(n, kParallelLanes, [&](std::size_t begin, std::size_t end) {
    const std::size_t head = kLineStart ? lanes_to_line(out + begin, end - begin) : 0;
    if (head != 0) block(out + begin, begin, head);
    for (std::size_t offset = begin + head; offset < end; offset += kBlockLanes) {
      // Every 64th block (65536 lanes) looks for a stop request.
      interrupt::check_every<16>(offset - begin - head);
      block(out + offset, offset, std::min(kBlockLanes, end - offset));
    }
  });
}

template <class E, bool kLineStart = true, class Block>
std::vector<E> blockwise(std::size_t n, Block&& block) {
  // A freed value's block, when one fits, needs no zeros: every lane is written below
  // before the vector leaves, and a failure midway drops it unseen. A loop split over
  // threads takes a new vector when none fits.
  std::vector<E> out = host_blocks::take_for_overwrite<E>(n);
  const bool reused = out.size() == n && n != 0;
  if (reused || parallel::would_split(n, kParallelLanes)) {
    if (!reused) out = allocate_values<E>(n, dtype_of_element<E>());
    blocks_into<E, kLineStart>(out.data(), n, block);
    return out;
  }
  static_assert(kBlockLanes == kGrowthBlock, "the lanes of a block grow the vector together");
  // The growth looks for a stop request every 65536 lanes.
  return grown_values<E>(n, dtype_of_element<E>(), block);
}

// Where a loop's lanes go: a new vector (`into` null), or the `n` elements at `into`,
// written in place (and then the vector returned is empty).
template <class E, bool kLineStart = true, class Block>
std::vector<E> write_blocks(E* into, std::size_t n, Block&& block) {
  if (into == nullptr) return blockwise<E, kLineStart>(n, block);
  blocks_into<E, kLineStart>(into, n, block);
  return {};
}

// The reader of a lane view whose slice (if any) holds at least the lanes read.
template <class Fn>
decltype(auto) with_reader(const Lanes& lanes, Fn&& fn) {
  return std::visit(Overloaded{
                        [&](const lanes::F64& s) { return fn(SliceRead<double>{s.values.data()}); },
                        [&](const lanes::F32& s) { return fn(SliceRead<float>{s.values.data()}); },
                        [&](const lanes::Bool& s) { return fn(SliceRead<std::uint8_t>{s.values.data()}); },
                        [&](const lanes::Scalar& s) { return fn(ScalarRead{s.value}); },
                    },
                    lanes);
}

std::size_t slice_length(const Lanes& lanes, std::size_t count) {
  return std::visit(Overloaded{
                        [count](const lanes::Scalar&) { return count; },
                        [](const OneOf<lanes::F64, lanes::F32, lanes::Bool> auto& slice) {
                          return slice.values.size();
                        },
                    },
                    lanes);
}

// ---- the loops ---------------------------------------------------------------------------

// The element functions of the one-operand loops: the scalar operations over the float64
// lane arithmetic, each with what it needs computed once per loop (a cast is the value
// itself; the store step converts it).
struct CastLane {
  MORVEX_LANE_LOOP double operator()(double x) const { return x; }
};
struct MathLane {
  scalar::unary::Math op;
  MORVEX_LANE_LOOP double operator()(double x) const { return scalar::apply(kLaneF64, op, x); }
};
struct PowiLane {
  scalar::unary::Powi op;
  MORVEX_LANE_LOOP double operator()(double x) const { return scalar::apply(kLaneF64, op, x); }
};
struct SqrtDerivativeLane {
  scalar::SqrtDerivativeFactors factors;
  MORVEX_LANE_LOOP double operator()(double x) const { return scalar::sqrt_derivative(kLaneF64, factors, x); }
};

// Operations whose loop calls the C library per lane gain nothing from wider vectors and
// exist only in the portable variant.
template <class Op>
constexpr bool kVectorLoop = true;
template <BinaryMathKind K>
constexpr bool kVectorLoop<scalar::FixedBinaryMath<K>> = false;
template <>
constexpr bool kVectorLoop<MathLane> = false;
template <>
constexpr bool kVectorLoop<SqrtDerivativeLane> = false;

// Operations whose value of two float32 numbers, computed in float32, is the float64
// value rounded once to float32: the IEEE addition, subtraction, multiplication and
// division (a float64 result of float32 operands rounds to float32 without a second
// rounding error, as float64 has more than twice float32's precision plus two bits;
// NaN operands keep their payloads either way), the NaN rule's selection among the
// operands, and the comparisons. Loops of them over float32 lanes (and float32 numbers)
// with a float32 or bool result compute in float32, which vectorises twice as wide and
// needs no widening.
template <class Op>
constexpr bool kExactInFloat32 = !std::is_same_v<Op, scalar::FixedBinaryMath<BinaryMathKind::Pow>> &&
                                 !std::is_same_v<Op, scalar::FixedBinaryMath<BinaryMathKind::Atan2>> &&
                                 !std::is_same_v<Op, scalar::FixedBinaryMath<BinaryMathKind::Fmod>>;

// Whether a number is a float32 (a NaN is not: its float64 payload may not fit).
bool is_float32(double value) { return static_cast<double>(static_cast<float>(value)) == value; }

// An addition or multiplication with one operand a number other than NaN: the bare IEEE
// operation. The NaN rule of those operations only decides which of two NaN operands the
// result carries; with one operand never NaN the instruction meets at most one NaN, and
// returns it quieted (sign and payload kept) in either operand order, which is what the
// rule gives. The loop then needs no test and no selection per lane.
template <class Op>
struct WithNumber {};
template <class Op>
constexpr bool kRuledByNan = std::is_same_v<Op, scalar::binary::Add> || std::is_same_v<Op, scalar::binary::Mul>;

// The value of one lane: the scalar operation, or the bare instruction of `WithNumber`.
template <class A, class Op>
MORVEX_LANE_LOOP scalar::Value<A> lane_value(const A& a, Op op, scalar::Value<A> x, scalar::Value<A> y) {
  return scalar::apply(a, op, x, y);
}
template <class A>
MORVEX_LANE_LOOP scalar::Value<A> lane_value(const A& a, WithNumber<scalar::binary::Add>, scalar::Value<A> x,
                                             scalar::Value<A> y) {
  return a.add(x, y);
}
template <class A>
MORVEX_LANE_LOOP scalar::Value<A> lane_value(const A& a, WithNumber<scalar::binary::Mul>, scalar::Value<A> x,
                                             scalar::Value<A> y) {
  return a.mul(x, y);
}

// out[i] = store(op(lhs(i), rhs(i))); with `Watch`, also whether some result is NaN.
// At most `kBlockLanes` lanes per call. `out` may be an operand's own lanes (a result in
// place): lane i is read before out[i] is written and no other lane is, so the loops
// declare no dependence between iterations (`ivdep`) instead of promising that `out`
// aliases nothing.
template <bool Watch, class Op, class E, class L, class R>
MORVEX_LANE_LOOP bool binary_loop(Op op, E* out, L lhs_lanes, R rhs_lanes, std::size_t n) {
  alignas(64) double wide[2][kBlockLanes];
  const auto lhs = widened(lhs_lanes, n, wide[0]);
  const auto rhs = widened(rhs_lanes, n, wide[1]);
  using V = decltype(lhs(0));
  static_assert(std::is_same_v<V, decltype(rhs(0))>, "the lanes of one loop share a value type");
  // Masks as wide as the lanes, so that the test vectorises with them.
  using Mask = std::conditional_t<std::is_same_v<V, float>, std::uint32_t, std::uint64_t>;
  Mask nan_lanes = 0;
#pragma GCC ivdep
  for (std::size_t i = 0; i < n; ++i) {
    const V value = lane_value(scalar::lane_arithmetic<V>(), op, lhs(i), rhs(i));
    out[i] = scalar::lane_stored<E>(value);
    if constexpr (Watch) nan_lanes |= value != value ? ~Mask{0} : 0;
  }
  return nan_lanes != 0;
}

// out[i] = store(f(source(i))), `out` possibly the source's own lanes, as above.
template <class E, class F, class S>
MORVEX_LANE_LOOP void unary_loop(F f, E* out, S source, std::size_t n) {
#pragma GCC ivdep
  for (std::size_t i = 0; i < n; ++i) out[i] = scalar::lane_stored<E>(f(source(i)));
}

// The same through a vector kernel of the function (vector_math), whole blocks at a time:
// float64 lanes straight from their slice, others through a block of widened lanes.
// (GCC takes the block, written up to a length it cannot bound, for maybe unwritten.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class E, class S>
void vector_math_loop(vector_math::Batch batch, E* out, S source, std::size_t n) {
  alignas(64) double lanes[kBlockLanes];
  if constexpr (std::is_same_v<S, SliceRead<double>>) {
    if constexpr (std::is_same_v<E, double>) {
      batch(source.p, out, n);
      return;
    }
    batch(source.p, lanes, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) lanes[i] = source(i);
    batch(lanes, lanes, n);
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = scalar::lane_stored<E>(lanes[i]);
}
#pragma GCC diagnostic pop

template <class E, class C, class T, class F>
MORVEX_LANE_LOOP void select_loop(E* __restrict out, C condition_lanes, T on_true_lanes, F on_false_lanes,
                                  std::size_t n) {
  alignas(64) double wide[3][kBlockLanes];
  const auto condition = widened(condition_lanes, n, wide[0]);
  const auto on_true = widened(on_true_lanes, n, wide[1]);
  const auto on_false = widened(on_false_lanes, n, wide[2]);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = scalar::lane_stored<E>(scalar::select(kLaneF64, condition(i), on_true(i), on_false(i)));
  }
}

template <bool Watch, class Op, class E, class L, class R>
bool binary_portable(Op op, E* out, L lhs, R rhs, std::size_t n) {
  return binary_loop<Watch>(op, out, lhs, rhs, n);
}
template <class E, class F, class S>
void unary_portable(F f, E* out, S source, std::size_t n) {
  unary_loop(f, out, source, n);
}
template <class E, class C, class T, class F>
void select_portable(E* out, C condition, T on_true, F on_false, std::size_t n) {
  select_loop(out, condition, on_true, on_false, n);
}
#if MORVEX_EAGER_X86
template <bool Watch, class Op, class E, class L, class R>
__attribute__((target("avx2"))) bool binary_avx2(Op op, E* out, L lhs, R rhs, std::size_t n) {
  return binary_loop<Watch>(op, out, lhs, rhs, n);
}
template <class E, class F, class S>
__attribute__((target("avx2"))) void unary_avx2(F f, E* out, S source, std::size_t n) {
  unary_loop(f, out, source, n);
}
template <class E, class C, class T, class F>
__attribute__((target("avx2"))) void select_avx2(E* out, C condition, T on_true, F on_false, std::size_t n) {
  select_loop(out, condition, on_true, on_false, n);
}
#endif

// One binary loop into a new vector of `n` elements (or into `into`), in the variant `isa`
// names.
template <bool Watch, class E, class Op, class L, class R>
std::vector<E> run_binary(Op op, L lhs, R rhs, std::size_t n, Isa isa, E* into, bool& nan_seen) {
  auto loop = &binary_portable<Watch, Op, E, L, R>;
#if MORVEX_EAGER_X86
  if constexpr (kVectorLoop<Op>) {
    if (isa >= Isa::Avx2) loop = &binary_avx2<Watch, Op, E, L, R>;
  }
#endif
  (void)isa;
  // Blocks may run on several threads; the flag only ever turns on.
  std::atomic<bool> seen{false};
  std::vector<E> out = write_blocks<E, kVectorLoop<Op>>(into, n, [&](E* out, std::size_t offset, std::size_t len) {
    if (loop(op, out, lhs.from(offset), rhs.from(offset), len)) seen.store(true, std::memory_order_relaxed);
  });
  nan_seen = seen.load(std::memory_order_relaxed);
  return out;
}

// The loop shape of two lane kinds: the pair loops, the slice-scalar and scalar-slice
// loops, and the indexed loop for every other pair.
template <bool Watch, class E, class Op>
std::vector<E> binary_shaped(Op op, const Lanes& lhs, const Lanes& rhs, std::size_t count, Isa isa, E* into,
                             bool& nan_seen) {
  auto run = [&](auto l, auto r, std::size_t n) {
    return run_binary<Watch, E>(op, l, r, n, isa, into, nan_seen);
  };
  // A slice and a number: the bare instruction where the number is not NaN.
  auto run_with_number = [&](double number, auto l, auto r, std::size_t n) {
    if constexpr (kRuledByNan<Op>) {
      if (number == number) return run_binary<Watch, E>(WithNumber<Op>{}, l, r, n, isa, into, nan_seen);
    }
    return run(l, r, n);
  };
  // A float64 result keeps the exact float64 value of float32 operands.
  constexpr bool kFloat32Loop = kExactInFloat32<Op> && !std::is_same_v<E, double>;
  return std::visit(
      Overloaded{
          [&](const lanes::F64& l, const lanes::F64& r) {
            return run(SliceRead<double>{l.values.data()}, SliceRead<double>{r.values.data()},
                       std::min(l.values.size(), r.values.size()));
          },
          [&](const lanes::F32& l, const lanes::F32& r) {
            const std::size_t n = std::min(l.values.size(), r.values.size());
            if constexpr (kFloat32Loop) return run(F32Read{l.values.data()}, F32Read{r.values.data()}, n);
            return run(SliceRead<float>{l.values.data()}, SliceRead<float>{r.values.data()}, n);
          },
          [&](const lanes::F64& l, const lanes::Scalar& r) {
            return run_with_number(r.value, SliceRead<double>{l.values.data()}, ScalarRead{r.value},
                                   l.values.size());
          },
          [&](const lanes::Scalar& l, const lanes::F64& r) {
            return run_with_number(l.value, ScalarRead{l.value}, SliceRead<double>{r.values.data()},
                                   r.values.size());
          },
          [&](const lanes::F32& l, const lanes::Scalar& r) {
            if constexpr (kFloat32Loop) {
              if (is_float32(r.value)) {
                return run_with_number(r.value, F32Read{l.values.data()}, F32ScalarRead{static_cast<float>(r.value)},
                                       l.values.size());
              }
            }
            return run_with_number(r.value, SliceRead<float>{l.values.data()}, ScalarRead{r.value}, l.values.size());
          },
          [&](const lanes::Scalar& l, const lanes::F32& r) {
            if constexpr (kFloat32Loop) {
              if (is_float32(l.value)) {
                return run_with_number(l.value, F32ScalarRead{static_cast<float>(l.value)}, F32Read{r.values.data()},
                                       r.values.size());
              }
            }
            return run_with_number(l.value, ScalarRead{l.value}, SliceRead<float>{r.values.data()}, r.values.size());
          },
          // Mixed kinds, bools and two scalars: every lane through `lane_at`.
          [&](const auto&, const auto&) { return run(IndexedRead{&lhs}, IndexedRead{&rhs}, count); },
      },
      lhs, rhs);
}

// Whether an operation has loops that watch for NaN results: the four IEEE arithmetic
// operations, for which the eager kernels look at the operands after a pass that met a
// NaN (`binary_lanes_watched`). Callers that do not ask run loops without the test (a
// compare and an or per vector); a watching loop computes the same values.
template <class Op>
constexpr bool kWatched = std::is_same_v<Op, scalar::binary::Add> || std::is_same_v<Op, scalar::binary::Sub> ||
                          std::is_same_v<Op, scalar::binary::Mul> || std::is_same_v<Op, scalar::binary::Div>;

// The binary loop of `op` into `E` elements: a new vector, or `into`; with `Watch`, one
// that sets `nan_seen` when the operation has watching loops.
template <bool Watch, class E>
std::vector<E> binary_elements(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs,
                               std::size_t count, Isa isa, E* into, bool& nan_seen) {
  return std::visit(
      [&](auto descriptor) {
        return scalar::with_fixed_kind(descriptor, [&](auto fixed) {
          return binary_shaped<Watch && kWatched<decltype(fixed)>, E>(fixed, lhs, rhs, count, isa, into, nan_seen);
        });
      },
      op);
}

template <bool Watch>
HostTensorStorage binary_storage(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs,
                                 std::size_t count, TensorDType output, Isa isa, bool& nan_seen) {
  return with_element(output, [&]<class E>(std::type_identity<E>) {
    return binary_elements<Watch, E>(op, lhs, rhs, count, isa, nullptr, nan_seen);
  });
}

// One unary loop of element function `f` into a new vector of `n` elements (or into
// `into`), in the variant `isa` names.
template <class E, class F, class S>
std::vector<E> run_unary(F f, S source, std::size_t n, Isa isa, E* into) {
  auto loop = &unary_portable<E, F, S>;
#if MORVEX_EAGER_X86
  if constexpr (kVectorLoop<F>) {
    if (isa >= Isa::Avx2) loop = &unary_avx2<E, F, S>;
  }
#endif
  (void)isa;
  return write_blocks<E, kVectorLoop<F>>(
      into, n, [&](E* out, std::size_t offset, std::size_t len) { loop(f, out, source.from(offset), len); });
}

// The unary loop of `op` into `E` elements: a new vector, or `into`.
template <class E>
std::vector<E> unary_elements(const scalar::UnaryOp& op, const Lanes& input, std::size_t count, E* into) {
  const Isa isa = best_isa();
  const auto run = [&](auto source, std::size_t n) {
    return std::visit(
        Overloaded{
            [&](scalar::unary::Math m) {
              if (const vector_math::Batch batch = vector_math::batch_of(m.kind)) {
                return write_blocks<E, false>(into, n, [&](E* out, std::size_t offset, std::size_t len) {
                  vector_math_loop(batch, out, source.from(offset), len);
                });
              }
              return run_unary<E>(MathLane{m}, source, n, isa, into);
            },
            [&](scalar::unary::Cast) { return run_unary<E>(CastLane{}, source, n, isa, into); },
            [&](scalar::unary::SqrtDerivative d) {
              return run_unary<E>(SqrtDerivativeLane{scalar::sqrt_derivative_factors(d.order)}, source, n,
                                  isa, into);
            },
            [&](scalar::unary::Powi p) { return run_unary<E>(PowiLane{p}, source, n, isa, into); },
        },
        op);
  };
  return std::visit(
      Overloaded{
          [&](const lanes::F64& s) { return run(SliceRead<double>{s.values.data()}, s.values.size()); },
          [&](const lanes::F32& s) { return run(SliceRead<float>{s.values.data()}, s.values.size()); },
          [&](const lanes::Bool& s) {
            return run(SliceRead<std::uint8_t>{s.values.data()}, s.values.size());
          },
          [&](const lanes::Scalar&) { return run(IndexedRead{&input}, count); },
      },
      input);
}

// fn(pointer) with a pointer to the elements of `out` (held by the caller alone).
template <class Fn>
void with_elements_of(HostTensorStorage& out, Fn&& fn) {
  switch (out.kind()) {
    case StorageKind::F64: fn(out.f64_mut().data()); return;
    case StorageKind::F32: fn(out.f32_mut().data()); return;
    case StorageKind::Bool: fn(out.bools_mut().data()); return;
  }
  MORVEX_UNREACHABLE("unknown storage kind");
}

bool watched(const scalar::BinaryOp& op) {
  return std::visit([](auto descriptor) { return kWatched<decltype(descriptor)>; }, op);
}

// max(x, 0) of float64 lanes as a selection: x where x > 0 or x is NaN (its bits kept),
// +0 for every other value, -0 included.
MORVEX_LANE_LOOP void relu_loop(double* out, const double* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] <= 0.0 ? 0.0 : in[i];
}
void relu_portable(double* out, const double* in, std::size_t n) { relu_loop(out, in, n); }
#if MORVEX_EAGER_X86
__attribute__((target("avx2"))) void relu_avx2(double* out, const double* in, std::size_t n) {
  relu_loop(out, in, n);
}
#endif

}  // namespace

HostTensorStorage unary_lanes(const scalar::UnaryOp& op, const Lanes& input, std::size_t count,
                              TensorDType output) {
  return with_element(output, [&]<class E>(std::type_identity<E>) {
    return unary_elements<E>(op, input, count, static_cast<E*>(nullptr));
  });
}

void unary_lanes_into(const scalar::UnaryOp& op, const Lanes& input, HostTensorStorage& out) {
  const std::size_t count = out.size();
  with_elements_of(out, [&]<class E>(E* into) { unary_elements<E>(op, input, count, into); });
}

void binary_lanes_into(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs, HostTensorStorage& out,
                       Isa isa) {
  const std::size_t count = out.size();
  bool nan_seen = false;
  with_elements_of(out,
                   [&]<class E>(E* into) { binary_elements<false, E>(op, lhs, rhs, count, isa, into, nan_seen); });
}

HostTensorStorage binary_lanes(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs, std::size_t count,
                               TensorDType output, Isa isa) {
  bool nan_seen = false;
  return binary_storage<false>(op, lhs, rhs, count, output, isa, nan_seen);
}

WatchedStorage binary_lanes_watched(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs,
                                    std::size_t count, TensorDType output, Isa isa) {
  MORVEX_ASSERT(watched(op), "only the loops of addition, subtraction, multiplication and division watch for NaN");
  bool nan_seen = false;
  HostTensorStorage storage = binary_storage<true>(op, lhs, rhs, count, output, isa, nan_seen);
  return {std::move(storage), nan_seen};
}

HostTensorStorage select_lanes(const Lanes& condition, const Lanes& on_true, const Lanes& on_false,
                               std::size_t count, TensorDType output, Isa isa) {
  return with_element(output, [&]<class E>(std::type_identity<E>) {
    const bool whole = slice_length(condition, count) >= count && slice_length(on_true, count) >= count &&
                       slice_length(on_false, count) >= count;
    if (!whole) {
      // A short slice is read lane by lane, each branch only where it is chosen, so an
      // overrun is reported exactly when a lane past the end is needed.
      std::vector<E> out;
      out.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        const bool holds = scalar::select(kLaneF64, lane_at(condition, i), 1.0, 0.0) != 0.0;
        out.push_back(scalar::lane_stored<E>(lane_at(holds ? on_true : on_false, i)));
      }
      return out;
    }
    return with_reader(condition, [&](auto c) {
      return with_reader(on_true, [&](auto t) {
        return with_reader(on_false, [&](auto f) {
          auto loop = &select_portable<E, decltype(c), decltype(t), decltype(f)>;
#if MORVEX_EAGER_X86
          if (isa >= Isa::Avx2) loop = &select_avx2<E, decltype(c), decltype(t), decltype(f)>;
#endif
          (void)isa;
          return blockwise<E>(count, [&](E* out, std::size_t offset, std::size_t len) {
            loop(out, c.from(offset), t.from(offset), f.from(offset), len);
          });
        });
      });
    });
  });
}

HostTensorStorage store(std::vector<double> values, TensorDType output) {
  if (output == TensorDType::F64) return HostTensorStorage::of(std::move(values));
  return with_element(output, [&]<class E>(std::type_identity<E>) {
    return blockwise<E>(values.size(), [&](E* out, std::size_t offset, std::size_t len) {
      for (std::size_t j = 0; j < len; ++j) out[j] = scalar::lane_stored<E>(values[offset + j]);
    });
  });
}

double sum_lanes(const Lanes& input, std::size_t count) {
  return std::visit(
      Overloaded{
          [](const OneOf<lanes::F64, lanes::F32, lanes::Bool> auto& s) { return sum_in_order(s.values); },
          [&](const lanes::Scalar& s) {
            double sum = -0.0;
            for (std::size_t i = 0; i < count; ++i) {
              sum = scalar::apply(kLaneF64, scalar::binary::Add{}, sum, s.value);
            }
            return sum;
          },
      },
      input);
}

HostTensorStorage relu_f64_lanes(std::span<const double> input, Isa isa) {
  auto loop = &relu_portable;
#if MORVEX_EAGER_X86
  if (isa >= Isa::Avx2) loop = &relu_avx2;
#endif
  (void)isa;
  return HostTensorStorage::of(blockwise<double>(input.size(), [&](double* out, std::size_t offset, std::size_t len) {
    loop(out, input.data() + offset, len);
  }));
}

}  // namespace morvex::eager
