// Checks of a plan for the targets that cannot run everything the CPU evaluator runs:
// MLX (shape extents within i32, finite scalar constants) and CUDA (finite scalar
// constants; no float32 node when every floating node is computed in double). Each check
// looks at one plan; `regions::try_for_each_plan` applies it to the plans nested in
// region nodes as well. A failure names the refused operation and carries the message the
// compiler facade reports as an unsupported operation. The float64 CUDA check, which also
// walks the derivative plans of loop bodies, is `validate_cuda_float64_plan`
// (autodiff/evaluator_plans.hpp).
#pragma once

#include <string_view>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/cuda_text/op_names.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {

// In node id order: an extent beyond 2147483647 ("shape"), then a non-finite scalar
// constant ("constant"). Tensor constants are not inspected.
Result<void, UnsupportedOperation> validate_mlx(const TensorExecutionPlan& plan);

// The first float32 node in id order ("float32"): the float64 CUDA lowering computes
// every floating node in double.
Result<void, UnsupportedOperation> cuda_reject_float32_nodes(const TensorExecutionPlan& plan);

// The first non-finite scalar constant in id order ("constant"); tensor constants are not
// inspected.
Result<void, UnsupportedOperation> cuda_reject_non_finite_constants(const TensorExecutionPlan& plan);

// `cuda_reject_non_finite_constants` over the plan and the plans nested in its region
// nodes: each region node's own bodies (`regions::regions`), unlabelled. Derivative
// plans are not listed; a CUDA lowering that runs loops from the host will add its own.
Result<void, UnsupportedOperation> validate_cuda_plan(const TensorExecutionPlan& plan);

}  // namespace morvex
