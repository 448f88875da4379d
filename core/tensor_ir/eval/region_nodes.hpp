// The CPU value of a region node, for the driver (driver.cpp): a conditional runs one
// branch, a loop or scan runs its plan, a derivative kind runs its loop derivative
// (loop_derivatives.hpp).
//
// An operation with several results is stored as several region nodes of one group. Its
// plan runs once per group, at the group's first evaluated node; the result waits in the
// walk's group caches, each node takes its part of it (a copy sharing storage), and the
// driver drops the entry once the group's last node is stored. A partner step
// (partner_runner.hpp) may file a group's result there before its first node's turn.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>

#include "support/result.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/eval/region_loops.hpp"

namespace morvex::eval_detail {

// One walk's results of grouped region operations, by group id. The maps are made when
// the first grouped node needs them: most walks (every loop body's) meet none, and then
// the caches cost nothing.
class RegionGroupCaches {
 public:
  struct Maps {
    std::unordered_map<NodeId, TensorForiVjpEvaluation> fori_vjp;
    std::unordered_map<NodeId, TensorForiVjpJvpEvaluation> fori_vjp_jvp;
    std::unordered_map<NodeId, TensorScanEvaluation> scan;
    std::unordered_map<NodeId, TensorScanVjpEvaluation> scan_vjp;
    std::unordered_map<NodeId, TensorScanVjpJvpEvaluation> scan_vjp_jvp;
    // The checkpoints that a counted loop's run with its forward-mode loop kept for a
    // forward-over-reverse group (a `LoopWithTangent` step), by group, until the group runs.
    std::unordered_map<NodeId, TensorPairCheckpoints> fori_vjp_jvp_sweeps;
  };

  Maps& maps();
  // Drops the group's entry from every cache.
  void release(NodeId group);
  // The checkpoints kept for forward-over-reverse group `group`, taken out of the cache.
  std::optional<TensorPairCheckpoints> take_fori_vjp_jvp_sweep(NodeId group);

 private:
  std::unique_ptr<Maps> maps_;
};

// The value of a region node of `nodes` whose operands precede it in `values`. A grouped
// node whose group already ran reads neither captures nor operands. A scan's reverse-mode
// or forward-over-reverse group computes the gradients of the external captures that the
// group's members in `nodes` stand for, when leaving out the others hides no failure.
Result<DynamicTensor> evaluate_region(const RegionNode& node, Values values, RegionGroupCaches& caches,
                                      const NodeList& nodes);

// The external captures whose gradients the members of `node`'s group in `nodes` stand
// for, sorted: the members are the region nodes of its kind and group.
template <class Kind>
std::vector<std::string> wanted_gradients(const NodeList& nodes, const Kind& node);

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
