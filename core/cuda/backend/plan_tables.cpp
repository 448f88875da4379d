/*
 * Builds, in one pass over the nodes, the lookup tables the interpreter reads: each node's operand
 * ids in compressed form, the use count of each node, which values must be kept, and the inputs by
 * name. It then records fusion-region membership and roots from `text::fusion_regions`.
 */
#include "cuda/backend/plan_tables.hpp"

#include <algorithm>
#include <functional>
#include <variant>

#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::backend {

PlanTables plan_tables(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  PlanTables tables;
  // `operand_offsets` ends with `nodes.size() + 1` entries, and node i's operands are
  // `operand_ids[offsets[i], offsets[i+1])`. For example, an Input followed by Add(0,0) gives
  // offsets [0,0,2].
  tables.operand_offsets.reserve(nodes.size() + 1);
  tables.operand_offsets.push_back(0);
  tables.use_counts.assign(nodes.size(), 0);
  tables.kept.assign(nodes.size(), false);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    for (const NodeId operand : tensor_op_inputs(nodes[id].op)) {
      tables.operand_ids.push_back(operand);
      // A repeated operand is counted once for each use, so Mul(x, x) adds 2 to x's count.
      ++tables.use_counts[operand];
    }
    tables.operand_offsets.push_back(tables.operand_ids.size());
    if (std::holds_alternative<ops::Constant>(nodes[id].op)) tables.kept[id] = true;
    if (const auto* input = std::get_if<ops::Input>(&nodes[id].op)) {
      tables.input_nodes.emplace(input->name, id);
      tables.inputs_by_name.push_back(id);
    }
  }
  // A stable sort keeps nodes with equal names in node-id order.
  std::ranges::stable_sort(tables.inputs_by_name, std::less<>(), [&](NodeId id) -> const std::string& {
    return std::get<ops::Input>(nodes[id].op).name;
  });
  for (const NodeId output : plan.output_node_ids) {
    if (output < nodes.size()) tables.kept[output] = true;
  }

  tables.regions = text::fusion_regions(plan);
  tables.fusion_member.assign(nodes.size(), false);
  tables.root_region.assign(nodes.size(), kNoRegion);
  for (std::size_t r = 0; r < tables.regions.size(); ++r) {
    const text::TensorFusionRegion& region = tables.regions[r];
    for (const NodeId member : region.members) {
      // The root is left unmarked, so `node_kernels` still gives it the region kernel;
      // `root_region` stores the region's index into `regions`.
      if (member != region.root && member < nodes.size()) tables.fusion_member[member] = true;
    }
    if (region.root < nodes.size()) tables.root_region[region.root] = r;
  }
  return tables;
}

}  // namespace morvex::cuda::backend
