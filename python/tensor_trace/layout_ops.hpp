// The traced operations that move elements without computing new values.
//
// Each appends one node to the operand's own graph (no lifting) and keeps the operand's
// batch axis; axes count over the per-example shape.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

// One Transpose node. Unbatched: the axes as given, or all axes reversed without them.
// Batched: the batch axis stays first and the per-example axes are permuted by `axes`
// (each normalised against the per-example rank), or reversed without them.
Result<TraceTensor> transpose_tensor(const TraceTensor& tracer,
                                     std::optional<std::vector<std::int64_t>> axes);

// One Triangular node over the last two axes of the node: the lower (or upper) triangle,
// diagonal included, zeros elsewhere; bool operands are refused.
Result<TraceTensor> triangular_tensor(const TraceTensor& tracer, bool lower);

}  // namespace morvex::py
