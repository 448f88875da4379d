// The builders that append region nodes of the four forward kinds to a graph: a counted
// loop, a scan (two nodes of one group), a while loop and a conditional.
//
// Each takes a compiled plan, the node of the enclosing graph holding the carry (or the
// predicate) and the capture bindings, (region input name, node) pairs in the caller's
// order. The bindings must fit the plan exactly: as many as the plan has external captures
// (branch captures for a conditional), no name twice, no unknown name, each node of the
// recorded shape and of the region input's dtype (weak nodes get no exception). Nothing is
// appended before every check has passed; on failure the plan and the bindings are simply
// dropped. Messages begin with the builder's label ("fori loop", "scan", "while loop",
// "conditional"), except the carry-shape message of the counted loop ("fori carry shape").
//
// Used by region tracing, by the differentiation transforms that re-emit region nodes
// into a new graph, and by batching.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::regions {

// The `Fori` node over `carry`, of the carry's shape and dtype.
Result<NodeId> fori(TensorIr& graph, NodeId carry, TensorForiExecutionPlan plan,
                    std::vector<CaptureBinding> captures);

// The two nodes of one scan, appended with consecutive ids: the final carry (target
// `Carry`) and the stacked per-step outputs (target `Outputs`); both carry the first id as
// their group.
Result<std::pair<NodeId, NodeId>> scan(TensorIr& graph, NodeId carry, TensorScanExecutionPlan plan,
                                       std::vector<CaptureBinding> captures);

// The `While` node over `carry`. A capture only the predicate reads is checked against
// the predicate plan's input dtype.
Result<NodeId> while_loop(TensorIr& graph, NodeId carry, TensorWhileExecutionPlan plan,
                          std::vector<CaptureBinding> captures);

// The `Cond` node selecting on the scalar `predicate` (float or bool); it has the
// branches' output shape and dtype.
Result<NodeId> cond_with_captures(TensorIr& graph, NodeId predicate, TensorCondExecutionPlan plan,
                                  std::vector<CaptureBinding> captures);

// Node `id` of `graph` has the dtype of input `name` of `plan`: "{label} binds {name} of
// dtype {} to a region input of dtype {}; convert it explicitly with astype".
Result<void> check_region_binding_dtype(const TensorIr& graph, std::string_view label, std::string_view name,
                                        NodeId id, const TensorExecutionPlan& plan);

}  // namespace morvex::regions
