// A loop body whose next carry is one fused element-wise region over the body's inputs,
// run on that region's program straight from the carry, the index and the external
// values: what the `ChunkRows`, `ChunkLoop`, `TiledLoop` and `FusedStep` ways of the
// loop-step engine run on (step_ways.hpp, whose contract every run here keeps). Used by
// `BodySteps` (loop_steps.hpp) for counted loops and the carry sweeps of reverse runs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/interrupt.hpp"
#include "support/overloaded.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::eval_detail {

// Whether two shapes are equal, compared in place: the per-step checks of the loops compare
// shapes of a few extents, where a call to the library's memory comparison costs more than
// the comparison.
inline bool same_shape(const Shape& a, const Shape& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t d = 0; d < a.size(); ++d) {
    if (a[d] != b[d]) return false;
  }
  return true;
}

// A float64 value stored as element 0 of `elements`, converted as `into_dtype` converts it.
inline void store_scalar(const FusedProgram::OutputSpan& elements, double value) {
  std::visit(Overloaded{
                 [&](std::span<double> e) { e[0] = value; },
                 [&](std::span<float> e) { e[0] = round_to_f32(value); },
                 [&](std::span<std::uint8_t> e) { e[0] = to_bool_byte(value); },
             },
             elements);
}

// A new storage of `count` elements of `dtype`.
inline HostTensorStorage storage_of(TensorDType dtype, std::size_t count) {
  switch (dtype) {
    case TensorDType::F64: return HostTensorStorage::of(std::vector<double>(count));
    case TensorDType::F32: return HostTensorStorage::of(std::vector<float>(count));
    case TensorDType::Bool: return HostTensorStorage::of(std::vector<std::uint8_t>(count));
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// The elements of a storage this loop alone holds, as a fused program writes them.
inline FusedProgram::OutputSpan writable(HostTensorStorage& storage) {
  switch (storage.kind()) {
    case StorageKind::F64: return std::span<double>(storage.f64_mut());
    case StorageKind::F32: return std::span<float>(storage.f32_mut());
    case StorageKind::Bool: return std::span<std::uint8_t>(storage.bools_mut());
  }
  MORVEX_UNREACHABLE("unknown storage kind");
}

// A storage only a loop holds, and its elements as a fused program writes them (valid
// while the storage is held there: nobody else shares it, so it is never copied).
struct LoopBuffer {
  std::optional<HostTensorStorage> storage;
  FusedProgram::OutputSpan elements;

  LoopBuffer() = default;
  explicit LoopBuffer(HostTensorStorage made) : storage(std::move(made)), elements(writable(*storage)) {}
  HostTensorStorage take() && { return *std::exchange(storage, std::nullopt); }
};

// The body's program with everything an iteration needs, made once per run: the input
// views, the program's frame and cursors, the index value and two carry buffers, one read
// while the program writes the other, so that once both exist an iteration allocates
// nothing. No input map, no value table and no walk over the body's nodes: that walk costs
// several hundred nanoseconds per iteration, far more than a small carry's arithmetic.
class FusedLoopBody {
 public:
  // Nothing when the body is not such a region, or when the carry or an external value
  // does not have the dtype of the body input it binds (the walk converts those).
  static std::optional<FusedLoopBody> make(const TensorExecutionPlan& body, const std::string& carry_name,
                                           const std::string& index_name, const DynamicTensor& carry,
                                           const TensorInputs& externals) {
    const CpuFusionPlan* fusion = body.cpu_fusion.get();
    if (fusion == nullptr || fusion->regions.size() != 1 || body.output_node_ids.size() != 1 ||
        fusion->role(body.output_node_id) != FusionRoleKind::Root) {
      return std::nullopt;
    }
    const NodeList& nodes = *body.nodes;
    for (NodeId id = 0; id < nodes.size(); ++id) {
      if (fusion->role(id) == FusionRoleKind::Node && !std::holds_alternative<ops::Input>(nodes[id].op)) {
        return std::nullopt;
      }
    }
    FusedLoopBody fused;
    fused.program_ = &fusion->regions.front().program;
    const std::vector<fusion::InputSlot>& slots = fused.program_->inputs;
    fused.views_.resize(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const fusion::InputSlot& slot = slots[k];
      const auto* input = slot.node < nodes.size() ? std::get_if<ops::Input>(&nodes[slot.node].op) : nullptr;
      if (input == nullptr) return std::nullopt;
      if (input->name == carry_name) {
        if (carry.dtype != slot.dtype) return std::nullopt;
        fused.carry_slots_.push_back(k);
      } else if (input->name == index_name) {
        // The index as the walk stores it: the nearest float64, converted to the input's dtype.
        fused.index_ = Buffer(storage_of(slot.dtype, 1));
        fused.index_slots_.push_back(k);
      } else {
        const auto value = externals.find(input->name);
        if (value == externals.end() || value->second.dtype != slot.dtype) return std::nullopt;
        fused.views_[k] = fusion::InputView::of(value->second);
      }
    }
    fused.frame_ = fused.program_->new_frame();
    // Cursors only for a body that reads an input broadcast.
    const bool broadcasts = std::ranges::any_of(slots, [](const fusion::InputSlot& slot) {
      return slot.access.kind == fusion::Access::Kind::Broadcast;
    });
    fused.cursors_.assign(broadcasts ? slots.size() : 0, 0);
    fused.count_ = fused.program_->count;
    fused.dtype_ = fused.program_->dtype;
    return fused;
  }

  // Iterations lower .. upper - 1 (at least one) from `carry` as one loop over the carry
  // (`FusedProgram::run_loop` in `order`): the last carry, or nothing, `carry` as it was,
  // when the loop declines. Every input is checked against its slot before the first
  // iteration, with the messages of a run.
  Result<std::optional<DynamicTensor>> run_range(const DynamicTensor& carry, std::size_t lower,
                                                 std::size_t upper, FusedProgram::LoopOrder order) {
    interrupt::check();
    for (const std::size_t k : carry_slots_) views_[k] = fusion::InputView{carry.shape, &carry.storage};
    for (const std::size_t k : index_slots_) views_[k] = fusion::InputView{{}, &*index_.storage};
    for (std::size_t k = 0; k < views_.size(); ++k) MORVEX_TRY(program_->check_input(k, views_[k]));
    const std::size_t used = ready_buffers(upper - lower);
    const Buffer& second = buffers_[used - 1];
    const FusedProgram::LoopCarry loop{carry_slots_,
                                       &carry.storage,
                                       {&*buffers_[0].storage, &*second.storage},
                                       {buffers_[0].elements, second.elements}};
    StepIndex index{&index_, lower};
    if (!program_->run_loop(views_, loop, frame_, cursors_, upper - lower, index_hook(), &index, order)) {
      return std::optional<DynamicTensor>();
    }
    return std::optional<DynamicTensor>(
        DynamicTensor{std::move(buffers_[(upper - lower - 1) & 1]).take(), carry.shape, dtype_});
  }

  // Iterations lower .. upper - 1 from `carry`, one at a time; an iteration the program
  // declines goes to `declined(DynamicTensor carry, std::size_t index)
  // -> Result<DynamicTensor>`. Every input is checked against its slot before the first
  // iteration, with the messages of a run.
  template <class Declined>
  Result<DynamicTensor> run_steps(DynamicTensor carry, std::size_t lower, std::size_t upper,
                                  Declined&& declined) {
    const Shape shape = carry.shape;
    // The carry is read from `carry` until the program first writes a buffer; from then
    // on from buffer `current` (a plain index: the compiler cannot follow an optional one
    // through the calls of a declined step, and warns that it may be read unset).
    constexpr std::size_t kInCarry = 2;
    std::size_t current = kInCarry;
    for (const std::size_t k : index_slots_) views_[k] = fusion::InputView{{}, &*index_.storage};
    for (std::size_t i = lower; i < upper; ++i) {
      interrupt::check();
      const HostTensorStorage& read = current != kInCarry ? *buffers_[current].storage : carry.storage;
      for (const std::size_t k : carry_slots_) views_[k] = fusion::InputView{shape, &read};
      if (index_.storage) store_scalar(index_.elements, static_cast<double>(i));
      if (i == lower) {
        for (std::size_t k = 0; k < views_.size(); ++k) MORVEX_TRY(program_->check_input(k, views_[k]));
      }
      const std::size_t written = current == 0 ? 1 : 0;
      Buffer& target = buffers_[written];
      if (!target.storage) target = Buffer(storage_of(dtype_, count_));
      if (program_->run_into(views_, frame_, cursors_, target.elements)) {
        current = written;
        continue;
      }
      DynamicTensor entered = current != kInCarry
                                  ? DynamicTensor{std::move(buffers_[current]).take(), shape, dtype_}
                                  : std::move(carry);
      carry = MORVEX_TRY(declined(std::move(entered), i));
      current = kInCarry;
    }
    if (current == kInCarry) return carry;
    return DynamicTensor{std::move(buffers_[current]).take(), shape, dtype_};
  }

  // One iteration in place, for a sweep that keeps only some carries (checkpoints): the
  // next carry is written into a spare storage, which `carry` then takes, and the storage
  // it held becomes the spare when nobody else holds it (a carry kept elsewhere is never
  // written). After the first iterations a sweep allocates only where it keeps a carry.
  // False, `carry` unchanged, when the program gave up on this iteration. The inputs are
  // checked against their slots at the first call.
  Result<bool> advance(DynamicTensor& carry, std::size_t index) {
    MORVEX_TRY(bind(carry, index));
    if (!spare_.storage) spare_ = Buffer(storage_of(dtype_, count_));
    if (!program_->run_into(views_, frame_, cursors_, spare_.elements)) return false;
    HostTensorStorage entered = std::exchange(carry.storage, std::move(spare_).take());
    carry.dtype = dtype_;
    if (entered.use_count() == 1 && entered.kind() == storage_kind_of(dtype_) && entered.size() == count_) {
      spare_ = Buffer(std::move(entered));
    }
    return true;
  }
  // One iteration from `carry`, which stays as it is, into `out`, a value of the carry's
  // shape whose storage nobody else holds: false, `out` unchanged, when the program gave
  // up on this iteration. The inputs are checked against their slots at the first call.
  Result<bool> advance_into(const DynamicTensor& carry, std::size_t index, DynamicTensor& out) {
    MORVEX_TRY(bind(carry, index));
    if (!program_->run_into(views_, frame_, cursors_, writable(out.storage))) return false;
    out.dtype = dtype_;
    return true;
  }
  // Iterations lower, lower + 1, ... from `carry`, which stays as it is, keeping every
  // carry: `out[s]` takes the carry leaving iteration lower + s (a block of carries that a
  // reverse sweep recomputes). `out` holds values of the carry's shape whose storages fit
  // (`fits`) and nobody else holds, the run's scratch until it succeeds; the run holds no
  // storage beside them. False when `out` is empty or the run declines.
  //
  // In rows: a carry of one chunk in the chunk loop, which hands the carries over a group
  // of steps at a time (`FusedProgram::run_steps`), each copied into its value: no call per
  // step. The inputs are checked against their slots at the first call.
  Result<bool> keep_rows(const DynamicTensor& carry, std::size_t lower, std::span<DynamicTensor> out) {
    if (out.empty() || !runs_steps()) return false;
    switch (dtype_) {
      case TensorDType::F64: return keep_rows_of<double>(carry, lower, out);
      case TensorDType::F32: return keep_rows_of<float>(carry, lower, out);
      case TensorDType::Bool: return false;
    }
    return false;
  }
  // On one tile in `order`: the last two values serve as the loop's two carry buffers and
  // the others take a copy before their buffer is written again.
  Result<bool> keep_on_tile(const DynamicTensor& carry, std::size_t lower, std::span<DynamicTensor> out,
                            FusedProgram::LoopOrder order) {
    const std::size_t steps = out.size();
    if (steps == 0) return false;
    // Step s writes buffer s % 2: the last step into the last value, the one before into the
    // value before it.
    const std::size_t last = steps - 1;
    std::array<HostTensorStorage*, 2> buffers{};
    buffers[last & 1] = &out[last].storage;
    buffers[(last + 1) & 1] = &out[steps >= 2 ? last - 1 : last].storage;
    const bool ran =
        MORVEX_TRY(run_one_tile(carry, lower, steps, buffers, order, [&](std::size_t step, const auto& from) {
          if (step + 1 < steps) copy_elements(from, out[step - 1].storage);
        }));
    if (!ran) return false;
    for (DynamicTensor& value : out) value.dtype = dtype_;
    return true;
  }

  // Iterations lower .. lower + steps - 1 from `carry`, which stays as it is, keeping a copy
  // of the carry entering every iteration lower + j * every (j >= 1) in new storages
  // appended to `kept`: the checkpoints of a forward sweep. The final carry, or nothing,
  // `kept` as it was, when the run declines. The inputs are checked against their slots
  // before the first iteration.
  //
  // In rows (see `keep_rows`).
  Result<std::optional<DynamicTensor>> checkpoint_rows(const DynamicTensor& carry, std::size_t lower,
                                                       std::size_t steps, std::size_t every,
                                                       std::vector<DynamicTensor>& kept) {
    if (steps == 0 || every == 0 || !runs_steps()) return std::optional<DynamicTensor>();
    const std::size_t before = kept.size();
    std::optional<DynamicTensor> last;
    switch (dtype_) {
      case TensorDType::F64:
        last = MORVEX_TRY(checkpoint_rows_of<double>(carry, lower, steps, every, kept));
        break;
      case TensorDType::F32:
        last = MORVEX_TRY(checkpoint_rows_of<float>(carry, lower, steps, every, kept));
        break;
      case TensorDType::Bool: break;
    }
    if (!last) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(before), kept.end());
    return last;
  }
  // On one tile in `order`.
  Result<std::optional<DynamicTensor>> checkpoint_on_tile(const DynamicTensor& carry, std::size_t lower,
                                                          std::size_t steps, std::size_t every,
                                                          std::vector<DynamicTensor>& kept,
                                                          FusedProgram::LoopOrder order) {
    if (steps == 0 || every == 0) return std::optional<DynamicTensor>();
    const std::size_t before = kept.size();
    const std::size_t used = ready_buffers(steps);
    const bool ran =
        MORVEX_TRY(run_one_tile(carry, lower, steps, {&*buffers_[0].storage, &*buffers_[used - 1].storage},
                                order, [&](std::size_t step, const auto& from) {
                                  if (step % every != 0) return;
                                  HostTensorStorage copy = storage_of(dtype_, count_);
                                  copy_elements(from, copy);
                                  kept.push_back(DynamicTensor{std::move(copy), carry.shape, dtype_});
                                }));
    if (!ran) {
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(before), kept.end());
      return std::optional<DynamicTensor>();
    }
    return std::optional<DynamicTensor>(
        DynamicTensor{std::move(buffers_[(steps - 1) & 1]).take(), carry.shape, dtype_});
  }

  // Whether `run_range` may run the body's program (`FusedProgram::runs_loops`).
  bool runs_loops() const { return program_->runs_loops(); }

  // Whether `value` has the storage `advance_into` writes: of the program's dtype and size.
  bool fits(const DynamicTensor& value) const {
    // The size read here, inline: a block of carries asks once per carry.
    return value.storage.kind() == storage_kind_of(dtype_) &&
           value.storage.visit([](auto elements) { return elements.size(); }) == count_;
  }
  // A new storage of the program's dtype and size.
  HostTensorStorage new_storage() const { return storage_of(dtype_, count_); }

  // Lets go of the spare storage of `advance` and of the carry buffers `run` keeps for its
  // next range: a sweep that is about to keep many carries holds none beside them.
  void drop_spare() {
    spare_ = Buffer();
    buffers_ = {};
  }
  // Whether `advance` has a storage to write next.
  bool has_spare() const { return spare_.storage.has_value(); }
  // Takes the storage of `value`, a carry the caller no longer needs, as the one `advance`
  // writes next, when it has none and nobody else holds that storage; true when taken.
  bool offer(DynamicTensor& value) {
    if (spare_.storage || value.storage.use_count() != 1 || value.storage.kind() != storage_kind_of(dtype_) ||
        value.storage.size() != count_) {
      return false;
    }
    spare_ = Buffer(std::move(value.storage));
    return true;
  }

 private:
  FusedLoopBody() = default;

  // The carry buffers that a run of `steps` iterations writes, made where missing: two, or
  // one when one iteration writes buffer 0 only, which then stands for both.
  std::size_t ready_buffers(std::size_t steps) {
    const std::size_t used = steps >= 2 ? 2 : 1;
    for (std::size_t b = 0; b < used; ++b) {
      if (!buffers_[b].storage) buffers_[b] = Buffer(storage_of(dtype_, count_));
    }
    return used;
  }

  // `steps` (at least one) iterations from `carry` as one `FusedProgram::run_loop` in
  // `order` into the two storages `buffers` (step s writes number s % 2; both may be one
  // storage when there is one step), with `keep(s, elements)` called before each step
  // s >= 1 with the elements of the carry entering it. A carry of one tile is whole in its
  // buffer between two steps, so nothing else is needed; false, without a run, for a carry
  // of more tiles (the loop then runs every step on a tile before the next tile) or a
  // program `run_loop` cannot run, and false when the loop declined (then `keep` may have
  // seen some steps). The inputs are checked against their slots at the first call.
  template <class Keep>
  Result<bool> run_one_tile(const DynamicTensor& carry, std::size_t lower, std::size_t steps,
                            const std::array<HostTensorStorage*, 2>& buffers, FusedProgram::LoopOrder order,
                            Keep&& keep) {
    if (count_ > fusion::kTileLanes || !program_->runs_loops()) return false;
    MORVEX_TRY(bind(carry, lower));
    const FusedProgram::LoopCarry loop{
        carry_slots_, &carry.storage, {buffers[0], buffers[1]}, {writable(*buffers[0]), writable(*buffers[1])}, true};
    struct Context {
      const FusedLoopBody* body;
      const FusedProgram::LoopCarry* loop;
      std::size_t lower;
      std::remove_reference_t<Keep>* keep;
    } context{this, &loop, lower, &keep};
    const FusedProgram::StepHook hook = +[](void* opaque, std::size_t step) {
      const Context& at = *static_cast<const Context*>(opaque);
      if (at.body->index_.storage) store_scalar(at.body->index_.elements, static_cast<double>(at.lower + step));
      if (step != 0) (*at.keep)(step, at.loop->elements[(step - 1) & 1]);
    };
    return program_->run_loop(views_, loop, frame_, cursors_, steps, hook, &context, order);
  }

  // Where a loop over steps lower, lower + 1, ... writes the index before each step: a
  // `FusedProgram::StepHook` on a `StepIndex` (`index_hook`).
  struct StepIndex {
    const LoopBuffer* index;
    std::size_t lower;
  };
  // The hook that writes the index, when the body reads it; else none.
  FusedProgram::StepHook index_hook() const {
    if (!index_.storage) return nullptr;
    return +[](void* context, std::size_t step) {
      const StepIndex& at = *static_cast<const StepIndex*>(context);
      store_scalar(at.index->elements, static_cast<double>(at.lower + step));
    };
  }

  // The first `into.size()` lanes of a row of the chunk loop (at most `kStepLanes`) copied
  // into `into`: a full row by a copy of fixed size, which the compiler makes of a few
  // vector moves instead of a call.
  template <class E>
  static void copy_row(const E* row, std::span<E> into) {
    if (into.size() == FusedProgram::kStepLanes) {
      std::copy_n(row, FusedProgram::kStepLanes, into.data());
    } else {
      std::copy_n(row, into.size(), into.data());
    }
  }

  // Whether `FusedProgram::run_steps` may run the program, asked once: the answer plans
  // the program's chunk loop, which costs a short block of a sweep more than its steps.
  bool runs_steps() {
    if (!runs_steps_) runs_steps_ = program_->runs_steps();
    return *runs_steps_;
  }

  // `keep_rows` over lanes of `E`: false, before any step or with `out` partly written,
  // when the chunk loop's NaN watch gave up.
  template <class E>
  Result<bool> keep_rows_of(const DynamicTensor& carry, std::size_t lower, std::span<DynamicTensor> out) {
    MORVEX_TRY(bind(carry, lower));
    StepIndex index{&index_, lower};
    // Row j + 1 of a group holds the carry that step first + j wrote, in lanes of its
    // element type.
    const FusedProgram::StepsDone done = +[](void* opaque, std::size_t first, std::size_t count, const void* rows) {
      const std::span<DynamicTensor> out = *static_cast<const std::span<DynamicTensor>*>(opaque);
      const E* row = static_cast<const E*>(rows) + FusedProgram::kStepLanes;
      for (std::size_t j = 0; j < count; ++j, row += FusedProgram::kStepLanes) {
        const std::span<E> into = std::get<std::span<E>>(writable(out[first + j].storage));
        copy_row(row, into);
      }
      return true;
    };
    if (!program_->run_steps(views_, carry_slots_, carry.storage, frame_, out.size(), index_hook(), &index, done,
                             &out, steps_binding_)) {
      return false;
    }
    for (DynamicTensor& value : out) value.dtype = dtype_;
    return true;
  }

  // `checkpoint_rows` over lanes of `E`: nothing, with copies of checkpoints perhaps
  // appended to `kept`, when the chunk loop's NaN watch gave up.
  template <class E>
  Result<std::optional<DynamicTensor>> checkpoint_rows_of(const DynamicTensor& carry, std::size_t lower,
                                                          std::size_t steps, std::size_t every,
                                                          std::vector<DynamicTensor>& kept) {
    MORVEX_TRY(bind(carry, lower));
    ready_buffers(1);
    struct Context {
      const FusedLoopBody* body;
      std::size_t steps;
      std::size_t every;
      // The number of the next step whose carry leaving it is kept (every - 1, 2 every - 1, ...).
      std::size_t next_kept;
      std::vector<DynamicTensor>* kept;
      const Shape* shape;
      std::span<E> last;
    } context{this, steps, every, every - 1, &kept, &carry.shape, std::get<std::span<E>>(buffers_[0].elements)};
    StepIndex index{&index_, lower};
    // Row j + 1 of a group holds the carry that step first + j wrote, in lanes of its
    // element type.
    const FusedProgram::StepsDone done = +[](void* opaque, std::size_t first, std::size_t count, const void* rows) {
      Context& at = *static_cast<Context*>(opaque);
      const E* const wrote = static_cast<const E*>(rows) + FusedProgram::kStepLanes;
      const std::size_t elements = at.body->count_;
      // A step's carry is kept when a later step enters it; the last step's is the result.
      while (at.next_kept < first + count && at.next_kept + 1 < at.steps) {
        HostTensorStorage copy = storage_of(at.body->dtype_, elements);
        const E* row = wrote + (at.next_kept - first) * FusedProgram::kStepLanes;
        copy_row(row, std::get<std::span<E>>(writable(copy)));
        at.kept->push_back(DynamicTensor{std::move(copy), *at.shape, at.body->dtype_});
        at.next_kept += at.every;
      }
      if (first + count == at.steps) {
        copy_row(wrote + (count - 1) * FusedProgram::kStepLanes, at.last);
      }
      return true;
    };
    if (!program_->run_steps(views_, carry_slots_, carry.storage, frame_, steps, index_hook(), &index, done,
                             &context, steps_binding_)) {
      return std::optional<DynamicTensor>();
    }
    return std::optional<DynamicTensor>(DynamicTensor{std::move(buffers_[0]).take(), carry.shape, dtype_});
  }

  // Copies the elements a program wrote into `to`, a storage of their dtype and count that
  // nobody else holds.
  static void copy_elements(const FusedProgram::OutputSpan& from, HostTensorStorage& to) {
    std::visit(
        [&](auto elements) {
          using E = typename decltype(elements)::value_type;
          const std::span<E> into = std::get<std::span<E>>(writable(to));
          std::copy(elements.begin(), elements.end(), into.begin());
        },
        from);
  }

  // Points the views at `carry` and the index, checking every input at the first call.
  Result<void> bind(const DynamicTensor& carry, std::size_t index) {
    for (const std::size_t k : carry_slots_) views_[k] = fusion::InputView{carry.shape, &carry.storage};
    for (const std::size_t k : index_slots_) views_[k] = fusion::InputView{{}, &*index_.storage};
    if (index_.storage) store_scalar(index_.elements, static_cast<double>(index));
    if (!checked_) {
      for (std::size_t k = 0; k < views_.size(); ++k) MORVEX_TRY(program_->check_input(k, views_[k]));
      checked_ = true;
    }
    return {};
  }

  using Buffer = LoopBuffer;

  const FusedProgram* program_ = nullptr;
  std::vector<fusion::InputView> views_;
  std::vector<std::size_t> carry_slots_;
  std::vector<std::size_t> index_slots_;
  // The index's value, in the dtype of the input that reads it, when the body reads it.
  Buffer index_;
  std::vector<double> frame_;
  std::vector<std::size_t> cursors_;
  std::array<Buffer, 2> buffers_;
  Buffer spare_;  // the storage `advance` writes next
  std::size_t count_ = 0;
  bool checked_ = false;  // the inputs were checked by `step` or `advance`
  std::optional<bool> runs_steps_;  // see `runs_steps`
  // The chunk loop of `run_steps`, bound at its first run and kept for the sweeps' later
  // blocks.
  FusedProgram::BoundSteps steps_binding_;
  TensorDType dtype_ = TensorDType::F64;
};


}  // namespace morvex::eval_detail
