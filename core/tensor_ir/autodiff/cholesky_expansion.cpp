/*
 * Refuses a graph holding a Mixed or VjpJvp CholeskyAd node; otherwise returns a copy of the graph
 * with an identity remap.
 */
#include "tensor_ir/autodiff/cholesky_expansion.hpp"

#include <numeric>

namespace morvex::autodiff {

bool has_higher_cholesky_derivatives(const TensorIr& graph) {
  for (const TensorNode& node : graph.nodes()) {
    // Null for every node whose op is not CholeskyAd.
    const auto* derivative = std::get_if<ops::CholeskyAd>(&node.op);
    if (derivative != nullptr &&
        (derivative->kind == CholeskyAdKind::Mixed || derivative->kind == CholeskyAdKind::VjpJvp)) {
      return true;
    }
  }
  return false;
}

Result<CholeskyExpansion> expand_all_cholesky(const TensorIr& graph) {
  if (has_higher_cholesky_derivatives(graph)) {
    return fail("expansion of higher Cholesky derivatives is not available yet");
  }
  // Identity remap: a graph of three nodes yields {0, 1, 2}.
  std::vector<NodeId> identity(graph.node_count());
  std::iota(identity.begin(), identity.end(), NodeId{0});
  return CholeskyExpansion{graph, std::move(identity)};
}

}  // namespace morvex::autodiff
