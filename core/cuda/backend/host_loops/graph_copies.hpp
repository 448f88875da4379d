// The copy nodes of a loop region recorded as a CUDA graph, which every relaunch points at
// the step's buffers.
//
// A region run moves each per-iteration value into its input slot and each output out of
// its slot with one plain device-to-device copy (region_binding.hpp), so the recorded graph
// holds one memcpy node per such move. After recording, `graph_copies` lists the graph's
// memcpy nodes and `take_graph_copy` finds the node of each move by its two addresses;
// before a relaunch, `GraphCopy::retarget` rewrites the source of an input's copy or the
// destination of an output's copy. Only those two members ever change (with their X
// offsets, which become 0): widths, pitches and memory types stay as recorded, and the
// runner accepts only buffers of the recorded element counts.
//
// Matching and retargeting are plain work on parameter records; only `graph_copies` and
// the driver update behind `retarget` touch the device.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "cuda/driver/binding.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/format.hpp"
#include "support/result.hpp"

namespace morvex::cuda::backend::host_loops {

// A memcpy node of a recorded graph and its parameters as last set in the executable graph.
struct GraphCopy {
  driver::MemcpyNodeParams params;
  driver::RawGraphNode node{};
  // What every buffer retargeted onto this copy holds.
  std::size_t elements = 0;

  // A new source and/or destination address (X offsets reset to 0), applied by
  // `update(node, params)` and kept on success. Parameters equal to the stored ones in
  // every member call nothing. A failed update keeps the stored parameters: "failed to
  // retarget a CUDA loop graph copy: {}".
  template <class Update>
  Result<void> retarget(Update&& update, std::optional<driver::DevicePtr> source,
                        std::optional<driver::DevicePtr> destination) {
    driver::MemcpyNodeParams next = params;
    if (source) {
      next.src_device = *source;
      next.src_x_in_bytes = 0;
    }
    if (destination) {
      next.dst_device = *destination;
      next.dst_x_in_bytes = 0;
    }
    if (next == params) return {};
    if (Result<void> updated = update(node, next); !updated) {
      return fail(format("failed to retarget a CUDA loop graph copy: {}", updated.error()));
    }
    params = next;
    return {};
  }

  // The same through the driver: the node of `executable`, updated under `context`.
  Result<void> retarget(const driver::GraphExec& executable, const driver::Context& context,
                        std::optional<driver::DevicePtr> source, std::optional<driver::DevicePtr> destination);
};

// A memcpy node of a recorded graph with the parameters it was recorded with.
using CopyCandidate = std::pair<driver::RawGraphNode, driver::MemcpyNodeParams>;

// The memcpy nodes of `graph` in the driver's node order; any failing query gives "failed
// to inspect a CUDA loop graph: {}".
Result<std::vector<CopyCandidate>> graph_copies(const driver::Graph& graph);

// The first candidate whose source (device address plus X offset) is `source` and whose
// destination is `destination`, nothing else compared, removed from the list by moving the
// last candidate into its place; "a CUDA loop graph lacks a recorded binding copy" when
// none matches.
Result<GraphCopy> take_graph_copy(std::vector<CopyCandidate>& candidates, driver::DevicePtr source,
                                  driver::DevicePtr destination, std::size_t elements);

}  // namespace morvex::cuda::backend::host_loops
