// The node compilation step of the plan compiler: one source node in, its compiled id
// out, after identity elision, constant folding, constant deduplication and the merging
// of identical operations, in that order. Only when none applies is a node appended.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/rewrite.hpp"

namespace morvex {

// What identifies a pure operation for merging: its variant and a word list of its
// compiled operand ids and attributes, together with the node's dtype and weak flag.
struct PureTensorOpKey {
  std::size_t variant = 0;
  std::vector<std::uint64_t> words;
  TensorDType dtype = TensorDType::F64;
  bool weak = false;

  bool operator==(const PureTensorOpKey&) const = default;
};

struct PureTensorOpKeyHash {
  std::size_t operator()(const PureTensorOpKey& key) const;
};

// The state the node compilation step reads and extends during one compilation.
struct PlanCompilation {
  PlanCompilation(std::size_t source_count, std::size_t reachable_count, bool region);

  TensorNodeRemap remap;
  bool region;
  NodeList compiled;
  // Content hash -> compiled ids of the constants with that hash.
  std::unordered_map<std::uint64_t, std::vector<NodeId>> constants;
  std::unordered_map<PureTensorOpKey, NodeId, PureTensorOpKeyHash> subexpressions;
  // Set for every operand of every appended node (indexed by compiled id).
  std::vector<bool> referenced;
};

// Compiles one source node (its operands compiled before it) and returns its compiled
// id: an existing node, or a node appended to `state.compiled`.
Result<NodeId> compile_plan_node(const TensorNode& source, PlanCompilation& state);

// The value of `op` (operands already compiled) when every operand is a constant and
// the host operation succeeds, converted to the source node's dtype; nothing otherwise.
std::optional<DynamicTensor> fold_tensor_constant_op(const TensorOp& op, const TensorNode& source,
                                                     const NodeList& compiled);

// 64-bit content hash of a constant: dtype code, rank, extents, and every element as the
// bits of its float64 value.
std::uint64_t constant_content_hash(const DynamicTensor& tensor);

// Equal dtype, shape and element bits (so +0.0 and -0.0 differ, equal NaNs match).
bool constants_equal(const DynamicTensor& a, const DynamicTensor& b);

}  // namespace morvex
