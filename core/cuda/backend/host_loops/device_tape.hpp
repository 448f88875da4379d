// The tape of a reverse sweep through a loop run from the host: the states that entered
// the loop's steps, kept on the device, handed back block by block from the last step.
//
// A reverse step needs the state that entered its forward step. The forward sweep
// (`record`) keeps every such state, or, when the trip count calls for square-root
// checkpoints (`checkpoint_block_size`, the rule the CPU evaluator's loops follow), only
// the state entering every b-th step; `pop_block` then recomputes the states of one
// block at a time from its checkpoint. Recording runs the step n - 1 times (the state
// leaving the last step is never needed); each block costs one step per state but its
// first. At most one state per block, the block being walked and the step's result are
// alive at once.
//
// The tape is generic over the state (a list of device buffers, in the loops: the carry,
// or the carry and its tangent) and over the run that owns the buffers: `run.recycle_all(
// state)` takes back a state no longer needed, so the next step's result reuses its
// buffers. The step function is `step(environment, run, j, state entering j)`, giving the
// state entering step j + 1 or a message; it borrows the state. States left in a dropped
// tape or block are freed, not recycled.
//
// Calling order: `record` once, then `pop_block` until it gives nothing, each block's
// states taken from the last to the first (step `first + i` for position i).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace morvex::cuda::backend::host_loops {

// The states entering steps `first`, `first + 1`, ... of one stretch of the loop.
template <class State>
struct TapeBlock {
  std::size_t first = 0;
  std::vector<State> states;
};

template <class State>
struct DeviceTape {
  // The checkpoint block size, or nothing when every state is kept.
  std::optional<std::size_t> block;
  // In step order, the initial state first: the state entering every step below `steps`
  // (only the initial one for 0 steps) or, with a block b, entering every multiple of b.
  std::vector<State> entries;
  std::size_t steps = 0;

  // The forward sweep over n steps from `initial`. A step's failure is returned as it is,
  // after which the tape so far and the state in hand are freed.
  template <class Run, class Environment, class Step>
  static Result<DeviceTape> record(Run& run, std::size_t n, State initial, Environment& environment,
                                   Step&& step) {
    DeviceTape tape{checkpoint_block_size(n), {}, n};
    tape.entries.push_back(std::move(initial));
    // The last state computed when it falls inside a block, kept off the tape.
    std::optional<State> held;
    for (std::size_t j = 0; j + 1 < n; ++j) {
      MORVEX_ASSERT(!tape.entries.empty(), "the tape starts with the initial state");
      const State& current = held ? *held : tape.entries.back();
      Result<State> next = step(environment, run, j, current);
      if (!next) return fail(std::move(next).error());
      if (held) {
        run.recycle_all(std::move(*held));
        held.reset();
      }
      if (!tape.block || (j + 1) % *tape.block == 0) {
        tape.entries.push_back(std::move(*next));
      } else {
        held.emplace(std::move(*next));
      }
    }
    if (held) run.recycle_all(std::move(*held));
    return tape;
  }

  // The last block not handed out yet, or nothing once the tape is exhausted. Without a
  // block every state comes out at once (none for a loop of no steps). A recomputing
  // step's failure is returned as it is; the block is freed and the earlier checkpoints
  // stay on the tape.
  template <class Run, class Environment, class Step>
  Result<std::optional<TapeBlock<State>>> pop_block(Run& run, Environment& environment, Step&& step) {
    if (entries.empty()) return std::optional<TapeBlock<State>>();
    if (!block) {
      if (steps == 0) return std::optional<TapeBlock<State>>();
      return std::optional<TapeBlock<State>>(TapeBlock<State>{0, std::exchange(entries, {})});
    }
    TapeBlock<State> out;
    out.states.push_back(std::move(entries.back()));
    entries.pop_back();
    out.first = entries.size() * *block;
    const std::size_t count = std::min(steps - out.first, *block);
    for (std::size_t j = out.first; j + 1 < out.first + count; ++j) {
      MORVEX_ASSERT(!out.states.empty(), "a recomputed block is non-empty");
      Result<State> next = step(environment, run, j, out.states.back());
      if (!next) return fail(std::move(next).error());
      out.states.push_back(std::move(*next));
    }
    return std::optional<TapeBlock<State>>(std::move(out));
  }
};

}  // namespace morvex::cuda::backend::host_loops
