// Re-emission of region nodes into a graph being built from a source graph: a conditional,
// a while loop or a counted loop rebuilt around its own (shared) plan with its operands
// translated through the id table, the two nodes of a scan, and a derivative loop node
// copied as it is with its group renumbered; and the cloning of a whole loop body into a
// body graph being built, its inputs replaced by nodes of that graph.
//
// The source nodes passed the region builders' checks when they were made, and the
// translated operands have the same shapes and dtypes, so the nodes are appended with the
// types those builders give them (weak flag false) without checking the bindings again.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// Source node id -> new node id; `kAbsentNode` (derivative_helpers.hpp) for a source node
// without a new one. Ids at or beyond its length have no entry either.
using IdTable = std::vector<NodeId>;
// Source group id -> new group id of the derivative loop nodes copied so far.
using GroupMap = std::unordered_map<NodeId, NodeId>;

// Every binding with its node translated, in order; "{word} capture node {} has no
// symbolic value" for the first without entry ("fori", "scan", "conditional", "while").
Result<std::vector<CaptureBinding>> map_captures(const std::vector<CaptureBinding>& captures,
                                                 const IdTable& ids, std::string_view word);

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

// Body input name -> the node of the graph being built that stands for it.
using InputReplacements = std::map<std::string, NodeId, std::less<>>;

// Appends a copy of every node of `body` (all of them, in id order, also those `output`
// does not reach) to `target` and returns where the copy of `output` landed. Each body
// Input is replaced by `replacements[name]` ("symbolic Fori JVP is missing input
// replacement {}") and appends nothing; every other node keeps its shape, dtype and weak
// flag, its operands translated and the group of a custom call or grouped region node
// renumbered as a splice does: a group met first takes the id its first copied member
// receives. Each call copies anew, so a body cloned twice holds disjoint groups. "node {}
// does not exist" for an output beyond the body. On failure the nodes appended so far
// stay.
Result<NodeId> symbolic_clone_with_input_replacements(TensorIr& target, const NodeList& body, NodeId output,
                                                      const InputReplacements& replacements);

}  // namespace morvex::autodiff
