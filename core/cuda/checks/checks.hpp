// The checks a plan passes before the CUDA back end compiles it: no non-finite scalar
// constant (the generated text cannot spell one), and, for precision "float64", no float32
// node. Each failure names the refused operation ("constant", "float32") and carries the
// message the compiler facade reports as an unsupported operation. Both the facade's
// checked entry and the back end's compilation run them; they include no GPU declaration.
#pragma once

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::cuda::checks {

// The first float32 node in id order ("float32"): the float64 CUDA lowering computes
// every floating node in double.
Result<void, UnsupportedOperation> reject_float32_nodes(const TensorExecutionPlan& plan);

// The first non-finite scalar constant in id order ("constant"); tensor constants are not
// inspected.
Result<void, UnsupportedOperation> reject_non_finite_constants(const TensorExecutionPlan& plan);

// `reject_non_finite_constants` over the plan and the plans `lister` names for its region
// nodes, nested ones included: the back end's lister names the plans the device will run
// (a loop that runs from the host, the region programs of its host-driven form).
Result<void, UnsupportedOperation> validate_plan(const TensorExecutionPlan& plan,
                                                 const regions::RegionPlanLister& lister);

// `reject_float32_nodes` over the plan and every plan the CPU evaluator would run
// for its region nodes, derivative plans of loop bodies included
// (`autodiff::list_evaluator_plans`).
Result<void, UnsupportedOperation> validate_float64_plan(const TensorExecutionPlan& plan);

}  // namespace morvex::cuda::checks
