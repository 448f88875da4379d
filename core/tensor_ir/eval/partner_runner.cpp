// Partner steps on the CPU: one case per kind of shared run, and the waiting group's
// place in the failure order.
#include "partner_runner.hpp"

#include <algorithm>
#include <utility>

#include "tensor_ir/autodiff/loops/body_plans.hpp"

namespace morvex::eval_detail {

namespace {

const RegionNode& region_at(const NodeList& nodes, NodeId id) {
  return *std::get<ops::Region>(nodes[id].op).node;
}

template <class Kind>
const Kind& kind_at(const NodeList& nodes, NodeId id) {
  return std::get<Kind>(region_at(nodes, id).kind);
}

// Whether the forward-mode loop `tangent` computes the final carry of `loop` on the way:
// the same bounds, carry and index names and captures, and a forward-mode body plan whose
// value output is the body's computation. Builds that plan (as the forward-mode run would).
bool computes_loop_value(const TensorForiExecutionPlan& loop, const TensorForiExecutionPlan& tangent) {
  if (loop.lower != tangent.lower || loop.upper != tangent.upper || loop.carry_name != tangent.carry_name ||
      loop.index_name != tangent.index_name || loop.external_captures != tangent.external_captures ||
      loop.body.captures != tangent.body.captures) {
    return false;
  }
  const Result<TensorRegionJvpPlan>& forward = autodiff::forward_jvp_plan(tangent);
  if (!forward || forward->plan.output_node_ids.size() < 2) return false;
  const TensorExecutionPlan& body = loop.body.plan;
  return same_computation(*body.nodes, body.output_node_id, *forward->plan.nodes,
                          forward->plan.output_node_ids[0]);
}

// Whether the forward-over-reverse loop `sweep` steps through the pairs of the forward-mode
// loop `tangent`: the same bounds, names and captures, and the same body derivative plans.
bool sweeps_like(const TensorForiExecutionPlan& sweep, const TensorForiExecutionPlan& tangent) {
  return sweep.derivatives == tangent.derivatives && sweep.lower == tangent.lower &&
         sweep.upper == tangent.upper && sweep.carry_name == tangent.carry_name &&
         sweep.index_name == tangent.index_name && sweep.external_captures == tangent.external_captures;
}

// The counted loop of `partners` and its forward-mode loop (whose operands all precede the
// counted loop in `values`) in one run: the forward-mode loop's final pair, whose carry is
// the counted loop's value when the plans allow the run. With the forward-over-reverse
// partner, the run keeps the checkpoints that node's group's forward sweep would keep, and
// they wait in the caches for its group. Nothing when the loops cannot run together, when
// the range is empty, or when the run fails.
std::optional<std::pair<DynamicTensor, DynamicTensor>> loop_with_tangent(const NodeList& nodes,
                                                                         const TangentPartners& partners,
                                                                         Values values,
                                                                         RegionGroupCaches& caches) {
  const RegionNode& tangent_node = region_at(nodes, partners.tangent);
  const region::ForiJvp& tangent = std::get<region::ForiJvp>(tangent_node.kind);
  const TensorForiExecutionPlan& loop_plan = held(kind_at<region::Fori>(nodes, partners.loop).loop_plan);
  const TensorForiExecutionPlan& tangent_plan = held(tangent.loop_plan);
  if (loop_plan.lower == loop_plan.upper || !computes_loop_value(loop_plan, tangent_plan))
    return std::nullopt;
  const region::ForiVjpJvp* sweep = nullptr;
  if (partners.sweep) {
    sweep = &kind_at<region::ForiVjpJvp>(nodes, *partners.sweep);
    if (!sweeps_like(held(sweep->plan).loop_plan, tangent_plan)) sweep = nullptr;
  }
  // The forward-mode node's own reads and run (`evaluate_region`), here at the counted loop.
  const auto run = [&]() -> Result<ForiJvpSweep> {
    const TensorInputs inputs =
        MORVEX_TRY(regions::tensor_forward_capture_values(tangent_node.captures, values));
    const TensorInputs input_tangents =
        MORVEX_TRY(regions::tensor_forward_capture_values(tangent_node.tangent_captures, values));
    DynamicTensor carry = *MORVEX_TRY(operand(values, tangent.carry));
    DynamicTensor carry_tangent = *MORVEX_TRY(operand(values, tangent.carry_tangent));
    if (sweep != nullptr) {
      return jvp_keeping_checkpoints(tangent_plan, std::move(carry), std::move(carry_tangent), inputs,
                                     input_tangents);
    }
    return ForiJvpSweep{
        MORVEX_TRY(jvp(tangent_plan, std::move(carry), std::move(carry_tangent), inputs, input_tangents)),
        std::nullopt};
  };
  Result<ForiJvpSweep> ran = run();
  if (!ran) return std::nullopt;
  if (sweep != nullptr && ran->checkpoints) {
    caches.maps().fori_vjp_jvp_sweeps.insert_or_assign(sweep->group, std::move(*ran->checkpoints));
  }
  return std::move(ran->last);
}

// The waiting run's reverse sweep, with `visits` on its carries, and the value of each member
// of its group in member order, handed to `take(member, value)`.
template <class Take>
Result<void> finish_waiting(const NodeList& nodes, WaitingSweep waiting, ForiReverseVisits* visits,
                            Take&& take) {
  const region::ForiVjpJvp& group = kind_at<region::ForiVjpJvp>(nodes, waiting.partners->members.front());
  const std::vector<std::string> wanted = wanted_gradients(nodes, group);
  const TensorForiVjpJvpEvaluation evaluation =
      MORVEX_TRY(jvp(held(group.plan), std::move(waiting.carry), std::move(waiting.carry_tangent),
                     std::move(waiting.cotangent), std::move(waiting.cotangent_tangent), waiting.captures,
                     waiting.capture_tangents, std::move(waiting.checkpoints), visits, &wanted));
  for (const NodeId member : waiting.partners->members) {
    DynamicTensor value =
        MORVEX_TRY(group_member_value(kind_at<region::ForiVjpJvp>(nodes, member), evaluation));
    convert_for_store(value, nodes[member]);
    take(member, std::move(value));
  }
  return {};
}

}  // namespace

Result<void> PartnerRunner::run(const PartnerStep& step, ValueTable& values, RegionGroupCaches& caches) {
  switch (step.run) {
    case PartnerRun::LoopWithTangent: return run_loop_with_tangent(step, values, caches);
    case PartnerRun::SweepForward: return start_sweep(step, values, caches);
    case PartnerRun::SweepReverse: return finish_sweep(step, values, caches);
  }
  MORVEX_UNREACHABLE("a partner step outside its kinds");
}

bool PartnerRunner::owes(NodeId id) const {
  return waiting_ && std::ranges::binary_search(waiting_->partners->members, id);
}

// Both values, or nothing: each loop then runs alone at its turn, the forward-mode loop
// meeting its own failure there.
Result<void> PartnerRunner::run_loop_with_tangent(const PartnerStep& step, ValueTable& values,
                                                    RegionGroupCaches& caches) {
  const TangentPartners& partners = groups_.tangent_partners_of(step);
  const TensorNode& loop = nodes_[partners.loop];
  std::optional<std::pair<DynamicTensor, DynamicTensor>> both = allocating(loop.shape, loop.dtype, [&] {
    return loop_with_tangent(nodes_, partners, Values(values.data(), step.at), caches);
  });
  if (both) {
    values[partners.loop] = std::move(both->first);
    values[partners.tangent] = std::move(both->second);
  }
  return {};
}

// The group's forward sweep, run once for it and its partners when the plans allow (the same
// loop, bounds, names, captures and body derivative plans, a trip count that keeps
// checkpoints, and for the reverse partner a forward-mode plan whose value output is its
// body's computation). The forward-mode partner's tangent is the sweep's last pair. With the
// reverse partner the group then waits for that partner's step; without it, the group's
// reverse sweep runs now and its result waits in the caches for its members, its failure
// returned here. Nothing is kept when the sweep cannot be shared or fails: the group then
// runs alone and meets its own failure.
Result<void> PartnerRunner::start_sweep(const PartnerStep& step, ValueTable& values,
                                          RegionGroupCaches& caches) {
  const SweepPartners& partners = groups_.sweep_partners_of(step);
  const RegionNode& node = region_at(nodes_, partners.members.front());
  const region::ForiVjpJvp& group = std::get<region::ForiVjpJvp>(node.kind);
  const TensorForiVjpJvpExecutionPlan& plan = held(group.plan);
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  if (!TensorPairCheckpoints::block_size(loop.upper - loop.lower)) return {};
  // A counted loop's run may have made the sweep already (`LoopWithTangent`), without
  // keeping its last pair.
  std::optional<TensorPairCheckpoints> made = caches.take_fori_vjp_jvp_sweep(group.group);
  const auto alone = [&]() -> Result<void> {
    if (made) caches.maps().fori_vjp_jvp_sweeps.insert_or_assign(group.group, std::move(*made));
    return {};
  };
  const bool tangent = !made && partners.tangent &&
                       sweeps_like(loop, held(kind_at<region::ForiJvp>(nodes_, *partners.tangent).loop_plan));
  bool reverse = false;
  if (partners.reverse) {
    const TensorForiExecutionPlan& reverse_plan =
        held(kind_at<region::ForiVjp>(nodes_, *partners.reverse).loop_plan);
    reverse = sweeps_like(loop, reverse_plan) && computes_loop_value(reverse_plan, loop);
  }
  if (!tangent && !reverse) return alone();
  // The group's own reads (`evaluate_region`).
  const Values before(values.data(), step.at);
  const auto read = [&](NodeId id) -> Result<DynamicTensor> { return *MORVEX_TRY(operand(before, id)); };
  Result<TensorInputs> captures = regions::tensor_forward_capture_values(node.captures, before);
  Result<TensorInputs> tangents = regions::tensor_forward_capture_values(node.tangent_captures, before);
  Result<DynamicTensor> carry = read(group.carry), carry_tangent = read(group.carry_tangent),
                        cotangent = read(group.output_cotangent),
                        cotangent_tangent = read(group.output_cotangent_tangent);
  if (!captures || !tangents || !carry || !carry_tangent || !cotangent || !cotangent_tangent) return alone();
  if (!made) {
    Result<ForiJvpSweep> ran = jvp_keeping_checkpoints(loop, *carry, *carry_tangent, *captures, *tangents);
    if (!ran || !ran->checkpoints) return {};
    if (tangent) values[*partners.tangent] = std::move(ran->last.second);
    made = std::move(ran->checkpoints);
  }
  if (reverse) {
    waiting_ = WaitingSweep{&partners,
                            std::move(*captures),
                            std::move(*tangents),
                            std::move(*carry),
                            std::move(*carry_tangent),
                            std::move(*cotangent),
                            std::move(*cotangent_tangent),
                            std::move(*made)};
    return {};
  }
  const std::vector<std::string> wanted = wanted_gradients(nodes_, group);
  caches.maps().fori_vjp_jvp.insert_or_assign(
      group.group, MORVEX_TRY(jvp(plan, std::move(*carry), std::move(*carry_tangent), std::move(*cotangent),
                                  std::move(*cotangent_tangent), *captures, *tangents, std::move(made), nullptr,
                                  &wanted)));
  return {};
}

// The waiting group's reverse sweep, in which the reverse partner's reverse steps visit the
// same carries (`ForiReverseVisits`): the group's members the walk still holds get their
// values, the partner's result waits in the caches for its members. The group's failure is
// returned; the partner's makes it run alone at its turn.
Result<void> PartnerRunner::finish_sweep(const PartnerStep& step, ValueTable& values,
                                           RegionGroupCaches& caches) {
  std::optional<WaitingSweep> waiting = std::exchange(waiting_, std::nullopt);
  if (!waiting) return {};
  MORVEX_ASSERT(waiting->partners == &groups_.sweep_partners_of(step),
                "a waiting group finished by another step");
  const RegionNode& node = region_at(nodes_, step.at);
  const region::ForiVjp& partner = std::get<region::ForiVjp>(node.kind);
  // The partner's own reads (`evaluate_region`); when they or its checks fail, it runs alone.
  const Values before(values.data(), step.at);
  std::optional<ForiReverseVisits> visits;
  const Result<TensorInputs> captures = regions::tensor_forward_capture_values(node.captures, before);
  const Result<const DynamicTensor*> carry = operand(before, partner.carry);
  const Result<const DynamicTensor*> cotangent = operand(before, partner.output_cotangent);
  if (captures && carry && cotangent) {
    visits = ForiReverseVisits::make(held(partner.loop_plan), **carry, *captures, **cotangent);
  }
  MORVEX_TRY(finish_waiting(nodes_, std::move(*waiting), visits ? &*visits : nullptr,
                            [&](NodeId member, DynamicTensor value) {
                              if (std::ranges::binary_search(step.members, member))
                                values[member] = std::move(value);
                            }));
  if (visits) {
    if (std::optional<TensorForiVjpEvaluation> gradients = visits->take()) {
      caches.maps().fori_vjp.insert_or_assign(partner.group, std::move(*gradients));
    }
  }
  return {};
}

Result<void> PartnerRunner::settle() {
  std::optional<WaitingSweep> waiting = std::exchange(waiting_, std::nullopt);
  if (!waiting) return {};
  return finish_waiting(nodes_, std::move(*waiting), nullptr, [](NodeId, DynamicTensor) {});
}

}  // namespace morvex::eval_detail
