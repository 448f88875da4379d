// Forward mode over the reverse sweeps of loops: the tangent rules of ForiVjp and ScanVjp
// nodes. Each source node becomes a copy of itself over the new operands (its value) and a
// ForiVjpJvp or ScanVjpJvp node (its tangent). All members of one source group join one
// new reverse group and one new forward-over-reverse group, numbered by the ids of their
// first nodes, and share one forward-over-reverse plan, built for the group's first member
// and kept for the rest of the transform run.
#pragma once

#include <unordered_map>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// What the first member of a source group made: the two new group ids and the plan.
template <class Plan>
struct LoopVjpJvpGroup {
  NodeId value_group = 0;
  NodeId tangent_group = 0;
  Plan plan;
};

// The group caches of one forward-mode run, by source group id.
struct LoopVjpJvpGroups {
  std::unordered_map<NodeId, LoopVjpJvpGroup<TensorForiVjpJvpExecutionPlan>> fori;
  std::unordered_map<NodeId, LoopVjpJvpGroup<TensorScanVjpJvpExecutionPlan>> scan;
};

struct JvpState;

// The (value, tangent) of the ForiVjp or ScanVjp node `region`, the source node `id`.
Result<ValueTangent> symbolic_jvp_fori_vjp(JvpState& state, NodeId id, const RegionNode& region,
                                           const region::ForiVjp& node);
Result<ValueTangent> symbolic_jvp_scan_vjp(JvpState& state, NodeId id, const RegionNode& region,
                                           const region::ScanVjp& node);

}  // namespace morvex::autodiff
