// The forward-over-reverse plans of loops: for a counted loop or a scan, the body's
// reverse-mode graph differentiated again in forward mode, compiled into one plan per
// gradient that gives that gradient's tangent at one loop step. The host runs
// (eval/loop_derivatives.hpp) sweep the loop backwards through these plans; a plan is
// built once, by the forward-mode rule of a ForiVjp or ScanVjp group, and shared by every
// member of the group.
//
// Generated input names start with the caller's namespace: "{ns}_cotangent" (a counted
// loop) or "{ns}_carry_cotangent" and "{ns}_output_cotangent" (a scan) seed the reverse
// graphs; "{ns}_tangent_{p}" is the tangent of the body capture at position p in name
// order (positions count every capture, the index too, whose number stays unused); the
// cotangents' tangents are "{ns}_cotangent_tangent", "{ns}_carry_cotangent_tangent" and
// "{ns}_output_cotangent_tangent". A tangent name is extended by "_" while it equals a
// body input, a cotangent name or a tangent name chosen before it.
#pragma once

#include <string_view>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// The forward-over-reverse plan of a counted loop, with the gradient tangent plans of the
// carry and of every external capture. Failures of the transforms and the compiler pass
// through; a body without a gradient for one of those inputs fails with "Fori body VJP
// has no gradient for capture {name}".
Result<TensorForiVjpJvpExecutionPlan> fori_vjp_jvp_plan(TensorForiExecutionPlan loop_plan,
                                                        std::string_view input_namespace);

// The forward-over-reverse plan of a scan: two gradient tangent plans per name (the part
// of the gradient seeded by the carry cotangent, and the part seeded by the per-step
// output cotangent) and the forward-mode plan of the body's carry output.
Result<TensorScanVjpJvpExecutionPlan> scan_vjp_jvp_plan(TensorScanExecutionPlan scan_plan,
                                                        std::string_view input_namespace);

}  // namespace morvex::autodiff
