// The batching rules of region nodes that read a mapped value, and the operations the loop
// rules share.
//
// A batched loop runs once for the whole batch, with the batch axis leading in every
// mapped value. The trip count is never batched: the bounds of a counted loop and the
// length of a scan are plan fields, so every member runs the same steps, and a while loop
// whose predicate comes to depend on the member becomes a masked while. The rules decide
// which body inputs start mapped (the names of the mapped operands), batch the body, bind
// every outer operand to the layout of the body input it feeds, and append the new region
// node with the region builders. A conditional with a shared predicate stays a
// conditional over batched branches; one whose members have their own predicates becomes
// a per-member selection between both branches traced for the whole batch.
//
// Errors of the services called (body batching, builders, plan constructors) pass through
// unchanged; nodes appended before a failure stay in the target graph.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/batching/batched_loop_groups.hpp"
#include "tensor_ir/batching/batching_run.hpp"
#include "tensor_ir/batching/region_batching.hpp"

namespace morvex::region_batching {

using batching::BatchedValue;
using batching::BatchingRun;

// The rule of a loop region node (any kind but Cond, the derivative kinds included); "{} is
// not a loop region node" for another node ("cond" for a conditional).
Result<BatchedValue, BatchingError> push_batched_loop(BatchingRun& run, const TensorNode& node);

// The rule of a conditional region node; "{} is not a cond region node" for another node.
Result<BatchedValue, BatchingError> push_batched_cond(BatchingRun& run, const TensorNode& node);

// ---- shared by the loop rules ---------------------------------------------------------

// The names of `captures` whose callee node is mapped.
MappedNames mapped_capture_names(const batching::BatchedRemap& remap,
                                 const std::vector<CaptureBinding>& captures);

// Node `id` brought to the layout of the body input it is bound to: unchanged when both
// agree, broadcast to [batch, *shape] when only the input is mapped, and refused with
// "vmap bound a mapped operand to an unmapped region input" when only the operand is.
Result<NodeId> bind_batched(TensorIr& graph, NodeId id, bool operand_mapped, bool slot_mapped,
                            std::size_t batch);

// The capture bindings of a batched region node, in the order of `captures`: each callee
// node looked up with `lookup` (callee id -> Result<BatchedValue>) and bound with
// `bind_batched`, the slot mapped when its name is in `mapped_inputs`.
template <class Lookup>
Result<std::vector<CaptureBinding>> bind_batched_captures(TensorIr& graph,
                                                          const std::vector<CaptureBinding>& captures,
                                                          const Lookup& lookup,
                                                          const MappedNames& mapped_inputs,
                                                          std::size_t batch) {
  std::vector<CaptureBinding> bound;
  bound.reserve(captures.size());
  for (const auto& [name, callee_id] : captures) {
    const BatchedValue value = MORVEX_TRY(lookup(callee_id));
    const NodeId id =
        MORVEX_TRY(bind_batched(graph, value.node, value.mapped, mapped_inputs.contains(name), batch));
    bound.emplace_back(name, id);
  }
  return bound;
}

// A Transpose of node `id` exchanging its two leading axes; "cannot exchange the leading
// axes of a rank-{} tensor" for rank 0 or 1.
Result<NodeId> swap_leading_axes(TensorIr& graph, NodeId id);

// A stacked cotangent (one value per scan step along its leading axis) in the layout the
// scan derivative builders take, [length, batch, ...]: an unmapped value is broadcast to
// [batch, length, ...] first, then the two leading axes are exchanged.
Result<NodeId> bind_stacked_cotangent(TensorIr& graph, NodeId id, bool mapped, std::size_t batch);

// The members of a reverse-mode loop group over the bound `captures`: the carry, then each
// capture in list order.
std::vector<LoopGradientTarget> fori_targets(const std::vector<CaptureBinding>& captures);

// The member a gradient target stands for in a batched loop group.
LoopTarget loop_target(const LoopGradientTarget& target);

// The member `own` of the batched group (`kind`, `group`): read from the run's cache, or
// built by `build` (() -> Result<LoopGroupMembers, BatchingError>) and recorded whole
// before the lookup. A failed build records nothing.
template <class Build>
Result<BatchedValue, BatchingError> batched_group_member(BatchingRun& run, std::string_view kind,
                                                         NodeId group, const LoopTarget& own, Build&& build) {
  LoopGroupCache& cache = run.caches.loop_groups;
  LoopGroupKey key{std::string(kind), group};
  auto cached = cache.find(key);
  if (cached == cache.end()) cached = cache.emplace(std::move(key), MORVEX_TRY(build())).first;
  return MORVEX_TRY(group_member(cached->second, kind, own));
}

}  // namespace morvex::region_batching
