// The traced matrix operations: the batched product, the batched solve, the triangular
// solve built from a projection and a general solve, and one output of a dense
// decomposition of each matrix.
//
// They work on full shapes: a batched tracer's leading batch axis is one more leading
// axis of its matrix stack. Operands of different graphs are lifted into the innermost
// common trace first.
#pragma once

#include <string_view>

#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

// One Matmul node; the leading axes broadcast. The batch axes merge after the node is
// appended (a conflict leaves it in the graph).
Result<TraceTensor> matmul_tensor(const TraceTensor& lhs, const TraceTensor& rhs);

// X with matrix X = rhs, one Solve node. The batch axes merge before anything is
// appended; when exactly one operand is batched, the other is first broadcast to the
// batch extent (a Broadcast node), since a solve does not broadcast its leading axes.
Result<TraceTensor> solve_tensor(const TraceTensor& matrix, const TraceTensor& rhs);

// The solve against the lower (or upper) triangle of `matrix`, diagonal included, or
// against that triangle's transpose: Triangular, optionally Transpose, then the nodes of
// `solve_tensor`. Nodes of the steps that succeeded stay when a later one fails.
Result<TraceTensor> solve_triangular_tensor(const TraceTensor& matrix, const TraceTensor& rhs, bool lower,
                                            bool transpose);

// One Linalg node of the kind printed as `kind` ("svd_s", "qr_q", ...); an unknown name
// fails before the graph is locked.
Result<TraceTensor> linalg_tensor(const TraceTensor& tracer, std::string_view kind);

}  // namespace morvex::py
