// The IR listing (one line per node: "%3 = add(%0, %2) : tensor<2x3xf32>") and the
// type and index-list texts it shares with the StableHLO text, region lines and debug
// output. Output only: nothing parses it back.
//
// The line of a region node prints facts of its compiled bodies (loop bounds, body node
// counts), whose types only the regions module sees, and that module sits above the plan
// compiler, which sits above the graph. So the listing takes the writer of region lines
// from its caller (`regions::lower_text`, regions/region_walk.hpp) instead of calling up
// the layers: the graph keeps no dependency on plans, there is no process-wide hook to
// install, and a caller that could meet region nodes cannot forget the writer.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

struct TensorNode;
struct RegionNode;

// Writes the whole listing line of a region node, given the payload, the node id and the
// node's type text.
using RegionLineWriter = std::string (*)(const RegionNode& node, NodeId id, const std::string& type_text);

// "tensor<2x3xf32>", "tensor<f64>", "tensor<4xi1>".
std::string format_tensor_type(std::span<const std::size_t> shape, TensorDType dtype);

// "[1, 2, 3]"; beyond eight indices only the first eight and the total:
// "[0, 1, 2, 3, 4, 5, 6, 7, ...] (20 total)".
std::string format_index_list(std::span<const std::size_t> indices);

// The listing line of one node; region nodes are written by `region_line`.
std::string lower_node_line(NodeId id, const TensorNode& node, RegionLineWriter region_line);

// The listing of a node list (a graph's or a compiled plan's): one line per node in id
// order, joined by line feeds.
std::string lower_nodes_text(const std::vector<TensorNode>& nodes, RegionLineWriter region_line);

}  // namespace morvex
