#include "tensor_ir/eval/loop_derivatives.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/format.hpp"
#include "support/parallel.hpp"
#include "support/test_settings.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/kept_setups.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/eval/step_ways.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace morvex {

namespace {

using Checkpoints = TensorCarryCheckpoints<DynamicTensor>;
using eval_detail::StepSetups;
using eval_detail::StepSpan;

// ---- derivative plans --------------------------------------------------------------------

Result<TensorInputs> evaluate_vjp(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                                  std::span<DynamicTensor> cotangents) {
  for (std::size_t k = 0; k < cotangents.size() && k < plan.cotangent_names.size(); ++k) {
    inputs.insert_or_assign(plan.cotangent_names[k], std::move(cotangents[k]));
  }
  std::vector<DynamicTensor> outputs = MORVEX_TRY(evaluate_many(plan.plan, inputs));
  MORVEX_ASSERT(outputs.size() == plan.gradient_node_ids.size(),
                "a reverse-mode body plan returns every gradient");
  TensorInputs gradients;
  std::size_t k = 0;
  for (const auto& [name, id] : plan.gradient_node_ids)
    gradients.emplace_hint(gradients.end(), name, std::move(outputs[k++]));
  return gradients;
}

// ---- the carries of a reverse sweep ------------------------------------------------------

// A step function over carries: the carry entering step k (counted from 0) to the next.
using CarryStep = std::function<Result<DynamicTensor>(DynamicTensor carry, std::size_t k)>;

// What the forward sweep of a reverse-mode run keeps: the checkpoints, or the tape of
// the carries that entered each step (the final carry is not on it).
struct KeptCarries {
  std::optional<Checkpoints> checkpoints;
  std::vector<DynamicTensor> tape;
};

// The n + 1 carries of a full tape, the final one last.
Result<std::vector<DynamicTensor>> run_with_tape(DynamicTensor carry, std::size_t n, const CarryStep& step) {
  // Sized by the trip count: a tape no storage can hold is refused before the first step.
  MORVEX_TRY(storage_count(Shape{n + 1, std::max<std::size_t>(carry.storage.size(), 1)}));
  std::vector<DynamicTensor> tape;
  tape.reserve(n + 1);
  tape.push_back(carry);
  for (std::size_t k = 0; k < n; ++k) {
    carry = MORVEX_TRY(step(std::move(carry), k));
    tape.push_back(carry);
  }
  return tape;
}

// The forward sweep: checkpoints when the trip count asks for them (the whole sweep one
// loop on a fused body of one tile), else the tape.
template <class Steps>
Result<std::pair<DynamicTensor, KeptCarries>> forward_sweep(DynamicTensor carry, std::size_t n, Steps& steps) {
  KeptCarries kept;
  const CarryStep step = steps.step();
  if (const std::optional<std::size_t> block = Checkpoints::block_size(n)) {
    auto [last, store] = MORVEX_TRY(Checkpoints::forward_with(std::move(carry), n, *block, steps.sweeping(), step));
    kept.checkpoints = std::move(store);
    return std::pair{std::move(last), std::move(kept)};
  }
  kept.tape = MORVEX_TRY(run_with_tape(std::move(carry), n, step));
  DynamicTensor last = std::move(kept.tape.back());
  kept.tape.pop_back();
  return std::pair{std::move(last), std::move(kept)};
}

// Runs no block at once: every step is visited on its own.
struct StepByStep {
  Result<bool> operator()(std::size_t, std::vector<DynamicTensor>&) const { return false; }
};

// Calls `visit(k, carry entering step k)` for k = n - 1 down to 0, block by block, each block
// recomputed from its checkpoint by `recompute(carries, start, length)` (see
// `TensorCarryCheckpoints::pop_block_filled`); each carry is let go once visited.
// With `visit_block(start, carries)`, which visits every step of a block at once and lets
// go of its carries (true) or declines, leaving them as they are (false), a block is offered
// to it first, and when it declines, once more after its last step was visited alone (the
// steps' program is ready for it only after a first step).
template <class Recompute, class Visit, class VisitBlock = StepByStep>
Result<void> reverse_sweep(KeptCarries& kept, Recompute&& recompute, Visit&& visit,
                           VisitBlock&& visit_block = {}) {
  const auto walk = [&](std::size_t start, std::vector<DynamicTensor>& carries) -> Result<void> {
    for (int offers = 0; !carries.empty();) {
      if (offers < 2 && carries.size() >= 2) {
        ++offers;
        if (MORVEX_TRY(visit_block(start, carries))) return {};
      }
      const std::size_t k = start + carries.size() - 1;
      // Moved into the visit, then let go.
      MORVEX_TRY(visit(k, std::move(carries.back())));
      carries.pop_back();
    }
    return {};
  };
  if (!kept.checkpoints) return walk(0, kept.tape);
  while (true) {
    std::optional<CarryBlock<DynamicTensor>> block = MORVEX_TRY(kept.checkpoints->pop_block_filled(recompute));
    if (!block) return {};
    MORVEX_TRY(walk(block->start, block->carries));
  }
}

// Adds each external gradient of one step into its accumulator; the carry's gradient is
// taken out as the cotangent flowing into the previous step.
Result<DynamicTensor> take_step_gradients(TensorInputs& gradients, const std::string& carry_name,
                                          const CaptureShapes& externals, TensorInputs& accumulators,
                                          std::string_view no_carry, std::string_view missing) {
  const auto carry = gradients.find(carry_name);
  if (carry == gradients.end()) return fail(std::string(no_carry));
  DynamicTensor ct = carry->second;
  for (const auto& [name, shape] : externals) {
    const auto gradient = gradients.find(name);
    if (gradient == gradients.end()) continue;
    const auto sum = accumulators.find(name);
    if (sum == accumulators.end()) return fail(format(missing, quoted_name(name)));
    MORVEX_TRY(eval_detail::accumulate(sum->second, gradient->second));
  }
  return ct;
}

Result<Shape> fori_carry_shape(const TensorForiExecutionPlan& plan) {
  const auto carry = plan.body.captures.find(plan.carry_name);
  if (carry == plan.body.captures.end()) return fail("fori loop carry capture is missing");
  return carry->second;
}

// The steps of a loop over its body's step runner (eval_detail::BodySteps), counted from 0
// within the sweep: a counted loop's body, or a scan's, whose steps here only advance the
// carry (through the fused program of the carry alone when that is one fused region).
class LoopSteps {
 public:
  LoopSteps(const TensorForiExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry)
      : lower_(plan.lower), body_(plan, externals, carry) {}
  LoopSteps(const TensorScanExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry)
      : lower_(plan.lower),
        carry_plan_(carry_only(plan.body.plan)),
        body_(plan, externals, carry, carry_plan_ ? &*carry_plan_ : nullptr) {}

  // The carry leaving step k (counted from 0) when `carry` enters it.
  Result<DynamicTensor> next(DynamicTensor carry, std::size_t k) { return body_.next(std::move(carry), lower_ + k); }
  // The inputs of step k entered by `carry`, until `release`.
  TensorInputs& inputs(DynamicTensor carry, std::size_t k) { return body_.inputs(std::move(carry), lower_ + k); }
  void release() { body_.release(); }
  // Takes a carry the sweep has visited, for the steps that recompute the next block.
  void give_back(DynamicTensor&& carry) { body_.give_back(std::move(carry)); }
  // Lets go of the storages that steps keep for the next carry.
  void drop_spare() { body_.drop_spares(); }
  // The loop index of step k.
  std::size_t index(std::size_t k) const { return lower_ + k; }
  CarryStep step() {
    return [this](DynamicTensor carry, std::size_t k) { return next(std::move(carry), k); };
  }
  // The whole forward sweep at once, for `TensorCarryCheckpoints::forward_with`.
  auto sweeping() {
    return [this](const DynamicTensor& carry, std::size_t n, std::size_t block,
                  std::vector<DynamicTensor>& checkpoints) {
      return body_.run_checkpointing(carry, lower_, n, block, checkpoints);
    };
  }
  // Fills a block of carries for `TensorCarryCheckpoints::pop_block_filled`.
  auto recomputing() {
    return [this](std::vector<DynamicTensor>& carries, std::size_t start, std::size_t length) {
      return body_.recompute_block(carries, lower_ + start, length);
    };
  }

 private:
  // The plan of a scan body's next carry alone, which the fused program reads.
  static std::optional<TensorExecutionPlan> carry_only(const TensorExecutionPlan& body) {
    Result<TensorExecutionPlan> plan = compile_region(autodiff::plan_graph(body), body.output_node_id);
    if (!plan) return std::nullopt;
    return std::move(*plan);
  }

  std::size_t lower_;
  std::optional<TensorExecutionPlan> carry_plan_;
  eval_detail::BodySteps body_;
};

// Where a reverse-mode plan's outputs go: the position of the carry's gradient and, per
// external capture in name order, that of its gradient (none when the plan gives none).
struct GradientPositions {
  std::optional<std::size_t> carry;
  std::vector<std::pair<TensorInputs::iterator, std::optional<std::size_t>>> externals;
};

GradientPositions gradient_positions(const TensorRegionVjpPlan& plan, const std::string& carry_name,
                                     TensorInputs& accumulators) {
  const auto position = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto found = plan.gradient_node_ids.find(name);
    if (found == plan.gradient_node_ids.end()) return std::nullopt;
    return static_cast<std::size_t>(std::distance(plan.gradient_node_ids.begin(), found));
  };
  GradientPositions out{position(carry_name), {}};
  for (auto entry = accumulators.begin(); entry != accumulators.end(); ++entry) {
    out.externals.emplace_back(entry, position(entry->first));
  }
  return out;
}

// One reverse step through the body's reverse-mode plan: its gradients taken by position,
// without a map by name per step. Returns the cotangent entering the step.
Result<DynamicTensor> plan_step_gradients(const TensorRegionVjpPlan& plan, const GradientPositions& positions,
                                          TensorInputs& inputs, std::span<DynamicTensor* const> cotangents,
                                          std::string_view no_carry) {
  for (std::size_t k = 0; k < cotangents.size() && k < plan.cotangent_names.size(); ++k) {
    inputs.insert_or_assign(plan.cotangent_names[k], std::move(*cotangents[k]));
  }
  Result<std::vector<DynamicTensor>> outputs = evaluate_many(plan.plan, inputs);
  for (std::size_t k = 0; k < cotangents.size() && k < plan.cotangent_names.size(); ++k) {
    [[maybe_unused]] const DynamicTensor used = std::move(inputs.find(plan.cotangent_names[k])->second);
  }
  if (!outputs) return fail(std::move(outputs).error());
  if (!positions.carry) return fail(std::string(no_carry));
  for (const auto& [sum, position] : positions.externals) {
    if (position) MORVEX_TRY(eval_detail::accumulate(sum->second, (*outputs)[*position]));
  }
  return std::move((*outputs)[*positions.carry]);
}

// A reverse-mode run's step program, handed to a later run of the same loop: made for the
// index name, the varying inputs (the cotangents, then the carry) and the external values
// it holds (see `FusedPlanSteps::made_for`).
struct KeptStepProgram {
  std::string index_name;
  std::vector<std::string> varying;
  std::optional<eval_detail::FusedPlanSteps> program;

  bool serves_later_runs() const { return program && program->fixed_values_held_elsewhere(); }
};

// The step programs reverse-mode runs of counted loops hand on, by loop plan (see
// kept_setups.hpp). Made when the library is loaded, before any thread of it can exist:
// made on first use, by a run on a thread without the interpreter lock, it would be a
// static a fork from another thread could copy half made into a child, which would then
// wait for it for ever at its own first reverse run of a loop. Never destroyed: runs on
// other threads may still use it at exit.
eval_detail::KeptSetups<KeptStepProgram>* const kept_step_store =
    new eval_detail::KeptSetups<KeptStepProgram>();

eval_detail::KeptSetups<KeptStepProgram>& kept_step_programs() { return *kept_step_store; }

// The store's mutex is held across `fork` (registered at load, with the store), so that a
// child never finds it held by a thread that the fork left behind.
void lock_kept_steps() noexcept { kept_step_store->lock(); }
void unlock_kept_steps() noexcept { kept_step_store->unlock(); }
[[maybe_unused]] const bool kept_steps_fork_handlers =
    pthread_atfork(lock_kept_steps, unlock_kept_steps, unlock_kept_steps) == 0;

// Test-only: with MORVEX_TEST_KEPT_STEPS_HOLD_MS set to n (1 to 1000), every reverse run
// of a loop holds the store's mutex for n milliseconds before it takes a set-up, so that a
// fork from another thread finds the mutex held nearly every time instead of once in
// thousands. Read when the library loads, as the store is made.
const std::chrono::milliseconds kept_steps_test_hold(
    static_cast<long>(test_setting("MORVEX_TEST_KEPT_STEPS_HOLD_MS", 1000)));

void hold_kept_steps_for_test() {
  if (kept_steps_test_hold.count() == 0) return;
  const std::lock_guard held(*kept_step_store);
  std::this_thread::sleep_for(kept_steps_test_hold);
}

// The reverse steps of a loop through its body's reverse-mode plan: each step on the plan's
// step program (eval_detail::FusedPlanSteps) when it serves the step, else through the
// walk of `plan_step_gradients` on the step's named inputs. The carry entering a step and
// the cotangents after the first are lent to the program, which hands them back: the carry
// goes back to the loop's steps, whose recomputation of the next block writes its storage,
// and a scan's cotangent row is written again by the next step. The cotangent leaving a
// step is replaced in place by the one entering it.
class PlanReverseSteps {
 public:
  // `steps`: the loop's trip count, which decides how the reverse sweep holds its carries.
  // With `loop`, the derivative slots of the loop plan, the step program is one an earlier
  // run of that loop handed on (`keep`) when one fits this run, else made anew.
  PlanReverseSteps(const TensorRegionVjpPlan& plan, const std::string& carry_name,
                   std::string_view index_name, const TensorInputs& externals, TensorInputs& accumulators,
                   std::size_t steps, const SharedLoopDerivatives* loop = nullptr)
      : plan_(plan),
        positions_(gradient_positions(plan, carry_name, accumulators)),
        block_(std::max<std::size_t>(1, Checkpoints::block_size(steps).value_or(steps))),
        loop_(loop) {
    std::vector<std::string> varying(plan.cotangent_names.begin(), plan.cotangent_names.end());
    varying.push_back(carry_name);
    if (loop_ == nullptr) {
      step_program_ =
          eval_detail::FusedPlanSteps::make(plan.plan, externals, index_name, varying, varying.size() - 1);
      return;
    }
    hold_kept_steps_for_test();
    kept_setup_ = kept_step_programs().take(*loop_, [&](const KeptStepProgram& kept) {
      return kept.program && kept.index_name == index_name && kept.varying == varying &&
             kept.program->made_for(plan.plan, externals);
    });
    if (kept_setup_) {
      step_program_ = std::move(kept_setup_->program);
      kept_setup_->program.reset();
      return;
    }
    step_program_ = eval_detail::FusedPlanSteps::make(plan.plan, externals, index_name, varying, varying.size() - 1);
    kept_setup_ = std::make_unique<KeptStepProgram>(KeptStepProgram{std::string(index_name), std::move(varying), {}});
  }

  // Once the run is done: the step program is handed on to later runs of the loop. Its last
  // step let go of the storages it kept between steps (`trim`).
  void keep() && {
    if (!kept_setup_ || !step_program_) return;
    kept_setup_->program = std::move(step_program_);
    step_program_.reset();
    kept_step_programs().keep(*loop_, std::move(kept_setup_));
  }

  // Step k of `steps` entered by `entered`, seeded with the cotangent `ct` leaving it: adds
  // the step's external gradients into their sums and leaves the cotangent entering the
  // step in `ct`.
  Result<void> step(LoopSteps& steps, std::size_t k, DynamicTensor&& entered, DynamicTensor& ct,
                    std::string_view no_carry) {
    Result<void> ran = run(steps, k, std::move(entered), std::array{&ct}, no_carry);
    block_done(k);
    return ran;
  }

  // A scan's step k, seeded with the carry's cotangent `ct` and row k of the stacked outputs'
  // cotangent `stacked`; the cotangent entering the step is left in `ct`.
  Result<void> scan_step(LoopSteps& steps, std::size_t k, DynamicTensor&& entered, DynamicTensor& ct,
                         const DynamicTensor& stacked, const Shape& step_shape, std::string_view no_carry) {
    DynamicTensor row = MORVEX_TRY(rows_.row(stacked, k, step_shape));
    Result<void> ran = run(steps, k, std::move(entered), std::array{&ct, &row}, no_carry);
    // The row comes back from the step program, to be written by the next step.
    rows_.give_back(std::move(row));
    block_done(k);
    return ran;
  }

  // The sums were added to by someone else: the next step looks again where they live.
  void forget_sums() { sums_ready_ = false; }

  // Every step of the block entered by `carries` (the carry entering step start + i at i),
  // the last first, seeded with the cotangent `ct` leaving the block, at once in the way
  // the engine names: the steps' external gradients added into their sums, the cotangent
  // entering the block left in `ct` and the carries handed back. False, with nothing
  // changed, when no way runs the block whole: its steps then go one by one.
  Result<bool> block(LoopSteps& steps, std::size_t start, std::vector<DynamicTensor>& carries,
                     DynamicTensor& ct) {
    if (!block_way_) block_way_ = choose(1, StepSpan::Block);
    for (StepWay way = *block_way_;; way = choose(1, StepSpan::Block, way)) {
      switch (way) {
        case StepWay::JoinedBlock:
          if (joined_block(steps, start, carries, ct)) return true;
          // Refused for good: the next block chooses again without it.
          if (!step_program_->runs_joined()) block_way_.reset();
          break;
        case StepWay::Walk: return false;
        default: MORVEX_UNREACHABLE("not a way of a block of reverse steps");
      }
    }
  }

 private:
  // The first step of a block is the last one visited before the sweep recomputes the next
  // block: the storages the step program keeps between steps are let go first, so that they
  // do not add to the carries alive then. Storages of a few hundred bytes stay: they add
  // nothing that matters to the block's carries, and the next block would allocate them
  // again (every few steps for a short loop).
  void block_done(std::size_t k) {
    if (!step_program_) return;
    if (k < block_start_ || k - block_start_ >= block_) block_start_ = k - k % block_;
    if (k == block_start_) {
      if (step_program_->kept_bytes() > kKeptStepBytes) step_program_->trim();
      sums_ready_ = false;
    }
  }
  // The most bytes a step program keeps across a block's end.
  static constexpr std::size_t kKeptStepBytes = 1024;

  // What the reverse steps offer, for steps seeded with `cotangents` cotangents, and the way
  // for `span` of their work (after the way that declined it).
  StepSetups setups(std::size_t cotangents) const {
    const bool program = step_program_ && positions_.carry && cotangents == plan_.cotangent_names.size();
    return StepSetups{.step_program = program,
                      .kept_outputs = program && step_program_->keeps_outputs(),
                      .warm_runs = program && step_program_->runs_warm(),
                      .joined_blocks = program && step_program_->runs_joined()};
  }
  StepWay choose(std::size_t cotangents, StepSpan span,
                 std::optional<StepWay> declined = std::nullopt) const {
    return eval_detail::choose_way(setups(cotangents), LoopMode::Reverse, {}, span, declined);
  }

  // The block of `block` as one chunk loop of the step program's fused regions
  // (`FusedPlanSteps::run_joined`), with the bits of the steps one by one: false, with
  // nothing changed, when the step program is not warm yet, a sum is not a float64 value
  // it adds into in place, or the joined steps decline (a block on which they gave up is
  // not offered to them again).
  bool joined_block(LoopSteps& steps, std::size_t start, std::vector<DynamicTensor>& carries,
                    DynamicTensor& ct) {
    if (plan_.cotangent_names.size() != 1 || !step_program_->may_run_joined() ||
        (gave_up_ && *gave_up_ == start)) {
      return false;
    }
    summed_.clear();
    sum_elements_.clear();
    const NodeList& nodes = *plan_.plan.nodes;
    for (const auto& [sum, position] : positions_.externals) {
      if (!position) continue;
      DynamicTensor& into = sum->second;
      const TensorNode& node = nodes[plan_.plan.output_node_ids[*position]];
      // The sums `accumulate` adds into in place.
      if (into.dtype != TensorDType::F64 || into.storage.kind() != StorageKind::F64 ||
          node.dtype != TensorDType::F64 || !eval_detail::same_shape(into.shape, node.shape)) {
        return false;
      }
      summed_.push_back(*position);
      sum_elements_.push_back(into.storage.f64_mut());
    }
    if (!step_program_->run_joined(ct, carries, *positions_.carry, summed_, sum_elements_)) {
      gave_up_ = start;
      return false;
    }
    while (!carries.empty()) {
      steps.give_back(std::move(carries.back()));
      carries.pop_back();
    }
    sums_ready_ = false;
    block_done(start);
    return true;
  }

  template <std::size_t N>
  Result<void> run(LoopSteps& steps, std::size_t k, DynamicTensor&& entered,
                   const std::array<DynamicTensor*, N>& cotangents, std::string_view no_carry) {
    if (!one_way_) one_way_ = choose(N, StepSpan::One);
    for (StepWay way = *one_way_;; way = choose(N, StepSpan::One, way)) {
      switch (way) {
        case StepWay::WarmProgram:
        case StepWay::StepProgram:
          if (step_program_->keeps_outputs()) {
            // The values stay where they are: the step program reads them in place.
            const std::array<DynamicTensor*, N + 1> varying = [&]<std::size_t... I>(
                std::index_sequence<I...>) {
              return std::array<DynamicTensor*, N + 1>{cotangents[I]..., &entered};
            }
            (std::make_index_sequence<N>());
            const bool ran = way == StepWay::WarmProgram
                                 ? step_program_->run_warm(varying, steps.index(k), kept_)
                                 : step_program_->run_keeping_outputs(varying, steps.index(k), kept_);
            if (ran) {
              steps.give_back(std::move(entered));
              return kept_gradients(*cotangents[0]);
            }
          } else {
            std::array<DynamicTensor, N + 1> varying = [&]<std::size_t... I>(std::index_sequence<I...>) {
              return std::array<DynamicTensor, N + 1>{std::move(*cotangents[I])..., std::move(entered)};
            }
            (std::make_index_sequence<N>());
            if (step_program_->run(varying, steps.index(k), outputs_)) {
              for (std::size_t c = 1; c < N; ++c) *cotangents[c] = std::move(varying[c]);
              steps.give_back(std::move(varying.back()));
              // The outputs are let go once used: none outlives its step.
              sums_ready_ = false;
              for (const auto& [sum, position] : positions_.externals) {
                if (!position) continue;
                if (Result<void> added = eval_detail::accumulate(sum->second, outputs_[*position]); !added) {
                  outputs_.clear();
                  return fail(std::move(added).error());
                }
              }
              *cotangents[0] = std::move(outputs_[*positions_.carry]);
              step_program_->give_back(outputs_);
              return {};
            }
            entered = std::move(varying.back());
            for (std::size_t c = 0; c < N; ++c) *cotangents[c] = std::move(varying[c]);
          }
          break;
        case StepWay::Walk: {
          sums_ready_ = false;
          TensorInputs& inputs = steps.inputs(std::move(entered), k);
          Result<DynamicTensor> entering =
              plan_step_gradients(plan_, positions_, inputs, cotangents, no_carry);
          steps.release();
          if (!entering) return fail(std::move(entering).error());
          *cotangents[0] = std::move(*entering);
          return {};
        }
        default: MORVEX_UNREACHABLE("not a way of a single reverse step");
      }
    }
  }

  // After a run that kept its outputs: each external gradient added into its sum, and the
  // cotangent entering the step in `ct`, the one that left it: by trading storages with the
  // step program's output when `ct` fits it (the next run writes the storage `ct` held),
  // else written into `ct`'s storage when that has the cotangent's dtype, shape and kind,
  // else a value sharing the output's storage.
  Result<void> kept_gradients(DynamicTensor& ct) {
    if (!sums_ready_ || !add_to_ready_sums()) {
      for (const auto& [sum, position] : positions_.externals) {
        if (position) MORVEX_TRY(eval_detail::accumulate(sum->second, *kept_[*position]));
      }
      ready_sums();
    }
    if (step_program_->exchange_output(*positions_.carry, ct)) return {};
    const DynamicTensor& entering = *kept_[*positions_.carry];
    if (ct.dtype != entering.dtype || !eval_detail::same_shape(ct.shape, entering.shape) ||
        ct.storage.kind() != entering.storage.kind() || ct.storage.size() != entering.storage.size()) {
      ct = entering;
      return {};
    }
    std::visit(
        [&](auto into) {
          entering.storage.visit([&](auto elements) {
            if constexpr (std::is_same_v<typename decltype(elements)::value_type,
                                         typename std::remove_cvref_t<decltype(into)>::value_type>) {
              std::copy(elements.begin(), elements.end(), into.begin());
            }
          });
        },
        eval_detail::writable(ct.storage));
    return {};
  }

  // Where each sum's elements live, looked up once the general additions of a step went
  // through: every sum and the kept output of its gradient are float64 values of one shape
  // (so that `accumulate` adds in place), and each sum's storage is its own. Until the
  // sums are touched by anything else (a step off the kept outputs, another caller) or the
  // block ends, steps add into them directly.
  void ready_sums() {
    ready_.clear();
    for (const auto& [sum, position] : positions_.externals) {
      if (!position) continue;
      DynamicTensor& into = sum->second;
      const DynamicTensor& term = *kept_[*position];
      if (!eval_detail::adds_in_place(into, term)) return;
      ready_.push_back({into.storage.f64_mut(), &term, &into});
    }
    sums_ready_ = true;
  }

  // The additions of `accumulate` into the sums looked up by `ready_sums`, when every kept
  // output still is a float64 value of its sum's shape; false, with nothing added, otherwise.
  bool add_to_ready_sums() {
    // Every term is looked at before any is added: a step that cannot add them all here
    // adds them all through `accumulate`.
    for (ReadySum& ready : ready_) {
      const DynamicTensor& term = *ready.term;
      const std::vector<double>* elements = term.storage.f64();
      if (elements == nullptr || elements->size() != ready.elements.size() || term.dtype != TensorDType::F64 ||
          !eval_detail::same_shape(term.shape, ready.sum->shape)) {
        return false;
      }
      ready.term_elements = elements->data();
    }
    for (const ReadySum& ready : ready_) eval_detail::add_elements(ready.elements, ready.term_elements);
    return true;
  }

  struct ReadySum {
    std::span<double> elements;  // the sum's, its storage its own
    const DynamicTensor* term;   // the kept output of its gradient
    const DynamicTensor* sum;
    const double* term_elements = nullptr;  // the term's, of the current step
  };

  const TensorRegionVjpPlan& plan_;
  GradientPositions positions_;
  std::size_t block_;  // steps per block of the reverse sweep (the whole tape is one)
  // The first step of the block the last step belonged to.
  std::size_t block_start_ = 0;
  std::optional<eval_detail::FusedPlanSteps> step_program_;
  // The loop whose later runs `keep` hands the step program on to, and what holds it there.
  const SharedLoopDerivatives* loop_;
  std::unique_ptr<KeptStepProgram> kept_setup_;
  std::vector<DynamicTensor> outputs_;  // of one step on the step program, empty between steps
  std::vector<const DynamicTensor*> kept_;  // the outputs a step program keeps, of the last step
  // The sums a step on the kept outputs adds into directly, while `sums_ready_`.
  std::vector<ReadySum> ready_;
  bool sums_ready_ = false;
  eval_detail::CotangentRows rows_;     // a scan's cotangent rows
  // The outputs `block` adds into sums and those sums' elements, and the block on which the
  // joined steps last gave up.
  std::vector<std::size_t> summed_;
  std::vector<std::span<double>> sum_elements_;
  std::optional<std::size_t> gave_up_;
  // The ways of a single step and of a block, chosen at their first use.
  std::optional<StepWay> one_way_, block_way_;
};

// The reverse-mode plan `full` of a loop body cut down to the carry's gradient and those of
// the captures in `wanted`, compiled anew: the same nodes for those outputs.
Result<TensorRegionVjpPlan> cut_vjp_plan(const TensorRegionVjpPlan& full, const std::string& carry_name,
                                         const std::vector<std::string>& wanted) {
  std::vector<NodeId> outputs;
  std::vector<std::string> names;
  std::size_t k = 0;
  for (const auto& [name, id] : full.gradient_node_ids) {
    if (name == carry_name || std::ranges::binary_search(wanted, name)) {
      names.push_back(name);
      outputs.push_back(full.plan.output_node_ids[k]);
    }
    ++k;
  }
  CompiledPlan compiled = MORVEX_TRY(compile_region_many(autodiff::plan_graph(full.plan), outputs));
  if (compiled.plan.output_node_ids.size() != names.size()) return fail("a cut reverse-mode plan lost an output");
  TensorRegionVjpPlan out{std::move(compiled.plan), full.cotangent_names, {}};
  for (std::size_t j = 0; j < names.size(); ++j) out.gradient_node_ids.emplace(names[j], compiled.output_ids[j]);
  return out;
}

// The reverse-mode plan a loop's reverse steps run: `full`, or its cut for the `wanted`
// gradients (kept by the loop's derivative slots, held in `keep` for the run) when that
// leaves some out, none of `full`'s nodes can fail and each gradient left out has its
// capture's shape (adding it into its sum cannot fail either), so that the failures a run
// meets stay those of the full plan.
template <class LoopPlan>
const TensorRegionVjpPlan& reverse_plan_for(const LoopPlan& plan, const TensorRegionVjpPlan& full,
                                            const std::vector<std::string>* wanted,
                                            std::shared_ptr<const Result<TensorRegionVjpPlan>>& keep) {
  if (wanted == nullptr || plan.derivatives == nullptr) return full;
  const bool all = std::ranges::all_of(plan.external_captures, [&](const auto& capture) {
    return std::ranges::binary_search(*wanted, capture.first);
  });
  if (all || !eval_detail::walks_without_failure(full.plan)) return full;
  // The plan's outputs are its gradients in name order.
  const bool fitting = std::ranges::all_of(plan.external_captures, [&](const auto& capture) {
    const auto gradient = full.gradient_node_ids.find(capture.first);
    if (gradient == full.gradient_node_ids.end()) return true;
    const auto position = static_cast<std::size_t>(std::distance(full.gradient_node_ids.begin(), gradient));
    const std::vector<NodeId>& outputs = full.plan.output_node_ids;
    return position < outputs.size() && outputs[position] < full.plan.nodes->size() &&
           (*full.plan.nodes)[outputs[position]].shape == capture.second;
  });
  if (!fitting) return full;
  keep = plan.derivatives->vjp_for.get(*wanted, [&] { return cut_vjp_plan(full, plan.carry_name, *wanted); });
  return *keep ? **keep : full;
}

// The stored build of a derivative plan, or a copy of its stored failure.
template <class Plan>
Result<const Plan*> built(const Result<Plan>& slot) {
  if (!slot) return fail(slot.error());
  return &*slot;
}

}  // namespace

Result<TensorInputs> evaluate(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                              std::array<DynamicTensor, 1> cotangents) {
  return evaluate_vjp(plan, std::move(inputs), cotangents);
}

Result<TensorInputs> evaluate(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                              std::array<DynamicTensor, 2> cotangents) {
  return evaluate_vjp(plan, std::move(inputs), cotangents);
}

using eval_detail::place_tangents;

Result<std::pair<DynamicTensor, DynamicTensor>> evaluate(const TensorRegionJvpPlan& plan, TensorInputs inputs,
                                                         std::string_view carry_name,
                                                         DynamicTensor carry_tangent,
                                                         const TensorInputs& external_tangents) {
  MORVEX_TRY(place_tangents(plan, inputs, carry_name, carry_tangent, external_tangents));
  std::vector<DynamicTensor> outputs = MORVEX_TRY(evaluate_many(plan.plan, inputs));
  if (outputs.size() < 2) return fail("loop JVP plan did not return a value and a tangent");
  return std::pair{std::move(outputs[0]), std::move(outputs[1])};
}

// ---- counted loops ---------------------------------------------------------------------------

namespace {

// Declines every block of a reverse-mode run's steps.
struct NoBlocks {
  Result<bool> operator()(LoopSteps&, std::size_t, std::vector<DynamicTensor>&, DynamicTensor&) const {
    return false;
  }
};

// Reverse mode of a counted loop: the checks, the forward sweep keeping carries, float64
// zeros for the external gradients, and the reverse sweep, in which `reverse_step`
// (steps, loop step k, the carry entering it, the cotangent leaving it, the sums) replaces
// the cotangent by the one entering the step, and `reverse_block` (steps, a block's first
// step, its carries, the cotangent) may run a whole block at once (see `reverse_sweep`).
template <class ReverseStep, class ReverseBlock = NoBlocks>
Result<ForiVjpResult> fori_reverse_mode(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                        const TensorInputs& externals, DynamicTensor cotangent,
                                        ReverseStep&& reverse_step, ReverseBlock&& reverse_block = {}) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  const Shape shape = MORVEX_TRY(fori_carry_shape(plan));
  if (carry.shape != shape || cotangent.shape != shape) {
    return fail(format("fori carry and output cotangent must both have shape {}", shape));
  }
  LoopSteps steps(plan, externals, carry);
  auto [last, kept] = MORVEX_TRY(forward_sweep(std::move(carry), plan.upper - plan.lower, steps));
  steps.drop_spare();
  TensorInputs accumulators = MORVEX_TRY(eval_detail::zero_accumulators(plan.external_captures));
  DynamicTensor ct = std::move(cotangent);
  MORVEX_TRY(reverse_sweep(
      kept, steps.recomputing(),
      [&](std::size_t k, DynamicTensor&& entered) -> Result<void> {
        return reverse_step(steps, k, std::move(entered), ct, accumulators);
      },
      [&](std::size_t start, std::vector<DynamicTensor>& carries) -> Result<bool> {
        return reverse_block(steps, start, carries, ct);
      }));
  return ForiVjpResult{std::move(last), {std::move(ct), std::move(accumulators)}};
}

constexpr std::string_view kNoForiCarryGradient = "fori loop body did not return a carry gradient";

}  // namespace

Result<ForiVjpResult> value_and_vjp_with(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                         const TensorInputs& externals, DynamicTensor cotangent,
                                         const StepGradient& step_gradient) {
  return fori_reverse_mode(
      plan, std::move(carry), externals, std::move(cotangent),
      [&](LoopSteps& steps, std::size_t k, DynamicTensor&& entered, DynamicTensor& ct,
          TensorInputs& accumulators) -> Result<void> {
        TensorInputs inputs = steps.inputs(std::move(entered), k);
        steps.release();
        TensorInputs gradients = MORVEX_TRY(step_gradient(std::move(inputs), std::move(ct)));
        ct = MORVEX_TRY(take_step_gradients(gradients, plan.carry_name, plan.external_captures, accumulators,
                                            kNoForiCarryGradient, "fori loop external gradient {} is missing"));
        return {};
      });
}

Result<ForiVjpResult> value_and_vjp(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& externals, DynamicTensor cotangent,
                                    const std::vector<std::string>* wanted) {
  // `value_and_vjp_with` through the body's reverse-mode plan, each step's gradients taken
  // by position rather than through a map by name.
  // The step program of the reverse steps comes from, and goes back to, the set-ups kept
  // for the loop: a run that follows another with the same external values makes none.
  const SharedLoopDerivatives* kept = plan.derivatives != nullptr ? &plan.derivatives : nullptr;
  std::optional<PlanReverseSteps> reverse;
  std::shared_ptr<const Result<TensorRegionVjpPlan>> cut;
  Result<ForiVjpResult> result = fori_reverse_mode(
      plan, std::move(carry), externals, std::move(cotangent),
      [&](LoopSteps& steps, std::size_t k, DynamicTensor&& entered, DynamicTensor& ct,
          TensorInputs& accumulators) -> Result<void> {
        // The plan's build is looked at until it made the steps: a stored failure fails the
        // first step.
        if (!reverse) {
          const TensorRegionVjpPlan* vjp = MORVEX_TRY(built(autodiff::vjp_plan(plan)));
          reverse.emplace(reverse_plan_for(plan, *vjp, wanted, cut), plan.carry_name, plan.index_name, externals,
                          accumulators, plan.upper - plan.lower, kept);
        }
        return reverse->step(steps, k, std::move(entered), ct, kNoForiCarryGradient);
      },
      [&](LoopSteps& steps, std::size_t start, std::vector<DynamicTensor>& carries, DynamicTensor& ct)
          -> Result<bool> { return reverse ? reverse->block(steps, start, carries, ct) : false; });
  // Only a run that went through every step hands its step program on.
  if (result && reverse) std::move(*reverse).keep();
  return result;
}

struct ForiReverseVisits::State {
  const TensorForiExecutionPlan& plan;
  TensorInputs externals;
  LoopSteps steps;
  TensorInputs accumulators;
  DynamicTensor ct;
  std::optional<PlanReverseSteps> reverse;
  // Where the plan's outputs go, for steps whose outputs a caller computes.
  std::optional<GradientPositions> positions;
  // The step the next visit must be; past the first after a failure.
  std::size_t next;
  bool failed = false;

  State(const TensorForiExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry,
        TensorInputs accumulators, DynamicTensor cotangent)
      : plan(plan),
        externals(externals),
        // The steps read the values of this copy, which lives as long as they do.
        steps(plan, this->externals, carry),
        accumulators(std::move(accumulators)),
        ct(std::move(cotangent)),
        next(plan.upper - plan.lower) {}
};

ForiReverseVisits::ForiReverseVisits(std::unique_ptr<State> state) : state_(std::move(state)) {}
ForiReverseVisits::ForiReverseVisits(ForiReverseVisits&&) noexcept = default;
ForiReverseVisits& ForiReverseVisits::operator=(ForiReverseVisits&&) noexcept = default;
ForiReverseVisits::~ForiReverseVisits() = default;

std::optional<ForiReverseVisits> ForiReverseVisits::make(const TensorForiExecutionPlan& plan,
                                                         const DynamicTensor& carry,
                                                         const TensorInputs& externals,
                                                         DynamicTensor cotangent) {
  // The checks of `fori_reverse_mode`, and its float64 zeros.
  if (!plan.validate_external_inputs(externals)) return std::nullopt;
  const Result<Shape> shape = fori_carry_shape(plan);
  if (!shape || carry.shape != *shape || cotangent.shape != *shape) return std::nullopt;
  Result<TensorInputs> zeros = eval_detail::zero_accumulators(plan.external_captures);
  if (!zeros) return std::nullopt;
  return ForiReverseVisits(
      std::make_unique<State>(plan, externals, carry, std::move(*zeros), std::move(cotangent)));
}

void ForiReverseVisits::visit(std::size_t k, DynamicTensor carry) {
  State& state = *state_;
  if (state.failed || state.next == 0 || k + 1 != state.next) {
    state.failed = true;
    return;
  }
  // The step of `value_and_vjp`.
  const Result<const TensorRegionVjpPlan*> vjp = built(autodiff::vjp_plan(state.plan));
  if (!vjp) {
    state.failed = true;
    return;
  }
  if (!state.reverse) {
    state.reverse.emplace(**vjp, state.plan.carry_name, state.plan.index_name, state.externals,
                          state.accumulators, state.plan.upper - state.plan.lower);
  }
  if (!state.reverse->step(state.steps, k, std::move(carry), state.ct, kNoForiCarryGradient)) {
    state.failed = true;
    return;
  }
  state.next = k;
}

bool ForiReverseVisits::runs(const TensorRegionVjpPlan& plan) const {
  const Result<const TensorRegionVjpPlan*> vjp = built(autodiff::vjp_plan(state_->plan));
  return vjp && *vjp == &plan;
}

std::optional<DynamicTensor> ForiReverseVisits::cotangent(std::size_t k) {
  State& state = *state_;
  if (state.failed || state.next == 0 || k + 1 != state.next) {
    state.failed = true;
    return std::nullopt;
  }
  return std::move(state.ct);
}

void ForiReverseVisits::restore(DynamicTensor cotangent) { state_->ct = std::move(cotangent); }

void ForiReverseVisits::take_outputs(std::size_t k, std::span<DynamicTensor> outputs) {
  // What `PlanReverseSteps` does with the outputs of its step program.
  State& state = *state_;
  const Result<const TensorRegionVjpPlan*> vjp = built(autodiff::vjp_plan(state.plan));
  if (!vjp) {
    state.failed = true;
    return;
  }
  if (!state.positions)
    state.positions = gradient_positions(**vjp, state.plan.carry_name, state.accumulators);
  if (!state.positions->carry || outputs.size() != (*vjp)->plan.output_node_ids.size()) {
    state.failed = true;
    return;
  }
  // The sums change outside the reverse steps, which look again where they live.
  if (state.reverse) state.reverse->forget_sums();
  for (const auto& [sum, position] : state.positions->externals) {
    if (position && !eval_detail::accumulate(sum->second, outputs[*position])) {
      state.failed = true;
      return;
    }
  }
  state.ct = std::move(outputs[*state.positions->carry]);
  state.next = k;
}

std::optional<TensorForiVjpEvaluation> ForiReverseVisits::take() {
  State& state = *state_;
  if (state.failed || state.next != 0) return std::nullopt;
  state.failed = true;
  return TensorForiVjpEvaluation{std::move(state.ct), std::move(state.accumulators)};
}

namespace {

// The operands of a counted loop's forward mode: every external value and its tangent,
// and the carry and its tangent of the carry's shape.
Result<void> check_jvp_operands(const TensorForiExecutionPlan& plan, const DynamicTensor& carry,
                                const DynamicTensor& carry_tangent, const TensorInputs& externals,
                                const TensorInputs& external_tangents) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  MORVEX_TRY(plan.validate_external_inputs(external_tangents));
  const Shape shape = MORVEX_TRY(fori_carry_shape(plan));
  if (carry.shape != shape || carry_tangent.shape != shape) {
    return fail(format("fori carry and tangent must both have shape {}", shape));
  }
  return {};
}

}  // namespace

Result<std::pair<DynamicTensor, DynamicTensor>> jvp_with(const TensorForiExecutionPlan& plan,
                                                         DynamicTensor carry, DynamicTensor carry_tangent,
                                                         const TensorInputs& externals,
                                                         const TensorInputs& external_tangents,
                                                         const StepTangent& step_tangent) {
  MORVEX_TRY(check_jvp_operands(plan, carry, carry_tangent, externals, external_tangents));
  for (std::size_t index = plan.lower; index < plan.upper; ++index) {
    TensorInputs inputs = MORVEX_TRY(plan.body_inputs(std::move(carry), index, externals));
    std::tie(carry, carry_tangent) = MORVEX_TRY(step_tangent(std::move(inputs), std::move(carry_tangent)));
  }
  return std::pair{std::move(carry), std::move(carry_tangent)};
}

Result<std::pair<DynamicTensor, DynamicTensor>> jvp(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                                    DynamicTensor carry_tangent,
                                                    const TensorInputs& externals,
                                                    const TensorInputs& external_tangents) {
  const parallel::SteadyAffinity steady;
  MORVEX_TRY(check_jvp_operands(plan, carry, carry_tangent, externals, external_tangents));
  if (plan.lower == plan.upper) return std::pair{std::move(carry), std::move(carry_tangent)};
  // `jvp_with` through the body's forward-mode plan, the external values and their
  // tangents bound once for the whole run.
  eval_detail::TangentSteps steps =
      MORVEX_TRY(eval_detail::TangentSteps::make(plan, externals, external_tangents, carry, carry_tangent));
  for (std::size_t index = plan.lower; index < plan.upper; ++index) {
    std::tie(carry, carry_tangent) = MORVEX_TRY(steps.next(std::move(carry), std::move(carry_tangent), index));
  }
  return std::pair{std::move(carry), std::move(carry_tangent)};
}

Result<ForiJvpSweep> jvp_keeping_checkpoints(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                             DynamicTensor carry_tangent, const TensorInputs& externals,
                                             const TensorInputs& external_tangents) {
  const std::size_t n = plan.upper - plan.lower;
  const std::optional<std::size_t> block = TensorPairCheckpoints::block_size(n);
  if (!block) {
    return ForiJvpSweep{MORVEX_TRY(jvp(plan, std::move(carry), std::move(carry_tangent), externals,
                                       external_tangents)),
                        std::nullopt};
  }
  // `jvp` with the steps of `TensorPairCheckpoints::forward`: the same steps in the same order.
  const parallel::SteadyAffinity steady;
  MORVEX_TRY(check_jvp_operands(plan, carry, carry_tangent, externals, external_tangents));
  eval_detail::TangentSteps steps =
      MORVEX_TRY(eval_detail::TangentSteps::make(plan, externals, external_tangents, carry, carry_tangent));
  using Pair = std::pair<DynamicTensor, DynamicTensor>;
  auto [last, store] = MORVEX_TRY(TensorPairCheckpoints::forward(
      Pair{std::move(carry), std::move(carry_tangent)}, n, *block, [&](Pair pair, std::size_t k) -> Result<Pair> {
        return steps.next(std::move(pair.first), std::move(pair.second), plan.lower + k);
      }));
  return ForiJvpSweep{std::move(last), std::move(store)};
}

Result<std::pair<DynamicTensor, std::vector<DynamicTensor>>> evaluate_with_tape(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorInputs& externals) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  const Shape shape = MORVEX_TRY(fori_carry_shape(plan));
  if (carry.shape != shape) {
    return fail(format("fori initial carry shape {} does not match {}", carry.shape, shape));
  }
  LoopSteps steps(plan, externals, carry);
  std::vector<DynamicTensor> tape =
      MORVEX_TRY(run_with_tape(std::move(carry), plan.upper - plan.lower, steps.step()));
  DynamicTensor last = tape.back();
  return std::pair{std::move(last), std::move(tape)};
}

// ---- scans -----------------------------------------------------------------------------------

Result<TensorScanVjpEvaluation> vjp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& externals, DynamicTensor final_carry_cotangent,
                                    DynamicTensor output_cotangent, const std::vector<std::string>* wanted) {
  MORVEX_TRY(plan.validate(carry, externals));
  const std::size_t n = plan.upper - plan.lower;
  if (n == 0) return fail("scan requires at least one output");
  LoopSteps steps(plan, externals, carry);
  KeptCarries kept;
  {
    // The final carry only gives the shape its cotangent must have.
    auto [last, carries] = MORVEX_TRY(forward_sweep(std::move(carry), n, steps));
    const Shape output_shape = MORVEX_TRY(plan.output_shape());
    if (final_carry_cotangent.shape != last.shape || output_cotangent.shape != output_shape) {
      return fail("scan cotangent shapes do not match outputs");
    }
    kept = std::move(carries);
  }
  TensorInputs accumulators = MORVEX_TRY(eval_detail::zero_accumulators(plan.external_captures));
  DynamicTensor ct = std::move(final_carry_cotangent);
  const Shape& step_shape = plan.body.output_shapes[1];
  std::optional<PlanReverseSteps> reverse;
  std::shared_ptr<const Result<TensorRegionVjpPlan>> cut;
  MORVEX_TRY(reverse_sweep(kept, steps.recomputing(), [&](std::size_t k, DynamicTensor&& entered) -> Result<void> {
    if (!reverse) {
      const TensorRegionVjpPlan* vjp = MORVEX_TRY(built(autodiff::vjp_plan(plan)));
      reverse.emplace(reverse_plan_for(plan, *vjp, wanted, cut), plan.carry_name, plan.index_name, externals,
                      accumulators, n);
    }
    return reverse->scan_step(steps, k, std::move(entered), ct, output_cotangent, step_shape,
                              "scan body has no carry gradient");
  }));
  return TensorScanVjpEvaluation{std::move(ct), std::move(accumulators)};
}

}  // namespace morvex
