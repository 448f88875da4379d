// The fused program runner: input checks, the per-thread frame, the prologue, the tile
// loop and the conversion of each finished tile into the result's dtype.

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "support/format.hpp"
#include "support/result.hpp"
#include "tensor_ir/fusion/fused_program.hpp"
#include "tensor_ir/fusion/step_kernels.hpp"
#include "tensor_ir/shape.hpp"

namespace morvex {

namespace fusion {
namespace {

// The frame of every run on this thread. A run takes it out of the slot for its
// duration, so a run nested inside another gets a fresh frame of its own; it only grows.
thread_local std::vector<double> scratch;

// Lends the thread's frame to one run and puts it back when the run ends, however it
// ends.
class BorrowedFrame {
 public:
  BorrowedFrame() : frame_(std::exchange(scratch, {})) {}
  ~BorrowedFrame() { scratch = std::move(frame_); }
  BorrowedFrame(const BorrowedFrame&) = delete;
  BorrowedFrame& operator=(const BorrowedFrame&) = delete;
  std::vector<double>& get() { return frame_; }

 private:
  std::vector<double> frame_;
};

// The result buffer of one run, in the program's dtype.
class Output {
 public:
  Output(TensorDType dtype, std::size_t count) : dtype_(dtype) {
    switch (dtype) {
      case TensorDType::F32: f32_.reserve(count); break;
      case TensorDType::F64: f64_.reserve(count); break;
      case TensorDType::Bool: bools_.reserve(count); break;
    }
  }

  // Appends the converted value until the buffer holds `count` elements.
  void fill(double value, std::size_t count) {
    switch (dtype_) {
      case TensorDType::F32: f32_.resize(count, round_to_f32(value)); break;
      case TensorDType::F64: f64_.resize(count, value); break;
      case TensorDType::Bool: bools_.resize(count, to_bool_byte(value)); break;
    }
  }

  // Appends the converted lanes in order.
  void extend(const double* lanes, std::size_t len) {
    switch (dtype_) {
      case TensorDType::F32: append(f32_, narrow_f32_, lanes, len); break;
      case TensorDType::F64: f64_.insert(f64_.end(), lanes, lanes + len); break;
      case TensorDType::Bool: append(bools_, narrow_bool_, lanes, len); break;
    }
  }

  // The buffer as shared host storage, without a copy.
  HostTensorStorage finish() && {
    switch (dtype_) {
      case TensorDType::F32: return HostTensorStorage::from_f32(std::move(f32_), TensorDType::F32);
      case TensorDType::F64: return HostTensorStorage::from_f64(std::move(f64_), TensorDType::F64);
      case TensorDType::Bool: return HostTensorStorage::from_bool_bytes(std::move(bools_));
    }
    MORVEX_UNREACHABLE("unknown dtype");
  }

 private:
  template <class E>
  static void append(std::vector<E>& out, kernels::NarrowLanes<E> narrow, const double* lanes, std::size_t len) {
    const std::size_t old = out.size();
    out.resize(old + len);
    narrow(out.data() + old, lanes, len);
  }

  TensorDType dtype_;
  std::vector<double> f64_;
  std::vector<float> f32_;
  std::vector<std::uint8_t> bools_;
  kernels::NarrowLanes<float> narrow_f32_ = kernels::narrow_variant<float>(best_isa());
  kernels::NarrowLanes<std::uint8_t> narrow_bool_ = kernels::narrow_variant<std::uint8_t>(best_isa());
};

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

}  // namespace
}  // namespace fusion

Result<std::optional<DynamicTensor>> FusedProgram::run(const void* context, Lookup lookup) const {
  using namespace fusion;
  // 1. Inputs, checked against their slots before anything is computed.
  InputViews views(inputs.size());
  bool any_broadcast = false;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const InputSlot& slot = inputs[k];
    const InputView view = lookup(context, k);
    MORVEX_ASSERT(view.storage != nullptr, "fused program input lookup returned no storage");
    const bool same_shape = std::ranges::equal(view.shape, slot.shape);
    if (!same_shape || view.storage->dtype() != slot.dtype) {
      return fail(format("fused region input node {} has shape {} and dtype {}, expected {} and {}", slot.node,
                         view.shape, view.storage->dtype(), slot.shape, slot.dtype));
    }
    // Steps index the storage through the shape; a value assembled by hand may hold
    // another number of elements. (The builder counted every slot's shape.)
    const std::size_t count = element_count(slot.shape).value_or(0);
    if (view.storage->size() != count) {
      return fail(format("fused region input node {} data length {} does not match shape {} with {} elements",
                         slot.node, view.storage->size(), slot.shape, count));
    }
    views.data()[k] = view;
    any_broadcast = any_broadcast || slot.access.kind == Access::Kind::Broadcast;
  }
  std::vector<std::size_t> cursors;
  if (any_broadcast) cursors.assign(inputs.size(), 0);

  // 2. The frame: uniforms first, then the registers.
  BorrowedFrame borrowed;
  std::vector<double>& frame = borrowed.get();
  const std::size_t uniform_count = uniforms.size();
  const std::size_t needed = uniform_count + kTileLanes * registers;
  if (frame.size() < needed) frame.resize(needed, 0.0);
  std::copy(uniforms.begin(), uniforms.end(), frame.begin());

  Run run;
  run.inputs = views.span();
  run.cursors = cursors;
  run.shape = shape;
  run.frame = frame.data();
  run.frame_len = frame.size();

  // 3. The prologue, once.
  run.offset = 0;
  run.len = 1;
  for (const Step& step : prologue) step(run);

  // 4. The body over tiles, each tile converted into the output as soon as it is done.
  Output out(dtype, count);
  if (!run.fallback) {
    switch (output.kind) {
      case Source::Kind::Uniform:
        MORVEX_ASSERT(output.index < uniform_count, "fused program output names no uniform slot");
        out.fill(frame[output.index], count);
        break;
      case Source::Kind::Register:
      case Source::Kind::Input: {
        const double* source = nullptr;
        if (output.kind == Source::Kind::Register) {
          MORVEX_ASSERT(output.index < registers, "fused program output register beyond the frame");
          source = frame.data() + uniform_count + kTileLanes * output.index;
        } else {
          MORVEX_ASSERT(output.index < inputs.size(), "fused program output names no input slot");
          const std::vector<double>* values = run.inputs[output.index].storage->f64();
          MORVEX_ASSERT(values != nullptr && values->size() == count,
                        "fused program output input is not float64 of the region's size");
          source = values->data();
        }
        for (std::size_t start = 0; start < count && !run.fallback; start += kTileLanes) {
          run.offset = start;
          run.len = std::min(kTileLanes, count - start);
          for (const Step& step : body) step(run);
          out.extend(output.kind == Source::Kind::Register ? source : source + start, run.len);
        }
        break;
      }
    }
  }
  if (run.fallback) return std::optional<DynamicTensor>();
  return std::optional<DynamicTensor>(DynamicTensor{std::move(out).finish(), shape, dtype});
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
