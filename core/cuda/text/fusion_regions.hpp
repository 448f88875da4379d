// CUDA fusion regions and the element-wise plan kernel.
//
// On the GPU a chain of element-wise nodes of a plan is computed by one generated kernel
// instead of one kernel per node. `fusion_regions` selects those chains, a pure function
// of the plan (the back end that writes the kernels and the interpreter that launches
// them each call it and must agree); `fusion_region_source` writes one region's
// kernel "morvex_fused_region_{root}", and `fused_elementwise_source` the single kernel
// "morvex_fused_elementwise" of a plan that is one pure element-wise expression.
//
// A region kernel runs one thread per element of the root's value and keeps every member
// in a local `const float`; only the root is stored. Each input pointer is read at the
// offset its function "morvex_region_{root}_offset_{id}" gives, so inputs broadcast.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::text {

struct TensorFusionRegion {
  // The nodes computed inside the kernel, the root included; ascending, at least two.
  std::vector<NodeId> members;
  // The nodes outside the region whose values the kernel reads, ascending; one input
  // pointer each.
  std::vector<NodeId> inputs;
  // The only member whose value leaves the kernel.
  NodeId root = 0;

  bool operator==(const TensorFusionRegion&) const = default;
};

// The integer power `morvex_powi` (float base, unsigned exponent; 1.0f for exponent 0
// whatever the base), by squaring. `fused_elementwise_source` opens with it; a region kernel calls the
// copy the program it is compiled into defines.
extern const std::string_view kPowiFunction;

// The regions of `plan` by ascending root. A CUDA-fusable node (`op_is_cuda_fusable`)
// none of whose consumers is fusable roots a region of itself and the fusable nodes that
// feed only it; a node with several consumers is read as an input, never fused; scalar
// constants are written as literals and are neither members nor inputs. Regions of one
// member are dropped, and so are regions with a member other than the root among the
// plan's outputs. Never fails.
std::vector<TensorFusionRegion> fusion_regions(const TensorExecutionPlan& plan);

// Grows `members` and `inputs` from node `visit` of the region rooted at `root`;
// `consumers` holds the distinct consumers of every node in ascending order.
void collect_fusion_region_nodes(const NodeList& nodes, const std::vector<std::vector<NodeId>>& consumers,
                                 NodeId root, NodeId visit, std::set<NodeId>& members, std::set<NodeId>& inputs);

// The kernel text of one region: its offset functions, then "extern \"C\" __global__ void
// morvex_fused_region_{root}(const float* input_{id}..., float* output, unsigned long long
// count)". It calls `morvex_powi` from the program's preamble.
Result<std::string> fusion_region_source(const TensorExecutionPlan& plan, const TensorFusionRegion& region);

// The self-contained program of a pure element-wise plan: its own `morvex_powi`, one
// offset function per Input node and the kernel "morvex_fused_elementwise" with one input
// pointer per Input node in id order, the output pointer and the count. Fails with "CUDA
// lowering currently requires a pure fused elementwise output graph" for any other plan.
Result<std::string> fused_elementwise_source(const TensorExecutionPlan& plan);

}  // namespace morvex::cuda::text
