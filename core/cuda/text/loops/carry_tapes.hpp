// The carry tape of a reverse-mode device loop: its layout and size, the switch to
// square-root checkpointing, and the two text fragments the loop kernels insert.
//
// A reverse-mode loop kernel runs the loop forward in each thread (one carry element
// each), then walks the steps backwards, needing the carry (and in the forward-over-reverse
// kinds its tangent) that entered each step. The forward pass stores them on a device tape
// of `slots` slots of S elements (S is the carry's element count, the kernel's count
// parameter), slot-major, each thread at its own `index` in every slot:
//
//   no block      span + 1 slots; slot s holds the carry after s steps
//   block b       c = ceil(span / b) checkpoint slots (slot k: the carry after k * b steps,
//                 none taken after the last step) and b replay slots: the reverse sweep
//                 recomputes one block [B0, min(B0 + b, upper)) at a time from its
//                 checkpoint into slots c, c + 1, ..., then reads them
//
// A second tape of the same layout holds the carry tangent beside each carry.
//
// The kernel text and the launcher's tape buffer must agree on the slot count, or the
// kernel writes beyond its buffer. So a Fori kernel and its launcher both take the tape
// from `fori_carry_tape` of the same loop plan, never from their own arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// The tape's slot count: nothing when upper < lower or the count overflows; span + 1
// without a block; ceil(span / b) + b with block b (never 0).
std::optional<std::size_t> loop_tape_states(std::size_t lower, std::size_t upper,
                                            std::optional<std::size_t> block);

// The checkpoint block of a loop: nothing unless checkpointing is allowed, every capture
// shape equals the carry shape, the output shape (when given) equals it too and upper >=
// lower; then the square-root block of the trip count (`checkpoint_block_size`), which is
// nothing for loops short enough to keep every carry.
std::optional<std::size_t> loop_checkpoint_block(std::size_t lower, std::size_t upper,
                                                 std::span<const std::size_t> carry_shape,
                                                 const CaptureShapes& captures,
                                                 std::optional<std::span<const std::size_t>> output_shape,
                                                 bool allowed);

// The forward pass, which runs steps lower .. upper - 1 on `carry` (and `carry_tangent`)
// while filling the tape, and the restore, which opens each reverse step and leaves in
// them the values that entered step `step`. `stride` names the kernel's carry count;
// `next_carry` and `next_tangent` are the step expressions, both read before either
// variable changes.
struct LoopTapeSource {
  std::string forward;
  std::string restore;
};
LoopTapeSource loop_tape_source(std::size_t lower, std::size_t upper, std::string_view stride,
                                std::string_view next_carry, std::optional<std::string_view> next_tangent,
                                std::optional<std::size_t> block);
// The reverse sweep's loop head, from step upper - 1 down to lower, opening each step with
// the restore of `tape`.
std::vector<std::string> reverse_loop_head(std::size_t lower, std::size_t upper, const LoopTapeSource& tape);

// The tape of a counted loop's reverse-mode kernels: the checkpoint block (checkpointing
// only when every external capture has the carry's shape) and the slot count it gives.
struct CarryTape {
  std::optional<std::size_t> block;
  std::optional<std::size_t> slots;
};
Result<CarryTape> fori_carry_tape(const TensorForiExecutionPlan& plan);

// The tape of a scan's reverse-mode kernels: checkpointing only when every external capture
// and the per-step output have the carry's shape and the body splits no packed pair.
Result<CarryTape> scan_carry_tape(const TensorScanExecutionPlan& plan);

}  // namespace morvex::cuda::text
