/*
 * Builds the tracer helpers on the `record` skeleton: each node-creating function here locks the
 * graph once, appends one node and reads back its shape. The shape and axis helpers of TraceTensor
 * work on the tracer's own copy without locking.
 */
#include "python/tensor_trace/trace_tensor.hpp"

#include "python/tensor/tensor.hpp"
#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {

GraphHandle new_graph() { return std::make_shared<TraceGraph>(kPoisonedGraphMessage); }

Shape TraceTensor::example_shape(std::span<const std::size_t> per_example) const {
  Shape out;
  // For example, batched shape [8, 3, 4] with per_example {5} gives [8, 5].
  if (batch_axis) out.push_back(shape[*batch_axis]);
  out.insert(out.end(), per_example.begin(), per_example.end());
  return out;
}

Result<std::size_t> TraceTensor::node_axis(std::int64_t axis) const {
  // For example, batched shape [8, 3, 4] with axis -1: the per-example rank 2 normalises it to 1,
  // which shifts to node axis 2.
  return MORVEX_TRY(normalize_axis(axis, example_rank())) + batch_offset();
}

Result<BatchAxis> merged_batch_axis(std::span<const BatchAxis> axes) {
  BatchAxis merged;
  for (const BatchAxis& axis : axes) {
    // Unbatched operands are skipped: {none, 0, 0} gives 0, and all absent gives none.
    if (!axis) continue;
    if (!merged) {
      merged = axis;
    } else if (*merged != *axis) {
      return fail("cannot combine vmap tensors with different batch axes");
    }
  }
  return merged;
}

Result<TensorDType> trace_dtype(const TraceTensor& tracer) {
  return tracer.graph->with([&](TensorIr& ir) { return ir.node_dtype(tracer.node); });
}

Result<TraceTensor> capture_tensor(const GraphHandle& graph, const PyTensor& tensor) {
  // The conversion happens before the graph is locked.
  DynamicTensor value = MORVEX_TRY(tensor.to_dynamic_tensor());
  return record(graph, {}, [&](TensorIr& ir) -> Result<NodeId> {
    return ir.constant(std::move(value), tensor.weak);
  });
}

Result<TraceTensor> scalar_tensor(const TraceTensor& tracer, double value) {
  return record(tracer.graph, {}, [&](TensorIr& ir) -> Result<NodeId> { return ir.scalar_constant(value); });
}

Result<TraceTensor> add_input(const GraphHandle& graph, std::string name, Shape shape, TensorDType dtype) {
  return record(graph, {}, [&](TensorIr& ir) {
    return ir.input_typed(std::move(name), std::move(shape), dtype);
  });
}

Result<TraceTensor> add_batched_input(const GraphHandle& graph, std::string name, Shape shape,
                                      TensorDType dtype) {
  TraceTensor tracer = MORVEX_TRY(add_input(graph, std::move(name), std::move(shape), dtype));
  // The recorded shape is kept as given, so its leading extent becomes the batch extent.
  tracer.batch_axis = 0;
  return tracer;
}

Result<std::vector<TraceTensor>> tracers(const GraphHandle& graph, std::span<const NodeId> nodes) {
  // One lock covers the whole list.
  return graph->with([&](TensorIr& ir) -> Result<std::vector<TraceTensor>> {
    std::vector<TraceTensor> out;
    out.reserve(nodes.size());
    for (const NodeId node : nodes) {
      out.push_back(TraceTensor{std::nullopt, MORVEX_TRY(ir.node_shape(node)), graph, node});
    }
    return out;
  });
}

}  // namespace morvex::py
