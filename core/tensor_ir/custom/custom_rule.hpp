// A custom differentiation rule: user-supplied graphs that replace the derivative of one
// piece of a traced program. The forward graph computes the primal outputs and the
// residuals the backward graph needs; the backward graph turns residuals and output
// cotangents into operand cotangents; the optional tangent graph gives forward mode.
//
// `TensorCustomRule::create` checks that the graphs fit together (input avals of the
// backward and tangent graphs against the forward graph, floating-point outputs, counts),
// so that every later splice can rely on the rule. Once wrapped in its shared handle a rule
// is frozen: Custom nodes, splices and derived rules only read it. Its first part, the
// name, is what the graph sees (custom_rule_name.hpp); `custom::rule_of` turns a node's
// handle back into the whole rule.
//
// The splices copy a rule graph into a graph being built through `inline_graph`, binding
// the rule graph's inputs by name; a name the rule graph does not read is left unbound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/custom_rule_name.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {

// The shape and dtype of a node; the weak flag never takes part. In messages an aval
// reads as the dtype followed by the shape in list form: f32[2, 3], f64[].
struct Aval {
  Shape shape;
  TensorDType dtype;

  bool operator==(const Aval&) const = default;
};

std::string aval_text(const Aval& aval);

// The forward-mode part of a rule.
struct TensorCustomTangent {
  // Reads the operands under the rule's `operand_names`.
  TensorIr graph;
  // One per operand: the input that receives that operand's tangent, or none.
  std::vector<std::optional<std::string>> tangent_names;
  // One per primal output: the node computing that output's tangent.
  std::vector<NodeId> outputs;
  // Empty, or one per primal output: inputs that receive the call's primal outputs.
  std::vector<std::string> output_names;

  // The same part with `output_names` replaced by `names`.
  TensorCustomTangent with_output_inputs(std::vector<std::string> names) &&;
};

class TensorCustomRule : public CustomRuleName {
 public:
  // The rule from its parts, or the first failing check's message (the checks of the
  // operand avals, the output count and avals, the backward graph's inputs and outputs,
  // then the tangent graph's, in that order). `prefer_reverse` is set exactly when there
  // is no tangent part.
  static Result<TensorCustomRule> create(std::string name, TensorIr forward,
                                         std::vector<std::string> operand_names, std::size_t output_count,
                                         std::vector<NodeId> forward_outputs, TensorIr backward,
                                         std::vector<std::string> residual_names,
                                         std::vector<std::string> cotangent_names,
                                         std::vector<std::optional<NodeId>> backward_outputs,
                                         std::optional<TensorCustomTangent> tangent, bool rematerialize);

  // The names of the forward graph's inputs that receive the operands, in call order.
  std::vector<std::string> operand_names;
  // Primal outputs per call, at least 1.
  std::size_t output_count = 0;
  TensorIr forward;
  // The `output_count` primal outputs, then one node per residual, in `forward`.
  std::vector<NodeId> forward_outputs;
  // The backward graph's inputs that receive the residuals, in residual order.
  std::vector<std::string> residual_names;
  // The backward graph's inputs that receive the output cotangents, one per output.
  std::vector<std::string> cotangent_names;
  TensorIr backward;
  // One per operand: the node of `backward` computing its cotangent, or none.
  std::vector<std::optional<NodeId>> backward_outputs;
  // Absent for a reverse-only rule.
  std::optional<TensorCustomTangent> tangent;
  // Each non-bool residual is multiplied by a weak 1 before the backward graph reads it.
  bool rematerialize = false;
  // Asks `jacobian` and `hessian` of the Python layer for reverse mode.
  bool prefer_reverse = false;
  // The rules of one custom function, at every depth of its chain, share this nonzero
  // number (0: a rule of no chain). A forward value that is already a call of the same
  // function (a lower link) needs no wrapping to keep that function's rule.
  std::uint64_t chain = 0;
  // Set for a rule that serves no derivative: its forward graph computes the call's values
  // (no residuals), and differentiating a call of it fails with this message instead of
  // differentiating what the forward graph computes (both splices below refuse). The last
  // link of a chain of rules, past the orders the chain was traced for.
  std::optional<std::string> refusal;

  // One aval per operand name: the forward graph's input of that name ("custom rule {}
  // has no forward input for operand {}").
  Result<std::vector<Aval>> operand_avals() const;
  // The avals of the primal outputs in `forward`.
  Result<std::vector<Aval>> output_avals() const;
  // Checks one call before its Custom nodes are appended: the operand and output counts,
  // then each operand's and each output's aval in `graph`.
  Result<void> check_call(const TensorIr& graph, std::span<const NodeId> outputs,
                          std::span<const NodeId> operands) const;

  // The forward graph spliced over `operands`: the ids of all `forward_outputs` (outputs,
  // then residuals).
  Result<std::vector<NodeId>> splice_forward(TensorIr& graph, std::span<const NodeId> operands) const;
  // The backward graph spliced over the residuals and one cotangent per output: one
  // optional id per operand, none where the rule gives that operand no cotangent.
  Result<std::vector<std::optional<NodeId>>> splice_backward(TensorIr& graph,
                                                             std::span<const NodeId> residuals,
                                                             std::span<const NodeId> cotangents) const;
  // The tangent graph spliced over the operands, their tangents and, when it reads them,
  // the call's primal outputs: the tangent of each output. A rule without a tangent graph
  // refuses forward mode.
  Result<std::vector<NodeId>> splice_tangent(TensorIr& graph, std::span<const NodeId> operands,
                                             std::span<const NodeId> tangents,
                                             std::span<const NodeId> outputs) const;

 private:
  explicit TensorCustomRule(std::string name) : CustomRuleName(std::move(name)) {}
};

namespace custom {

// The whole rule behind a node's handle.
const TensorCustomRule& rule_of(const CustomRuleHandle& handle);

// The aval of node `id` ("node {} does not exist").
Result<Aval> aval(const TensorIr& graph, NodeId id);

// Succeeds when `graph` has no input `name` (it does not read that value) or the input's
// aval is `expected`; else "custom rule {role} input {name} is {aval}, expected {aval}".
Result<void> check_input(const TensorIr& graph, std::string_view name, const Aval& expected,
                         std::string_view role);

// `callee` inlined into `graph` for `requested`, its inputs bound by pairing `names` with
// `values` position by position (the shorter list ends the pairing; a name the callee has
// no input of is dropped; of one name twice the later pair wins).
Result<std::vector<NodeId>> splice(TensorIr& graph, const TensorIr& callee,
                                   std::span<const std::string> names, std::span<const NodeId> values,
                                   std::span<const NodeId> requested);

}  // namespace custom

}  // namespace morvex
