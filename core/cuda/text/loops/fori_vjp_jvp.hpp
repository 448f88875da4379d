// Forward over reverse of counted loops as single device kernels: the tangent of one
// reverse-mode result (the initial carry's cotangent or a capture's gradient) along the
// tangents of the carry, the captures and the output cotangent.
//
// Each thread owns one carry element: forward it runs the loop with the carry tangent,
// storing both on two tapes; backward it restores both at each step and carries the
// cotangent with its tangent, summing the target's gradient tangent. The forward step comes
// from the body differentiated in forward mode; the backward step from the carry's
// gradient plan (fori_vjp.hpp) and the loop plan's directional gradient plans. Captures
// must have the carry's shape.
//
// Whether such a node lowers is decided by generating its kernel and dropping the text, so
// a node judged lowerable never fails its program's generation.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// The kernel "morvex_node_{id}" of a ForiVjpJvp node over `captures` (their tangents are
// the parameters after them, in the same order); parameters
// `fori_kernel_parameters(VjpJvp, n, n)`. Failures: the fori lowerability reasons, the carry
// shape's, "CUDA Fori VJP JVP capture {} shape {} must match carry shape {}", the
// transforms' and the compiler's, "CUDA Fori VJP JVP has no capture {}", the expression
// builders', "CUDA Fori VJP JVP has no cotangent tangent name" (or "... input"), those of
// the carry's gradient plan, "CUDA Fori VJP JVP has no directional gradient plan for {}",
// "CUDA Fori VJP JVP has no carry directional gradient plan".
Result<std::string> fori_vjp_jvp_node_kernel_source(NodeId id, const TensorForiVjpJvpExecutionPlan& plan,
                                                    const std::vector<CaptureBinding>& captures,
                                                    const TensorForiVjpTarget& target);

// Success when the kernel of a `target` node of `plan` generates over the loop's own
// external captures, else the first failure as the reason.
Result<void> fori_vjp_jvp_is_lowerable(const TensorForiVjpJvpExecutionPlan& plan,
                                       const TensorForiVjpTarget& target);

}  // namespace morvex::cuda::text
