/*
 * Writes the Cholesky factor and its derivative nodes out in elementary graph nodes, so the
 * derivative transforms can differentiate them without rules of their own. `expand_matrix` builds
 * one factor entry by entry, and `expanded_cholesky` applies it to each matrix of a stack.
 * `expanded_cholesky_ad` differentiates that expansion inside a private graph with the JVP or VJP
 * transforms and splices the chosen derivative into the caller's graph. `expand_all_cholesky`
 * copies a graph in node order, replacing each Cholesky and CholeskyAd node through these two and
 * recording each old id's new id.
 */
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"

#include <string>

#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/graph/rewrite.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::autodiff {

namespace {

// The factor of one n x n matrix `x`. Entries are built row by row, left to right, and
// only then assembled, each row joined from its entries and the rows joined after them.
Result<NodeId> expand_matrix(TensorIr& graph, NodeId x, std::size_t n) {
  // Each entry follows the row-by-row recurrence s = x[i][j] minus the sum over k < j of
  // L[i][k]·L[j][k], then sqrt(s) on the diagonal and s / L[j][j] below it. Only entries with j <=
  // i of x are read. Every earlier row is complete before row i starts, and each L[i][k] with k <
  // j is already set, so every read finds a built node. For n = 2: L00 = sqrt(x00), L10 = x10 /
  // L00, L11 = sqrt(x11 - L10·L10).
  std::vector<std::vector<NodeId>> rows(n, std::vector<NodeId>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<NodeId>& l_i = rows[i];
    for (std::size_t j = 0; j < n; ++j) {
      if (j > i) {
        // A weak zero, which the row's concatenation converts to the matrix's dtype.
        l_i[j] = graph.push_node(ops::ScalarConstant{0.0}, {}, TensorDType::F64, true);
        continue;
      }
      const NodeId row = MORVEX_TRY(graph.slice(x, 0, i, 1));
      const NodeId entry = MORVEX_TRY(graph.slice(row, 1, j, 1));
      NodeId s = MORVEX_TRY(graph.reshape(entry, {}));
      for (std::size_t k = 0; k < j; ++k) {
        const NodeId p = MORVEX_TRY(graph.mul(l_i[k], rows[j][k]));
        s = MORVEX_TRY(graph.sub(s, p));
      }
      l_i[j] = j == i ? MORVEX_TRY(graph.push_derived(ops::Sqrt{s}, {})) : MORVEX_TRY(graph.div(s, rows[j][j]));
    }
  }
  std::vector<NodeId> assembled;
  assembled.reserve(n);
  for (const std::vector<NodeId>& row : rows) {
    std::vector<NodeId> entries;
    entries.reserve(n);
    // Each scalar entry becomes shape [1], so a row joins to [n] and is reshaped to [1, n];
    // joining the n rows on axis 0 gives the [n, n] factor.
    for (const NodeId entry : row) entries.push_back(MORVEX_TRY(graph.reshape(entry, {1})));
    const NodeId joined = MORVEX_TRY(graph.concat(entries, 0));
    assembled.push_back(MORVEX_TRY(graph.reshape(joined, {1, n})));
  }
  return graph.concat(assembled, 0);
}

// The derivative graph of a node of `kind` over the expanded factor L of the input
// "matrix" of `factor`, its output, and the names its inputs are bound by in operand order.
struct DerivativeGraph {
  TensorIr graph;
  NodeId output;
  std::vector<std::string> inputs;
};

// Names the private graph's tangent and cotangent inputs and returns them in the order the
// CholeskyAd node lists its operands. Mixed and VjpJvp apply the forward transform a second time
// to a first derivative graph, naming a tangent for every input of that graph.
Result<DerivativeGraph> derivative_graph(const TensorIr& factor, NodeId l, CholeskyAdKind kind) {
  switch (kind) {
    case CholeskyAdKind::Jvp: {
      SymbolicJvp j = MORVEX_TRY(symbolic_jvp_with_tangent_inputs(factor, l, {{"matrix", "direction"}}));
      return DerivativeGraph{std::move(j.graph), j.tangent, {"matrix", "direction"}};
    }
    case CholeskyAdKind::Mixed: {
      const SymbolicJvp j = MORVEX_TRY(symbolic_jvp_with_tangent_inputs(factor, l, {{"matrix", "direction"}}));
      SymbolicJvp k = MORVEX_TRY(
          symbolic_jvp_with_tangent_inputs(j.graph, j.tangent, {{"matrix", "second"}, {"direction", "mixed"}}));
      return DerivativeGraph{std::move(k.graph), k.tangent, {"matrix", "direction", "second", "mixed"}};
    }
    case CholeskyAdKind::Vjp: {
      SymbolicVjp v = MORVEX_TRY(symbolic_vjp(factor, l, "cotangent"));
      const NodeId gradient = v.gradients.at("matrix");
      return DerivativeGraph{std::move(v.graph), gradient, {"matrix", "cotangent"}};
    }
    case CholeskyAdKind::VjpJvp: {
      const SymbolicVjp v = MORVEX_TRY(symbolic_vjp(factor, l, "cotangent"));
      SymbolicJvp k = MORVEX_TRY(symbolic_jvp_with_tangent_inputs(
          v.graph, v.gradients.at("matrix"), {{"matrix", "direction"}, {"cotangent", "cotangent_direction"}}));
      return DerivativeGraph{std::move(k.graph), k.tangent, {"matrix", "direction", "cotangent", "cotangent_direction"}};
    }
  }
  MORVEX_UNREACHABLE("unknown Cholesky derivative kind");
}

}  // namespace

bool has_higher_cholesky_derivatives(const TensorIr& graph) {
  for (const TensorNode& node : graph.nodes()) {
    const auto* derivative = std::get_if<ops::CholeskyAd>(&node.op);
    if (derivative != nullptr &&
        (derivative->kind == CholeskyAdKind::Mixed || derivative->kind == CholeskyAdKind::VjpJvp)) {
      return true;
    }
  }
  return false;
}

Result<NodeId> expanded_cholesky(TensorIr& graph, NodeId input) {
  const Shape shape = MORVEX_TRY(graph.node_shape(input));
  MORVEX_ASSERT(!shape.empty(), "the Cholesky expansion reads a stack of matrices");
  // The last axis gives n for both matrix axes, so the matrices are taken as square. For shape [2,
  // 3, 4, 4] the leading axes give count 6: the input is viewed as [6, 4, 4], each [1, 4, 4] slice
  // is expanded as a [4, 4] matrix and put back as [1, 4, 4], and the joined result is reshaped to
  // the input's shape.
  const std::size_t n = shape.back();
  if (shape.size() <= 2) return expand_matrix(graph, input, n);
  const std::size_t count = MORVEX_TRY(element_count(std::span(shape).first(shape.size() - 2)));
  const NodeId stack = MORVEX_TRY(graph.reshape(input, {count, n, n}));
  std::vector<NodeId> factors;
  factors.reserve(count);
  for (std::size_t t = 0; t < count; ++t) {
    const NodeId slice = MORVEX_TRY(graph.slice(stack, 0, t, 1));
    const NodeId matrix = MORVEX_TRY(graph.reshape(slice, {n, n}));
    const NodeId factor = MORVEX_TRY(expand_matrix(graph, matrix, n));
    factors.push_back(MORVEX_TRY(graph.reshape(factor, {1, n, n})));
  }
  const NodeId joined = MORVEX_TRY(graph.concat(factors, 0));
  return graph.reshape(joined, shape);
}

Result<NodeId> expanded_cholesky_ad(TensorIr& graph, std::span<const NodeId> inputs, CholeskyAdKind kind) {
  MORVEX_ASSERT(kind_is_listed(kind) && inputs.size() >= cholesky_ad_arity(kind),
                "a Cholesky derivative expansion reads as many operands as its kind");
  const TensorNode* matrix = MORVEX_TRY(graph.node(inputs.front()));
  const Shape shape = matrix->shape;
  const TensorDType dtype = matrix->dtype;

  // The private graph has one input "matrix" typed like the first operand; the derivative graph
  // built over its expansion reads that input plus the derivative's own named inputs.
  TensorIr factor;
  const NodeId m = MORVEX_TRY(factor.input_typed("matrix", shape, dtype));
  const NodeId l = MORVEX_TRY(expanded_cholesky(factor, m));
  const DerivativeGraph derivative = MORVEX_TRY(derivative_graph(factor, l, kind));

  // The node's evaluation works in the matrix's dtype, so operands of another dtype (the
  // builder accepts them) are converted to it rather than refused by the splice.
  InlineBindings bindings;
  // Only the first derivative.inputs.size() operands are bound, name k to operand k, so operands
  // beyond that count are not read.
  for (std::size_t k = 0; k < derivative.inputs.size(); ++k) {
    NodeId operand = inputs[k];
    if (MORVEX_TRY(graph.node_dtype(operand)) != dtype) operand = MORVEX_TRY(graph.cast(operand, dtype));
    bindings.emplace(derivative.inputs[k], operand);
  }
  const std::vector<NodeId> spliced = MORVEX_TRY(graph.inline_graph(derivative.graph, bindings, {&derivative.output, 1}));
  return spliced.front();
}

Result<CholeskyExpansion> expand_all_cholesky(const TensorIr& graph) {
  CholeskyExpansion expansion;
  TensorIr& out = expansion.graph;
  std::vector<NodeId>& remap = expansion.remap;
  remap.reserve(graph.node_count());
  // An id maps only once its node has been copied; an id not yet in `remap` gives no mapping.
  const auto lookup = [&](NodeId id) -> std::optional<NodeId> {
    if (id < remap.size()) return remap[id];
    return std::nullopt;
  };
  for (const TensorNode& node : graph.nodes()) {
    // The operands are renamed to new ids before the kind is tested, so an expansion reads the
    // copied input. Each visited node pushes one id onto `remap`, keeping remap[i] the new id of
    // source node i.
    const TensorOp op = MORVEX_TRY(remap_tensor_op(node.op, lookup));
    NodeId fresh = 0;
    if (const auto* cholesky = std::get_if<ops::Cholesky>(&op)) {
      fresh = MORVEX_TRY(expanded_cholesky(out, cholesky->input));
    } else if (const auto* derivative = std::get_if<ops::CholeskyAd>(&op)) {
      fresh = MORVEX_TRY(expanded_cholesky_ad(out, derivative->inputs, derivative->kind));
    } else {
      fresh = out.push_node(op, node.shape, node.dtype, node.weak);
    }
    remap.push_back(fresh);
  }
  return expansion;
}

}  // namespace morvex::autodiff
