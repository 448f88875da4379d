/*
 * Sizes the carry tape of a reverse-mode device loop and generates the CUDA text that fills it
 * going forward and reads it back going backward. fori_carry_tape and scan_carry_tape decide
 * checkpointing from a loop plan through loop_checkpoint_block, and count slots with
 * loop_tape_states. loop_tape_source then emits the forward pass and the per-step restore, and
 * reverse_loop_head wraps the restore in the backward loop. The block passed to loop_tape_source
 * has to be the one the slot count came from, since the generated slot indices assume that layout.
 */
#include "cuda/text/loops/carry_tapes.hpp"

#include "cuda/text/loops/scan_loops.hpp"

#include <algorithm>
#include <limits>

#include "support/format.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace morvex::cuda::text {

namespace {

// Rounds up without forming n + d - 1, which could overflow near the top of size_t; for example,
// ceil_div(10, 4) = 3.
std::size_t ceil_div(std::size_t n, std::size_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// The statements that move the carry (and its tangent) between the registers and a slot.
struct TapeStatements {
  std::string_view stride;
  bool tangent = false;

  // A slot holds stride elements and each thread addresses its own index inside it, so
  // neighbouring threads touch neighbouring addresses.
  std::string store(std::string_view slot) const {
    std::string text = format("carry_tape[({}) * {} + index] = carry;", slot, stride);
    if (tangent)
      text = format("{} carry_tangent_tape[({}) * {} + index] = carry_tangent;", text, slot, stride);
    return text;
  }
  std::string load(std::string_view slot) const {
    std::string text = format("carry = carry_tape[({}) * {} + index];", slot, stride);
    if (tangent)
      text = format("{} carry_tangent = carry_tangent_tape[({}) * {} + index];", text, slot, stride);
    return text;
  }
};

}  // namespace

std::optional<std::size_t> loop_tape_states(std::size_t lower, std::size_t upper,
                                            std::optional<std::size_t> block) {
  // Example: lower 0, upper 10, block 4 gives ceil(10 / 4) = 3 checkpoint slots plus 4 replay
  // slots, 7 in all; without a block it gives 11.
  if (upper < lower) return std::nullopt;
  const std::size_t span = upper - lower;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (!block) {
    // span + 1 would wrap to 0 here.
    if (span == kMax) return std::nullopt;
    return span + 1;
  }
  const std::size_t checkpoints = ceil_div(span, *block);
  // Rejects a sum past size_t's maximum instead of letting it wrap to a small slot count.
  if (checkpoints > kMax - *block) return std::nullopt;
  return checkpoints + *block;
}

std::optional<std::size_t> loop_checkpoint_block(std::size_t lower, std::size_t upper,
                                                 std::span<const std::size_t> carry_shape,
                                                 const CaptureShapes& captures,
                                                 std::optional<std::span<const std::size_t>> output_shape,
                                                 bool allowed) {
  const auto carry_shaped = [&](std::span<const std::size_t> shape) {
    return std::ranges::equal(shape, carry_shape);
  };
  if (!allowed || upper < lower) return std::nullopt;
  for (const auto& [name, shape] : captures) {
    if (!carry_shaped(shape)) return std::nullopt;
  }
  if (output_shape && !carry_shaped(*output_shape)) return std::nullopt;
  return checkpoint_block_size(upper - lower);
}

LoopTapeSource loop_tape_source(std::size_t lower, std::size_t upper, std::string_view stride,
                                std::string_view next_carry, std::optional<std::string_view> next_tangent,
                                std::optional<std::size_t> block) {
  const TapeStatements tape{stride, next_tangent.has_value()};
  // With a tangent, both step expressions are evaluated into temporaries before either variable is
  // assigned, so the tangent expression still sees the carry that entered the step.
  const std::string update =
      next_tangent
          ? format(
                "float checkpoint_next = {}; float checkpoint_next_tangent = {}; carry = checkpoint_next; "
                "carry_tangent = checkpoint_next_tangent;",
                next_carry, *next_tangent)
          : format("carry = {};", next_carry);
  // Without a block, slot 0 gets the initial carry and slot s gets the carry after s steps, so the
  // restore simply loads slot step - lower.
  if (!block) {
    return LoopTapeSource{
        format("{}\nfor (unsigned long long step = {}ULL; step < {}ULL; ++step) { float loop_index = "
               "(float)step; {} "
               "{} }\n",
               tape.store("0ULL"), lower, upper, update, tape.store(format("step - {}ULL + 1ULL", lower))),
        tape.load(format("step - {}ULL", lower))};
  }
  const std::size_t b = *block;
  const std::size_t c = ceil_div(upper - lower, b);
  LoopTapeSource source;
  // offset counts the steps done, and a checkpoint goes into slot offset / b after every b of
  // them. The step + 1 < upper guard skips the checkpoint after the final step; when the span is a
  // multiple of b, that one would land in slot c, the first replay slot. Example with lower 0,
  // upper 10, b 4: the checkpoints after steps 3 and 7 go to slots 1 and 2.
  source.forward = format(
      "{}\nfor (unsigned long long step = {}ULL; step < {}ULL; ++step) { float loop_index = (float)step; {} "
      "unsigned "
      "long long offset = step - {}ULL + 1ULL; if (offset % {}ULL == 0ULL && step + 1ULL < {}ULL) { {} } }\n",
      tape.store("0ULL"), lower, upper, update, lower, b, upper, tape.store(format("offset / {}ULL", b)));
  // block_start rounds the step down to its block, and block_end is min(block_start + b, upper).
  // On a block's highest step, which the reverse sweep reaches first, the checkpoint is copied
  // into slot c and the other steps are replayed into slots c + 1 onward. Each replay declares its
  // own loop_index. Every step then loads slot c + step - block_start. Example with step 9: block
  // 8..10, slot 2 is copied to slot 3, replaying step 8 fills slot 4, and step 9 loads slot 4.
  source.restore = format(
      "unsigned long long block_start = (step - {}ULL) / {}ULL * {}ULL + {}ULL; unsigned long long block_end "
      "= {}ULL; "
      "if ({}ULL - block_start > {}ULL) block_end = block_start + {}ULL; if (step + 1ULL == block_end) { {} "
      "{} for "
      "(unsigned long long replay = block_start; replay + 1ULL < block_end; ++replay) { float loop_index = "
      "(float)replay; {} {} } } {}",
      lower, b, b, lower, upper, upper, b, b, tape.load(format("(block_start - {}ULL) / {}ULL", lower, b)),
      tape.store(format("{}ULL", c)), update, tape.store(format("{}ULL + replay - block_start + 1ULL", c)),
      tape.load(format("{}ULL + step - block_start", c)));
  return source;
}

std::vector<std::string> reverse_loop_head(std::size_t lower, std::size_t upper, const LoopTapeSource& tape) {
  // Counting reverse down to lower + 1 and deriving step = reverse - 1 avoids the unsigned wrap a
  // step >= lower test would hit when lower is 0. The caller closes the brace the head opens.
  return {format("for (unsigned long long reverse = {}ULL; reverse > {}ULL; --reverse) {", upper, lower),
          "unsigned long long step = reverse - 1ULL;", "float loop_index = (float)step;", tape.restore};
}

Result<CarryTape> fori_carry_tape(const TensorForiExecutionPlan& plan) {
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  CarryTape tape;
  // No output shape is passed, so only the external captures decide whether a counted loop
  // checkpoints.
  tape.block =
      loop_checkpoint_block(plan.lower, plan.upper, carry, plan.external_captures, std::nullopt, true);
  tape.slots = loop_tape_states(plan.lower, plan.upper, tape.block);
  return tape;
}

Result<CarryTape> scan_carry_tape(const TensorScanExecutionPlan& plan) {
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  // The second body output is the per-step output, whose shape also gates checkpointing below, as
  // does scan_uses_packed_halves.
  if (plan.body.output_shapes.size() < 2) return fail("Scan body output is missing");
  CarryTape tape;
  tape.block = loop_checkpoint_block(plan.lower, plan.upper, carry, plan.external_captures,
                                     plan.body.output_shapes[1], !scan_uses_packed_halves(plan));
  tape.slots = loop_tape_states(plan.lower, plan.upper, tape.block);
  return tape;
}

}  // namespace morvex::cuda::text
