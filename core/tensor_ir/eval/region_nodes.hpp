// The CPU value of a region node, for the driver (driver.cpp): a conditional runs one
// branch, a loop or scan runs its plan, a derivative kind runs its loop derivative
// (loop_derivatives.hpp).
//
// An operation with several results is stored as several region nodes of one group. Its
// plan runs once per group, at the group's first evaluated node; the result waits in the
// walk's group caches, each node takes its part of it (a copy sharing storage), and the
// driver drops the entry once the group's last node is stored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "support/result.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/eval/region_loops.hpp"
#include "tensor_ir/plan/walk_schedule.hpp"

namespace morvex::eval_detail {

// One walk's results of grouped region operations, by group id. The maps are made when
// the first grouped node needs them: most walks (every loop body's) meet none, and then
// the caches cost nothing.
// A forward-over-reverse run of a counted loop whose forward sweep ran at its group's first
// member and whose reverse sweep waits for its reverse partner (`SweepPartners`): the
// group's operands as its run read them, and the checkpoints of the sweep.
struct WaitingSweep {
  const SweepPartners* partners = nullptr;
  TensorInputs captures;
  TensorInputs capture_tangents;
  DynamicTensor carry, carry_tangent, cotangent, cotangent_tangent;
  TensorPairCheckpoints checkpoints;
};

class RegionGroupCaches {
 public:
  struct Maps {
    std::unordered_map<NodeId, TensorForiVjpEvaluation> fori_vjp;
    std::unordered_map<NodeId, TensorForiVjpJvpEvaluation> fori_vjp_jvp;
    std::unordered_map<NodeId, TensorScanEvaluation> scan;
    std::unordered_map<NodeId, TensorScanVjpEvaluation> scan_vjp;
    std::unordered_map<NodeId, TensorScanVjpJvpEvaluation> scan_vjp_jvp;
    // The tangents of forward-mode loop nodes run together with their counted loop, by
    // the forward-mode node's id, until that node takes its value; and the checkpoints
    // that run kept for a forward-over-reverse group, by group, until the group runs.
    std::unordered_map<NodeId, DynamicTensor> fori_tangents;
    std::unordered_map<NodeId, TensorPairCheckpoints> fori_vjp_jvp_sweeps;
  };

  // The run waiting for its reverse partner (at most one at a time), which `release` keeps.
  std::optional<WaitingSweep> waiting;

  Maps& maps();
  // Drops the group's entry from every cache.
  void release(NodeId group);
  // The tangent kept for forward-mode loop node `id`, taken out of the cache; nothing
  // when its counted loop ran alone.
  std::optional<DynamicTensor> take_fori_tangent(NodeId id);
  // The checkpoints kept for forward-over-reverse group `group`, taken out of the cache.
  std::optional<TensorPairCheckpoints> take_fori_vjp_jvp_sweep(NodeId group);

 private:
  std::unique_ptr<Maps> maps_;
};

// The value of a region node whose operands precede it in `values`. A grouped node whose
// group already ran reads neither captures nor operands.
Result<DynamicTensor> evaluate_region(const RegionNode& node, Values values, RegionGroupCaches& caches);

// The counted loop of node `partners.loop` and the forward-mode loop of node
// `partners.tangent` (a later node over the same carry and captures, whose operands all
// precede the counted loop in `values`) in one run: the forward-mode loop's final carry is
// the counted loop's value, returned here, and its tangent waits in the caches for its
// node. That holds when both loops have the same bounds, names and captures and the value
// output of the body's forward-mode plan is the same computation as the body
// (`same_computation`); then each node gets exactly the bits it would get on its own.
// With `partners.sweep`, a forward-over-reverse node of the same loop (the same bounds,
// names, captures and body derivative plans) whose forward sweep starts from the same
// pair, the run keeps the checkpoints that sweep would keep, and they wait in the caches
// for that node's group. Nothing when the loops cannot run together, when the range is
// empty, or when the run fails: each node then runs on its own and meets its own failure,
// if any, in its turn.
std::optional<DynamicTensor> evaluate_fori_with_tangent(const NodeList& nodes, const TangentPartners& partners,
                                                        Values values, RegionGroupCaches& caches);

// At the first member of forward-over-reverse group `partners.group`: runs the group's
// forward sweep once for it and its partners, when the plans allow (the same loop, bounds,
// names, captures and body derivative plans, a trip count that keeps checkpoints, and for
// the reverse partner a forward-mode plan whose value output is its body's computation,
// `same_computation`). The forward-mode partner's tangent is the sweep's last pair and waits
// in the caches for its node. With the reverse partner, the group's run then waits in the
// caches for that partner's turn (true: the group's members get no value now); without it,
// the group's reverse sweep runs now and its result waits in the caches for its members,
// its failure returned here. False, with nothing kept, when the sweep cannot be shared or
// fails: the group then runs on its own and meets its own failure.
Result<bool> start_fori_sweep(const NodeList& nodes, const SweepPartners& partners, Values values,
                              RegionGroupCaches& caches);

// At the first member of the reverse partner of the waiting run: the group's reverse sweep,
// in which the partner's reverse steps visit the same carries (`ForiReverseVisits`); the
// group's members get their values (those the walk releases at their own turn excepted), the
// partner's result waits in the caches for its members. The group's failure is returned,
// the partner's makes it run on its own. `released(id)`: whether the walk releases member
// `id` once made.
Result<void> finish_fori_sweep(const NodeList& nodes, ValueTable& values, NodeId id,
                               const std::function<bool(NodeId)>& released, RegionGroupCaches& caches);

// The waiting run's own failure, if any: it comes before a failure of any later node. Runs
// the group's reverse sweep and makes its members' values, keeping none.
Result<void> settle_fori_sweep(const NodeList& nodes, RegionGroupCaches& caches);

// The part of its group's result that a grouped node stands for: the final carry or the
// stacked outputs of a scan; the gradient (or gradient tangent) its target names, the
// carry's found under the loop's carry name in the forward-over-reverse results. A name
// without entry fails with "{fori VJP|fori VJP JVP|scan VJP|Scan VJP JVP} has no gradient
// for {name}".
Result<DynamicTensor> group_member_value(const region::ForiVjp& node, const TensorForiVjpEvaluation& group);
Result<DynamicTensor> group_member_value(const region::ForiVjpJvp& node,
                                         const TensorForiVjpJvpEvaluation& group);
Result<DynamicTensor> group_member_value(const region::Scan& node, const TensorScanEvaluation& group);
Result<DynamicTensor> group_member_value(const region::ScanVjp& node, const TensorScanVjpEvaluation& group);
Result<DynamicTensor> group_member_value(const region::ScanVjpJvp& node,
                                         const TensorScanVjpJvpEvaluation& group);

}  // namespace morvex::eval_detail
