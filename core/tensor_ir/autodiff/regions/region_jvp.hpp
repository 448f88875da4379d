// Forward mode through control-flow regions: the rules that the forward transform
// (jvp.cpp) applies to Cond, Fori, Scan and While nodes.
//
// A conditional is differentiated at transform time: each branch becomes a value body and
// a tangent body, and two Cond nodes on the one predicate select them (value first). A
// counted loop is not: a plain Fori node gives the value and a ForiJvp node the tangent,
// both over the source's loop plan, whose body's forward-mode plan the evaluator builds on
// first use. A scan and a while loop become an ordinary Scan or While whose carry packs
// [primal; tangent] on a new leading axis; the while predicate reads the primal half only,
// so the derivative loop runs exactly the source's iterations.
//
// Every rule reads the source plans and the pair table (the transform's value and tangent
// of each source node processed so far) and appends to the graph being built; a derivative
// plan is complete before the rule appends anything. On failure the message is returned and
// the caller drops the graph.
//
// Generated names are made from a namespace the transform chooses per node
// ("__morvex_cond_jvp_{id}", "__morvex_scan_jvp_{id}", "__morvex_while_jvp_{id}"): the
// tangent input of the capture at position k is "{ns}_tangent_{k}", extended by "_" while a
// capture has that name; a scan's packed carry is "__morvex_scan_jvp_carry", a while
// loop's "{ns}_carry".
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::autodiff {

// The transform's (value, tangent) of every source node processed so far, by source id;
// `kAbsentNode` twice for a node that was not emitted.
using JvpPairs = std::span<const ValueTangent>;

// The carry's and the stacked outputs' pairs of one differentiated scan.
struct ScanJvpPairs {
  ValueTangent carry;
  ValueTangent outputs;
};

// The packed carry input of every scan plan built here.
inline constexpr std::string_view kScanJvpCarryName = "__morvex_scan_jvp_carry";

// The messages of the capture binding procedure of one region kind.
struct JvpCaptureMessages {
  std::string_view unknown_capture;    // "{}": the quoted name
  std::string_view no_value;           // "{}": the source id
  std::string_view no_parent_binding;  // "{}": the quoted capture name
  std::string_view no_tangent;         // "{}": the source id
};
extern const JvpCaptureMessages kCondCaptureMessages;
extern const JvpCaptureMessages kScanCaptureMessages;
extern const JvpCaptureMessages kWhileCaptureMessages;

// The tangent inputs of a conditional's captures: the true branch's captures in name
// order, bool ones skipped and not numbered (a capture whose dtype cannot be read is kept).
TangentInputs symbolic_cond_tangent_names(std::string_view ns, const TensorRegion& on_true);

// The names of the Input nodes of `graph`, in id order.
std::vector<std::string> symbolic_region_input_names(const TensorIr& graph);

// The value plan and the tangent plan of one region body, each capturing every input of
// the differentiated body (primal and tangent inputs alike, so that two branches capture
// the same names). An empty map gives every input a zero tangent; `unreached` as for
// `symbolic_jvp_with_tangent_inputs`.
Result<std::pair<TensorExecutionPlan, TensorExecutionPlan>> symbolic_jvp_region(
    const TensorRegion& region, const TangentInputs& names, const InputNames* unreached = nullptr);

// Binds each of `capture_names` (ascending): a name the source node binds to the value of
// its pair, a generated tangent name to the tangent of its capture's pair.
Result<std::vector<CaptureBinding>> symbolic_jvp_captures(const std::vector<std::string>& capture_names,
                                                          const std::vector<CaptureBinding>& captures,
                                                          JvpPairs pairs, const TangentInputs& names,
                                                          const JvpCaptureMessages& messages);

// A capture's value and tangent, by capture name.
using NamedValueTangent = std::pair<std::string, ValueTangent>;

// The same procedure with each capture's value and tangent given by name, in the node's
// capture order (the first of two bindings of one name is taken), so every binding has its
// own tangent whatever node it is bound to.
Result<std::vector<CaptureBinding>> symbolic_jvp_captures_by_name(const std::vector<std::string>& capture_names,
                                                                  const std::vector<NamedValueTangent>& captures,
                                                                  const TangentInputs& names,
                                                                  const JvpCaptureMessages& messages);

// The binding procedure over the captures of a Cond plan's true branch, with the Cond
// messages.
Result<std::vector<CaptureBinding>> symbolic_jvp_cond_captures(const TensorCondExecutionPlan& plan,
                                                               const std::vector<CaptureBinding>& captures,
                                                               JvpPairs pairs, const TangentInputs& names);

// The captures named by `unreached` are bound to values that no derivative of the caller
// reaches: a custom call in a branch that serves no derivative refuses only where it
// depends on another capture, as it would outside the conditional.
Result<ValueTangent> symbolic_jvp_cond(TensorIr& graph, NodeId predicate, const TensorCondExecutionPlan& plan,
                                       const std::vector<CaptureBinding>& captures, JvpPairs pairs,
                                       std::string_view ns, const InputNames* unreached = nullptr);

// Checks the carry ("fori carry node {} has no symbolic JVP pair"), then every capture
// ("fori capture node {} has no symbolic JVP pair") before appending anything.
Result<ValueTangent> symbolic_jvp_fori(TensorIr& graph, const TensorForiExecutionPlan& plan, NodeId carry,
                                       const std::vector<CaptureBinding>& captures, JvpPairs pairs);

// The scan plan over the packed carry whose body advances primal and tangent and emits
// packed step outputs, and the tangent names of the source body's captures. The body
// inputs named by `unreached` (captures, or the carry) are bound to values that no
// derivative of the caller reaches, as for `symbolic_jvp_cond`.
Result<std::pair<TensorScanExecutionPlan, TangentInputs>> symbolic_jvp_scan_plan(
    const TensorScanExecutionPlan& plan, std::string_view ns, const InputNames* unreached = nullptr);

Result<ScanJvpPairs> symbolic_jvp_scan(TensorIr& graph, const TensorScanExecutionPlan& plan, NodeId carry,
                                       const std::vector<CaptureBinding>& captures, JvpPairs pairs,
                                       std::string_view ns, const InputNames* unreached = nullptr);

// The forward mode of a scan along tangents given by role: `carry` is the initial carry's
// value and tangent and `captures` those of each capture binding, by name. A node bound as
// the carry and as a capture, or to two captures, has one tangent per role, which the pair
// table of the transform (one pair per source node) cannot hold. The reverse mode over a
// scan's gradient uses it to push one direction through the scan.
Result<ScanJvpPairs> symbolic_jvp_scan_along(TensorIr& graph, const TensorScanExecutionPlan& plan,
                                             ValueTangent carry, const std::vector<NamedValueTangent>& captures,
                                             std::string_view ns);

// The while plan over the packed carry "{ns}_carry", and the tangent names of the loop's
// captures and carry; `unreached` as for `symbolic_jvp_scan_plan`.
Result<std::pair<TensorWhileExecutionPlan, TangentInputs>> symbolic_jvp_while_plan(
    const TensorWhileExecutionPlan& plan, std::string_view ns, const InputNames* unreached = nullptr);

Result<ValueTangent> symbolic_jvp_while(TensorIr& graph, const TensorWhileExecutionPlan& plan, NodeId carry,
                                        const std::vector<CaptureBinding>& captures, JvpPairs pairs,
                                        std::string_view ns, const InputNames* unreached = nullptr);

}  // namespace morvex::autodiff
