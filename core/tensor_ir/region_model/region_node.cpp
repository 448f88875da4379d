/*
 * Holds the out-of-line parts of region nodes. Some are generated from MORVEX_REGION_KINDS: the
 * grouped-kind test and the display-name table. Others walk a node's fields through the `fields`
 * visitors: the group and operand lists. The rest are debug strings that print a compiled body
 * only as present or absent.
 */
#include "tensor_ir/region_model/region_node.hpp"

#include "support/debug_record.hpp"
#include "support/format.hpp"

namespace morvex {

namespace {

// True exactly for the records that declare a `group` member. `region_kind_is_grouped` reads it at
// compile time.
template <class R>
constexpr bool kHasGroup = requires(const R& record) { record.group; };

}  // namespace

// The compiled bodies are written by presence only: their own debug forms belong to the
// plans, which this module does not see.
template <class Plan>
void append_debug(std::string& out, const SharedPlan<Plan>& plan) {
  // An empty pointer prints None.
  out += plan ? "Some(..)" : "None";
}

void append_debug(std::string& out, const LoopGradientTarget& target) { out += debug_string(target); }

std::string debug_string(const LoopGradientTarget& target) {
  return target.external ? format("External({})", quoted_name(*target.external)) : std::string("Carry");
}

// Each case is a compile-time constant taken from the record's fields. The final return covers a
// code outside the enum's listed values.
bool region_kind_is_grouped(RegionKindCode kind) {
  switch (kind) {
#define MORVEX_GROUPED_CASE(name, ...) \
  case RegionKindCode::name: return kHasGroup<region::name>;
    MORVEX_REGION_KINDS(MORVEX_GROUPED_CASE)
#undef MORVEX_GROUPED_CASE
  }
  return false;
}

std::string_view region_kind_display_name(RegionKindCode kind) {
  // The table is built in MORVEX_REGION_KINDS order and indexed by the code's value. This relies
  // on the codes following that same order, which the header's static_asserts tie to the variant.
  static constexpr std::string_view kNames[] = {
#define MORVEX_DISPLAY_NAME(name, printed, display) display,
      MORVEX_REGION_KINDS(MORVEX_DISPLAY_NAME)
#undef MORVEX_DISPLAY_NAME
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<NodeId> RegionNode::group() const {
  std::optional<NodeId> out;
  // Each group the visitor yields overwrites `out`. Kinds without a group leave it empty.
  fields::each_group(*this, [&](NodeId id) { out = id; });
  return out;
}

std::vector<NodeId> RegionNode::operands() const {
  std::vector<NodeId> out;
  // Six is the largest number of node-id fields in any record (ScanVjpJvp). Reserving that plus
  // the bindings avoids regrowth.
  out.reserve(captures.size() + tangent_captures.size() + 6);
  fields::each_operand(*this, [&](NodeId id) { out.push_back(id); });
  return out;
}

std::vector<NodeId*> RegionNode::operands_mut() {
  std::vector<NodeId*> out;
  out.reserve(captures.size() + tangent_captures.size() + 6);
  fields::each_operand(*this, [&](NodeId& id) { out.push_back(&id); });
  return out;
}

std::string debug_string(const RegionNode& node) {
  std::string kind;
  std::visit([&](const auto& record) { kind = debug_record(kind_debug_name(node.code()), record); }, node.kind);
  std::string captures;
  append_debug(captures, node.captures);
  std::string tangent_captures;
  append_debug(tangent_captures, node.tangent_captures);
  return format("RegionNode { kind: {}, captures: {}, tangent_captures: {} }", kind, captures, tangent_captures);
}

}  // namespace morvex
