// Every plan the CPU evaluator runs for a region node: the bodies the node holds and the
// derivative plans of loop bodies that its evaluation runs (built here on first request
// through autodiff/loops/body_plans.hpp).
//
// These lists live above the differentiation transforms because listing a derivative
// plan builds it. Entries borrow from the region node and from the derivative slots of
// its loop plan, so a list must not outlive the node.
#pragma once

#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex {

namespace autodiff {

// The derivative plans that evaluating the node runs besides `regions::regions`,
// labelled "forward-mode body plan", "reverse-mode body plan" or "gradient tangent plan";
// builds empty loop derivative slots. A slot holding a failure fails the list with
// "cannot build its {label}: {message}".
Result<std::vector<regions::RegionPlan>> derived_plans(const RegionNode& node);

// Every plan the CPU evaluator runs for node `id`: `regions::regions`, then
// `derived_plans`. A derivative plan that cannot be built fails with the kind's operation
// name and "{Kind} node {id} cannot build its {label}: {message}".
Result<std::vector<regions::RegionPlan>, UnsupportedOperation> evaluator_region_plans(NodeId id,
                                                                                      const RegionNode& node);

// `evaluator_region_plans` as a lister for `regions::try_for_each_plan`.
Result<std::vector<regions::RegionPlan>, UnsupportedOperation> list_evaluator_plans(
    const TensorExecutionPlan& enclosing, NodeId id, const RegionNode& node);

}  // namespace autodiff

}  // namespace morvex
