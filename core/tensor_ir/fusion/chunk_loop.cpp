// Counted loops over a small carry, chunk by chunk: the layout of a chunk's lanes, the
// binding of the body's steps to them, and the loop over the iterations.

#include "chunk_loop.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "support/interrupt.hpp"
#include "tensor_ir/fusion/joined_steps.hpp"
#include "tensor_ir/fusion/step_kernels.hpp"

namespace morvex::fusion {
namespace {

using kernels::BoundStep;
using kernels::ChunkNans;
using kernels::ChunkStep;
constexpr std::size_t kLanes = kernels::kChunkLanes;

// The room of a run, on the stack: body steps, chunk buffers of each lane type and inputs
// read in place other than the carry. Bodies that need more run tile by tile.
constexpr std::size_t kMaxSteps = 48;
constexpr std::size_t kMaxBuffers = 24;
constexpr std::size_t kMaxInputs = 8;

// Iterations between two checks of the NaN watch and of an interrupt.
constexpr std::size_t kCheckEvery = 32;

// Room for up to N values of T, each made when a run first writes it (`make`). A run binds
// the few steps of its body, so nothing is written into the rest: setting every entry, some
// kilobytes of the stack per bound loop, cost more than the iterations of a short loop.
template <class T, std::size_t N>
class Room {
 public:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  Room() {}
  // Default-initialised: the caller writes what it reads, and zeroing an entry first (a
  // string instruction per entry) cost more than the rest of a short loop's binding.
  T& make(std::size_t k) { return *::new (static_cast<void*>(&items_[k])) T; }
  T& operator[](std::size_t k) { return items_[k]; }
  const T& operator[](std::size_t k) const { return items_[k]; }
  T* data() { return items_; }
  const T* data() const { return items_; }

 private:
  union {
    T items_[N];
  };
};

// Where a program's values live in a chunk: the registers of each lane type first, then
// the carry read and the carry written (both in the carry's lanes), then the inputs read in
// place in the order the body first reads them.
struct Layout {
  Room<ChunkStep, kMaxSteps> steps;
  std::size_t step_count = 0;
  struct InPlace {
    std::size_t slot;
    LaneType lanes;
    std::size_t buffer;
  };
  std::array<InPlace, kMaxInputs> inputs;
  std::size_t input_count = 0;
  LaneType carry_lanes = LaneType::F64;
  std::size_t carry_buffer = 0;  // the first of the two
  std::array<std::size_t, 2> buffers{};  // per lane type, F64 then F32
};

std::size_t pool(LaneType lanes) { return lanes == LaneType::F32 ? 1 : 0; }

bool is_carry(std::span<const std::size_t> carry_slots, std::size_t slot) {
  return std::find(carry_slots.begin(), carry_slots.end(), slot) != carry_slots.end();
}

// The layout of `program` with `carry_slots` read from the carry; false when the program
// does not run in chunks.
bool plan(const FusedProgram& program, std::span<const std::size_t> carry_slots, Layout& layout) {
  const std::size_t count = program.count;
  if (count < 2 || !program.runs_loops() || !program.root_in_place || program.body.empty() ||
      program.body.size() > kMaxSteps || program.output.kind != Source::Kind::Register ||
      program.dtype == TensorDType::Bool || program.output.lanes != lane_type_of(program.dtype)) {
    return false;
  }
  layout.carry_lanes = program.output.lanes;
  layout.buffers = {program.registers, program.registers32};
  layout.carry_buffer = layout.buffers[pool(layout.carry_lanes)];
  layout.buffers[pool(layout.carry_lanes)] += 2;
  layout.step_count = program.body.size();
  layout.input_count = 0;
  for (std::size_t k = 0; k < program.body.size(); ++k) {
    ChunkStep& step = layout.steps.make(k);
    if (!program.body[k].chunk(step) || step.lanes.kind == BoundStep::Kind::Whole) return false;
    if (step.root != (k + 1 == program.body.size()) || step.out.kind != Target::Kind::Register) return false;
    for (std::size_t i = 0; i < step.arity; ++i) {
      const Source& source = step.in[i];
      if (source.kind != Source::Kind::Input) continue;
      if (is_carry(carry_slots, source.index)) {
        if (source.lanes != layout.carry_lanes) return false;
        continue;
      }
      const auto known = std::find_if(layout.inputs.begin(), layout.inputs.begin() + layout.input_count,
                                      [&](const Layout::InPlace& in) { return in.slot == source.index; });
      if (known != layout.inputs.begin() + layout.input_count) {
        if (known->lanes != source.lanes) return false;
        continue;
      }
      if (layout.input_count == kMaxInputs) return false;
      layout.inputs[layout.input_count++] = {source.index, source.lanes, layout.buffers[pool(source.lanes)]++};
    }
  }
  const bool all_inline = std::all_of(layout.steps.data(), layout.steps.data() + layout.step_count,
                                      [](const ChunkStep& step) { return step.inline_case != 0; });
  return (all_inline || count <= kLanes) && layout.buffers[0] <= kMaxBuffers && layout.buffers[1] <= kMaxBuffers;
}

// The chunk buffers of one run.
struct Chunk {
  alignas(64) double f64[kMaxBuffers][kLanes];
  alignas(64) float f32[kMaxBuffers][kLanes];

  void* lanes(LaneType type, std::size_t buffer) {
    return type == LaneType::F32 ? static_cast<void*>(f32[buffer]) : static_cast<void*>(f64[buffer]);
  }
};

// A step bound to the chunk buffers, and its code: 0 for its lane loop, else its inline
// case plus `kChunkCases` times the operands it takes from the last inline result.
struct ChunkOp {
  std::uint8_t code = 0;
  BoundStep step;
};
constexpr std::size_t kCodes = 1 + 4 * kernels::kChunkCases;

// Whether inline case `c` computes in float32.
constexpr bool float32_case(std::uint8_t c) { return (c - 1) % 6 >= 3; }

// The steps of one iteration bound for the carry read from half `half` of the pair.
void bind_ops(const Layout& layout, std::span<const std::size_t> carry_slots, Chunk& chunk, std::span<double> frame,
              std::size_t half, std::span<ChunkOp> ops) {
  const auto address = [&](const Source& source) -> const void* {
    switch (source.kind) {
      case Source::Kind::Uniform:
        MORVEX_ASSERT(source.index < frame.size(), "chunked step reads a uniform outside its frame");
        return frame.data() + source.index;
      case Source::Kind::Register: return chunk.lanes(source.lanes, source.index);
      case Source::Kind::Input: {
        if (is_carry(carry_slots, source.index)) return chunk.lanes(layout.carry_lanes, layout.carry_buffer + half);
        for (std::size_t k = 0; k < layout.input_count; ++k) {
          if (layout.inputs[k].slot == source.index) return chunk.lanes(source.lanes, layout.inputs[k].buffer);
        }
        MORVEX_UNREACHABLE("chunked step reads an input the layout has no buffer for");
      }
    }
    MORVEX_UNREACHABLE("unknown operand source kind");
  };
  for (std::size_t k = 0; k < layout.step_count; ++k) {
    const ChunkStep& step = layout.steps[k];
    ChunkOp& op = *std::construct_at(&ops[k], ChunkOp{step.inline_case, step.lanes});
    for (std::size_t i = 0; i < step.arity; ++i) op.step.in[i] = address(step.in[i]);
    op.step.out = step.root ? chunk.lanes(layout.carry_lanes, layout.carry_buffer + 1 - half)
                            : chunk.lanes(step.out.lanes, step.out.index);
  }
}

// Marks the operands of inline steps that read the result of the inline step just before
// them (for a body's first step: the last step of the other half's list, the result of
// the iteration before), which they then take from its registers.
void mark_last_operands(std::span<ChunkOp> even, std::span<ChunkOp> odd) {
  std::array<std::uint8_t, kMaxSteps> even_codes{};
  std::array<std::uint8_t, kMaxSteps> odd_codes{};
  const std::size_t n = even.size();
  const auto marked = [&](std::span<ChunkOp> ops, std::span<ChunkOp> other, std::size_t k) -> std::uint8_t {
    const ChunkOp& op = ops[k];
    const ChunkOp& before = k > 0 ? ops[k - 1] : other[n - 1];
    if (op.code == 0 || before.code == 0) return op.code;
    std::uint8_t last = kernels::kLastNone;
    if (op.step.in[0] == before.step.out) last |= kernels::kLastLhs;
    if (op.step.in[1] == before.step.out) last |= kernels::kLastRhs;
    return static_cast<std::uint8_t>(op.code + kernels::kChunkCases * last);
  };
  for (std::size_t k = 0; k < n; ++k) {
    even_codes[k] = marked(even, odd, k);
    odd_codes[k] = marked(odd, even, k);
  }
  for (std::size_t k = 0; k < n; ++k) {
    even[k].code = even_codes[k];
    odd[k].code = odd_codes[k];
  }
}

// Elements start .. start + len - 1 of `values` into a chunk buffer, the last repeated
// into the lanes beyond them.
template <class E>
void fill_lanes(E* lanes, const E* values, std::size_t start, std::size_t len) {
  std::copy_n(values + start, len, lanes);
  std::fill(lanes + len, lanes + kLanes, values[start + len - 1]);
}

void fill_chunk(void* lanes, LaneType type, const HostTensorStorage& storage, std::size_t start, std::size_t len) {
  if (type == LaneType::F32) {
    const std::vector<float>* values = storage.f32();
    MORVEX_ASSERT(values != nullptr && start + len <= values->size(), "chunked loop reads past an input");
    fill_lanes(static_cast<float*>(lanes), values->data(), start, len);
  } else {
    const std::vector<double>* values = storage.f64();
    MORVEX_ASSERT(values != nullptr && start + len <= values->size(), "chunked loop reads past an input");
    fill_lanes(static_cast<double*>(lanes), values->data(), start, len);
  }
}

// The first `len` lanes of a chunk of the carry into its elements from `start` on.
void write_out(const void* lanes, const FusedProgram::OutputSpan& elements, std::size_t start, std::size_t len) {
  std::visit(
      [&](auto out) {
        using E = typename decltype(out)::value_type;
        if constexpr (std::is_same_v<E, double> || std::is_same_v<E, float>) {
          std::copy_n(static_cast<const E*>(lanes), len, out.data() + start);
        } else {
          MORVEX_UNREACHABLE("a chunked loop over a bool carry");
        }
      },
      elements);
}

// Runs the prologue before an iteration; false when its NaN watch gave up.
using Prologue = bool (*)(void* context, std::size_t step);

// Hands out the carries of a group of iterations (`FusedProgram::StepsDone`).
using GroupDone = bool (*)(void* context, std::size_t first, std::size_t count, const void* rows);
constexpr std::size_t kGroup = FusedProgram::kStepGroup;
static_assert((kGroup & (kGroup - 1)) == 0, "a group of steps is a power of two");

// One chunk's loop: iteration s runs `ops[s % 2]`, reading the carry from half s % 2 of
// the pair (`carry`) and writing the other half. With `rows` instead, iteration s runs list
// s % kGroup of `row_ops` (lists of `ops[0].size()` steps one after another), which reads
// the carry from row s % kGroup and writes it into the row after, and every kGroup
// iterations the group is handed to `group_done` before the next iteration; row 0 holds
// the carry entering the group (see `run_chunk_steps`).
struct ChunkLoop {
  std::array<std::span<const ChunkOp>, 2> ops;
  std::array<const void*, 2> carry;
  bool carry_f32 = false;
  std::size_t steps = 0;
  Prologue prologue = nullptr;
  void* context = nullptr;
  std::byte* rows = nullptr;
  GroupDone group_done = nullptr;
  void* group_context = nullptr;
  const ChunkOp* row_ops = nullptr;
  std::size_t row_bytes = 0;
};

// The bytes of a chunk of the carry's lanes: float64 or float32.
constexpr std::size_t kRowBytes64 = kLanes * sizeof(double);
constexpr std::size_t kRowBytes32 = kLanes * sizeof(float);

// Whether the NaN watch of the inline steps found a NaN result in some lane.
MORVEX_LANES bool any_nan(const ChunkNans& nans) {
  std::int64_t any = 0;
  for (std::size_t j = 0; j < 32 / sizeof(double); ++j) any |= nans[j];
  return any != 0;
}

// Whether a chunk of lanes holds a NaN.
MORVEX_LANES bool any_nan(const void* lanes, bool f32) {
  bool any = false;
  if (f32) {
    const float* values = static_cast<const float*>(lanes);
    for (std::size_t j = 0; j < kLanes; ++j) any |= values[j] != values[j];
  } else {
    const double* values = static_cast<const double*>(lanes);
    for (std::size_t j = 0; j < kLanes; ++j) any |= values[j] != values[j];
  }
  return any;
}

// A row of the carry's lanes copied vector by vector (a plain copy of that size may be
// made of narrower moves).
template <std::size_t Bytes>
MORVEX_LANES void copy_row(std::byte* to, const void* from) {
  kernels::ChunkVector<double> v;
  for (std::size_t k = 0; k < Bytes; k += sizeof v) {
    __builtin_memcpy(&v, static_cast<const std::byte*>(from) + k, sizeof v);
    __builtin_memcpy(to + k, &v, sizeof v);
  }
}

// The iterations of one chunk; false when the NaN watch or the prologue's gave up.
//
// The watch: with `Watch`, every inline addition and multiplication marks its NaN
// results. Without it (a body of inline steps only) the carry is watched instead: a NaN
// stays NaN through additions, subtractions, multiplications and divisions, so a NaN made
// anywhere either reaches the carry, where the watch finds it, or does not enter the
// result at all. The carry is looked at every `kCheckEvery` iterations and at the end.
template <bool Watch, bool Rows>
MORVEX_LANES bool iterate(const ChunkLoop& loop) {
  ChunkNans nans{};
  const std::size_t op_count = loop.ops[0].size();
  // The carry entering iteration s (for s = steps: the last carry).
  const auto entering = [&](std::size_t s) MORVEX_LANES_LAMBDA -> const void* {
    if constexpr (Rows) {
      return loop.rows + (s == 0 ? 0 : 1 + (s - 1) % kGroup) * loop.row_bytes;
    } else {
      return loop.carry[s & 1];
    }
  };
  // Iteration 0 takes from the initial carry what later ones take from the result of the
  // iteration before.
  kernels::ChunkLast last{};
  const ChunkOp& root = loop.ops[1][op_count - 1];
  if (root.code != 0) {
    if (float32_case((root.code - 1) % kernels::kChunkCases + 1)) {
      kernels::load_last<float>(last, entering(0));
    } else {
      kernels::load_last<double>(last, entering(0));
    }
  }
  const auto gave_up = [&](std::size_t s) MORVEX_LANES_LAMBDA {
    if constexpr (Watch) {
      return any_nan(nans);
    } else {
      return any_nan(entering(s), loop.carry_f32);
    }
  };
  for (std::size_t s = 0; s < loop.steps; ++s) {
    if (s % kCheckEvery == 0) {
      interrupt::check();
      if (gave_up(s)) return false;
    }
    if constexpr (Rows) {
      if (s != 0 && s % kGroup == 0) {
        if (!loop.group_done(loop.group_context, s - kGroup, kGroup, loop.rows)) return false;
        // The group's last carry enters the next group.
        if (loop.carry_f32) {
          copy_row<kRowBytes32>(loop.rows, loop.rows + kGroup * kRowBytes32);
        } else {
          copy_row<kRowBytes64>(loop.rows, loop.rows + kGroup * kRowBytes64);
        }
      }
    }
    if (loop.prologue != nullptr && !loop.prologue(loop.context, s)) return false;
    const ChunkOp* ops = Rows ? loop.row_ops + (s % kGroup) * op_count : loop.ops[s & 1].data();
    for (std::size_t k = 0; k < op_count; ++k) {
      const ChunkOp& op = ops[k];
      const BoundStep& step = op.step;
      switch (op.code) {
        case 0:
          switch (step.kind) {
            case BoundStep::Kind::Binary:
              if (step.binary(*step.binary_state, step.out, step.in[0], step.in[1], kLanes)) return false;
              break;
            case BoundStep::Kind::Unary: step.unary(*step.unary_state, step.out, step.in[0], kLanes); break;
            case BoundStep::Kind::Select: step.select(step.out, step.in[0], step.in[1], step.in[2], kLanes); break;
            case BoundStep::Kind::Whole: MORVEX_UNREACHABLE("a chunked step that runs whole");
          }
          break;
          // Code n: inline case (n - 1) % kChunkCases + 1, with operands (n - 1) / kChunkCases
          // taken from the last result.
#define MORVEX_CHUNK_CASE(n)                                                                  \
  case n:                                                                                     \
    kernels::chunk_arithmetic<((n) - 1) % kernels::kChunkCases + 1, ((n) - 1) / kernels::kChunkCases, Watch>( \
        step, nans, last);                                                                    \
    break;
#define MORVEX_CHUNK_CASES4(n) \
  MORVEX_CHUNK_CASE(n) MORVEX_CHUNK_CASE(n + 1) MORVEX_CHUNK_CASE(n + 2) MORVEX_CHUNK_CASE(n + 3)
#define MORVEX_CHUNK_CASES24(n)                                                                            \
  MORVEX_CHUNK_CASES4(n) MORVEX_CHUNK_CASES4(n + 4) MORVEX_CHUNK_CASES4(n + 8) MORVEX_CHUNK_CASES4(n + 12) \
  MORVEX_CHUNK_CASES4(n + 16) MORVEX_CHUNK_CASES4(n + 20)
          MORVEX_CHUNK_CASES24(1) MORVEX_CHUNK_CASES24(25) MORVEX_CHUNK_CASES24(49) MORVEX_CHUNK_CASES24(73)
#undef MORVEX_CHUNK_CASES24
#undef MORVEX_CHUNK_CASES4
#undef MORVEX_CHUNK_CASE
        default: MORVEX_UNREACHABLE("unknown chunk code");
      }
    }
  }
  return !gave_up(loop.steps);
}
static_assert(kCodes == 97, "the chunk loop lists every code");

template <bool Watch, bool Rows>
bool iterate_portable(const ChunkLoop& loop) {
  return iterate<Watch, Rows>(loop);
}
#if MORVEX_FUSION_X86
template <bool Watch, bool Rows>
__attribute__((target("avx2"))) bool iterate_avx2(const ChunkLoop& loop) {
  return iterate<Watch, Rows>(loop);
}
#endif

using Iterate = bool (*)(const ChunkLoop&);

template <bool Rows>
Iterate iterate_variant(Isa isa, bool watch) {
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return watch ? &iterate_avx2<true, Rows> : &iterate_avx2<false, Rows>;
#endif
  (void)isa;
  return watch ? &iterate_portable<true, Rows> : &iterate_portable<false, Rows>;
}

// Before iteration `s` of a body that reads the index: the hook writes it, then the
// prologue runs; false when the prologue's NaN watch gave up.
bool index_prologue(const FusedProgram& program, Run& run, FusedProgram::StepHook hook, void* context,
                    std::size_t s) {
  hook(context, s);
  run.offset = 0;
  run.len = 1;
  for (const Step& step : program.prologue) step(run);
  return !run.fallback;
}

// The bound steps of the iterations of a group on rows, each made as a copy (setting every
// entry first cost as much as binding them).
class RowOps {
 public:
  static_assert(std::is_trivially_copyable_v<ChunkOp> && std::is_trivially_destructible_v<ChunkOp>);
  RowOps() = default;
  RowOps(const RowOps&) = delete;
  RowOps& operator=(const RowOps&) = delete;
  ~RowOps() {
    if (ops_ != nullptr) std::allocator<ChunkOp>().deallocate(ops_, count_);
  }
  void allocate(std::size_t count) {
    MORVEX_ASSERT(ops_ == nullptr, "the steps of a group's rows bound twice");
    ops_ = std::allocator<ChunkOp>().allocate(count);
    count_ = count;
  }
  ChunkOp& operator[](std::size_t k) { return ops_[k]; }

 private:
  ChunkOp* ops_ = nullptr;
  std::size_t count_ = 0;
};

// A program bound to the lanes of one chunk for a run: its steps for even and odd
// iterations and the loop that runs them; the caller sets the loop's prologue. It points
// into itself, so it stays where it was made.
struct BoundChunkLoop {
  Layout layout;
  Chunk chunk;
  Room<ChunkOp, kMaxSteps> even;
  Room<ChunkOp, kMaxSteps> odd;
  ChunkLoop loop;
  Iterate iterate = nullptr;

  // False when the chunk loop cannot run the program. With `rows`, the loop runs on rows
  // (`ChunkLoop::rows` and `row_ops`, which the caller sets).
  bool bind(const FusedProgram& program, const Run& run, std::span<const std::size_t> carry_slots,
            std::size_t steps, bool rows = false) {
    if (!plan(program, carry_slots, layout)) return false;
    const std::span<double> frame(run.frame, run.frame_len);
    const std::span<ChunkOp> even_ops(even.data(), layout.step_count);
    const std::span<ChunkOp> odd_ops(odd.data(), layout.step_count);
    bind_ops(layout, carry_slots, chunk, frame, 0, even_ops);
    bind_ops(layout, carry_slots, chunk, frame, 1, odd_ops);
    mark_last_operands(even_ops, odd_ops);
    // Bodies of inline steps alone watch their carry for NaN, others every inline step.
    const bool watch_each =
        std::any_of(even_ops.begin(), even_ops.end(), [](const ChunkOp& op) { return op.code == 0; });
    iterate = rows ? iterate_variant<true>(program.isa, watch_each) : iterate_variant<false>(program.isa, watch_each);
    loop.ops = {even_ops, odd_ops};
    loop.carry = {chunk.lanes(layout.carry_lanes, layout.carry_buffer),
                  chunk.lanes(layout.carry_lanes, layout.carry_buffer + 1)};
    loop.carry_f32 = layout.carry_lanes == LaneType::F32;
    loop.steps = steps;
    return true;
  }

  // The steps of iterations `from` .. `to` - 1 of a group on rows (`ChunkLoop::row_ops`,
  // made by the caller with room for at least `to` lists) of `row_bytes` each from `rows`:
  // the steps of even iterations, reading the carry from row p instead of the first half
  // of the pair and the root writing row p + 1 instead of the second. Their operands taken
  // from the last result stay as they are: list p's first step reads row p, which the root
  // of the list before wrote (list 0's, row 0, holds the carry of row kGroup, which the
  // root of list kGroup - 1 wrote).
  void bind_rows(std::byte* rows, std::size_t row_bytes, std::size_t from, std::size_t to, RowOps& row_ops) {
    const std::size_t n = layout.step_count;
    for (std::size_t p = from; p < to; ++p) {
      std::byte* const row = rows + p * row_bytes;
      for (std::size_t k = 0; k < n; ++k) {
        ChunkOp& op = *std::construct_at(&row_ops[p * n + k], even[k]);
        for (std::size_t i = 0; i < layout.steps[k].arity; ++i) {
          if (op.step.in[i] == loop.carry[0]) op.step.in[i] = row;
        }
      }
      row_ops[p * n + n - 1].step.out = row + row_bytes;
    }
    loop.rows = rows;
    loop.row_bytes = row_bytes;
    loop.row_ops = &row_ops[0];
  }

  // Lanes [start, start + len) of the entering carry and of the inputs read in place.
  void fill(const Run& run, const HostTensorStorage& initial, std::size_t start, std::size_t len) {
    fill_chunk(chunk.lanes(layout.carry_lanes, layout.carry_buffer), layout.carry_lanes, initial, start, len);
    for (std::size_t k = 0; k < layout.input_count; ++k) {
      const Layout::InPlace& in = layout.inputs[k];
      fill_chunk(chunk.lanes(in.lanes, in.buffer), in.lanes, *run.inputs[in.slot].storage, start, len);
    }
  }
};

}  // namespace

bool run_chunks(const FusedProgram& program, Run& run, const FusedProgram::LoopCarry& carry, std::size_t steps,
                FusedProgram::StepHook hook, void* context) {
  // A hook that reads the carry between steps finds it whole in its buffer only when the
  // carry is one chunk: its lanes are then written out before every step's hook.
  if (carry.read_between_steps && program.count > kLanes) return false;
  BoundChunkLoop bound;
  if (!bound.bind(program, run, carry.slots, steps)) return false;

  // The prologue before every iteration, when the body reads the index or the hook reads
  // the carry entering the iteration (the one written into lanes s % 2, copied out into
  // the buffer step s - 1 writes).
  struct PerStep {
    const FusedProgram* program;
    Run* run;
    FusedProgram::StepHook hook;
    void* context;
    const FusedProgram::LoopCarry* carry;
    std::array<const void*, 2> lanes;
    std::size_t count;
  } per_step{&program, &run, hook, context, carry.read_between_steps ? &carry : nullptr, bound.loop.carry,
             program.count};
  bound.loop.prologue = hook == nullptr ? nullptr : +[](void* c, std::size_t s) {
    PerStep& at = *static_cast<PerStep*>(c);
    if (at.carry != nullptr && s != 0) write_out(at.lanes[s & 1], at.carry->elements[(s - 1) & 1], 0, at.count);
    return index_prologue(*at.program, *at.run, at.hook, at.context, s);
  };
  bound.loop.context = &per_step;

  const std::size_t count = program.count;
  const void* const final_carry = bound.loop.carry[steps & 1];
  for (std::size_t start = 0; start < count; start += kLanes) {
    const std::size_t len = std::min(kLanes, count - start);
    bound.fill(run, *carry.initial, start, len);
    if (!bound.iterate(bound.loop)) return false;
    write_out(final_carry, carry.elements[(steps - 1) & 1], start, len);
  }
  return true;
}

namespace {

// The bytes of `rows` holding one row of the carry's lanes of `bound`.
std::size_t row_bytes_of(const BoundChunkLoop& bound) { return bound.loop.carry_f32 ? kRowBytes32 : kRowBytes64; }

// The carries of a group of steps, row 0 the one entering it.
using RowsRoom = std::array<std::byte, (kGroup + 1) * kRowBytes64>;

// `steps` iterations of `bound`, bound to `rows` for at least min(steps, kGroup) lists,
// as `run_chunk_steps` describes them.
bool run_bound_steps(BoundChunkLoop& bound, std::byte* rows, const FusedProgram& program, Run& run,
                     const HostTensorStorage& initial, std::size_t steps, FusedProgram::StepHook hook, void* context,
                     FusedProgram::StepsDone done, void* done_context) {
  bound.loop.steps = steps;
  bound.loop.group_done = done;
  bound.loop.group_context = done_context;
  // Before iteration s, when the body reads the index: the index is written and the
  // prologue runs.
  struct Between {
    const FusedProgram* program;
    Run* run;
    FusedProgram::StepHook hook;
    void* context;
  } between{&program, &run, hook, context};
  bound.loop.prologue = nullptr;
  bound.loop.context = nullptr;
  if (hook != nullptr) {
    bound.loop.prologue = +[](void* c, std::size_t s) {
      const Between& at = *static_cast<const Between*>(c);
      return index_prologue(*at.program, *at.run, at.hook, at.context, s);
    };
    bound.loop.context = &between;
  }

  bound.fill(run, initial, 0, program.count);
  std::memcpy(rows, bound.loop.carry[0], row_bytes_of(bound));
  if (!bound.iterate(bound.loop)) return false;
  // The last group, full or not: iteration s wrote row 1 + s % kGroup.
  const std::size_t last = (steps - 1) % kGroup + 1;
  return done(done_context, steps - last, last, rows);
}

}  // namespace

bool run_chunk_steps(const FusedProgram& program, Run& run, std::span<const std::size_t> carry_slots,
                     const HostTensorStorage& initial, std::size_t steps, FusedProgram::StepHook hook,
                     void* context, FusedProgram::StepsDone done, void* done_context) {
  if (program.count > kLanes) return false;
  BoundChunkLoop bound;
  if (!bound.bind(program, run, carry_slots, steps, true)) return false;

  // Each iteration of a group reads and writes its rows itself: its steps are bound to
  // them. The rows a short group does not write (beyond row `lists`) are zeros, so that
  // they hold numbers; the others are written before anyone reads them.
  alignas(64) RowsRoom rows;
  const std::size_t lists = std::min(steps, kGroup);
  std::memset(rows.data() + (lists + 1) * row_bytes_of(bound), 0, (kGroup - lists) * row_bytes_of(bound));
  RowOps row_ops;
  row_ops.allocate(lists * bound.layout.step_count);
  bound.bind_rows(rows.data(), row_bytes_of(bound), 0, lists, row_ops);
  return run_bound_steps(bound, rows.data(), program, run, initial, steps, hook, context, done, done_context);
}

}  // namespace morvex::fusion

namespace morvex {

// A chunk loop of `run_chunk_steps` bound once for a frame and carry slots, with its rows
// and the steps of as many of a group's iterations as runs have needed so far. It points
// into itself, so it stays where it was made.
struct FusedProgram::StepsBinding {
  fusion::BoundChunkLoop bound;
  alignas(64) fusion::RowsRoom rows;
  fusion::RowOps row_ops;
  // The lists of `row_ops` bound so far.
  std::size_t lists = 0;
  const FusedProgram* program = nullptr;
  const double* frame = nullptr;
  std::vector<std::size_t> carry_slots;
};

void FusedProgram::StepsBindingDeleter::operator()(StepsBinding* binding) const { delete binding; }

namespace fusion {

bool run_chunk_steps(const FusedProgram& program, Run& run, std::span<const std::size_t> carry_slots,
                     const HostTensorStorage& initial, std::size_t steps, FusedProgram::StepHook hook,
                     void* context, FusedProgram::StepsDone done, void* done_context,
                     FusedProgram::BoundSteps& binding) {
  if (program.count > kLanes) return false;
  if (!binding || binding->program != &program || binding->frame != run.frame ||
      !std::ranges::equal(binding->carry_slots, carry_slots)) {
    auto made = FusedProgram::BoundSteps(new FusedProgram::StepsBinding);
    if (!made->bound.bind(program, run, carry_slots, steps, true)) {
      binding.reset();
      return false;
    }
    made->program = &program;
    made->frame = run.frame;
    made->carry_slots.assign(carry_slots.begin(), carry_slots.end());
    made->row_ops.allocate(kGroup * made->bound.layout.step_count);
    binding = std::move(made);
  }
  FusedProgram::StepsBinding& at = *binding;
  // The rows are left as earlier runs wrote them, or unwritten: a run writes every row it
  // hands out before it hands it out, and `done` reads no other.
  const std::size_t lists = std::min(steps, kGroup);
  if (at.lists < lists) {
    at.bound.bind_rows(at.rows.data(), row_bytes_of(at.bound), at.lists, lists, at.row_ops);
    at.lists = lists;
  }
  return run_bound_steps(at.bound, at.rows.data(), program, run, initial, steps, hook, context, done, done_context);
}

}  // namespace fusion
}  // namespace morvex::fusion

namespace morvex {

// The carry's slots are not known here: counted as inputs read in place, they take one
// more buffer than a run gives them.
bool FusedProgram::runs_loops_in_chunks() const {
  fusion::Layout layout;
  return fusion::plan(*this, {}, layout);
}

}  // namespace morvex

namespace morvex::fusion {

// A joined step bound to the lanes of one chunk: the parts' registers one after another,
// then the carry's two halves, each part's value (but the carry's), the per-step values and
// the fixed values read in place. It points into itself, so it stays where it was made.
struct JoinedSteps::State {
  Chunk chunk;
  Room<ChunkOp, kMaxSteps> even;
  Room<ChunkOp, kMaxSteps> odd;
  ChunkLoop loop;
  Iterate iterate = nullptr;
  std::size_t count = 0;
  std::size_t carry_buffer = 0;          // the first half
  std::vector<std::size_t> part_buffer;  // per part; the carry part's is unused
  std::vector<std::size_t> per_step_buffer;
};

JoinedSteps::JoinedSteps(std::unique_ptr<State> state) : state_(std::move(state)) {}
JoinedSteps::JoinedSteps(JoinedSteps&&) noexcept = default;
JoinedSteps& JoinedSteps::operator=(JoinedSteps&&) noexcept = default;
JoinedSteps::~JoinedSteps() = default;

std::optional<JoinedSteps> JoinedSteps::bind(std::span<const JoinedPart> parts, std::size_t carry_part,
                                             std::size_t per_step_values) {
  if (carry_part >= parts.size()) return std::nullopt;
  const std::size_t count = parts[carry_part].program->count;
  if (count < 2 || count > kLanes) return std::nullopt;
  auto state = std::make_unique<State>();
  State& at = *state;
  at.count = count;
  // The buffers: each part's registers, the carry's halves, the parts' values, the
  // per-step values, then the fixed values as the steps first read them.
  std::size_t buffers = 0;
  std::vector<std::size_t> base(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const FusedProgram& program = *parts[p].program;
    // What the chunk loop checks of a program it runs alone is checked by `plan` below.
    if (program.count != count || !program.prologue.empty() || program.dtype != TensorDType::F64 ||
        program.registers32 != 0 || parts[p].slots.size() != program.inputs.size()) {
      return std::nullopt;
    }
    base[p] = buffers;
    buffers += program.registers;
  }
  const std::size_t carry_buffer = buffers;
  at.carry_buffer = carry_buffer;
  buffers += 2;
  at.part_buffer.assign(parts.size(), 0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (p != carry_part) at.part_buffer[p] = buffers++;
  }
  for (std::size_t j = 0; j < per_step_values; ++j) at.per_step_buffer.push_back(buffers++);
  // The fixed values read in place and their buffers.
  std::vector<std::pair<const HostTensorStorage*, std::size_t>> fixed;
  const auto fixed_of = [&](const HostTensorStorage* storage) {
    return std::ranges::find(fixed, storage, &std::pair<const HostTensorStorage*, std::size_t>::first);
  };

  // The steps of every part, checked; the fixed values read in place given buffers.
  struct Planned {
    std::size_t part;
    ChunkStep step;
  };
  std::vector<Planned> planned;
  Layout layout;
  std::vector<std::size_t> carry_slots;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const FusedProgram& program = *parts[p].program;
    carry_slots.clear();
    for (std::size_t slot = 0; slot < parts[p].slots.size(); ++slot) {
      if (parts[p].slots[slot].kind == JoinedSlot::Kind::Carry) carry_slots.push_back(slot);
    }
    // The program's steps as the chunk loop would run it alone, checked there.
    if (!plan(program, carry_slots, layout)) return std::nullopt;
    for (std::size_t k = 0; k < layout.step_count; ++k) {
      if (planned.size() == kMaxSteps) return std::nullopt;
      const ChunkStep& step = layout.steps[k];
      if (step.out.lanes != LaneType::F64 || (!step.root && step.out.index >= program.registers)) {
        return std::nullopt;
      }
      for (std::size_t i = 0; i < step.arity; ++i) {
        const Source& source = step.in[i];
        switch (source.kind) {
          case Source::Kind::Uniform:
            if (source.index >= parts[p].frame.size()) return std::nullopt;
            break;
          case Source::Kind::Register:
            if (source.lanes != LaneType::F64 || source.index >= program.registers) return std::nullopt;
            break;
          case Source::Kind::Input: {
            if (source.lanes != LaneType::F64 || source.index >= parts[p].slots.size()) return std::nullopt;
            const InputSlot& input = program.inputs[source.index];
            if (input.dtype != TensorDType::F64 || input.access.kind != Access::Kind::Contiguous) {
              return std::nullopt;
            }
            const JoinedSlot& slot = parts[p].slots[source.index];
            switch (slot.kind) {
              case JoinedSlot::Kind::Carry: break;
              case JoinedSlot::Kind::PerStep:
                if (slot.index >= per_step_values) return std::nullopt;
                break;
              case JoinedSlot::Kind::Part:
                if (slot.index >= p) return std::nullopt;
                break;
              case JoinedSlot::Kind::Fixed: {
                const std::vector<double>* values = slot.storage != nullptr ? slot.storage->f64() : nullptr;
                if (values == nullptr || values->size() != count) return std::nullopt;
                if (fixed_of(slot.storage) == fixed.end()) fixed.emplace_back(slot.storage, buffers++);
                break;
              }
            }
            break;
          }
        }
      }
      planned.push_back({p, step});
    }
  }
  if (buffers > kMaxBuffers) return std::nullopt;
  for (const auto& [storage, buffer] : fixed) {
    fill_lanes(at.chunk.f64[buffer], storage->f64()->data(), 0, count);
  }

  // The steps bound for the carry read from half `half` of the pair.
  const auto bind_half = [&](std::size_t half, Room<ChunkOp, kMaxSteps>& ops) {
    const auto lanes = [&](std::size_t buffer) -> void* { return at.chunk.f64[buffer]; };
    const auto address = [&](std::size_t p, const Source& source) -> const void* {
      switch (source.kind) {
        case Source::Kind::Uniform: return parts[p].frame.data() + source.index;
        case Source::Kind::Register: return lanes(base[p] + source.index);
        case Source::Kind::Input: {
          const JoinedSlot& slot = parts[p].slots[source.index];
          switch (slot.kind) {
            case JoinedSlot::Kind::Carry: return lanes(carry_buffer + half);
            case JoinedSlot::Kind::PerStep: return lanes(at.per_step_buffer[slot.index]);
            case JoinedSlot::Kind::Part:
              // The carry part's value is the carry this step writes.
              return slot.index == carry_part ? lanes(carry_buffer + 1 - half)
                                              : lanes(at.part_buffer[slot.index]);
            case JoinedSlot::Kind::Fixed: return lanes(fixed_of(slot.storage)->second);
          }
          MORVEX_UNREACHABLE("unknown joined slot kind");
        }
      }
      MORVEX_UNREACHABLE("unknown operand source kind");
    };
    for (std::size_t k = 0; k < planned.size(); ++k) {
      const auto& [p, step] = planned[k];
      ChunkOp& op = *std::construct_at(&ops[k], ChunkOp{step.inline_case, step.lanes});
      for (std::size_t i = 0; i < step.arity; ++i) op.step.in[i] = address(p, step.in[i]);
      if (!step.root) {
        op.step.out = lanes(base[p] + step.out.index);
      } else {
        op.step.out = p == carry_part ? lanes(carry_buffer + 1 - half) : lanes(at.part_buffer[p]);
      }
    }
  };
  bind_half(0, at.even);
  bind_half(1, at.odd);
  const std::span<ChunkOp> even_ops(at.even.data(), planned.size());
  const std::span<ChunkOp> odd_ops(at.odd.data(), planned.size());
  mark_last_operands(even_ops, odd_ops);
  const bool watch_each =
      std::any_of(even_ops.begin(), even_ops.end(), [](const ChunkOp& op) { return op.code == 0; });
  at.iterate = iterate_variant<false>(parts[carry_part].program->isa, watch_each);
  at.loop.ops = {even_ops, odd_ops};
  at.loop.carry = {at.chunk.f64[carry_buffer], at.chunk.f64[carry_buffer + 1]};
  at.loop.carry_f32 = false;
  return JoinedSteps(std::move(state));
}

bool JoinedSteps::run(std::span<const double> initial, std::span<double> final_carry, std::size_t steps,
                      Between between, void* context) {
  State& at = *state_;
  MORVEX_ASSERT(initial.size() == at.count && final_carry.size() == at.count,
                "joined steps run on another carry");
  if (steps == 0) return false;
  fill_lanes(at.chunk.f64[at.carry_buffer], initial.data(), 0, at.count);
  struct Context {
    JoinedSteps* self;
    Between between;
    void* context;
  } per_step{this, between, context};
  at.loop.steps = steps;
  at.loop.prologue = +[](void* c, std::size_t s) {
    const Context& with = *static_cast<const Context*>(c);
    return with.between(with.context, s, *with.self);
  };
  at.loop.context = &per_step;
  if (!at.iterate(at.loop) || !between(context, steps, *this)) return false;
  const double* last = static_cast<const double*>(at.loop.carry[steps & 1]);
  if (any_nan(last, false)) return false;
  std::copy_n(last, at.count, final_carry.data());
  return true;
}

std::size_t JoinedSteps::count() const { return state_->count; }

void JoinedSteps::set_per_step(std::size_t j, std::span<const double> elements) {
  MORVEX_ASSERT(elements.size() == state_->count, "a per-step value of another element count");
  fill_lanes(state_->chunk.f64[state_->per_step_buffer[j]], elements.data(), 0, elements.size());
}

std::span<const double> JoinedSteps::value(std::size_t part) const {
  return std::span<const double>(state_->chunk.f64[state_->part_buffer[part]], state_->count);
}

}  // namespace morvex::fusion
