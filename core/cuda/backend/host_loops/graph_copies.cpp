/*
 * Finds and updates the copy nodes of a recorded loop graph through the driver. `graph_copies`
 * lists the memcpy nodes with their recorded parameters. `take_graph_copy` then claims one
 * candidate per binding move by its two addresses and removes it from the list, so no node is
 * claimed twice. The driver overload of `retarget` routes the generic parameter update to the
 * node's instance in the executable graph.
 */
#include "cuda/backend/host_loops/graph_copies.hpp"

namespace morvex::cuda::backend::host_loops {

Result<void> GraphCopy::retarget(const driver::GraphExec& executable, const driver::Context& context,
                                 std::optional<driver::DevicePtr> source,
                                 std::optional<driver::DevicePtr> destination) {
  return retarget(
      [&](driver::RawGraphNode target, const driver::MemcpyNodeParams& next) {
        return executable.set_memcpy_params(target, next, context);
      },
      source, destination);
}

Result<std::vector<CopyCandidate>> graph_copies(const driver::Graph& graph) {
  const auto inspect_failed = [](const std::string& error) {
    return fail(format("failed to inspect a CUDA loop graph: {}", error));
  };
  Result<std::vector<driver::RawGraphNode>> nodes = graph.nodes();
  if (!nodes) return inspect_failed(nodes.error());
  std::vector<CopyCandidate> candidates;
  // Nodes that are not copies are skipped. A failing query on any node ends the listing with an
  // error rather than a partial list.
  for (const driver::RawGraphNode node : *nodes) {
    Result<bool> is_copy = graph.is_memcpy_node(node);
    if (!is_copy) return inspect_failed(is_copy.error());
    if (!*is_copy) continue;
    Result<driver::MemcpyNodeParams> params = graph.memcpy_params(node);
    if (!params) return inspect_failed(params.error());
    candidates.emplace_back(node, *params);
  }
  return candidates;
}

Result<GraphCopy> take_graph_copy(std::vector<CopyCandidate>& candidates, driver::DevicePtr source,
                                  driver::DevicePtr destination, std::size_t elements) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const driver::MemcpyNodeParams& params = candidates[i].second;
    // A recorded address counts with its X offset added. For example, src_device 0x1000 with
    // src_x_in_bytes 64 matches a source of 0x1040.
    if (params.src_device + params.src_x_in_bytes != source ||
        params.dst_device + params.dst_x_in_bytes != destination)
      continue;
    GraphCopy copy{params, candidates[i].first, elements};
    // Moving the last candidate into the hole removes the match in constant time, but it changes
    // the order later searches scan in.
    candidates[i] = candidates.back();
    candidates.pop_back();
    return copy;
  }
  return fail("a CUDA loop graph lacks a recorded binding copy");
}

}  // namespace morvex::cuda::backend::host_loops
