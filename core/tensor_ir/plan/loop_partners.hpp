// Loop partners: loop nodes of one node list that a single run may serve, and the walk
// steps that run them.
//
// Forward mode and reverse mode over a counted loop's gradient leave several nodes of the
// same loop (the same body, carry and captures) in one graph: the loop itself, its
// forward-mode loop, a forward-over-reverse group and a reverse-mode group. Their runs step
// through the same carries, so one run can give several of them their values; such nodes
// are partners (a group, as everywhere else, is the nodes of one multi-result operation,
// and a partner may be a whole group). The plan compiler finds the partners before any
// value exists and emits one `PartnerStep` for each phase of their shared run, at the
// position where every input of that phase exists, naming the member nodes whose values it
// makes.
//
// The CPU evaluator runs each step just before the own turn of the node at its position and
// files every member's value for that member's turn; at its turn a member takes what was
// filed instead of computing it. Whether the plans allow the shared run is checked at the
// run (`eval/partner_runner.hpp`); a member whose value the step did not make runs alone at
// its own turn, so every node gets the bits and meets the failure it meets when nothing is
// shared. The records hold node ids only. The device interpreter does not read them: it
// runs each loop node, or each group, on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tensor_ir/graph/graph.hpp"

namespace morvex {

// A counted loop, its forward-mode loop (a later node over the same carry and captures),
// and possibly a later forward-over-reverse node of the same loop over the same carry,
// carry tangent and captures, whose forward sweep steps through the same (carry, tangent)
// pairs as the forward-mode loop.
struct TangentPartners {
  NodeId loop = 0;
  NodeId tangent = 0;
  std::optional<NodeId> sweep;
};

// A forward-over-reverse group of a counted loop (its members, first first) and the later
// nodes its forward sweep over (carry, tangent) pairs may serve: a forward-mode loop over the
// group's carry, carry tangent and captures, whose tangent is the sweep's last pair, and a
// reverse-mode group over the group's carry and captures, whose reverse sweep visits the
// carries of the group's own, step for step. With a reverse partner, the group's reverse
// sweep waits for that partner's first member, so nothing between the group's first member
// and that one may read a member of the group.
struct SweepPartners {
  NodeId group = 0;
  std::vector<NodeId> members;
  std::optional<NodeId> tangent;
  // The first member of the reverse-mode group.
  std::optional<NodeId> reverse;
};

// What the run of a partner step shares, and so which partner record it serves.
enum class PartnerRun : std::uint8_t {
  // `TangentPartners`, at the counted loop: one forward-mode run gives the counted loop its
  // value and the forward-mode loop its tangent (the members), and keeps the checkpoints of
  // its pairs for the forward-over-reverse partner's group, whose forward sweep they are.
  LoopWithTangent,
  // `SweepPartners`, at the group's first member: the group's forward sweep, whose last pair
  // gives the forward-mode partner its tangent; then, without a reverse partner, the group's
  // reverse sweep (the members: that partner and the group's members). With a reverse
  // partner the group waits for it, and the walk owes the group's members their values.
  SweepForward,
  // `SweepPartners` with a reverse partner, at that partner's first member: the waiting
  // group's reverse sweep, the partner's reverse steps riding along on its carries (the
  // members: the group's members the walk still holds, then the partner's members).
  SweepReverse,
};

struct PartnerStep {
  PartnerRun run = PartnerRun::LoopWithTangent;
  // The node before whose own turn the step runs.
  NodeId at = 0;
  // The nodes whose values the run makes, in node order. Those from `at` on take their
  // value at their own turn (a member of a grouped operation its part of the group's
  // result); those before `at` are members of a waiting group, whose turn has passed
  // without a value, and get it from the step itself.
  std::vector<NodeId> members;
  // The position of the step's partner record in `LoopPartners::tangent_partners`
  // (`LoopWithTangent`) or `LoopPartners::sweep_partners` (the sweep runs).
  std::uint32_t partners = 0;
};

// The partners of a node list and the steps of their shared runs.
struct LoopPartners {
  // Sorted by the counted loop.
  std::vector<TangentPartners> tangent_partners;
  // Sorted by the group's first member.
  std::vector<SweepPartners> sweep_partners;
  // Sorted by `at`; at most one step per node.
  std::vector<PartnerStep> steps;

  // The partners of `nodes`. `released(id)`: whether the walk lets go of node `id`'s value at
  // its own turn (nobody reads it and nobody asked for it), which a waiting group's member
  // then never gets.
  static LoopPartners find(const NodeList& nodes, const std::function<bool(NodeId)>& released);

  const TangentPartners& tangent_partners_of(const PartnerStep& step) const;
  const SweepPartners& sweep_partners_of(const PartnerStep& step) const;
};

}  // namespace morvex
