// The batching transform (vmap): splices a callee graph into a target graph so that the
// spliced program runs once for every member of a batch, stacked on a new leading axis.
//
// Each callee input is bound by name to a target node and a mapped flag. A mapped binding
// holds one value per member, with the batch as axis 0 ([batch, *input shape]); an unmapped
// one holds the single value all members share (the input shape itself). Every needed
// callee node that reads a mapped value is rebuilt by its batching rule (batching_rules.cpp,
// region_rules.cpp) and comes out mapped; every other needed node is copied unchanged with
// `TensorIr::push_spliced` and stays unmapped, so an output that depends on nothing mapped
// is returned with its own shape, not broadcast to the batch.
//
// The callee is never changed; the target only grows, and the nodes appended before a
// failure stay in it (the plan compiler prunes them). Nothing is kept between calls: the id
// table and the custom-group caches live for one call, and the custom rules rebuilt for the
// batch for the outermost call on the thread, whose nested calls (a batched rule's graphs,
// region bodies) share them. The caller gives the transform exclusive access to the target
// graph.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::batching {

// A value of the batched program: its node in the target graph and whether that node
// carries the batch axis in front of the callee's shape.
struct BatchedValue {
  NodeId node = 0;
  bool mapped = false;

  bool operator==(const BatchedValue&) const = default;
};

// Callee input name -> bound value, visited in byte-wise order of names.
using BatchedBindings = std::map<std::string, BatchedValue, std::less<>>;

// A failure of the transform: a finished message (the text of the check or service that
// failed), or an operation that depends on a mapped value and has no batching rule.
using BatchingError = std::variant<std::string, UnsupportedOperation>;

// The unsupported-operation form for an operation of printed name `op`.
UnsupportedOperation no_batching_rule(std::string_view op);

// The text the error displays.
const std::string& error_text(const BatchingError& error);

// The error in the form the Python boundary reports.
Failure to_failure(BatchingError error);

// The transform: appends to `graph` the batched program of the callee nodes that `outputs`
// need and returns, per output in request order, its value in `graph`. Checks, in order:
// the batch size, then every binding in name order (a callee input; an existing node; the
// shape [batch, *S] when mapped, S when unmapped, with the input's dtype), the output ids,
// and that every needed input is bound.
Result<std::vector<BatchedValue>, BatchingError> inline_batched(TensorIr& graph, const TensorIr& callee,
                                                                const BatchedBindings& bindings,
                                                                std::size_t batch_size,
                                                                std::span<const NodeId> outputs);
// The same over a callee given as its shared node list, such as a compiled plan's nodes,
// which are re-traced in place without being copied.
Result<std::vector<BatchedValue>, BatchingError> inline_batched(TensorIr& graph,
                                                                std::shared_ptr<const NodeList> callee,
                                                                const BatchedBindings& bindings,
                                                                std::size_t batch_size,
                                                                std::span<const NodeId> outputs);

// [batch, *shape]: the shape of a mapped value whose members have `shape`.
Shape batched_shape(std::size_t batch_size, const Shape& shape);

// A mapped node [B, *s] reshaped to [B, 1, ..., 1, *s] of per-example rank `rank`, so that
// right-aligned broadcasting lines it up with a result of that rank; the node itself when
// its per-example rank is already `rank` or more. "node {} does not exist" for a bad id.
Result<NodeId> pad_batched(TensorIr& graph, NodeId value, std::size_t rank);

}  // namespace morvex::batching
