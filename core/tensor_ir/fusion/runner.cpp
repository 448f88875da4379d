// The fused program runner: input checks, the per-thread frame, the prologue, the tile
// loop and the conversion of each finished tile into the result's dtype, appended to a
// new value or written into a caller's buffer.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "support/result.hpp"
#include "chunk_loop.hpp"
#include "tensor_ir/fusion/fused_program.hpp"
#include "tensor_ir/fusion/step_kernels.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace fusion {
namespace {

// The frames of every run on this thread: float64 (uniforms and float64 registers) and
// float32 (float32 registers). A run takes them out of their slots for its duration, so a
// run nested inside another gets fresh frames of its own; they only grow.
thread_local std::vector<double> scratch;
thread_local std::vector<float> scratch32;

// Lends one of the thread's frames to one run and puts it back when the run ends, however
// it ends.
template <class T>
class Borrowed {
 public:
  explicit Borrowed(std::vector<T>& slot) : slot_(slot), frame_(std::exchange(slot, {})) {}
  ~Borrowed() { slot_ = std::move(frame_); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  // The frame, grown to at least `size` values.
  std::vector<T>& at_least(std::size_t size) {
    if (frame_.size() < size) frame_.resize(size);
    return frame_;
  }

 private:
  std::vector<T>& slot_;
  std::vector<T> frame_;
};

// Finished lanes of one tile, typed by their register's lane type.
struct TileLanes {
  const void* data;
  LaneType lanes;
};

// The element type of a result of `dtype`.
template <class Fn>
decltype(auto) with_element_type(TensorDType dtype, Fn&& fn) {
  switch (dtype) {
    case TensorDType::F32: return fn(std::type_identity<float>{});
    case TensorDType::F64: return fn(std::type_identity<double>{});
    case TensorDType::Bool: return fn(std::type_identity<std::uint8_t>{});
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// Whether lanes of type `lanes` are elements of type E as they stand.
template <class E>
bool lanes_are_elements(LaneType lanes) {
  if constexpr (std::is_same_v<E, double>) return lanes == LaneType::F64;
  if constexpr (std::is_same_v<E, float>) return lanes == LaneType::F32;
  return false;
}

// Elements of type E from finished lanes: copied, or converted by the narrowing loops.
template <class E>
void store_lanes(E* out, TileLanes tile, std::size_t len, const Narrowing& narrowing) {
  if (tile.lanes == LaneType::F32) {
    const float* lanes = static_cast<const float*>(tile.data);
    if constexpr (std::is_same_v<E, float>) {
      narrowing.f32_to_f32(out, lanes, len);
    } else if constexpr (std::is_same_v<E, std::uint8_t>) {
      narrowing.f32_to_bool(out, lanes, len);
    } else {
      for (std::size_t j = 0; j < len; ++j) out[j] = static_cast<double>(lanes[j]);
    }
    return;
  }
  const double* lanes = static_cast<const double*>(tile.data);
  if constexpr (std::is_same_v<E, double>) {
    std::memcpy(out, lanes, len * sizeof(double));
  } else if constexpr (std::is_same_v<E, float>) {
    narrowing.to_f32(out, lanes, len);
  } else {
    narrowing.to_bool(out, lanes, len);
  }
}

// The result buffer of a new value, in the program's dtype, written tile by tile in order:
// a freed value's block of the result's size taken as it is (host_blocks), or a vector
// grown tile by tile, each tile's elements made (zeros, in the first-level cache) just
// before the tile is stored or computed into them, so no page of the result is cleared by
// a pass of its own. Either way every element is written before the value leaves
// (`finish`); a run that gives up or throws drops the buffer unread.
class NewOutput {
 public:
  static constexpr bool kWritesAnywhere = false;

  NewOutput(TensorDType dtype, std::size_t count, Narrowing narrowing) : narrowing_(narrowing) {
    with_element_type(dtype, [&]<class E>(std::type_identity<E>) {
      std::vector<E> elements = host_blocks::take_for_overwrite<E>(count);
      if (elements.size() != count) {
        elements.clear();
        reserve_values(elements, count, dtype);
      }
      buffer_ = std::move(elements);
    });
  }

  // Every element `value`, converted.
  void fill(double value, std::size_t count) {
    std::visit(
        [&]<class E>(std::vector<E>& out) {
          if constexpr (std::is_same_v<E, double>) out.assign(count, value);
          if constexpr (std::is_same_v<E, float>) out.assign(count, round_to_f32(value));
          if constexpr (std::is_same_v<E, std::uint8_t>) out.assign(count, to_bool_byte(value));
        },
        buffer_);
  }

  // Elements start .. start + len - 1, made for the result's last step to compute into
  // when its lanes have the elements' type; null otherwise.
  void* direct_lanes(std::size_t start, std::size_t len, LaneType lanes) {
    return std::visit(
        [&]<class E>(std::vector<E>& out) -> void* {
          if (!lanes_are_elements<E>(lanes)) return nullptr;
          reach(out, start + len);
          return out.data() + start;
        },
        buffer_);
  }

  // Elements start .. start + len - 1 from the lanes; tiles come in order.
  void extend(TileLanes tile, std::size_t start, std::size_t len) {
    std::visit(
        [&]<class E>(std::vector<E>& out) {
          reach(out, start + len);
          store_lanes(out.data() + start, tile, len, narrowing_);
        },
        buffer_);
  }

  // A grown vector made `end` elements long; a taken block already is.
  template <class E>
  static void reach(std::vector<E>& out, std::size_t end) {
    if (out.size() < end) out.resize(end);
  }

  // The buffer as shared host storage, without a copy.
  HostTensorStorage finish() && {
    return std::visit([](auto& out) { return HostTensorStorage::of(std::move(out)); }, buffer_);
  }

 private:
  Narrowing narrowing_;
  std::variant<std::vector<double>, std::vector<float>, std::vector<std::uint8_t>> buffer_;
};

// A caller's buffer of the program's dtype and count, written in place.
class GivenOutput {
 public:
  static constexpr bool kWritesAnywhere = true;

  GivenOutput(FusedProgram::OutputSpan out, Narrowing narrowing) : out_(out), narrowing_(narrowing) {}

  void fill(double value, std::size_t count) {
    std::visit(
        [&](auto span) {
          using E = typename decltype(span)::value_type;
          E element;
          if constexpr (std::is_same_v<E, double>) {
            element = value;
          } else if constexpr (std::is_same_v<E, float>) {
            element = round_to_f32(value);
          } else {
            element = to_bool_byte(value);
          }
          std::fill_n(span.data(), count, element);
        },
        out_);
  }

  // The buffer's elements from `start` on, where the result's last step may write its
  // tile directly when its lanes have the elements' type; null otherwise.
  void* direct_lanes(std::size_t start, std::size_t, LaneType lanes) {
    return std::visit(
        [&](auto span) -> void* {
          using E = typename decltype(span)::value_type;
          return lanes_are_elements<E>(lanes) ? span.data() + start : nullptr;
        },
        out_);
  }

  void extend(TileLanes tile, std::size_t start, std::size_t len) {
    std::visit([&](auto span) { store_lanes(span.data() + start, tile, len, narrowing_); }, out_);
  }

 private:
  FusedProgram::OutputSpan out_;
  Narrowing narrowing_;
};

// fn(vector) with a vector of `count` elements of `dtype`'s element type.
template <class Fn>
auto with_sized_buffer(TensorDType dtype, std::size_t count, Fn&& fn) {
  return with_element_type(dtype, [&]<class E>(std::type_identity<E>) {
    std::vector<E> buffer = values_for_overwrite<E>(count, dtype);
    return fn(buffer);
  });
}

// Resolved input views, kept in place for up to four inputs.
class InputViews {
 public:
  explicit InputViews(std::size_t n) : n_(n) {
    if (n > local_.size()) heap_.resize(n);
  }
  InputView* data() { return n_ > local_.size() ? heap_.data() : local_.data(); }
  std::span<const InputView> span() { return {data(), n_}; }

 private:
  std::size_t n_;
  std::array<InputView, 4> local_{};
  std::vector<InputView> heap_;
};

// Tiles per thread: below 2^13 lanes a run stays on its thread (measured: the 8-operation
// chain with one exponential over 2^14 lanes gains from a split of 2^13 lanes each).
constexpr std::size_t kParallelLanes = std::size_t{1} << 13;
static_assert(kParallelLanes % kTileLanes == 0, "a thread's range is whole tiles");
constexpr std::size_t kParallelTiles = kParallelLanes / kTileLanes;

bool splits(std::size_t count) { return parallel::would_split((count + kTileLanes - 1) / kTileLanes, kParallelTiles); }

// Where the result's lanes are at the end of each tile: the output register (in the frame
// of its lane type), or the input slot the program returns (`input`, read in place, the
// tile's lanes at `start`).
struct OutputLanes {
  const void* base;
  LaneType lanes;
  bool in_register;

  TileLanes at(std::size_t start) const {
    if (in_register) return {base, lanes};
    if (lanes == LaneType::F32) return {static_cast<const float*>(base) + start, lanes};
    return {static_cast<const double*>(base) + start, lanes};
  }
};

OutputLanes output_lanes(const FusedProgram& program, const Run& tiles, const void* input) {
  const Source output = program.output;
  if (output.kind != Source::Kind::Register) return {input, output.lanes, false};
  if (output.lanes == LaneType::F32) return {tiles.frame32 + kTileLanes * output.index, LaneType::F32, true};
  return {tiles.frame + program.uniforms.size() + kTileLanes * output.index, LaneType::F64, true};
}

// The lanes of each tile of a run over `count` lanes: whole registers while the inputs
// and the result sit well inside the second-level cache (up to 2^15 lanes), where the
// steps' calls per tile are what costs; half registers beyond, where the lanes come from
// further out and a step's loads are better in flight beside the next step's work
// (measured: tiles of 512 lanes instead of 256 make a chain of seven operations over 2^22
// float32 lanes 15% slower, and the eight-operation chain with an exponential over 2^16
// float32 lanes 7% slower).
constexpr std::size_t kCachedLanes = std::size_t{1} << 15;
constexpr std::size_t tile_lanes(std::size_t count) { return count > kCachedLanes ? kTileLanes / 2 : kTileLanes; }

// The body over the tiles from lane `begin` (a tile boundary) to `end` on the frames of
// `tiles`, each finished tile handed to `out`; the result's lanes are in the output
// register, or in `input` (the values of the input slot the program returns). False
// when the NaN watch gave up.
template <class Output>
[[gnu::always_inline]] inline bool run_tiles(const FusedProgram& program, Run& tiles, const void* input,
                                             std::size_t begin, std::size_t end, Output& out) {
  const OutputLanes source = output_lanes(program, tiles, input);
  const bool in_place = program.root_in_place && source.in_register;
  const std::size_t tile = tile_lanes(program.count);
  for (std::size_t start = begin; start < end; start += tile) {
    interrupt::check_every<16>(start - begin);  // every 2^16 lanes
    tiles.offset = start;
    tiles.len = std::min(tile, end - start);
    tiles.root_lanes = in_place ? out.direct_lanes(start, tiles.len, source.lanes) : nullptr;
    for (const Step& step : program.body) step(tiles);
    if (tiles.fallback) return false;
    if (tiles.root_lanes == nullptr) out.extend(source.at(start), start, tiles.len);
  }
  return true;
}

// The tiles of the body spread over threads in ranges of whole tiles. Each range runs on
// a copy of the frame as the prologue left it, its own float32 registers and its
// broadcast cursors unset, so it computes exactly the lanes a single run would; steps and
// the output only read shared state, and each range writes its own elements of the
// output. False when some range's NaN watch gave up (the whole run then gives up, as a
// single run would). Kept out of line, so that the single-thread loop of small runs stays
// as compact as it was.
template <class Output>
[[gnu::noinline]] bool run_tile_ranges(const FusedProgram& program, const Run& prologue, const void* input,
                                       std::span<double> frame, std::span<std::size_t> cursors, Output& out) {
  const std::size_t count = program.count;
  const std::size_t tile_count = (count + kTileLanes - 1) / kTileLanes;
  std::atomic<bool> gave_up{false};
  parallel::for_ranges(tile_count, kParallelTiles, [&](std::size_t first, std::size_t last) {
    if (gave_up.load(std::memory_order_relaxed)) return;
    std::vector<double> own_frame(frame.begin(), frame.end());
    std::vector<std::size_t> own_cursors(cursors.size(), kCursorUnset);
    Borrowed<float> own_frame32(scratch32);
    std::vector<float>& registers32 = own_frame32.at_least(program.frame32_size());
    Run tiles = prologue;
    tiles.frame = own_frame.data();
    tiles.frame32 = registers32.data();
    tiles.frame32_len = registers32.size();
    tiles.cursors = own_cursors;
    if (!run_tiles(program, tiles, input, first * kTileLanes, std::min(last * kTileLanes, count), out)) {
      gave_up.store(true, std::memory_order_relaxed);
    }
  });
  return !gave_up.load(std::memory_order_relaxed);
}

// The state of a run of `program` on `views` in `frame` as the prologue starts it: no
// float32 registers yet (a caller with some sets them).
Run prologue_run(const FusedProgram& program, std::span<const InputView> views, std::span<double> frame,
                 std::span<std::size_t> cursors) {
  Run run;
  run.inputs = views;
  run.cursors = cursors;
  run.shape = program.shape;
  run.frame = frame.data();
  run.frame_len = frame.size();
  run.offset = 0;
  run.len = 1;
  return run;
}

// The prologue once, then the body tile by tile, each finished tile handed to `out`
// (`fill` for a uniform result, `extend` per tile otherwise). False when the NaN watch
// gave up. `frame` holds at least `frame_size()` values, the known uniforms in place;
// `cursors` one per input slot when a slot is read broadcast. The float32 registers are
// the thread's.
template <class Output>
bool execute(const FusedProgram& program, std::span<const InputView> views, std::span<double> frame,
             std::span<std::size_t> cursors, Output& out) {
  const std::size_t uniform_count = program.uniforms.size();
  MORVEX_ASSERT(frame.size() >= program.frame_size(), "fused program run with a frame too small");
  if (!cursors.empty()) std::fill(cursors.begin(), cursors.end(), std::size_t{0});

  Borrowed<float> borrowed32(scratch32);
  std::vector<float>& frame32 = borrowed32.at_least(program.frame32_size());
  Run run = prologue_run(program, views, frame, cursors);
  run.frame32 = frame32.data();
  run.frame32_len = frame32.size();

  // The prologue, once.
  for (const Step& step : program.prologue) step(run);
  if (run.fallback) return false;

  const std::size_t count = program.count;
  const Source output = program.output;
  switch (output.kind) {
    case Source::Kind::Uniform:
      MORVEX_ASSERT(output.index < uniform_count, "fused program output names no uniform slot");
      out.fill(frame[output.index], count);
      return true;
    case Source::Kind::Register:
    case Source::Kind::Input: {
      const void* input = nullptr;
      if (output.kind == Source::Kind::Register) {
        MORVEX_ASSERT(
            output.index < (output.lanes == LaneType::F32 ? program.registers32 : program.registers),
            "fused program output register beyond the frame");
      } else {
        MORVEX_ASSERT(output.index < views.size(), "fused program output names no input slot");
        const HostTensorStorage& storage = *views[output.index].storage;
        MORVEX_ASSERT(
            storage.size() == count &&
                storage.kind() == (output.lanes == LaneType::F32 ? StorageKind::F32 : StorageKind::F64),
            "fused program output input is not of its lanes and the region's size");
        input = output.lanes == LaneType::F32 ? static_cast<const void*>(storage.f32()->data())
                                              : static_cast<const void*>(storage.f64()->data());
      }
      if constexpr (Output::kWritesAnywhere) {
        if (splits(count)) return run_tile_ranges(program, run, input, frame, cursors, out);
      }
      return run_tiles(program, run, input, 0, count, out);
    }
  }
  MORVEX_UNREACHABLE("unknown fused program output kind");
}

// A run whose tiles are split over threads: they write their own parts of a buffer sized
// first. Out of line, as for `run_tile_ranges`.
[[gnu::noinline]] std::optional<DynamicTensor> run_split(const FusedProgram& program,
                                                         std::span<const InputView> views, std::span<double> frame,
                                                         std::span<std::size_t> cursors) {
  return with_sized_buffer(program.dtype, program.count, [&](auto& buffer) -> std::optional<DynamicTensor> {
    GivenOutput given(FusedProgram::OutputSpan(std::span(buffer.data(), buffer.size())), program.narrowing);
    if (!execute(program, views, frame, cursors, given)) return std::nullopt;
    return DynamicTensor{HostTensorStorage::of(std::move(buffer)), program.shape, program.dtype};
  });
}

// The resolved steps of one tile in order (a step that only runs whole through `run`).
inline void run_bound(std::span<const kernels::BoundStep> steps, Run& run) {
  using Kind = kernels::BoundStep::Kind;
  const std::size_t len = run.len;
  for (const kernels::BoundStep& step : steps) {
    switch (step.kind) {
      case Kind::Binary:
        if (step.binary(*step.binary_state, step.out, step.in[0], step.in[1], len)) run.fallback = true;
        break;
      case Kind::Unary: step.unary(*step.unary_state, step.out, step.in[0], len); break;
      case Kind::Select: step.select(step.out, step.in[0], step.in[1], step.in[2], len); break;
      case Kind::Whole: (*step.step)(run); break;
    }
  }
}

// Whether `out` has the program's count of elements of its dtype.
bool holds_result(const FusedProgram& program, const FusedProgram::OutputSpan& out) {
  return std::visit(
      [&](auto span) {
        using E = typename decltype(span)::value_type;
        const TensorDType element = std::is_same_v<E, double>  ? TensorDType::F64
                                    : std::is_same_v<E, float> ? TensorDType::F32
                                                               : TensorDType::Bool;
        return span.size() == program.count && element == program.dtype;
      },
      out);
}

}  // namespace
}  // namespace fusion

Result<void> FusedProgram::check_input(std::size_t slot_index, const fusion::InputView& view) const {
  const fusion::InputSlot& slot = inputs[slot_index];
  MORVEX_ASSERT(view.storage != nullptr, "fused program input lookup returned no storage");
  const bool same_shape = std::ranges::equal(view.shape, slot.shape);
  if (!same_shape || view.storage->dtype() != slot.dtype) {
    return fail(format("fused region input node {} has shape {} and dtype {}, expected {} and {}", slot.node,
                       view.shape, view.storage->dtype(), slot.shape, slot.dtype));
  }
  // Steps index the storage through the shape; a value assembled by hand may hold
  // another number of elements. (The builder counted every slot's shape.)
  const std::size_t expected = element_count(slot.shape).value_or(0);
  if (view.storage->size() != expected) {
    return fail(format("fused region input node {} data length {} does not match shape {} with {} elements",
                       slot.node, view.storage->size(), slot.shape, expected));
  }
  return {};
}

Result<std::optional<DynamicTensor>> FusedProgram::run(const void* context, Lookup lookup) const {
  using namespace fusion;
  // Inputs, checked against their slots before anything is computed.
  InputViews views(inputs.size());
  bool any_broadcast = false;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const InputView view = lookup(context, k);
    MORVEX_TRY(check_input(k, view));
    views.data()[k] = view;
    any_broadcast = any_broadcast || inputs[k].access.kind == Access::Kind::Broadcast;
  }
  std::vector<std::size_t> cursors;
  if (any_broadcast) cursors.assign(inputs.size(), 0);

  // The frame: the thread's, lent for this run.
  fusion::Borrowed<double> borrowed(fusion::scratch);
  std::vector<double>& frame = borrowed.at_least(frame_size());
  std::copy(uniforms.begin(), uniforms.end(), frame.begin());

  if (fusion::splits(count)) return fusion::run_split(*this, views.span(), frame, cursors);
  NewOutput out(dtype, count, narrowing);
  if (!execute(*this, views.span(), frame, cursors, out)) return std::optional<DynamicTensor>();
  return std::optional<DynamicTensor>(DynamicTensor{std::move(out).finish(), shape, dtype});
}

std::vector<double> FusedProgram::new_frame() const {
  std::vector<double> frame(frame_size(), 0.0);
  std::copy(uniforms.begin(), uniforms.end(), frame.begin());
  return frame;
}

bool FusedProgram::run_into(std::span<const fusion::InputView> views, std::span<double> frame,
                            std::span<std::size_t> cursors, OutputSpan out) const {
  MORVEX_ASSERT(views.size() == inputs.size(), "fused program run with another number of inputs");
  MORVEX_ASSERT(fusion::holds_result(*this, out), "fused program run into a buffer of another size or dtype");
  fusion::GivenOutput given(out, narrowing);
  return fusion::execute(*this, views, frame, cursors, given);
}

// The steps of `run_into` with a `BoundTile`, resolved for the one tile of the program in
// the frame they were bound in. Their operands and targets are entries of an address
// table: the frame's registers and uniforms are set when the steps are bound, the result's
// elements and the tiles of the inputs read in place at every run.
struct FusedProgram::TileBinding {
  // One step: an addition, subtraction, multiplication or division of float64 lanes run
  // inline (`code`, its case as `kernels::chunk_case` numbers it), or its lane loop (code 0),
  // or the step run whole through the run's state (`step.kind` Whole).
  struct Op {
    std::uint8_t code = 0;
    std::array<std::uint16_t, 3> in{};
    std::uint16_t out = 0;
    fusion::kernels::BoundStep step;
  };
  using RunOps = bool (*)(std::span<const Op> ops, void* const* addresses, fusion::Run* run, std::size_t len);

  // False when the program does not run so: its runs go through `run_into`.
  bool usable = false;
  const double* frame = nullptr;
  std::vector<Op> ops;
  // Entry 0: the result's elements; the others the tiles of the inputs read in place
  // (`reads`) and addresses in the frame.
  std::vector<void*> addresses;
  struct Read {
    std::size_t slot;
    std::uint16_t entry;
  };
  std::vector<Read> reads;
  // Whether a run needs no state of its own: no prologue and no step run whole.
  bool plain = false;
  // The program's number of input slots and frame size.
  std::size_t slot_count = 0;
  std::size_t frame_size = 0;
  RunOps run_ops = nullptr;
};

void FusedProgram::TileBindingDeleter::operator()(TileBinding* binding) const { delete binding; }

namespace fusion {
namespace {

using TileOp = FusedProgram::TileBinding::Op;
using kernels::Form;
using TileVector = kernels::ChunkVector<double>;
using TileMask = kernels::ChunkMask<double>;
constexpr std::size_t kVectorLanes = sizeof(TileVector) / sizeof(double);

const void* storage_data(const HostTensorStorage& storage) {
  return storage.visit([](auto elements) { return static_cast<const void*>(elements.data()); });
}

// The float64 elements of `storage`, when it holds at least `count` of them; null otherwise.
[[gnu::always_inline]] inline const double* f64_elements(const HostTensorStorage& storage, std::size_t count) {
  if (storage.kind() != StorageKind::F64) return nullptr;
  return storage.visit([&](auto elements) -> const double* {
    if constexpr (std::is_same_v<typename decltype(elements)::value_type, double>) {
      return elements.size() >= count ? elements.data() : nullptr;
    } else {
      return nullptr;
    }
  });
}

// The lanes of a chunk: their loop unrolled, and the result of the last inline step kept in
// registers for the step after it.
constexpr std::size_t kChunkVectors = kernels::kChunkLanes / kVectorLanes;
using TileLast = std::array<TileVector, kChunkVectors>;

// out = a op b over the `vectors` vectors of float64 lanes of a tile (`Vectors` of them
// when that is not 0), the IEEE operation of the step's lane loop (`kernels::binary_lanes`,
// which rounds nothing in float64); an addition or multiplication marks in `both_nan` the
// lanes where it met NaN in both operands, where that loop's NaN watch gives up. Each
// vector's operands are read before its result is stored, so the target may be an
// operand's register. On a chunk the result is also left in `last`, and the operands that
// `Last` marks (`kernels::ChunkLastOperands`) are taken from there instead of from the
// lanes just stored.
template <kernels::ChunkArith Op, Form L, Form R, std::size_t Vectors, std::uint8_t Last>
MORVEX_LANES void tile_arithmetic(const void* a, const void* b, void* out, std::size_t vectors,
                                  TileMask& both_nan, TileLast& last) {
  constexpr bool kWatched = Op == kernels::ChunkArith::Add || Op == kernels::ChunkArith::Mul;
  constexpr bool kLhsLast = Vectors != 0 && (Last & kernels::kLastLhs) != 0 && L != Form::Uniform;
  constexpr bool kRhsLast = Vectors != 0 && (Last & kernels::kLastRhs) != 0 && R != Form::Uniform;
  TileVector x, y;
  if constexpr (L == Form::Uniform) kernels::load_chunk_vector<L, double>(x, a, 0);
  if constexpr (R == Form::Uniform) kernels::load_chunk_vector<R, double>(y, b, 0);
  TileMask nans{};
  // (Inlined, so that it is compiled for the caller's instruction set.)
  const auto one = [&](std::size_t k) __attribute__((always_inline)) {
    if constexpr (kLhsLast) {
      x = last[k];
    } else if constexpr (L != Form::Uniform) {
      kernels::load_chunk_vector<L, double>(x, a, k);
    }
    if constexpr (kRhsLast) {
      y = last[k];
    } else if constexpr (R != Form::Uniform) {
      kernels::load_chunk_vector<R, double>(y, b, k);
    }
    TileVector value;
    if constexpr (Op == kernels::ChunkArith::Add) value = x + y;
    if constexpr (Op == kernels::ChunkArith::Sub) value = x - y;
    if constexpr (Op == kernels::ChunkArith::Mul) value = x * y;
    if constexpr (Op == kernels::ChunkArith::Div) value = x / y;
    if constexpr (kWatched) {
      // NaN in both operands: neither is equal to itself.
      nans |= ~((x == x) | (y == y));
    }
    __builtin_memcpy(static_cast<double*>(out) + k * kVectorLanes, &value, sizeof value);
    if constexpr (Vectors != 0) last[k] = value;
  };
  if constexpr (Vectors != 0) {
    [&]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
      (one(K), ...);
    }(std::make_index_sequence<Vectors>{});
  } else {
    for (std::size_t k = 0; k < vectors; ++k) one(k);
  }
  if constexpr (kWatched) both_nan |= nans;
}

// The bound steps of one tile of `len` lanes (`Vectors` vectors of them, or 0 for
// len / kVectorLanes) in order, on the addresses of this run; `run` (for the steps run
// whole) null when there are none. False when the NaN watch gave up.
template <std::size_t Vectors>
MORVEX_LANES bool run_tile_ops(std::span<const TileOp> ops, void* const* at, Run* run, std::size_t len) {
  using Kind = kernels::BoundStep::Kind;
  using kernels::ChunkArith;
  bool gave_up = false;
  TileMask both_nan{};
  TileLast last{};
  const std::size_t vectors = len / kVectorLanes;
  for (const TileOp& op : ops) {
    const void* const a = at[op.in[0]];
    const void* const b = at[op.in[1]];
    void* const out = at[op.out];
    const kernels::BoundStep& step = op.step;
    switch (op.code) {
      case 0:
        switch (step.kind) {
          case Kind::Binary: gave_up |= step.binary(*step.binary_state, out, a, b, len); break;
          case Kind::Unary: step.unary(*step.unary_state, out, a, len); break;
          case Kind::Select: step.select(out, a, b, at[op.in[2]], len); break;
          case Kind::Whole:
            (*step.step)(*run);
            gave_up |= run->fallback;
            break;
        }
        break;
        // Code n: inline case (n - 1) % kChunkCases + 1, with operands (n - 1) / kChunkCases
        // taken from the last result.
#define MORVEX_TILE_CASE(taken, op, lhs, rhs)                                                                  \
  case kernels::chunk_case(ChunkArith::op, false, Form::lhs, Form::rhs) + kernels::kChunkCases * (taken):      \
    tile_arithmetic<ChunkArith::op, Form::lhs, Form::rhs, Vectors, (taken)>(a, b, out, vectors, both_nan, last); \
    break;
#define MORVEX_TILE_CASES(taken, op)             \
  MORVEX_TILE_CASE(taken, op, Lanes64, Lanes64) \
  MORVEX_TILE_CASE(taken, op, Lanes64, Uniform) \
  MORVEX_TILE_CASE(taken, op, Uniform, Lanes64)
#define MORVEX_TILE_OPS(taken)    \
  MORVEX_TILE_CASES(taken, Add) \
  MORVEX_TILE_CASES(taken, Sub) \
  MORVEX_TILE_CASES(taken, Mul) \
  MORVEX_TILE_CASES(taken, Div)
        MORVEX_TILE_OPS(kernels::kLastNone)
        MORVEX_TILE_OPS(kernels::kLastLhs)
        MORVEX_TILE_OPS(kernels::kLastRhs)
        MORVEX_TILE_OPS(kernels::kLastBoth)
#undef MORVEX_TILE_OPS
#undef MORVEX_TILE_CASES
#undef MORVEX_TILE_CASE
      default: MORVEX_UNREACHABLE("unknown bound tile step code");
    }
  }
  std::int64_t any = 0;
  for (std::size_t j = 0; j < kVectorLanes; ++j) any |= both_nan[j];
  return !gave_up && any == 0;
}

template <std::size_t Vectors>
bool run_tile_ops_portable(std::span<const TileOp> ops, void* const* at, Run* run, std::size_t len) {
  return run_tile_ops<Vectors>(ops, at, run, len);
}
#if MORVEX_FUSION_X86
template <std::size_t Vectors>
__attribute__((target("avx2"))) bool run_tile_ops_avx2(std::span<const TileOp> ops, void* const* at, Run* run,
                                                       std::size_t len) {
  return run_tile_ops<Vectors>(ops, at, run, len);
}
#endif

FusedProgram::TileBinding::RunOps run_tile_ops_variant(Isa isa, std::size_t count) {
  const bool chunk = count == kernels::kChunkLanes;
#if MORVEX_FUSION_X86
  if (isa >= Isa::Avx2) return chunk ? &run_tile_ops_avx2<kChunkVectors> : &run_tile_ops_avx2<0>;
#endif
  (void)isa;
  return chunk ? &run_tile_ops_portable<kChunkVectors> : &run_tile_ops_portable<0>;
}

// Whether inline case `c` is float64 arithmetic.
constexpr bool float64_case(std::uint8_t c) { return c != 0 && (c - 1) % 6 < 3; }

// Resolves the body of `program` for its one tile in `frame`, writing into `out`. Usable
// for a float64 result of one tile computed in float64 registers, whose inputs each have a
// storage of their own (so that the tile a step reads tells which slot it reads).
void bind_tile(const FusedProgram& program, std::span<const InputView> views, std::span<double> frame,
               std::span<std::size_t> cursors, std::span<double> out, FusedProgram::TileBinding& binding) {
  binding = FusedProgram::TileBinding{};
  binding.frame = frame.data();
  if (program.dtype != TensorDType::F64 || program.output.kind != Source::Kind::Register ||
      program.output.lanes != LaneType::F64 || program.registers32 != 0 || program.count == 0 ||
      program.count > kTileLanes || views.size() != program.inputs.size() || out.size() != program.count) {
    return;
  }
  std::vector<const void*> data(views.size());
  for (std::size_t k = 0; k < views.size(); ++k) {
    data[k] = storage_data(*views[k].storage);
    const auto earlier = data.begin() + static_cast<std::ptrdiff_t>(k);
    if (data[k] == nullptr || data[k] == out.data() || std::find(data.begin(), earlier, data[k]) != earlier)
      return;
  }
  Run run = prologue_run(program, views, frame, cursors);
  run.len = program.count;
  run.root_lanes = program.root_in_place ? out.data() : nullptr;
  // The table's entry for an address a step was bound to; false when there are too many.
  binding.addresses.push_back(out.data());
  std::vector<std::uint16_t> slot_entries(views.size(), 0);
  const auto entry = [&](const void* address, std::uint16_t& index) {
    const auto slot = std::find(data.begin(), data.end(), address);
    if (slot != data.end()) {
      const std::size_t at = static_cast<std::size_t>(slot - data.begin());
      if (views[at].storage->kind() != StorageKind::F64) return false;
      if (slot_entries[at] == 0) {
        if (binding.addresses.size() > UINT16_MAX) return false;
        slot_entries[at] = static_cast<std::uint16_t>(binding.addresses.size());
        binding.reads.push_back({at, slot_entries[at]});
        binding.addresses.push_back(const_cast<void*>(address));
      }
      index = slot_entries[at];
      return true;
    }
    if (address == out.data()) {
      index = 0;
      return true;
    }
    if (binding.addresses.size() > UINT16_MAX) return false;
    index = static_cast<std::uint16_t>(binding.addresses.size());
    binding.addresses.push_back(const_cast<void*>(address));
    return true;
  };
  // The arithmetic runs inline on whole vectors of lanes.
  const bool inline_arithmetic = program.count % kVectorLanes == 0;
  const bool chunk = program.count == kernels::kChunkLanes;
  binding.ops.assign(program.body.size(), TileOp{});
  bool whole = false;
  for (std::size_t k = 0; k < program.body.size(); ++k) {
    TileOp& op = binding.ops[k];
    if (!program.body[k].bind(run, op.step)) {
      op.step = kernels::BoundStep{.step = &program.body[k]};
      whole = true;
      continue;
    }
    const std::size_t arity = op.step.kind == kernels::BoundStep::Kind::Select   ? 3
                              : op.step.kind == kernels::BoundStep::Kind::Binary ? 2
                                                                                 : 1;
    for (std::size_t j = 0; j < arity; ++j) {
      if (!entry(op.step.in[j], op.in[j])) return;
    }
    if (!entry(op.step.out, op.out)) return;
    kernels::ChunkStep described;
    if (inline_arithmetic && program.body[k].chunk(described) && float64_case(described.inline_case)) {
      op.code = described.inline_case;
      // On a chunk, an operand the inline step just before computed is taken from its
      // registers.
      const TileOp* const before = k > 0 ? &binding.ops[k - 1] : nullptr;
      if (chunk && before != nullptr && before->code != 0) {
        std::uint8_t last = kernels::kLastNone;
        if (op.step.in[0] == before->step.out) last |= kernels::kLastLhs;
        if (op.step.in[1] == before->step.out) last |= kernels::kLastRhs;
        op.code = static_cast<std::uint8_t>(op.code + kernels::kChunkCases * last);
      }
    }
  }
  binding.plain = !whole && program.prologue.empty();
  binding.slot_count = program.inputs.size();
  binding.frame_size = program.frame_size();
  binding.run_ops = run_tile_ops_variant(program.isa, program.count);
  binding.usable = true;
}

// Points the address table of `binding` at this run's result elements and input tiles;
// false when a storage read in place is of another kind or size now (the run then goes
// through `run_into`).
[[gnu::always_inline]] inline bool point_tiles(FusedProgram::TileBinding& binding, std::span<const InputView> views,
                                               double* result, std::size_t count) {
  void** const at = binding.addresses.data();
  at[0] = result;
  for (const FusedProgram::TileBinding::Read& read : binding.reads) {
    const double* const tile = f64_elements(*views[read.slot].storage, count);
    if (tile == nullptr) [[unlikely]] return false;
    at[read.entry] = const_cast<double*>(tile);
  }
  return true;
}

// The result from its register into its elements, where the root step did not write them.
inline void copy_result(const FusedProgram& program, std::span<double> frame, double* result) {
  if (!program.root_in_place) {
    std::memcpy(result, frame.data() + program.uniforms.size() + kTileLanes * program.output.index,
                program.count * sizeof(double));
  }
}

// `run_into` with a `BoundTile` where its quick path does not serve: the first run in a
// frame (which binds the steps), a program that does not bind (run by `run_into`), and one
// with a prologue or a step run whole, which read the run's state. Out of line, so that
// the quick path makes no state.
[[gnu::noinline]] bool run_tile_rarely(const FusedProgram& program, std::span<const InputView> views,
                                       std::span<double> frame, std::span<std::size_t> cursors,
                                       const FusedProgram::OutputSpan& out, FusedProgram::BoundTile& bound) {
  const auto* lanes = std::get_if<std::span<double>>(&out);
  if (lanes == nullptr) return program.run_into(views, frame, cursors, out);
  if (!bound || bound->frame != frame.data()) {
    if (!bound) bound.reset(new FusedProgram::TileBinding());
    bind_tile(program, views, frame, cursors, *lanes, *bound);
  }
  FusedProgram::TileBinding& binding = *bound;
  if (!binding.usable) return program.run_into(views, frame, cursors, out);
  if (binding.plain) return program.run_into(views, frame, cursors, out, bound);
  const std::size_t count = program.count;
  MORVEX_ASSERT(views.size() == binding.slot_count && lanes->size() == count && frame.size() >= binding.frame_size,
                "fused program run with another number of inputs, a frame too small or a buffer of another size");
  if (!point_tiles(binding, views, lanes->data(), count)) return program.run_into(views, frame, cursors, out);
  if (!cursors.empty()) std::fill(cursors.begin(), cursors.end(), std::size_t{0});
  Run run = prologue_run(program, views, frame, cursors);
  for (const Step& step : program.prologue) step(run);
  if (run.fallback) return false;
  interrupt::check();
  run.len = count;
  run.root_lanes = program.root_in_place ? lanes->data() : nullptr;
  if (!binding.run_ops(binding.ops, binding.addresses.data(), &run, count)) return false;
  copy_result(program, frame, lanes->data());
  return true;
}

}  // namespace
}  // namespace fusion

bool FusedProgram::run_into(std::span<const fusion::InputView> views, std::span<double> frame,
                            std::span<std::size_t> cursors, OutputSpan out, BoundTile& bound) const {
  using namespace fusion;
  const auto* lanes = std::get_if<std::span<double>>(&out);
  TileBinding* const binding = bound.get();
  if (lanes == nullptr || binding == nullptr || binding->frame != frame.data() || !binding->plain) [[unlikely]] {
    return run_tile_rarely(*this, views, frame, cursors, out, bound);
  }
  // A usable binding is of a float64 program of `count` elements in a frame large enough.
  MORVEX_ASSERT(views.size() == binding->slot_count && lanes->size() == count && frame.size() >= binding->frame_size,
                "fused program run with another number of inputs, a frame too small or a buffer of another size");
  if (!point_tiles(*binding, views, lanes->data(), count)) return run_into(views, frame, cursors, out);
  // What `execute` does for a result in a register, on its one tile, with no prologue and
  // no step that reads the run's state.
  interrupt::check();
  if (!binding->run_ops(binding->ops, binding->addresses.data(), nullptr, count)) return false;
  copy_result(*this, frame, lanes->data());
  return true;
}

bool FusedProgram::runs_loops() const { return output.kind != fusion::Source::Kind::Input && !fusion::splits(count); }

bool FusedProgram::run_loop(std::span<fusion::InputView> views, const LoopCarry& carry,
                            std::span<double> frame, std::span<std::size_t> cursors, std::size_t steps,
                            StepHook hook, void* context, LoopOrder order) const {
  using namespace fusion;
  MORVEX_ASSERT(views.size() == inputs.size() && frame.size() >= frame_size() && steps >= 1 &&
                    output.kind != Source::Kind::Input,
                "fused loop run with another number of inputs, a frame too small or no step");
  // A result the prologue computes fills the carry step by step, which is the tiles' part.
  if (order == LoopOrder::Chunks && output.kind == Source::Kind::Uniform) return false;
  for (const OutputSpan& elements : carry.elements) {
    MORVEX_ASSERT(holds_result(*this, elements), "fused loop run into a buffer of another size or dtype");
  }
  Borrowed<float> borrowed32(scratch32);
  std::vector<float>& frame32 = borrowed32.at_least(frame32_size());
  Run run;
  run.inputs = views;
  run.cursors = cursors;
  run.shape = shape;
  run.frame = frame.data();
  run.frame_len = frame.size();
  run.frame32 = frame32.data();
  run.frame32_len = frame32.size();
  std::array<GivenOutput, 2> out{GivenOutput(carry.elements[0], narrowing), GivenOutput(carry.elements[1], narrowing)};

  // Step s reads the carry step s - 1 wrote.
  const auto enter = [&](std::size_t s) {
    const HostTensorStorage* from = s == 0 ? carry.initial : carry.buffers[(s - 1) & 1];
    for (const std::size_t k : carry.slots) views[k].storage = from;
  };
  // The prologue fills the uniforms: once for the loop, unless it reads what changes from
  // step to step (the index, or a carry of one element, which it loads as a uniform).
  const bool prologue_per_step = hook != nullptr || count == 1;
  const auto prologue_of = [&](std::size_t s) {
    if (hook != nullptr) hook(context, s);
    run.offset = 0;
    run.len = 1;
    for (const Step& step : prologue) step(run);
    return !run.fallback;
  };
  if (!prologue_per_step) {
    enter(0);
    if (!prologue_of(0)) return false;
  }
  if (output.kind == Source::Kind::Uniform) {
    for (std::size_t s = 0; s < steps; ++s) {
      interrupt::check_every<4>(s);
      enter(s);
      if (prologue_per_step && !prologue_of(s)) return false;
      out[s & 1].fill(frame[output.index], count);
    }
    return true;
  }
  MORVEX_ASSERT(output.index < (output.lanes == LaneType::F32 ? registers32 : registers),
                "fused program output register beyond the frame");
  if (order == LoopOrder::Chunks) return run_chunks(*this, run, carry, steps, hook, context);
  const OutputLanes source = output_lanes(*this, run, nullptr);
  // The body's steps resolved for the tile, once per pair of carries they read and write:
  // the first step's (the initial carry into buffer 0), the odd steps' (buffer 0 into 1)
  // and the later even steps' (buffer 1 into 0).
  std::array<std::vector<kernels::BoundStep>, 3> bound;
  for (std::vector<kernels::BoundStep>& steps_of : bound) steps_of.reserve(body.size());
  for (std::size_t start = 0; start < count; start += kTileLanes) {
    const std::size_t len = std::min(kTileLanes, count - start);
    run.offset = start;
    run.len = len;
    // Where the result's last step writes the tile of each buffer, when it writes it itself.
    std::array<void*, 2> root{};
    if (root_in_place) {
      for (std::size_t b = 0; b < 2; ++b) root[b] = out[b].direct_lanes(start, len, source.lanes);
    }
    // Whether a step needs the run's state brought up to date at every step: a step that
    // runs whole (a load read broadcast, ...), or a prologue at every step.
    bool whole = prologue_per_step;
    for (std::size_t v = 0; v < bound.size(); ++v) {
      enter(v);
      run.root_lanes = root[v & 1];
      std::vector<kernels::BoundStep>& steps_of = bound[v];
      steps_of.assign(body.size(), kernels::BoundStep{});
      for (std::size_t k = 0; k < body.size(); ++k) {
        if (!body[k].bind(run, steps_of[k])) {
          steps_of[k] = kernels::BoundStep{.step = &body[k]};
          whole = true;
        }
      }
    }
    for (std::size_t s = 0; s < steps; ++s) {
      interrupt::check_every<4>(s);
      if (whole) {
        enter(s);
        if (prologue_per_step && !prologue_of(s)) return false;
        // Broadcast inputs find their position at this tile afresh at every step.
        std::fill(cursors.begin(), cursors.end(), kCursorUnset);
        run.offset = start;
        run.len = len;
        run.root_lanes = root[s & 1];
      }
      run_bound(bound[s == 0 ? 0 : 1 + ((s - 1) & 1)], run);
      if (run.fallback) return false;
      if (root[s & 1] == nullptr) out[s & 1].extend(source.at(start), start, len);
    }
  }
  return true;
}

static_assert(FusedProgram::kStepLanes == fusion::kernels::kChunkLanes, "a step's lanes are a chunk's");

bool FusedProgram::runs_steps() const { return count <= kStepLanes && runs_loops_in_chunks(); }

namespace fusion {
namespace {

// `FusedProgram::run_steps`, with the chunk loop bound afresh or kept in `bound`.
bool run_program_steps(const FusedProgram& program, std::span<InputView> views,
                       std::span<const std::size_t> carry_slots, const HostTensorStorage& initial,
                       std::span<double> frame, std::size_t steps, FusedProgram::StepHook hook, void* context,
                       FusedProgram::StepsDone done, void* done_context, FusedProgram::BoundSteps* bound) {
  MORVEX_ASSERT(views.size() == program.inputs.size() && frame.size() >= program.frame_size() && steps >= 1,
                "fused steps run with another number of inputs, a frame too small or no step");
  // The chunk loop itself declines the programs it does not run.
  if (program.count > FusedProgram::kStepLanes || !program.runs_loops()) return false;
  Borrowed<float> borrowed32(scratch32);
  std::vector<float>& frame32 = borrowed32.at_least(program.frame32_size());
  for (const std::size_t k : carry_slots) views[k].storage = &initial;
  Run run = prologue_run(program, views, frame, {});
  run.frame32 = frame32.data();
  run.frame32_len = frame32.size();
  // The prologue once, unless it reads the index (a carry of one element runs no chunks).
  if (hook == nullptr) {
    for (const Step& step : program.prologue) step(run);
    if (run.fallback) return false;
  }
  if (bound != nullptr) {
    return run_chunk_steps(program, run, carry_slots, initial, steps, hook, context, done, done_context, *bound);
  }
  return run_chunk_steps(program, run, carry_slots, initial, steps, hook, context, done, done_context);
}

}  // namespace
}  // namespace fusion

bool FusedProgram::run_steps(std::span<fusion::InputView> views, std::span<const std::size_t> carry_slots,
                             const HostTensorStorage& initial, std::span<double> frame, std::size_t steps,
                             StepHook hook, void* context, StepsDone done, void* done_context) const {
  return fusion::run_program_steps(*this, views, carry_slots, initial, frame, steps, hook, context, done,
                                   done_context, nullptr);
}

bool FusedProgram::run_steps(std::span<fusion::InputView> views, std::span<const std::size_t> carry_slots,
                             const HostTensorStorage& initial, std::span<double> frame, std::size_t steps,
                             StepHook hook, void* context, StepsDone done, void* done_context,
                             BoundSteps& bound) const {
  return fusion::run_program_steps(*this, views, carry_slots, initial, frame, steps, hook, context, done,
                                   done_context, &bound);
}

Result<std::optional<DynamicTensor>> FusedProgram::evaluate(
    std::span<const std::optional<DynamicTensor>> values) const {
  for (const fusion::InputSlot& slot : inputs) {
    if (slot.node >= values.size() || !values[slot.node]) {
      return fail(format("node {} has no evaluated value", slot.node));
    }
  }
  struct Context {
    const FusedProgram* program;
    std::span<const std::optional<DynamicTensor>> values;
  };
  const Context context{this, values};
  return run(&context, [](const void* c, std::size_t slot) {
    const auto& ctx = *static_cast<const Context*>(c);
    return fusion::InputView::of(*ctx.values[ctx.program->inputs[slot].node]);
  });
}

Result<std::optional<DynamicTensor>> FusedKernel::evaluate(
    std::span<const std::optional<fusion::InputView>> operands) const {
  for (const std::size_t position : operand_positions) {
    if (position >= operands.size() || !operands[position]) {
      return fail(format("fused kernel operand {} is not an array", position));
    }
  }
  MORVEX_ASSERT(operand_positions.size() == program.inputs.size(),
                "fused kernel binds a different number of operands than its program reads");
  struct Context {
    const FusedKernel* kernel;
    std::span<const std::optional<fusion::InputView>> operands;
  };
  const Context context{this, operands};
  return program.run(&context, [](const void* c, std::size_t slot) {
    const auto& ctx = *static_cast<const Context*>(c);
    return *ctx.operands[ctx.kernel->operand_positions[slot]];
  });
}

}  // namespace morvex
