// Several fused programs run as the step of one counted loop over a small carry.
//
// A loop whose step is more than one fused program (the reverse step of a loop body: the
// cotangent's programs, and those of the captures' gradients read from the same
// intermediate values) would otherwise run each program once per step, through its own
// call, tile and address table. Here the programs' steps are bound together, once, into
// one chunk loop (chunk_loop.cpp): every program's value lives in a chunk buffer that the
// programs after it read, the carry in the loop's two halves, the values fixed for the
// whole loop in buffers filled once, and the values that change from step to step in
// buffers the caller writes before each step. Every element meets the same operations in
// the same order as in the programs' own runs, so the bits are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tensor_ir/fusion/fused_program.hpp"

namespace morvex::fusion {

// Where one input slot of a program of a joined step reads its value.
struct JoinedSlot {
  enum class Kind : std::uint8_t {
    Fixed,    // `storage`, the same at every step
    Carry,    // the carry entering the step
    PerStep,  // per-step value `index`, written by the caller before each step
    Part,     // the value of part `index`, an earlier program of the same step
  };
  Kind kind = Kind::Fixed;
  std::size_t index = 0;
  const HostTensorStorage* storage = nullptr;
};

// One program of a joined step: its slots in the program's slot order, and the frame it
// runs in, whose uniforms hold what a run of the program left there.
struct JoinedPart {
  const FusedProgram* program = nullptr;
  std::vector<JoinedSlot> slots;
  std::span<const double> frame;
};

class JoinedSteps {
 public:
  // Called before step s of `run` (after the values of step s - 1 were made) and once after
  // the last step, with s the number of steps run: writes the per-step values of step s
  // (`set_per_step`) and reads the values of step s - 1 (`value`). False ends the run.
  using Between = bool (*)(void* context, std::size_t step, JoinedSteps& steps);

  JoinedSteps(JoinedSteps&&) noexcept;
  JoinedSteps& operator=(JoinedSteps&&) noexcept;
  ~JoinedSteps();

  // `parts` bound as one step, in order, the root of part `carry_part` being the next
  // carry, with `per_step_values` values written per step. Nothing unless every program
  // computes float64 values of the same element count (2 to `kernels::kChunkLanes`) in
  // float64 lanes, has no prologue, runs its steps in chunks, and the parts fit the room of
  // a chunk loop. Values read by `Fixed` slots are copied into the loop here: they must
  // not change while the binding is used.
  static std::optional<JoinedSteps> bind(std::span<const JoinedPart> parts, std::size_t carry_part,
                                         std::size_t per_step_values);

  // `steps` steps from the carry `initial` (of `count()` elements), the carry leaving the
  // last written into `final_carry`. False, with `final_carry` unchanged, when `between`
  // returned false, a step's lane loop gave up on NaN or the carry held a NaN when last
  // looked at (the caller then runs the steps one by one).
  bool run(std::span<const double> initial, std::span<double> final_carry, std::size_t steps, Between between,
           void* context);

  // The element count of every value.
  std::size_t count() const;
  // Writes the per-step value `j`, its `count()` elements.
  void set_per_step(std::size_t j, std::span<const double> elements);
  // The elements of part `part`'s value (not the carry's) of the last step run.
  std::span<const double> value(std::size_t part) const;

 private:
  struct State;
  explicit JoinedSteps(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvex::fusion
