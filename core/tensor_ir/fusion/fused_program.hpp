// The compiled program of one fused element-wise region, and its binding to the
// operands of a one-node graph (`FusedKernel`).
//
// A fused region computes a chain of element-wise nodes as one register program over
// tiles of `fusion::kTileLanes` lanes, touching memory once per chain instead of once
// per node. The prologue runs once per run and fills the uniform slots that depend on
// one-element inputs; the body runs once per tile and fills registers (float64 lanes for
// float64 values, float32 lanes for float32 and bool values); each finished tile is
// stored in the result's dtype, or computed straight into the result by its last step. Its result never
// depends on whether fusion ran: when an add or multiply meets NaN in both operands of a lane the run gives
// up (no value) and the caller computes the region's nodes one by one instead.
//
// Programs are immutable once built; copies share their compiled steps, so one program
// may run on several threads at once. Each run borrows its thread's scratch frame, or
// works in the frame its caller keeps across runs (`run_into`, the loops' fast path).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/fusion/instruction.hpp"
#include "tensor_ir/fusion/step.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {

// The evaluator's values, one slot per node id of a plan.
using ValueTable = std::vector<std::optional<DynamicTensor>>;

class FusedProgram {
 public:
  // The root node's shape, element count and dtype (those of the result).
  Shape shape;
  std::size_t count = 0;
  TensorDType dtype = TensorDType::F64;
  // The values read, in the order in which the builder first needed them.
  std::vector<fusion::InputSlot> inputs;
  // One float64 per uniform slot: the value known when the program was built, or 0.0
  // for a slot the prologue fills at run time.
  std::vector<double> uniforms;
  // Registers of `fusion::kTileLanes` lanes each, after reuse: float64 and float32 ones.
  std::size_t registers = 0;
  std::size_t registers32 = 0;
  // Where the root's value is.
  fusion::Source output = fusion::Source::uniform(0);
  std::vector<fusion::Step> prologue;
  std::vector<fusion::Step> body;
  // The body's last step computes the result into the output register, whose lanes have
  // the result's element type (float64 or float32): a run lets it write the result's
  // elements instead (no copy of the finished tile).
  bool root_in_place = false;
  // The loops that store the result, of the variant the steps were compiled for.
  fusion::Narrowing narrowing = fusion::Narrowing::of(fusion::best_isa());
  // The instruction-set variant the steps were compiled for.
  fusion::Isa isa = fusion::best_isa();

  // The input view of slot `slot`, looked up in `context`.
  using Lookup = fusion::InputView (*)(const void* context, std::size_t slot);
  // Where `run_into` writes the result: `count` elements of the program's dtype.
  using OutputSpan = std::variant<std::span<double>, std::span<float>, std::span<std::uint8_t>>;

  // The float64 slots a run's frame needs: the uniforms, then the float64 registers.
  std::size_t frame_size() const { return uniforms.size() + fusion::kTileLanes * registers; }
  // The float32 lanes of the float32 registers, which each run takes from its thread.
  std::size_t frame32_size() const { return fusion::kTileLanes * registers32; }

  // Runs the program on the inputs `lookup` finds: the region's value (a new tensor of
  // `shape` and `dtype`), nothing when the run gave up, or a message for an input that
  // does not match its slot: "fused region input node {} has shape {} and dtype {},
  // expected {} and {}", or "fused region input node {} data length {} does not match
  // shape {} with {} elements" for storage that does not hold its shape's count.
  Result<std::optional<DynamicTensor>> run(const void* context, Lookup lookup) const;

  // The check `run` makes of the value `view` for input slot `slot`, with its messages.
  Result<void> check_input(std::size_t slot, const fusion::InputView& view) const;

  // A frame of `frame_size()` values for `run_into`, its uniform slots holding the values
  // known when the program was built (no run ever writes those).
  std::vector<double> new_frame() const;

  // A run on views that passed `check_input`, one per slot, in the caller's frame (from
  // `new_frame`, kept across runs) with one cursor per slot (none needed when no slot is
  // read broadcast), writing the result into `out`, which must be of the program's dtype
  // and count and share no memory with an input. False when the NaN watch gave up; `out`
  // then holds no result. Allocates nothing once its thread has run a program with as
  // many float32 registers: a loop keeps all the rest across iterations.
  bool run_into(std::span<const fusion::InputView> views, std::span<double> frame,
                std::span<std::size_t> cursors, OutputSpan out) const;

  // The body's steps of a program of one tile resolved for the frame a caller keeps (see
  // `run_into` with a `BoundTile`). Made at the first such run; empty until then.
  struct TileBinding;
  struct TileBindingDeleter {
    void operator()(TileBinding* binding) const;
  };
  using BoundTile = std::unique_ptr<TileBinding, TileBindingDeleter>;

  // `run_into` for a caller that runs the program again and again in the same frame, with
  // the same views whose storages change from run to run (a loop body's step program). A
  // float64 result of at most one tile in float64 registers has its body's steps resolved
  // once, at the first run, into `bound`; a later run looks up only the tiles read from
  // inputs in place and the result's elements, then runs the steps: the additions,
  // subtractions, multiplications and divisions inline on whole vectors of lanes (a
  // result of a multiple of four elements), the others through their lane loops. Each
  // element meets the same operations in the same order as in `run_into`, and the NaN watch
  // gives up where that of `run_into` does, so the bits are the same; any other program,
  // or a run in another frame, goes through `run_into`.
  bool run_into(std::span<const fusion::InputView> views, std::span<double> frame,
                std::span<std::size_t> cursors, OutputSpan out, BoundTile& bound) const;

  // The carry of a counted loop whose next carry is this program's result (`run_loop`).
  struct LoopCarry {
    // The input slots that read the carry.
    std::span<const std::size_t> slots;
    // The carry entering the first step.
    const HostTensorStorage* initial = nullptr;
    // Two storages of the program's dtype and count, sharing no memory with an input or
    // the initial carry, and their elements: step s writes number s % 2 and step s + 1
    // reads it.
    std::array<const HostTensorStorage*, 2> buffers{};
    std::array<OutputSpan, 2> elements;
    // Whether the hook reads the carry entering a step from its buffer, which then must
    // hold that whole carry before every step (the chunk loop keeps it in its own lanes:
    // it writes a carry of one chunk out before each hook, and declines a larger one).
    bool read_between_steps = false;
  };
  // Called with a step's number (0 for the first) before that step reads the loop index:
  // where the caller writes the index into the storage its input slots read.
  using StepHook = void (*)(void* context, std::size_t step);

  // Whether `run_loop` may run this program: its result is not one of its inputs as it
  // stands, and a run of it stays on one thread (a run that would spread its tiles over
  // threads is left to `run_into`, step by step).
  bool runs_loops() const;
  // Whether `run_loop` runs this program chunk by chunk: a carry of two or more elements
  // computed in place by the body's last step, every body step on lanes (no load of a
  // broadcast or converted input), a body within the chunk loop's fixed room (48 steps, 24
  // chunk buffers of each lane type, 8 inputs read in place), and a carry of at most one
  // chunk (16 elements) unless every step is an addition, subtraction, multiplication or
  // division of float64 values, or of float32 values in float32 arithmetic.
  bool runs_loops_in_chunks() const;

  // How `run_loop` goes over the carry: every step on one tile before the next tile, or on
  // one chunk of 16 lanes before the next chunk.
  enum class LoopOrder : std::uint8_t { Tiles, Chunks };

  // `steps` (at least one) iterations of a counted loop whose next carry is this program's
  // result, on views that passed `check_input` (the carry's views those of `carry.initial`)
  // in the caller's frame and cursors as for `run_into`. By tiles: every step on the first
  // tile, then every step on the next, so a tile's carry stays in the first-level cache;
  // the steps are resolved once per tile and pair of carry buffers, so an iteration calls
  // their lane loops and nothing else when none runs whole. By chunks: the common
  // arithmetic inline (see chunk_loop.hpp), for a program that `runs_loops_in_chunks` and
  // a result not computed by the prologue. Each element meets the same operations in the
  // same order as in `steps` calls of `run_into`, so the bits are the same. `hook`, when
  // given, is called before each step on each tile (the prologue then runs at every step,
  // as it also must when the carry has one element). The final carry is in buffer
  // (steps - 1) % 2. False when the chunks do not run this program or their wider NaN
  // watch gave up, or when the NaN watch gave up on some step: the buffers then hold no
  // result, the initial carry is untouched.
  bool run_loop(std::span<fusion::InputView> views, const LoopCarry& carry, std::span<double> frame,
                std::span<std::size_t> cursors, std::size_t steps, StepHook hook, void* context,
                LoopOrder order) const;

  // The lanes of a chunk of `run_steps`: that many values of the carry's element type, the
  // first `count` of which are the carry's elements.
  static constexpr std::size_t kStepLanes = 16;
  // The steps of `run_steps` handed out together.
  static constexpr std::size_t kStepGroup = 32;
  // Called after every `kStepGroup` steps of `run_steps`, and after the last, with the
  // number of the first of them (0 for the first step), how many they are and their
  // carries: `rows` holds count + 1 rows of `kStepLanes` lanes of the carry's element type,
  // one after another, the first the carry entering step `first` and row j + 1 the carry
  // step first + j wrote. False stops the loop.
  using StepsDone = bool (*)(void* context, std::size_t first, std::size_t count, const void* rows);

  // `steps` (at least one) iterations of a counted loop whose next carry is this program's
  // result, chunk by chunk as `run_loop` runs them, on a carry of one chunk (at most
  // `kStepLanes` elements) that only `done` sees between the steps: the carry read by `carry_slots`
  // from `initial` (of the program's dtype and count), the steps' results handed to `done`
  // a group at a time, and the result written nowhere. Views, frame and hook as for
  // `run_loop`. Each step computes the bits of `run_into`. False when the program does not
  // run so (then before any step), when the NaN watch gave up on some step or when `done`
  // returned false: the caller then discards what `done` was given.
  // Whether `run_steps` may run this program: one of at most `kStepLanes` elements that
  // `runs_loops_in_chunks`.
  bool runs_steps() const;
  bool run_steps(std::span<fusion::InputView> views, std::span<const std::size_t> carry_slots,
                 const HostTensorStorage& initial, std::span<double> frame, std::size_t steps, StepHook hook,
                 void* context, StepsDone done, void* done_context) const;

  // The chunk loop of `run_steps` bound for the frame a caller keeps (see `run_steps` with
  // a `BoundSteps`). Made at the first such run; empty until then.
  struct StepsBinding;
  struct StepsBindingDeleter {
    void operator()(StepsBinding* binding) const;
  };
  using BoundSteps = std::unique_ptr<StepsBinding, StepsBindingDeleter>;

  // `run_steps` for a caller that runs the program again and again in the same frame, with
  // the same carry slots and views whose storages may change (the blocks of a sweep): the
  // chunk loop is planned and bound once, at the first run, into `bound`, and a later run
  // only reads its initial carry and inputs into it. The same steps, results, calls of
  // `done` and answer as `run_steps`, except that the rows beyond the `count` + 1 that
  // `done` is given hold nothing to read.
  bool run_steps(std::span<fusion::InputView> views, std::span<const std::size_t> carry_slots,
                 const HostTensorStorage& initial, std::span<double> frame, std::size_t steps, StepHook hook,
                 void* context, StepsDone done, void* done_context, BoundSteps& bound) const;

  // Runs the program with each input read from the value of its node in `values`; an
  // input whose node has no value fails with "node {} has no evaluated value".
  Result<std::optional<DynamicTensor>> evaluate(std::span<const std::optional<DynamicTensor>> values) const;
};

// A fused program bound to the operands of a one-node graph, for the eager tensor's
// composite operations.
class FusedKernel {
 public:
  FusedProgram program;
  // For each input slot of the program, in slot order, the position of the operand
  // that supplies it.
  std::vector<std::size_t> operand_positions;

  // Runs the program with slot k read from operand `operand_positions[k]`; an absent
  // entry is a non-array operand. A position beyond the list or naming a non-array
  // operand fails with "fused kernel operand {} is not an array" before anything runs.
  Result<std::optional<DynamicTensor>> evaluate(
      std::span<const std::optional<fusion::InputView>> operands) const;
};

}  // namespace morvex
