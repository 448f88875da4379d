// The driver of the batching transform: the checks of the bindings, the walk over the
// needed callee nodes in id order, and the results.
#include "tensor_ir/batching/batching.hpp"

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/batching/batched_custom_rule.hpp"
#include "tensor_ir/batching/batching_run.hpp"
#include "tensor_ir/graph/rewrite.hpp"

namespace morvex::batching {

// The error carries the operation name as its second field and no value in its optional third
// field.
UnsupportedOperation no_batching_rule(std::string_view op) {
  return UnsupportedOperation{
      format("vmap cannot batch a {} node that depends on a mapped argument: it has no batching rule", op),
      std::string(op), std::nullopt};
}

// The returned reference points into `error`, so `error` must outlive any use of the text.
const std::string& error_text(const BatchingError& error) {
  return std::visit(
      Overloaded{
          [](const std::string& message) -> const std::string& { return message; },
          [](const UnsupportedOperation& unsupported) -> const std::string& { return unsupported.message; },
      },
      error);
}

// Whichever alternative the error holds, plain message or unsupported-operation record, is moved
// into the Failure.
Failure to_failure(BatchingError error) {
  return std::visit([](auto&& form) { return Failure(std::move(form)); }, std::move(error));
}

// The batch extent is prepended: batch 4 and shape [2, 3] give [4, 2, 3], and a scalar shape []
// gives [4].
Shape batched_shape(std::size_t batch_size, const Shape& shape) {
  Shape out;
  out.reserve(shape.size() + 1);
  out.push_back(batch_size);
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

// Unlike lookup, this reads the id with at rather than returning a failure, so it is for ids
// already recorded.
BatchedValue BatchedRemap::value(NodeId callee_id) const { return {ids.at(callee_id), is_mapped(callee_id)}; }

Result<NodeId> BatchedRemap::lookup(NodeId callee_id) const {
  const auto it = ids.find(callee_id);
  if (it == ids.end()) return fail(format("node {} is missing from the vmap remap", callee_id));
  return it->second;
}

// A second record for the same id overwrites both the node and the flag. `mapped` is indexed
// directly, so it must already be sized to cover callee_id.
void BatchedRemap::record(NodeId callee_id, BatchedValue value) {
  ids.insert_or_assign(callee_id, value.node);
  mapped[callee_id] = value.mapped ? 1 : 0;
}

thread_local BatchedRules::Table* BatchedRules::open_ = nullptr;

// Only the first BatchedRules on a thread creates and owns the table; objects built while it is
// open share that table.
BatchedRules::BatchedRules() {
  if (open_ == nullptr) {
    owned_ = std::make_unique<Table>();
    open_ = owned_.get();
  }
  table_ = open_;
}

// Only the owner clears the thread's pointer, so the next outermost BatchedRules starts an empty
// table.
BatchedRules::~BatchedRules() {
  if (owned_) open_ = nullptr;
}

Result<CustomRuleHandle> BatchedRules::batched(const CustomRuleHandle& source, const std::vector<bool>& mapped,
                                               std::size_t batch_size) {
  // Entries are keyed by the source rule's address, the mapped flags and the batch size, so each
  // combination is batched once per table.
  auto key = std::make_tuple(source.get(), mapped, batch_size);
  if (const auto found = table_->find(key); found != table_->end()) return found->second.batched;
  // Batching the rule batches its graphs, whose calls of lower rules come back here and
  // add entries, so no iterator is held across it.
  TensorCustomRule rule = MORVEX_TRY(custom::batched(custom::rule_of(source), mapped, batch_size));
  // If a nested call already placed this key, try_emplace keeps that entry and the rule just built
  // is dropped.
  const auto placed = table_->try_emplace(
      std::move(key), Entry{source, std::make_shared<const TensorCustomRule>(std::move(rule))});
  return placed.first->second.batched;
}

namespace {

// The binding of `name` checked against the callee input `declared`; the first bad binding
// in name order is the one reported.
Result<void> check_binding(const TensorIr& graph, std::string_view name, const TensorNode& declared,
                           BatchedValue bound, std::size_t batch_size) {
  const TensorNode& node = *MORVEX_TRY(graph.node(bound.node));
  // With batch 4 and a declared input of shape [3], a mapped binding must have shape [4, 3] and an
  // unmapped one [3], both with the declared dtype.
  const bool shape_fits =
      bound.mapped ? node.shape == batched_shape(batch_size, declared.shape) : node.shape == declared.shape;
  if (shape_fits && node.dtype == declared.dtype) return {};
  return fail(format(
      "vmap binds callee input {} ({}{}, {}) to node {} ({}{}); a mapped binding must have shape [{}, *input "
      "shape] and an unmapped one the input shape, both with the input dtype",
      quoted_name(name), declared.dtype, declared.shape, bound.mapped ? "mapped" : "unmapped", bound.node,
      node.dtype, node.shape, batch_size));
}

bool reads_mapped_value(const BatchedRemap& remap, const TensorOp& op) {
  bool mapped = false;
  // The result is true when any operand was recorded mapped; after the first mapped operand, later
  // operands are not queried.
  for_each_operand(op, [&](NodeId operand) { mapped = mapped || remap.is_mapped(operand); });
  return mapped;
}

}  // namespace

Result<std::vector<BatchedValue>, BatchingError> inline_batched(TensorIr& graph, const TensorIr& callee,
                                                                const BatchedBindings& bindings,
                                                                std::size_t batch_size,
                                                                std::span<const NodeId> outputs) {
  // A snapshot of the callee's nodes: when the callee is the target itself, appending
  // copies the list instead of moving the nodes being read.
  return inline_batched(graph, callee.shared_nodes(), bindings, batch_size, outputs);
}

Result<std::vector<BatchedValue>, BatchingError> inline_batched(TensorIr& graph,
                                                                std::shared_ptr<const NodeList> callee,
                                                                const BatchedBindings& bindings,
                                                                std::size_t batch_size,
                                                                std::span<const NodeId> outputs) {
  // A zero batch size is refused before any check or node is appended.
  if (batch_size == 0) return fail("vmap requires a batch size above zero");
  const NodeList& source = *callee;

  const InputMap callee_inputs = tensor_input_nodes(source);
  // Every binding must name a callee input, including inputs the requested outputs never reach.
  for (const auto& [name, bound] : bindings) {
    const auto input = callee_inputs.find(name);
    if (input == callee_inputs.end()) {
      return fail(format("inline binds {}, which is not a callee input", quoted_name(name)));
    }
    MORVEX_TRY(check_binding(graph, name, source[input->second], bound, batch_size));
  }

  for (const NodeId output : outputs) {
    if (output >= source.size()) return fail(graph_messages::missing_node(output));
  }
  // Only nodes that reach a requested output are visited; the others are neither batched nor
  // copied.
  const std::vector<bool> needed = tensor_output_reachability(source, outputs);
  BatchedRemap remap;
  // Every flag starts at zero, so record can index any callee id and nothing counts as mapped
  // until recorded.
  remap.mapped.assign(source.size(), 0);
  BatchingCaches caches;
  BatchingRun run{graph, remap, batch_size, caches};
  // Ids are visited in increasing order, and each node's operands are read from the remap as
  // recorded by the earlier steps.
  for (NodeId id = 0; id < source.size(); ++id) {
    if (!needed[id]) continue;
    const TensorNode& node = source[id];
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      const auto binding = bindings.find(input->name);
      if (binding == bindings.end()) {
        return fail(format("inline leaves callee input {} unbound", quoted_name(input->name)));
      }
      // The binding was checked against the last input of this name; an earlier input of
      // the same name may have another type.
      MORVEX_TRY(check_binding(graph, input->name, node, binding->second, batch_size));
      remap.record(id, binding->second);
      continue;
    }
    // Nodes reading a mapped value go to their batching rule. Any other node is copied with its
    // operands renamed through the remap and is recorded unmapped.
    if (reads_mapped_value(remap, node.op)) {
      remap.record(id, MORVEX_TRY(push_batched(run, node)));
    } else {
      remap.record(id, {MORVEX_TRY(graph.push_spliced(node, remap.ids, caches.spliced_groups)), false});
    }
  }

  std::vector<BatchedValue> results;
  results.reserve(outputs.size());
  // Each output is returned with its target node and its mapped flag, in the order requested.
  for (const NodeId output : outputs) results.push_back(remap.value(output));
  return results;
}

}  // namespace morvex::batching
