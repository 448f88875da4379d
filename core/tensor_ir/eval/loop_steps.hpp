// The steps of the host loop runs that more than one run shares: the named inputs of a
// loop's steps kept in one map, and the forward-mode steps of a counted loop, which both the
// forward mode of the loop (loop_derivatives.cpp) and the forward sweep of its
// forward-over-reverse run (loop_vjp_jvp.cpp) take.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::eval_detail {

// The named inputs of a loop's steps, kept in one map for a whole run: the external
// values are copied in once, and each step replaces the carry and the index in place,
// which is what `body_inputs` would build afresh (the index as a float64 scalar). A value
// is moved out again once its step ran, so the map holds no carry between steps.
class StepInputs {
 public:
  StepInputs(const TensorInputs& externals, const std::string& carry_name, const std::string& index_name,
             DynamicTensor carry);
  // It keeps positions in its own map, which a move takes along.
  StepInputs(const StepInputs&) = delete;
  StepInputs& operator=(const StepInputs&) = delete;
  StepInputs(StepInputs&&) = default;
  StepInputs& operator=(StepInputs&&) = default;

  // The inputs of the step at loop index `index` entered by `carry`.
  Result<TensorInputs*> at(DynamicTensor carry, std::size_t index);
  // Lets go of the step's carry and index.
  void release();

 private:
  TensorInputs values_;
  TensorInputs::iterator carry_;
  TensorInputs::iterator index_;
};

// The forward-mode steps of a counted loop: the next carry and its tangent from the body's
// forward-mode plan, with the external values and their tangents bound once. Each step runs
// on the plan's step program (the carry and its tangent varying) when that serves it,
// else through the walk over one input map for the whole run; both give the walk's bits.
class TangentSteps {
 public:
  // Fails as the first step of the run would: the stored failure of the forward-mode
  // plan's build, or "loop JVP lacks a tangent for capture {name}". `carry` and
  // `carry_tangent` are a pair of the run (not kept).
  static Result<TangentSteps> make(const TensorForiExecutionPlan& plan, const TensorInputs& externals,
                                   const TensorInputs& external_tangents, const DynamicTensor& carry,
                                   const DynamicTensor& carry_tangent);

  // The pair leaving the step at loop index `index` entered by (`carry`, `tangent`).
  Result<std::pair<DynamicTensor, DynamicTensor>> next(DynamicTensor carry, DynamicTensor tangent,
                                                       std::size_t index);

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
};

}  // namespace morvex::eval_detail
