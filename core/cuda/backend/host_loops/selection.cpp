/*
 * Decides which loop region nodes of a plan run from the host, and which nested plans the CUDA
 * validation walks for a region node. `loop_lowering` is the per-operation decision: the fused
 * device-loop decision, overridden by a thread-local flag that `ForceHostDrivenLoops` sets and
 * restores. `host_driven_nodes` expands each region node into its group with `loop_group_members`
 * and marks the whole group host-driven when any member's decision is host-driven. `region_plans`
 * uses the same decision to return either a node's own traced bodies or the owned programs of its
 * host-driven form.
 */
#include "cuda/backend/host_loops/selection.hpp"

#include <string>
#include <utility>

#include "cuda/backend/host_loops/lowering.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::backend::host_loops {

namespace {

// The label on every entry `region_plans` returns for a host-driven loop; traced own bodies carry
// none.
constexpr std::string_view kHostDrivenLabel = "host-driven loop region";

// Null for any node whose operation is not a Region.
const RegionNode* region_of(const TensorNode& node) {
  const auto* region = std::get_if<ops::Region>(&node.op);
  return region == nullptr ? nullptr : &*region->node;
}

// One traced entry per body `regions::regions` lists, in that order.
std::vector<regions::RegionPlan> own_bodies(const RegionNode& node) {
  std::vector<regions::RegionPlan> entries;
  for (const TensorExecutionPlan* body : regions::regions(node))
    entries.push_back(regions::RegionPlan::traced(*body));
  return entries;
}

// The refusal names the region kind; its third field is left empty.
UnsupportedOperation refusal(const RegionNode& node, std::string message) {
  return UnsupportedOperation{std::move(message), std::string(kind_name(node.code())), std::nullopt};
}

// Per thread, so a switch held on one thread leaves other threads' compilations unaffected.
thread_local bool host_driven_loops_forced = false;

}  // namespace

text::LoopLowering loop_lowering(const TensorOp& op) {
  text::LoopLowering lowering = text::fused_loop_lowering(op);
  // Only a Lowerable outcome is turned host-driven; any other outcome is returned unchanged with
  // its own reason.
  if (host_driven_loops_forced && lowering.outcome == text::LoopLowering::Outcome::Lowerable) {
    return text::LoopLowering::host_driven("every loop runs from the host on this thread");
  }
  return lowering;
}

// `std::exchange` keeps the old flag and sets it; the destructor restores that value, so nested
// switches unwind in reverse and the flag clears only when the outermost one is destroyed.
ForceHostDrivenLoops::ForceHostDrivenLoops() : previous_(std::exchange(host_driven_loops_forced, true)) {}
ForceHostDrivenLoops::~ForceHostDrivenLoops() { host_driven_loops_forced = previous_; }

std::vector<NodeId> loop_group_members(const TensorExecutionPlan& plan, NodeId node) {
  const NodeList& nodes = *plan.nodes;
  MORVEX_ASSERT(node < nodes.size(), "a loop group asked about a node outside its plan");
  const RegionNode* region = region_of(nodes[node]);
  // Non-region nodes and ungrouped kinds form a group of one.
  if (region == nullptr || !region_kind_is_grouped(region->code())) return {node};
  std::vector<NodeId> members;
  // Scanning ids upward keeps members ascending, and `node` itself matches its own code and group.
  // Each call is linear in the plan's size.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const RegionNode* other = region_of(nodes[id]);
    if (other != nullptr && other->code() == region->code() && other->group() == region->group()) {
      members.push_back(id);
    }
  }
  return members;
}

std::set<NodeId> host_driven_nodes(const TensorExecutionPlan& plan) {
  return host_driven_nodes(plan, loop_lowering);
}

std::set<NodeId> host_driven_nodes(const TensorExecutionPlan& plan, const LoweringDecision& decide) {
  const NodeList& nodes = *plan.nodes;
  std::set<NodeId> host_driven;
  // Members of groups already decided: every member answers for the whole group.
  std::set<NodeId> decided;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    // Each group is decided once, at its lowest id: for a group {2, 5}, id 2 adds both to
    // `decided` and id 5 is skipped.
    if (decided.contains(id) || region_of(nodes[id]) == nullptr) continue;
    const std::vector<NodeId> members = loop_group_members(plan, id);
    decided.insert(members.begin(), members.end());
    for (const NodeId member : members) {
      // One host-driven member is enough; the loop stops after marking the whole group.
      if (!decide(nodes[member].op).is_host_driven()) continue;
      host_driven.insert(members.begin(), members.end());
      break;
    }
  }
  return host_driven;
}

Result<std::vector<regions::RegionPlan>, UnsupportedOperation> region_plans(const TensorExecutionPlan& plan,
                                                                            NodeId id,
                                                                            const RegionNode& node) {
  // A conditional returns its branches directly, with no group check and no lowering decision.
  if (node.code() == RegionKindCode::Cond) return own_bodies(node);
  const std::string_view kind = region_kind_display_name(node.code());
  // Only ScanVjpJvp groups are checked, and before the lowering decision, so inconsistent bindings
  // fail even for a loop that would run on the device.
  if (const auto* grouped = std::get_if<region::ScanVjpJvp>(&node.kind)) {
    if (Result<std::vector<text::GroupMember>> group = text::scan_vjp_jvp_group(plan, grouped->group);
        !group) {
      return fail(
          refusal(node, format("CUDA {} node {} has invalid group bindings: {}", kind, id, group.error())));
    }
  }
  const TensorOp& op = (*plan.nodes)[id].op;
  text::LoopLowering lowering = loop_lowering(op);
  if (!lowering.is_host_driven()) return own_bodies(node);
  Result<HostLoopIr> host_loop = host_loop_ir(op);
  if (!host_loop) {
    return fail(
        refusal(node, format("CUDA {} node {} cannot lower to a device loop: {}; its host-driven region "
                             "loop cannot lower either: {}",
                             kind, id, lowering.reason, host_loop.error())));
  }
  std::vector<regions::RegionPlan> entries;
  // The host loop's region programs are moved into owned entries, in their order.
  for (TensorExecutionPlan& program : host_loop->regions) {
    entries.push_back(regions::RegionPlan::owned(kHostDrivenLabel, std::move(program)));
  }
  return entries;
}

}  // namespace morvex::cuda::backend::host_loops
