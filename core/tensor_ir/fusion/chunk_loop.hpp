// Counted loops over a small carry, chunk by chunk (internal to the fusion runner).
//
// `FusedProgram::run_loop` on a small carry spends most of an iteration calling one lane
// loop per step on a short tile. Here the body is bound once
// per run into a compact sequence over chunks of `kernels::kChunkLanes` lanes held in a
// small block of the stack (registers, the carry's two halves of a ping-pong, the inputs
// read in place), and every iteration runs on one chunk before the next chunk starts. The
// additions, subtractions, multiplications and divisions run inline on the chunk's lanes;
// every other step calls its own lane loop on them. A chunk's last lanes beyond the
// carry repeat its last element, so they compute what that element computes.
//
// Each element meets the same operations in the same order as in the tiled loop, so the
// bits are the same. The NaN watch here is wider than the steps' own: it gives up
// wherever an inline addition or multiplication makes a NaN, and the caller then runs the
// tiled loop, whose watch decides exactly.
#pragma once

#include <cstddef>
#include <span>

#include "tensor_ir/fusion/fused_program.hpp"

namespace morvex::fusion {

// `steps` iterations of a counted loop of `program` (one that `runs_loops_in_chunks`) as
// `FusedProgram::run_loop` describes them, on `run` as it set it up (views, frame, the
// prologue's uniforms when it ran once). With `hook` the index is written and the
// prologue runs before every iteration. The final carry goes to buffer (steps - 1) % 2.
// False, with nothing of the initial carry or the inputs changed, when the program does
// not run in chunks or the NaN watch gave up.
bool run_chunks(const FusedProgram& program, Run& run, const FusedProgram::LoopCarry& carry, std::size_t steps,
                FusedProgram::StepHook hook, void* context);

// `steps` iterations on a carry of one chunk read from `initial` by `carry_slots`, as
// `FusedProgram::run_steps` describes them, on `run` as it set it up: each iteration's
// steps bound to the row of a group its carry is read from and the row it writes, and
// every group handed to `done` (before the iteration after it, and after the last), written
// nowhere else. False
// when the program does not run in chunks (before any iteration), the NaN watch gave up or
// `done` returned false.
bool run_chunk_steps(const FusedProgram& program, Run& run, std::span<const std::size_t> carry_slots,
                     const HostTensorStorage& initial, std::size_t steps, FusedProgram::StepHook hook,
                     void* context, FusedProgram::StepsDone done, void* done_context);

// The same with the loop bound in `binding`, made at the first run and run again by later
// ones of the same program in the same frame with the same carry slots (any other run binds it anew): a run
// points it at its initial carry, hook and `done` only. Left empty when the program does
// not run in chunks.
bool run_chunk_steps(const FusedProgram& program, Run& run, std::span<const std::size_t> carry_slots,
                     const HostTensorStorage& initial, std::size_t steps, FusedProgram::StepHook hook,
                     void* context, FusedProgram::StepsDone done, void* done_context,
                     FusedProgram::BoundSteps& binding);

}  // namespace morvex::fusion
