// What the evaluator's walk over a node list does at each node, decided before any value
// exists.
//
// The walk visits the nodes in id order; what it does at a node (skip a fused member, run
// a fused region, evaluate the node, compute it in the storage of a dying operand) and
// which values it releases afterwards depend only on the node list, the requested
// outputs and the fusion plan, never on the input values. `WalkSchedule` records those
// decisions once; the walk follows it and keeps only the values themselves per run. The
// release decisions are those of `TensorForwardLastUses`, the count of pending readings
// per value: building a schedule replays the walk's count-downs. A schedule also holds the
// loop partners of the node list (plan/loop_partners.hpp), whose steps run just before the
// turns of the nodes they are placed at, so the walk is a sequence of three things: a fused
// region, a node, or a partner step. A walk that returns chosen outputs runs each chain of
// slices and stepped gathers (or of padded slices and scatter-adds into zeros) as one
// strided copy at its last node (plan/strided_chains.hpp); the chain's members, like the
// members of a fused region, have no turn and no value.
//
// A compiled plan carries the schedules of its two walks (`PlanWalks`): `execute_cpu`
// keeps only the first output, `evaluate_many` every output; each walk has a fused form
// and the unfused form a declined region falls back to. They are immutable and shared by
// every copy of the plan, so concurrent runs of one plan read them without locks.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/loop_partners.hpp"
#include "tensor_ir/plan/strided_chains.hpp"

namespace morvex {

// When each value may go: the release state of a walk that returns `outputs`.
struct TensorForwardLastUses {
  // Operand occurrences of not yet evaluated nodes that still read each node.
  std::vector<std::size_t> remaining_uses;
  // Set for the requested outputs, whose values are never released.
  std::vector<bool> keep;
  // For every group of grouped region nodes, the highest node id carrying the group.
  std::unordered_map<NodeId, NodeId> group_last_node;

  // The state at the start of a walk over `nodes` that returns `outputs` (ids beyond the
  // node list are ignored).
  static TensorForwardLastUses build(const NodeList& nodes, std::span<const NodeId> outputs);

  // One reading of `id` is done: true when it was the last one and nobody asked for the
  // value, which then goes. Ids beyond the node list are never released.
  bool count_down(NodeId id);
  // True when nobody reads `id` any more and nobody asked for it.
  bool unread(NodeId id) const;
};

// The region payload's group, for the kinds whose results are several nodes of a group.
std::optional<NodeId> grouped_region(const TensorOp& op);

// What the walk does at one node.
struct WalkStep {
  // Member: nothing (the node's value is never made); Root: run the region of
  // `fusion->roles[id].region`; Node: evaluate the node on its own.
  FusionRoleKind role = FusionRoleKind::Node;
  // Node only: its first operand is read here for the last time and was not asked for,
  // so the node may be computed in that operand's storage.
  bool first_operand_dies = false;
  // Node only: the last node of its group, whose cached result goes once it is stored.
  bool ends_group = false;
  // Node only: the strided chain the node ends (`WalkSchedule::chain`), or kNoChain.
  std::uint32_t chain = kNoChain;
  static constexpr std::uint32_t kNoChain = std::numeric_limits<std::uint32_t>::max();
  // The end of this node's entries in the release list (they start where the previous
  // node's end).
  std::uint32_t releases_end = 0;
};

class WalkSchedule {
 public:
  // The walk over `nodes` with the regions of `fusion` (none when null) that returns
  // `outputs`; without an output list nothing is ever released.
  static WalkSchedule build(const NodeList& nodes, std::optional<std::span<const NodeId>> outputs,
                            const CpuFusionPlan* fusion);

  std::size_t size() const { return steps_.size(); }
  const WalkStep& step(NodeId id) const { return steps_[id]; }
  // The values emptied once node `id` is stored (or its region has run), in order.
  std::span<const NodeId> releases(NodeId id) const {
    const std::uint32_t begin = id == 0 ? 0 : steps_[id - 1].releases_end;
    return std::span<const NodeId>(releases_).subspan(begin, steps_[id].releases_end - begin);
  }
  // The loop partners of the node list, with their steps in the order of their positions.
  const LoopPartners& loop_partners() const { return loop_partners_; }
  // The strided chain a node's step names.
  const StridedChain& chain(std::uint32_t index) const { return chains_[index]; }

 private:
  std::vector<WalkStep> steps_;
  std::vector<StridedChain> chains_;
  std::vector<NodeId> releases_;
  LoopPartners loop_partners_;
};

// A walk with fusion and the walk without it, which a declined region falls back to (the
// same schedule when the fusion plan has no region).
struct FusedWalks {
  std::shared_ptr<const WalkSchedule> fused;
  std::shared_ptr<const WalkSchedule> unfused;

  static FusedWalks build(const NodeList& nodes, std::span<const NodeId> outputs,
                          const CpuFusionPlan& fusion);
};

// The most operands of an element-wise operation (a where's three).
inline constexpr std::size_t kLoneOperands = 3;

// A scalar constant as its node holds it: one element of `dtype`, the value rounded as the
// store step would round it.
DynamicTensor scalar_constant_value(TensorDType dtype, double value);

// The walks of a compiled plan. They hold the node list and fusion plan they were made
// for: a plan whose parts were replaced afterwards does not use them.
struct PlanWalks {
  std::shared_ptr<const NodeList> nodes;
  std::shared_ptr<const CpuFusionPlan> fusion;
  // The value of every scalar-constant node (nothing for the other nodes), made once: a
  // walk binds copies sharing these storages instead of making a storage per call. The
  // plan holds each of them as long as it lives, so a copy is never the only holder of
  // its storage and the in-place shortcut, which writes only into storage nobody else
  // holds, never writes into one; nothing changes them after compilation, so concurrent
  // runs of the plan read them without locks.
  std::vector<std::optional<DynamicTensor>> constants;
  // The output node, when the plan is that one operation over inputs and scalar constants
  // and the operation is element-wise (a cast, a where, a whole sum or mean included):
  // `execute_cpu` then computes it straight from the caller's values and `constants`,
  // without a value table. Nothing otherwise.
  std::optional<NodeId> lone_operation;
  // `execute_cpu`: the first output kept.
  FusedWalks single;
  // `evaluate_many`: every output kept (the single walks when there is one output).
  FusedWalks many;

  static PlanWalks build(std::shared_ptr<const NodeList> nodes, std::shared_ptr<const CpuFusionPlan> fusion,
                         std::span<const NodeId> outputs);
  // Whether these walks belong to a plan with this node list and fusion plan.
  bool made_for(const NodeList* plan_nodes, const CpuFusionPlan* plan_fusion) const {
    return nodes.get() == plan_nodes && fusion.get() == plan_fusion;
  }
};

}  // namespace morvex
