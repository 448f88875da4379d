/*
 * Refuses plans the CUDA backend cannot run, stopping at the first offending node in id order.
 * `validate_plan` refuses non-finite constants in every plan that `regions::try_for_each_plan`
 * reaches with the caller's lister. `validate_float64_plan` refuses float32 nodes the same way,
 * using the evaluator-plan lister, because float64 precision runs every floating node in double.
 */
#include "cuda/checks/checks.hpp"

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/evaluator_plans.hpp"
#include "tensor_ir/regions/plan_checks.hpp"

namespace morvex::cuda::checks {

Result<void, UnsupportedOperation> reject_float32_nodes(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (nodes[id].dtype != TensorDType::F32) continue;
    // Returns at the first float32 node, so only the lowest such id is reported, with the
    // "float32" tag and no further detail.
    return fail(UnsupportedOperation{
        format("CUDA precision=\"float64\" cannot execute float32 node {} ({}): the float64 "
               "lowering runs every floating node in double; cast the value to float64 or "
               "use the default precision",
               id, cuda_op_name(nodes[id].op)),
        "float32", std::nullopt});
  }
  return {};
}

Result<void, UnsupportedOperation> reject_non_finite_constants(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    // `refuse_non_finite_constant` decides for each node; the first refusal ends the walk.
    if (std::optional<UnsupportedOperation> refusal = refuse_non_finite_constant("CUDA", id, nodes[id])) {
      return fail(std::move(*refusal));
    }
  }
  return {};
}

Result<void, UnsupportedOperation> validate_plan(const TensorExecutionPlan& plan,
                                                 const regions::RegionPlanLister& lister) {
  return regions::try_for_each_plan(plan, reject_non_finite_constants, lister);
}

Result<void, UnsupportedOperation> validate_float64_plan(const TensorExecutionPlan& plan) {
  return regions::try_for_each_plan(plan, reject_float32_nodes, autodiff::list_evaluator_plans);
}

}  // namespace morvex::cuda::checks
