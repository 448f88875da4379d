#include "tensor_ir/plan/loop_partners.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "support/result.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex {

namespace {

const RegionNode* region_of(const NodeList& nodes, NodeId id) {
  const auto* region = std::get_if<ops::Region>(&nodes[id].op);
  return region == nullptr ? nullptr : &*region->node;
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
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const RegionNode* node = region_of(nodes, id);
    if (node == nullptr) continue;
    if (std::holds_alternative<region::Fori>(node->kind)) {
      loops.push_back(id);
      continue;
    }
    const auto* tangent = std::get_if<region::ForiJvp>(&node->kind);
    if (tangent == nullptr) continue;
    for (auto loop = loops.rbegin(); loop != loops.rend(); ++loop) {
      const RegionNode& candidate = *region_of(nodes, *loop);
      if (std::get<region::Fori>(candidate.kind).carry != tangent->carry ||
          candidate.captures != node->captures) {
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
    const RegionNode& tangent = *region_of(nodes, pair.tangent);
    const region::ForiJvp& record = std::get<region::ForiJvp>(tangent.kind);
    for (NodeId id = pair.tangent + 1; id < nodes.size() && !pair.sweep; ++id) {
      const RegionNode* node = region_of(nodes, id);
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

// The forward-over-reverse groups (`SweepPartners` without partners yet) and the reverse-mode
// groups (their members) of counted loops, each in the order of its first member.
struct LoopDerivativeGroups {
  std::vector<SweepPartners> sweeps;
  std::vector<std::vector<NodeId>> reverse;
};

LoopDerivativeGroups loop_derivative_groups(const NodeList& nodes) {
  LoopDerivativeGroups found;
  // A group's entry by its id, the reverse-mode groups' entries marked by a set top bit.
  std::unordered_map<NodeId, std::size_t> where;
  constexpr std::size_t kReverse = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const RegionNode* node = region_of(nodes, id);
    if (node == nullptr) continue;
    const bool sweep = std::holds_alternative<region::ForiVjpJvp>(node->kind);
    if (!sweep && !std::holds_alternative<region::ForiVjp>(node->kind)) continue;
    const auto [entry, made] =
        where.try_emplace(*node->group(), sweep ? found.sweeps.size() : kReverse | found.reverse.size());
    if (made && sweep) {
      found.sweeps.push_back({*node->group(), {}, std::nullopt, std::nullopt});
    } else if (made) {
      found.reverse.emplace_back();
    }
    if (entry->second & kReverse) {
      found.reverse[entry->second & ~kReverse].push_back(id);
    } else {
      found.sweeps[entry->second].members.push_back(id);
    }
  }
  return found;
}

// Whether no node after the first member of `sweep` up to `reverse_start`, other than the
// group's members, reads a member of the group.
bool members_unread_until(const NodeList& nodes, const SweepPartners& sweep, NodeId reverse_start) {
  bool unread = true;
  for (NodeId id = sweep.members.front() + 1; id <= reverse_start && unread; ++id) {
    if (std::ranges::find(sweep.members, id) != sweep.members.end()) continue;
    for_each_operand(nodes[id].op, [&](NodeId operand) {
      unread = unread && std::ranges::find(sweep.members, operand) == sweep.members.end();
    });
  }
  return unread;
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
  LoopDerivativeGroups groups = loop_derivative_groups(nodes);
  if (groups.sweeps.empty()) return {};
  std::vector<NodeId> taken;  // forward-mode loops and reverse-mode groups with a partner
  for (const TangentPartners& pair : pairs) taken.push_back(pair.tangent);
  std::optional<NodeId> wait_ends;
  std::vector<SweepPartners> out;
  for (SweepPartners& sweep : groups.sweeps) {
    const NodeId first = sweep.members.front();
    const RegionNode& group = *region_of(nodes, first);
    const region::ForiVjpJvp& record = std::get<region::ForiVjpJvp>(group.kind);
    for (NodeId id = first + 1; id < nodes.size() && !sweep.tangent; ++id) {
      const RegionNode* node = region_of(nodes, id);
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
      for (const std::vector<NodeId>& reverse : groups.reverse) {
        const NodeId start = reverse.front();
        const RegionNode& node = *region_of(nodes, start);
        if (start <= sweep.members.back() || std::get<region::ForiVjp>(node.kind).carry != record.carry ||
            node.captures != group.captures || std::ranges::find(taken, start) != taken.end()) {
          continue;
        }
        // A later group's wait would hold every node this one's holds.
        if (!members_unread_until(nodes, sweep, start)) break;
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

// The members of the group whose first member is `first`, in node order.
std::vector<NodeId> group_members(const NodeList& nodes, NodeId first) {
  const RegionNode& head = *region_of(nodes, first);
  std::vector<NodeId> members;
  for (NodeId id = first; id < nodes.size(); ++id) {
    const RegionNode* node = region_of(nodes, id);
    if (node != nullptr && node->kind.index() == head.kind.index() && node->group() == head.group()) {
      members.push_back(id);
    }
  }
  return members;
}

std::uint32_t position(std::size_t index) {
  MORVEX_ASSERT(index <= std::numeric_limits<std::uint32_t>::max(), "more partner records than a step can count");
  return static_cast<std::uint32_t>(index);
}

}  // namespace

LoopPartners LoopPartners::find(const NodeList& nodes, const std::function<bool(NodeId)>& released) {
  LoopPartners found;
  found.tangent_partners = find_tangent_partners(nodes);
  found.sweep_partners = find_sweep_partners(nodes, found.tangent_partners);
  for (std::size_t k = 0; k < found.tangent_partners.size(); ++k) {
    const TangentPartners& pair = found.tangent_partners[k];
    found.steps.push_back(
        {PartnerRun::LoopWithTangent, pair.loop, {pair.loop, pair.tangent}, position(k)});
  }
  for (std::size_t k = 0; k < found.sweep_partners.size(); ++k) {
    const SweepPartners& sweep = found.sweep_partners[k];
    PartnerStep forward{PartnerRun::SweepForward, sweep.members.front(), {}, position(k)};
    if (!sweep.reverse) forward.members = sweep.members;
    if (sweep.tangent) forward.members.push_back(*sweep.tangent);
    std::ranges::sort(forward.members);
    found.steps.push_back(std::move(forward));
    if (!sweep.reverse) continue;
    PartnerStep reverse{PartnerRun::SweepReverse, *sweep.reverse, {}, position(k)};
    for (const NodeId member : sweep.members) {
      if (!released(member)) reverse.members.push_back(member);
    }
    const std::vector<NodeId> partner = group_members(nodes, *sweep.reverse);
    reverse.members.insert(reverse.members.end(), partner.begin(), partner.end());
    found.steps.push_back(std::move(reverse));
  }
  std::ranges::sort(found.steps, {}, &PartnerStep::at);
  return found;
}

const TangentPartners& LoopPartners::tangent_partners_of(const PartnerStep& step) const {
  MORVEX_ASSERT(step.run == PartnerRun::LoopWithTangent && step.partners < tangent_partners.size(),
                "a partner step without its counted loop's partners");
  return tangent_partners[step.partners];
}

const SweepPartners& LoopPartners::sweep_partners_of(const PartnerStep& step) const {
  MORVEX_ASSERT(step.run != PartnerRun::LoopWithTangent && step.partners < sweep_partners.size(),
                "a partner step without its forward-over-reverse group's partners");
  return sweep_partners[step.partners];
}

}  // namespace morvex
