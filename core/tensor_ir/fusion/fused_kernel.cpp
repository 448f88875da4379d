// `fused_kernel`: the fused program of one node of a small graph, bound to the
// positions of the operands that supply its inputs.

#include "tensor_ir/fusion/fusion_plan.hpp"

namespace morvex {

std::optional<FusedKernel> fused_kernel(const TensorIr& graph, NodeId id, std::span<const NodeId> operands) {
  const NodeList& list = graph.nodes();
  if (id >= list.size()) return std::nullopt;
  const CpuFusionPlan plan = CpuFusionPlan::build(list, std::span<const NodeId>(&id, 1));
  MORVEX_ASSERT(id < plan.roles.size(), "fusion plan has no role for a node of its list");
  const FusionRole role = plan.roles[id];
  if (role.kind != FusionRoleKind::Root) return std::nullopt;
  MORVEX_ASSERT(role.region < plan.regions.size(), "fusion plan root names no region");

  // Every live node that is not fused must be an operand: the kernel computes only its
  // region, so everything else it depends on must be supplied.
  const auto is_operand = [&](NodeId node) { return std::ranges::find(operands, node) != operands.end(); };
  const std::vector<bool> live = live_nodes(list, std::span<const NodeId>(&id, 1));
  for (NodeId i = 0; i < list.size(); ++i) {
    if (live[i] && plan.roles[i].kind == FusionRoleKind::Node && !is_operand(i)) return std::nullopt;
  }

  const FusedProgram& program = plan.regions[role.region].program;
  std::vector<std::size_t> positions;
  positions.reserve(program.inputs.size());
  for (const fusion::InputSlot& slot : program.inputs) {
    const auto it = std::ranges::find(operands, slot.node);
    if (it == operands.end()) return std::nullopt;
    positions.push_back(static_cast<std::size_t>(it - operands.begin()));
  }
  return FusedKernel{program, std::move(positions)};
}

}  // namespace morvex
