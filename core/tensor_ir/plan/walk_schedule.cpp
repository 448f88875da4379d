#include "tensor_ir/plan/walk_schedule.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "support/result.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex {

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
  std::size_t count = 0;
  for_each_operand(node.op, [&](NodeId x) { count += x == first ? 1 : 0; });
  return count;
}

std::optional<NodeId> first_operand(const TensorNode& node) {
  std::optional<NodeId> first;
  for_each_operand(node.op, [&](NodeId x) {
    if (!first) first = x;
  });
  return first;
}

// Each counted loop with a later forward-mode loop over the same carry and the same
// captures whose other operands (the carry's tangent, the tangent captures) all come
// before the counted loop. The forward-mode loop computes the counted loop's value on the
// way, so the walk may run it at the counted loop and keep its tangent until its turn;
// whether the two plans allow that is the evaluator's to check, at the run. A later
// forward-over-reverse node over the forward-mode loop's carry, carry tangent and captures
// sweeps the same pairs forward, so that run may keep its checkpoints for that node's
// group. Each node, and each group, has at most one partner. Sorted by the counted loop.
std::vector<TangentPartners> find_tangent_partners(const NodeList& nodes) {
  std::vector<TangentPartners> pairs;
  std::vector<NodeId> loops;  // the counted loops without a partner so far
  const auto region_of = [&](NodeId id) -> const RegionNode* {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    return region == nullptr ? nullptr : &*region->node;
  };
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const RegionNode* node = region_of(id);
    if (node == nullptr) continue;
    if (std::holds_alternative<region::Fori>(node->kind)) {
      loops.push_back(id);
      continue;
    }
    const auto* tangent = std::get_if<region::ForiJvp>(&node->kind);
    if (tangent == nullptr) continue;
    for (auto loop = loops.rbegin(); loop != loops.rend(); ++loop) {
      const RegionNode& candidate = *region_of(*loop);
      if (std::get<region::Fori>(candidate.kind).carry != tangent->carry || candidate.captures != node->captures) {
        continue;
      }
      bool before = tangent->carry_tangent < *loop;
      for (const CaptureBinding& binding : node->tangent_captures) before = before && binding.second < *loop;
      if (!before) continue;
      pairs.push_back({*loop, id, std::nullopt});
      loops.erase(std::next(loop).base());
      break;
    }
  }
  std::vector<NodeId> groups;  // the forward-over-reverse groups with a partner
  for (TangentPartners& pair : pairs) {
    const RegionNode& tangent = *region_of(pair.tangent);
    const region::ForiJvp& record = std::get<region::ForiJvp>(tangent.kind);
    for (NodeId id = pair.tangent + 1; id < nodes.size() && !pair.sweep; ++id) {
      const RegionNode* node = region_of(id);
      const auto* sweep = node == nullptr ? nullptr : std::get_if<region::ForiVjpJvp>(&node->kind);
      if (sweep == nullptr || sweep->carry != record.carry || sweep->carry_tangent != record.carry_tangent ||
          node->captures != tangent.captures || node->tangent_captures != tangent.tangent_captures ||
          std::ranges::find(groups, sweep->group) != groups.end()) {
        continue;
      }
      groups.push_back(sweep->group);
      pair.sweep = id;
    }
  }
  std::ranges::sort(pairs, {}, &TangentPartners::loop);
  return pairs;
}

// Each forward-over-reverse group of a counted loop with the partners its forward sweep
// may serve (see `SweepPartners`): the first later forward-mode loop over the group's
// carry, carry tangent and captures that no counted loop runs already; and the first later
// reverse-mode group over the group's carry and captures when no node from the group's
// first member to that group's first member, other than the group's members, reads a member
// of the group. At most one group waits at a time: a group whose first member lies before
// the end of an earlier group's wait gets no reverse partner. Whether the plans allow the
// sharing is the evaluator's to check, at the run. Each node and group has at most one
// partner. Sorted by the group's first member.
std::vector<SweepPartners> find_sweep_partners(const NodeList& nodes,
                                               const std::vector<TangentPartners>& pairs) {
  const auto region_of = [&](NodeId id) -> const RegionNode* {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    return region == nullptr ? nullptr : &*region->node;
  };
  // The forward-over-reverse and reverse-mode groups of counted loops in the order of their
  // first members, each with its members; `where` finds a group's entry by its id (the
  // reverse-mode groups' entries marked by a set top bit).
  std::vector<SweepPartners> sweeps;
  std::vector<std::vector<NodeId>> reverse_groups;
  std::unordered_map<NodeId, std::size_t> where;
  constexpr std::size_t kReverse = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const RegionNode* node = region_of(id);
    if (node == nullptr) continue;
    const bool sweep = std::holds_alternative<region::ForiVjpJvp>(node->kind);
    if (!sweep && !std::holds_alternative<region::ForiVjp>(node->kind)) continue;
    const auto [entry, made] =
        where.try_emplace(*node->group(), sweep ? sweeps.size() : kReverse | reverse_groups.size());
    if (made && sweep) {
      sweeps.push_back({*node->group(), {}, std::nullopt, std::nullopt});
    } else if (made) {
      reverse_groups.emplace_back();
    }
    if (entry->second & kReverse) {
      reverse_groups[entry->second & ~kReverse].push_back(id);
    } else {
      sweeps[entry->second].members.push_back(id);
    }
  }
  if (sweeps.empty()) return {};

  std::vector<NodeId> taken;  // forward-mode loops and reverse-mode groups with a partner
  for (const TangentPartners& pair : pairs) taken.push_back(pair.tangent);
  std::optional<NodeId> wait_ends;
  std::vector<SweepPartners> out;
  for (SweepPartners& sweep : sweeps) {
    const NodeId first = sweep.members.front();
    const RegionNode& group = *region_of(first);
    const region::ForiVjpJvp& record = std::get<region::ForiVjpJvp>(group.kind);
    for (NodeId id = first + 1; id < nodes.size() && !sweep.tangent; ++id) {
      const RegionNode* node = region_of(id);
      const auto* tangent = node == nullptr ? nullptr : std::get_if<region::ForiJvp>(&node->kind);
      if (tangent == nullptr || tangent->carry != record.carry ||
          tangent->carry_tangent != record.carry_tangent || node->captures != group.captures ||
          node->tangent_captures != group.tangent_captures || std::ranges::find(taken, id) != taken.end()) {
        continue;
      }
      taken.push_back(id);
      sweep.tangent = id;
    }
    if (!wait_ends || first > *wait_ends) {
      const NodeId last = sweep.members.back();
      for (const std::vector<NodeId>& list : reverse_groups) {
        const NodeId start = list.front();
        const RegionNode& node = *region_of(start);
        if (start <= last || std::get<region::ForiVjp>(node.kind).carry != record.carry ||
            node.captures != group.captures || std::ranges::find(taken, start) != taken.end()) {
          continue;
        }
        bool unread = true;
        for (NodeId id = first + 1; id <= start && unread; ++id) {
          if (std::ranges::find(sweep.members, id) != sweep.members.end()) continue;
          for_each_operand(nodes[id].op, [&](NodeId x) {
            unread = unread && std::ranges::find(sweep.members, x) == sweep.members.end();
          });
        }
        // A later group's wait would hold every node this one's holds.
        if (!unread) break;
        taken.push_back(start);
        sweep.reverse = start;
        wait_ends = start;
        break;
      }
    }
    if (sweep.tangent || sweep.reverse) out.push_back(std::move(sweep));
  }
  return out;
}

}  // namespace

const SweepPartners& WalkSchedule::sweep_partners(NodeId id) const {
  const auto found = std::ranges::lower_bound(sweep_partners_, id, {},
                                              [](const SweepPartners& p) { return p.members.front(); });
  MORVEX_ASSERT(found != sweep_partners_.end() && found->members.front() == id,
                "a forward-over-reverse group without its partners");
  return *found;
}

const TangentPartners& WalkSchedule::tangent_partners(NodeId id) const {
  const auto found = std::ranges::lower_bound(tangent_partners_, id, {}, &TangentPartners::loop);
  MORVEX_ASSERT(found != tangent_partners_.end() && found->loop == id, "a counted loop without its partner");
  return *found;
}

WalkSchedule WalkSchedule::build(const NodeList& nodes, std::optional<std::span<const NodeId>> outputs,
                                 const CpuFusionPlan* fusion) {
  const std::size_t n = nodes.size();
  WalkSchedule schedule;
  schedule.steps_.resize(n);
  schedule.tangent_partners_ = find_tangent_partners(nodes);
  for (const TangentPartners& pair : schedule.tangent_partners_) {
    schedule.steps_[pair.loop].runs_tangent_partner = true;
    schedule.steps_[pair.tangent].tangent_partner_ran = true;
  }
  schedule.sweep_partners_ = find_sweep_partners(nodes, schedule.tangent_partners_);
  for (const SweepPartners& sweep : schedule.sweep_partners_) {
    schedule.steps_[sweep.members.front()].shares_sweep = true;
    if (sweep.tangent) schedule.steps_[*sweep.tangent].tangent_partner_ran = true;
    if (sweep.reverse) {
      for (const NodeId member : sweep.members) schedule.steps_[member].may_wait = true;
      schedule.steps_[*sweep.reverse].finishes_sweep = true;
    }
  }
  std::optional<TensorForwardLastUses> state;
  if (outputs) state = TensorForwardLastUses::build(nodes, *outputs);
  const auto release = [&](NodeId x) {
    if (state->count_down(x)) schedule.releases_.push_back(x);
  };
  for (NodeId i = 0; i < n; ++i) {
    WalkStep& step = schedule.steps_[i];
    const FusionRoleKind role = fusion != nullptr ? fusion->role(i) : FusionRoleKind::Node;
    step.role = role;
    if (state) {
      if (role == FusionRoleKind::Root) {
        const FusionRole& assigned = fusion->roles[i];
        MORVEX_ASSERT(assigned.region < fusion->regions.size(),
                      "a fusion root names a region that does not exist");
        for (const NodeId x : fusion->regions[assigned.region].consumed) release(x);
        if (state->unread(i)) schedule.releases_.push_back(i);
      } else if (role == FusionRoleKind::Node) {
        const TensorNode& node = nodes[i];
        if (const std::optional<NodeId> first = first_operand(node)) {
          step.first_operand_dies = *first < n &&
                                    state->remaining_uses[*first] == readings_of(node, *first) &&
                                    !state->keep[*first];
        }
        for_each_operand(node.op, release);
        if (state->unread(i)) schedule.releases_.push_back(i);
        if (const std::optional<NodeId> group = grouped_region(node.op)) {
          step.ends_group = state->group_last_node.at(*group) == i;
        }
      }
    }
    MORVEX_ASSERT(schedule.releases_.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "a walk releases more values than its schedule can count");
    step.releases_end = static_cast<std::uint32_t>(schedule.releases_.size());
  }
  return schedule;
}

FusedWalks FusedWalks::build(const NodeList& nodes, std::span<const NodeId> outputs,
                             const CpuFusionPlan& fusion) {
  FusedWalks walks;
  walks.fused = std::make_shared<const WalkSchedule>(WalkSchedule::build(nodes, outputs, &fusion));
  walks.unfused = fusion.regions.empty()
                      ? walks.fused
                      : std::make_shared<const WalkSchedule>(WalkSchedule::build(nodes, outputs, nullptr));
  return walks;
}

PlanWalks PlanWalks::build(std::shared_ptr<const NodeList> nodes, std::shared_ptr<const CpuFusionPlan> fusion,
                           std::span<const NodeId> outputs) {
  MORVEX_ASSERT(nodes != nullptr && fusion != nullptr && !outputs.empty(),
                "walks of a plan without its parts");
  PlanWalks walks;
  walks.single = FusedWalks::build(*nodes, outputs.first(1), *fusion);
  bool one_output = true;
  for (const NodeId id : outputs) one_output = one_output && id == outputs.front();
  walks.many = one_output ? walks.single : FusedWalks::build(*nodes, outputs, *fusion);
  walks.nodes = std::move(nodes);
  walks.fusion = std::move(fusion);
  return walks;
}

}  // namespace morvex
