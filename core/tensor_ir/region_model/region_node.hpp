// The payload of a region node: a control-flow construct (conditional, while loop,
// counted loop, scan, or one of the loop derivative forms) stored as one graph node.
//
// `RegionKind` is a variant with one record per kind, in the order of
// MORVEX_REGION_KINDS, holding the construct's operand node ids and its compiled bodies;
// `RegionNode` adds the bindings of the values the construct reads from the enclosing
// graph by name. The bodies are held through `std::shared_ptr<const ...>` to plan types
// that the regions module defines together with the plans, so a region node can carry
// compiled plans while the graph (which knows only this header) never depends on the plan
// compiler. Copying a region node copies its bindings and shares its plans, and with them
// the derivative slots of the loop plans. Whatever needs the plans' contents (the listing
// line of a region node, its list of sub-plans, the debug forms of the plans) lives in the
// regions module (regions/region_walk.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/fields.hpp"
#include "support/kind_list.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

// Compiled bodies of the region kinds, defined by the regions module.
struct TensorCondExecutionPlan;
struct TensorWhileExecutionPlan;
struct TensorForiExecutionPlan;
struct TensorScanExecutionPlan;
struct TensorForiVjpJvpExecutionPlan;
struct TensorScanVjpJvpExecutionPlan;

template <class Plan>
using SharedPlan = std::shared_ptr<const Plan>;

// The plan of a region node, which every region node is built with.
template <class Plan>
const Plan& held(const SharedPlan<Plan>& plan) {
  MORVEX_ASSERT(plan != nullptr, "a region node without its plan");
  return *plan;
}

// Which result of a scan a `Scan` node stands for: the final carry or the stacked
// per-step outputs.
#define MORVEX_SCAN_TARGETS(X) \
  X(Carry, "carry")            \
  X(Outputs, "outputs")
MORVEX_DEFINE_KIND(TensorScanTarget, MORVEX_SCAN_TARGETS)

// Which gradient a node of a loop derivative group stands for: that of the initial carry,
// or that of the external capture of the given name.
struct LoopGradientTarget {
  std::optional<std::string> external;

  static LoopGradientTarget carry() { return {}; }
  static LoopGradientTarget capture(std::string name) { return {std::move(name)}; }
  bool operator==(const LoopGradientTarget&) const = default;
};
using TensorForiVjpTarget = LoopGradientTarget;
using TensorScanVjpTarget = LoopGradientTarget;

// `Carry`, or `External("name")` with the name in quoted form.
std::string debug_string(const LoopGradientTarget& target);

using CaptureBinding = std::pair<std::string, NodeId>;

// The region kinds: record, printed name (the operation name of listings) and the name
// messages use for the kind ("Fori VJP node 7 ...").
#define MORVEX_REGION_KINDS(X)                 \
  X(Cond, "cond", "Cond")                      \
  X(While, "while", "While")                   \
  X(Fori, "fori", "Fori")                      \
  X(ForiJvp, "fori_jvp", "Fori JVP")           \
  X(ForiVjp, "fori_vjp", "Fori VJP")           \
  X(ForiVjpJvp, "fori_vjp_jvp", "Fori VJP JVP") \
  X(Scan, "scan", "Scan")                      \
  X(ScanVjp, "scan_vjp", "Scan VJP")           \
  X(ScanVjpJvp, "scan_vjp_jvp", "Scan VJP JVP")
MORVEX_DEFINE_KIND(RegionKindCode, MORVEX_REGION_KINDS)

// "Cond", "Fori JVP", "Scan VJP JVP": the kind as messages name it.
std::string_view region_kind_display_name(RegionKindCode kind);

// One record per kind. Node-id fields are operands, in declared order; `group`, in the
// kinds whose one operation is stored as several nodes (one per result, each naming its
// result in `target`), is the id of the operation's first node and never an operand.
namespace region {

struct Cond {
  NodeId predicate;
  SharedPlan<TensorCondExecutionPlan> branches;
  MORVEX_FIELDS(MORVEX_OPERAND(predicate), MORVEX_ATTRIBUTE(branches))
};
struct While {
  NodeId carry;
  SharedPlan<TensorWhileExecutionPlan> loop_plan;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_ATTRIBUTE(loop_plan))
};
struct Fori {
  NodeId carry;
  SharedPlan<TensorForiExecutionPlan> loop_plan;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_ATTRIBUTE(loop_plan))
};
struct ForiJvp {
  NodeId carry, carry_tangent;
  SharedPlan<TensorForiExecutionPlan> loop_plan;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_OPERAND(carry_tangent), MORVEX_ATTRIBUTE(loop_plan))
};
struct ForiVjp {
  NodeId carry, output_cotangent;
  SharedPlan<TensorForiExecutionPlan> loop_plan;
  TensorForiVjpTarget target;
  NodeId group;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_OPERAND(output_cotangent), MORVEX_ATTRIBUTE(loop_plan),
                MORVEX_ATTRIBUTE(target), MORVEX_GROUP(group))
};
struct ForiVjpJvp {
  NodeId carry, carry_tangent, output_cotangent, output_cotangent_tangent;
  SharedPlan<TensorForiVjpJvpExecutionPlan> plan;
  TensorForiVjpTarget target;
  NodeId group;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_OPERAND(carry_tangent), MORVEX_OPERAND(output_cotangent),
                MORVEX_OPERAND(output_cotangent_tangent), MORVEX_ATTRIBUTE(plan), MORVEX_ATTRIBUTE(target),
                MORVEX_GROUP(group))
};
struct Scan {
  NodeId carry;
  SharedPlan<TensorScanExecutionPlan> scan_plan;
  TensorScanTarget target;
  NodeId group;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_ATTRIBUTE(scan_plan), MORVEX_ATTRIBUTE(target),
                MORVEX_GROUP(group))
};
struct ScanVjp {
  NodeId carry, final_carry_cotangent, output_cotangent;
  SharedPlan<TensorScanExecutionPlan> scan_plan;
  TensorScanVjpTarget target;
  NodeId group;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_OPERAND(final_carry_cotangent), MORVEX_OPERAND(output_cotangent),
                MORVEX_ATTRIBUTE(scan_plan), MORVEX_ATTRIBUTE(target), MORVEX_GROUP(group))
};
struct ScanVjpJvp {
  NodeId carry, carry_tangent, final_carry_cotangent, final_carry_cotangent_tangent, output_cotangent,
      output_cotangent_tangent;
  SharedPlan<TensorScanVjpJvpExecutionPlan> plan;
  TensorScanVjpTarget target;
  NodeId group;
  MORVEX_FIELDS(MORVEX_OPERAND(carry), MORVEX_OPERAND(carry_tangent), MORVEX_OPERAND(final_carry_cotangent),
                MORVEX_OPERAND(final_carry_cotangent_tangent), MORVEX_OPERAND(output_cotangent),
                MORVEX_OPERAND(output_cotangent_tangent), MORVEX_ATTRIBUTE(plan), MORVEX_ATTRIBUTE(target),
                MORVEX_GROUP(group))
};

using fields::operator==;

}  // namespace region

using RegionKind = std::variant<region::Cond, region::While, region::Fori, region::ForiJvp, region::ForiVjp,
                                region::ForiVjpJvp, region::Scan, region::ScanVjp, region::ScanVjpJvp>;

#define MORVEX_REGION_KIND_CHECK(name, ...)                                                            \
  static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(RegionKindCode::name), \
                                                          RegionKind>,                                    \
                               region::name>);
MORVEX_REGION_KINDS(MORVEX_REGION_KIND_CHECK)
#undef MORVEX_REGION_KIND_CHECK

inline RegionKindCode region_kind_code(const RegionKind& kind) {
  return static_cast<RegionKindCode>(kind.index());
}

// The kinds whose results are stored as several nodes sharing one `group`: ForiVjp,
// ForiVjpJvp, Scan, ScanVjp and ScanVjpJvp (exactly the records with a group field).
bool region_kind_is_grouped(RegionKindCode kind);

struct RegionNode {
  RegionKind kind;
  // External captures: each binds the region input of that name to a node of the
  // enclosing graph, in the order the caller gave.
  std::vector<CaptureBinding> captures;
  // Bindings of tangent inputs (forward-mode derivative kinds only).
  std::vector<CaptureBinding> tangent_captures;

  MORVEX_FIELDS(MORVEX_PAYLOAD(kind), MORVEX_BINDINGS(captures), MORVEX_BINDINGS(tangent_captures))

  RegionKindCode code() const { return region_kind_code(kind); }
  // The group of a grouped kind, nothing otherwise.
  std::optional<NodeId> group() const;

  // The kind's node-id fields in declared order, then the capture nodes, then the tangent
  // capture nodes; an id bound twice appears twice.
  std::vector<NodeId> operands() const;
  // The stored ids behind `operands`, in the same order, for rewrites that renumber them.
  std::vector<NodeId*> operands_mut();
};

using fields::operator==;

std::string debug_string(const RegionNode& node);

}  // namespace morvex
