// The builders that append the derivative region nodes of loops: the forward mode of a
// counted loop (ForiJvp), the reverse mode of a counted loop and of a scan (ForiVjp,
// ScanVjp) and their forward-over-reverse forms (ForiVjpJvp, ScanVjpJvp).
//
// A loop's derivative is never unrolled: it stays one region node naming the loop plan
// and binding the values the derivative needs. Each builder validates every binding
// against the plan, in a fixed order, before it appends anything, then appends exactly
// one node (never weak) whose dtype is the body plan's input dtype of the carry, or of the
// capture the target names. The reverse-mode kinds are grouped: a caller that needs the
// carry cotangent and the gradient of each capture calls the builder once per target with
// the same plan, bindings and group id; the evaluator computes a group once and serves
// every member from that result. The builders neither check nor enforce that members
// agree. Bound nodes are held to the declared shapes only; their dtypes are not compared.
//
// Capture lists bind each external body capture exactly once, in any order: the count is
// checked before any entry, then entry by entry duplicate, unknown name, node, shape.
//
// Used by the region rules of the differentiation transforms and by batching.
#pragma once

#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

// The operands of one ScanVjp group.
struct TensorScanVjpBindings {
  std::vector<CaptureBinding> captures;
  NodeId carry = 0;
  NodeId final_carry_cotangent = 0;
  NodeId output_cotangent = 0;
};

// The operands of one ForiVjpJvp group.
struct TensorForiVjpJvpBindings {
  std::vector<CaptureBinding> captures;
  std::vector<CaptureBinding> tangent_captures;
  NodeId carry = 0;
  NodeId carry_tangent = 0;
  NodeId output_cotangent = 0;
  NodeId output_cotangent_tangent = 0;
};

// The operands of one ScanVjpJvp group.
struct TensorScanVjpJvpBindings {
  std::vector<CaptureBinding> captures;
  std::vector<CaptureBinding> tangent_captures;
  NodeId carry = 0;
  NodeId carry_tangent = 0;
  NodeId final_carry_cotangent = 0;
  NodeId final_carry_cotangent_tangent = 0;
  NodeId output_cotangent = 0;
  NodeId output_cotangent_tangent = 0;
};

namespace regions {

// The tangent of the loop's final carry for the given carry tangent and capture tangents;
// the node has the carry's shape.
Result<NodeId> fori_jvp(TensorIr& graph, NodeId carry, NodeId carry_tangent, TensorForiExecutionPlan plan,
                        std::vector<CaptureBinding> captures, std::vector<CaptureBinding> tangent_captures);

// One member of a ForiVjp group: the cotangent of the initial carry (target Carry, the
// carry's shape) or the gradient of one external capture (its declared shape).
Result<NodeId> fori_vjp(TensorIr& graph, NodeId carry, NodeId output_cotangent, TensorForiExecutionPlan plan,
                        std::vector<CaptureBinding> captures, TensorForiVjpTarget target, NodeId group);

// One member of a ScanVjp group; the output cotangent has the scan's stacked output shape.
Result<NodeId> scan_vjp(TensorIr& graph, TensorScanExecutionPlan plan, TensorScanVjpBindings bindings,
                        TensorScanVjpTarget target, NodeId group);

// One member of a ForiVjpJvp group: the tangent of the gradient the target names.
Result<NodeId> fori_vjp_jvp(TensorIr& graph, TensorForiVjpJvpExecutionPlan plan,
                            TensorForiVjpJvpBindings bindings, TensorForiVjpTarget target, NodeId group);

// One member of a ScanVjpJvp group.
Result<NodeId> scan_vjp_jvp(TensorIr& graph, TensorScanVjpJvpExecutionPlan plan,
                            TensorScanVjpJvpBindings bindings, TensorScanVjpTarget target, NodeId group);

}  // namespace regions

}  // namespace morvex
