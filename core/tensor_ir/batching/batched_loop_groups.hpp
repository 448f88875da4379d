// The batched loop groups of one batching run.
//
// Some loop kinds store one operation as several nodes of one group, one per result (the
// final carry and the stacked outputs of a scan, the carry and capture gradients of a
// reverse-mode loop). A batched group is built once, when the run meets its first member
// node: all its members are recorded together under the key (printed kind name, callee
// group id), and every later member is answered from the record. A key is entered once,
// complete, and never changed; a failed build enters nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.hpp"
#include "tensor_ir/batching/batching.hpp"

namespace morvex::region_batching {

// Which result of a batched loop group a member stands for: the carry, the stacked
// outputs, or the gradient of the external capture `name`.
struct LoopTarget {
  enum class Kind : std::uint8_t { Carry, Outputs, External };

  Kind kind = Kind::Carry;
  // The capture name of an External target; empty otherwise.
  std::string name;

  static LoopTarget carry() { return {Kind::Carry, {}}; }
  static LoopTarget outputs() { return {Kind::Outputs, {}}; }
  static LoopTarget external(std::string name) { return {Kind::External, std::move(name)}; }
  bool operator==(const LoopTarget&) const = default;
};

// `Carry`, `Outputs`, or `External("name")` with the name in quoted form.
std::string debug_string(const LoopTarget& target);

struct LoopTargetHash {
  std::size_t operator()(const LoopTarget& target) const;
};

// The members of one batched group.
using LoopGroupMembers = std::unordered_map<LoopTarget, batching::BatchedValue, LoopTargetHash>;

struct LoopGroupKey {
  // The printed name of the region kind ("scan", "fori_vjp", ...).
  std::string kind;
  NodeId group = 0;
  bool operator==(const LoopGroupKey&) const = default;
};

struct LoopGroupKeyHash {
  std::size_t operator()(const LoopGroupKey& key) const;
};

using LoopGroupCache = std::unordered_map<LoopGroupKey, LoopGroupMembers, LoopGroupKeyHash>;

// The member `own` of the group of kind `kind`: "batched {kind} group has no member {own}".
Result<batching::BatchedValue> group_member(const LoopGroupMembers& members, std::string_view kind,
                                            const LoopTarget& own);

}  // namespace morvex::region_batching
