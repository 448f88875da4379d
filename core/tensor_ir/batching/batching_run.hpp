// The state of one run of the batching transform, shared by the driver (batching.cpp) and
// the rules (batching_rules.cpp, region_rules.cpp). Everything here lives for one call.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tensor_ir/batching/batched_loop_groups.hpp"
#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/custom/custom_rule.hpp"

namespace morvex::batching {

// What the rules read of the callee nodes processed so far: the target id of each and
// whether it is mapped.
struct BatchedRemap {
  // Callee id -> target id; also the operand table of `TensorIr::push_spliced`.
  SpliceIdMap ids;
  // One flag per callee node (1: mapped), all clear at the start.
  std::vector<std::uint8_t> mapped;

  bool is_mapped(NodeId callee_id) const { return callee_id < mapped.size() && mapped[callee_id] != 0; }
  BatchedValue value(NodeId callee_id) const;
  // The target id of a processed callee node ("node {} is missing from the vmap remap").
  Result<NodeId> lookup(NodeId callee_id) const;
  void record(NodeId callee_id, BatchedValue value);
};

// A custom call group rebuilt for the batch: the id of its first batched member and the
// rule all its members share.
struct BatchedCustomGroup {
  NodeId group;
  CustomRuleHandle rule;
};

// The caches of one run.
struct BatchingCaches {
  // Old -> new group id of custom calls copied unchanged (filled by `push_spliced`).
  SpliceGroupMap spliced_groups;
  // Old group id -> the batched group, for custom calls that depend on a mapped value.
  std::unordered_map<NodeId, BatchedCustomGroup> custom_groups;
  // The batched loop groups, filled and read by the loop rules.
  region_batching::LoopGroupCache loop_groups;
};

// What a rule receives from the walk.
struct BatchingRun {
  TensorIr& graph;
  const BatchedRemap& remap;
  std::size_t batch_size;
  BatchingCaches& caches;
};

// The batching rule of one callee node with at least one mapped operand: appends the
// batched node (after the reshapes and broadcasts it needs) and returns its value.
Result<BatchedValue, BatchingError> push_batched(BatchingRun& run, const TensorNode& node);

// The rules of region nodes (region_rules.cpp): conditionals, and every loop kind.
Result<BatchedValue, BatchingError> push_batched_region(BatchingRun& run, const TensorNode& node,
                                                        const RegionNode& region);

}  // namespace morvex::batching
