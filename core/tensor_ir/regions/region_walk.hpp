// What generic code reads of a region node through its plans: the sub-plans it holds, the
// derivative plans its evaluation runs, the walk over a plan and all the plans nested in
// its region nodes, and the node's line in the IR listing.
//
// The entries of a sub-plan list borrow from the region node (and, for the lists of
// derivative plans the evaluator runs, autodiff/loops/evaluator_plans.hpp, from the derivative
// slots of its loop plan), so a list must not outlive the node.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::regions {

// The compiled sub-plans a region node holds, as traced: the true then the false branch,
// the predicate then the body, or the loop body (for the derivative kinds the forward
// loop's body).
std::vector<const TensorExecutionPlan*> regions(const RegionNode& node);

// One entry of a region node's plan list: a plan, borrowed or owned, and a label for the
// plans derived from a loop body ("forward-mode body plan", "reverse-mode body plan",
// "gradient tangent plan"); the node's own bodies have none.
class RegionPlan {
 public:
  static RegionPlan traced(const TensorExecutionPlan& plan) { return RegionPlan(&plan, std::nullopt); }
  static RegionPlan derived(std::string_view label, const TensorExecutionPlan& plan) {
    return RegionPlan(&plan, label);
  }
  // A plan made on the spot by the lister.
  static RegionPlan owned(std::optional<std::string_view> label, TensorExecutionPlan plan) {
    return RegionPlan(std::move(plan), label);
  }

  const TensorExecutionPlan& plan() const {
    return plan_.index() == 0 ? *std::get<0>(plan_) : std::get<1>(plan_);
  }
  std::optional<std::string_view> label() const { return label_; }

 private:
  RegionPlan(std::variant<const TensorExecutionPlan*, TensorExecutionPlan> plan,
             std::optional<std::string_view> label)
      : plan_(std::move(plan)), label_(label) {}

  std::variant<const TensorExecutionPlan*, TensorExecutionPlan> plan_;
  std::optional<std::string_view> label_;
};

// A check of one plan; its failure names the refused operation ("shape", "float32", ...).
using PlanCheck = std::function<Result<void, UnsupportedOperation>(const TensorExecutionPlan&)>;
// The nested plans of region node `id` of the plan `enclosing`.
using RegionPlanLister = std::function<Result<std::vector<RegionPlan>, UnsupportedOperation>(
    const TensorExecutionPlan& enclosing, NodeId id, const RegionNode& node)>;

// Applies `check` to `plan`, then, depth first in node id order, to every plan `lister`
// names for each of its region nodes. The first failure ends the walk: a failure inside a
// labelled entry gets "(in the {label} of {Kind} node {id}, derived from its body)"
// appended once per labelled level; one inside an unlabelled entry and one of the lister
// pass unchanged.
Result<void, UnsupportedOperation> try_for_each_plan(const TensorExecutionPlan& plan, const PlanCheck& check,
                                                     const RegionPlanLister& lister);

// The IR listing line of region node `id` (the writer `lower_node_line` takes):
// "%12 = fori(carry=%3, lower=0, upper=5, captures=[(\"w\", 7)], body_nodes=6) : tensor<f64>".
std::string lower_text(const RegionNode& node, NodeId id, const std::string& type_text);

}  // namespace morvex::regions
