// Sub-plan lists of region nodes, the plan walk and the listing lines of region nodes.
#include "tensor_ir/regions/region_walk.hpp"

#include "support/debug_record.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::regions {

namespace {

constexpr std::string_view kForwardBody = "forward-mode body plan";
constexpr std::string_view kReverseBody = "reverse-mode body plan";
constexpr std::string_view kGradientTangent = "gradient tangent plan";

template <class Plan>
const Plan& held(const SharedPlan<Plan>& plan) {
  MORVEX_ASSERT(plan != nullptr, "a region node without its plan");
  return *plan;
}

// Appends the plan a derivative slot holds, or fails with the slot's stored build failure.
template <class DerivativePlan>
Result<void> append_slot(std::vector<RegionPlan>& entries, std::string_view label,
                         const Result<DerivativePlan>& slot) {
  if (!slot) return fail(format("cannot build its {}: {}", label, slot.error()));
  entries.push_back(RegionPlan::derived(label, slot->plan));
  return {};
}

void append_gradient_tangents(std::vector<RegionPlan>& entries,
                              const std::map<std::string, TensorExecutionPlan, std::less<>>& plans) {
  for (const auto& [name, plan] : plans) entries.push_back(RegionPlan::derived(kGradientTangent, plan));
}

// [("name", 7), ...], "[]" for none.
std::string capture_list(const std::vector<CaptureBinding>& bindings) {
  std::string out;
  append_debug(out, bindings);
  return out;
}

std::size_t node_count(const TensorExecutionPlan& plan) { return plan.nodes->size(); }

}  // namespace

std::vector<const TensorExecutionPlan*> regions(const RegionNode& node) {
  using Plans = std::vector<const TensorExecutionPlan*>;
  return std::visit(
      Overloaded{
          [](const region::Cond& r) -> Plans {
            const TensorCondExecutionPlan& branches = held(r.branches);
            return {&branches.on_true.plan, &branches.on_false.plan};
          },
          [](const region::While& r) -> Plans {
            const TensorWhileExecutionPlan& loop = held(r.loop_plan);
            return {&loop.predicate.plan, &loop.body.plan};
          },
          [](const OneOf<region::Fori, region::ForiJvp, region::ForiVjp> auto& r) -> Plans {
            return {&held(r.loop_plan).body.plan};
          },
          [](const region::ForiVjpJvp& r) -> Plans { return {&held(r.plan).loop_plan.body.plan}; },
          [](const OneOf<region::Scan, region::ScanVjp> auto& r) -> Plans {
            return {&held(r.scan_plan).body.plan};
          },
          [](const region::ScanVjpJvp& r) -> Plans { return {&held(r.plan).scan_plan.body.plan}; },
      },
      node.kind);
}

Result<std::vector<RegionPlan>> derived_plans(const RegionNode& node) {
  std::vector<RegionPlan> entries;
  MORVEX_TRY(std::visit(
      Overloaded{
          [](const OneOf<region::Cond, region::While, region::Fori, region::Scan> auto&) -> Result<void> {
            return {};
          },
          [&](const region::ForiJvp& r) -> Result<void> {
            return append_slot(entries, kForwardBody, held(r.loop_plan).body_forward_jvp());
          },
          [&](const region::ForiVjp& r) -> Result<void> {
            return append_slot(entries, kReverseBody, held(r.loop_plan).body_vjp());
          },
          [&](const region::ForiVjpJvp& r) -> Result<void> {
            const TensorForiVjpJvpExecutionPlan& plan = held(r.plan);
            MORVEX_TRY(append_slot(entries, kForwardBody, plan.loop_plan.body_forward_jvp()));
            MORVEX_TRY(append_slot(entries, kReverseBody, plan.loop_plan.body_vjp()));
            append_gradient_tangents(entries, plan.gradient_tangent_plans);
            return {};
          },
          [&](const region::ScanVjp& r) -> Result<void> {
            return append_slot(entries, kReverseBody, held(r.scan_plan).body_vjp());
          },
          [&](const region::ScanVjpJvp& r) -> Result<void> {
            const TensorScanVjpJvpExecutionPlan& plan = held(r.plan);
            // The forward-mode plan the node holds itself, not the scan body's slot.
            entries.push_back(RegionPlan::derived(kForwardBody, plan.forward_jvp.plan));
            MORVEX_TRY(append_slot(entries, kReverseBody, plan.scan_plan.body_vjp()));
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
  for (const TensorExecutionPlan* plan : regions(node)) entries.push_back(RegionPlan::traced(*plan));
  Result<std::vector<RegionPlan>> derived = derived_plans(node);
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
  return evaluator_region_plans(id, node);
}

// Recursion follows the nesting of regions (a loop inside a branch inside a loop), which
// the evaluation of the same plan follows too; node lists are walked by iteration.
Result<void, UnsupportedOperation> try_for_each_plan(const TensorExecutionPlan& plan, const PlanCheck& check,
                                                     const RegionPlanLister& lister) {
  MORVEX_TRY(check(plan));
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    const RegionNode& node = *region->node;
    const std::vector<RegionPlan> entries = MORVEX_TRY(lister(plan, id, node));
    for (const RegionPlan& entry : entries) {
      Result<void, UnsupportedOperation> nested = try_for_each_plan(entry.plan(), check, lister);
      if (nested) continue;
      UnsupportedOperation failure = std::move(nested).error();
      if (const std::optional<std::string_view> label = entry.label()) {
        failure.message = format("{} (in the {} of {} node {}, derived from its body)", failure.message,
                                 *label, region_kind_display_name(node.code()), id);
      }
      return fail(std::move(failure));
    }
  }
  return {};
}

std::string lower_text(const RegionNode& node, NodeId id, const std::string& type_text) {
  return std::visit(
      Overloaded{
          [&](const region::Cond& r) {
            const TensorCondExecutionPlan& branches = held(r.branches);
            return format("%{} = cond(%{}, captures={}, true_nodes={}, false_nodes={}) : {}", id, r.predicate,
                          capture_list(node.captures), node_count(branches.on_true.plan),
                          node_count(branches.on_false.plan), type_text);
          },
          [&](const region::While& r) {
            const TensorWhileExecutionPlan& loop = held(r.loop_plan);
            return format("%{} = while(carry=%{}, captures={}, predicate_nodes={}, body_nodes={}) : {}", id,
                          r.carry, capture_list(node.captures), node_count(loop.predicate.plan),
                          node_count(loop.body.plan), type_text);
          },
          [&](const region::Fori& r) {
            const TensorForiExecutionPlan& loop = held(r.loop_plan);
            return format("%{} = fori(carry=%{}, lower={}, upper={}, captures={}, body_nodes={}) : {}", id,
                          r.carry, loop.lower, loop.upper, capture_list(node.captures),
                          node_count(loop.body.plan), type_text);
          },
          [&](const region::ForiJvp& r) {
            const TensorForiExecutionPlan& loop = held(r.loop_plan);
            return format(
                "%{} = fori_jvp(carry=%{}, carry_tangent=%{}, lower={}, upper={}, captures={}, "
                "tangent_captures={}, body_nodes={}) : {}",
                id, r.carry, r.carry_tangent, loop.lower, loop.upper, capture_list(node.captures),
                capture_list(node.tangent_captures), node_count(loop.body.plan), type_text);
          },
          [&](const region::ForiVjp& r) {
            return format("%{} = fori_vjp(group={}, target={}) : {}", id, r.group, debug_string(r.target),
                          type_text);
          },
          [&](const region::ForiVjpJvp& r) {
            return format("%{} = fori_vjp_jvp(group={}, target={}) : {}", id, r.group, debug_string(r.target),
                          type_text);
          },
          [&](const region::Scan& r) {
            const TensorScanExecutionPlan& scan = held(r.scan_plan);
            return format(
                "%{} = scan(group={}, target={}, lower={}, upper={}, captures={}, body_nodes={}) : {}", id,
                r.group, kind_debug_name(r.target), scan.lower, scan.upper, capture_list(node.captures),
                node_count(scan.body.plan), type_text);
          },
          [&](const region::ScanVjp& r) {
            return format("%{} = scan_vjp(group={}, target={}) : {}", id, r.group, debug_string(r.target),
                          type_text);
          },
          [&](const region::ScanVjpJvp& r) {
            return format("%{} = scan_vjp_jvp(group={}, target={}) : {}", id, r.group, debug_string(r.target),
                          type_text);
          },
      },
      node.kind);
}

}  // namespace morvex::regions
