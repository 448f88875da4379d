// Which loop nodes of a plan run from the host, and the nested plans the CUDA validation
// walks for a region node.
//
// The loop derivative nodes that share a group key are one computation: a group runs on
// the device only when every member can be one device kernel, so the device-loop decision
// (text/loops/lowering.hpp) of any member makes the whole group host-driven. The back end
// asks for the host-driven set once per plan and compiles one host loop per group, filed
// under the group's first member.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "cuda/text/loops/lowering.hpp"
#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::cuda::backend::host_loops {

// The ids of the nodes of `node`'s group, ascending and `node` among them: the nodes of
// the same grouped region kind (ForiVjp, ForiVjpJvp, Scan, ScanVjp, ScanVjpJvp) and the
// same group key; any other node alone. `node` must be a node of the plan.
std::vector<NodeId> loop_group_members(const TensorExecutionPlan& plan, NodeId node);

// Every node of a group of which some member the device-loop decision sends to the host,
// every While node among them. Never fails.
std::set<NodeId> host_driven_nodes(const TensorExecutionPlan& plan);

// The group rule over another decision of one node's operation, so the rule can be held
// to groups whose members decide differently.
using LoweringDecision = std::function<text::LoopLowering(const TensorOp&)>;
std::set<NodeId> host_driven_nodes(const TensorExecutionPlan& plan, const LoweringDecision& decide);

// The decision the back end takes for a loop node's operation: the device-loop decision,
// except that on a thread holding a `ForceHostDrivenLoops` every loop that would run as a
// device kernel runs from the host instead.
text::LoopLowering loop_lowering(const TensorOp& op);

// A switch for tests: while one is alive, the plans its thread compiles run every loop
// from the host, so a loop's device kernel and its host-driven form can be held to each
// other. Switches nest.
class ForceHostDrivenLoops {
 public:
  ForceHostDrivenLoops();
  ~ForceHostDrivenLoops();
  ForceHostDrivenLoops(const ForceHostDrivenLoops&) = delete;
  ForceHostDrivenLoops& operator=(const ForceHostDrivenLoops&) = delete;

 private:
  bool previous_;
};

// The nested plans of region node `id` for the CUDA validation walk: a conditional's
// branches and a device loop's own bodies, unlabelled; for a loop that runs from the host,
// the region programs of its host-driven form, labelled "host-driven loop region". A
// ScanVjpJvp node whose group binds inconsistent operands fails first with "CUDA {Kind}
// node {id} has invalid group bindings: {}"; a loop that neither lowers to a device loop
// nor to a host-driven one with "CUDA {Kind} node {id} cannot lower to a device loop: {};
// its host-driven region loop cannot lower either: {}" (both reasons, in that order).
Result<std::vector<regions::RegionPlan>, UnsupportedOperation> region_plans(const TensorExecutionPlan& plan,
                                                                            NodeId id,
                                                                            const RegionNode& node);

}  // namespace morvex::cuda::backend::host_loops
