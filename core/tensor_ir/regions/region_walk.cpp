// Sub-plan lists of region nodes, the plan walk and the listing lines of region nodes.
#include "tensor_ir/regions/region_walk.hpp"

#include "support/debug_record.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::regions {

namespace {

// [("name", 7), ...], "[]" for none.
std::string capture_list(const std::vector<CaptureBinding>& bindings) {
  std::string out;
  append_debug(out, bindings);
  return out;
}

// Counts a sub-plan's nodes for the listing lines; it dereferences the plan's shared node list, so
// that list must be set.
std::size_t node_count(const TensorExecutionPlan& plan) { return plan.nodes->size(); }

}  // namespace

// Returns pointers into the plans the node holds, valid only while those plans live. A conditional
// yields its true then its false branch, a while loop its predicate then its body, and every other
// kind, the derivative kinds included, the single body reached through its held loop or scan plan.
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

// Recursion follows the nesting of regions (a loop inside a branch inside a loop), which
// the evaluation of the same plan follows too; node lists are walked by iteration.
Result<void, UnsupportedOperation> try_for_each_plan(const TensorExecutionPlan& plan, const PlanCheck& check,
                                                     const RegionPlanLister& lister) {
  // The plan itself is checked before any of its nested plans, so a failure in an outer plan is
  // reported first.
  MORVEX_TRY(check(plan));
  const NodeList& nodes = *plan.nodes;
  // Only Region nodes matter here; the lister decides which plans each one contributes, and those
  // may include plans derived from the body as well as the body itself.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    const RegionNode& node = *region->node;
    const std::vector<RegionPlan> entries = MORVEX_TRY(lister(plan, id, node));
    for (const RegionPlan& entry : entries) {
      // Nested plans are visited in the lister's order, and the walk stops at the first failure,
      // so later entries and later nodes go unchecked.
      Result<void, UnsupportedOperation> nested = try_for_each_plan(entry.plan(), check, lister);
      if (nested) continue;
      UnsupportedOperation failure = std::move(nested).error();
      // A labelled entry marks a derived plan, and the message gains where it came from, as "...
      // (in the {label} of {kind} node 12, derived from its body)"; an unlabelled entry's failure
      // passes up unchanged.
      if (const std::optional<std::string_view> label = entry.label()) {
        failure.message = format("{} (in the {} of {} node {}, derived from its body)", failure.message,
                                 *label, region_kind_display_name(node.code()), id);
      }
      return fail(std::move(failure));
    }
  }
  return {};
}

// One line per kind. The forward kinds spell out their carry or predicate operand, bounds, capture
// bindings and sub-plan node counts, as in "%5 = fori(carry=%1, lower=0, upper=10, captures=[("x",
// 3)], body_nodes=7) : tensor<f64>".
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
            // The grouped derivative kinds show only the group's first node and which result this
            // node is, not their plans or captures.
            return format("%{} = fori_vjp(group={}, target={}) : {}", id, r.group, debug_string(r.target),
                          type_text);
          },
          [&](const region::ForiVjpJvp& r) {
            return format("%{} = fori_vjp_jvp(group={}, target={}) : {}", id, r.group, debug_string(r.target),
                          type_text);
          },
          [&](const region::Scan& r) {
            // A scan's two nodes print the same plan fields and differ only in target, whose name
            // comes from kind_debug_name.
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
