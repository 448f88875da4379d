// The IR listing (one line per node: "%3 = add(%0, %2) : tensor<2x3xf32>") and the
// type and index-list texts it shares with the StableHLO text, region lines and debug
// output. Output only: nothing parses it back.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tensor_ir/dtype.hpp"

namespace morvex {

struct TensorNode;

// "tensor<2x3xf32>", "tensor<f64>", "tensor<4xi1>".
std::string format_tensor_type(std::span<const std::size_t> shape, TensorDType dtype);

// "[1, 2, 3]"; beyond eight indices only the first eight and the total:
// "[0, 1, 2, 3, 4, 5, 6, 7, ...] (20 total)".
std::string format_index_list(std::span<const std::size_t> indices);

// The listing line of one node.
std::string lower_node_line(NodeId id, const TensorNode& node);

// The listing of a node list (a graph's or a compiled plan's): one line per node in id
// order, joined by line feeds.
std::string lower_nodes_text(const std::vector<TensorNode>& nodes);

}  // namespace morvex
