/*
 * Lists the plans the CPU evaluator runs for a region node: first each body plan the node holds,
 * as traced entries, then the derivative plans that loop-derivative nodes read from their loop
 * plan's slots. `derived_plans` picks its work by the node's kind through a visitor: plain Cond,
 * While, Fori and Scan nodes add nothing, while each derivative kind appends its forward-mode
 * body, reverse-mode body or gradient tangent plans. A slot holding a failure stops the list at
 * once, and `evaluator_region_plans` wraps that message with the node's kind and id as an
 * UnsupportedOperation.
 */
#include "tensor_ir/autodiff/loops/evaluator_plans.hpp"

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"

namespace morvex {

namespace autodiff {

namespace {

using regions::RegionPlan;

// These labels name each derived entry and also become the text after "cannot build its" in a
// failure message.
constexpr std::string_view kForwardBody = "forward-mode body plan";
constexpr std::string_view kReverseBody = "reverse-mode body plan";
constexpr std::string_view kGradientTangent = "gradient tangent plan";

// Appends the plan a derivative slot holds, or fails with the slot's stored build failure.
template <class DerivativePlan>
Result<void> append_slot(std::vector<RegionPlan>& entries, std::string_view label,
                         const Result<DerivativePlan>& slot) {
  // For example, label kReverseBody with a slot error "m" fails with "cannot build its
  // reverse-mode body plan: m".
  if (!slot) return fail(format("cannot build its {}: {}", label, slot.error()));
  entries.push_back(RegionPlan::derived(label, slot->plan));
  return {};
}

void append_gradient_tangents(std::vector<RegionPlan>& entries,
                              const std::map<std::string, TensorExecutionPlan, std::less<>>& plans) {
  // One entry per map element, in the map's name order; the names are dropped and every entry
  // carries the same label.
  for (const auto& [name, plan] : plans) entries.push_back(RegionPlan::derived(kGradientTangent, plan));
}

}  // namespace

Result<std::vector<RegionPlan>> derived_plans(const RegionNode& node) {
  std::vector<RegionPlan> entries;
  MORVEX_TRY(std::visit(
      Overloaded{
          [](const OneOf<region::Cond, region::While, region::Fori, region::Scan> auto&) -> Result<void> {
            return {};
          },
          [&](const region::ForiJvp& fori_jvp) -> Result<void> {
            return append_slot(entries, kForwardBody, forward_jvp_plan(held(fori_jvp.loop_plan)));
          },
          [&](const region::ForiVjp& fori_vjp) -> Result<void> {
            return append_slot(entries, kReverseBody, vjp_plan(held(fori_vjp.loop_plan)));
          },
          [&](const region::ForiVjpJvp& fori_vjp_jvp) -> Result<void> {
            const TensorForiVjpJvpExecutionPlan& plan = held(fori_vjp_jvp.plan);
            // Forward body first, then reverse body; a forward slot failure returns before the
            // reverse slot is read.
            MORVEX_TRY(append_slot(entries, kForwardBody, forward_jvp_plan(plan.loop_plan)));
            MORVEX_TRY(append_slot(entries, kReverseBody, vjp_plan(plan.loop_plan)));
            // The gradient tangents of the carry and the external captures follow, ordered by name
            // rather than carry first.
            append_gradient_tangents(entries, plan.gradient_tangent_plans);
            return {};
          },
          [&](const region::ScanVjp& scan_vjp) -> Result<void> {
            return append_slot(entries, kReverseBody, vjp_plan(held(scan_vjp.scan_plan)));
          },
          [&](const region::ScanVjpJvp& scan_vjp_jvp) -> Result<void> {
            const TensorScanVjpJvpExecutionPlan& plan = held(scan_vjp_jvp.plan);
            // The forward-mode plan the node holds itself, not the scan body's slot.
            entries.push_back(RegionPlan::derived(kForwardBody, plan.forward_jvp.plan));
            // Only the reverse body comes from a slot here, so only it can fail.
            MORVEX_TRY(append_slot(entries, kReverseBody, vjp_plan(plan.scan_plan)));
            // Carry-seeded gradient tangents precede the output-seeded ones, each set in name
            // order.
            append_gradient_tangents(entries, plan.carry_gradient_tangent_plans);
            append_gradient_tangents(entries, plan.output_gradient_tangent_plans);
            return {};
          },
      },
      node.kind));
  return entries;
}

Result<std::vector<RegionPlan>, UnsupportedOperation> evaluator_region_plans(NodeId id,
                                                                             const RegionNode& node) {
  std::vector<RegionPlan> entries;
  // Traced body plans are appended before any derived plan, so they always lead the list.
  for (const TensorExecutionPlan* plan : regions::regions(node)) entries.push_back(RegionPlan::traced(*plan));
  Result<std::vector<RegionPlan>> derived = derived_plans(node);
  // A ForiVjp node 7 whose reverse slot failed with "m" gives "{display name} node 7 cannot build
  // its reverse-mode body plan: m", with the operation named by `kind_name`.
  if (!derived) {
    return fail(UnsupportedOperation{
        format("{} node {} {}", region_kind_display_name(node.code()), id, derived.error()),
        std::string(kind_name(node.code())), std::nullopt});
  }
  for (RegionPlan& entry : *derived) entries.push_back(std::move(entry));
  return entries;
}

Result<std::vector<RegionPlan>, UnsupportedOperation> list_evaluator_plans(const TensorExecutionPlan&,
                                                                           NodeId id,
                                                                           const RegionNode& node) {
  // The enclosing plan is ignored; the list depends only on the node and its id.
  return evaluator_region_plans(id, node);
}

}  // namespace autodiff

}  // namespace morvex
