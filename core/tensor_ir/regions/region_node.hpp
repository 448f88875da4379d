// The payload of a region node: a control-flow construct (conditional, loop, scan or
// one of the loop derivative forms) stored as one graph node.
//
// This is the payload's first form: the construct's kind, the node ids it reads
// directly (its kind operands), and the bindings of the values it captures from the
// enclosing graph by name. The compiled sub-programs join it with the region model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor_ir/dtype.hpp"

namespace morvex {

enum class RegionKindTag : std::uint8_t {
  Cond,
  While,
  Fori,
  ForiJvp,
  ForiVjp,
  ForiVjpJvp,
  Scan,
  ScanVjp,
  ScanVjpJvp,
};

// "cond", "while", "fori", "fori_jvp", "fori_vjp", "fori_vjp_jvp", "scan", "scan_vjp",
// "scan_vjp_jvp".
std::string_view region_kind_name(RegionKindTag kind);
std::string_view region_kind_debug_name(RegionKindTag kind);

// The kinds whose results are stored as several nodes sharing one `group`: ForiVjp,
// ForiVjpJvp, Scan, ScanVjp and ScanVjpJvp.
bool region_kind_is_grouped(RegionKindTag kind);

using CaptureBinding = std::pair<std::string, NodeId>;

struct RegionNode {
  RegionKindTag kind;
  // The node-id fields of the kind, in declared order (never the group).
  std::vector<NodeId> kind_operands;
  std::vector<CaptureBinding> captures;
  std::vector<CaptureBinding> tangent_captures;
  // For the grouped kinds, the node id of the first node of the construct; never an
  // operand. Graph splicing translates it, rewrites keep it.
  std::optional<NodeId> group;

  // The kind operands, then the capture nodes, then the tangent capture nodes.
  std::vector<NodeId> operands() const;

  // The node's IR listing line: "%5 = fori(%1, %3) : tensor<f64>" (kind, operands, type).
  std::string lower_text(NodeId id, const std::string& type_text) const;

  // Calls fn(id) with every operand id in `operands()` order; with a non-const node the
  // ids are passed by reference so rewrites can replace them in place.
  template <class Self, class Fn>
  static void each_operand(Self& self, Fn&& fn) {
    for (auto& id : self.kind_operands) fn(id);
    for (auto& binding : self.captures) fn(binding.second);
    for (auto& binding : self.tangent_captures) fn(binding.second);
  }
};

std::string debug_string(const RegionNode& node);

}  // namespace morvex
