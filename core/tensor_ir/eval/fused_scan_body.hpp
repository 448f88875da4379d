// The steps of a scan body made of fused element-wise programs and float64 sums: the next
// carry one fused region over the body's inputs (the carry, the index, external values),
// the step's output computed from those inputs and the new carry by further fused regions,
// fusable operations the plan leaves on their own (each run as a program of that one node)
// and sums of every element of a float64 value. A step runs those programs and sums in node
// order, the views, frames and cursors of each made once per scan and the values kept in
// storages of their own from step to step, so that once warm a step allocates nothing and
// costs its arithmetic plus a few pointer writes per program, with no walk, no step
// program's bookkeeping and no value handed out per step.
//
// Used by the scan runs (region_loops.cpp through `BodySteps`): a body it refuses, or a
// step on which a program's NaN watch gives up, goes to the body plan's step program or
// the walk, which compute the same bits.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/interrupt.hpp"
#include "support/result.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::eval_detail {

class FusedScanBody {
 public:
  // Nothing unless the body's outputs are the root of a fused region reading only the
  // body's inputs (the next carry, of the carry's dtype and element count) and a value that
  // region, further programs and float64 sums compute from it and the inputs; nor when an
  // input does not pass its program's check as it is (the walk then reports what it
  // always did).
  static std::optional<FusedScanBody> make(const TensorExecutionPlan& body, const std::string& carry_name,
                                           const std::string& index_name, const DynamicTensor& carry,
                                           const TensorInputs& externals);

  // The steps at loop indices lower, ..., upper - 1 from `carry`, each step's output handed
  // to `take` in turn (as a `std::span<const double>` when it is a float64 value the
  // scan writes, else as a `const HostTensorStorage&`); a step on which a program's NaN watch gives
  // up goes to `walk(DynamicTensor carry, std::size_t index) -> Result<DynamicTensor>`,
  // which hands that step's output on itself. The first failure is the walk's.
  template <class Take, class Walk>
  Result<DynamicTensor> run(DynamicTensor carry, std::size_t lower, std::size_t upper, Take&& take,
                            Walk&& walk) {
    if (!bound_) bind_fixed_views(carry);
    // The carry entering each step: `carry` until a program first writes a buffer, then
    // the buffer the previous step wrote.
    const HostTensorStorage* current = &carry.storage;
    std::size_t written = 0;  // the buffer the next step writes
    for (std::size_t i = lower; i < upper; ++i) {
      interrupt::check();
      Buffer& target = buffers_[written];
      // A buffer a walked carry still shares is replaced, never written.
      if (!target.storage || target.storage->use_count() != 1) {
        target = Buffer(storage_of(carry_dtype_, carry_count_));
      }
      // A carry the walk made may be of another storage; its step is then walked too.
      const bool fits = current != &carry.storage || (carry.storage.kind() == storage_kind_of(carry_dtype_) &&
                                                      carry.storage.size() == carry_count_);
      if (fits && compute(*current, target, i)) {
        if (output_f64_) {
          const Buffer& out = output_.kind == Source::Kind::Entry ? entries_[output_.entry].value : target;
          take(std::span<const double>(std::get<std::span<double>>(out.elements)));
        } else {
          take(*read_from(output_, current, &*target.storage));
        }
        current = &*target.storage;
        written ^= 1;
        continue;
      }
      carry = MORVEX_TRY(walk(DynamicTensor{*current, carry.shape, carry_dtype_}, i));
      current = &carry.storage;
    }
    if (current == &carry.storage) return carry;
    return DynamicTensor{std::move(*buffers_[written ^ 1].storage), carry.shape, carry_dtype_};
  }

 private:
  // A storage only this scan holds, and its elements as a program writes them (valid while
  // it is held here alone, so that it is never copied).
  struct Buffer {
    std::optional<HostTensorStorage> storage;
    FusedProgram::OutputSpan elements;

    Buffer() = default;
    explicit Buffer(HostTensorStorage made) : storage(std::move(made)), elements(writable(*storage)) {}
  };

  // Where a program's slot or a sum reads its value from.
  struct Source {
    enum class Kind : unsigned char { Fixed, Carry, NextCarry, Index, Entry } kind = Kind::Fixed;
    const HostTensorStorage* fixed = nullptr;  // an external value (the caller's, alive for the scan)
    std::size_t entry = 0;                     // `entries_` position
  };
  // One node computed per step: a fused program into the storage of its value (the next
  // carry's for the carry's region), or the sum of every element of a float64 value.
  struct Entry {
    NodeId id;
    const FusedProgram* program = nullptr;  // none for a sum
    std::shared_ptr<const FusedProgram> owned;
    std::vector<Source> sources;  // one per slot, or the sum's operand
    // The slots reading the carry entering the step or the next carry, pointed anew at
    // every step; the others point at values that stay where they are for the whole scan.
    std::vector<std::size_t> per_step;
    std::vector<fusion::InputView> views;
    std::vector<double> frame;
    std::vector<std::size_t> cursors;
    // The program's steps resolved for `frame` at the first step (see `FusedProgram::run_into`).
    FusedProgram::BoundTile bound;
    Buffer value;  // none for the carry's region, which writes the next carry's buffer
  };

  FusedScanBody() = default;

  // Runs every entry of the step at loop index `index` entered by `carry` (of the carry's
  // storage kind and count), the next carry into `next` and the others into their own
  // storages; false when a program gave up.
  bool compute(const HostTensorStorage& carry, Buffer& next, std::size_t index);
  // Where `source` is in a step entered by `carry` and writing the next carry into `next`.
  const HostTensorStorage* read_from(const Source& source, const HostTensorStorage* carry,
                                     const HostTensorStorage* next) const {
    switch (source.kind) {
      case Source::Kind::Fixed: return source.fixed;
      case Source::Kind::Carry: return carry;
      case Source::Kind::NextCarry: return next;
      case Source::Kind::Index: return &*index_;
      case Source::Kind::Entry: return &*entries_[source.entry].value.storage;
    }
    MORVEX_UNREACHABLE("unknown scan value source");
  }
  // The source of node `id`'s value, when a step has one.
  std::optional<Source> source_of(NodeId id) const;
  // Whether every program's slots pass their checks on the values of a step entered by
  // `carry` and writing the next carry into `next`.
  bool inputs_pass(const DynamicTensor& carry, const HostTensorStorage& next) const;
  // Points the slots that do not change from step to step at their values, once the scan
  // body is where it stays.
  void bind_fixed_views(const DynamicTensor& carry);

  const TensorExecutionPlan* body_ = nullptr;
  const std::string* carry_name_ = nullptr;
  const std::string* index_name_ = nullptr;
  const TensorInputs* externals_ = nullptr;
  NodeId carry_root_ = 0;
  std::vector<Entry> entries_;
  Source output_;
  // Whether the output is a float64 value this scan writes, handed out as its elements.
  bool output_f64_ = false;
  // The two storages the carry's region writes in turn: a step reads the one the previous
  // step wrote.
  std::array<Buffer, 2> buffers_;
  TensorDType carry_dtype_ = TensorDType::F64;
  std::size_t carry_count_ = 0;
  // The index as the walk makes it, a float64 scalar, when a program or a sum reads it.
  std::optional<HostTensorStorage> index_;
  bool bound_ = false;  // `bind_fixed_views` ran
};

}  // namespace morvex::eval_detail
