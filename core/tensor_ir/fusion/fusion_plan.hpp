// The CPU fusion plan of a compiled node list: which nodes run as part of a fused
// element-wise region and which run on their own.
//
// The planner walks the nodes from the highest id down. Every live, fusable node not yet
// taken starts a candidate region rooted at it, which absorbs operands whose consumers
// all lie inside the candidate, that are not outputs, and that are fusable with the
// root's shape or one element (scalar constants are always admissible). A candidate
// with at least two non-constant members becomes a region with its own program. Regions
// are disjoint and listed in descending root order; a member other than the root is
// read only inside its region and is never an output. Plans always carry one, so the
// evaluator reads roles and regions without special cases.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tensor_ir/fusion/fused_program.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {

// The role of one node in the fusion plan.
enum class FusionRoleKind : std::uint8_t {
  Node,    // evaluated on its own
  Member,  // computed inside a fused region, no value of its own
  Root,    // receives the value of region `region`
};

struct FusionRole {
  FusionRoleKind kind = FusionRoleKind::Node;
  std::size_t region = 0;  // meaningful for Root only
};

// One fused element-wise region.
struct FusedRegion {
  FusedProgram program;
  // The operand ids of all the region's members, members in ascending id order with the
  // root last, repetitions kept: the values to release once the region has run.
  std::vector<NodeId> consumed;
};

struct CpuFusionPlan {
  // One role per node id from 0; nodes beyond the list are not fused.
  std::vector<FusionRole> roles;
  std::vector<FusedRegion> regions;

  // The fusion plan of `nodes` for `outputs` (ids whose values must exist after
  // evaluation; each below the node count). Never fails.
  static CpuFusionPlan build(const NodeList& nodes, std::span<const NodeId> outputs);

  FusionRoleKind role(NodeId id) const {
    return id < roles.size() ? roles[id].kind : FusionRoleKind::Node;
  }
};

// One flag per node: whether an output needs it (outputs and, transitively, their
// operands).
std::vector<bool> live_nodes(const NodeList& nodes, std::span<const NodeId> outputs);

std::string debug_string(const CpuFusionPlan& plan);

// The fused program computing node `id` of `graph` together with every producer fused
// into it, bound to positions in `operands`; none when `id` is outside the graph, roots no
// fused region, depends on an unfused node that is not listed, or reads an input that is
// not listed (the first listing of a node is its position).
std::optional<FusedKernel> fused_kernel(const TensorIr& graph, NodeId id, std::span<const NodeId> operands);

}  // namespace morvex
