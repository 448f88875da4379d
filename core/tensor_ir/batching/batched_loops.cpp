// The batching rules of loop region nodes: the dispatch over the loop kinds, the counted
// loop, the while loop and the scan, and the operations they share with the rules of the
// derivative kinds (binding outer values to batched body inputs, the batched loop groups).
#include <functional>
#include <utility>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/batching/loop_rule.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::region_batching {

// ---- loop groups ----------------------------------------------------------------------

std::string debug_string(const LoopTarget& target) {
  // The name of an External target is printed through quoted_name, so an External target with
  // capture name x reads as External(x) with x in its quoted form.
  switch (target.kind) {
    case LoopTarget::Kind::Carry: return "Carry";
    case LoopTarget::Kind::Outputs: return "Outputs";
    case LoopTarget::Kind::External: return format("External({})", quoted_name(target.name));
  }
  // Reached only when the kind holds a value outside the three listed enumerators.
  MORVEX_UNREACHABLE("a loop target of no listed kind");
}

// Equal targets hash equally because both fields compared by operator== feed the hash. Carry and
// Outputs always have an empty name, so those two differ only by the enumerator value added.
std::size_t LoopTargetHash::operator()(const LoopTarget& target) const {
  return std::hash<std::string>{}(target.name) * 3 + static_cast<std::size_t>(target.kind);
}

// The group id's hash is multiplied before the XOR, so a kind hash and a group hash are not
// combined unchanged.
std::size_t LoopGroupKeyHash::operator()(const LoopGroupKey& key) const {
  return std::hash<std::string>{}(key.kind) ^ (std::hash<NodeId>{}(key.group) * 0x9E3779B97F4A7C15ull);
}

// The lookup matches kind and name, so an External member is found only under its exact capture
// name. A miss for kind "scan" and target Outputs reads "batched scan group has no member
// Outputs".
Result<BatchedValue> group_member(const LoopGroupMembers& members, std::string_view kind,
                                  const LoopTarget& own) {
  const auto member = members.find(own);
  if (member == members.end())
    return fail(format("batched {} group has no member {}", kind, debug_string(own)));
  return member->second;
}

// ---- shared operations ----------------------------------------------------------------

MappedNames mapped_capture_names(const batching::BatchedRemap& remap,
                                 const std::vector<CaptureBinding>& captures) {
  MappedNames names;
  // A capture name is collected only when its callee node was recorded as mapped in the remap;
  // unmapped callees contribute nothing.
  for (const auto& [name, callee_id] : captures) {
    if (remap.is_mapped(callee_id)) names.insert(name);
  }
  return names;
}

Result<NodeId> bind_batched(TensorIr& graph, NodeId id, bool operand_mapped, bool slot_mapped,
                            std::size_t batch) {
  // When both sides agree, no node is appended and the operand id is returned as is.
  if (operand_mapped == slot_mapped) return id;
  if (operand_mapped) return fail("vmap bound a mapped operand to an unmapped region input");
  // An unmapped operand feeding a mapped input is broadcast along a new leading batch axis. With
  // batch 4 and operand shape [3], the new node has shape [4, 3].
  return graph.broadcast_to(id, batching::batched_shape(batch, MORVEX_TRY(graph.node_shape(id))));
}

Result<NodeId> swap_leading_axes(TensorIr& graph, NodeId id) {
  const TensorNode& node = *MORVEX_TRY(graph.node(id));
  const std::size_t rank = node.shape.size();
  if (rank < 2) return fail(format("cannot exchange the leading axes of a rank-{} tensor", rank));
  // The permutation swaps axes 0 and 1 and keeps the rest in order: rank 4 gives {1, 0, 2, 3}.
  std::vector<std::size_t> axes{1, 0};
  for (std::size_t axis = 2; axis < rank; ++axis) axes.push_back(axis);
  // The result shape is the source shape with its first two extents swapped: [5, 4, 7] becomes [4,
  // 5, 7]; dtype and weak flag are kept.
  Shape shape = node.shape;
  std::swap(shape[0], shape[1]);
  const TensorDType dtype = node.dtype;
  const bool weak = node.weak;
  return graph.push_node(ops::Transpose{id, std::move(axes)}, std::move(shape), dtype, weak);
}

namespace {

Batched batched_fori(const LoopRule& rule, const region::Fori& fori) {
  const TensorForiExecutionPlan& plan = *fori.loop_plan;
  BatchedBody body = MORVEX_TRY(batch_loop_body(plan.body.plan, plan.carry_name,
                                                rule.starting_names(fori.carry, plan.carry_name),
                                                rule.run.batch_size, false));
  // The carry counts as mapped when the batched body ended with it mapped. That includes a carry
  // that started unmapped and that batch_loop_body mapped on its second pass; rule.bind then
  // broadcasts the unmapped carry operand.
  const bool carry_mapped = body.mapped_inputs.contains(plan.carry_name);
  LoopRule::Operands operands = MORVEX_TRY(rule.bind(fori.carry, carry_mapped, body.mapped_inputs));
  TensorForiExecutionPlan batched = MORVEX_TRY(plan.with_body(std::move(body.plan)));
  const NodeId id = MORVEX_TRY(
      regions::fori(rule.run.graph, operands.carry, std::move(batched), std::move(operands.captures)));
  // A counted loop's value is its final carry, so the node is mapped exactly when the carry is.
  return BatchedValue{id, carry_mapped};
}

Batched batched_while(const LoopRule& rule, const region::While& while_loop) {
  const TensorWhileExecutionPlan& plan = *while_loop.loop_plan;
  // batch_while_plan batches the predicate together with the body, starting from the mapped
  // operand names.
  BatchedWhile batched = MORVEX_TRY(
      batch_while_plan(plan, rule.starting_names(while_loop.carry, plan.carry_name), rule.run.batch_size));
  const bool carry_mapped = batched.body.mapped_inputs.contains(plan.carry_name);
  LoopRule::Operands operands =
      MORVEX_TRY(rule.bind(while_loop.carry, carry_mapped, batched.body.mapped_inputs));
  const NodeId id = MORVEX_TRY(regions::while_loop(rule.run.graph, operands.carry, std::move(batched.plan),
                                                   std::move(operands.captures)));
  return BatchedValue{id, carry_mapped};
}

// Both members of the batched scan. A scan stacks its per-step outputs on a new leading
// axis, so a mapped per-step output comes out [length, batch, ...] and is turned to
// [batch, length, ...].
Result<LoopGroupMembers, BatchingError> batched_scan_group(const LoopRule& rule, const region::Scan& scan) {
  const TensorScanExecutionPlan& plan = *scan.scan_plan;
  BatchedBody body = MORVEX_TRY(batch_loop_body(plan.body.plan, plan.carry_name,
                                                rule.starting_names(scan.carry, plan.carry_name),
                                                rule.run.batch_size, false));
  const bool carry_mapped = body.mapped_inputs.contains(plan.carry_name);
  // Output 0 of the body is the next carry and output 1 is the per-step output that the scan
  // stacks.
  MORVEX_ASSERT(body.output_mapped.size() == 2, "a batched scan body without its two outputs");
  const bool outputs_mapped = body.output_mapped[1];
  LoopRule::Operands operands = MORVEX_TRY(rule.bind(scan.carry, carry_mapped, body.mapped_inputs));
  TensorScanExecutionPlan batched = MORVEX_TRY(plan.with_body(std::move(body.plan)));
  auto [carry, outputs] = MORVEX_TRY(
      regions::scan(rule.run.graph, operands.carry, std::move(batched), std::move(operands.captures)));
  // With batch 4, length 10 and a mapped per-step output of shape [3], the region yields [10, 4,
  // 3], which becomes [4, 10, 3]. An unmapped output stays [10, 3].
  if (outputs_mapped) outputs = MORVEX_TRY(swap_leading_axes(rule.run.graph, outputs));
  // Both members are returned together so that the group cache records them in one entry.
  return LoopGroupMembers{{LoopTarget::carry(), BatchedValue{carry, carry_mapped}},
                          {LoopTarget::outputs(), BatchedValue{outputs, outputs_mapped}}};
}

Batched batched_scan(const LoopRule& rule, const region::Scan& scan) {
  // Any target other than Carry is looked up as the Outputs member.
  const LoopTarget own = scan.target == TensorScanTarget::Carry ? LoopTarget::carry() : LoopTarget::outputs();
  // The first member node met builds the whole scan. The other member, sharing kind "scan" and the
  // same group id, is then read from the run's cache, so only one batched scan node is appended.
  return batched_group_member(rule.run, "scan", scan.group, own,
                              [&] { return batched_scan_group(rule, scan); });
}

}  // namespace

Batched push_batched_loop(BatchingRun& run, const TensorNode& node) {
  // Non-region nodes and conditionals are refused here, before any node is appended.
  const auto* op = std::get_if<ops::Region>(&node.op);
  if (op == nullptr || std::holds_alternative<region::Cond>(op->node->kind)) {
    return fail(format("{} is not a loop region node", tensor_op_name(node.op)));
  }
  const LoopRule rule{run, *op->node};
  // The Cond case only completes the visitor, since conditionals were refused above. The
  // derivative kinds go to their own rules.
  return std::visit(
      Overloaded{
          [&](const region::Cond&) -> Batched { MORVEX_UNREACHABLE("a conditional reached the loop rules"); },
          [&](const region::While& while_loop) { return batched_while(rule, while_loop); },
          [&](const region::Fori& fori) { return batched_fori(rule, fori); },
          [&](const region::Scan& scan) { return batched_scan(rule, scan); },
          [&](const region::ForiJvp& fori_jvp) { return batched_fori_jvp(rule, fori_jvp); },
          [&](const region::ForiVjp& fori_vjp) { return batched_fori_vjp(rule, fori_vjp); },
          [&](const region::ForiVjpJvp& fori_vjp_jvp) { return batched_fori_vjp_jvp(rule, fori_vjp_jvp); },
          [&](const region::ScanVjp& scan_vjp) { return batched_scan_vjp(rule, scan_vjp); },
          [&](const region::ScanVjpJvp& scan_vjp_jvp) { return batched_scan_vjp_jvp(rule, scan_vjp_jvp); },
      },
      op->node->kind);
}

}  // namespace morvex::region_batching
