/*
 * Rebuilds region nodes in a graph under construction, translating every source operand through an
 * id table and failing with a message that names the role and the source id when an entry is
 * absent. Cond, Fori, While and Scan nodes reuse the same shared plan. Their type comes from the
 * plan or the translated carry, and they are appended directly without the region builders'
 * checks. Derivative loop nodes are copied whole, with their groups renumbered through a map the
 * caller keeps across calls. A whole body node list can also be copied into a target graph with
 * its named inputs substituted.
 */
#include "tensor_ir/autodiff/regions/region_clone.hpp"

#include <string_view>

#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"

namespace morvex::autodiff {

namespace {

// Both an id past the table and a kAbsentNode entry count as absent. With a table of 4 entries,
// source 7 gives nullopt.
std::optional<NodeId> entry(const IdTable& ids, NodeId source) {
  if (source >= ids.size() || ids[source] == kAbsentNode) return std::nullopt;
  return ids[source];
}

// The new node of a loop's carry; "{word} carry node {} has no symbolic value".
Result<NodeId> carry_entry(const IdTable& ids, NodeId source, std::string_view word) {
  // Only the carry is reported through this message. Captures fail inside map_captures with their
  // own message.
  if (const std::optional<NodeId> id = entry(ids, source)) return *id;
  return fail(format("{} carry node {} has no symbolic value", word, source));
}

// One region node of the given kind and bindings, as the region builders append it.
NodeId append_region(TensorIr& graph, RegionKind kind, std::vector<CaptureBinding> captures, Shape shape,
                     TensorDType dtype) {
  // The weak flag is always false here, as the region builders set it.
  RegionNode node{std::move(kind), std::move(captures), {}};
  return graph.push_node(ops::Region{Boxed(std::move(node))}, std::move(shape), dtype, false);
}

// A carried loop (fori or while) over the translated carry and captures; its value has
// the carry's shape and the body's carry dtype.
template <class Record, class Plan>
Result<NodeId> clone_carried_loop(TensorIr& graph, NodeId source_carry, const SharedPlan<Plan>& plan,
                                  const std::vector<CaptureBinding>& captures, const IdTable& ids,
                                  std::string_view label) {
  // The carry is checked before the captures, so a missing carry is the error reported even when
  // captures are missing too.
  const NodeId carry = MORVEX_TRY(carry_entry(ids, source_carry, label));
  std::vector<CaptureBinding> mapped = MORVEX_TRY(map_captures(captures, ids, label));
  // The loop's value has the translated carry's shape, which equals the source carry's. Its dtype
  // is the one the body plan declares for its carry input.
  Shape shape = MORVEX_TRY(graph.node_shape(carry));
  const TensorDType dtype = MORVEX_TRY(plan->body.plan.input_dtype(plan->carry_name));
  return append_region(graph, Record{carry, plan}, std::move(mapped), std::move(shape), dtype);
}

}  // namespace

// Names and order are kept, and only the node ids change. The first capture without an entry stops
// the mapping.
Result<std::vector<CaptureBinding>> map_captures(const std::vector<CaptureBinding>& captures,
                                                 const IdTable& ids, std::string_view word) {
  std::vector<CaptureBinding> mapped;
  mapped.reserve(captures.size());
  for (const auto& [name, source] : captures) {
    const std::optional<NodeId> id = entry(ids, source);
    if (!id) return fail(format("{} capture node {} has no symbolic value", word, source));
    mapped.emplace_back(name, *id);
  }
  return mapped;
}

Result<NodeId> symbolic_clone_cond(TensorIr& graph, NodeId predicate,
                                   const SharedPlan<TensorCondExecutionPlan>& plan,
                                   const std::vector<CaptureBinding>& captures, const IdTable& ids) {
  std::vector<CaptureBinding> mapped = MORVEX_TRY(map_captures(captures, ids, "conditional"));
  // Called only to fail when the already translated predicate is not a node of the graph; its
  // result is discarded.
  MORVEX_TRY(graph.node(predicate));
  Shape shape = MORVEX_TRY(plan->output_shape());
  // The result's dtype is read from the true branch alone.
  const TensorDType dtype = MORVEX_TRY(plan->on_true.plan.output_dtype());
  return append_region(graph, region::Cond{predicate, plan}, std::move(mapped), std::move(shape), dtype);
}

Result<NodeId> symbolic_clone_fori(TensorIr& graph, NodeId source_carry,
                                   const SharedPlan<TensorForiExecutionPlan>& plan,
                                   const std::vector<CaptureBinding>& captures, const IdTable& ids) {
  return clone_carried_loop<region::Fori>(graph, source_carry, plan, captures, ids, "fori");
}

Result<NodeId> symbolic_clone_while(TensorIr& graph, NodeId source_carry,
                                    const SharedPlan<TensorWhileExecutionPlan>& plan,
                                    const std::vector<CaptureBinding>& captures, const IdTable& ids) {
  return clone_carried_loop<region::While>(graph, source_carry, plan, captures, ids, "while");
}

Result<ScanResults> symbolic_clone_scan(TensorIr& graph, NodeId source_carry,
                                        const SharedPlan<TensorScanExecutionPlan>& plan,
                                        const std::vector<CaptureBinding>& captures, const IdTable& ids) {
  const NodeId carry = MORVEX_TRY(carry_entry(ids, source_carry, "scan"));
  std::vector<CaptureBinding> mapped = MORVEX_TRY(map_captures(captures, ids, "scan"));
  Shape carry_shape = MORVEX_TRY(graph.node_shape(carry));
  Shape output_shape = MORVEX_TRY(plan->output_shape());
  const TensorExecutionPlan& body = plan->body.plan;
  const TensorDType carry_dtype = MORVEX_TRY(body.input_dtype(plan->carry_name));
  // The body's second output is the per-step output. at(1) throws rather than returning a failure
  // when the body has fewer than two outputs.
  const TensorDType output_dtype = MORVEX_TRY(body.node_dtype(body.output_node_ids.at(1)));
  // Both nodes name the group by the first one's id.
  const NodeId group = graph.node_count();
  const NodeId final_carry = append_region(graph, region::Scan{carry, plan, TensorScanTarget::Carry, group},
                                           mapped, std::move(carry_shape), carry_dtype);
  const NodeId outputs = append_region(graph, region::Scan{carry, plan, TensorScanTarget::Outputs, group},
                                       std::move(mapped), std::move(output_shape), output_dtype);
  return ScanResults{final_carry, outputs};
}

Result<NodeId> symbolic_clone_region(TensorIr& graph, const TensorNode& source, const RegionNode& region,
                                     const IdTable& ids, GroupMap& groups) {
  RegionNode copy = region;
  // The operands are rewritten in place through pointers into the copy. A single untranslatable
  // operand fails the clone before anything is appended.
  for (NodeId* operand : copy.operands_mut()) {
    const std::optional<NodeId> id = entry(ids, *operand);
    if (!id) return fail(format("region operand node {} has no symbolic value", *operand));
    *operand = *id;
  }
  // try_emplace keeps an existing mapping. A source group 5 first met with 20 nodes in the graph
  // becomes 20, and every later copy from group 5 also takes 20.
  const NodeId fresh = graph.node_count();
  fields::each_group(copy, [&](NodeId& group) { group = groups.try_emplace(group, fresh).first->second; });
  // Unlike append_region, the copy keeps the source node's own shape, dtype and weak flag.
  return graph.push_node(ops::Region{Boxed(std::move(copy))}, source.shape, source.dtype, source.weak);
}

Result<NodeId> symbolic_clone_with_input_replacements(TensorIr& target, const NodeList& body, NodeId output,
                                                      const InputReplacements& replacements) {
  // An output beyond the body fails before any node is appended.
  if (output >= body.size()) return fail(format("node {} does not exist", output));
  SpliceIdMap remap;
  SpliceGroupMap groups;
  for (NodeId id = 0; id < body.size(); ++id) {
    // Inputs are not copied; the id of an Input is mapped straight to its replacement node. An
    // Input whose name has no replacement fails, even when the output does not reach it.
    if (const auto* input = std::get_if<ops::Input>(&body[id].op)) {
      const auto replacement = replacements.find(input->name);
      if (replacement == replacements.end()) {
        return fail(format("symbolic Fori JVP is missing input replacement {}", quoted_name(input->name)));
      }
      remap.emplace(id, replacement->second);
      continue;
    }
    // One group table for the whole copy: the members of a body group stay one group, and
    // each copy's groups are new ids of the target, so the evaluator's group caches and the
    // reverse sweep never take two copies for one.
    remap.emplace(id, MORVEX_TRY(target.push_spliced(body[id], remap, groups)));
  }
  // Every body id reached here has an entry, so this lookup yields the copy of the output.
  const auto copied = remap.find(output);
  if (copied == remap.end()) return fail(format("symbolic Fori JVP output node {} is missing", output));
  return copied->second;
}

}  // namespace morvex::autodiff
