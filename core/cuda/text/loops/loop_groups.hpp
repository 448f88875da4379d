// The groups of loop derivative nodes that one device loop computes together: the nodes
// of one kind that share a group key differentiate one loop and differ only in their
// target (the initial carry, or one external capture). A group's first member fixes the
// operands and captures; a later member that binds others makes the group inconsistent.
#pragma once

#include <vector>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::text {

struct GroupMember {
  NodeId id;
  const LoopGradientTarget* target;
};

// The ForiVjp nodes of `nodes` with group key `key`, in ascending id order. "CUDA Fori VJP
// group {} has no result nodes" for a key without members; "CUDA Fori VJP group {} mixes
// incompatible loop bindings" when a member's carry, output cotangent or captures (names
// and nodes, in order) differ from the first member's.
Result<std::vector<GroupMember>> fori_vjp_group(const NodeList& nodes, NodeId key);

// The ScanVjpJvp nodes of `plan` with group key `key`, in ascending id order. "CUDA Scan
// VJP JVP group {} has no result nodes" for a key without members; "CUDA Scan VJP JVP
// group {} mixes incompatible bindings" when a member's carry, carry tangent, final carry
// cotangent and its tangent, output cotangent and its tangent, captures or tangent
// captures differ from the first member's.
Result<std::vector<GroupMember>> scan_vjp_jvp_group(const TensorExecutionPlan& plan, NodeId key);

}  // namespace morvex::cuda::text
