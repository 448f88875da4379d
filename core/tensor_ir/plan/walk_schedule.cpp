/*
 * Works out, once per node list, output set and fusion plan, every decision the evaluator's walk
 * takes without looking at values. `TensorForwardLastUses::build` counts how many operand places
 * still read each node. `WalkSchedule::build` then replays the walk's count-downs in id order and
 * records, for each node, its role, its in-place and group-end flags, its chain index and where
 * its slice of the one release list ends. `FusedWalks` pairs a fused schedule with an unfused one.
 * `PlanWalks` builds the single-output and all-output walks, makes the scalar-constant values and
 * looks for a lone element-wise operation.
 */
#include "tensor_ir/plan/walk_schedule.hpp"

#include <algorithm>
#include <limits>

#include "support/result.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex {

// Non-region operations give nothing. Region operations give their payload's group, which exists
// only for the grouped kinds.
std::optional<NodeId> grouped_region(const TensorOp& op) {
  const auto* region = std::get_if<ops::Region>(&op);
  if (region == nullptr) return std::nullopt;
  return region->node->group();
}

TensorForwardLastUses TensorForwardLastUses::build(const NodeList& nodes, std::span<const NodeId> outputs) {
  const std::size_t n = nodes.size();
  TensorForwardLastUses state;
  state.remaining_uses.assign(n, 0);
  state.keep.assign(n, false);
  // Nodes are visited in ascending id order, so each later node of a group overwrites
  // `group_last_node`, which ends at the group's highest id.
  for (NodeId id = 0; id < n; ++id) {
    // An operand used twice by one node counts twice.
    for_each_operand(nodes[id].op, [&](NodeId x) {
      if (x < n) ++state.remaining_uses[x];
    });
    if (const std::optional<NodeId> group = grouped_region(nodes[id].op)) state.group_last_node[*group] = id;
  }
  for (const NodeId output : outputs) {
    if (output < n) state.keep[output] = true;
  }
  return state;
}

// The assert catches a reading that was never counted in `build`. A kept output still counts down
// but never reports true. For example, x read twice and not kept returns false on the first call
// and true on the second.
bool TensorForwardLastUses::count_down(NodeId id) {
  if (id >= remaining_uses.size()) return false;
  std::size_t& uses = remaining_uses[id];
  MORVEX_ASSERT(uses > 0, "a value is read more often than its readers were counted");
  return --uses == 0 && !keep[id];
}

bool TensorForwardLastUses::unread(NodeId id) const {
  return id < remaining_uses.size() && remaining_uses[id] == 0 && !keep[id];
}

namespace {

// How often `node` reads its first operand, which is `first`.
std::size_t readings_of(const TensorNode& node, NodeId first) {
  // Counts every occurrence, so an add of x with itself gives 2.
  std::size_t count = 0;
  for_each_operand(node.op, [&](NodeId x) { count += x == first ? 1 : 0; });
  return count;
}

// This is the first id the operand visitor yields, or nothing for a node without operands.
std::optional<NodeId> first_operand(const TensorNode& node) {
  std::optional<NodeId> first;
  for_each_operand(node.op, [&](NodeId x) {
    if (!first) first = x;
  });
  return first;
}

}  // namespace

WalkSchedule WalkSchedule::build(const NodeList& nodes, std::optional<std::span<const NodeId>> outputs,
                                 const CpuFusionPlan* fusion) {
  const std::size_t n = nodes.size();
  WalkSchedule schedule;
  schedule.steps_.resize(n);
  std::optional<TensorForwardLastUses> state;
  if (outputs) state = TensorForwardLastUses::build(nodes, *outputs);
  // Only called when `state` exists, because every call site is guarded by `state`.
  const auto release = [&](NodeId x) {
    if (state->count_down(x)) schedule.releases_.push_back(x);
  };
  // The strided chains, decided on the readings of the whole walk; only a walk that lets
  // values go knows which nodes nobody else reads.
  std::vector<bool> chain_member(n, false);
  // Members are marked before the main loop. A member's id is visited before its chain's end, and
  // it must already carry the Member role when its turn comes.
  if (state) {
    schedule.chains_ = find_strided_chains(nodes, state->remaining_uses, state->keep, fusion);
    MORVEX_ASSERT(schedule.chains_.size() < WalkStep::kNoChain,
                  "a walk with more chains than its steps can name");
    // The chain's index is stored on its end's step. The assert above keeps every index below
    // kNoChain, so no real chain is mistaken for none.
    for (std::uint32_t c = 0; c < schedule.chains_.size(); ++c) {
      const StridedChain& chain = schedule.chains_[c];
      schedule.steps_[chain.end].chain = c;
      for (const NodeId member : chain.members) chain_member[member] = true;
    }
  }
  for (NodeId i = 0; i < n; ++i) {
    WalkStep& step = schedule.steps_[i];
    // Chain membership overrides the fusion role. This is consistent because the chain search
    // never makes a fused node a member.
    const FusionRoleKind role = chain_member[i]     ? FusionRoleKind::Member
                                : fusion != nullptr ? fusion->role(i)
                                                    : FusionRoleKind::Node;
    step.role = role;
    // At a chain end the readings of the members' operands are counted down here, since the
    // members have no turn of their own. The end's own operands come after that. The in-place flag
    // stays false for a chain end.
    if (state && role == FusionRoleKind::Node && step.chain != WalkStep::kNoChain) {
      // The chain's members are read here, where the copy reads the source through them.
      for (const NodeId member : schedule.chains_[step.chain].members)
        for_each_operand(nodes[member].op, release);
      for_each_operand(nodes[i].op, release);
      if (state->unread(i)) schedule.releases_.push_back(i);
    } else if (state) {
      // A root counts down the readings its region's `consumed` list names. Its members never
      // count down anything themselves.
      if (role == FusionRoleKind::Root) {
        const FusionRole& assigned = fusion->roles[i];
        MORVEX_ASSERT(assigned.region < fusion->regions.size(),
                      "a fusion root names a region that does not exist");
        for (const NodeId x : fusion->regions[assigned.region].consumed) release(x);
        if (state->unread(i)) schedule.releases_.push_back(i);
      } else if (role == FusionRoleKind::Node) {
        const TensorNode& node = nodes[i];
        if (const std::optional<NodeId> first = first_operand(node)) {
          // This is tested before this node's own count-downs. The operand dies here when all its
          // remaining readings belong to this node. For example, a mul of x with x, with x having
          // 2 remaining readings, gives readings_of 2, so x dies if it is not kept.
          step.first_operand_dies = *first < n &&
                                    state->remaining_uses[*first] == readings_of(node, *first) &&
                                    !state->keep[*first];
        }
        for_each_operand(node.op, release);
        if (state->unread(i)) schedule.releases_.push_back(i);
        if (const std::optional<NodeId> group = grouped_region(node.op)) {
          // Set only on the group's highest-id node, as recorded in `group_last_node`.
          step.ends_group = state->group_last_node.at(*group) == i;
        }
      }
    }
    MORVEX_ASSERT(schedule.releases_.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "a walk releases more values than its schedule can count");
    // The running total of the release list. `releases(i)` is the span from the previous node's
    // total up to this one. A node that releases nothing therefore gets an empty span.
    step.releases_end = static_cast<std::uint32_t>(schedule.releases_.size());
  }
  // The predicate is true when a node's own value is released right after it is stored, because
  // nobody reads it.
  schedule.loop_partners_ = LoopPartners::find(nodes, [&](NodeId id) {
    return std::ranges::find(schedule.releases(id), id) != schedule.releases(id).end();
  });
  return schedule;
}

FusedWalks FusedWalks::build(const NodeList& nodes, std::span<const NodeId> outputs,
                             const CpuFusionPlan& fusion) {
  FusedWalks walks;
  // The unfused schedule is built only when regions exist. Otherwise both pointers share one
  // schedule.
  walks.fused = std::make_shared<const WalkSchedule>(WalkSchedule::build(nodes, outputs, &fusion));
  walks.unfused = fusion.regions.empty()
                      ? walks.fused
                      : std::make_shared<const WalkSchedule>(WalkSchedule::build(nodes, outputs, nullptr));
  return walks;
}

// A rank-0 tensor with one element. Float32 is rounded and Bool is converted by `to_bool_byte`, so
// the value matches what the store step holds.
DynamicTensor scalar_constant_value(TensorDType dtype, double value) {
  const auto one = [&](auto element) { return HostTensorStorage::of(std::vector{element}); };
  switch (dtype) {
    case TensorDType::F64: return DynamicTensor{one(value), {}, dtype};
    case TensorDType::F32: return DynamicTensor{one(round_to_f32(value)), {}, dtype};
    case TensorDType::Bool: return DynamicTensor{one(to_bool_byte(value)), {}, dtype};
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

namespace {

// The output node of a plan that is one element-wise operation over inputs and scalar
// constants.
std::optional<NodeId> find_lone_operation(const NodeList& nodes, NodeId output, const CpuFusionPlan& fusion) {
  // Every node but the output is one of its operands: a pruned plan keeps only what the
  // output reads.
  if (!fusion.regions.empty() || output + 1 != nodes.size() || nodes.size() > kLoneOperands + 1) {
    return std::nullopt;
  }
  // Every earlier node must be an input or a scalar constant. A single other operation
  // disqualifies the plan.
  for (NodeId id = 0; id < output; ++id) {
    if (!std::holds_alternative<ops::Input>(nodes[id].op) &&
        !std::holds_alternative<ops::ScalarConstant>(nodes[id].op)) {
      return std::nullopt;
    }
  }
  if (!op_runs_lone(op_code(nodes[output].op))) return std::nullopt;
  return output;
}

}  // namespace

PlanWalks PlanWalks::build(std::shared_ptr<const NodeList> nodes, std::shared_ptr<const CpuFusionPlan> fusion,
                           std::span<const NodeId> outputs) {
  MORVEX_ASSERT(nodes != nullptr && fusion != nullptr && !outputs.empty(),
                "walks of a plan without its parts");
  PlanWalks walks;
  // This walk keeps only the first output. `many` reuses it when every listed output equals the
  // first, as in [5, 5].
  walks.single = FusedWalks::build(*nodes, outputs.first(1), *fusion);
  bool one_output = true;
  for (const NodeId id : outputs) one_output = one_output && id == outputs.front();
  walks.many = one_output ? walks.single : FusedWalks::build(*nodes, outputs, *fusion);
  // The vector is indexed by node id. Entries for nodes that are not scalar constants stay empty.
  walks.constants.resize(nodes->size());
  for (NodeId id = 0; id < nodes->size(); ++id) {
    const TensorNode& node = (*nodes)[id];
    if (const auto* constant = std::get_if<ops::ScalarConstant>(&node.op)) {
      walks.constants[id] = scalar_constant_value(node.dtype, constant->value);
    }
  }
  // Only the first output is checked, because `execute_cpu` returns only that one.
  walks.lone_operation = find_lone_operation(*nodes, outputs.front(), *fusion);
  // The shared pointers are moved only after their last dereference above.
  walks.nodes = std::move(nodes);
  walks.fusion = std::move(fusion);
  return walks;
}

}  // namespace morvex
