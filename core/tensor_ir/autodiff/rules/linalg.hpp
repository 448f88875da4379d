// The derivative rules of the dense decompositions (`Linalg` nodes): the tangent of each
// kind for forward mode and its cotangent contribution for reverse mode, written as graph
// operations on stacks of matrices (every product broadcasts over the leading axes).
//
// The rules follow the matrix-calculus results for the determinant, the symmetric
// eigendecomposition, the reduced QR decomposition and the reduced SVD. A rule that needs
// other outputs of the same decomposition appends new `Linalg` nodes of those kinds on the
// same input (the SVD rules always all of U, S and Vh, the QR rules Q and R); only the
// eigenvector rules read the node's own value r. The complete-basis kinds (`qr_q_complete`
// of a tall matrix, `svd_u_full` of a tall one, `svd_vh_full` of a wide one) are refused
// before anything is appended: their extra columns are not unique.
//
// Nodes are appended in the order the steps are written in the sources, so the ids of a
// derivative graph are fixed; a rule that fails part-way leaves its earlier nodes.
#pragma once

#include <optional>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// The tangent of `Linalg{x, kind}`, whose value in the graph being built is `r`, along `dx`.
Result<NodeId> linalg_jvp(TensorIr& graph, NodeId x, NodeId r, NodeId dx, LinalgKind kind);

// The contribution to x's cotangent of the cotangent `g` of `Linalg{x, kind}` (value `r`);
// none for det_sign, whose value is locally constant.
Result<std::optional<NodeId>> linalg_vjp(TensorIr& graph, NodeId x, NodeId r, NodeId g, LinalgKind kind);

struct QrTangents {
  NodeId q;
  NodeId r;
};

// The tangents of Q and R for A = Q R of a tall or square stack (Q [..., m, n], R
// [..., n, n] upper triangular) along dA, with the solves by R and R^T in place of R^-1.
Result<QrTangents> qr_tall_jvp(TensorIr& graph, NodeId q, NodeId r, NodeId da);

// The cotangent of A for cotangents of Q and of R (at least one: "QR cotangent requires at
// least one output") of the tall QR.
Result<NodeId> qr_tall_vjp(TensorIr& graph, NodeId q, NodeId r, std::optional<NodeId> q_bar,
                           std::optional<NodeId> r_bar);

// F[..., i, j] = 1 / (s_j^2 - s_i^2) for singular values s [..., k], and 0 where the gap is
// 0 (the diagonal and equal values), never an infinity.
Result<NodeId> svd_gap_reciprocals(TensorIr& graph, NodeId s);

// E[..., i, j] = 1 / (w_j - w_i) off the diagonal for eigenvalues w [..., n], 0 on it;
// equal eigenvalues give an infinity.
Result<NodeId> eigh_gap_reciprocals(TensorIr& graph, NodeId w);

}  // namespace morvex::autodiff
