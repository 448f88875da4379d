/*
 * Collects the nodes of a Fori VJP or Scan VJP JVP group: in id order, every Region node whose
 * kind matches and whose group equals the key. It checks that each member shares the loop bindings
 * of the first member. group_of holds the scan and the failure cases, and the two wrappers supply
 * the kind, the messages and which bindings must agree.
 */
#include "cuda/text/loops/loop_groups.hpp"

#include <variant>

#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::text {

namespace {

// The members of kind `Kind` under `key`, with `same_bindings(first, later)` holding for
// every later member; both messages take the key.
template <class Kind, class SameBindings>
Result<std::vector<GroupMember>> group_of(const NodeList& nodes, NodeId key, std::string_view empty_message,
                                          std::string_view mismatch_message, SameBindings same_bindings) {
  std::vector<GroupMember> members;
  // The first member found is the reference; each later member is compared to it, not to the
  // others.
  const RegionNode* first = nullptr;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    const RegionNode& node = *region->node;
    const auto* kind = std::get_if<Kind>(&node.kind);
    if (kind == nullptr || kind->group != key) continue;
    if (first == nullptr) {
      first = &node;
    } else if (!same_bindings(*first, node)) {
      return fail(format(mismatch_message, key));
    }
    // target points into the region node, so a member is valid only while that node lives.
    members.push_back({id, &kind->target});
  }
  // A key with no members fails instead of returning an empty group.
  if (members.empty()) return fail(format(empty_message, key));
  return members;
}

}  // namespace

Result<std::vector<GroupMember>> fori_vjp_group(const NodeList& nodes, NodeId key) {
  return group_of<region::ForiVjp>(nodes, key, "CUDA Fori VJP group {} has no result nodes",
                                   "CUDA Fori VJP group {} mixes incompatible loop bindings",
                                   [](const RegionNode& first, const RegionNode& later) {
                                     const auto& a = std::get<region::ForiVjp>(first.kind);
                                     const auto& b = std::get<region::ForiVjp>(later.kind);
                                     // Only the carry, the output cotangent and the captures must
                                     // agree; each member's target may differ.
                                     return a.carry == b.carry && a.output_cotangent == b.output_cotangent &&
                                            first.captures == later.captures;
                                   });
}

Result<std::vector<GroupMember>> scan_vjp_jvp_group(const TensorExecutionPlan& plan, NodeId key) {
  return group_of<region::ScanVjpJvp>(
      *plan.nodes, key, "CUDA Scan VJP JVP group {} has no result nodes",
      "CUDA Scan VJP JVP group {} mixes incompatible bindings",
      [](const RegionNode& first, const RegionNode& later) {
        const auto& a = std::get<region::ScanVjpJvp>(first.kind);
        const auto& b = std::get<region::ScanVjpJvp>(later.kind);
        // The scan group also compares the tangent bindings: the carry tangent, the final-carry
        // cotangent and its tangent, the output cotangent tangent and the tangent captures.
        return a.carry == b.carry && a.carry_tangent == b.carry_tangent &&
               a.final_carry_cotangent == b.final_carry_cotangent &&
               a.final_carry_cotangent_tangent == b.final_carry_cotangent_tangent &&
               a.output_cotangent == b.output_cotangent &&
               a.output_cotangent_tangent == b.output_cotangent_tangent && first.captures == later.captures &&
               first.tangent_captures == later.tangent_captures;
      });
}

}  // namespace morvex::cuda::text
