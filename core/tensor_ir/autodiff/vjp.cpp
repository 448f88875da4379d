// The reverse-mode driver: checks, re-emission, seeding, the sweep and the gradients. The
// re-emission of each node is reemit.cpp, the rule of each visited node vjp_rules.cpp.
#include "tensor_ir/autodiff/vjp.hpp"

#include <set>

#include "support/format.hpp"
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"
#include "tensor_ir/autodiff/vjp_state.hpp"
#include "tensor_ir/graph/rewrite.hpp"

namespace morvex::autodiff {

namespace {

// Every request names a non-bool node; named seeds are new names, each used once.
Result<void> check_requests(const TensorIr& source, std::span<const VjpRequest> requests) {
  std::set<std::string, std::less<>> seen;
  for (const VjpRequest& request : requests) {
    const TensorNode* output = MORVEX_TRY(source.node(request.output));
    if (output->dtype == TensorDType::Bool) {
      return fail("cannot differentiate a bool output; convert it explicitly with astype");
    }
    if (!request.cotangent.name) continue;
    const std::string& name = *request.cotangent.name;
    if (source.input_nodes().contains(name)) {
      return fail(format("cotangent input name {} conflicts with an existing input", quoted_name(name)));
    }
    if (!seen.insert(name).second)
      return fail(format("duplicate cotangent input name {}", quoted_name(name)));
  }
  return {};
}

// Every kept source node in ascending id order; without `reachable` every node is kept,
// with it the nodes no output reaches are skipped (inputs are always kept).
Result<void> reemit_all(VjpState& state, const std::vector<bool>* reachable) {
  const NodeList& nodes = state.source.nodes();
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    if (reachable != nullptr && !(*reachable)[id] && !std::holds_alternative<ops::Input>(node.op)) {
      state.values.push_back(kAbsentNode);
      continue;
    }
    const NodeId fresh = MORVEX_TRY(reemit_node(state, node));
    const TensorDType dtype = state.graph.nodes()[fresh].dtype;
    if (dtype != node.dtype) {
      return fail(format("symbolic VJP rebuilt node {} with dtype {}, expected {}", id, dtype, node.dtype));
    }
    state.values.push_back(fresh);
  }
  return {};
}

// The seed of each request, in request order, accumulated into its output's slot.
Result<std::vector<NodeId>> seed(VjpState& state, std::span<const VjpRequest> requests) {
  std::vector<NodeId> seeds;
  seeds.reserve(requests.size());
  for (const VjpRequest& request : requests) {
    const TensorNode* output = MORVEX_TRY(state.source.node(request.output));
    NodeId seed_id = 0;
    if (request.cotangent.name) {
      seed_id = MORVEX_TRY(state.graph.input_typed(*request.cotangent.name, output->shape, output->dtype));
    } else {
      seed_id = state.graph.push_node(ops::ScalarConstant{1.0}, {}, output->dtype, false);
      if (!output->shape.empty()) seed_id = MORVEX_TRY(state.graph.broadcast_to(seed_id, output->shape));
    }
    MORVEX_TRY(symbolic_accumulate(state.graph, state.slots, request.output, seed_id));
    seeds.push_back(seed_id);
  }
  return seeds;
}

// Source ids from the highest down; a node is visited only when it holds a cotangent.
// Rules accumulate only into their operands, which have smaller ids, so every
// contribution to a node has arrived when it is visited.
Result<void> sweep(VjpState& state) {
  for (NodeId id = state.source.node_count(); id-- > 0;) {
    const std::optional<NodeId> cotangent = state.slots[id];
    if (!cotangent) continue;
    MORVEX_TRY(vjp_rule(state, id, state.source_node(id), *cotangent));
  }
  return {};
}

// One gradient per non-bool input (per wanted one), zeros where no cotangent arrived; of
// two inputs with one name the first is kept.
Result<GradientMap> collect_gradients(VjpState& state) {
  GradientMap gradients;
  const NodeList& nodes = state.source.nodes();
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* input = std::get_if<ops::Input>(&nodes[id].op);
    if (input == nullptr || nodes[id].dtype == TensorDType::Bool) continue;
    if (state.wanted != nullptr && !state.wanted->contains(input->name)) continue;
    NodeId gradient = 0;
    if (state.slots[id]) {
      gradient = *state.slots[id];
    } else {
      gradient = MORVEX_TRY(symbolic_full_like(state.graph, state.value(id), 0.0));
    }
    gradients.emplace(input->name, gradient);
  }
  return gradients;
}

// Differentiates the graph with its higher Cholesky derivative nodes expanded, and reports
// the values by the ids of `source`.
Result<SymbolicVjpMany> through_cholesky_expansion(const TensorIr& source,
                                                   std::span<const VjpRequest> requests, bool prune,
                                                   const InputNames* wrt, const InputNames* unreached) {
  CholeskyExpansion expanded = MORVEX_TRY(expand_all_cholesky(source));
  MORVEX_ASSERT(!has_higher_cholesky_derivatives(expanded.graph), "higher Cholesky derivatives expanded");
  std::vector<VjpRequest> mapped;
  mapped.reserve(requests.size());
  for (const VjpRequest& request : requests) {
    if (request.output >= expanded.remap.size()) {
      return fail(format("output node {} does not exist", request.output));
    }
    mapped.push_back(VjpRequest{expanded.remap[request.output], request.cotangent});
  }
  SymbolicVjpMany inner = MORVEX_TRY(symbolic_vjp_many_impl(expanded.graph, mapped, prune, wrt, unreached));
  std::vector<NodeId> values;
  values.reserve(expanded.remap.size());
  for (const NodeId id : expanded.remap) {
    MORVEX_ASSERT(id < inner.values.size(), format("expanded node {} beyond the differentiated graph", id));
    values.push_back(inner.values[id]);
  }
  inner.values = std::move(values);
  return inner;
}

}  // namespace

Result<SymbolicVjpMany> symbolic_vjp_many_impl(const TensorIr& source, std::span<const VjpRequest> requests,
                                               bool prune, const InputNames* wrt,
                                               const InputNames* unreached) {
  if (has_higher_cholesky_derivatives(source))
    return through_cholesky_expansion(source, requests, prune, wrt, unreached);
  if (requests.empty()) return fail("symbolic VJP requires at least one output");
  MORVEX_TRY(check_requests(source, requests));

  VjpState state(source);
  state.wanted = wrt;
  state.unreached = unreached;
  std::optional<std::vector<bool>> reachable;
  if (prune) {
    std::vector<NodeId> outputs;
    outputs.reserve(requests.size());
    for (const VjpRequest& request : requests) outputs.push_back(request.output);
    reachable = tensor_output_reachability(source.nodes(), outputs);
  }
  MORVEX_TRY(reemit_all(state, reachable ? &*reachable : nullptr));
  std::vector<NodeId> seeds = MORVEX_TRY(seed(state, requests));
  MORVEX_TRY(sweep(state));
  GradientMap gradients = MORVEX_TRY(collect_gradients(state));
  return SymbolicVjpMany{std::move(state.values), std::move(seeds), std::move(state.graph),
                         std::move(gradients)};
}

Result<SymbolicVjpMany> symbolic_vjp_many(const TensorIr& source, std::span<const VjpRequest> requests,
                                          const InputNames* wrt) {
  return symbolic_vjp_many_impl(source, requests, false, wrt);
}

Result<SymbolicVjp> symbolic_vjp(const TensorIr& source, NodeId output, std::string cotangent_name,
                                 const InputNames* unreached) {
  const VjpRequest request{output, SymbolicCotangent::named(std::move(cotangent_name))};
  SymbolicVjpMany many =
      MORVEX_TRY(symbolic_vjp_many_impl(source, std::span(&request, 1), true, nullptr, unreached));
  return SymbolicVjp{std::move(many.graph), many.values[output], many.cotangent_inputs.front(),
                     std::move(many.gradients)};
}

}  // namespace morvex::autodiff
