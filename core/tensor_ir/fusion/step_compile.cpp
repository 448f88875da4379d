// Step compilation: every instruction becomes one step whose lane loop was chosen, when
// the step was built, by rounding policy x operation x arithmetic x operand forms x the
// lanes it writes (and instruction set), so calling a step resolves a few pointers and
// runs one straight loop.

#include <algorithm>
#include <cstring>
#include <optional>

#include "support/overloaded.hpp"
#include "support/result.hpp"
#include "tensor_ir/fusion/step.hpp"
#include "tensor_ir/fusion/step_kernels.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::fusion {

// Each field takes the loop of the same instruction set from narrow_variant<stored element, lane
// type>, so the braces must follow the field order: float64 lanes to float32, float64 lanes to
// bool, float32 lanes to bool, float32 lanes to float32.
Narrowing Narrowing::of(Isa isa) {
  return {kernels::narrow_variant<float, double>(isa), kernels::narrow_variant<std::uint8_t, double>(isa),
          kernels::narrow_variant<std::uint8_t, float>(isa), kernels::narrow_variant<float, float>(isa)};
}

namespace {

using namespace kernels;

// An operand as a step holds it: a frame offset for registers (in the frame of their
// lane type) and uniforms, a slot index for an input read in place.
struct Operand {
  // Register, Input or Uniform; decides how operand_data turns `at` into this tile's pointer.
  Source::Kind kind;
  // For a register it picks `frame` or `frame32`; for an input read in place it picks the f32 or
  // f64 storage vector.
  LaneType lanes;
  // Frame offset of a register's first lane or of a uniform slot, or the input slot index for an
  // input.
  std::size_t at;
};

// Offsets are worked out once, when the step is built, so a run only adds them to a frame pointer.
// With U = 3 uniform slots, float64 register 2 sits at 3 + 2 * kTileLanes in `Run::frame`, while
// float32 register 2 sits at 2 * kTileLanes in `Run::frame32`, which holds no uniforms.
Operand capture(Source source, std::size_t uniform_count) {
  switch (source.kind) {
    case Source::Kind::Register:
      return {source.kind, source.lanes,
              (source.lanes == LaneType::F64 ? uniform_count : 0) + kTileLanes * source.index};
    // A uniform's index is already its frame offset, because uniform slots open the float64 frame;
    // an input's index selects its entry of `Run::inputs`.
    case Source::Kind::Input:
    case Source::Kind::Uniform: return {source.kind, source.lanes, source.index};
  }
  MORVEX_UNREACHABLE("unknown operand source kind");
}

// Where a step writes: a frame offset (in the frame of the target's lane type), and
// whether the step computes the program's result (the last body instruction, writing the
// output register), which a run may direct into the result's own storage instead
// (`Run::root_lanes`).
struct Destination {
  // Frame offset of the first lane written, or the uniform slot itself for a uniform target.
  std::size_t offset;
  bool float32;  // a float32 register
  // Set only for the result instruction; output_data honours it only when the run also supplies
  // `root_lanes`.
  bool root;
};

Destination destination(Target target, std::size_t uniform_count, bool root) {
  // A uniform target is one float64 value in the uniform block, so its index is its offset and it
  // is never float32.
  if (target.kind == Target::Kind::Uniform) return {target.index, false, root};
  const bool float32 = target.lanes == LaneType::F32;
  // Same layout as capture: float64 registers follow the U uniforms, and float32 registers start
  // at 0 of frame32.
  return {(float32 ? 0 : uniform_count) + kTileLanes * target.index, float32, root};
}

// A step's operands and target as its instruction names them, for the chunk loop.
struct Named {
  // Entries past `arity` stay uniform slot 0 and carry no meaning; `arity` tells the chunk loop
  // how many are real.
  Source in[3] = {Source::uniform(0), Source::uniform(0), Source::uniform(0)};
  std::uint8_t arity = 0;
  Target out = Target::uniform(0);
  bool root = false;
  // 0 unless chunk_case_of found an arithmetic case the chunk loop runs inline; unary and select
  // steps keep 0.
  std::uint8_t inline_case = 0;

  // The chunk loop's view of a step whose resolved lane loop is `lanes`.
  void describe(const BoundStep& lanes, ChunkStep& chunk) const {
    // The chunk view gets the lane loop and its state together with the instruction's own operand
    // names; all three operand entries are copied even when arity is smaller.
    chunk.lanes = lanes;
    std::copy(in, in + 3, chunk.in);
    chunk.arity = arity;
    chunk.inline_case = inline_case;
    chunk.root = root;
    chunk.out = out;
  }
};

// Every non-uniform source, a register or an input read in place, counts as lanes, and its lane
// type picks Lanes32 or Lanes64. The form picks the loop's instantiation, so it must agree with
// the pointer operand_data later yields.
Form form_of(Source source) {
  if (source.is_uniform()) return Form::Uniform;
  return source.lanes == LaneType::F32 ? Form::Lanes32 : Form::Lanes64;
}

// The operand and target lookups are inlined into every step: on the short tiles of a
// loop over a small carry a step's own work takes a few nanoseconds, and calls to these
// cost a third as much again.
[[gnu::always_inline]] inline const InputView& resolved_input(const Run& run, std::size_t slot) {
  // An input slot is only usable once the runner has filled its view; a null storage means the
  // step ran before the slot was resolved.
  MORVEX_ASSERT(slot < run.inputs.size() && run.inputs[slot].storage != nullptr,
                "fused step reads an input slot that the runner did not resolve");
  return run.inputs[slot];
}

// The tile of a float input read in place.
template <class T>
[[gnu::always_inline]] inline const T* input_lanes(const Run& run, const std::vector<T>* values) {
  // The assertion treats a null vector as storage of another element type, for example a bool
  // input named as float lanes.
  MORVEX_ASSERT(values != nullptr, "fused step reads an input in place whose storage is of another kind");
  // An input read in place has the region's size, so the tile covers elements offset to offset +
  // len - 1; offset 512 with len 256 needs at least 768 elements.
  MORVEX_ASSERT(run.offset + run.len <= values->size(), "fused step reads past the end of an input");
  return values->data() + run.offset;
}

// Gives this tile's base pointer; the lane loop already knows the operand's form, so it reads one
// value at a uniform's pointer and len lanes at any other.
[[gnu::always_inline]] inline const void* operand_data(const Run& run, const Operand& operand) {
  switch (operand.kind) {
    case Source::Kind::Uniform:
      // A uniform is a single value, so only its own slot must lie inside the frame, whatever
      // run.len is.
      MORVEX_ASSERT(operand.at < run.frame_len, "fused step reads a uniform outside its frame");
      return run.frame + operand.at;
    case Source::Kind::Register:
      // Float32 registers live in the separate frame32, so their bounds are checked against
      // frame32_len.
      if (operand.lanes == LaneType::F32) {
        MORVEX_ASSERT(operand.at + run.len <= run.frame32_len,
                      "fused step reads a register outside its frame");
        return run.frame32 + operand.at;
      }
      MORVEX_ASSERT(operand.at + run.len <= run.frame_len, "fused step reads a register outside its frame");
      return run.frame + operand.at;
    // Inputs are read in place with no copy: the pointer goes straight into the input's storage at
    // the tile's offset.
    case Source::Kind::Input: {
      const HostTensorStorage& storage = *resolved_input(run, operand.at).storage;
      if (operand.lanes == LaneType::F32) return input_lanes(run, storage.f32());
      return input_lanes(run, storage.f64());
    }
  }
  MORVEX_UNREACHABLE("unknown operand source kind");
}

[[gnu::always_inline]] inline void* output_data(Run& run, const Destination& out) {
  // Redirection needs both the compile-time root flag and a pointer supplied by the run; with
  // either missing, the result lands in its register like any other step's.
  if (out.root && run.root_lanes != nullptr) return run.root_lanes;
  if (out.float32) {
    MORVEX_ASSERT(run.len >= 1 && out.offset + run.len <= run.frame32_len,
                  "fused step writes past its frame");
    return run.frame32 + out.offset;
  }
  // Requires at least one lane and the whole tile inside the frame: offset U + kTileLanes * r plus
  // len must not pass frame_len. A uniform target also takes this branch, with len 1 in the
  // prologue.
  MORVEX_ASSERT(run.len >= 1 && out.offset + run.len <= run.frame_len, "fused step writes past its frame");
  return run.frame + out.offset;
}

// ---- step kinds -----------------------------------------------------------------------

class BinaryStep final : public StepKernel {
 public:
  // Operand offsets, target, per-operation state and the chosen loop are all fixed here; nothing
  // is chosen per call.
  BinaryStep(Operand lhs, Operand rhs, Destination out, BinaryState state, BinaryLanes lanes, Named named)
      : lhs_(lhs), rhs_(rhs), out_(out), state_(state), lanes_(lanes), named_(named) {}
  void operator()(Run& run) const override {
    const void* a = operand_data(run, lhs_);
    const void* b = operand_data(run, rhs_);
    void* out = output_data(run, out_);
    // A true result means some lane met NaN in both operands. The flag is only set, never cleared,
    // so a later tile without NaN cannot hide it.
    if (lanes_(state_, out, a, b, run.len)) run.fallback = true;
  }
  bool bind(Run& run, BoundStep& bound) const override {
    bound.kind = BoundStep::Kind::Binary;
    bound.binary = lanes_;
    // binary_state points at this step's own state, so the BoundStep stays tied to this step's
    // lifetime.
    bound.binary_state = &state_;
    bound.in[0] = operand_data(run, lhs_);
    bound.in[1] = operand_data(run, rhs_);
    bound.out = output_data(run, out_);
    return true;
  }
  bool chunk(ChunkStep& chunk) const override {
    // Only the loop and its state are set here; the operands reach the chunk view as the named
    // sources that describe copies.
    named_.describe(BoundStep{.kind = BoundStep::Kind::Binary, .binary = lanes_, .binary_state = &state_}, chunk);
    return true;
  }

 private:
  Operand lhs_, rhs_;
  Destination out_;
  BinaryState state_;
  BinaryLanes lanes_;
  Named named_;
};

// Works like BinaryStep with one operand; this step never raises Run::fallback.
class UnaryStep final : public StepKernel {
 public:
  UnaryStep(Operand source, Destination out, UnaryState state, UnaryLanes lanes, Named named)
      : source_(source), out_(out), state_(state), lanes_(lanes), named_(named) {}
  void operator()(Run& run) const override {
    const void* x = operand_data(run, source_);
    lanes_(state_, output_data(run, out_), x, run.len);
  }
  bool bind(Run& run, BoundStep& bound) const override {
    bound.kind = BoundStep::Kind::Unary;
    bound.unary = lanes_;
    bound.unary_state = &state_;
    bound.in[0] = operand_data(run, source_);
    bound.out = output_data(run, out_);
    return true;
  }
  bool chunk(ChunkStep& chunk) const override {
    named_.describe(BoundStep{.kind = BoundStep::Kind::Unary, .unary = lanes_, .unary_state = &state_}, chunk);
    return true;
  }

 private:
  Operand source_;
  Destination out_;
  UnaryState state_;
  UnaryLanes lanes_;
  Named named_;
};

// Chooses each lane between two branches by a condition; it carries no state and never touches
// Run::fallback.
class SelectStep final : public StepKernel {
 public:
  SelectStep(Operand condition, Operand on_true, Operand on_false, Destination out, SelectLanes lanes,
             Named named)
      : condition_(condition), on_true_(on_true), on_false_(on_false), out_(out), lanes_(lanes), named_(named) {}
  void operator()(Run& run) const override {
    const void* c = operand_data(run, condition_);
    const void* t = operand_data(run, on_true_);
    const void* f = operand_data(run, on_false_);
    lanes_(output_data(run, out_), c, t, f, run.len);
  }
  bool bind(Run& run, BoundStep& bound) const override {
    bound.kind = BoundStep::Kind::Select;
    bound.select = lanes_;
    bound.in[0] = operand_data(run, condition_);
    bound.in[1] = operand_data(run, on_true_);
    bound.in[2] = operand_data(run, on_false_);
    bound.out = output_data(run, out_);
    return true;
  }
  bool chunk(ChunkStep& chunk) const override {
    // A select loop has no state, so only `.select` is set.
    named_.describe(BoundStep{.kind = BoundStep::Kind::Select, .select = lanes_}, chunk);
    return true;
  }

 private:
  Operand condition_, on_true_, on_false_;
  Destination out_;
  SelectLanes lanes_;
  Named named_;
};

// A binary or unary step whose operands and target are uniform slots (the prologue, and
// folding while a program is built): one value, with no lane loop.
class UniformBinaryStep final : public StepKernel {
 public:
  // Holds raw uniform slot indices instead of Operands and has no lane loop; bind and chunk keep
  // the base class's false.
  UniformBinaryStep(std::size_t lhs, std::size_t rhs, std::size_t out, BinaryState state, UniformBinary fn)
      : lhs_(lhs), rhs_(rhs), out_(out), state_(state), fn_(fn) {}
  void operator()(Run& run) const override {
    MORVEX_ASSERT(lhs_ < run.frame_len && rhs_ < run.frame_len && out_ < run.frame_len,
                  "fused step reads a uniform outside its frame");
    // Computes one float64 value; run.fallback is passed alongside the two values, the flag the
    // lane loops raise.
    run.frame[out_] = fn_(state_, run.frame[lhs_], run.frame[rhs_], run.fallback);
  }

 private:
  std::size_t lhs_, rhs_, out_;
  BinaryState state_;
  UniformBinary fn_;
};

// The unary counterpart of UniformBinaryStep; its scalar function is not handed the fallback flag.
class UniformUnaryStep final : public StepKernel {
 public:
  UniformUnaryStep(std::size_t source, std::size_t out, UnaryState state, UniformUnary fn)
      : source_(source), out_(out), state_(state), fn_(fn) {}
  void operator()(Run& run) const override {
    MORVEX_ASSERT(source_ < run.frame_len && out_ < run.frame_len,
                  "fused step reads a uniform outside its frame");
    run.frame[out_] = fn_(state_, run.frame[source_]);
  }

 private:
  std::size_t source_, out_;
  UnaryState state_;
  UniformUnary fn_;
};

// Element 0 of a one-element input, widened, into a uniform slot.
class LoadUniformStep final : public StepKernel {
 public:
  LoadUniformStep(std::size_t slot, Destination out) : slot_(slot), out_(out) {}
  void operator()(Run& run) const override {
    const HostTensorStorage& storage = *resolved_input(run, slot_).storage;
    // Only element 0 is read, so any non-empty input serves; storage.at gives it as a double
    // whatever the stored element type.
    MORVEX_ASSERT(storage.size() > 0, "fused step loads element 0 of an empty input");
    // The target is a uniform slot: exactly one double is written at its frame position,
    // regardless of run.len.
    static_cast<double*>(output_data(run, out_))[0] = storage.at(0);
  }

 private:
  std::size_t slot_;
  Destination out_;
};

// Calls fn(lanes) with the target's lanes typed by its lane type.
template <class Fn>
[[gnu::always_inline]] inline void with_lanes(Run& run, const Destination& out, Fn&& fn) {
  // The lane type comes from the Destination, not the data, so the caller's generic lambda is
  // instantiated for both float and double.
  void* lanes = output_data(run, out);
  if (out.float32) {
    fn(static_cast<float*>(lanes));
  } else {
    fn(static_cast<double*>(lanes));
  }
}

// The tile's elements of an input of the region's size, as lanes of the register's type.
class LoadContiguousStep final : public StepKernel {
 public:
  // All five loops are looked up once for the given instruction set, so the per-tile path only
  // dispatches on element type.
  LoadContiguousStep(std::size_t slot, Destination out, Isa isa)
      : slot_(slot),
        out_(out),
        f64_(load_variant<double, double>(isa)),
        f32_(load_variant<float, double>(isa)),
        bool_(load_variant<std::uint8_t, double>(isa)),
        f32_narrow_(load_variant<float, float>(isa)),
        bool_narrow_(load_variant<std::uint8_t, float>(isa)) {}
  void operator()(Run& run) const override {
    const HostTensorStorage& storage = *resolved_input(run, slot_).storage;
    const std::size_t offset = run.offset;
    const std::size_t len = run.len;
    // Two dispatches nest: the target's lane type, then the storage's element type through visit;
    // if constexpr keeps only the one matching loop in each instantiation.
    with_lanes(run, out_, [&]<class O>(O* out) {
      storage.visit([&](auto elements) {
        MORVEX_ASSERT(offset + len <= elements.size(), "fused step loads past the end of an input");
        using E = typename decltype(elements)::value_type;
        // The input has the region's size, so element `offset` is the tile's first lane.
        const E* from = elements.data() + offset;
        // Float64 lanes accept every element type: float64 is copied, float32 and bool go through
        // their own widening loops.
        if constexpr (std::is_same_v<O, double>) {
          if constexpr (std::is_same_v<E, double>) f64_(out, from, len);
          if constexpr (std::is_same_v<E, float>) f32_(out, from, len);
          if constexpr (std::is_same_v<E, std::uint8_t>) bool_(out, from, len);
        } else {
          // There is no loop for float64 elements into float32 lanes; visit still instantiates
          // that pairing, so it is rejected when met at run time.
          MORVEX_ASSERT((!std::is_same_v<E, double>), "fused step loads float64 elements into float32 lanes");
          if constexpr (std::is_same_v<E, float>) f32_narrow_(out, from, len);
          if constexpr (std::is_same_v<E, std::uint8_t>) bool_narrow_(out, from, len);
        }
      });
    });
  }

 private:
  std::size_t slot_;
  Destination out_;
  LoadLanes<double, double> f64_;
  LoadLanes<float, double> f32_;
  LoadLanes<std::uint8_t, double> bool_;
  LoadLanes<float, float> f32_narrow_;
  LoadLanes<std::uint8_t, float> bool_narrow_;
};

// An input read as broadcast to the region's shape. The slot's cursor holds the storage
// position of output element `offset` and moves like an odometer from lane to lane:
// along the last output axis by that axis's input stride, and through the outer axes
// only when the last one wraps. It is stored back after the tile, so the next tile
// continues where this one ended.
class LoadBroadcastStep final : public StepKernel {
 public:
  // shape and strides are the input's own, aligned with the region's shape from the right;
  // axis_step derives from them how far each output axis moves the storage position.
  LoadBroadcastStep(std::size_t slot, Destination out, Shape shape, std::vector<std::size_t> strides)
      : slot_(slot), out_(out), shape_(std::move(shape)), strides_(std::move(strides)) {}

  void operator()(Run& run) const override {
    with_lanes(run, out_, [&]<class O>(O* out) { load(run, out); });
  }

 private:
  template <class O>
  void load(Run& run, O* out) const {
    const HostTensorStorage& storage = *resolved_input(run, slot_).storage;
    MORVEX_ASSERT(slot_ < run.cursors.size(), "fused broadcast load has no cursor");
    const std::span<const std::size_t> s = run.shape;
    const std::size_t rank = s.size();
    MORVEX_ASSERT(shape_.size() <= rank && strides_.size() == shape_.size(),
                  "fused broadcast load of an input of higher rank than the region");
    // A stored cursor continues the previous tile; kCursorUnset makes the step recompute the
    // position. For output {2, 3} and input {3} with stride 1, position_of(4) = (4 % 3) * 1 + (1 %
    // 2) * 0 = 1.
    std::size_t m = run.cursors[slot_];
    if (m == kCursorUnset) m = position_of(run.offset, s);
    storage.visit([&](auto elements) {
      MORVEX_ASSERT(
          (std::is_same_v<O, double> || !std::is_same_v<typename decltype(elements)::value_type, double>),
          "fused step loads float64 elements into float32 lanes");
      // lane_of converts each element to the lane type, so bool or float32 inputs can fill float64
      // lanes.
      const auto element = [&](std::size_t at) {
        MORVEX_ASSERT(at < elements.size(), "fused broadcast load reads past the end of an input");
        return lane_of<O>(elements[at]);
      };
      // A rank-0 region has one element, so every lane repeats the value at the cursor.
      if (rank == 0) {
        const O value = element(m);
        for (std::size_t j = 0; j < run.len; ++j) out[j] = value;
        return;
      }
      // The program's builder refused shapes without a storable element count.
      const Result<std::size_t> counted = element_count(s);
      MORVEX_ASSERT(counted.has_value(), "fused broadcast load into a shape without an element count");
      const std::size_t count = *counted;
      // Only the last axis moves on every lane; tracking its column means the outer axes are
      // touched only when a row wraps.
      const std::size_t last = s[rank - 1];
      const std::size_t last_step = axis_step(rank - 1, rank);
      // i is the flat output index of the next lane and column its coordinate on the last axis.
      std::size_t i = run.offset;
      std::size_t column = i % last;
      for (std::size_t j = 0; j < run.len; ++j) {
        out[j] = element(m);
        // Reaching the element count means the output's last element was just written, so the loop
        // stops instead of carrying past every axis.
        if (++i >= count) break;
        // The common case stays in the row and steps by the last axis's stride: with output {2, 3}
        // and input {3}, stride 1, lanes 0, 1, 2 read positions 0, 1, 2.
        if (++column < last) {
          m += last_step;
          continue;
        }
        // The row wrapped: undo its last - 1 steps, then carry into the outer axes like an
        // odometer. In the example m goes from 2 back to 0, and axis 0 steps 0, so row 1 reads
        // positions 0, 1, 2 again.
        column = 0;
        m -= (last - 1) * last_step;
        // p counts completed rows; p % s[d] != 0 means axis d advanced without wrapping.
        std::size_t p = i / last;
        for (std::size_t d = rank - 1; d-- > 0;) {
          const std::size_t step = axis_step(d, rank);
          // Axis d moved one place: add its step and stop carrying. For input {2, 1} with strides
          // {1, 1} into output {2, 3}, the last axis steps 0, and at the first wrap p = 1 moves m
          // from 0 to 1, so row 1 reads element 1.
          if (p % s[d] != 0) {
            m += step;
            break;
          }
          // Axis d wrapped as well: undo its s[d] - 1 steps and carry into the next axis out.
          m -= (s[d] - 1) * step;
          p /= s[d];
        }
      }
    });
    // After a full tile, m is the position of output element offset + len, the next tile's first
    // lane.
    run.cursors[slot_] = m;
  }

  // The storage position of output element `flat` of an output of shape `s`.
  std::size_t position_of(std::size_t flat, std::span<const std::size_t> s) const {
    std::size_t position = 0;
    // Peels the flat index from the last axis outward, in row-major order, adding each coordinate
    // times that axis's step.
    for (std::size_t d = s.size(); d-- > 0;) {
      position += (flat % s[d]) * axis_step(d, s.size());
      flat /= s[d];
    }
    return position;
  }

  // How far the storage position moves when output axis `d` steps: the stride of the
  // input axis aligned with it from the right, or 0 where there is none or its extent is 1.
  std::size_t axis_step(std::size_t d, std::size_t rank) const {
    // The region's first `skipped` axes have no input axis and move nothing: an input of rank 1 in
    // a region of rank 3 gives skipped = 2, so only output axis 2 moves.
    const std::size_t skipped = rank - shape_.size();
    if (d < skipped) return 0;
    const std::size_t l = d - skipped;
    // An input axis of extent 1 is broadcast: stepping along it stays on the same element,
    // whatever its stored stride.
    return shape_[l] == 1 ? 0 : strides_[l];
  }

  std::size_t slot_;
  Destination out_;
  Shape shape_;
  std::vector<std::size_t> strides_;
};

// ---- dispatch -------------------------------------------------------------------------

// Calls fn with the form of an operand as a compile-time constant (`F::value`).
template <class Fn>
decltype(auto) with_form(Form form, Fn&& fn) {
  // Turns the runtime form into a type, so nested calls multiply the loops: two operands give 3 x
  // 3 = 9 per rounding, operation and lane type.
  switch (form) {
    case Form::Uniform: return fn(std::integral_constant<Form, Form::Uniform>{});
    case Form::Lanes64: return fn(std::integral_constant<Form, Form::Lanes64>{});
    case Form::Lanes32: return fn(std::integral_constant<Form, Form::Lanes32>{});
  }
  MORVEX_UNREACHABLE("unknown operand form");
}

// The same for operands read in float32 arithmetic, which are never float64 lanes.
template <class Fn>
decltype(auto) with_float32_form(Form form, Fn&& fn) {
  // Float32 arithmetic reads only uniforms and float32 lanes, so just two forms are instantiated;
  // a float64 operand is rejected by the assertion.
  MORVEX_ASSERT(form != Form::Lanes64, "a float32 step reads float64 lanes");
  if (form == Form::Uniform) return fn(std::integral_constant<Form, Form::Uniform>{});
  return fn(std::integral_constant<Form, Form::Lanes32>{});
}

// Calls fn with the element type of the target's lanes (`std::type_identity<O>`): float64
// for uniforms and float64 registers, float32 for float32 registers.
template <class Fn>
decltype(auto) with_output(const Destination& out, Fn&& fn) {
  // The choice follows Destination::float32, which uniform targets never set, so they always get
  // double.
  if (out.float32) return fn(std::type_identity<float>{});
  return fn(std::type_identity<double>{});
}

// Calls fn with the rounding policy of `dtype`.
template <class Fn>
decltype(auto) with_rounding(TensorDType dtype, Fn&& fn) {
  switch (dtype) {
    case TensorDType::F32: return fn(RoundF32{});
    case TensorDType::F64: return fn(RoundF64{});
    case TensorDType::Bool: return fn(RoundBool{});
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// A float64 result is only ever written to float64 lanes.
template <class Round, class O>
void check_output() {
  // Asserted from inside an if constexpr branch, it fires only when that branch is both
  // instantiated and taken.
  MORVEX_ASSERT((!std::is_same_v<Round, RoundF64> || std::is_same_v<O, double>),
                "a float64 result written to float32 lanes");
}

// The binary loop of rounding `Round` and operation `Op` in arithmetic V for the given
// operand forms, writing the destination's lanes.
template <class Round, class Op, class V>
BinaryLanes binary_forms(Form lhs, Form rhs, const Destination& out, Isa isa) {
  // Three paths: a float64 result into float32 lanes is refused, float32 arithmetic limits forms
  // and forces float lanes, and otherwise all nine form pairs serve the target's type.
  return with_output(out, [&]<class O>(std::type_identity<O>) -> BinaryLanes {
    // The nullptr only gives this branch a return value; check_output asserts before it.
    if constexpr (std::is_same_v<Round, RoundF64> && !std::is_same_v<O, double>) {
      check_output<Round, O>();
      return nullptr;
    } else if constexpr (std::is_same_v<V, float>) {
      MORVEX_ASSERT((std::is_same_v<O, float>), "a float32 step writes float64 lanes");
      return with_float32_form(lhs, [&]<class L>(L) {
        return with_float32_form(
            rhs, [&]<class R>(R) { return binary_variant<Round, Op, L::value, R::value, V, float>(isa); });
      });
    } else {
      return with_form(lhs, [&]<class L>(L) {
        return with_form(
            rhs, [&]<class R>(R) { return binary_variant<Round, Op, L::value, R::value, V, O>(isa); });
      });
    }
  });
}

template <class Op>
BinaryLanes binary_rounded(const instr::Binary& b, Form lhs, Form rhs, const Destination& out, Isa isa) {
  // Rounding is picked from the instruction's dtype first, because the arithmetic allowed depends
  // on it.
  return with_rounding(b.dtype, [&]<class Round>(Round) {
    // Binary math always runs in float64 arithmetic, whatever dtype it rounds to.
    if constexpr (std::is_same_v<Op, BinaryMathOp>) {
      MORVEX_ASSERT(!b.float32, "a binary math step in float32 arithmetic");
      return binary_forms<Round, Op, double>(lhs, rhs, out, isa);
    } else if constexpr (std::is_same_v<Round, RoundF64>) {
      MORVEX_ASSERT(!b.float32, "a float64 result in float32 arithmetic");
      return binary_forms<Round, Op, double>(lhs, rhs, out, isa);
    } else {
      // Float32 and bool results may use either arithmetic, as the instruction's float32 flag
      // says.
      if (b.float32) return binary_forms<Round, Op, float>(lhs, rhs, out, isa);
      return binary_forms<Round, Op, double>(lhs, rhs, out, isa);
    }
  });
}

// Comparisons write exactly 0 or 1, so they need no rounding whatever the dtype.
BinaryLanes comparison_lanes(const instr::Binary& b, TensorComparison kind, Form lhs, Form rhs,
                             const Destination& out, Isa isa) {
  // with_fixed_kind makes the comparison kind a template argument, so each kind gets its own
  // CompareOp loop.
  return scalar::with_fixed_kind(
      scalar::binary::Compare{kind}, [&]<TensorComparison K>(scalar::FixedCompare<K>) {
        return with_output(out, [&]<class O>(std::type_identity<O>) -> BinaryLanes {
          // Comparisons in float32 arithmetic go through binary_forms with RoundF32, which limits
          // them to float32 operands and a float32 target.
          if (b.float32) return binary_forms<RoundF32, CompareOp<K>, float>(lhs, rhs, out, isa);
          return with_form(lhs, [&]<class L>(L) {
            return with_form(rhs, [&]<class R>(R) {
              // Otherwise RoundF64 serves a float or double target alike, since the written 0 or 1
              // is exact in both.
              return binary_variant<RoundF64, CompareOp<K>, L::value, R::value, double, O>(isa);
            });
          });
        });
      });
}

template <class Round, class Op>
UnaryLanes unary_forms(Form source, const Destination& out, Isa isa) {
  // The same refusal of float64 results in float32 lanes as binary_forms; the source form alone
  // then picks one of three loops.
  return with_output(out, [&]<class O>(std::type_identity<O>) -> UnaryLanes {
    if constexpr (std::is_same_v<Round, RoundF64> && !std::is_same_v<O, double>) {
      check_output<Round, O>();
      return nullptr;
    } else {
      return with_form(source, [&]<class S>(S) { return unary_variant<Round, Op, S::value, O>(isa); });
    }
  });
}

template <class Op>
UnaryLanes unary_rounded(TensorDType dtype, Form source, const Destination& out, Isa isa) {
  return with_rounding(dtype, [&]<class Round>(Round) { return unary_forms<Round, Op>(source, out, isa); });
}

// The vector kernel of a math kind over a tile of float64 or float32 lanes.
UnaryLanes vector_math_rounded(TensorDType dtype, Form source, const Destination& out) {
  // The vector kernel is chosen by lane types alone: float32 or float64 source lanes, float or
  // double target, under the dtype's rounding.
  return with_rounding(dtype, [&]<class Round>(Round) {
    return with_output(out, [&]<class O>(std::type_identity<O>) -> UnaryLanes {
      if constexpr (std::is_same_v<Round, RoundF64> && !std::is_same_v<O, double>) {
        check_output<Round, O>();
        return nullptr;
      } else {
        // Only lane sources arrive here; compile_unary sends uniform sources to the per-lane math
        // loop.
        if (source == Form::Lanes32) return &vector_math_lanes<Round, float, O>;
        return &vector_math_lanes<Round, double, O>;
      }
    });
  });
}

// The condition may take any of three forms and each branch two, giving 3 x 2 x 2 loops per target
// type.
SelectLanes select_forms(const instr::Select& s, const Destination& out, Isa isa) {
  return with_output(out, [&]<class O>(std::type_identity<O>) {
    // The branches are values of the target's lanes: uniforms or lanes of its type.
    constexpr Form kOwnLanes = std::is_same_v<O, float> ? Form::Lanes32 : Form::Lanes64;
    const auto with_branch_form = [&](Source branch, auto fn) {
      const Form form = form_of(branch);
      // Branches hold values of the target's own lane type, so a float32 branch under a float64
      // target is refused.
      MORVEX_ASSERT(form == Form::Uniform || form == kOwnLanes, "a selection between lanes of another type");
      if (form == Form::Uniform) return fn(std::integral_constant<Form, Form::Uniform>{});
      return fn(std::integral_constant<Form, kOwnLanes>{});
    };
    return with_form(form_of(s.condition), [&]<class C>(C) {
      return with_branch_form(s.on_true, [&]<class T>(T) {
        return with_branch_form(
            s.on_false, [&]<class F>(F) { return select_variant<C::value, T::value, F::value, O>(isa); });
      });
    });
  });
}

// The scalar function of a binary instruction between uniforms.
UniformBinary uniform_binary_of(const instr::Binary& b, BinaryState& state) {
  // Arithmetic operations round by dtype; the comparisons below always use RoundF64, as they
  // produce an exact 0 or 1.
  const auto rounded = [&]<class Op>(std::type_identity<Op>) {
    return with_rounding(b.dtype,
                         [&]<class Round>(Round) -> UniformBinary { return &uniform_binary<Round, Op>; });
  };
  return std::visit(Overloaded{
                        [&](scalar::binary::Add) { return rounded(std::type_identity<AddOp>{}); },
                        [&](scalar::binary::Sub) { return rounded(std::type_identity<SubOp>{}); },
                        [&](scalar::binary::Mul) { return rounded(std::type_identity<MulOp>{}); },
                        [&](scalar::binary::Div) { return rounded(std::type_identity<DivOp>{}); },
                        [&](scalar::binary::Greater) -> UniformBinary {
                          return &uniform_binary<RoundF64, CompareOp<TensorComparison::Greater>>;
                        },
                        [&](scalar::binary::Compare c) {
                          return scalar::with_fixed_kind(
                              c, [&]<TensorComparison K>(scalar::FixedCompare<K>) -> UniformBinary {
                                return &uniform_binary<RoundF64, CompareOp<K>>;
                              });
                        },
                        [&](scalar::binary::Math m) {
                          // The math kind travels in state, which is filled through the reference
                          // before the caller copies it into the step.
                          state.math = m.kind;
                          return rounded(std::type_identity<BinaryMathOp>{});
                        },
                    },
                    b.op);
}

// The chunk loop's inline case of a binary step: additions, subtractions, multiplications
// and divisions of float64 values, or of float32 values in float32 arithmetic.
std::uint8_t chunk_case_of(const instr::Binary& b, Form lhs, Form rhs, const Destination& out) {
  // Only the four plain arithmetic operations have an inline chunk case; comparisons and math map
  // to none.
  const std::optional<ChunkArith> op =
      std::visit(Overloaded{
                     [](scalar::binary::Add) { return std::optional(ChunkArith::Add); },
                     [](scalar::binary::Sub) { return std::optional(ChunkArith::Sub); },
                     [](scalar::binary::Mul) { return std::optional(ChunkArith::Mul); },
                     [](scalar::binary::Div) { return std::optional(ChunkArith::Div); },
                     [](scalar::binary::Greater) { return std::optional<ChunkArith>(); },
                     [](scalar::binary::Compare) { return std::optional<ChunkArith>(); },
                     [](scalar::binary::Math) { return std::optional<ChunkArith>(); },
                 },
                 b.op);
  // 0 means no inline case; a uniform target never gets one.
  if (!op || b.target.kind != Target::Kind::Register) return 0;
  // Inline only when dtype, arithmetic and target lanes agree: F64 in float64 arithmetic into
  // float64 lanes, or F32 in float32 arithmetic into float32 lanes. An F32 result computed in
  // float64 arithmetic returns 0.
  if (b.dtype == TensorDType::F64 && !b.float32 && !out.float32) return chunk_case(*op, false, lhs, rhs);
  if (b.dtype == TensorDType::F32 && b.float32 && out.float32) return chunk_case(*op, true, lhs, rhs);
  return 0;
}

// The state is filled while the loop or scalar function is chosen and copied into the step
// afterwards, so the choice must come before make_shared.
Step compile_binary(const instr::Binary& b, std::size_t uniform_count, Isa isa, bool root) {
  const Form lhs = form_of(b.lhs);
  const Form rhs = form_of(b.rhs);
  const Destination out = destination(b.target, uniform_count, root);
  BinaryState state;
  // Uniform operands with a uniform target need no lane loop: one scalar call per run.
  if (lhs == Form::Uniform && rhs == Form::Uniform && b.target.kind == Target::Kind::Uniform) {
    const UniformBinary fn = uniform_binary_of(b, state);
    return Step(std::make_shared<UniformBinaryStep>(b.lhs.index, b.rhs.index, out.offset, state, fn));
  }
  const BinaryLanes lanes = std::visit(
      Overloaded{
          [&](scalar::binary::Add) { return binary_rounded<AddOp>(b, lhs, rhs, out, isa); },
          [&](scalar::binary::Sub) { return binary_rounded<SubOp>(b, lhs, rhs, out, isa); },
          [&](scalar::binary::Mul) { return binary_rounded<MulOp>(b, lhs, rhs, out, isa); },
          [&](scalar::binary::Div) { return binary_rounded<DivOp>(b, lhs, rhs, out, isa); },
          [&](scalar::binary::Greater) {
            return comparison_lanes(b, TensorComparison::Greater, lhs, rhs, out, isa);
          },
          [&](scalar::binary::Compare c) { return comparison_lanes(b, c.kind, lhs, rhs, out, isa); },
          [&](scalar::binary::Math m) {
            state.math = m.kind;
            return binary_rounded<BinaryMathOp>(b, lhs, rhs, out, isa);
          },
      },
      b.op);
  // The named sources keep the instruction's own indices, while capture below turns the same
  // sources into frame offsets.
  Named named{.in = {b.lhs, b.rhs, Source::uniform(0)}, .arity = 2, .out = b.target, .root = out.root};
  named.inline_case = chunk_case_of(b, lhs, rhs, out);
  return Step(std::make_shared<BinaryStep>(capture(b.lhs, uniform_count), capture(b.rhs, uniform_count), out,
                                           state, lanes, named));
}

// The scalar function of a unary instruction on a uniform.
UniformUnary uniform_unary_of(const instr::Unary& u, UnaryState& state) {
  const auto rounded = [&]<class Op>(std::type_identity<Op>) {
    return with_rounding(u.dtype,
                         [&]<class Round>(Round) -> UniformUnary { return &uniform_unary<Round, Op>; });
  };
  return std::visit(Overloaded{
                        [&](scalar::unary::Cast) { return rounded(std::type_identity<CastOp>{}); },
                        [&](scalar::unary::Math m) {
                          state.math = m.kind;
                          return rounded(std::type_identity<UnaryMathOp>{});
                        },
                        [&](scalar::unary::SqrtDerivative d) {
                          // The factors of the derivative's order are computed once at build time
                          // and kept in the state.
                          state.sqrt_factors = scalar::sqrt_derivative_factors(d.order);
                          return rounded(std::type_identity<SqrtDerivativeOp>{});
                        },
                        [&](scalar::unary::Powi p) {
                          state.exponent = p.exponent;
                          return rounded(std::type_identity<PowiOp>{});
                        },
                    },
                    u.op);
}

Step compile_unary(const instr::Unary& u, std::size_t uniform_count, Isa isa, bool root) {
  const Form source = form_of(u.source);
  const Destination out = destination(u.target, uniform_count, root);
  UnaryState state;
  // A uniform source with a uniform target becomes a scalar step, as with binaries.
  if (source == Form::Uniform && u.target.kind == Target::Kind::Uniform) {
    const UniformUnary fn = uniform_unary_of(u, state);
    return Step(std::make_shared<UniformUnaryStep>(u.source.index, out.offset, state, fn));
  }
  const UnaryLanes lanes =
      std::visit(Overloaded{
                     [&](scalar::unary::Cast) { return unary_rounded<CastOp>(u.dtype, source, out, isa); },
                     [&](scalar::unary::Math m) {
                       state.math = m.kind;
                       // batch_of gives null for kinds without a vector batch kernel; those use
                       // the per-lane math loop.
                       state.batch = vector_math::batch_of(m.kind);
                       // A uniform source has no tile to batch over, so it takes the per-lane loop
                       // even when a batch kernel exists.
                       if (state.batch != nullptr && source != Form::Uniform)
                         return vector_math_rounded(u.dtype, source, out);
                       return unary_rounded<UnaryMathOp>(u.dtype, source, out, isa);
                     },
                     [&](scalar::unary::SqrtDerivative d) {
                       state.sqrt_factors = scalar::sqrt_derivative_factors(d.order);
                       return unary_rounded<SqrtDerivativeOp>(u.dtype, source, out, isa);
                     },
                     [&](scalar::unary::Powi p) {
                       state.exponent = p.exponent;
                       return unary_rounded<PowiOp>(u.dtype, source, out, isa);
                     },
                 },
                 u.op);
  // A unary step has no inline chunk case, so inline_case stays 0.
  const Named named{.in = {u.source, Source::uniform(0), Source::uniform(0)}, .arity = 1, .out = u.target,
                    .root = out.root};
  return Step(std::make_shared<UnaryStep>(capture(u.source, uniform_count), out, state, lanes, named));
}

Step compile_load(const instr::Load& load, std::span<const InputSlot> slots, std::size_t uniform_count,
                  Isa isa, bool root) {
  MORVEX_ASSERT(load.slot < slots.size(), "fused load of an input slot the program does not have");
  const Destination out = destination(load.target, uniform_count, root);
  // A uniform target reads element 0 only, whatever the slot's access.
  if (load.target.kind == Target::Kind::Uniform) {
    return Step(std::make_shared<LoadUniformStep>(load.slot, out));
  }
  const InputSlot& slot = slots[load.slot];
  // Broadcast slots copy the input's shape and strides into the step for the odometer walk.
  if (slot.access.kind == Access::Kind::Broadcast) {
    return Step(std::make_shared<LoadBroadcastStep>(load.slot, out, slot.shape, slot.access.strides));
  }
  // Any other access reads contiguous elements of the region's size.
  return Step(std::make_shared<LoadContiguousStep>(load.slot, out, isa));
}

}  // namespace

// Each instruction kind has its own builder; `root` is only passed along until it reaches the
// Destination.
Step Step::compile(const Instruction& instruction, std::span<const InputSlot> slots,
                   std::size_t uniform_count, Isa isa, bool root) {
  return std::visit(
      Overloaded{
          [&](const instr::Load& load) { return compile_load(load, slots, uniform_count, isa, root); },
          [&](const instr::Unary& u) { return compile_unary(u, uniform_count, isa, root); },
          [&](const instr::Binary& b) { return compile_binary(b, uniform_count, isa, root); },
          [&](const instr::Select& s) {
            // Select has no all-uniform shortcut: even with uniform operands and target it becomes
            // a SelectStep with a lane loop.
            const Destination out = destination(s.target, uniform_count, root);
            const Named named{
                .in = {s.condition, s.on_true, s.on_false}, .arity = 3, .out = s.target, .root = out.root};
            return Step(std::make_shared<SelectStep>(
                capture(s.condition, uniform_count), capture(s.on_true, uniform_count),
                capture(s.on_false, uniform_count), out, select_forms(s, out, isa), named));
          },
      },
      instruction);
}

}  // namespace morvex::fusion
