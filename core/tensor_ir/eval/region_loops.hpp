// The CPU runs of the loop plans: each checks the values it starts from, then steps the
// body with the bits and failures of its plan run once per iteration through the evaluator
// (`execute_cpu`, `evaluate_many`): a while loop so, counted loops and scans in the ways of
// the loop-step engine (loop_steps.hpp, step_ways.hpp).
//
// These live with the evaluator rather than with the plans because evaluation nests: a
// loop body runs through the evaluator, and the evaluator runs a region node through
// these loops. Keeping both ends in one library lets the region module stay below the
// evaluator (it defines and checks plans, and never evaluates).
#pragma once

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

// The final carry after the body ran for lower, ..., upper - 1 (the given carry when the
// range is empty). The first failure ends the loop and is returned unchanged.
Result<DynamicTensor> evaluate(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals);

// The carry once the predicate yields false; no bound on the number of iterations.
Result<DynamicTensor> evaluate(const TensorWhileExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals);

// The two results of a scan group.
struct TensorScanEvaluation {
  DynamicTensor carry;
  // The per-step outputs stacked along a new leading axis, as float64.
  DynamicTensor outputs;
};

// Fails with "scan requires at least one output" when the range is empty.
Result<TensorScanEvaluation> evaluate(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                      const TensorInputs& externals);

}  // namespace morvex
