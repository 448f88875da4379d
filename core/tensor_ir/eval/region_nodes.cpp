// Region nodes on the CPU: one case per region kind, in kind order.
#include "tensor_ir/eval/region_nodes.hpp"

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/loop_body_plans.hpp"

namespace morvex::eval_detail {

namespace {

template <class Plan>
const Plan& held(const SharedPlan<Plan>& plan) {
  MORVEX_ASSERT(plan != nullptr, "a region node without its plan");
  return *plan;
}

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
