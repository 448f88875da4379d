// What the device interpreter needs to know of a plan apart from any run: each node's
// operands and how often it is read, the fusion regions and the node each one launches at,
// the nodes whose values outlive their last use, and the Input nodes by name.
//
// All of it depends on the plan alone, so `compile_in_context` works it out once and every
// run of the compiled plan borrows it; a run copies only the use counts, which it counts
// down. A run of a plan without tables (one assembled by hand) works them out itself.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cuda/text/fusion_regions.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// The `root_region` entry of a node that roots no region.
inline constexpr std::size_t kNoRegion = std::numeric_limits<std::size_t>::max();

struct PlanTables {
  // The operands of node `id` (`tensor_op_inputs` order, repeats kept) are
  // operand_ids[operand_offsets[id] .. operand_offsets[id + 1]).
  std::vector<std::size_t> operand_offsets;
  std::vector<NodeId> operand_ids;
  // How many times each node is read as an operand (`remaining_use_counts`).
  std::vector<std::size_t> use_counts;
  // `text::fusion_regions` of the plan, the order the program text was written in.
  std::vector<text::TensorFusionRegion> regions;
  // Members of a region other than its root: they get no slot, no launch and no release.
  std::vector<bool> fusion_member;
  // The region each root launches, by node id; a later region of the same root replaces
  // an earlier one.
  std::vector<std::size_t> root_region;
  // Outputs and Constant nodes, whose values stay in their slots after their last use.
  std::vector<bool> kept;
  // The first Input node of each name.
  std::map<std::string, NodeId, std::less<>> input_nodes;
  // Every Input node, by name and then by id: walked beside the name-ordered maps of a
  // run's inputs and retained names instead of looking each name up.
  std::vector<NodeId> inputs_by_name;

  std::span<const NodeId> operands(NodeId id) const {
    return std::span<const NodeId>(operand_ids)
        .subspan(operand_offsets[id], operand_offsets[id + 1] - operand_offsets[id]);
  }
};

PlanTables plan_tables(const TensorExecutionPlan& plan);

inline std::string_view entry_name(const std::string& name) { return name; }
template <class Value>
std::string_view entry_name(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// `at` of a name-ordered set or map moved forward to the first entry whose name is not
// below `name`: a few steps, then a search. Walking it beside `inputs_by_name` costs about
// one comparison per name when the names are nearly the same.
template <class Ordered>
auto seek_name(Ordered& ordered, decltype(ordered.begin()) at, std::string_view name) -> decltype(ordered.begin()) {
  for (int step = 0; step < 4; ++step, ++at) {
    if (at == ordered.end() || entry_name(*at) >= name) return at;
  }
  return ordered.lower_bound(name);
}

}  // namespace morvex::cuda::backend
