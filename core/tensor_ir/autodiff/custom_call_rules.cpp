// Custom rule calls in both transforms: the derivative of a call is its rule's, never that
// of the primal nodes it wraps. A call is a group of Custom nodes, handled once, when the
// transform meets its first member; the other members read what that made. Every call
// stays a call of its rule in the new graph (its values wrapped in Custom nodes again), so
// that a later derivative of that graph uses the rule too; a call whose rule serves no
// derivative (`TensorCustomRule::refusal`) refuses to be differentiated where its operands
// carry a derivative.
#include <algorithm>

#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp_state.hpp"
#include "tensor_ir/autodiff/vjp_state.hpp"

namespace morvex::autodiff {

namespace {

// The members of a source call group, in node order.
const std::vector<custom::CustomMember>* call_members(const custom::CustomGroups& calls, NodeId group) {
  const auto found = calls.find(group);
  return found == calls.end() ? nullptr : &found->second;
}

// Whether `value`, a forward value of a call of `rule`, is already a call of the same
// custom function (a lower link of its chain), whose rule its derivatives use.
bool calls_same_function(const TensorIr& graph, NodeId value, const TensorCustomRule& rule) {
  const auto* call = std::get_if<ops::Custom>(&graph.nodes()[value].op);
  return call != nullptr && rule.chain != 0 && custom::rule_of(call->rule).chain == rule.chain;
}

// The forward values of a call, wrapped again in a call of its rule (one Custom node per
// member of the source group), so that the rule, or its refusal, outlives this transform: a
// derivative of the new graph would otherwise differentiate the spliced forward graph, the
// plain function in place of its rule. Left as they are: a checkpoint's values (its
// forward graph is the function itself, whose derivative is the rule's) and values that
// are already calls of the same function. The residuals stay plain: only the rule's
// backward graph reads them.
Result<void> keep_call(VjpState& s, const ops::Custom& call, const TensorCustomRule& rule,
                       std::vector<NodeId>& values, std::span<const NodeId> operands) {
  if (rule.rematerialize && !rule.refusal) return {};
  const std::vector<custom::CustomMember>* members = call_members(s.custom_calls, call.group);
  MORVEX_ASSERT(members != nullptr, format("custom group {} has no members", call.group));
  std::vector<custom::CustomMember> wrapped;
  wrapped.reserve(members->size());
  for (const custom::CustomMember& member : *members) {
    MORVEX_ASSERT(
        member.output < values.size(),
        format("custom output {} beyond the {} forward values of its rule", member.output, values.size()));
    if (!rule.refusal && calls_same_function(s.graph, values[member.output], rule)) continue;
    wrapped.push_back({member.output, values[member.output]});
  }
  if (wrapped.empty()) return {};
  const std::vector<NodeId> calls =
      MORVEX_TRY(custom::push_custom_group(s.graph, call.rule, wrapped, operands));
  for (std::size_t i = 0; i < wrapped.size(); ++i) values[wrapped[i].output] = calls[i];
  return {};
}

}  // namespace

bool depends_on_wanted_input(VjpState& s, NodeId id) {
  if (s.active.empty()) {
    const NodeList& nodes = s.source.nodes();
    s.active.assign(nodes.size(), false);
    for (NodeId n = 0; n < nodes.size(); ++n) {
      if (const auto* input = std::get_if<ops::Input>(&nodes[n].op)) {
        s.active[n] = (s.wanted == nullptr || s.wanted->contains(input->name)) &&
                      (s.unreached == nullptr || !s.unreached->contains(input->name));
        continue;
      }
      bool active = false;
      for_each_operand(nodes[n].op, [&](NodeId operand) { active = active || s.active[operand]; });
      s.active[n] = active;
    }
  }
  return s.active[id];
}

// ---- reverse mode -------------------------------------------------------------------------

Result<NodeId> reemit_custom(VjpState& s, const ops::Custom& call) {
  auto forward = s.custom_forward.find(call.group);
  if (forward == s.custom_forward.end()) {
    std::vector<NodeId> operands;
    operands.reserve(call.operands.size());
    for (const NodeId operand : call.operands) operands.push_back(s.value(operand));
    const TensorCustomRule& rule = custom::rule_of(call.rule);
    std::vector<NodeId> values = MORVEX_TRY(rule.splice_forward(s.graph, operands));
    MORVEX_TRY(keep_call(s, call, rule, values, operands));
    forward = s.custom_forward.emplace(call.group, std::move(values)).first;
  }
  MORVEX_ASSERT(call.output < forward->second.size(),
                format("custom output {} beyond the {} forward values of its rule", call.output,
                       forward->second.size()));
  return forward->second[call.output];
}

Result<void> custom_vjp(VjpState& s, const ops::Custom& call) {
  if (!s.custom_handled.insert(call.group).second) return {};
  const auto forward = s.custom_forward.find(call.group);
  if (forward == s.custom_forward.end())
    return fail(format("custom group {} has no forward values", call.group));
  const TensorCustomRule& rule = custom::rule_of(call.rule);
  if (rule.refusal) {
    // Refused only where the derivative is wanted: a cotangent also reaches calls of
    // constants, and of values that lead to no wanted input.
    for (const NodeId operand : call.operands) {
      if (depends_on_wanted_input(s, operand)) return fail(*rule.refusal);
    }
    return {};
  }
  const std::vector<NodeId>& values = forward->second;
  const std::size_t outputs = rule.output_count;
  MORVEX_ASSERT(outputs <= values.size(),
                format("custom rule with {} outputs has {} forward values", outputs, values.size()));

  // Each output's cotangent, or zeros like its forward value where none arrived.
  std::vector<std::optional<NodeId>> arrived(outputs);
  const std::vector<custom::CustomMember>* members = call_members(s.custom_calls, call.group);
  MORVEX_ASSERT(members != nullptr, format("custom group {} has no members", call.group));
  for (const custom::CustomMember& member : *members) {
    MORVEX_ASSERT(member.output < outputs,
                  format("custom output {} beyond {} outputs", member.output, outputs));
    arrived[member.output] = s.slots[member.node];
  }
  std::vector<NodeId> cotangents;
  cotangents.reserve(outputs);
  for (std::size_t j = 0; j < outputs; ++j) {
    cotangents.push_back(arrived[j] ? *arrived[j] : MORVEX_TRY(symbolic_full_like(s.graph, values[j], 0.0)));
  }

  const std::span<const NodeId> residuals = std::span(values).subspan(outputs);
  const std::vector<std::optional<NodeId>> gradients =
      MORVEX_TRY(rule.splice_backward(s.graph, residuals, cotangents));
  const std::size_t paired = std::min(call.operands.size(), gradients.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (gradients[i]) MORVEX_TRY(symbolic_accumulate(s.graph, s.slots, call.operands[i], *gradients[i]));
  }
  return {};
}

// ---- forward mode -------------------------------------------------------------------------

bool tangent_is_read(JvpState& s, NodeId id) {
  if (s.tangent_read.empty()) {
    const NodeList& nodes = s.source.nodes();
    s.tangent_read.assign(nodes.size(), false);
    for (const NodeId output : s.outputs) s.tangent_read[output] = true;
    for (NodeId n = nodes.size(); n-- > 0;) {
      if (!s.tangent_read[n]) continue;
      if (const auto* call = std::get_if<ops::Custom>(&nodes[n].op)) {
        for (const NodeId operand : call->operands) s.tangent_read[operand] = true;
        continue;
      }
      for_each_operand(nodes[n].op, [&](NodeId operand) { s.tangent_read[operand] = true; });
    }
  }
  return s.tangent_read[id];
}

namespace {

// The primal outputs a tangent graph that reads them needs: the new Custom node of each
// reachable output, the forward graph spliced once for the others. None when the tangent
// graph does not read them.
Result<std::vector<NodeId>> primal_outputs(JvpState& s, const TensorCustomRule& rule,
                                           const std::vector<custom::CustomMember>& kept,
                                           const std::vector<NodeId>& appended,
                                           std::span<const NodeId> operands) {
  if (!rule.tangent || rule.tangent->output_names.empty()) return std::vector<NodeId>{};
  std::vector<std::optional<NodeId>> known(rule.output_count);
  for (std::size_t i = 0; i < kept.size(); ++i) known[kept[i].output] = appended[i];
  const bool complete =
      std::all_of(known.begin(), known.end(), [](const auto& id) { return id.has_value(); });
  std::vector<NodeId> forward;
  if (!complete) forward = MORVEX_TRY(rule.splice_forward(s.graph, operands));
  std::vector<NodeId> outputs;
  outputs.reserve(known.size());
  for (std::size_t j = 0; j < known.size(); ++j) outputs.push_back(known[j] ? *known[j] : forward[j]);
  return outputs;
}

// Zero tangents for the new members of a call.
Result<std::unordered_map<std::size_t, ValueTangent>> zero_tangents(
    JvpState& s, const std::vector<custom::CustomMember>& kept, const std::vector<NodeId>& appended) {
  std::unordered_map<std::size_t, ValueTangent> results;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    results.emplace(kept[i].output,
                    ValueTangent{appended[i], MORVEX_TRY(symbolic_full_like(s.graph, appended[i], 0.0))});
  }
  return results;
}

// Builds the call once: the new group, then the tangents of its reachable outputs.
Result<std::unordered_map<std::size_t, ValueTangent>> build_custom_call(JvpState& s,
                                                                        const ops::Custom& call) {
  const std::vector<custom::CustomMember>* members = call_members(s.custom_calls, call.group);
  if (members == nullptr) return fail(format("custom group {} has no members", call.group));
  std::vector<custom::CustomMember> kept;
  for (const custom::CustomMember& member : *members) {
    if (!s.reachable[member.node]) continue;
    const auto* node = std::get_if<ops::Custom>(&s.source.nodes()[member.node].op);
    if (node == nullptr)
      return fail(format("custom group {} member {} is not custom", call.group, member.node));
    kept.push_back({member.output, s.value(node->value)});
  }
  std::vector<NodeId> operands;
  operands.reserve(call.operands.size());
  bool active = false;
  for (const NodeId operand : call.operands) {
    operands.push_back(s.value(operand));
    active = active || s.active[operand];
  }
  const std::vector<NodeId> appended =
      MORVEX_TRY(custom::push_custom_group(s.graph, call.rule, kept, operands));

  // No operand depends on a seeded input: zero tangents, the rule's graphs unused (so a
  // reverse-only rule passes).
  if (!active) return zero_tangents(s, kept, appended);
  const TensorCustomRule& rule = custom::rule_of(call.rule);
  if (rule.refusal) {
    // Refused only where a derivative reaches an operand and an output's tangent reads the
    // call's: the primal values that another call wraps (its rule's pieces calling this
    // one) are visited too.
    const bool reached =
        std::ranges::any_of(call.operands, [&](NodeId operand) { return reaches_derivative(s, operand); });
    for (const custom::CustomMember& member : *members) {
      if (reached && tangent_is_read(s, member.node)) return fail(*rule.refusal);
    }
    return zero_tangents(s, kept, appended);
  }
  std::unordered_map<std::size_t, ValueTangent> results;
  std::vector<NodeId> operand_tangents;
  operand_tangents.reserve(call.operands.size());
  for (const NodeId operand : call.operands) operand_tangents.push_back(s.tangent(operand));
  const std::vector<NodeId> outputs = MORVEX_TRY(primal_outputs(s, rule, kept, appended, operands));
  const std::vector<NodeId> tangents =
      MORVEX_TRY(rule.splice_tangent(s.graph, operands, operand_tangents, outputs));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    MORVEX_ASSERT(
        kept[i].output < tangents.size(),
        format("custom output {} beyond the {} tangents of its rule", kept[i].output, tangents.size()));
    results.emplace(kept[i].output, ValueTangent{appended[i], tangents[kept[i].output]});
  }
  return results;
}

}  // namespace

Result<ValueTangent> custom_jvp(JvpState& s, const ops::Custom& call) {
  auto built = s.custom_results.find(call.group);
  if (built == s.custom_results.end()) {
    built = s.custom_results.emplace(call.group, MORVEX_TRY(build_custom_call(s, call))).first;
  }
  const auto member = built->second.find(call.output);
  MORVEX_ASSERT(member != built->second.end(), format("custom output {} was not built", call.output));
  return member->second;
}

}  // namespace morvex::autodiff
