// The derivative programs of loop bodies: the reverse-mode plan of a counted-loop or scan
// body and the forward-mode plan of a counted-loop body, each differentiated once by the
// symbolic transforms of this module and compiled into an ordinary plan that the host
// loop derivatives (eval/loop_derivatives.hpp) run once per loop step.
//
// The accessors fill the loop plan's derivative slots (`TensorLoopDerivatives`, shared by
// every copy of the loop plan) on first request; a failed build is stored like a plan and
// every later request, through any copy, reads the same message without a new attempt.
//
// Generated input names never equal a body input: "__morvex_loop_cotangent_{k}" seeds
// body output k, "__morvex_loop_tangent_{p}" is the tangent of the capture at position p
// in name order (positions count every capture, so a skipped one leaves a gap), each
// extended by "_" while the body has an input of that name.
#pragma once

#include <span>
#include <string_view>

#include "support/result.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// The reverse-mode plan of `body` seeded at `outputs` (one output: a counted-loop body;
// two: a scan body, next carry then per-step output). Its outputs are the gradients of
// every non-bool body input but `index_name`, in name order. A transform or compiler
// failure is the failure of the build.
Result<TensorRegionVjpPlan> region_vjp_plan(const TensorExecutionPlan& body, std::span<const NodeId> outputs,
                                            const CaptureShapes& captures, std::string_view index_name);

// The forward-mode plan of a counted-loop body: every capture but the index and bool
// ones gets a tangent input.
Result<TensorRegionJvpPlan> loop_body_jvp_plan(const TensorRegion& body, NodeId output,
                                               const CaptureShapes& captures, std::string_view index_name);

// The forward-mode plan of `output` with the given tangent inputs; its two outputs are the
// value and the tangent.
Result<TensorRegionJvpPlan> region_jvp_plan(const TensorExecutionPlan& body, NodeId output,
                                            TangentInputs tangent_names);

// The derivative slots of a loop plan, built on first request.
const Result<TensorRegionVjpPlan>& vjp_plan(const TensorForiExecutionPlan& plan);
const Result<TensorRegionJvpPlan>& forward_jvp_plan(const TensorForiExecutionPlan& plan);
const Result<TensorRegionVjpPlan>& vjp_plan(const TensorScanExecutionPlan& plan);

// A compiled plan's nodes and named inputs as a graph to differentiate.
TensorIr plan_graph(const TensorExecutionPlan& plan);

}  // namespace morvex::autodiff
