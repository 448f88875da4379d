// Custom differentiation rules made for a batch. When the batching transform rebuilds a
// custom call whose operands carry a leading batch axis, the batched call needs a rule whose
// graphs fit the batched shapes, so that differentiating the batched program still follows
// the user's rule. `custom::batched` derives it: the forward, backward and tangent graphs are
// batched into new graphs (through the batching transform itself), their results brought to
// the layout a rule promises (every primal output and every output cotangent mapped; each
// operand cotangent mapped exactly when its operand is), and the whole frozen again through
// `TensorCustomRule::create`, so a batched rule passes every check a user rule passes.
#pragma once

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/custom/custom_rule.hpp"

namespace morvex::custom {

// One input of a graph being batched: its name, its node and whether it is mapped.
struct BatchedBinding {
  std::string name;
  NodeId node;
  bool mapped;
};

// The rule for a call whose operand i carries the batch axis (extent `batch_size`) exactly
// when `mapped[i]` is set, and whose outputs all carry it. Keeps the rule's name, `chain`,
// `rematerialize`, `prefer_reverse` and `refusal`. The source rule is not changed.
Result<TensorCustomRule> batched(const TensorCustomRule& rule, const std::vector<bool>& mapped,
                                 std::size_t batch_size);

// `callee` batched into `graph` for `requested`, bound by the entries of `bindings` whose
// name is a callee input (of one name twice, the later entry wins).
Result<std::vector<batching::BatchedValue>, batching::BatchingError> splice_batched(
    TensorIr& graph, const TensorIr& callee, std::span<const BatchedBinding> bindings, std::size_t batch_size,
    std::span<const NodeId> requested);

// A mapped node as it is; an unmapped one broadcast to [batch_size, *its shape].
Result<NodeId> conform_batch(TensorIr& graph, NodeId node, bool mapped, std::size_t batch_size);

}  // namespace morvex::custom
