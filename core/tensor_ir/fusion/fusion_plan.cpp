#include "tensor_ir/fusion/fusion_plan.hpp"

#include "support/format.hpp"

namespace morvex {

CpuFusionPlan CpuFusionPlan::build(const NodeList&, std::span<const NodeId>) { return {}; }

std::string debug_string(const CpuFusionPlan& plan) {
  std::string roles;
  for (const FusionRole& role : plan.roles) {
    if (!roles.empty()) roles += ", ";
    switch (role.kind) {
      case FusionRoleKind::Node: roles += "Node"; break;
      case FusionRoleKind::Member: roles += "Member"; break;
      case FusionRoleKind::Root: roles += format("Root({})", role.region); break;
    }
  }
  return format("CpuFusionPlan { roles: [{}], regions: {} }", roles, plan.regions.size());
}

}  // namespace morvex
