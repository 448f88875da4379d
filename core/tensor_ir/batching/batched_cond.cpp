// The batching rule of conditionals.
//
// With one predicate for the whole batch the node stays a conditional: both branch plans
// are batched and, when one branch's result is mapped and the other's is not, the other
// is batched again with its result forced mapped so that both return one layout.
//
// With a predicate per member both branches are traced for the whole batch into the
// target graph and a Where picks each member's result by its own predicate. Every mapped
// float capture enters a branch through a mask that keeps its value but routes the
// gradient of the members that do not take that branch through a StopGradient, so that
// differentiating the selection sends each member's cotangent only through its taken
// branch (an untaken branch can have an infinite derivative where it is never used). A
// float predicate that is not finite makes its member's result NaN, the batched form of
// the failure an unbatched conditional reports.
#include <limits>
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/batching/batched_regions.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::region_batching {

namespace {

using Batched = Result<BatchedValue, BatchingError>;
using batching::BatchedBindings;

struct Capture {
  std::string name;
  BatchedValue value;
};

// One branch traced for the batch with its captures masked by the predicate `p` ([batch]):
// on the true branch a capture is itself where the member's predicate holds and its
// stopped copy elsewhere, on the false branch the reverse. The result is mapped.
Result<NodeId, BatchingError> select_branch(BatchingRun& run, const TensorExecutionPlan& branch, bool on_true,
                                            NodeId p, const std::vector<Capture>& captures) {
  TensorIr& graph = run.graph;
  BatchedBindings bindings;
  for (const Capture& capture : captures) {
    const TensorNode& node = *MORVEX_TRY(graph.node(capture.value.node));
    if (!capture.value.mapped || node.dtype == TensorDType::Bool) {
      bindings.insert_or_assign(capture.name, capture.value);
      continue;
    }
    const Shape shape = node.shape;
    const TensorDType dtype = node.dtype;
    const bool weak = node.weak;
    const NodeId id = capture.value.node;
    const NodeId mask = MORVEX_TRY(batching::pad_batched(graph, p, shape.size() - 1));
    const NodeId stopped = graph.push_node(ops::StopGradient{id}, shape, dtype, weak);
    ops::Where select = on_true ? ops::Where{mask, id, stopped} : ops::Where{mask, stopped, id};
    bindings.insert_or_assign(capture.name, BatchedValue{graph.push_node(select, shape, dtype, weak), true});
  }
  const NodeId output = branch.output_node_id;
  const std::vector<BatchedValue> traced = MORVEX_TRY(batching::inline_batched(
      graph, branch.nodes, bindings, run.batch_size, std::span<const NodeId>(&output, 1)));
  MORVEX_ASSERT(traced.size() == 1, "a traced branch without its one output");
  if (traced[0].mapped) return traced[0].node;
  Shape shape = batching::batched_shape(run.batch_size, MORVEX_TRY(graph.node_shape(traced[0].node)));
  return MORVEX_TRY(graph.broadcast_to(traced[0].node, std::move(shape)));
}

// The per-member selection for a mapped predicate `p`.
Batched select_form(BatchingRun& run, const TensorNode& node, const TensorCondExecutionPlan& branches,
                    NodeId p, const std::vector<Capture>& captures) {
  TensorIr& graph = run.graph;
  const NodeId on_true = MORVEX_TRY(select_branch(run, branches.on_true.plan, true, p, captures));
  const NodeId on_false = MORVEX_TRY(select_branch(run, branches.on_false.plan, false, p, captures));
  const std::size_t rank = node.shape.size();
  const NodeId condition = MORVEX_TRY(batching::pad_batched(graph, p, rank));
  const NodeId select =
      graph.push_node(ops::Where{condition, on_true, on_false},
                      batching::batched_shape(run.batch_size, node.shape), node.dtype, node.weak);
  if (MORVEX_TRY(graph.node_dtype(p)) == TensorDType::Bool) return BatchedValue{select, true};

  // p * 0 is 0 exactly where p is finite, and NaN where it is NaN or infinite.
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId product = MORVEX_TRY(graph.mul(p, zero));
  const NodeId finite = MORVEX_TRY(graph.compare(product, zero, TensorComparison::Equal));
  const NodeId finite_condition = MORVEX_TRY(batching::pad_batched(graph, finite, rank));
  const NodeId nan = graph.scalar_constant(std::numeric_limits<double>::quiet_NaN());
  return BatchedValue{MORVEX_TRY(graph.where_select(finite_condition, select, nan)), true};
}

// The conditional over batched branches for an unmapped predicate `p`.
Batched conditional_form(BatchingRun& run, const TensorCondExecutionPlan& branches, NodeId p,
                         const std::vector<Capture>& captures) {
  MappedNames names;
  for (const Capture& capture : captures) {
    if (capture.value.mapped) names.insert(capture.name);
  }
  const std::size_t batch = run.batch_size;
  BatchedPlan on_true = MORVEX_TRY(batch_region_plan(branches.on_true.plan, names, batch, {false}));
  BatchedPlan on_false = MORVEX_TRY(batch_region_plan(branches.on_false.plan, names, batch, {false}));
  MORVEX_ASSERT(!on_true.output_mapped.empty() && !on_false.output_mapped.empty(),
                "a batched branch without its output flag");
  const bool true_mapped = on_true.output_mapped[0];
  const bool false_mapped = on_false.output_mapped[0];
  if (true_mapped && !false_mapped) {
    on_false = MORVEX_TRY(batch_region_plan(branches.on_false.plan, names, batch, {true}));
  } else if (false_mapped && !true_mapped) {
    on_true = MORVEX_TRY(batch_region_plan(branches.on_true.plan, names, batch, {true}));
  }

  std::vector<CaptureBinding> bindings;
  bindings.reserve(captures.size());
  for (const Capture& capture : captures) bindings.emplace_back(capture.name, capture.value.node);
  TensorCondExecutionPlan plan =
      MORVEX_TRY(TensorCondExecutionPlan::make(std::move(on_true.plan), std::move(on_false.plan)));
  const NodeId id =
      MORVEX_TRY(regions::cond_with_captures(run.graph, p, std::move(plan), std::move(bindings)));
  return BatchedValue{id, true_mapped || false_mapped};
}

}  // namespace

Batched push_batched_cond(BatchingRun& run, const TensorNode& node) {
  const auto* op = std::get_if<ops::Region>(&node.op);
  const auto* cond = op != nullptr ? std::get_if<region::Cond>(&op->node->kind) : nullptr;
  if (cond == nullptr) return fail(format("{} is not a cond region node", tensor_op_name(node.op)));

  std::vector<Capture> captures;
  captures.reserve(op->node->captures.size());
  for (const auto& [name, callee_id] : op->node->captures) {
    captures.push_back(
        {name, BatchedValue{MORVEX_TRY(run.remap.lookup(callee_id)), run.remap.is_mapped(callee_id)}});
  }
  const NodeId p = MORVEX_TRY(run.remap.lookup(cond->predicate));
  if (run.remap.is_mapped(cond->predicate)) return select_form(run, node, *cond->branches, p, captures);
  return conditional_form(run, *cond->branches, p, captures);
}

}  // namespace morvex::region_batching
