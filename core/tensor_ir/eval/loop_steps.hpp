// The runners of a loop body's steps on the host, which run each piece of work in the way
// the loop-step engine names (step_ways.hpp): the steps of counted loops, scans and the
// carry sweeps of their reverse runs (`BodySteps`), and the forward-mode steps of a counted
// loop and of the forward-over-reverse sweeps (`TangentSteps`); and what the derivative
// sweeps share besides: the walk's input map of a run, values lent to a step program, a
// scan's cotangent rows and the sums of capture gradients. A runner prepares what its ways
// run on once per run; storages a step hands out come back through `give_back` and serve
// later steps, so that once warm a step allocates nothing but what the walk and the
// operations outside fused programs allocate, and what the caller keeps.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "support/result.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/fused_scan_body.hpp"
#include "tensor_ir/eval/step_ways.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::eval_detail {

// The named inputs of a loop's steps, kept in one map for a whole run: the external
// values are copied in once, and each step replaces the carry and writes the index into
// its scalar in place, which is what the plan's `body_inputs` would build afresh (the
// index as a float64 scalar). The carry is moved out again once its step ran, so the map
// holds no carry between steps.
class StepInputs {
 public:
  StepInputs(const TensorInputs& externals, const std::string& carry_name, const std::string& index_name);
  // It keeps positions in its own map, which a move takes along.
  StepInputs(const StepInputs&) = delete;
  StepInputs& operator=(const StepInputs&) = delete;
  StepInputs(StepInputs&&) = default;
  StepInputs& operator=(StepInputs&&) = default;

  // The inputs of the step at loop index `index` entered by `carry`.
  TensorInputs& at(DynamicTensor carry, std::size_t index);
  // Lets go of the step's carry.
  void release();

 private:
  TensorInputs values_;
  TensorInputs::iterator carry_;
  TensorInputs::iterator index_;
};

// Values that lend kept values to a step program without copying them: a kept value's
// storage is shared by a value of its own shape, moved into the run and handed back, so that
// no shape is copied per run. Between runs they hold an empty storage.
class Shells {
 public:
  // A value with the shape, dtype and storage of `value` (number `k` of a run's values).
  DynamicTensor lend(const DynamicTensor& value, std::size_t k);
  // Takes back the value `lend` gave as number `k`.
  void give_back(DynamicTensor shell, std::size_t k);

 private:
  std::vector<std::optional<DynamicTensor>> shells_;
  HostTensorStorage empty_ = storage_of(TensorDType::F64, 0);
};

// The steps of a loop body: a counted loop's, whose one output is the next carry, or a
// scan's, whose outputs are the next carry and the step's output. It prepares what the
// body offers (a fused program of the next carry, a scan body's programs and sums, the body
// plan's step program, the walk's input map when a step first walks) and runs each piece of
// work in the way `choose_way` names (step_ways.hpp): a counted loop's steps and the
// carries of the reverse runs' sweeps in forward mode, a scan's steps in scan mode. While
// it lives, the thread's affinity mask is read at most once.
class BodySteps {
 public:
  BodySteps(const TensorForiExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry);
  // `carry_only`, when given, is the plan of the body's next carry alone, for the steps
  // whose output nobody reads.
  BodySteps(const TensorScanExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry,
            const TensorExecutionPlan* carry_only);
  BodySteps(const BodySteps&) = delete;
  BodySteps& operator=(const BodySteps&) = delete;

  // The carry leaving the step at loop index `index` entered by `carry` (a scan's output
  // dropped). The first failure is the walk's.
  Result<DynamicTensor> next(DynamicTensor carry, std::size_t index) {
    return step_from(one_way(), std::move(carry), index);
  }
  // A counted loop's steps at indices lower, ..., upper - 1 from `carry` (lower < upper).
  Result<DynamicTensor> run(DynamicTensor carry, std::size_t lower, std::size_t upper);
  // A scan's steps at indices lower, ..., upper - 1 from `carry` (lower < upper), each
  // step's output handed to `take` in turn (from the scan body's programs as
  // `FusedScanBody::run` hands it, else as a `const DynamicTensor&`).
  template <class Take>
  Result<DynamicTensor> run(DynamicTensor carry, std::size_t lower, std::size_t upper, Take&& take) {
    if (!scan_body_tried_) make_scan_body(carry);
    const auto declined = [&](DynamicTensor from, std::size_t i) {
      return scan_step_from(choose(LoopMode::Scan, StepSpan::One, StepWay::ScanPrograms), std::move(from), i,
                            take);
    };
    const StepWay way = choose(LoopMode::Scan, StepSpan::Range);
    switch (way) {
      case StepWay::ScanBlocks:
      case StepWay::ScanPrograms: {
        // What the blocks decline, the steps left, runs on the programs when they are the
        // next way.
        const auto rest = [&] {
          return choose(LoopMode::Scan, StepSpan::Range, StepWay::ScanBlocks) == StepWay::ScanPrograms;
        };
        return scan_body_->run(std::move(carry), lower, upper, way == StepWay::ScanBlocks, take, rest,
                               declined);
      }
      case StepWay::StepProgram:
      case StepWay::Walk:
        for (std::size_t i = lower; i < upper; ++i) {
          interrupt::check();
          carry = MORVEX_TRY(scan_step_from(way, std::move(carry), i, take));
        }
        return carry;
      default: MORVEX_UNREACHABLE("not a way of a scan");
    }
  }

  // The carry leaving the step at loop index `index` entered by `carry`, which the caller
  // keeps (a sweep recomputing a block of carries): written into a carry given back.
  Result<DynamicTensor> recompute(const DynamicTensor& carry, std::size_t index);
  // The carries entering the steps at loop indices index + 1, ..., index + length - 1
  // appended to `carries`, whose last value entered the step at `index`, written into
  // carries given back where there are some.
  Result<void> recompute_block(std::vector<DynamicTensor>& carries, std::size_t index, std::size_t length);
  // The steps at indices index, ..., index + steps - 1 from `carry` as one run that appends
  // a copy of the carry entering every `every`-th step after the first to `kept`, when a
  // way runs them so; else nothing, the sweep stepping them one at a time.
  Result<std::optional<DynamicTensor>> run_checkpointing(const DynamicTensor& carry, std::size_t index,
                                                         std::size_t steps, std::size_t every,
                                                         std::vector<DynamicTensor>& kept);

  // Takes a carry the caller no longer needs, whose storage a later step may write when
  // nobody else holds it.
  void give_back(DynamicTensor carry);
  // Lets go of the storages kept for later steps.
  void drop_spares();

  // The walk's inputs of the step at loop index `index` entered by `carry`, until `release`.
  TensorInputs& inputs(DynamicTensor carry, std::size_t index) { return step_inputs().at(std::move(carry), index); }
  void release() {
    if (inputs_) inputs_->release();
  }

 private:
  BodySteps(const TensorExecutionPlan& body, const std::string& carry_name, const std::string& index_name,
            const TensorInputs& externals, const DynamicTensor& carry, const TensorExecutionPlan* carry_plan,
            bool scan);
  // What the body offers, and the way for `span` of `mode`'s work (after the way that
  // declined it).
  StepSetups setups() const;
  StepWay choose(LoopMode mode, StepSpan span, std::optional<StepWay> declined = std::nullopt) const {
    return choose_way(setups(), mode, carry_, span, declined);
  }
  // The ways of a single step and of kept carries in forward mode, chosen at their first
  // use: what the body offers does not change within a run.
  StepWay one_way() {
    if (!one_way_) one_way_ = choose(LoopMode::Forward, StepSpan::One);
    return *one_way_;
  }
  StepWay kept_way() {
    if (!kept_way_) kept_way_ = choose(LoopMode::Forward, StepSpan::Kept);
    return *kept_way_;
  }
  // The carry leaving the step at loop index `index` entered by `carry`, run in `way` or
  // the ways after it.
  Result<DynamicTensor> step_from(StepWay way, DynamicTensor carry, std::size_t index);
  // A scan's step in `way` or the ways after it, its output handed to `take`.
  template <class Take>
  Result<DynamicTensor> scan_step_from(StepWay way, DynamicTensor carry, std::size_t index, Take& take) {
    for (;; way = choose(LoopMode::Scan, StepSpan::One, way)) {
      switch (way) {
        case StepWay::StepProgram: {
          std::array<DynamicTensor, 1> varying{std::move(carry)};
          if (program_->run(varying, index, outputs_)) {
            take(outputs_[1]);
            DynamicTensor out = std::move(outputs_[0]);
            program_->give_back(outputs_);
            return out;
          }
          carry = std::move(varying[0]);
          break;
        }
        case StepWay::Walk: {
          std::vector<DynamicTensor> outputs = MORVEX_TRY(walk_many(std::move(carry), index));
          take(outputs[1]);
          return std::move(outputs[0]);
        }
        default: MORVEX_UNREACHABLE("not a way of a scan's single step");
      }
    }
  }
  // One step through the walk: the carry, or a scan's two outputs.
  Result<DynamicTensor> walk(DynamicTensor carry, std::size_t index);
  Result<std::vector<DynamicTensor>> walk_many(DynamicTensor carry, std::size_t index);
  // A free storage for the fused program's next carry.
  void offer_spare();
  // The body plan's step program, when it can have one.
  void make_program();
  // A scan body's programs and sums, when they serve it.
  void make_scan_body(const DynamicTensor& carry);
  // A carry given back for the step program's next carry.
  void offer_program_spare();
  // The input map of the walk, made at the first step that walks.
  StepInputs& step_inputs();
  // A freed carry of `shape` that the fused body can write, if one is waiting; freed carries
  // of another shape met on the way are dropped.
  std::optional<DynamicTensor> take_free(const Shape& shape);
  // How many of the last freed carries, up to `wanted`, have `shape` and a storage the fused
  // body can write, once the others met on the way (from the last) are dropped.
  std::size_t fitting_free(const Shape& shape, std::size_t wanted);

  parallel::SteadyAffinity steady_;
  const TensorExecutionPlan* body_;
  bool scan_;
  // What the step program is made from (the caller's, alive for the run).
  const TensorInputs* externals_;
  const std::string* carry_name_;
  const std::string* index_name_;
  // The carry's dtype and element count, which the ways are chosen for.
  StepCarry carry_;
  // Made when first needed: most runs never walk a step, and copying the external values
  // into a map costs a run of a short loop more than its steps' set-up.
  std::optional<StepInputs> inputs_;
  // The fused program of the next carry, else the body plan's step program: a step the
  // fused program declines would be declined by a step program of the same region too.
  std::optional<FusedLoopBody> fused_;
  std::optional<FusedPlanSteps> program_;
  std::optional<FusedScanBody> scan_body_;
  bool scan_body_tried_ = false;
  std::optional<StepWay> one_way_, kept_way_;
  std::vector<DynamicTensor> outputs_;  // of one step on the step program
  // Carries given back, waiting for a step to write them.
  std::vector<DynamicTensor> free_;
  // The value that lends a kept carry to the step program (see `Shells`).
  Shells shells_;
};

// Row k of a scan's stacked cotangent as a value of the step's shape, as the walk's slice and
// reshape give it: its elements are copied into the storage of the row handed back after
// the previous step when that is free, so that a sweep's rows allocate nothing once warm.
class CotangentRows {
 public:
  Result<DynamicTensor> row(const DynamicTensor& stacked, std::size_t k, const Shape& step_shape);
  // Takes back a row once its step is done with it.
  void give_back(DynamicTensor row) {
    if (row.storage.use_count() == 1) kept_ = std::move(row);
  }

 private:
  std::optional<DynamicTensor> kept_;
};

// Float64 zeros for every external capture, in name order: the sums of a sweep's capture
// gradients (or gradient tangents).
Result<TensorInputs> zero_accumulators(const CaptureShapes& externals);

// Whether a walk of `plan` on inputs of their declared shapes computes every node without
// a failure (`op_cannot_fail` of each).
// A run that needs some outputs only may then leave out the nodes no wanted output reads
// without hiding a failure.
bool walks_without_failure(const TensorExecutionPlan& plan);

// `sum.add_assign(term)` for the sums of a sweep's capture gradients, in one pass over two
// float64 values of one shape (add_assign looks for NaNs in both before it adds in place,
// and adds through `add` when it finds one: every element is the same scalar addition
// either way); other values go through add_assign.
Result<void> accumulate(DynamicTensor& sum, const DynamicTensor& term);

// Whether `accumulate(sum, term)` adds the elements in place: two float64 values of one
// shape and element count, in float64 storages.
inline bool adds_in_place(const DynamicTensor& sum, const DynamicTensor& term) {
  return same_shape(sum.shape, term.shape) && sum.dtype == TensorDType::F64 && term.dtype == TensorDType::F64 &&
         sum.storage.kind() == StorageKind::F64 && term.storage.kind() == StorageKind::F64 &&
         sum.storage.size() == term.storage.size();
}

// The additions of `accumulate` on float64 elements: sum[i] + term[i] into sum[i] for every
// element of `sum`, by the host's scalar addition (`scalar::binary::Add`). A caller that
// made sure once that `accumulate` would add in place may add here step after step.
inline void add_elements(std::span<double> sum, const double* term) {
  for (std::size_t i = 0; i < sum.size(); ++i) {
    sum[i] = scalar::apply(scalar::kHostF64, scalar::binary::Add{}, sum[i], term[i]);
  }
}

// Every tangent input of a forward-mode body plan placed among `inputs`: the carry's
// tangent, and each external capture's from `external_tangents` ("loop JVP lacks a tangent
// for capture {name}").
Result<void> place_tangents(const TensorRegionJvpPlan& plan, TensorInputs& inputs, std::string_view carry_name,
                            const DynamicTensor& carry_tangent, const TensorInputs& external_tangents);

// The forward-mode steps of a loop: the next carry and its tangent from the body's
// forward-mode plan, with the external values and their tangents bound once, each step in
// the way `choose_way` names in tangent mode: the plan's step program (the carry and its
// tangent varying), or the walk over one input map for the whole run.
class TangentSteps {
 public:
  // Fails as the first step of the run would: the stored failure of the forward-mode
  // plan's build, or "loop JVP lacks a tangent for capture {name}". `carry` and
  // `carry_tangent` are a pair of the run (not kept).
  static Result<TangentSteps> make(const TensorForiExecutionPlan& plan, const TensorInputs& externals,
                                   const TensorInputs& external_tangents, const DynamicTensor& carry,
                                   const DynamicTensor& carry_tangent);
  // The same over the forward-mode plan `forward` of a body with these carry and index names.
  static Result<TangentSteps> make(const TensorRegionJvpPlan& forward, const std::string& carry_name,
                                   const std::string& index_name, const TensorInputs& externals,
                                   const TensorInputs& external_tangents, const DynamicTensor& carry_tangent);

  // The pair leaving the step at loop index `index` entered by (`carry`, `tangent`).
  Result<std::pair<DynamicTensor, DynamicTensor>> next(DynamicTensor carry, DynamicTensor tangent,
                                                       std::size_t index);
  // `next` from a pair the caller keeps (a sweep recomputing a block of pairs).
  Result<std::pair<DynamicTensor, DynamicTensor>> recompute(const std::pair<DynamicTensor, DynamicTensor>& pair,
                                                            std::size_t index);
  // Takes a pair the caller no longer needs, whose storages later steps may write.
  void give_back(std::pair<DynamicTensor, DynamicTensor> pair);

 private:
  TangentSteps(const TensorRegionJvpPlan& forward, StepInputs inputs) : forward_(&forward), inputs_(std::move(inputs)) {}

  const TensorRegionJvpPlan* forward_;
  StepInputs inputs_;
  // The name of the carry's tangent input, when the plan has one.
  std::optional<std::string> carry_tangent_name_;
  std::optional<FusedPlanSteps> step_program_;
  // The number of varying values of the step program: the carry, and its tangent when it has a name.
  std::size_t varying_ = 1;
  std::vector<DynamicTensor> outputs_;  // of one step on the step program
  std::optional<TensorInputs::iterator> tangent_slot_;
  // Values given back, waiting for a step to write them.
  std::vector<DynamicTensor> free_;
  Shells shells_;
  // The way of a step (after the way that declined it), and that of every step, chosen once.
  StepWay choose(std::optional<StepWay> declined = std::nullopt) const;
  StepWay way_ = StepWay::Walk;
  // Runs `step_program_` on `step` (the carry and its tangent), handing a value given back
  // to it first for each of the new ones; the outputs in `outputs_`.
  bool run_program(std::array<DynamicTensor, 2>& step, std::size_t index, bool lend);
  // One step through the walk of the forward-mode plan.
  Result<std::pair<DynamicTensor, DynamicTensor>> walk(DynamicTensor carry, DynamicTensor tangent,
                                                       std::size_t index);
};

}  // namespace morvex::eval_detail
