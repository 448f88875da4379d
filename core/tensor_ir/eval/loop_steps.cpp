/*
 * Runs single steps, ranges and checkpointed blocks of a loop body on the host for the loop
 * derivative runs. `StepInputs` keeps one named input map per loop whose carry and index slots are
 * overwritten at each step and emptied after it. `BodySteps` tries, per call, a fused body, a step
 * program or a plain walk through the evaluator, and asks `choose` for the next way whenever one
 * declines. Storages whose only owner hands them back wait in a free list, so later recomputed or
 * kept carries can be written into them. `TangentSteps` does the same for (carry, tangent) pairs
 * in forward mode, and the free functions build zero gradient sums, add into them, and place
 * tangents.
 */
#include "tensor_ir/eval/loop_steps.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

// ---- the named inputs of a loop's steps ------------------------------------------------

StepInputs::StepInputs(const TensorInputs& externals, const std::string& carry_name, const std::string& index_name)
    : values_(externals) {
  // The map keeps the two iterators `carry_` and `index_`, so `at` replaces both values each step
  // without a lookup; both slots start as float64 scalars.
  carry_ = values_.insert_or_assign(carry_name, DynamicTensor{storage_of(TensorDType::F64, 0), {}, TensorDType::F64}).first;
  index_ = values_.insert_or_assign(index_name, DynamicTensor{storage_of(TensorDType::F64, 1), {}, TensorDType::F64})
               .first;
}

// Fills the slots for one step and returns the whole map, which the caller reads before the next
// `at` or `release`.
TensorInputs& StepInputs::at(DynamicTensor carry, std::size_t index) {
  carry_->second = std::move(carry);
  // The index as the plan makes it: a float64 scalar holding the nearest float64 (a storage
  // that a step handed on as its value is copied first).
  DynamicTensor& value = index_->second;
  // A step may have handed the index storage on as its value, or left something of another kind or
  // shape; such a slot is rebuilt as a one-element float64 scalar.
  if (value.storage.kind() != StorageKind::F64 || value.storage.size() != 1 || !value.shape.empty()) {
    value = DynamicTensor{storage_of(TensorDType::F64, 1), {}, TensorDType::F64};
  }
  value.dtype = TensorDType::F64;
  // Step 3 stores 3.0; `writable` is what gives the step its own copy when the storage is shared.
  store_scalar(writable(value.storage), static_cast<double>(index));
  return values_;
}

// Moves the carry out of its slot and drops it, so the map stops holding a reference and the next
// step can reuse or write that storage in place.
void StepInputs::release() { [[maybe_unused]] const DynamicTensor carry = std::move(carry_->second); }

// ---- the steps of a loop body ------------------------------------------------------------

namespace {

// Values up to this many elements: below it the machinery of a walked step costs more than
// the arithmetic, above it the step program's gain is small while the walk's release of
// each value after its last reader (and its in-place work) keeps fewer large values alive
// than a step program, which keeps every region's value from one step to the next.
constexpr std::size_t kStepProgramElements = std::size_t{1} << 14;

// A node whose element count fails counts as not small, so such a body never gets a step program
// or fused scan body.
bool holds_small_values(const TensorExecutionPlan& body) {
  return std::ranges::all_of(*body.nodes, [](const TensorNode& node) {
    const Result<std::size_t> count = element_count(node.shape);
    return count && *count <= kStepProgramElements;
  });
}

}  // namespace

// Keeps pointers to the plan, names and captures, so these must outlive the object. When no fused
// body is made (no `carry_plan`, or `make` declines) a step program is tried instead.
BodySteps::BodySteps(const TensorExecutionPlan& body, const std::string& carry_name,
                     const std::string& index_name, const TensorInputs& externals, const DynamicTensor& carry,
                     const TensorExecutionPlan* carry_plan, bool scan)
    : body_(&body),
      scan_(scan),
      externals_(&externals),
      carry_name_(&carry_name),
      index_name_(&index_name),
      carry_{carry.dtype, element_count(carry.shape).value_or(0)},
      fused_(carry_plan != nullptr
                 ? FusedLoopBody::make(*carry_plan, carry_name, index_name, carry, externals)
                 : std::nullopt) {
  if (!fused_) make_program();
}

// Built on the first walk only, so runs that never walk never copy the captures.
StepInputs& BodySteps::step_inputs() {
  if (!inputs_) inputs_.emplace(*externals_, *carry_name_, *index_name_);
  return *inputs_;
}

void BodySteps::make_program() {
  const std::size_t outputs = scan_ ? 2 : 1;
  // A counted-loop body qualifies only when its single output is the plan's output node; a scan
  // body needs exactly two outputs. Either way every node must hold at most 16384 elements.
  if (body_->output_node_ids.size() == outputs &&
      (scan_ || body_->output_node_ids.front() == body_->output_node_id) && holds_small_values(*body_)) {
    program_ = FusedPlanSteps::make(*body_, *externals_, *index_name_, std::span<const std::string>(carry_name_, 1));
  }
}

// `scan_body_tried_` is set even when nothing is built, so the attempt is made once.
void BodySteps::make_scan_body(const DynamicTensor& carry) {
  scan_body_tried_ = true;
  if (scan_ && holds_small_values(*body_)) {
    scan_body_ = FusedScanBody::make(*body_, *carry_name_, *index_name_, carry, *externals_);
  }
}

StepSetups BodySteps::setups() const {
  return StepSetups{.fused_body = fused_.has_value(),
                    .whole_loops = fused_ && fused_->runs_loops(),
                    .scan_body = scan_body_.has_value(),
                    .scan_blocks = scan_body_ && scan_body_->runs_in_chunks(),
                    .step_program = program_.has_value()};
}

// A counted loop always offers its own body as the carry plan, so a fused body is always tried
// first.
BodySteps::BodySteps(const TensorForiExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry)
    : BodySteps(plan.body.plan, plan.carry_name, plan.index_name, externals, carry, &plan.body.plan, false) {}

BodySteps::BodySteps(const TensorScanExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry,
                     const TensorExecutionPlan* carry_only)
    : BodySteps(plan.body.plan, plan.carry_name, plan.index_name, externals, carry, carry_only, true) {}

Result<DynamicTensor> BodySteps::walk(DynamicTensor carry, std::size_t index) {
  // A scan walk evaluates both outputs and keeps only the carry, element 0.
  if (scan_) return std::move(MORVEX_TRY(walk_many(std::move(carry), index)).front());
  Result<DynamicTensor> out = execute_cpu(*body_, step_inputs().at(std::move(carry), index));
  // Released even when the step failed, so the slot never keeps a carry past its step.
  inputs_->release();
  return out;
}

Result<std::vector<DynamicTensor>> BodySteps::walk_many(DynamicTensor carry, std::size_t index) {
  Result<std::vector<DynamicTensor>> out = evaluate_many(*body_, step_inputs().at(std::move(carry), index));
  inputs_->release();
  if (out) MORVEX_ASSERT(out->size() == 2, "a scan body returns the carry and one output");
  return out;
}

// Hands a step program an object for slot `k` that shares `value`'s storage. When a shell was
// given back it is reused, its storage, shape and dtype overwritten; otherwise `value` itself is
// copied.
DynamicTensor Shells::lend(const DynamicTensor& value, std::size_t k) {
  if (shells_.size() <= k) shells_.resize(k + 1);
  std::optional<DynamicTensor>& shell = shells_[k];
  if (!shell) return value;
  shell->storage = value.storage;
  shell->shape = value.shape;
  shell->dtype = value.dtype;
  DynamicTensor out = std::move(*shell);
  shell.reset();
  return out;
}

void Shells::give_back(DynamicTensor shell, std::size_t k) {
  if (shells_.size() <= k) shells_.resize(k + 1);
  // The shell keeps none of the lent storage, so the caller's value keeps its use count and stays
  // the only reference.
  shell.storage = empty_;
  shells_[k] = std::move(shell);
}

// Offers at most one spare per step, the last freed.
void BodySteps::offer_program_spare() {
  if (!free_.empty()) {
    program_->give_back(std::move(free_.back()));
    free_.pop_back();
  }
}

void BodySteps::offer_spare() {
  // Feeds free values to the fused body until it holds a spare; values beyond that stay in
  // `free_`.
  while (!free_.empty() && !fused_->has_spare()) {
    DynamicTensor value = std::move(free_.back());
    free_.pop_back();
    fused_->offer(value);
  }
}

// Counts, from the back of `free_`, values of `shape` that the fused body can write into, dropping
// each misfit met before `wanted` are found; the counted ones end up last. With [A fits, B misfit,
// C fits] and `wanted` 2: C counts, B is erased, A counts, giving 2 and [A, C].
std::size_t BodySteps::fitting_free(const Shape& shape, std::size_t wanted) {
  std::size_t fitting = 0;
  while (fitting < wanted && fitting < free_.size()) {
    const auto value = free_.end() - static_cast<std::ptrdiff_t>(fitting + 1);
    if (same_shape(value->shape, shape) && fused_->fits(*value)) {
      ++fitting;
    } else {
      free_.erase(value);
    }
  }
  return fitting;
}

std::optional<DynamicTensor> BodySteps::take_free(const Shape& shape) {
  if (fitting_free(shape, 1) == 0) return std::nullopt;
  std::optional<DynamicTensor> out(std::move(free_.back()));
  free_.pop_back();
  return out;
}

namespace {

// How a loop of `way` goes over the carry.
FusedProgram::LoopOrder order_of(StepWay way) {
  return way == StepWay::ChunkLoop ? FusedProgram::LoopOrder::Chunks : FusedProgram::LoopOrder::Tiles;
}

// Whether `way` runs a block of steps as one loop of the fused body over the carry.
bool loops_over_carry(StepWay way) {
  return way == StepWay::ChunkRows || way == StepWay::ChunkLoop || way == StepWay::TiledLoop;
}

}  // namespace

Result<DynamicTensor> BodySteps::step_from(StepWay way, DynamicTensor carry, std::size_t index) {
  // Each way that declines is passed to `choose`, which names the way to try next; a walk always
  // returns.
  for (;; way = choose(LoopMode::Forward, StepSpan::One, way)) {
    switch (way) {
      case StepWay::FusedStep:
        offer_spare();
        // `advance` writes the next carry into `carry` itself; false means it declined and `carry`
        // is untouched.
        if (MORVEX_TRY(fused_->advance(carry, index))) return carry;
        break;
      case StepWay::StepProgram: {
        offer_program_spare();
        std::array<DynamicTensor, 1> varying{std::move(carry)};
        if (program_->run(varying, index, outputs_)) {
          DynamicTensor out = std::move(outputs_.front());
          program_->give_back(outputs_);
          return out;
        }
        // A declined program leaves the carry in `varying`, so it is taken back for the next way.
        carry = std::move(varying[0]);
        break;
      }
      case StepWay::Walk: return walk(std::move(carry), index);
      default: MORVEX_UNREACHABLE("not a way of a single forward step");
    }
  }
}

// Like `step_from` but leaves `carry` intact, as the checkpointed carry it starts from is still
// needed.
Result<DynamicTensor> BodySteps::recompute(const DynamicTensor& carry, std::size_t index) {
  for (StepWay way = one_way();; way = choose(LoopMode::Forward, StepSpan::One, way)) {
    switch (way) {
      case StepWay::FusedStep: {
        std::optional<DynamicTensor> out = take_free(carry.shape);
        // The output is a free storage of the carry's shape or a new one from the fused body; on
        // decline it joins `free_` for later use.
        if (!out) out = DynamicTensor{fused_->new_storage(), carry.shape, carry.dtype};
        if (MORVEX_TRY(fused_->advance_into(carry, index, *out))) return std::move(*out);
        free_.push_back(std::move(*out));
        break;
      }
      case StepWay::StepProgram: {
        offer_program_spare();
        // Lent through shell slot 0 with `lend` set, so the program reads the carry without taking
        // it.
        std::array<DynamicTensor, 1> varying{shells_.lend(carry, 0)};
        const bool ran = program_->run(varying, index, outputs_, true);
        shells_.give_back(std::move(varying[0]), 0);
        if (ran) {
          DynamicTensor out = std::move(outputs_.front());
          program_->give_back(outputs_);
          return out;
        }
        break;
      }
      // The walk consumes its carry, so it gets a copy.
      case StepWay::Walk: return walk(DynamicTensor(carry), index);
      default: MORVEX_UNREACHABLE("not a way of a single forward step");
    }
  }
}

// Appends the `length - 1` carries after `carries.back()`, which enters step `index`: for `index`
// 6 and `length` 3, c7 and c8 are appended from c6.
Result<void> BodySteps::recompute_block(std::vector<DynamicTensor>& carries, std::size_t index, std::size_t length) {
  MORVEX_ASSERT(!carries.empty(), "a recomputed block starts from a carry");
  StepWay way = kept_way();
  if (length >= 2 && loops_over_carry(way)) {
    // The block's carries join `carries` at once, each in a storage given back or a new one,
    // and the loop writes them there; `first` stays where it is, as the room is made first.
    const std::size_t from = carries.size();
    // Reserved before `first` is taken, so the inserts below cannot move it and leave the
    // reference dangling.
    carries.reserve(from + length - 1);
    const DynamicTensor& first = carries[from - 1];
    const std::size_t reused = fitting_free(first.shape, length - 1);
    const auto taken = free_.end() - static_cast<std::ptrdiff_t>(reused);
    carries.insert(carries.end(), std::make_move_iterator(taken), std::make_move_iterator(free_.end()));
    free_.erase(taken, free_.end());
    while (carries.size() < from + length - 1) {
      carries.push_back(DynamicTensor{fused_->new_storage(), first.shape, first.dtype});
    }
    const std::span<DynamicTensor> block = std::span(carries).subspan(from);
    Result<bool> ran = false;
    // Tries the ways that loop over the carry until one writes the block or fails.
    for (; loops_over_carry(way); way = choose(LoopMode::Forward, StepSpan::Kept, way)) {
      ran = way == StepWay::ChunkRows ? fused_->keep_rows(first, index, block)
                                      : fused_->keep_on_tile(first, index, block, order_of(way));
      if (!ran || *ran) break;
    }
    if (ran && *ran) return {};
    // Declined: the carries are recomputed one by one, into the same storages.
    for (std::size_t k = from; k < carries.size(); ++k) free_.push_back(std::move(carries[k]));
    carries.erase(carries.begin() + static_cast<std::ptrdiff_t>(from), carries.end());
    // A failure ends the block; a mere decline falls through to single steps.
    if (!ran) return fail(ran.error());
  }
  for (std::size_t k = index; k + 1 < index + length; ++k) {
    DynamicTensor next = MORVEX_TRY(recompute(carries.back(), k));
    carries.push_back(std::move(next));
  }
  return {};
}

// Returns the last carry when a fused way kept every `every`-th carry in `kept`, and an empty
// optional when the kept way is a single-step one, so the caller steps the sweep itself.
Result<std::optional<DynamicTensor>> BodySteps::run_checkpointing(const DynamicTensor& carry,
                                                                  std::size_t index, std::size_t steps,
                                                                  std::size_t every,
                                                                  std::vector<DynamicTensor>& kept) {
  for (StepWay way = kept_way();; way = choose(LoopMode::Forward, StepSpan::Kept, way)) {
    switch (way) {
      case StepWay::ChunkRows:
        if (std::optional<DynamicTensor> last =
                MORVEX_TRY(fused_->checkpoint_rows(carry, index, steps, every, kept))) {
          return last;
        }
        break;
      case StepWay::ChunkLoop:
      case StepWay::TiledLoop:
        if (std::optional<DynamicTensor> last =
                MORVEX_TRY(fused_->checkpoint_on_tile(carry, index, steps, every, kept, order_of(way)))) {
          return last;
        }
        break;
      case StepWay::FusedStep:
      case StepWay::StepProgram:
      case StepWay::Walk: return std::optional<DynamicTensor>();
      default: MORVEX_UNREACHABLE("not a way of a forward sweep");
    }
  }
}

// Runs steps `lower` up to, not including, `upper`, from `carry`, and returns the carry after the
// last.
Result<DynamicTensor> BodySteps::run(DynamicTensor carry, std::size_t lower, std::size_t upper) {
  for (StepWay way = choose(LoopMode::Forward, StepSpan::Range);;
       way = choose(LoopMode::Forward, StepSpan::Range, way)) {
    switch (way) {
      case StepWay::ChunkLoop:
      case StepWay::TiledLoop:
        if (std::optional<DynamicTensor> last =
                MORVEX_TRY(fused_->run_range(carry, lower, upper, order_of(way)))) {
          return std::move(*last);
        }
        break;
      case StepWay::FusedStep:
        // The fused body drives the steps itself and calls back for each one, each starting from
        // the fused way of a single step.
        return fused_->run_steps(std::move(carry), lower, upper, [&](DynamicTensor from, std::size_t i) {
          return step_from(choose(LoopMode::Forward, StepSpan::One, StepWay::FusedStep), std::move(from), i);
        });
      case StepWay::StepProgram:
      case StepWay::Walk:
        for (std::size_t i = lower; i < upper; ++i) {
          // Checked before every step, so a long loop can be interrupted between steps.
          interrupt::check();
          carry = MORVEX_TRY(step_from(way, std::move(carry), i));
        }
        return carry;
      default: MORVEX_UNREACHABLE("not a way of a counted loop's run");
    }
  }
}

void BodySteps::give_back(DynamicTensor carry) {
  // Only a storage with no other owner is kept, as a later step may overwrite it in place.
  if (carry.storage.use_count() == 1) free_.push_back(std::move(carry));
}

void BodySteps::drop_spares() {
  free_.clear();
  if (fused_) fused_->drop_spare();
  if (program_) program_->trim();
}

Result<DynamicTensor> CotangentRows::row(const DynamicTensor& stacked, std::size_t k, const Shape& step_shape) {
  // The fast path reuses the row kept from the previous call when nothing else holds it and the
  // float64 sizes agree: with stacked shape [4, 3] and step shape [3], row 2 copies elements 6 to
  // 8.
  if (kept_ && stacked.storage.kind() == StorageKind::F64 && kept_->dtype == stacked.dtype &&
      kept_->shape == step_shape && kept_->storage.kind() == StorageKind::F64 && kept_->storage.use_count() == 1 &&
      !stacked.shape.empty() && k < stacked.shape[0] &&
      kept_->storage.size() * stacked.shape[0] == stacked.storage.size()) {
    const std::size_t size = kept_->storage.size();
    std::copy_n(stacked.storage.f64()->data() + k * size, size, kept_->storage.f64_mut().data());
    DynamicTensor out = std::move(*kept_);
    kept_.reset();
    return out;
  }
  // Otherwise the row is sliced out and reshaped to the step's shape.
  return MORVEX_TRY(stacked.slice_axis(0, k, 1)).reshape(step_shape);
}

Result<TensorInputs> zero_accumulators(const CaptureShapes& externals) {
  TensorInputs out;
  for (const auto& [name, shape] : externals) {
    // Zeros are float64 whatever the capture's dtype; the hint at the end costs nothing extra when
    // names arrive in the map's order.
    out.emplace_hint(out.end(), name, MORVEX_TRY(DynamicTensor::filled(shape, 0.0)));
  }
  return out;
}

// True only when every node's op is marked as unable to fail.
bool walks_without_failure(const TensorExecutionPlan& plan) {
  return std::ranges::all_of(*plan.nodes, [](const TensorNode& node) { return op_cannot_fail(node.op); });
}

Result<void> accumulate(DynamicTensor& sum, const DynamicTensor& term) {
  // When the sum cannot be added in place, `add_assign` does the work, shape checks included.
  if (!adds_in_place(sum, term)) return sum.add_assign(term);
  // Made private before the term is read, which may share it.
  std::vector<double>& mine = sum.storage.f64_mut();
  add_elements(mine, term.storage.f64()->data());
  return {};
}

// ---- forward mode ------------------------------------------------------------------------

Result<void> place_tangents(const TensorRegionJvpPlan& plan, TensorInputs& inputs, std::string_view carry_name,
                            const DynamicTensor& carry_tangent, const TensorInputs& external_tangents) {
  // The carry's tangent is taken from the argument; every other differentiated input must have one
  // in `external_tangents`, or the run fails naming it.
  for (const auto& [input, tangent_name] : plan.tangent_names) {
    if (input == carry_name) {
      inputs.insert_or_assign(tangent_name, carry_tangent);
      continue;
    }
    const auto tangent = external_tangents.find(input);
    if (tangent == external_tangents.end()) {
      return fail(format("loop JVP lacks a tangent for capture {}", quoted_name(input)));
    }
    inputs.insert_or_assign(tangent_name, tangent->second);
  }
  return {};
}

namespace {

// The returned pointer refers into `slot`, so the slot must outlive its use; a slot holding an
// error returns that error.
template <class Plan>
Result<const Plan*> built(const Result<Plan>& slot) {
  if (!slot) return fail(slot.error());
  return &*slot;
}

}  // namespace

Result<TangentSteps> TangentSteps::make(const TensorForiExecutionPlan& plan, const TensorInputs& externals,
                                        const TensorInputs& external_tangents, const DynamicTensor&,
                                        const DynamicTensor& carry_tangent) {
  // The carry itself is not needed: the step ways chosen here depend only on the plan.
  const TensorRegionJvpPlan* forward = MORVEX_TRY(built(autodiff::forward_jvp_plan(plan)));
  return make(*forward, plan.carry_name, plan.index_name, externals, external_tangents, carry_tangent);
}

Result<TangentSteps> TangentSteps::make(const TensorRegionJvpPlan& forward, const std::string& carry_name,
                                        const std::string& index_name, const TensorInputs& externals,
                                        const TensorInputs& external_tangents, const DynamicTensor& carry_tangent) {
  // The carry's tangent is placed with the others and replaced at every step.
  TensorInputs base = externals;
  MORVEX_TRY(place_tangents(forward, base, carry_name, carry_tangent, external_tangents));
  TangentSteps steps(forward, StepInputs(base, carry_name, index_name));
  // The carry, and its tangent when the plan differentiates the carry, are the program's varying
  // inputs; `varying_` counts them, 1 or 2.
  std::vector<std::string> varying{carry_name};
  if (const auto found = forward.tangent_names.find(carry_name); found != forward.tangent_names.end()) {
    steps.carry_tangent_name_ = found->second;
    varying.push_back(found->second);
  }
  steps.varying_ = varying.size();
  // A step program is made only when the plan yields a value and a tangent.
  if (forward.plan.output_node_ids.size() >= 2) {
    steps.step_program_ = FusedPlanSteps::make(forward.plan, base, index_name, varying);
  }
  steps.way_ = steps.choose();
  return steps;
}

bool TangentSteps::run_program(std::array<DynamicTensor, 2>& step, std::size_t index, bool lend) {
  // Gives the program up to two spares, one per value of a pair.
  for (int k = 0; k < 2 && !free_.empty(); ++k) {
    step_program_->give_back(std::move(free_.back()));
    free_.pop_back();
  }
  // With one varying input only the carry is passed and `step[1]` is ignored.
  return step_program_->run(std::span(step).first(varying_), index, outputs_, lend);
}

StepWay TangentSteps::choose(std::optional<StepWay> declined) const {
  return choose_way(StepSetups{.step_program = step_program_.has_value()}, LoopMode::Tangent, {},
                    StepSpan::One, declined);
}

Result<std::pair<DynamicTensor, DynamicTensor>> TangentSteps::recompute(
    const std::pair<DynamicTensor, DynamicTensor>& pair, std::size_t index) {
  for (StepWay way = way_;; way = choose(way)) {
    switch (way) {
      case StepWay::StepProgram: {
        // Both values are lent through shell slots 0 and 1, so the kept pair survives the step.
        std::array<DynamicTensor, 2> step{shells_.lend(pair.first, 0), shells_.lend(pair.second, 1)};
        const bool ran = run_program(step, index, true);
        shells_.give_back(std::move(step[0]), 0);
        shells_.give_back(std::move(step[1]), 1);
        if (ran) {
          std::pair<DynamicTensor, DynamicTensor> out{std::move(outputs_[0]), std::move(outputs_[1])};
          step_program_->give_back(outputs_);
          return out;
        }
        break;
      }
      case StepWay::Walk: return walk(pair.first, pair.second, index);
      default: MORVEX_UNREACHABLE("not a way of a tangent step");
    }
  }
}

void TangentSteps::give_back(std::pair<DynamicTensor, DynamicTensor> pair) {
  // Spares feed only the step program; with walks alone there is nothing to give them to.
  if (!step_program_) return;
  for (DynamicTensor* value : {&pair.first, &pair.second}) {
    if (value->storage.use_count() == 1) free_.push_back(std::move(*value));
  }
}

// Consumes the pair; when the program declines, both values are taken back for the next way.
Result<std::pair<DynamicTensor, DynamicTensor>> TangentSteps::next(DynamicTensor carry, DynamicTensor tangent,
                                                                   std::size_t index) {
  for (StepWay way = way_;; way = choose(way)) {
    switch (way) {
      case StepWay::StepProgram: {
        std::array<DynamicTensor, 2> step{std::move(carry), std::move(tangent)};
        if (run_program(step, index, false)) {
          std::pair<DynamicTensor, DynamicTensor> out{std::move(outputs_[0]), std::move(outputs_[1])};
          step_program_->give_back(outputs_);
          return out;
        }
        carry = std::move(step[0]);
        tangent = std::move(step[1]);
        break;
      }
      case StepWay::Walk: return walk(std::move(carry), std::move(tangent), index);
      default: MORVEX_UNREACHABLE("not a way of a tangent step");
    }
  }
}

Result<std::pair<DynamicTensor, DynamicTensor>> TangentSteps::walk(DynamicTensor carry, DynamicTensor tangent,
                                                                   std::size_t index) {
  TensorInputs& values = inputs_.at(std::move(carry), index);
  if (carry_tangent_name_) {
    // The slot is looked up on the first walk and kept, as the map's entries stay where they are.
    if (!tangent_slot_) tangent_slot_ = values.find(*carry_tangent_name_);
    (*tangent_slot_)->second = std::move(tangent);
  }
  Result<std::vector<DynamicTensor>> outputs = evaluate_many(forward_->plan, values);
  // Let go of the step's values, so that the next step may reuse their storage.
  inputs_.release();
  // Releases the tangent too, so no input of the step outlives it.
  if (tangent_slot_) {
    [[maybe_unused]] const DynamicTensor released = std::move((*tangent_slot_)->second);
  }
  if (!outputs) return fail(std::move(outputs).error());
  // The value is output 0 and its tangent output 1; fewer outputs end the run.
  if (outputs->size() < 2) return fail("loop JVP plan did not return a value and a tangent");
  return std::pair{std::move((*outputs)[0]), std::move((*outputs)[1])};
}

}  // namespace morvex::eval_detail
