// The state of one run of the batching transform, shared by the driver (batching.cpp) and
// the rules (batching_rules.cpp, region_rules.cpp). Everything here lives for one call,
// except the batched rules, which live for the outermost call on the thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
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

// Custom rules rebuilt for a batch, shared by every run nested in one outermost run of the
// transform on this thread: the runs that batch the graphs of batched rules and the bodies
// of regions. A chain of rules calls the level below from each graph of each level, so
// batching the rules anew per run (or per call group) would batch the lowest levels once
// per path through the chain. Here a rule is batched once per mapped flags and batch size.
// Rules are frozen shared handles, so one batched rule serves every group that calls its
// source rule. Each entry holds its source rule, so that the address keying it cannot be
// reused by another rule while the table lives. The first object on a thread opens the
// table, later ones made while it lives join it, and the table goes with its opener; no
// lock, since it belongs to one thread.
class BatchedRules {
 public:
  BatchedRules();
  ~BatchedRules();
  BatchedRules(const BatchedRules&) = delete;
  BatchedRules& operator=(const BatchedRules&) = delete;

  // The rule for calls of `source` whose operand i is mapped exactly when `mapped[i]` is,
  // batched on the first request and shared afterwards. A failure is not kept.
  Result<CustomRuleHandle> batched(const CustomRuleHandle& source, const std::vector<bool>& mapped,
                                   std::size_t batch_size);

 private:
  struct Entry {
    CustomRuleHandle source;
    CustomRuleHandle batched;
  };
  using Table = std::map<std::tuple<const CustomRuleName*, std::vector<bool>, std::size_t>, Entry>;

  // The table of the outermost run open on this thread, or null.
  static thread_local Table* open_;

  std::unique_ptr<Table> owned_;
  Table* table_;
};

// The caches of one run.
struct BatchingCaches {
  // Old -> new group id of custom calls copied unchanged (filled by `push_spliced`).
  SpliceGroupMap spliced_groups;
  // Old group id -> the batched group, for custom calls that depend on a mapped value.
  std::unordered_map<NodeId, BatchedCustomGroup> custom_groups;
  // The batched rules of the outermost run.
  BatchedRules rules;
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
