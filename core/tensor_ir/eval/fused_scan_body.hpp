// A scan body made of fused element-wise programs and float64 sums (the next carry one
// region over the body's inputs, the output from those inputs and the new carry), run in
// node order from views, frames and storages made once per scan, so that once warm a step
// allocates nothing and costs its arithmetic plus a few pointer writes per program: what
// the `ScanBlocks` and `ScanPrograms` ways of the loop-step engine run on (step_ways.hpp,
// whose contract every run here keeps). In blocks, a carry of one chunk runs in the chunk
// loop of the counted loops, each step's output computed from the carry's lanes as the
// loop hands them out. Used by `BodySteps` (loop_steps.hpp).
#pragma once

#include <array>
#include <cstddef>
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

// The outputs of several consecutive steps of a scan, one after another, widened to float64.
struct ScanStepRows {
  std::span<const double> elements;
};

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

  // Whether the steps may run in blocks in the chunk loop: a carry of 2 to
  // `FusedProgram::kStepLanes` elements whose region reads the carry, the index and
  // external values only, in a program the chunk loop runs.
  bool runs_in_chunks() const { return chunks_; }

  // The steps at loop indices lower, ..., upper - 1 from `carry`, each step's output handed
  // to `take` in turn (as a `std::span<const double>` when it is a float64 value the scan
  // writes, else as a `const HostTensorStorage&`; the outputs of a block of steps run in
  // the chunk loop together, as `ScanStepRows`). With `blocks`, the steps run in blocks in
  // the chunk loop until a block declines; `rest()` then says whether the steps left run
  // on the programs one at a time. A step the programs do not run, or on which a
  // program's NaN watch gives up, goes to `declined(DynamicTensor carry, std::size_t index)
  // -> Result<DynamicTensor>`, which hands that step's output on itself. The first failure
  // is the one `declined` meets.
  template <class Take, class Rest, class Declined>
  Result<DynamicTensor> run(DynamicTensor carry, std::size_t lower, std::size_t upper, bool blocks,
                            Take&& take, Rest&& rest, Declined&& declined) {
    if (!bound_) bind_fixed_views(carry);
    bool programs = !blocks;
    // The carry entering each step: `carry` until a program first writes a buffer, then
    // the buffer `held` the previous step wrote (`kInCarry` before).
    const HostTensorStorage* current = &carry.storage;
    std::size_t held = kInCarry;
    for (std::size_t i = lower; i < upper;) {
      interrupt::check();
      // A carry that `declined` made may be of another storage; its step then goes there too.
      const bool fits = held != kInCarry || (carry.storage.kind() == storage_kind_of(carry_dtype_) &&
                                             carry.storage.size() == carry_count_);
      if (blocks && fits) {
        const std::size_t steps = std::min(block_steps_, upper - i);
        if (const std::optional<std::size_t> last = run_block(*current, held, i, steps)) {
          take(ScanStepRows{staged_});
          held = *last;
          current = &*buffers_[*last].storage;
          i += steps;
          continue;
        }
        blocks = false;
        programs = rest();
      }
      Buffer& target = writable_buffer(held == 0 ? 1 : 0);
      if (programs && fits && compute(*current, target, i)) {
        if (output_f64_) {
          const Buffer& out = output_.kind == Source::Kind::Entry ? entries_[output_.entry].value : target;
          take(std::span<const double>(std::get<std::span<double>>(out.elements)));
        } else {
          take(*read_from(output_, current, &*target.storage));
        }
        current = &*target.storage;
        held = static_cast<std::size_t>(&target - buffers_.data());
      } else {
        carry = MORVEX_TRY(declined(DynamicTensor{*current, carry.shape, carry_dtype_}, i));
        current = &carry.storage;
        held = kInCarry;
      }
      ++i;
    }
    if (held == kInCarry) return carry;
    return DynamicTensor{std::move(*buffers_[held].storage), carry.shape, carry_dtype_};
  }

 private:
  using Buffer = LoopBuffer;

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
  // storage kind and count), the next carry into `next` (unless `next_ready`: it is there
  // already) and the others into their own storages; false when a program gave up.
  bool compute(const HostTensorStorage& carry, Buffer& next, std::size_t index, bool next_ready = false);
  // Buffer `k`, made anew when it has no storage or a walked carry still shares it (a
  // buffer is never written while someone else holds it).
  Buffer& writable_buffer(std::size_t k) {
    Buffer& buffer = buffers_[k];
    if (!buffer.storage || buffer.storage->use_count() != 1) buffer = Buffer(storage_of(carry_dtype_, carry_count_));
    return buffer;
  }
  // The steps at loop indices lower, ..., lower + steps - 1 from `from` (buffer `held`, or
  // the caller's carry) with the carry's region in the chunk loop one step at a time
  // (`FusedProgram::run_steps`), which hands the carries over a group of steps at a time:
  // the steps' outputs are computed from them and widened into `staged_`, and the last
  // carry is copied into one of the two buffers other than `held`. The buffer holding the
  // last carry; nothing, `from` untouched, when the chunk loop declines, its NaN watch or a
  // program gives up: the caller then runs these steps one by one.
  std::optional<std::size_t> run_block(const HostTensorStorage& from, std::size_t held, std::size_t lower,
                                       std::size_t steps);
  // What `run_block` does with the steps first, ..., first + count - 1 of its block, their
  // carries in `rows` (`FusedProgram::StepsDone`).
  bool steps_done(std::size_t first, std::size_t count, const std::byte* rows);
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
  // Whether every program's slots pass their checks on the values of a step entered by
  // `carry` and writing the next carry into `next`.
  bool inputs_pass(const DynamicTensor& carry, const HostTensorStorage& next) const;
  // Whether and how the steps run in blocks in the chunk loop (`chunks_` and what follows it),
  // for a body whose output is `output`.
  void prepare_chunks(const TensorNode& output);
  // Points the slots that do not change from step to step at their values, once the scan
  // body is where it stays.
  void bind_fixed_views(const DynamicTensor& carry);

  NodeId carry_root_ = 0;
  std::vector<Entry> entries_;
  Source output_;
  // Whether the output is a float64 value this scan writes, handed out as its elements.
  bool output_f64_ = false;
  // The storages the carry's region writes: a step reads the one the previous step wrote
  // and writes another. Steps one by one take the first two, a block of steps in the chunk
  // loop the two that do not hold the carry entering it.
  std::array<Buffer, 3> buffers_;
  // Where a run's carry is while no buffer holds it: in the caller's value. A plain index
  // rather than an optional one, which the compiler cannot follow through the walk's calls.
  static constexpr std::size_t kInCarry = 3;
  // Whether the steps may run in blocks in the chunk loop (`runs_in_chunks`).
  bool chunks_ = false;
  std::size_t carry_entry_ = 0;           // `entries_` position of the carry's region
  std::vector<std::size_t> carry_slots_;  // its slots reading the carry
  bool carry_reads_index_ = false;
  // Steps per block: as many as keep the staged outputs within a few pages.
  std::size_t block_steps_ = 1;
  std::size_t output_count_ = 0;  // the elements of a step's output
  // A body of the carry's region alone whose output is a carry, or with the sum of the next
  // carry as its output besides, computes its output from the chunk loop's lanes: no
  // buffer is written but the last carry of a block, and the sums are added up a few steps
  // side by side, each in its own element order.
  enum class LaneOutput : unsigned char { None, NextCarry, Carry, Sum } lane_output_ = LaneOutput::None;
  // The outputs of a block's steps, widened to float64 one after another, until the block
  // has run through.
  std::vector<double> staged_;
  // The block `steps_done` serves: its first loop index and number of steps, the carry
  // entering the current step, and the two buffers its steps write in turn.
  struct Block {
    std::size_t lower = 0;
    std::size_t steps = 0;
    const HostTensorStorage* entering = nullptr;
    std::array<std::size_t, 2> targets{};
  } block_;
  TensorDType carry_dtype_ = TensorDType::F64;
  std::size_t carry_count_ = 0;
  // The index as the walk makes it, a float64 scalar, when a program or a sum reads it.
  std::optional<HostTensorStorage> index_;
  bool bound_ = false;  // `bind_fixed_views` ran
};

}  // namespace morvex::eval_detail
