// Re-emission of region nodes into a graph being built from a source graph: a conditional,
// a while loop or a counted loop rebuilt around its own (shared) plan with its operands
// translated through the id table, the two nodes of a scan, and a derivative loop node
// copied as it is with its group renumbered.
//
// The source nodes passed the region builders' checks when they were made, and the
// translated operands have the same shapes and dtypes, so the nodes are appended with the
// types those builders give them (weak flag false) without checking the bindings again.
#pragma once

#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// Source node id -> new node id; `kAbsentNode` (derivative_helpers.hpp) for a source node
// without a new one. Ids at or beyond its length have no entry either.
using IdTable = std::vector<NodeId>;
// Source group id -> new group id of the derivative loop nodes copied so far.
using GroupMap = std::unordered_map<NodeId, NodeId>;

// A Cond node over the new `predicate` and the source `captures` translated; "conditional
// capture node {} has no symbolic value" for a capture without entry.
Result<NodeId> symbolic_clone_cond(TensorIr& graph, NodeId predicate,
                                   const SharedPlan<TensorCondExecutionPlan>& plan,
                                   const std::vector<CaptureBinding>& captures, const IdTable& ids);
// A Fori node over the translated source carry and captures; "fori carry node {} has no
// symbolic value", then "fori capture node {} has no symbolic value".
Result<NodeId> symbolic_clone_fori(TensorIr& graph, NodeId source_carry,
                                   const SharedPlan<TensorForiExecutionPlan>& plan,
                                   const std::vector<CaptureBinding>& captures, const IdTable& ids);
// A While node, as for Fori with "while" in the messages.
Result<NodeId> symbolic_clone_while(TensorIr& graph, NodeId source_carry,
                                    const SharedPlan<TensorWhileExecutionPlan>& plan,
                                    const std::vector<CaptureBinding>& captures, const IdTable& ids);

// The two results of one scan: the final carry and the stacked per-step outputs.
struct ScanResults {
  NodeId carry;
  NodeId outputs;
};

// The two Scan nodes of one scan (Carry, then Outputs, grouped under the first one's id);
// "scan carry node {} has no symbolic value", "scan capture node {} has no symbolic value".
Result<ScanResults> symbolic_clone_scan(TensorIr& graph, NodeId source_carry,
                                        const SharedPlan<TensorScanExecutionPlan>& plan,
                                        const std::vector<CaptureBinding>& captures, const IdTable& ids);

// A copy of the derivative loop node `source` (ForiJvp, ForiVjp, ScanVjp, ...) with every
// operand translated ("region operand node {} has no symbolic value") and its group, if
// any, renumbered through `groups`: a group met first takes the id the copy receives.
Result<NodeId> symbolic_clone_region(TensorIr& graph, const TensorNode& source, const RegionNode& region,
                                     const IdTable& ids, GroupMap& groups);

}  // namespace morvex::autodiff
