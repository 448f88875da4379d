// The rules of the decompositions. Notation: A^T the matrix transpose (last two axes), A B
// the matrix product, A o B the element-wise product; cols(A, s, l) the columns s to
// s + l - 1; sym(A) = (A + A^T) / 2; diag(A) the diagonal as a vector stack; for a vector
// stack s, s_row [..., 1, k] scales columns and s_col [..., k, 1] rows. x is [..., m, n].
#include "tensor_ir/autodiff/rules/linalg.hpp"

#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/rules/matrix_composites.hpp"

namespace morvex::autodiff {

namespace {

// The extents of a stack of matrices [..., m, n].
struct MatrixStack {
  Shape batch;
  std::size_t m;
  std::size_t n;

  // The batch axes followed by `tail`.
  Shape with(std::initializer_list<std::size_t> tail) const {
    Shape shape = batch;
    shape.insert(shape.end(), tail.begin(), tail.end());
    return shape;
  }
};

MatrixStack stack_of(const Shape& shape) {
  MORVEX_ASSERT(shape.size() >= 2, format("a decomposition rule reads a stack of matrices, got {}", shape));
  const std::size_t rank = shape.size();
  return {Shape(shape.begin(), shape.end() - 2), shape[rank - 2], shape[rank - 1]};
}

// The tangent rules report a stack of lower rank as a message.
Result<MatrixStack> tangent_stack(TensorIr& graph, NodeId x) {
  const Shape shape = MORVEX_TRY(graph.node_shape(x));
  if (shape.size() < 2) return fail(format("expected a stack of matrices, got shape {}", shape));
  return stack_of(shape);
}

std::string not_differentiable(LinalgKind kind) {
  return format(
      "{} is not differentiable: the extra orthonormal columns that complete the basis are not unique; use the "
      "reduced decomposition",
      kind_name(kind));
}

// The kind a rule treats `kind` as: a complete-basis kind whose extra columns exist is
// refused, one without them is its reduced kind.
Result<LinalgKind> reduced_kind(LinalgKind kind, const MatrixStack& x) {
  switch (kind) {
    case LinalgKind::QrQComplete:
      if (x.n < x.m) return fail(not_differentiable(kind));
      return LinalgKind::QrQ;
    case LinalgKind::SvdUFull:
      if (x.n < x.m) return fail(not_differentiable(kind));
      return LinalgKind::SvdU;
    case LinalgKind::SvdVhFull:
      if (x.m < x.n) return fail(not_differentiable(kind));
      return LinalgKind::SvdVh;
    default: return kind;
  }
}

struct Svd {
  NodeId u;
  NodeId s;
  NodeId vh;
};

Result<Svd> svd_of(TensorIr& graph, NodeId x) {
  const NodeId u = MORVEX_TRY(graph.linalg(x, LinalgKind::SvdU));
  const NodeId s = MORVEX_TRY(graph.linalg(x, LinalgKind::SvdS));
  const NodeId vh = MORVEX_TRY(graph.linalg(x, LinalgKind::SvdVh));
  return Svd{u, s, vh};
}

// ---- tangents ---------------------------------------------------------------------------

// trace(x^-1 dx): the diagonal kept by two triangular projections, then summed twice.
Result<NodeId> log_abs_det_jvp(TensorIr& graph, NodeId x, NodeId dx) {
  const NodeId a = MORVEX_TRY(graph.solve(x, dx));
  const NodeId lower = MORVEX_TRY(graph.triangular(a, true));
  const NodeId diagonal = MORVEX_TRY(graph.triangular(lower, false));
  const NodeId rows = MORVEX_TRY(graph.sum_axis(diagonal, -1));
  return graph.sum_axis(rows, -1);
}

// V^T sym(dx) V, the tangent of the eigenvalues on its diagonal.
Result<NodeId> rotated_symmetric_tangent(TensorIr& graph, NodeId v, NodeId dx) {
  const NodeId s = MORVEX_TRY(symmetric_part(graph, dx));
  const NodeId vt = MORVEX_TRY(graph.matrix_transpose(v));
  const NodeId a = MORVEX_TRY(graph.matmul(vt, s));
  return graph.matmul(a, v);
}

Result<NodeId> eigh_values_jvp(TensorIr& graph, NodeId x, NodeId dx) {
  const NodeId v = MORVEX_TRY(graph.linalg(x, LinalgKind::EighVectors));
  return matrix_diagonal(graph, MORVEX_TRY(rotated_symmetric_tangent(graph, v, dx)));
}

// V (E o (V^T sym(dx) V)).
Result<NodeId> eigh_vectors_jvp(TensorIr& graph, NodeId x, NodeId v, NodeId dx) {
  const NodeId m = MORVEX_TRY(rotated_symmetric_tangent(graph, v, dx));
  const NodeId w = MORVEX_TRY(graph.linalg(x, LinalgKind::EighValues));
  const NodeId e = MORVEX_TRY(eigh_gap_reciprocals(graph, w));
  const NodeId p = MORVEX_TRY(graph.mul(e, m));
  return graph.matmul(v, p);
}

// A wide matrix [X1 | Y] = Q [R1 | R2]: Q and R1 from the square part, R2 = Q^T Y.
Result<NodeId> qr_jvp(TensorIr& graph, NodeId x, NodeId dx, LinalgKind kind) {
  const MatrixStack stack = MORVEX_TRY(tangent_stack(graph, x));
  kind = MORVEX_TRY(reduced_kind(kind, stack));
  const NodeId q = MORVEX_TRY(graph.linalg(x, LinalgKind::QrQ));
  const NodeId r = MORVEX_TRY(graph.linalg(x, LinalgKind::QrR));
  const std::size_t m = stack.m;
  const std::size_t n = stack.n;
  if (m >= n) {
    const QrTangents tangents = MORVEX_TRY(qr_tall_jvp(graph, q, r, dx));
    return kind == LinalgKind::QrR ? tangents.r : tangents.q;
  }
  const NodeId r1 = MORVEX_TRY(graph.matrix_columns(r, 0, m));
  const NodeId dx1 = MORVEX_TRY(graph.matrix_columns(dx, 0, m));
  const QrTangents square = MORVEX_TRY(qr_tall_jvp(graph, q, r1, dx1));
  if (kind != LinalgKind::QrR) return square.q;
  const NodeId y = MORVEX_TRY(graph.matrix_columns(x, m, n - m));
  const NodeId dy = MORVEX_TRY(graph.matrix_columns(dx, m, n - m));
  const NodeId dqt = MORVEX_TRY(graph.matrix_transpose(square.q));
  const NodeId qt = MORVEX_TRY(graph.matrix_transpose(q));
  const NodeId a = MORVEX_TRY(graph.matmul(dqt, y));
  const NodeId b = MORVEX_TRY(graph.matmul(qt, dy));
  const NodeId dr2 = MORVEX_TRY(graph.add(a, b));
  const NodeId parts[2] = {square.r, dr2};
  return graph.concat(parts, static_cast<std::int64_t>(stack.batch.size() + 1));
}

// T + T^T scaled by the gap reciprocals F.
Result<NodeId> gap_weighted(TensorIr& graph, NodeId f, NodeId t) {
  const NodeId tt = MORVEX_TRY(graph.matrix_transpose(t));
  const NodeId sum = MORVEX_TRY(graph.add(t, tt));
  return graph.mul(f, sum);
}

// (a - U (U^T a)) / s_row, the part of a outside the span of U, per singular value: the
// term a non-square matrix adds to its longer side's vectors.
Result<NodeId> orthogonal_complement_term(TensorIr& graph, NodeId u, NodeId ut, NodeId a, NodeId s_row) {
  const NodeId b = MORVEX_TRY(graph.matmul(ut, a));
  const NodeId c = MORVEX_TRY(graph.matmul(u, b));
  const NodeId d = MORVEX_TRY(graph.sub(a, c));
  return graph.div(d, s_row);
}

Result<NodeId> svd_jvp(TensorIr& graph, NodeId x, NodeId dx, LinalgKind kind) {
  const MatrixStack stack = MORVEX_TRY(tangent_stack(graph, x));
  kind = MORVEX_TRY(reduced_kind(kind, stack));
  const Svd svd = MORVEX_TRY(svd_of(graph, x));
  const NodeId v = MORVEX_TRY(graph.matrix_transpose(svd.vh));
  const NodeId ut = MORVEX_TRY(graph.matrix_transpose(svd.u));
  const NodeId a = MORVEX_TRY(graph.matmul(ut, dx));
  const NodeId p = MORVEX_TRY(graph.matmul(a, v));
  if (kind == LinalgKind::SvdS) return matrix_diagonal(graph, p);
  const NodeId f = MORVEX_TRY(svd_gap_reciprocals(graph, svd.s));
  const RowAndColumn s = MORVEX_TRY(row_and_column(graph, svd.s));
  if (kind == LinalgKind::SvdU) {
    const NodeId t = MORVEX_TRY(graph.mul(p, s.row));
    const NodeId du = MORVEX_TRY(graph.matmul(svd.u, MORVEX_TRY(gap_weighted(graph, f, t))));
    if (stack.n >= stack.m) return du;
    const NodeId dx_v = MORVEX_TRY(graph.matmul(dx, v));
    return graph.add(du, MORVEX_TRY(orthogonal_complement_term(graph, svd.u, ut, dx_v, s.row)));
  }
  MORVEX_ASSERT(kind == LinalgKind::SvdVh, "an SVD kind");
  const NodeId t = MORVEX_TRY(graph.mul(s.column, p));
  const NodeId dv = MORVEX_TRY(graph.matmul(v, MORVEX_TRY(gap_weighted(graph, f, t))));
  if (stack.m >= stack.n) return graph.matrix_transpose(dv);
  const NodeId dxt = MORVEX_TRY(graph.matrix_transpose(dx));
  const NodeId dxt_u = MORVEX_TRY(graph.matmul(dxt, svd.u));
  const NodeId e = MORVEX_TRY(orthogonal_complement_term(graph, v, svd.vh, dxt_u, s.row));
  return graph.matrix_transpose(MORVEX_TRY(graph.add(dv, e)));
}

// ---- cotangents ---------------------------------------------------------------------------

// g x^-T as (g x^-1)^T: the identity scaled by each matrix's g, solved against x itself and
// then transposed. Solving against x^T would factor another matrix, whose pivots near a
// singular x are not the ones the determinant was computed from: the gradient of det
// (det times this) would then be a multiple of the cofactors, not the cofactors.
Result<NodeId> log_abs_det_vjp(TensorIr& graph, NodeId x, NodeId g) {
  const MatrixStack stack = stack_of(MORVEX_TRY(graph.node_shape(x)));
  const NodeId identity = MORVEX_TRY(identity_like(graph, stack.n, x));
  const NodeId gr = MORVEX_TRY(graph.reshape(g, stack.with({1, 1})));
  const NodeId m = MORVEX_TRY(graph.mul(identity, gr));
  const NodeId inverse = MORVEX_TRY(graph.solve(x, m));
  return graph.matrix_transpose(inverse);
}

// V diag(g) V^T.
Result<NodeId> eigh_values_vjp(TensorIr& graph, NodeId x, NodeId g) {
  const MatrixStack stack = stack_of(MORVEX_TRY(graph.node_shape(x)));
  const NodeId v = MORVEX_TRY(graph.linalg(x, LinalgKind::EighVectors));
  const NodeId gr = MORVEX_TRY(graph.reshape(g, stack.with({1, stack.n})));
  const NodeId m = MORVEX_TRY(graph.mul(v, gr));
  const NodeId vt = MORVEX_TRY(graph.matrix_transpose(v));
  return graph.matmul(m, vt);
}

// sym(V (E o (V^T g)) V^T) with V the node's own value.
Result<NodeId> eigh_vectors_vjp(TensorIr& graph, NodeId x, NodeId v, NodeId g) {
  const NodeId w = MORVEX_TRY(graph.linalg(x, LinalgKind::EighValues));
  const NodeId e = MORVEX_TRY(eigh_gap_reciprocals(graph, w));
  const NodeId vt = MORVEX_TRY(graph.matrix_transpose(v));
  const NodeId p = MORVEX_TRY(graph.matmul(vt, g));
  const NodeId q = MORVEX_TRY(graph.mul(e, p));
  const NodeId a = MORVEX_TRY(graph.matmul(v, q));
  const NodeId c = MORVEX_TRY(graph.matmul(a, vt));
  return symmetric_part(graph, c);
}

// A wide matrix: the square part through the tall rule, the rest of R (Q^T Y) adds its
// own cotangent; Q does not depend on the columns past m, which get zeros.
Result<NodeId> qr_vjp(TensorIr& graph, NodeId x, NodeId g, LinalgKind kind) {
  const MatrixStack stack = stack_of(MORVEX_TRY(graph.node_shape(x)));
  kind = MORVEX_TRY(reduced_kind(kind, stack));
  const NodeId q = MORVEX_TRY(graph.linalg(x, LinalgKind::QrQ));
  const NodeId r = MORVEX_TRY(graph.linalg(x, LinalgKind::QrR));
  const std::size_t m = stack.m;
  const std::size_t n = stack.n;
  const bool of_r = kind == LinalgKind::QrR;
  if (m >= n) {
    return of_r ? qr_tall_vjp(graph, q, r, std::nullopt, g) : qr_tall_vjp(graph, q, r, g, std::nullopt);
  }
  const std::int64_t columns_axis = static_cast<std::int64_t>(stack.batch.size() + 1);
  const NodeId r1 = MORVEX_TRY(graph.matrix_columns(r, 0, m));
  if (of_r) {
    const NodeId g1 = MORVEX_TRY(graph.matrix_columns(g, 0, m));
    const NodeId g2 = MORVEX_TRY(graph.matrix_columns(g, m, n - m));
    const NodeId y = MORVEX_TRY(graph.matrix_columns(x, m, n - m));
    const NodeId g2t = MORVEX_TRY(graph.matrix_transpose(g2));
    const NodeId h = MORVEX_TRY(graph.matmul(y, g2t));
    const NodeId a1 = MORVEX_TRY(qr_tall_vjp(graph, q, r1, h, g1));
    const NodeId a2 = MORVEX_TRY(graph.matmul(q, g2));
    const NodeId parts[2] = {a1, a2};
    return graph.concat(parts, columns_axis);
  }
  const NodeId a1 = MORVEX_TRY(qr_tall_vjp(graph, q, r1, g, std::nullopt));
  const NodeId zeros = MORVEX_TRY(zeros_like_dtype(graph, stack.with({m, n - m}), x));
  const NodeId parts[2] = {a1, zeros};
  return graph.concat(parts, columns_axis);
}

Result<NodeId> svd_vjp(TensorIr& graph, NodeId x, NodeId g, LinalgKind kind) {
  const MatrixStack stack = stack_of(MORVEX_TRY(graph.node_shape(x)));
  kind = MORVEX_TRY(reduced_kind(kind, stack));
  const Svd svd = MORVEX_TRY(svd_of(graph, x));
  if (kind == LinalgKind::SvdS) {
    // U diag(g) Vh.
    const RowAndColumn gs = MORVEX_TRY(row_and_column(graph, g));
    const NodeId a = MORVEX_TRY(graph.mul(svd.u, gs.row));
    return graph.matmul(a, svd.vh);
  }
  const NodeId f = MORVEX_TRY(svd_gap_reciprocals(graph, svd.s));
  const RowAndColumn s = MORVEX_TRY(row_and_column(graph, svd.s));
  if (kind == LinalgKind::SvdU) {
    const NodeId ut = MORVEX_TRY(graph.matrix_transpose(svd.u));
    const NodeId p = MORVEX_TRY(graph.matmul(ut, g));
    const NodeId m = MORVEX_TRY(graph.mul(f, p));
    const NodeId mt = MORVEX_TRY(graph.matrix_transpose(m));
    const NodeId sum = MORVEX_TRY(graph.add(m, mt));
    const NodeId t = MORVEX_TRY(graph.mul(sum, s.row));
    const NodeId a = MORVEX_TRY(graph.matmul(svd.u, t));
    if (stack.n >= stack.m) return graph.matmul(a, svd.vh);
    const NodeId b1 = MORVEX_TRY(graph.matmul(svd.u, p));
    const NodeId c = MORVEX_TRY(graph.sub(g, b1));
    const NodeId d = MORVEX_TRY(graph.div(c, s.row));
    const NodeId e = MORVEX_TRY(graph.add(a, d));
    return graph.matmul(e, svd.vh);
  }
  MORVEX_ASSERT(kind == LinalgKind::SvdVh, "an SVD kind");
  const NodeId v = MORVEX_TRY(graph.matrix_transpose(svd.vh));
  const NodeId gt = MORVEX_TRY(graph.matrix_transpose(g));
  const NodeId o = MORVEX_TRY(graph.matmul(svd.vh, gt));
  const NodeId m = MORVEX_TRY(graph.mul(f, o));
  const NodeId mt = MORVEX_TRY(graph.matrix_transpose(m));
  const NodeId sum = MORVEX_TRY(graph.add(m, mt));
  const NodeId t = MORVEX_TRY(graph.mul(s.column, sum));
  const NodeId a = MORVEX_TRY(graph.matmul(t, svd.vh));
  const NodeId b1 = MORVEX_TRY(graph.matmul(svd.u, a));
  if (stack.m >= stack.n) return b1;
  const NodeId c = MORVEX_TRY(graph.matmul(v, o));
  const NodeId d = MORVEX_TRY(graph.sub(gt, c));
  const NodeId dt = MORVEX_TRY(graph.matrix_transpose(d));
  const NodeId e = MORVEX_TRY(graph.div(svd.u, s.row));
  const NodeId h = MORVEX_TRY(graph.matmul(e, dt));
  return graph.add(b1, h);
}

}  // namespace

Result<NodeId> linalg_jvp(TensorIr& graph, NodeId x, NodeId r, NodeId dx, LinalgKind kind) {
  switch (kind) {
    case LinalgKind::DetSign: return symbolic_full_like(graph, r, 0.0);
    case LinalgKind::LogAbsDet: return log_abs_det_jvp(graph, x, dx);
    case LinalgKind::EighValues: return eigh_values_jvp(graph, x, dx);
    case LinalgKind::EighVectors: return eigh_vectors_jvp(graph, x, r, dx);
    case LinalgKind::QrQ:
    case LinalgKind::QrR:
    case LinalgKind::QrQComplete: return qr_jvp(graph, x, dx, kind);
    case LinalgKind::SvdU:
    case LinalgKind::SvdS:
    case LinalgKind::SvdVh:
    case LinalgKind::SvdUFull:
    case LinalgKind::SvdVhFull: return svd_jvp(graph, x, dx, kind);
  }
  MORVEX_UNREACHABLE("unknown linalg kind");
}

Result<std::optional<NodeId>> linalg_vjp(TensorIr& graph, NodeId x, NodeId r, NodeId g, LinalgKind kind) {
  switch (kind) {
    case LinalgKind::DetSign: return std::nullopt;
    case LinalgKind::LogAbsDet: return log_abs_det_vjp(graph, x, g);
    case LinalgKind::EighValues: return eigh_values_vjp(graph, x, g);
    case LinalgKind::EighVectors: return eigh_vectors_vjp(graph, x, r, g);
    case LinalgKind::QrQ:
    case LinalgKind::QrR:
    case LinalgKind::QrQComplete: return qr_vjp(graph, x, g, kind);
    case LinalgKind::SvdU:
    case LinalgKind::SvdS:
    case LinalgKind::SvdVh:
    case LinalgKind::SvdUFull:
    case LinalgKind::SvdVhFull: return svd_vjp(graph, x, g, kind);
  }
  MORVEX_UNREACHABLE("unknown linalg kind");
}

Result<QrTangents> qr_tall_jvp(TensorIr& graph, NodeId q, NodeId r, NodeId da) {
  // Z = dA R^-1 through the solve R^T Z^T = dA^T; C = Q^T Z.
  const NodeId rt = MORVEX_TRY(graph.matrix_transpose(r));
  const NodeId dat = MORVEX_TRY(graph.matrix_transpose(da));
  const NodeId y = MORVEX_TRY(graph.solve(rt, dat));
  const NodeId z = MORVEX_TRY(graph.matrix_transpose(y));
  const NodeId qt = MORVEX_TRY(graph.matrix_transpose(q));
  const NodeId c = MORVEX_TRY(graph.matmul(qt, z));
  // Omega = L - L^T with L the strictly lower part of C.
  const NodeId upper = MORVEX_TRY(graph.triangular(c, false));
  const NodeId lower = MORVEX_TRY(graph.sub(c, upper));
  const NodeId lower_t = MORVEX_TRY(graph.matrix_transpose(lower));
  const NodeId omega = MORVEX_TRY(graph.sub(lower, lower_t));
  // dQ = Q (Omega - C) + Z, dR = (C - Omega) R.
  const NodeId d = MORVEX_TRY(graph.sub(omega, c));
  const NodeId e = MORVEX_TRY(graph.matmul(q, d));
  const NodeId dq = MORVEX_TRY(graph.add(e, z));
  const NodeId h = MORVEX_TRY(graph.sub(c, omega));
  const NodeId dr = MORVEX_TRY(graph.matmul(h, r));
  return QrTangents{dq, dr};
}

Result<NodeId> qr_tall_vjp(TensorIr& graph, NodeId q, NodeId r, std::optional<NodeId> q_bar,
                           std::optional<NodeId> r_bar) {
  const NodeId qt = MORVEX_TRY(graph.matrix_transpose(q));
  // M = Q^T Qbar - Rbar R^T, with the missing terms left out.
  std::optional<NodeId> m;
  if (q_bar) m = MORVEX_TRY(graph.matmul(qt, *q_bar));
  if (r_bar) {
    const NodeId rt = MORVEX_TRY(graph.matrix_transpose(r));
    const NodeId t = MORVEX_TRY(graph.matmul(*r_bar, rt));
    const NodeId from = m ? *m : graph.scalar_constant(0.0);
    m = MORVEX_TRY(graph.sub(from, t));
  }
  if (!m) return fail("QR cotangent requires at least one output");
  const NodeId mt = MORVEX_TRY(graph.matrix_transpose(*m));
  const NodeId skew = MORVEX_TRY(graph.sub(*m, mt));
  const NodeId lower = MORVEX_TRY(strictly_lower(graph, skew));
  const NodeId k = MORVEX_TRY(graph.sub(lower, *m));
  const NodeId w = MORVEX_TRY(graph.matmul(q, k));
  const NodeId v = q_bar ? MORVEX_TRY(graph.add(*q_bar, w)) : w;
  return solve_right_upper_transposed(graph, v, r);
}

Result<NodeId> svd_gap_reciprocals(TensorIr& graph, NodeId s) {
  const Shape shape = MORVEX_TRY(graph.node_shape(s));
  if (shape.empty()) return fail("singular values have rank at least one");
  const RowAndColumn rc = MORVEX_TRY(row_and_column(graph, s));
  // (s_j + s_i)(s_j - s_i); where it is 0 the gap is replaced by 1 and the reciprocal
  // corrected back to 0.
  const NodeId sum = MORVEX_TRY(graph.add(rc.row, rc.column));
  const NodeId difference = MORVEX_TRY(graph.sub(rc.row, rc.column));
  const NodeId gap = MORVEX_TRY(graph.mul(sum, difference));
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId equal = MORVEX_TRY(graph.compare(gap, zero, TensorComparison::Equal));
  const NodeId closed = MORVEX_TRY(graph.cast(equal, MORVEX_TRY(graph.node_dtype(s))));
  const NodeId safe = MORVEX_TRY(graph.add(gap, closed));
  const NodeId one = graph.scalar_constant(1.0);
  const NodeId reciprocal = MORVEX_TRY(graph.div(one, safe));
  return graph.sub(reciprocal, closed);
}

Result<NodeId> eigh_gap_reciprocals(TensorIr& graph, NodeId w) {
  const Shape shape = MORVEX_TRY(graph.node_shape(w));
  if (shape.empty()) return fail("eigenvalues have rank at least one");
  const RowAndColumn rc = MORVEX_TRY(row_and_column(graph, w));
  // w_j - w_i with the diagonal's 0 replaced by 1, then the reciprocal's diagonal removed.
  const NodeId difference = MORVEX_TRY(graph.sub(rc.row, rc.column));
  const NodeId identity = MORVEX_TRY(identity_like(graph, shape.back(), w));
  const NodeId safe = MORVEX_TRY(graph.add(difference, identity));
  const NodeId one = graph.scalar_constant(1.0);
  const NodeId reciprocal = MORVEX_TRY(graph.div(one, safe));
  return graph.sub(reciprocal, identity);
}

}  // namespace morvex::autodiff
