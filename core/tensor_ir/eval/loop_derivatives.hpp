// The CPU runs of loop derivatives: forward mode of a counted loop, reverse mode of a
// counted loop and of a scan, and forward-over-reverse of both, with the results the
// region evaluator keeps per group.
//
// They sit with the evaluator for the reason the loop runs do (region_loops.hpp): they
// drive loop bodies through it, and it runs the derivative region nodes through them.
// The differentiation of loop bodies is not part of the system yet, so every run fails
// with "loop derivatives are not available yet", which the evaluator passes on unchanged.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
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

// The final carry and its tangent.
Result<std::pair<DynamicTensor, DynamicTensor>> jvp_with(const TensorForiExecutionPlan& plan,
                                                         DynamicTensor carry, DynamicTensor carry_tangent,
                                                         const TensorInputs& captures,
                                                         const TensorInputs& capture_tangents);

// The final carry and the gradients for the cotangent of the final carry.
Result<std::pair<DynamicTensor, TensorForiVjpEvaluation>> value_and_vjp_with(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorInputs& captures,
    DynamicTensor cotangent);

Result<TensorForiVjpJvpEvaluation> jvp(const TensorForiVjpJvpExecutionPlan& plan, DynamicTensor carry,
                                       DynamicTensor carry_tangent, DynamicTensor cotangent,
                                       DynamicTensor cotangent_tangent, const TensorInputs& captures,
                                       const TensorInputs& capture_tangents);

// The gradients for the cotangents of the final carry and of the stacked outputs.
Result<TensorScanVjpEvaluation> vjp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& captures, DynamicTensor final_carry_cotangent,
                                    DynamicTensor output_cotangent);

Result<TensorScanVjpJvpEvaluation> jvp(const TensorScanVjpJvpExecutionPlan& plan, DynamicTensor carry,
                                       DynamicTensor carry_tangent, const TensorInputs& captures,
                                       const TensorInputs& capture_tangents,
                                       DynamicTensor final_carry_cotangent,
                                       DynamicTensor final_carry_cotangent_tangent,
                                       DynamicTensor output_cotangent,
                                       DynamicTensor output_cotangent_tangent);

}  // namespace morvex
