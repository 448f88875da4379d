#include "python/tensor_trace/layout_ops.hpp"

namespace morvex::py {

Result<TraceTensor> transpose_tensor(const TraceTensor& tracer,
                                     std::optional<std::vector<std::int64_t>> axes) {
  if (tracer.batch_axis) {
    std::vector<std::int64_t> permutation{0};
    if (axes) {
      for (const std::int64_t axis : *axes) {
        permutation.push_back(static_cast<std::int64_t>(MORVEX_TRY(tracer.node_axis(axis))));
      }
    } else {
      for (std::size_t axis = tracer.shape.size() - 1; axis >= 1; --axis) {
        permutation.push_back(static_cast<std::int64_t>(axis));
      }
    }
    axes = std::move(permutation);
  }
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.transpose(x, std::move(axes)); });
}

Result<TraceTensor> triangular_tensor(const TraceTensor& tracer, bool lower) {
  return record_unary(tracer, [&](TensorIr& ir, NodeId x) { return ir.triangular(x, lower); });
}

}  // namespace morvex::py
