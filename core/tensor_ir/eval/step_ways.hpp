// The engine of a loop's steps on the host: the ways a step can run, in one list, and the
// one function that chooses among them.
//
// The contract, for every way: a way gives the bits and the failures of the walk (the
// evaluator's walk of the step's plan, one step at a time), or it declines before it
// changes anything, the values it was handed left as they were. What a way declines goes
// to the next way of its mode's list that serves it, down to the walk, which never
// declines. A way declines where its NaN watch gives up (an addition or multiplication
// meeting NaN in both operands, whose payload the walk's rule picks), where a value has
// another dtype or storage than the way was prepared for, and where it is not ready yet.
//
// A mode is what one step computes: the carry (a counted loop, and the carries of the
// reverse runs' sweeps), a scan's carry and output, a carry and its tangent, a reverse
// step's cotangent, or a reverse step's cotangent and its tangent. A derivative run steps
// two modes: its forward sweep and its reverse steps. Which ways each mode has, in the
// order they are tried, is `ways_of`. The runners (loop_steps.hpp for the carries, scans and
// tangents, loop_derivatives.cpp for the reverse steps, loop_vjp_jvp.cpp and
// scan_vjp_jvp.cpp for forward over reverse) prepare what their body offers
// (`StepSetups`), ask `choose_way` for each piece of work and run the way it names, asking
// again for what that way declines.
//
// Tests force a way (`ScopedStepWay`), as they force a thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "support/kind_list.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

// The ways, fastest first within each mode; the third column says what each runs.
#define MORVEX_STEP_WAYS(X)                                                                               \
  X(ChunkRows, "chunk_rows",                                                                              \
    "a fused body's steps over a carry of one chunk in the chunk loop, the carries handed out "           \
    "32 steps at a time to be kept")                                                                      \
  X(ChunkLoop, "chunk_loop", "a fused body's steps over a range, every step on 16 lanes before the next") \
  X(TiledLoop, "tiled_loop", "a fused body's steps over a range, every step on a tile before the next")   \
  X(FusedStep, "fused_step", "a fused body's program, one step at a time")                                \
  X(ScanBlocks, "scan_blocks",                                                                            \
    "a scan body's programs and sums, blocks of steps in the chunk loop, outputs from the carry's lanes") \
  X(ScanPrograms, "scan_programs", "a scan body's programs and sums, one step at a time")                 \
  X(JoinedBlock, "joined_block", "a block of reverse steps' fused regions as one chunk loop")             \
  X(WarmProgram, "warm_program",                                                                          \
    "a step program after its first run: its regions only, reading the values where they are")            \
  X(StepProgram, "step_program", "the step's plan prepared once per run, one step at a time")             \
  X(Walk, "walk", "the evaluator's walk of the step's plan")

MORVEX_DEFINE_KIND(StepWay, MORVEX_STEP_WAYS)

#define MORVEX_LOOP_MODES(X)                                                            \
  X(Forward, "forward") /* the carry: a counted loop, the sweeps of the reverse runs */ \
  X(Scan, "scan")       /* a scan's carry and output */                                 \
  X(Tangent, "tangent") /* a carry and its tangent */                                   \
  X(Reverse, "reverse") /* a reverse step's cotangent and gradients */                  \
  X(ForwardOverReverse, "forward_over_reverse") /* and their tangents */
MORVEX_DEFINE_KIND(LoopMode, MORVEX_LOOP_MODES)

}  // namespace morvex

namespace morvex::eval_detail {

// What `way` runs (the list's third column).
std::string_view way_description(StepWay way);

// The ways of `mode`, in the order they are tried; the walk last.
std::span<const StepWay> ways_of(LoopMode mode);

// What a runner asks the engine to run.
enum class StepSpan : std::uint8_t {
  Range,  // the steps of a range, keeping the last carry (a counted loop, a scan)
  Kept,   // the steps of a range, keeping carries (a sweep's checkpoints, a recomputed block)
  Block,  // a block of reverse steps over carries the sweep holds
  One,    // one step
};

// What a body offers its steps, as its runner found it on preparing the body for the run.
struct StepSetups {
  bool fused_body = false;    // the body is one fused program over its inputs (fused_loop_body.hpp)
  bool whole_loops = false;   // whose program runs whole loops (`FusedProgram::runs_loops`)
  bool scan_body = false;     // a scan body's programs and sums (fused_scan_body.hpp)
  bool scan_blocks = false;   // whose steps may run in blocks in the chunk loop
  bool step_program = false;  // the step's plan as a step program (fused_plan_steps.hpp)
  bool kept_outputs = false;  // whose outputs stay where its runs make them
  bool warm_runs = false;     // whose regions alone run per step, again where the last run left them
  bool joined_blocks = false;  // and may run as one chunk loop (not refused)
};

// The carry a way is chosen for: its dtype and element count.
struct StepCarry {
  TensorDType dtype = TensorDType::F64;
  std::size_t count = 0;
};

// The way to run `span` of `mode`'s steps on a body that offers `setups`, for `carry`: the
// first way of `ways_of(mode)` after `declined` (the way that declined this work, when
// one did) that serves it. A way that runs one step at a time serves a range by running
// its steps in turn; for a block, the walk stands for its steps one by one.
StepWay choose_way(const StepSetups& setups, LoopMode mode, StepCarry carry, StepSpan span,
                   std::optional<StepWay> declined = std::nullopt);

// Test-only: while alive, `choose_way` counts for every way how often it named it and how
// often it declined work; and with `way`, a mode that has `way` runs it wherever it serves
// and the walk for the rest of its work (with the ways `way` needs to be ready: a step
// program's first run, before its warm runs and joined blocks), while the other modes run
// as they would. A forced way that does not serve a body it is asked to run counts as
// declining it. One scope at a time.
class ScopedStepWay {
 public:
  explicit ScopedStepWay(std::optional<StepWay> way = std::nullopt);
  ~ScopedStepWay();
  ScopedStepWay(const ScopedStepWay&) = delete;
  ScopedStepWay& operator=(const ScopedStepWay&) = delete;

  std::size_t chosen(StepWay way) const;
  std::size_t declined(StepWay way) const;
};

}  // namespace morvex::eval_detail
