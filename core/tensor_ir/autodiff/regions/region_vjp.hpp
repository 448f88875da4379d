// The reverse-mode rules of region nodes, run by the reverse sweep (vjp.hpp) when it visits
// a conditional, a counted loop or a scan that holds a cotangent.
//
// A loop is never unrolled: its rule appends one group of derivative loop nodes
// (regions/derivative_builders.hpp), the cotangent of the initial carry first, then the
// gradient of each external capture in the node's capture order, and the loop body is
// differentiated only when a plan evaluates the group. A conditional is differentiated now:
// each branch once, into one compiled gradient plan per branch input, and every
// differentiable capture receives a new conditional on the same predicate whose branches
// compute that capture's gradient.
//
// Two facts of the groups these rules make, which the evaluator's per-group results rely
// on:
// - all members of a group are appended before any contribution is accumulated, so no
//   node reading a member lies between the group's members (a later sweep over this graph
//   handles a group once, at its highest member, and would miss a contribution that
//   arrived after it);
// - a group's id is the id of its first member in the graph being built, so it can never
//   equal the group of another loop in that graph, wherever the source ids came from.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// What a loop rule reads of the visited node: its source capture bindings, the id table,
// the source id and the new id of its initial carry.
struct LoopVjpOperands {
  const std::vector<CaptureBinding>& captures;
  const IdTable& ids;
  NodeId source_carry;
  NodeId carry;
};

// One contribution of a rule: `value` joins the cotangent of source node `source`.
struct Contribution {
  NodeId source;
  NodeId value;
};
using Contributions = std::vector<Contribution>;

// Accumulates the contributions into their slots, in order.
Result<void> accumulate_contributions(TensorIr& graph, CotangentSlots& slots, const Contributions& contributions);

// Appends one loop derivative group through `member(target, group)`: the Carry member,
// which contributes to source node `carry`, then one External member per capture in list
// order, each contributing to its capture's source node; the contributions are collected
// in `out`, for the caller to accumulate once all its nodes exist. The group's id is the
// id its first member receives.
template <class Member>
Result<void> append_loop_group(TensorIr& graph, NodeId carry, const std::vector<CaptureBinding>& captures,
                               Contributions& out, const Member& member) {
  const NodeId group = graph.node_count();
  out.push_back({carry, MORVEX_TRY(member(LoopGradientTarget::carry(), group))});
  for (const auto& [name, source] : captures) {
    out.push_back({source, MORVEX_TRY(member(LoopGradientTarget::capture(name), group))});
  }
  return {};
}

// The cotangent `cotangent` of a Fori node's result passed back through the loop: one
// ForiVjp group; the carry's slot and each capture's slot receive their gradient, in that
// order (a node bound as carry and as a capture receives both). "fori capture node {} has
// no symbolic value" for a capture without a new value.
Result<void> symbolic_vjp_fori(TensorIr& graph, const TensorForiExecutionPlan& plan,
                               const LoopVjpOperands& operands, NodeId cotangent, CotangentSlots& slots);

// The cotangents of a scan's final carry and of its stacked outputs passed back through
// the scan: one ScanVjp group, accumulated as for Fori ("scan capture node {} ...").
Result<void> symbolic_vjp_scan(TensorIr& graph, const TensorScanExecutionPlan& plan,
                               const LoopVjpOperands& operands, NodeId final_carry_cotangent,
                               NodeId output_cotangent, CotangentSlots& slots);

// The cotangent `cotangent` of Cond node `source_id` (new predicate `predicate`) passed
// to each non-bool capture through a new Cond node of that capture's branch gradients. The
// captures named by `unreached` are bound to values that no derivative of the caller
// reaches: a custom call in a branch that serves no derivative refuses only where it
// depends on another capture, as it would outside the conditional.
Result<void> symbolic_vjp_cond(TensorIr& graph, NodeId predicate, const TensorCondExecutionPlan& plan,
                               const std::vector<CaptureBinding>& captures, const IdTable& ids,
                               NodeId cotangent, CotangentSlots& slots, NodeId source_id,
                               const InputNames* unreached = nullptr);

// Input name -> the compiled gradient of that input of a region body.
using RegionGradientPlans = std::map<std::string, TensorExecutionPlan, std::less<>>;

// One gradient plan per non-bool input of `branch`, each seeded by an input named
// `cotangent_name` (the branch output's shape and dtype) and each taking every branch
// input plus that cotangent, so the plans of two branches take identical inputs;
// `unreached` as for `symbolic_vjp`.
Result<RegionGradientPlans> symbolic_vjp_region(const TensorRegion& branch, std::string_view cotangent_name,
                                                const InputNames* unreached = nullptr);

}  // namespace morvex::autodiff
