// Checks of a plan for the targets that cannot run everything the CPU evaluator runs. The
// MLX check lives here; the CUDA checks (cuda/checks/checks.hpp) share the refusal of
// non-finite constants. Each check looks at one plan; `regions::try_for_each_plan` applies
// it to the plans nested in region nodes as well. A failure names the refused operation
// and carries the message the compiler facade reports as an unsupported operation.
#pragma once

#include <optional>
#include <string_view>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {

// In node id order: an extent beyond 2147483647 ("shape"), then a non-finite scalar
// constant ("constant"). Tensor constants are not inspected.
Result<void, UnsupportedOperation> validate_mlx(const TensorExecutionPlan& plan);

// The refusal of node `id` by the target named `backend` ("MLX", "CUDA") when it is a
// scalar constant that is an infinity or NaN ("constant"); nothing for every other node.
std::optional<UnsupportedOperation> refuse_non_finite_constant(std::string_view backend, NodeId id,
                                                               const TensorNode& node);

}  // namespace morvex
