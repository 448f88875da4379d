// The CPU runs of loop derivatives: the evaluation of a loop body's derivative plans, the
// forward and reverse mode of a counted loop, the reverse mode of a scan, and
// forward-over-reverse of both (loop_vjp_jvp.cpp), with the results the region evaluator
// keeps per group.
//
// They sit with the evaluator for the reason the loop runs do (region_loops.hpp): they
// drive loop bodies through it, and it runs the derivative region nodes through them.
// A loop is run step by step on the host; each step of a derivative has the bits of one
// run of the body's derivative plan (autodiff/loops/body_plans.hpp), built at most once
// per loop plan, and only when a step runs; the steps run in the ways of the loop-step
// engine (step_ways.hpp). The reverse sweeps keep the carries that entered each
// step on a full tape for loops of up to five steps and in square-root checkpoints
// (regions/carry_checkpoints.hpp) beyond, about 2·sqrt(n) carries of an n-step loop.
//
// External-capture gradients are summed, last step first, into float64 zeros of the
// capture's shape, so they are float64 whatever the capture's dtype; the evaluator
// converts a node's value to the node's dtype when it stores it. Every failure ends a run
// with one message and no partial result.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

// One reverse-mode loop run: the cotangent of the initial carry and the gradient of each
// external capture, by capture name.
struct LoopVjpEvaluation {
  DynamicTensor carry_cotangent;
  TensorInputs external_gradients;
};
using TensorForiVjpEvaluation = LoopVjpEvaluation;
using TensorScanVjpEvaluation = LoopVjpEvaluation;

// One forward-over-reverse loop run: the tangent of each gradient, by name; the carry's
// under the loop plan's carry name, the external captures' under their own.
using TensorForiVjpJvpEvaluation = TensorInputs;
using TensorScanVjpJvpEvaluation = TensorInputs;

// ---- the derivative plans of a loop body ----------------------------------------------

// The gradients of one step by body input name: the cotangents, seeding the body's
// outputs in order (a counted-loop body has one, a scan body two), are added to the
// inputs under the plan's cotangent names.
Result<TensorInputs> evaluate(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                              std::array<DynamicTensor, 1> cotangents);
Result<TensorInputs> evaluate(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                              std::array<DynamicTensor, 2> cotangents);

// The body's value and tangent for one step: the carry's tangent is `carry_tangent`, every
// other differentiated input's comes from `external_tangents` ("loop JVP lacks a tangent
// for capture {name}").
Result<std::pair<DynamicTensor, DynamicTensor>> evaluate(const TensorRegionJvpPlan& plan, TensorInputs inputs,
                                                         std::string_view carry_name,
                                                         DynamicTensor carry_tangent,
                                                         const TensorInputs& external_tangents);

// ---- counted loops ---------------------------------------------------------------------

// A reverse-mode run of a counted loop: the final carry, then the cotangent of the
// initial carry and the external gradients.
struct ForiVjpResult {
  DynamicTensor carry;
  TensorForiVjpEvaluation gradients;
};

// The gradients of one step by body input name, from the step's inputs and the
// cotangent of its output.
using StepGradient = std::function<Result<TensorInputs>(TensorInputs inputs, DynamicTensor cotangent)>;
// The next carry and its tangent, from the step's inputs and the current tangent.
using StepTangent = std::function<Result<std::pair<DynamicTensor, DynamicTensor>>(TensorInputs inputs,
                                                                                  DynamicTensor tangent)>;

// Reverse mode: the loop runs forward keeping its carries, then backward from `cotangent`
// (the cotangent of the final carry), each step through `step_gradient`.
Result<ForiVjpResult> value_and_vjp_with(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                         const TensorInputs& externals, DynamicTensor cotangent,
                                         const StepGradient& step_gradient);
// `value_and_vjp_with` through the body's reverse-mode plan. `wanted` as for the scan's
// `vjp` below.
Result<ForiVjpResult> value_and_vjp(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& externals, DynamicTensor cotangent,
                                    const std::vector<std::string>* wanted = nullptr);

// The reverse mode of a counted loop (`value_and_vjp` without the final carry) over the
// carries that another sweep of the same loop visits, instead of sweeping them itself: each
// visit is the reverse step `value_and_vjp` makes with that carry, so the gradients have its
// bits when the carries are the ones its own sweep would visit, which the caller sees to.
// A failure, or a visit out of order, stops the run and leaves nothing: the loop then runs
// on its own and meets its failure there.
class ForiReverseVisits {
 public:
  // Nothing when the checks `value_and_vjp` makes before its sweep fail.
  static std::optional<ForiReverseVisits> make(const TensorForiExecutionPlan& plan,
                                               const DynamicTensor& carry, const TensorInputs& externals,
                                               DynamicTensor cotangent);
  ForiReverseVisits(ForiReverseVisits&&) noexcept;
  ForiReverseVisits& operator=(ForiReverseVisits&&) noexcept;
  ~ForiReverseVisits();

  // Step k (counted from 0), entered by `carry`: the last step first, down to step 0.
  void visit(std::size_t k, DynamicTensor carry);
  // Whether its steps run `plan`, the reverse-mode plan of its loop's body.
  bool runs(const TensorRegionVjpPlan& plan) const;
  // For a caller whose own program computes that plan's outputs on step k's carry, as the
  // plan does: the cotangent flowing out of step k (nothing when stopped or out of order),
  // then either the plan's outputs for the step, in order, which finish the step, or the
  // cotangent handed back unused, when the step comes through `visit` after all.
  std::optional<DynamicTensor> cotangent(std::size_t k);
  void take_outputs(std::size_t k, std::span<DynamicTensor> outputs);
  void restore(DynamicTensor cotangent);
  // The gradients, once every step was visited without failure (taken once).
  std::optional<TensorForiVjpEvaluation> take();

 private:
  struct State;
  explicit ForiReverseVisits(std::unique_ptr<State> state);
  // On the heap: the reverse steps keep positions in its maps.
  std::unique_ptr<State> state_;
};

// Forward mode: the final carry and its tangent.
Result<std::pair<DynamicTensor, DynamicTensor>> jvp_with(const TensorForiExecutionPlan& plan,
                                                         DynamicTensor carry, DynamicTensor carry_tangent,
                                                         const TensorInputs& externals,
                                                         const TensorInputs& external_tangents,
                                                         const StepTangent& step_tangent);
// `jvp_with` through the body's forward-mode plan.
Result<std::pair<DynamicTensor, DynamicTensor>> jvp(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                                    DynamicTensor carry_tangent,
                                                    const TensorInputs& externals,
                                                    const TensorInputs& external_tangents);

// The checkpoints of a forward sweep over (carry, tangent) pairs, as the forward-over-reverse
// run keeps them.
using TensorPairCheckpoints = TensorCarryCheckpoints<std::pair<DynamicTensor, DynamicTensor>>;

// `jvp`, keeping the checkpoints a forward-over-reverse run of the same loop would keep when
// its trip count asks for them (its forward sweep steps through the same pairs): the same
// final pair, bit for bit, and the checkpoints or nothing.
struct ForiJvpSweep {
  std::pair<DynamicTensor, DynamicTensor> last;
  std::optional<TensorPairCheckpoints> checkpoints;
};
Result<ForiJvpSweep> jvp_keeping_checkpoints(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                             DynamicTensor carry_tangent, const TensorInputs& externals,
                                             const TensorInputs& external_tangents);

// The final carry and the tape of the n + 1 carries c0 .. cn (ck entered step k).
Result<std::pair<DynamicTensor, std::vector<DynamicTensor>>> evaluate_with_tape(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorInputs& externals);

// `forward_sweep`, when given, is the forward sweep of this run made before by
// `jvp_keeping_checkpoints` from the same carry, tangent and captures; the run then starts
// with its reverse sweep. `visits`, when given, a reverse-mode run of the same loop, takes
// each step of the reverse sweep with the carry entering it: in the step's joined plan when
// that plan can hold its plan's outputs too (`TensorForiVjpJvpSteps::with_gradients`), else
// through `ForiReverseVisits::visit` before the step runs. `wanted` as for the scan's `vjp`
// below, for the gradient tangents of the external captures.
Result<TensorForiVjpJvpEvaluation> jvp(const TensorForiVjpJvpExecutionPlan& plan, DynamicTensor carry,
                                       DynamicTensor carry_tangent, DynamicTensor cotangent,
                                       DynamicTensor cotangent_tangent, const TensorInputs& captures,
                                       const TensorInputs& capture_tangents,
                                       std::optional<TensorPairCheckpoints> forward_sweep = std::nullopt,
                                       ForiReverseVisits* visits = nullptr,
                                       const std::vector<std::string>* wanted = nullptr);

// ---- scans -----------------------------------------------------------------------------

// Reverse mode: the gradients for the cotangents of the final carry and of the stacked
// per-step outputs (row k for step k). The cotangent shapes are checked after the forward
// sweep; a scan without steps fails with "scan requires at least one output". `wanted`,
// when given, names (sorted) the external captures whose gradients the caller reads: when
// the body's reverse-mode plan computes its nodes without failing, the steps compute those
// gradients only, and the others stay zeros.
Result<TensorScanVjpEvaluation> vjp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& externals, DynamicTensor final_carry_cotangent,
                                    DynamicTensor output_cotangent,
                                    const std::vector<std::string>* wanted = nullptr);

// Forward over reverse; `wanted` as for `vjp`, when neither the reverse-mode plan nor the
// gradient tangent plans of the other captures can fail.
Result<TensorScanVjpJvpEvaluation> jvp(const TensorScanVjpJvpExecutionPlan& plan, DynamicTensor carry,
                                       DynamicTensor carry_tangent, const TensorInputs& captures,
                                       const TensorInputs& capture_tangents,
                                       DynamicTensor final_carry_cotangent,
                                       DynamicTensor final_carry_cotangent_tangent,
                                       DynamicTensor output_cotangent,
                                       DynamicTensor output_cotangent_tangent,
                                       const std::vector<std::string>* wanted = nullptr);

}  // namespace morvex
