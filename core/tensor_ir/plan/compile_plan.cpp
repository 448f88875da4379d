/*
 * Compiles the nodes that the requested outputs reach, in index order, through compile_plan_node,
 * which elides identities, folds constants and merges equal nodes. Use counts let a folded
 * constant drop its tensor once nothing waits for it. The compiled list is then pruned to the
 * outputs, and every plan table is built from the pruned list. The same node compiler, run over
 * two lists joined by their shared inputs, decides whether two nodes compute the same value, and
 * the accessors read a built plan's nodes by id or input name.
 */
#include <string_view>
#include <unordered_map>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/graph/rewrite.hpp"
#include "tensor_ir/plan/constant_folding.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {

namespace {

// A constant that no emitted node refers to and that no consumer still waits for has
// lost its last use: its tensor is dropped now (the node becomes a zero scalar, which
// the final pruning removes) so long chains of folded constants do not pile up.
void release_if_unused(NodeId id, const std::vector<std::size_t>& pending, PlanCompilation& state) {
  TensorNode& node = state.compiled[id];
  if (pending[id] == 0 && !state.referenced[id] && std::holds_alternative<ops::Constant>(node.op)) {
    node.op = ops::ScalarConstant{0.0};
  }
}

}  // namespace

// True only for exactly one in-range output whose whole operand tree consists of
// elementwise-kernel operations, each reading only earlier nodes; one forward pass settles every
// flag.
bool elementwise_output_flag(const NodeList& nodes, std::span<const NodeId> outputs) {
  if (outputs.size() != 1 || outputs[0] >= nodes.size()) return false;
  const NodeId output = outputs[0];
  std::vector<bool> flags(output + 1, false);
  for (NodeId k = 0; k <= output; ++k) {
    const TensorOp& op = nodes[k].op;
    if (!op_in_elementwise_kernel(op)) continue;
    bool all = true;
    // An operand at or after k, or one not flagged, clears the flag; a kernel node with no
    // operands keeps it.
    for_each_operand(op, [&](NodeId id) { all = all && id < k && flags[id]; });
    flags[k] = all;
  }
  return flags[output];
}

Result<CompiledPlan> compile_plan(const TensorIr& graph, std::span<const NodeId> outputs, bool region) {
  const NodeList& source = graph.nodes();
  if (outputs.empty()) return fail("execution plan requires at least one output");
  for (const NodeId output : outputs) {
    if (output >= source.size()) return fail(format("node {} does not exist", output));
  }

  const std::vector<bool> reachable = tensor_output_reachability(source, outputs);
  std::size_t reachable_count = 0;
  for (const bool flag : reachable) reachable_count += flag ? 1 : 0;

  // The reachable count bounds how many nodes get compiled, so it sizes the remap and the
  // reservation of the compiled list.
  PlanCompilation state(source.size(), reachable_count, region);
  // Consumers of each old node (outputs count once per request), and consumers that
  // still have to be compiled for each compiled node.
  std::vector<std::size_t> uses(source.size(), 0);
  std::vector<std::size_t> pending(source.size(), 0);
  // No consumer ever takes these requests back, so an output's compiled node keeps a pending count
  // above zero and its constant is never released.
  for (const NodeId output : outputs) ++uses[output];
  for (NodeId id = 0; id < source.size(); ++id) {
    // Only reachable consumers count, because unreachable ones are never compiled and so would
    // never decrement.
    if (reachable[id]) for_each_operand(source[id].op, [&](NodeId operand) { ++uses[operand]; });
  }

  for (NodeId id = 0; id < source.size(); ++id) {
    if (!reachable[id]) continue;
    const NodeId compiled = MORVEX_TRY(compile_plan_node(source[id], state));
    state.remap.insert(id, compiled);
    // Several source nodes can compile to one node (an elided identity, a merged subexpression or
    // a deduplicated constant), so their uses add up on the shared id.
    pending[compiled] += uses[id];
    for_each_operand(source[id].op, [&](NodeId operand) {
      const NodeId m = *state.remap.get(operand);
      // Operands precede their consumer and are already remapped; this consumer has been compiled,
      // so it no longer waits for them.
      --pending[m];
      release_if_unused(m, pending, state);
    });
    // When the node elides to its own operand, as with a cast to the same dtype, that operand
    // first gains the node's uses and then loses one, so this check sees the net count.
    release_if_unused(compiled, pending, state);
  }

  std::vector<NodeId> mapped;
  mapped.reserve(outputs.size());
  for (const NodeId output : outputs) {
    const std::optional<NodeId> id = state.remap.get(output);
    if (!id) return fail(format("output node {} is not reachable", output));
    mapped.push_back(*id);
  }

  // Pruning removes released zero scalars and nodes that lead to no output, and gives the outputs'
  // new ids.
  PrunedTensorNodes pruned = MORVEX_TRY(prune_unreachable_tensor_nodes(state.compiled, mapped));
  TensorExecutionPlan plan;
  // Every table here is built from the pruned list, so the ids in the fusion plan, the input map
  // and the walks agree with plan.nodes.
  plan.fused_elementwise_output = elementwise_output_flag(pruned.nodes, pruned.outputs);
  plan.cpu_fusion = std::make_shared<const CpuFusionPlan>(CpuFusionPlan::build(pruned.nodes, pruned.outputs));
  plan.input_nodes = std::make_shared<const InputMap>(tensor_input_nodes(pruned.nodes));
  plan.nodes = std::make_shared<const NodeList>(std::move(pruned.nodes));
  plan.output_node_ids = pruned.outputs;
  plan.output_node_id = pruned.outputs.front();
  plan.walks =
      std::make_shared<const PlanWalks>(PlanWalks::build(plan.nodes, plan.cpu_fusion, plan.output_node_ids));
  return CompiledPlan{std::move(plan), std::move(pruned.outputs)};
}

bool same_computation(const NodeList& a, NodeId first, const NodeList& b, NodeId second) {
  if (first >= a.size() || second >= b.size()) return false;
  const std::size_t total = a.size() + b.size();
  // Both lists compile into one state, so the constant deduplication and subexpression merging
  // apply across the two lists; the nodes match when both reach the same compiled id.
  PlanCompilation state(total, total, true);
  // Node k of `b` is source node a.size() + k of the joint list.
  const auto shifted = [offset = a.size()](NodeId id) -> std::optional<NodeId> { return id + offset; };
  std::unordered_map<std::string_view, NodeId> inputs;
  for (NodeId id = 0; id < a.size(); ++id) {
    const Result<NodeId> compiled = compile_plan_node(a[id], state);
    if (!compiled) return false;
    state.remap.insert(id, *compiled);
    // emplace keeps the first node under a repeated input name.
    if (const auto* input = std::get_if<ops::Input>(&a[id].op)) inputs.emplace(input->name, id);
  }
  for (NodeId id = 0; id < b.size(); ++id) {
    const TensorNode& node = b[id];
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      const auto found = inputs.find(input->name);
      if (found != inputs.end()) {
        const TensorNode& same = a[found->second];
        // A `b` input joins the `a` input with its name only when shape, dtype and weak flag all
        // match; otherwise it compiles like any other node.
        if (same.shape == node.shape && same.dtype == node.dtype && same.weak == node.weak) {
          state.remap.insert(a.size() + id, *state.remap.get(found->second));
          continue;
        }
      }
    }
    // Operands of `b` are shifted into the joint numbering, where the remap keys node k of `b` at
    // a.size() + k.
    Result<TensorOp> op = remap_tensor_op(node.op, shifted);
    if (!op) return false;
    const Result<NodeId> compiled =
        compile_plan_node(TensorNode{std::move(*op), node.shape, node.dtype, node.weak}, state);
    if (!compiled) return false;
    state.remap.insert(a.size() + id, *compiled);
  }
  return state.remap.get(first) == state.remap.get(a.size() + second);
}

Result<TensorExecutionPlan> compile_cpu(const TensorIr& graph, NodeId output) {
  // A CPU plan compiles with region false, so each custom call reduces to its value.
  return MORVEX_TRY(compile_plan(graph, std::span<const NodeId>(&output, 1), false)).plan;
}

Result<TensorExecutionPlan> compile_region(const TensorIr& graph, NodeId output) {
  return MORVEX_TRY(compile_plan(graph, std::span<const NodeId>(&output, 1), true)).plan;
}

Result<CompiledPlan> compile_region_many(const TensorIr& graph, std::span<const NodeId> outputs) {
  return compile_plan(graph, outputs, true);
}

// ---- accessors ----------------------------------------------------------------------

namespace {
std::string missing_plan_node(NodeId id) { return format("execution plan node {} does not exist", id); }

Result<const TensorNode*> plan_input(const TensorExecutionPlan& plan, std::string_view name) {
  const auto it = plan.input_nodes->find(std::string(name));
  if (it == plan.input_nodes->end()) {
    return fail(format("execution plan input {} does not exist", quoted_name(name)));
  }
  MORVEX_ASSERT(it->second < plan.nodes->size(), "execution plan input names a node beyond its list");
  return &(*plan.nodes)[it->second];
}
}  // namespace

Result<TensorDType> TensorExecutionPlan::node_dtype(NodeId id) const {
  if (id >= nodes->size()) return fail(missing_plan_node(id));
  return (*nodes)[id].dtype;
}

Result<TensorDType> TensorExecutionPlan::input_dtype(std::string_view name) const {
  return MORVEX_TRY(plan_input(*this, name))->dtype;
}

Result<Shape> TensorExecutionPlan::input_shape(std::string_view name) const {
  return MORVEX_TRY(plan_input(*this, name))->shape;
}

Result<TensorDType> TensorExecutionPlan::output_dtype() const { return node_dtype(output_node_id); }

Result<Shape> TensorExecutionPlan::output_shape() const {
  if (output_node_id >= nodes->size()) return fail("execution plan output node does not exist");
  return (*nodes)[output_node_id].shape;
}

TensorInputs tensor_inputs(std::span<const LentInput> lent) {
  TensorInputs inputs;
  for (const LentInput& input : lent) inputs.emplace(std::string(input.name), *input.value);
  return inputs;
}

std::string debug_string(const TensorExecutionPlan& plan) {
  std::string node_text;
  for (const TensorNode& node : *plan.nodes) {
    if (!node_text.empty()) node_text += ", ";
    node_text += debug_string(node);
  }
  std::string input_text;
  for (const auto& [name, id] : *plan.input_nodes) {
    if (!input_text.empty()) input_text += ", ";
    input_text += format("{}: {}", quoted_name(name), id);
  }
  return format(
      "TensorExecutionPlan { nodes: [{}], input_nodes: {{}}, output_node_id: {}, output_node_ids: {}, "
      "fused_elementwise_output: {}, cpu_fusion: {} }",
      node_text, input_text, plan.output_node_id, plan.output_node_ids, plan.fused_elementwise_output,
      debug_string(*plan.cpu_fusion));
}

}  // namespace morvex
