// Region nodes on the CPU: one case per region kind, in kind order.
#include "tensor_ir/eval/region_nodes.hpp"

#include <algorithm>

#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::eval_detail {

namespace {

// The gradient `target` names in a reverse-mode result.
Result<DynamicTensor> vjp_gradient(std::string_view kind, const LoopGradientTarget& target,
                                   const LoopVjpEvaluation& group) {
  // A target with no external capture stands for the carry, whose gradient sits apart from the
  // capture gradients in `carry_cotangent`.
  if (!target.external) return group.carry_cotangent;
  // Only names the group's run filed are present, so a capture that is missing from
  // `external_gradients` fails here, naming both the kind and the capture.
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
  // The carry's tangent and the captures' tangents share one map, told apart only by name; the
  // loop's carry name is used when the target names no external.
  const std::string& name = target.external ? *target.external : carry_name;
  const auto tangent = group.find(name);
  if (tangent == group.end()) return fail(format("{} has no gradient for {}", kind, quoted_name(name)));
  return tangent->second;
}

// The node's part of its group's result, running the group first when no earlier node of
// the group has.
template <class Record, class Evaluation, class Run>
Result<DynamicTensor> grouped(const Record& node, std::unordered_map<NodeId, Evaluation>& cache, Run&& run) {
  // The cache is keyed by group id, so the first member to arrive runs the whole operation and
  // later members only look it up. If `run` fails, the error returns before `emplace`, so nothing
  // is filed and the group's next member runs the operation again.
  auto entry = cache.find(node.group);
  if (entry == cache.end()) {
    Evaluation evaluation = MORVEX_TRY(run());
    entry = cache.emplace(node.group, std::move(evaluation)).first;
  }
  // Every member reads its part through `group_member_value`, including the member whose turn ran
  // the group, so both paths pick the same part of the cached result.
  return group_member_value(node, entry->second);
}

}  // namespace

// The external captures whose gradients the members of `node`'s group in `nodes` stand
// for, sorted: the members are the region nodes of its kind and group.
template <class Kind>
std::vector<std::string> wanted_gradients(const NodeList& nodes, const Kind& node) {
  // Scans the whole node list once per group run. Members whose target is the carry add no name.
  // For example, members targeting x, the carry, x and y give the sorted, deduplicated list {x,
  // y}.
  std::vector<std::string> names;
  for (const TensorNode& other : nodes) {
    const auto* region = std::get_if<ops::Region>(&other.op);
    const auto* member = region != nullptr ? std::get_if<Kind>(&region->node->kind) : nullptr;
    if (member == nullptr || member->group != node.group) continue;
    if (member->target.external) names.push_back(*member->target.external);
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
// Explicitly instantiated for the forward-over-reverse counted loop, so other translation units
// can call it with that kind; the other kinds used here are instantiated by `evaluate_region`'s
// own calls.
template std::vector<std::string> wanted_gradients(const NodeList&, const region::ForiVjpJvp&);

RegionGroupCaches::Maps& RegionGroupCaches::maps() {
  // The maps are allocated only on first use, so a walk with no grouped node never allocates them.
  if (!maps_) maps_ = std::make_unique<Maps>();
  return *maps_;
}

std::optional<TensorPairCheckpoints> RegionGroupCaches::take_fori_vjp_jvp_sweep(NodeId group) {
  // With no maps yet, nothing can have been kept for any group.
  if (!maps_) return std::nullopt;
  // `extract` removes the entry as it takes it, so the checkpoints move out once; a second take
  // for the same group finds nothing and returns `nullopt`.
  auto kept = maps_->fori_vjp_jvp_sweeps.extract(group);
  if (kept.empty()) return std::nullopt;
  return std::optional<TensorPairCheckpoints>(std::move(kept.mapped()));
}

void RegionGroupCaches::release(NodeId group) {
  // Releasing before any map exists is a no-op, and erasing an id a map lacks does nothing, so the
  // group's entry is cleared from whichever maps hold it.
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
  // Both scan targets return from the switch, so the line after it is reached only with a value
  // outside the enumeration.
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

Result<DynamicTensor> evaluate_region(const RegionNode& node, Values values, RegionGroupCaches& caches,
                                      const NodeList& nodes) {
  using R = Result<DynamicTensor>;
  // The capture maps come first whenever a plan runs; operands are read after them, in
  // field order, as copies sharing storage.
  const auto captures = [&] { return regions::tensor_forward_capture_values(node.captures, values); };
  const auto tangents = [&] { return regions::tensor_forward_capture_values(node.tangent_captures, values); };
  // `read` dereferences the operand, yielding a tensor that shares storage with the stored value
  // rather than copying its elements.
  const auto read = [&](NodeId id) -> R { return *MORVEX_TRY(operand(values, id)); };
  return std::visit(
      Overloaded{
          [&](const region::Cond& cond) -> R {
            // The predicate decides before any capture is looked at.
            const bool holds =
                MORVEX_TRY(tensor_scalar_predicate(*MORVEX_TRY(operand(values, cond.predicate))));
            const TensorInputs inputs = MORVEX_TRY(captures());
            const TensorCondExecutionPlan& branches = held(cond.branches);
            return execute_cpu(holds ? branches.on_true.plan : branches.on_false.plan, inputs);
          },
          [&](const region::While& while_loop) -> R {
            const TensorInputs inputs = MORVEX_TRY(captures());
            return morvex::evaluate(held(while_loop.loop_plan), MORVEX_TRY(read(while_loop.carry)), inputs);
          },
          [&](const region::Fori& fori) -> R {
            const TensorInputs inputs = MORVEX_TRY(captures());
            return morvex::evaluate(held(fori.loop_plan), MORVEX_TRY(read(fori.carry)), inputs);
          },
          [&](const region::ForiJvp& fori_jvp) -> R {
            const TensorInputs inputs = MORVEX_TRY(captures());
            const TensorInputs input_tangents = MORVEX_TRY(tangents());
            // Reads run in a fixed order (captures, capture tangents, carry, then carry tangent),
            // which decides which failure is reported when several operands are bad.
            DynamicTensor carry = MORVEX_TRY(read(fori_jvp.carry));
            DynamicTensor carry_tangent = MORVEX_TRY(read(fori_jvp.carry_tangent));
            // The node stands for the tangent; the final carry is dropped.
            return MORVEX_TRY(jvp(held(fori_jvp.loop_plan), std::move(carry), std::move(carry_tangent),
                                  inputs, input_tangents))
                .second;
          },
          [&](const region::ForiVjp& fori_vjp) -> R {
            return grouped(fori_vjp, caches.maps().fori_vjp, [&]() -> Result<TensorForiVjpEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              DynamicTensor carry = MORVEX_TRY(read(fori_vjp.carry));
              DynamicTensor cotangent = MORVEX_TRY(read(fori_vjp.output_cotangent));
              // The wanted list is built only when the group actually runs, so members that read a
              // cached result skip the node scan.
              const std::vector<std::string> wanted = wanted_gradients(nodes, fori_vjp);
              // The node stands for gradients; the final carry is dropped.
              return MORVEX_TRY(value_and_vjp(held(fori_vjp.loop_plan), std::move(carry), inputs,
                                              std::move(cotangent), &wanted))
                  .gradients;
            });
          },
          [&](const region::ForiVjpJvp& fori_vjp_jvp) -> R {
            return grouped(
                fori_vjp_jvp, caches.maps().fori_vjp_jvp, [&]() -> Result<TensorForiVjpJvpEvaluation> {
                  const TensorInputs inputs = MORVEX_TRY(captures());
                  const TensorInputs input_tangents = MORVEX_TRY(tangents());
                  DynamicTensor carry = MORVEX_TRY(read(fori_vjp_jvp.carry));
                  DynamicTensor carry_tangent = MORVEX_TRY(read(fori_vjp_jvp.carry_tangent));
                  DynamicTensor cotangent = MORVEX_TRY(read(fori_vjp_jvp.output_cotangent));
                  DynamicTensor cotangent_tangent = MORVEX_TRY(read(fori_vjp_jvp.output_cotangent_tangent));
                  // Each read and lookup ends the run at the first failure, before `jvp` runs and
                  // before the kept checkpoints are taken.
                  const std::vector<std::string> wanted = wanted_gradients(nodes, fori_vjp_jvp);
                  return jvp(held(fori_vjp_jvp.plan), std::move(carry), std::move(carry_tangent),
                             std::move(cotangent), std::move(cotangent_tangent), inputs, input_tangents,
                             caches.take_fori_vjp_jvp_sweep(fori_vjp_jvp.group), nullptr, &wanted);
                });
          },
          [&](const region::Scan& scan) -> R {
            return grouped(scan, caches.maps().scan, [&]() -> Result<TensorScanEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              // One scan run yields both the final carry and the stacked outputs, so members
              // targeting either one share it through the cache.
              return morvex::evaluate(held(scan.scan_plan), MORVEX_TRY(read(scan.carry)), inputs);
            });
          },
          [&](const region::ScanVjp& scan_vjp) -> R {
            return grouped(scan_vjp, caches.maps().scan_vjp, [&]() -> Result<TensorScanVjpEvaluation> {
              const TensorInputs inputs = MORVEX_TRY(captures());
              DynamicTensor carry = MORVEX_TRY(read(scan_vjp.carry));
              // The scan's reverse run takes two cotangents, one for the final carry and one for
              // the stacked outputs, each read as its own operand.
              DynamicTensor final_carry_cotangent = MORVEX_TRY(read(scan_vjp.final_carry_cotangent));
              DynamicTensor output_cotangent = MORVEX_TRY(read(scan_vjp.output_cotangent));
              const std::vector<std::string> wanted =
                  wanted_gradients(nodes, scan_vjp);
              return vjp(held(scan_vjp.scan_plan), std::move(carry), inputs, std::move(final_carry_cotangent),
                         std::move(output_cotangent), &wanted);
            });
          },
          [&](const region::ScanVjpJvp& scan_vjp_jvp) -> R {
            return grouped(
                scan_vjp_jvp, caches.maps().scan_vjp_jvp, [&]() -> Result<TensorScanVjpJvpEvaluation> {
                  const TensorInputs inputs = MORVEX_TRY(captures());
                  const TensorInputs input_tangents = MORVEX_TRY(tangents());
                  DynamicTensor carry = MORVEX_TRY(read(scan_vjp_jvp.carry));
                  DynamicTensor carry_tangent = MORVEX_TRY(read(scan_vjp_jvp.carry_tangent));
                  // The forward-over-reverse scan reads four cotangent operands: the final carry's
                  // and the outputs', each paired with its tangent. They are read in the order
                  // they are listed, after the carry and its tangent.
                  DynamicTensor final_carry_cotangent = MORVEX_TRY(read(scan_vjp_jvp.final_carry_cotangent));
                  DynamicTensor final_carry_cotangent_tangent =
                      MORVEX_TRY(read(scan_vjp_jvp.final_carry_cotangent_tangent));
                  DynamicTensor output_cotangent = MORVEX_TRY(read(scan_vjp_jvp.output_cotangent));
                  DynamicTensor output_cotangent_tangent =
                      MORVEX_TRY(read(scan_vjp_jvp.output_cotangent_tangent));
                  const std::vector<std::string> wanted =
                      wanted_gradients(nodes, scan_vjp_jvp);
                  // The capture map comes before the capture tangents and then the cotangent
                  // operands here, an argument order that differs from the counted loop's `jvp`
                  // call above.
                  return jvp(held(scan_vjp_jvp.plan), std::move(carry), std::move(carry_tangent), inputs,
                             input_tangents, std::move(final_carry_cotangent),
                             std::move(final_carry_cotangent_tangent), std::move(output_cotangent),
                             std::move(output_cotangent_tangent), &wanted);
                });
          },
      },
      node.kind);
}

}  // namespace morvex::eval_detail
