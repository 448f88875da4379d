/*
 * Gives each region kind its listing and debug names, tells which kinds are stored as several
 * grouped nodes, and renders a region node as an IR listing line and a debug record. Both name
 * tables are indexed by the enum's underlying value, so they must follow the declaration order of
 * RegionKindTag.
 */
#include "tensor_ir/regions/region_node.hpp"

#include <array>

#include "support/format.hpp"

namespace morvex {

namespace {
// Entry i is the name of the tag whose underlying value is i; a new tag needs an entry here and in
// kDebugNames at the same position, or every later name shifts.
constexpr std::array<std::string_view, 9> kNames{
    "cond", "while", "fori", "fori_jvp", "fori_vjp", "fori_vjp_jvp", "scan", "scan_vjp",
    "scan_vjp_jvp"};
constexpr std::array<std::string_view, 9> kDebugNames{
    "Cond", "While", "Fori", "ForiJvp", "ForiVjp", "ForiVjpJvp", "Scan", "ScanVjp",
    "ScanVjpJvp"};

std::string bindings_debug(const std::vector<CaptureBinding>& bindings) {
  std::string out = "[";
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (i != 0) out += ", ";
    // Each binding prints as its quoted name and node id, such as ("x", 7); an empty list gives
    // "[]".
    out += format("({}, {})", quoted_name(bindings[i].first), bindings[i].second);
  }
  return out + "]";
}
}  // namespace

std::string_view region_kind_name(RegionKindTag kind) {
  return kNames[static_cast<std::size_t>(kind)];
}
std::string_view region_kind_debug_name(RegionKindTag kind) {
  return kDebugNames[static_cast<std::size_t>(kind)];
}

bool region_kind_is_grouped(RegionKindTag kind) {
  switch (kind) {
    case RegionKindTag::ForiVjp:
    case RegionKindTag::ForiVjpJvp:
    case RegionKindTag::Scan:
    case RegionKindTag::ScanVjp:
    case RegionKindTag::ScanVjpJvp:
      return true;
    case RegionKindTag::Cond:
    case RegionKindTag::While:
    case RegionKindTag::Fori:
    case RegionKindTag::ForiJvp:
      return false;
  }
  // Reached only by a value outside the listed tags, such as one cast from an integer; it counts
  // as not grouped.
  return false;
}

std::vector<NodeId> RegionNode::operands() const {
  std::vector<NodeId> out;
  out.reserve(kind_operands.size() + captures.size() + tangent_captures.size());
  each_operand(*this, [&](NodeId id) { out.push_back(id); });
  return out;
}

std::string RegionNode::lower_text(NodeId id, const std::string& type_text) const {
  std::string operand_text;
  for (const NodeId operand : operands()) {
    if (!operand_text.empty()) operand_text += ", ";
    operand_text += format("%{}", operand);
  }
  return format("%{} = {}({}) : {}", id, region_kind_name(kind), operand_text, type_text);
}

std::string debug_string(const RegionNode& node) {
  std::string group = node.group ? format(", group: {}", *node.group) : std::string();
  return format("RegionNode { kind: {}({}), captures: {}, tangent_captures: {}{} }",
                region_kind_debug_name(node.kind), list_form(node.kind_operands),
                bindings_debug(node.captures), bindings_debug(node.tangent_captures), group);
}

}  // namespace morvex
