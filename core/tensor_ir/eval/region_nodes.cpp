// Region nodes on the CPU: one case per region kind, in kind order.
#include "tensor_ir/eval/region_nodes.hpp"

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"

namespace morvex::eval_detail {

namespace {

// The gradient `target` names in a reverse-mode result.
Result<DynamicTensor> vjp_gradient(std::string_view kind, const LoopGradientTarget& target,
                                   const LoopVjpEvaluation& group) {
  if (!target.external) return group.carry_cotangent;
  const auto gradient = group.external_gradients.find(*target.external);
  if (gradient == group.external_gradients.end()) {
    return fail(format("{} has no gradient for {}", kind, quoted_name(*target.external)));
  }
  return gradient->second;
}

// The gradient tangent `target` names in a forward-over-reverse result, where the carry's
// is filed under the loop's carry name.
Result<DynamicTensor> vjp_jvp_gradient(std::string_view kind, const LoopGradientTarget& target,
                                       const std::string& carry_name, const TensorInputs& group) {
  const std::string& name = target.external ? *target.external : carry_name;
  const auto tangent = group.find(name);
  if (tangent == group.end()) return fail(format("{} has no gradient for {}", kind, quoted_name(name)));
  return tangent->second;
}

// The node's part of its group's result, running the group first when no earlier node of
// the group has.
template <class Record, class Evaluation, class Run>
Result<DynamicTensor> grouped(const Record& node, std::unordered_map<NodeId, Evaluation>& cache, Run&& run) {
  auto entry = cache.find(node.group);
  if (entry == cache.end()) {
    Evaluation evaluation = MORVEX_TRY(run());
    entry = cache.emplace(node.group, std::move(evaluation)).first;
  }
  return group_member_value(node, entry->second);
}

}  // namespace

RegionGroupCaches::Maps& RegionGroupCaches::maps() {
  if (!maps_) maps_ = std::make_unique<Maps>();
  return *maps_;
}

std::optional<DynamicTensor> RegionGroupCaches::take_fori_tangent(NodeId id) {
  if (!maps_) return std::nullopt;
  auto kept = maps_->fori_tangents.extract(id);
  if (kept.empty()) return std::nullopt;
  return std::optional<DynamicTensor>(std::move(kept.mapped()));
}

std::optional<TensorPairCheckpoints> RegionGroupCaches::take_fori_vjp_jvp_sweep(NodeId group) {
  if (!maps_) return std::nullopt;
  auto kept = maps_->fori_vjp_jvp_sweeps.extract(group);
  if (kept.empty()) return std::nullopt;
  return std::optional<TensorPairCheckpoints>(std::move(kept.mapped()));
}

void RegionGroupCaches::release(NodeId group) {
  if (!maps_) return;
  maps_->fori_vjp.erase(group);
  maps_->fori_vjp_jvp.erase(group);
  maps_->scan.erase(group);
  maps_->scan_vjp.erase(group);
  maps_->scan_vjp_jvp.erase(group);
  maps_->fori_vjp_jvp_sweeps.erase(group);
}

Result<DynamicTensor> group_member_value(const region::ForiVjp& node, const TensorForiVjpEvaluation& group) {
  return vjp_gradient("fori VJP", node.target, group);
}

Result<DynamicTensor> group_member_value(const region::ForiVjpJvp& node,
                                         const TensorForiVjpJvpEvaluation& group) {
  return vjp_jvp_gradient("fori VJP JVP", node.target, held(node.plan).loop_plan.carry_name, group);
}

Result<DynamicTensor> group_member_value(const region::Scan& node, const TensorScanEvaluation& group) {
  switch (node.target) {
    case TensorScanTarget::Carry: return group.carry;
    case TensorScanTarget::Outputs: return group.outputs;
  }
  MORVEX_UNREACHABLE("a scan target outside its kinds");
}

Result<DynamicTensor> group_member_value(const region::ScanVjp& node, const TensorScanVjpEvaluation& group) {
  return vjp_gradient("scan VJP", node.target, group);
}

Result<DynamicTensor> group_member_value(const region::ScanVjpJvp& node,
                                         const TensorScanVjpJvpEvaluation& group) {
  return vjp_jvp_gradient("Scan VJP JVP", node.target, held(node.plan).scan_plan.carry_name, group);
}

Result<DynamicTensor> evaluate_region(const RegionNode& node, Values values, RegionGroupCaches& caches) {
  using R = Result<DynamicTensor>;
  // The capture maps come first whenever a plan runs; operands are read after them, in
  // field order, as copies sharing storage.
  const auto captures = [&] { return regions::tensor_forward_capture_values(node.captures, values); };
  const auto tangents = [&] { return regions::tensor_forward_capture_values(node.tangent_captures, values); };
  const auto read = [&](NodeId id) -> R { return *MORVEX_TRY(operand(values, id)); };
  return std::visit(
      Overloaded{
          [&](const region::Cond& r) -> R {
            // The predicate decides before any capture is looked at.
            const bool holds = MORVEX_TRY(tensor_scalar_predicate(*MORVEX_TRY(operand(values, r.predicate))));
            const TensorInputs inputs = MORVEX_TRY(captures());
            const TensorCondExecutionPlan& branches = held(r.branches);
            return execute_cpu(holds ? branches.on_true.plan : branches.on_false.plan, inputs);
          },
          [&](const region::While& r) -> R {
            const TensorInputs inputs = MORVEX_TRY(captures());
            return morvex::evaluate(held(r.loop_plan), MORVEX_TRY(read(r.carry)), inputs);
          },
          [&](const region::Fori& r) -> R {
            const TensorInputs inputs = MORVEX_TRY(captures());
            return morvex::evaluate(held(r.loop_plan), MORVEX_TRY(read(r.carry)), inputs);
          },
          [&](const region::ForiJvp& r) -> R {
            const TensorInputs inputs = MORVEX_TRY(captures());
            const TensorInputs input_tangents = MORVEX_TRY(tangents());
            DynamicTensor carry = MORVEX_TRY(read(r.carry));
            DynamicTensor carry_tangent = MORVEX_TRY(read(r.carry_tangent));
            // The node stands for the tangent; the final carry is dropped.
            return MORVEX_TRY(jvp(held(r.loop_plan), std::move(carry), std::move(carry_tangent), inputs,
                                  input_tangents))
                .second;
          },
          [&](const region::ForiVjp& r) -> R {
            return grouped(r, caches.maps().fori_vjp, [&]() -> Result<TensorForiVjpEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              DynamicTensor carry = MORVEX_TRY(read(r.carry));
              DynamicTensor cotangent = MORVEX_TRY(read(r.output_cotangent));
              // The node stands for gradients; the final carry is dropped.
              return MORVEX_TRY(
                         value_and_vjp(held(r.loop_plan), std::move(carry), inputs, std::move(cotangent)))
                  .gradients;
            });
          },
          [&](const region::ForiVjpJvp& r) -> R {
            return grouped(r, caches.maps().fori_vjp_jvp, [&]() -> Result<TensorForiVjpJvpEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              const TensorInputs input_tangents = MORVEX_TRY(tangents());
              DynamicTensor carry = MORVEX_TRY(read(r.carry));
              DynamicTensor carry_tangent = MORVEX_TRY(read(r.carry_tangent));
              DynamicTensor cotangent = MORVEX_TRY(read(r.output_cotangent));
              DynamicTensor cotangent_tangent = MORVEX_TRY(read(r.output_cotangent_tangent));
              return jvp(held(r.plan), std::move(carry), std::move(carry_tangent), std::move(cotangent),
                         std::move(cotangent_tangent), inputs, input_tangents,
                         caches.take_fori_vjp_jvp_sweep(r.group));
            });
          },
          [&](const region::Scan& r) -> R {
            return grouped(r, caches.maps().scan, [&]() -> Result<TensorScanEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              return morvex::evaluate(held(r.scan_plan), MORVEX_TRY(read(r.carry)), inputs);
            });
          },
          [&](const region::ScanVjp& r) -> R {
            return grouped(r, caches.maps().scan_vjp, [&]() -> Result<TensorScanVjpEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              DynamicTensor carry = MORVEX_TRY(read(r.carry));
              DynamicTensor final_carry_cotangent = MORVEX_TRY(read(r.final_carry_cotangent));
              DynamicTensor output_cotangent = MORVEX_TRY(read(r.output_cotangent));
              return vjp(held(r.scan_plan), std::move(carry), inputs, std::move(final_carry_cotangent),
                         std::move(output_cotangent));
            });
          },
          [&](const region::ScanVjpJvp& r) -> R {
            return grouped(r, caches.maps().scan_vjp_jvp, [&]() -> Result<TensorScanVjpJvpEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              const TensorInputs input_tangents = MORVEX_TRY(tangents());
              DynamicTensor carry = MORVEX_TRY(read(r.carry));
              DynamicTensor carry_tangent = MORVEX_TRY(read(r.carry_tangent));
              DynamicTensor final_carry_cotangent = MORVEX_TRY(read(r.final_carry_cotangent));
              DynamicTensor final_carry_cotangent_tangent = MORVEX_TRY(read(r.final_carry_cotangent_tangent));
              DynamicTensor output_cotangent = MORVEX_TRY(read(r.output_cotangent));
              DynamicTensor output_cotangent_tangent = MORVEX_TRY(read(r.output_cotangent_tangent));
              return jvp(held(r.plan), std::move(carry), std::move(carry_tangent), inputs, input_tangents,
                         std::move(final_carry_cotangent), std::move(final_carry_cotangent_tangent),
                         std::move(output_cotangent), std::move(output_cotangent_tangent));
            });
          },
      },
      node.kind);
}

}  // namespace morvex::eval_detail

namespace morvex::eval_detail {

namespace {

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
  return same_computation(*body.nodes, body.output_node_id, *forward->plan.nodes, forward->plan.output_node_ids[0]);
}

}  // namespace

// Whether the forward-over-reverse loop `sweep` steps through the pairs of the forward-mode
// loop `tangent`: the same bounds, names and captures, and the same body derivative plans.
bool sweeps_like(const TensorForiExecutionPlan& sweep, const TensorForiExecutionPlan& tangent) {
  return sweep.derivatives == tangent.derivatives && sweep.lower == tangent.lower &&
         sweep.upper == tangent.upper && sweep.carry_name == tangent.carry_name &&
         sweep.index_name == tangent.index_name && sweep.external_captures == tangent.external_captures;
}

namespace {

const RegionNode& region_at(const NodeList& nodes, NodeId id) {
  return *std::get<ops::Region>(nodes[id].op).node;
}

// The waiting run's reverse sweep, with `visits` on its carries, and the value of each member
// of its group in member order, handed to `take(member, value)`.
template <class Take>
Result<void> finish_waiting(const NodeList& nodes, WaitingSweep waiting, ForiReverseVisits* visits,
                            Take&& take) {
  const region::ForiVjpJvp& r =
      std::get<region::ForiVjpJvp>(region_at(nodes, waiting.partners->members.front()).kind);
  const TensorForiVjpJvpEvaluation evaluation =
      MORVEX_TRY(jvp(held(r.plan), std::move(waiting.carry), std::move(waiting.carry_tangent),
                     std::move(waiting.cotangent), std::move(waiting.cotangent_tangent), waiting.captures,
                     waiting.capture_tangents, std::move(waiting.checkpoints), visits));
  for (const NodeId member : waiting.partners->members) {
    const region::ForiVjpJvp& record = std::get<region::ForiVjpJvp>(region_at(nodes, member).kind);
    DynamicTensor value = MORVEX_TRY(group_member_value(record, evaluation));
    convert_for_store(value, nodes[member]);
    take(member, std::move(value));
  }
  return {};
}

}  // namespace

Result<bool> start_fori_sweep(const NodeList& nodes, const SweepPartners& partners, Values values,
                              RegionGroupCaches& caches) {
  const RegionNode& node = region_at(nodes, partners.members.front());
  const region::ForiVjpJvp& r = std::get<region::ForiVjpJvp>(node.kind);
  const TensorForiVjpJvpExecutionPlan& plan = held(r.plan);
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  if (!TensorPairCheckpoints::block_size(loop.upper - loop.lower)) return false;
  // A counted loop's run may have made the sweep already (`evaluate_fori_with_tangent`),
  // without keeping its last pair.
  std::optional<TensorPairCheckpoints> made = caches.take_fori_vjp_jvp_sweep(r.group);
  const auto alone = [&] {
    if (made) caches.maps().fori_vjp_jvp_sweeps.insert_or_assign(r.group, std::move(*made));
    return false;
  };
  const bool tangent =
      !made && partners.tangent &&
      sweeps_like(loop, held(std::get<region::ForiJvp>(region_at(nodes, *partners.tangent).kind).loop_plan));
  bool reverse = false;
  if (partners.reverse) {
    const TensorForiExecutionPlan& reverse_plan =
        held(std::get<region::ForiVjp>(region_at(nodes, *partners.reverse).kind).loop_plan);
    reverse = sweeps_like(loop, reverse_plan) && computes_loop_value(reverse_plan, loop);
  }
  if (!tangent && !reverse) return alone();
  // The group's own reads (`evaluate_region`).
  const auto read = [&](NodeId id) -> Result<DynamicTensor> { return *MORVEX_TRY(operand(values, id)); };
  Result<TensorInputs> captures = regions::tensor_forward_capture_values(node.captures, values);
  Result<TensorInputs> tangents = regions::tensor_forward_capture_values(node.tangent_captures, values);
  Result<DynamicTensor> carry = read(r.carry), carry_tangent = read(r.carry_tangent),
                        cotangent = read(r.output_cotangent),
                        cotangent_tangent = read(r.output_cotangent_tangent);
  if (!captures || !tangents || !carry || !carry_tangent || !cotangent || !cotangent_tangent) return alone();
  if (!made) {
    Result<ForiJvpSweep> ran = jvp_keeping_checkpoints(loop, *carry, *carry_tangent, *captures, *tangents);
    if (!ran || !ran->checkpoints) return false;
    if (tangent) caches.maps().fori_tangents.insert_or_assign(*partners.tangent, std::move(ran->last.second));
    made = std::move(ran->checkpoints);
  }
  if (reverse) {
    caches.waiting = WaitingSweep{&partners,
                                  std::move(*captures),
                                  std::move(*tangents),
                                  std::move(*carry),
                                  std::move(*carry_tangent),
                                  std::move(*cotangent),
                                  std::move(*cotangent_tangent),
                                  std::move(*made)};
    return true;
  }
  caches.maps().fori_vjp_jvp.insert_or_assign(
      r.group, MORVEX_TRY(jvp(plan, std::move(*carry), std::move(*carry_tangent), std::move(*cotangent),
                              std::move(*cotangent_tangent), *captures, *tangents, std::move(made))));
  return false;
}

Result<void> finish_fori_sweep(const NodeList& nodes, ValueTable& values, NodeId id,
                               const std::function<bool(NodeId)>& released, RegionGroupCaches& caches) {
  std::optional<WaitingSweep> waiting = std::exchange(caches.waiting, std::nullopt);
  if (!waiting) return {};
  MORVEX_ASSERT(waiting->partners->reverse == std::optional(id), "a waiting run finished by another node");
  const RegionNode& node = region_at(nodes, id);
  const region::ForiVjp& r = std::get<region::ForiVjp>(node.kind);
  // The partner's own reads (`evaluate_region`); when they or its checks fail, it runs on its own.
  const Values before(values.data(), id);
  std::optional<ForiReverseVisits> visits;
  const Result<TensorInputs> captures = regions::tensor_forward_capture_values(node.captures, before);
  const Result<const DynamicTensor*> carry = operand(before, r.carry);
  const Result<const DynamicTensor*> cotangent = operand(before, r.output_cotangent);
  if (captures && carry && cotangent)
    visits = ForiReverseVisits::make(held(r.loop_plan), **carry, *captures, **cotangent);
  MORVEX_TRY(finish_waiting(nodes, std::move(*waiting), visits ? &*visits : nullptr,
                            [&](NodeId member, DynamicTensor value) {
                              if (!released(member)) values[member] = std::move(value);
                            }));
  if (visits) {
    if (std::optional<TensorForiVjpEvaluation> gradients = visits->take()) {
      caches.maps().fori_vjp.insert_or_assign(r.group, std::move(*gradients));
    }
  }
  return {};
}

Result<void> settle_fori_sweep(const NodeList& nodes, RegionGroupCaches& caches) {
  std::optional<WaitingSweep> waiting = std::exchange(caches.waiting, std::nullopt);
  if (!waiting) return {};
  return finish_waiting(nodes, std::move(*waiting), nullptr, [](NodeId, DynamicTensor) {});
}

std::optional<DynamicTensor> evaluate_fori_with_tangent(const NodeList& nodes, const TangentPartners& partners,
                                                        Values values, RegionGroupCaches& caches) {
  const auto region_of = [&](NodeId id) -> const RegionNode& { return *std::get<ops::Region>(nodes[id].op).node; };
  const RegionNode& tangent_node = region_of(partners.tangent);
  const region::ForiJvp& r = std::get<region::ForiJvp>(tangent_node.kind);
  const TensorForiExecutionPlan& loop_plan = held(std::get<region::Fori>(region_of(partners.loop).kind).loop_plan);
  const TensorForiExecutionPlan& tangent_plan = held(r.loop_plan);
  if (loop_plan.lower == loop_plan.upper || !computes_loop_value(loop_plan, tangent_plan)) return std::nullopt;
  const region::ForiVjpJvp* sweep = nullptr;
  if (partners.sweep) {
    sweep = &std::get<region::ForiVjpJvp>(region_of(*partners.sweep).kind);
    if (!sweeps_like(held(sweep->plan).loop_plan, tangent_plan)) sweep = nullptr;
  }
  // The forward-mode node's own reads and run (`evaluate_region`), here at the counted loop.
  const auto run = [&]() -> Result<ForiJvpSweep> {
    const TensorInputs inputs = MORVEX_TRY(regions::tensor_forward_capture_values(tangent_node.captures, values));
    const TensorInputs input_tangents =
        MORVEX_TRY(regions::tensor_forward_capture_values(tangent_node.tangent_captures, values));
    DynamicTensor carry = *MORVEX_TRY(operand(values, r.carry));
    DynamicTensor carry_tangent = *MORVEX_TRY(operand(values, r.carry_tangent));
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
  RegionGroupCaches::Maps& maps = caches.maps();
  maps.fori_tangents.insert_or_assign(partners.tangent, std::move(ran->last.second));
  if (sweep != nullptr && ran->checkpoints) {
    maps.fori_vjp_jvp_sweeps.insert_or_assign(sweep->group, std::move(*ran->checkpoints));
  }
  return std::move(ran->last.first);
}

}  // namespace morvex::eval_detail
