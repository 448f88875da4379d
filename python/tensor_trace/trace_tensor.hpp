// The traced value and the trace graph behind it.
//
// A trace graph is a `TensorIr` behind a poison-aware mutex, shared through a
// `GraphHandle` by its `TensorTraceGraph` object, by every `TraceTensor` of it, by its
// trace frame while it is traced and by results built from it. Two values belong to the
// same graph exactly when they hold the same handle (identity, never contents). The
// mutex is held for one recording step at a time and never across a call into Python;
// once an exception has left a critical section, every later operation on the graph
// fails with "tensor trace graph lock is poisoned".
//
// A `TraceTensor` names one node: its shape as recorded (with the batch axis of the
// batching transform leading, when present; the axis is always 0), the handle and the
// node id. It is a plain value, never changed after creation. Every operation of this
// area follows one skeleton (`record`): lift the operands into one graph (trace_frames),
// lock it, call a `TensorIr` builder, read the new node's shape, merge the operands'
// batch axes, unlock. Failures are finished message texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::py {

struct PyTensor;

using TraceGraph = PoisonMutex<TensorIr>;
using GraphHandle = std::shared_ptr<TraceGraph>;
using BatchAxis = std::optional<std::size_t>;

inline constexpr const char* kPoisonedGraphMessage = "tensor trace graph lock is poisoned";

// A new, empty graph under a new, unpoisoned mutex.
GraphHandle new_graph();

struct TraceTensor {
  BatchAxis batch_axis;
  Shape shape;
  GraphHandle graph;
  NodeId node = 0;

  // `per_example` with the batch extent in front when the tracer is batched.
  Shape example_shape(std::span<const std::size_t> per_example) const;

  // 1 for a batched tracer (its node's leading axis is the batch axis), else 0.
  std::size_t batch_offset() const { return batch_axis ? 1 : 0; }
  // The rank of the shape without the batch axis.
  std::size_t example_rank() const { return shape.size() - batch_offset(); }
  // The shape without the batch axis.
  Shape per_example_shape() const {
    return Shape(shape.begin() + static_cast<std::ptrdiff_t>(batch_offset()), shape.end());
  }
  // A signed axis of the per-example shape as an axis of the node: normalised against
  // the per-example rank ("axis {} is out of bounds for rank {}", the axis as given),
  // then shifted past the batch axis.
  Result<std::size_t> node_axis(std::int64_t axis) const;
};

// The batch axis of a result: the first present axis of the operands, which every other
// present axis must equal ("cannot combine vmap tensors with different batch axes").
Result<BatchAxis> merged_batch_axis(std::span<const BatchAxis> axes);

// The dtype of the tracer's node, read under its graph's lock.
Result<TensorDType> trace_dtype(const TraceTensor& tracer);

// The recording skeleton: under `graph`'s lock, `build(ir)` appends and returns a node
// id; the result names that node, with its recorded shape and the batch axis merged from
// `axes` (merged after the append, so a conflict leaves the node in the graph).
template <class Build>
Result<TraceTensor> record(const GraphHandle& graph, std::span<const BatchAxis> axes, Build&& build) {
  return graph->with([&](TensorIr& ir) -> Result<TraceTensor> {
    const NodeId node = MORVEX_TRY(build(ir));
    Shape shape = MORVEX_TRY(ir.node_shape(node));
    const BatchAxis batch_axis = MORVEX_TRY(merged_batch_axis(axes));
    return TraceTensor{batch_axis, std::move(shape), graph, node};
  });
}

// The skeleton of one operand: `build(ir, node)` in the operand's own graph (no lifting),
// keeping its batch axis.
template <class Build>
Result<TraceTensor> record_unary(const TraceTensor& tracer, Build&& build) {
  const BatchAxis axes[1] = {tracer.batch_axis};
  return record(tracer.graph, axes, [&](TensorIr& ir) { return build(ir, tracer.node); });
}

// An eager tensor as a new Constant node of `graph`, sharing its storage and keeping its
// dtype and weak flag. Every capture records a new node.
Result<TraceTensor> capture_tensor(const GraphHandle& graph, const PyTensor& tensor);

// A Python number as a weak float64 scalar constant of the tracer's graph.
Result<TraceTensor> scalar_tensor(const TraceTensor& tracer, double value);

// A new named, typed input of `graph` (not weak); its tracer has no batch axis, or the
// leading batch axis for `add_batched_input`.
Result<TraceTensor> add_input(const GraphHandle& graph, std::string name, Shape shape, TensorDType dtype);
Result<TraceTensor> add_batched_input(const GraphHandle& graph, std::string name, Shape shape,
                                      TensorDType dtype);

// Unbatched tracers of the given nodes, in order; the first missing node fails.
Result<std::vector<TraceTensor>> tracers(const GraphHandle& graph, std::span<const NodeId> nodes);

}  // namespace morvex::py
