// The compiled steps of a fused program and the run state they work on.
//
// `Step::compile` turns one instruction into a step specialised, when it is built, by the
// rounding of its result (by dtype), its operation, its arithmetic (float64 or float32),
// the form of each operand (one uniform value, or a tile of float64 or float32 lanes) and
// the lanes it writes, so the loop over a tile's lanes holds no decision. Steps are
// immutable and shared; everything a run changes (the frames, the broadcast cursors, the
// fallback flag) lives in its `Run`, which belongs to one thread.
//
// Frame layout: U uniform slots first, then one block of `kTileLanes` float64 lanes per
// float64 register: register r starts at frame offset U + kTileLanes * r. The float32
// registers have a frame of their own: register r starts at offset kTileLanes * r.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tensor_ir/fusion/instruction.hpp"
#include "support/isa.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::fusion {

// Instruction-set variants of the lane loops: portable and AVX2. Every variant computes
// the same bits; the widest one the processor supports is chosen at run time.
using simd::Isa;
// The variant the steps take: AVX2 where the processor has it (also under AVX-512).
inline Isa best_isa() { return simd::best_isa(Isa::Avx2); }

// The loops that store finished lanes as float32 (float64 lanes rounded; float32 lanes
// with signalling NaNs made quiet, as a float32 read through float64 is) or bool elements
// (1 for every value unequal to 0), of one instruction-set variant.
struct Narrowing {
  void (*to_f32)(float* out, const double* lanes, std::size_t len) = nullptr;
  void (*to_bool)(std::uint8_t* out, const double* lanes, std::size_t len) = nullptr;
  void (*f32_to_bool)(std::uint8_t* out, const float* lanes, std::size_t len) = nullptr;
  void (*f32_to_f32)(float* out, const float* lanes, std::size_t len) = nullptr;

  static Narrowing of(Isa isa);
};

// One evaluated value as a run reads it: its shape and its storage (not owned).
struct InputView {
  std::span<const std::size_t> shape;
  const HostTensorStorage* storage = nullptr;

  static InputView of(const DynamicTensor& value) { return {value.shape, &value.storage}; }
};

inline constexpr std::size_t kCursorUnset = static_cast<std::size_t>(-1);

// The per-run context of the steps.
struct Run {
  // One resolved view per input slot of the program, in slot order.
  std::span<const InputView> inputs;
  // Per input slot: for a broadcast input, the storage position of the next element to
  // read, or `kCursorUnset` when the tile starts a range of its own (the step then finds
  // the position of element `offset`). Empty when the program has no broadcast input.
  std::span<std::size_t> cursors;
  // The program's output shape.
  std::span<const std::size_t> shape;
  // Raised by an addition or multiplication that met NaN in both operands of a lane: the
  // run's result must not be used. Steps only ever raise it.
  bool fallback = false;
  double* frame = nullptr;
  std::size_t frame_len = 0;
  // The float32 registers.
  float* frame32 = nullptr;
  std::size_t frame32_len = 0;
  // Where the step that computes the program's result writes this tile's lanes (of its
  // register's lane type), when the runner hands it the result's own storage; null: into
  // its register.
  void* root_lanes = nullptr;
  // Flat index of the tile's first output element (0 in the prologue) and the number
  // of lanes of the tile (1 in the prologue and when folding).
  std::size_t offset = 0;
  std::size_t len = 0;
};

namespace kernels {
struct BoundStep;
struct ChunkStep;
}  // namespace kernels

// The behaviour of one step; implementations are internal to step compilation.
class StepKernel {
 public:
  virtual ~StepKernel() = default;
  virtual void operator()(Run& run) const = 0;
  // The step's lane loop with its operands and target resolved for the tile of `run`
  // (kernels::BoundStep, step_kernels.hpp); false for a step that only runs as a whole.
  virtual bool bind(Run&, kernels::BoundStep&) const { return false; }
  // The step as a loop over the chunks of a small carry runs it (kernels::ChunkStep);
  // false for a step that only runs as a whole.
  virtual bool chunk(kernels::ChunkStep&) const { return false; }
};

class Step {
 public:
  explicit Step(std::shared_ptr<const StepKernel> kernel) : kernel_(std::move(kernel)) {}

  // The step of `instruction` for a program with these input slots and `uniform_count`
  // uniform slots, with lane loops of the given instruction-set variant. With `root` the
  // instruction computes the program's result and is the body's last, so it may write
  // `Run::root_lanes` instead of its register.
  static Step compile(const Instruction& instruction, std::span<const InputSlot> slots,
                      std::size_t uniform_count, Isa isa = best_isa(), bool root = false);

  // Performs the instruction on the tile `run.offset`, `run.len`.
  void operator()(Run& run) const { (*kernel_)(run); }
  // Resolves the step for the tile of `run` (see `StepKernel::bind`).
  bool bind(Run& run, kernels::BoundStep& out) const { return kernel_->bind(run, out); }
  // Describes the step for the chunk loop (see `StepKernel::chunk`).
  bool chunk(kernels::ChunkStep& out) const { return kernel_->chunk(out); }

 private:
  std::shared_ptr<const StepKernel> kernel_;
};

inline std::string debug_string(const Step&) { return "Step"; }

}  // namespace morvex::fusion
