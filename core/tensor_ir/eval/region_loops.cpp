#include "tensor_ir/eval/region_loops.hpp"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"

namespace morvex {

Result<DynamicTensor> evaluate(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  const Shape carry_shape = MORVEX_TRY(plan.carry_shape());
  if (carry.shape != carry_shape) {
    return fail(format("fori initial carry shape {} does not match {}", carry.shape, carry_shape));
  }
  if (plan.lower == plan.upper) return carry;
  // Construction fixed the body's output to the carry's shape and dtype, so nothing is
  // checked per iteration; the evaluator checks the inputs the body reads.
  const TensorExecutionPlan& body = plan.body.plan;
  std::optional<eval_detail::FusedLoopBody> fused =
      eval_detail::FusedLoopBody::make(body, plan.carry_name, plan.index_name, carry, externals);
  for (std::size_t i = plan.lower; i < plan.upper; ++i) {
    if (fused) {
      std::optional<DynamicTensor> next = MORVEX_TRY(fused->step(carry, i));
      if (next) {
        carry = std::move(*next);
        continue;
      }
    }
    const TensorInputs inputs = MORVEX_TRY(plan.body_inputs(std::move(carry), i, externals));
    carry = MORVEX_TRY(execute_cpu(body, inputs));
  }
  return carry;
}

Result<DynamicTensor> evaluate(const TensorWhileExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals) {
  MORVEX_TRY(check_external_values("while loop", plan.external_captures, externals));
  const auto carry_capture = plan.body.captures.find(plan.carry_name);
  if (carry_capture == plan.body.captures.end()) return fail("while loop carry capture is missing");
  if (carry.shape != carry_capture->second) {
    return fail(format("while loop carry shape {} does not match {}", carry.shape, carry_capture->second));
  }
  // One map for the whole loop: the external values are copied once, and each iteration
  // replaces the carry's entry.
  TensorInputs values = externals;
  const auto carry_entry = values.insert_or_assign(plan.carry_name, std::move(carry)).first;
  while (true) {
    bool again = false;
    {
      const DynamicTensor predicate = MORVEX_TRY(execute_cpu(plan.predicate.plan, values));
      again = MORVEX_TRY(tensor_scalar_predicate(predicate));
    }
    if (!again) return std::move(carry_entry->second);
    carry_entry->second = MORVEX_TRY(execute_cpu(plan.body.plan, values));
  }
}

Result<TensorScanEvaluation> evaluate(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                      const TensorInputs& externals) {
  MORVEX_TRY(plan.validate(carry, externals));
  // The outputs are kept apart and stacked once at the end. The reservation is capped so
  // that an enormous range fails (or runs) step by step instead of on one allocation.
  constexpr std::size_t kReservedSteps = 1 << 16;
  std::vector<DynamicTensor> outputs;
  outputs.reserve(std::min(plan.upper - plan.lower, kReservedSteps));
  for (std::size_t i = plan.lower; i < plan.upper; ++i) {
    const TensorInputs inputs = MORVEX_TRY(plan.inputs(std::move(carry), i, externals));
    std::vector<DynamicTensor> step = MORVEX_TRY(evaluate_many(plan.body.plan, inputs));
    MORVEX_ASSERT(step.size() == 2, "a scan body returns the carry and one output");
    carry = std::move(step[0]);
    outputs.push_back(std::move(step[1]));
  }
  DynamicTensor stacked = MORVEX_TRY(stack_scan_outputs(std::move(outputs)));
  return TensorScanEvaluation{std::move(carry), std::move(stacked)};
}

}  // namespace morvex
