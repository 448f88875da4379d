/*
 * Turns a region node into its device-loop kernel text, and answers whether a loop node can become
 * one kernel. loop_kernel_source dispatches on the node's kind. The counted-loop and scan kinds go
 * straight to their generators with the region's captures. The reverse-mode kinds first look up
 * their group, so a group yields one kernel, emitted at its lowest-id member. device_loop_lowering
 * runs the same generators with node id 0 and trial captures built from the loop's own external
 * captures, and keeps only success or the first failure. For ForiJvp, ForiVjpJvp and ScanVjpJvp it
 * asks their own lowerability checks instead.
 */
#include "cuda/text/loops/loop_kernels.hpp"

#include <variant>
#include <vector>

#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/fori_vjp.hpp"
#include "cuda/text/loops/fori_vjp_jvp.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "cuda/text/loops/scan_vjp.hpp"
#include "cuda/text/loops/scan_vjp_jvp.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

namespace {

// Reverse-mode groups of counted loops and scans: a one-member group gets the
// single-target kernel, a larger one the group kernel; only the first member gets either.
Result<std::string> fori_vjp_kernel(const NodeList& nodes, NodeId id, const RegionNode& region,
                                    const region::ForiVjp& vjp) {
  // A failed lookup ends the generation with that message before front() is read; the lookup's
  // failures are a key with no members, or members that bind different loops.
  const std::vector<GroupMember> members = MORVEX_TRY(fori_vjp_group(nodes, vjp.group));
  // Members come in ascending id order, so only the lowest id emits text. For a group of nodes 7
  // and 9, node 7 gets the kernel covering both targets and node 9 gets an empty string, so the
  // group is written once.
  if (members.front().id != id) return std::string();
  const TensorForiExecutionPlan& plan = held(vjp.loop_plan);
  // A lone member keeps the single-target kernel and its own target; the group kernel starts at
  // two members.
  if (members.size() == 1) return fori_vjp_node_kernel_source(id, plan, region.captures, vjp.target);
  std::vector<TensorForiVjpTarget> targets;
  // Targets are copied in member order, so a target's position in this vector is its member's rank
  // by id.
  for (const GroupMember& member : members) targets.push_back(*member.target);
  return fori_vjp_group_kernel_source(id, plan, region.captures, targets);
}

Result<std::string> scan_vjp_kernel(const NodeList& nodes, NodeId id, const RegionNode& region,
                                    const region::ScanVjp& vjp) {
  const std::vector<GroupMember> members = MORVEX_TRY(scan_vjp_group(nodes, vjp.group));
  if (members.front().id != id) return std::string();
  const TensorScanExecutionPlan& plan = held(vjp.scan_plan);
  if (members.size() == 1) return scan_vjp_node_kernel_source(id, plan, region.captures, vjp.target);
  std::vector<TensorScanVjpTarget> targets;
  for (const GroupMember& member : members) targets.push_back(*member.target);
  return scan_vjp_group_kernel_source(id, plan, region.captures, targets);
}

// Unlike the other reverse-mode kinds, a ScanVjpJvp group takes the group kernel even when it has
// one member.
Result<std::string> scan_vjp_jvp_kernel(const NodeList& nodes, NodeId id, const RegionNode& region,
                                        const region::ScanVjpJvp& vjp_jvp) {
  const std::vector<GroupMember> members = MORVEX_TRY(scan_vjp_jvp_group(nodes, vjp_jvp.group));
  if (members.front().id != id) return std::string();
  std::vector<TensorScanVjpTarget> targets;
  for (const GroupMember& member : members) targets.push_back(*member.target);
  return scan_vjp_jvp_group_kernel_source(id, held(vjp_jvp.plan), region.captures, targets);
}

}  // namespace

// Conditionals and while loops get an empty string here, the same answer a non-first group member
// gets.
Result<std::string> loop_kernel_source(const NodeList& nodes, NodeId id, const RegionNode& region) {
  using R = Result<std::string>;
  return std::visit(Overloaded{
                        [](const OneOf<region::Cond, region::While> auto&) -> R { return std::string(); },
                        [&](const region::Fori& o) -> R {
                          return fori_node_kernel_source(id, held(o.loop_plan), region.captures);
                        },
                        [&](const region::ForiJvp& o) -> R {
                          return fori_jvp_node_kernel_source(id, held(o.loop_plan), region.captures);
                        },
                        [&](const region::ForiVjp& o) -> R { return fori_vjp_kernel(nodes, id, region, o); },
                        [&](const region::ForiVjpJvp& o) -> R {
                          return fori_vjp_jvp_node_kernel_source(id, held(o.plan), region.captures, o.target);
                        },
                        [&](const region::Scan& o) -> R {
                          return scan_node_kernel_source(id, held(o.scan_plan), region.captures);
                        },
                        [&](const region::ScanVjp& o) -> R { return scan_vjp_kernel(nodes, id, region, o); },
                        [&](const region::ScanVjpJvp& o) -> R {
                          return scan_vjp_jvp_kernel(nodes, id, region, o);
                        },
                    },
                    region.kind);
}

std::optional<Result<void>> device_loop_lowering(const RegionNode& region) {
  using R = std::optional<Result<void>>;
  // Reduces a generator's result to pass or fail: the kernel text is dropped and only the error
  // message survives.
  const auto generated = [](const Result<std::string>& text) -> R {
    if (!text) return Result<void>(fail(text.error()));
    return Result<void>();
  };
  return std::visit(
      Overloaded{
          [&](const region::Fori& o) -> R {
            const TensorForiExecutionPlan& plan = held(o.loop_plan);
            // Node id 0 only names the trial kernel. The captures come from the loop plan itself,
            // so the answer does not depend on any real node's capture list.
            return generated(fori_node_kernel_source(0, plan, trial_captures(plan)));
          },
          [&](const region::ForiJvp& o) -> R { return fori_jvp_is_lowerable(held(o.loop_plan)); },
          [&](const region::ForiVjp& o) -> R {
            const TensorForiExecutionPlan& plan = held(o.loop_plan);
            return generated(fori_vjp_node_kernel_source(0, plan, trial_captures(plan), o.target));
          },
          [&](const region::ForiVjpJvp& o) -> R { return fori_vjp_jvp_is_lowerable(held(o.plan), o.target); },
          [&](const region::Scan& o) -> R {
            const TensorScanExecutionPlan& plan = held(o.scan_plan);
            // Scans build their trial captures from the plan's external_captures map rather than
            // from the plan as a whole.
            return generated(scan_node_kernel_source(0, plan, trial_captures(plan.external_captures)));
          },
          [&](const region::ScanVjp& o) -> R {
            const TensorScanExecutionPlan& plan = held(o.scan_plan);
            return generated(
                scan_vjp_node_kernel_source(0, plan, trial_captures(plan.external_captures), o.target));
          },
          [&](const region::ScanVjpJvp& o) -> R { return scan_vjp_jvp_is_lowerable(held(o.plan)); },
          [](const OneOf<region::Cond, region::While> auto&) -> R { return std::nullopt; },
      },
      region.kind);
}

}  // namespace morvex::cuda::text
