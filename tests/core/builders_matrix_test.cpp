/*
 * Checks the matrix builders of TensorIr and the matrix composites of the autodiff rules against a
 * fixed graph of eighteen operands. Every case rebuilds that graph with operands(), runs one
 * builder through a Build callable and compares the printed listing of the nodes appended from id
 * N on with the expected text, result last. Failure cases compare the error message and also the
 * listing of any nodes a multi-step composite appended before the step that failed. Listing ids
 * are positional, so the operand order in operands() and the id constants at the top must change
 * together.
 */
#include <gtest/gtest.h>

#include <functional>

#include "graph_checks.hpp"
#include "tensor_ir/autodiff/rules/matrix_composites.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {
namespace builders_matrix_test_local {

using namespace graph_test;
using namespace autodiff;

// The operands every case starts from, by id.
constexpr NodeId a = 0;       // f32 [2, 3]
constexpr NodeId b = 1;       // f32 [3, 4]
constexpr NodeId p = 2;       // f32 [5, 1, 2, 3]
constexpr NodeId q = 3;       // f32 [4, 3, 6]
// Made by the weak constant call in operands(), not by input(); matmul with it first appends a
// cast to f32.
constexpr NodeId wb = 4;      // weak f64 [3, 4]
constexpr NodeId s = 5;       // f64 [3, 3]
constexpr NodeId rhs = 6;     // f64 [3, 2]
constexpr NodeId bs = 7;      // bool [3, 3]
constexpr NodeId brhs = 8;    // bool [3, 2]
constexpr NodeId sq = 9;      // f32 [4, 4]
constexpr NodeId bsq = 10;    // f32 [2, 4, 4]
constexpr NodeId bool44 = 11; // bool [4, 4]
constexpr NodeId bool34 = 12; // bool [3, 4]
constexpr NodeId vec = 13;    // f32 [3]
constexpr NodeId st = 14;     // f32 [2, 4, 3]
constexpr NodeId wide = 15;   // f32 [5, 6]
// Weak scalar 0.5 from scalar_constant; several failure cases use it wherever a rank-0 operand
// must be rejected.
constexpr NodeId w = 16;      // weak f64 scalar
constexpr NodeId u = 17;      // f32 [3, 3]
// Equals the number of operands, so the first node any builder appends prints as %18.
constexpr NodeId N = 18;      // the first id a builder appends
// Beyond every id operands() creates, so each lookup of it fails with "node 99 does not exist".
constexpr NodeId missing = 99;

// Ids come from append order: each input() call and both constant calls add one node, so moving a
// line renumbers every expected listing in this file.
TensorIr operands() {
  TensorIr graph;
  input(graph, "a", {2, 3}, F32);
  input(graph, "b", {3, 4}, F32);
  input(graph, "p", {5, 1, 2, 3}, F32);
  input(graph, "q", {4, 3, 6}, F32);
  // The true argument makes this [3, 4] constant of ones weak; it becomes wb, id 4.
  graph.constant(*DynamicTensor::filled({3, 4}, 1.0), true);
  input(graph, "s", {3, 3}, F64);
  input(graph, "rhs", {3, 2}, F64);
  input(graph, "bs", {3, 3}, Bool);
  input(graph, "brhs", {3, 2}, Bool);
  input(graph, "sq", {4, 4}, F32);
  input(graph, "bsq", {2, 4, 4}, F32);
  input(graph, "bool44", {4, 4}, Bool);
  input(graph, "bool34", {3, 4}, Bool);
  input(graph, "vec", {3}, F32);
  input(graph, "st", {2, 4, 3}, F32);
  input(graph, "wide", {5, 6}, F32);
  // This scalar becomes w at id 16, between wide and u.
  graph.scalar_constant(0.5);
  input(graph, "u", {3, 3}, F32);
  // Guards the id constants: one node too many or too few here would shift every listing that
  // follows.
  EXPECT_EQ(graph.node_count(), N);
  return graph;
}

using Build = std::function<Result<NodeId>(TensorIr&)>;
using G = TensorIr&;

TEST(MatrixBuilders, Results) {
  struct Case {
    const char* label;
    Build build;
    std::string listing;  // the appended nodes, the result last
  };
  // Composite cases spell out their steps. strictly_lower is a minus triu(a). symmetric_part is (x
  // + xᵀ) times 0.5, and the f64 half is cast only when x is f32. matrix_diagonal keeps tril then
  // triu and sums the last axis, so the tall [2, 4, 3] stack yields [2, 4].
  // solve_right_upper_transposed solves u·X = aᵀ and transposes X back to a's [2, 3]. In "matmul
  // weak operand" the weak f64 wb is cast to f32 as %18, which pushes the matmul to %19.
  const Case cases[] = {
      {"matmul", [](G g) { return g.matmul(a, b); }, "%18 = matmul(%0, %1) : tensor<2x4xf32>"},
      {"matmul batched", [](G g) { return g.matmul(p, q); }, "%18 = matmul(%2, %3) : tensor<5x4x2x6xf32>"},
      {"matmul weak operand", [](G g) { return g.matmul(a, wb); },
       "%18 = cast(%4) : tensor<3x4xf32>\n%19 = matmul(%0, %18) : tensor<2x4xf32>"},
      {"solve", [](G g) { return g.solve(s, rhs); }, "%18 = solve(%5, %6) : tensor<3x2xf64>"},
      {"solve batched", [](G g) { return g.solve(bsq, bsq); }, "%18 = solve(%10, %10) : tensor<2x4x4xf32>"},
      {"cholesky", [](G g) { return g.cholesky(sq); }, "%18 = cholesky(%9) : tensor<4x4xf32>"},
      {"cholesky batched", [](G g) { return g.cholesky(bsq); }, "%18 = cholesky(%10) : tensor<2x4x4xf32>"},
      {"triangular lower", [](G g) { return g.triangular(wide, true); }, "%18 = tril(%15) : tensor<5x6xf32>"},
      {"triangular upper", [](G g) { return g.triangular(st, false); }, "%18 = triu(%14) : tensor<2x4x3xf32>"},
      {"linalg svd_s", [](G g) { return g.linalg(st, LinalgKind::SvdS); }, "%18 = svd_s(%14) : tensor<2x3xf32>"},
      {"linalg det_sign", [](G g) { return g.linalg(bsq, LinalgKind::DetSign); }, "%18 = det_sign(%10) : tensor<2xf32>"},
      {"linalg qr_q_complete", [](G g) { return g.linalg(s, LinalgKind::QrQComplete); },
       "%18 = qr_q_complete(%5) : tensor<3x3xf64>"},
      {"linalg svd_vh_full", [](G g) { return g.linalg(st, LinalgKind::SvdVhFull); },
       "%18 = svd_vh_full(%14) : tensor<2x3x3xf32>"},
      {"matrix_columns", [](G g) { return g.matrix_columns(wide, 2, 3); },
       "%18 = slice(%15, axis=1, start=2, length=3) : tensor<5x3xf32>"},
      {"matrix_columns of a vector", [](G g) { return g.matrix_columns(vec, 1, 2); },
       "%18 = slice(%13, axis=0, start=1, length=2) : tensor<2xf32>"},
      {"matrix_transpose", [](G g) { return g.matrix_transpose(st); },
       "%18 = transpose(%14, axes=[0, 2, 1]) : tensor<2x3x4xf32>"},
      {"matrix_transpose of a bool matrix", [](G g) { return g.matrix_transpose(bool34); },
       "%18 = transpose(%12, axes=[1, 0]) : tensor<4x3xi1>"},
      {"strictly_lower", [](G g) { return strictly_lower(g, a); },
       "%18 = triu(%0) : tensor<2x3xf32>\n"
       "%19 = sub(%0, %18) : tensor<2x3xf32>"},
      {"symmetric_part f32", [](G g) { return symmetric_part(g, sq); },
       "%18 = transpose(%9, axes=[1, 0]) : tensor<4x4xf32>\n"
       "%19 = add(%9, %18) : tensor<4x4xf32>\n"
       "%20 = constant[value=0.5] : tensor<f64>\n"
       "%21 = cast(%20) : tensor<f32>\n"
       "%22 = mul(%19, %21) : tensor<4x4xf32>"},
      {"symmetric_part f64", [](G g) { return symmetric_part(g, s); },
       "%18 = transpose(%5, axes=[1, 0]) : tensor<3x3xf64>\n"
       "%19 = add(%5, %18) : tensor<3x3xf64>\n"
       "%20 = constant[value=0.5] : tensor<f64>\n"
       "%21 = mul(%19, %20) : tensor<3x3xf64>"},
      {"matrix_diagonal", [](G g) { return matrix_diagonal(g, s); },
       "%18 = tril(%5) : tensor<3x3xf64>\n"
       "%19 = triu(%18) : tensor<3x3xf64>\n"
       "%20 = sum(%19, axis=1) : tensor<3xf64>"},
      {"matrix_diagonal batched", [](G g) { return matrix_diagonal(g, bsq); },
       "%18 = tril(%10) : tensor<2x4x4xf32>\n"
       "%19 = triu(%18) : tensor<2x4x4xf32>\n"
       "%20 = sum(%19, axis=2) : tensor<2x4xf32>"},
      {"matrix_diagonal of tall matrices has the row count", [](G g) { return matrix_diagonal(g, st); },
       "%18 = tril(%14) : tensor<2x4x3xf32>\n"
       "%19 = triu(%18) : tensor<2x4x3xf32>\n"
       "%20 = sum(%19, axis=2) : tensor<2x4xf32>"},
      {"solve_right_upper_transposed", [](G g) { return solve_right_upper_transposed(g, a, u); },
       "%18 = transpose(%0, axes=[1, 0]) : tensor<3x2xf32>\n"
       "%19 = solve(%17, %18) : tensor<3x2xf32>\n"
       "%20 = transpose(%19, axes=[1, 0]) : tensor<2x3xf32>"},
  };
  // A fresh graph per case means appended ids always start at %18 and no case sees nodes left by
  // another.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_appended(graph, k.build(graph), N, k.listing);
  }
}

// For f64 input no cast sits between the half and the Mul, so the Mul's rhs is the ScalarConstant
// itself. The half is weak while the product is not, so the constant's weak flag does not carry
// into the result.
TEST(MatrixBuilders, SymmetricPartScalesByAWeakHalf) {
  TensorIr graph = operands();
  const NodeId id = *symmetric_part(graph, s);
  const auto& scale = std::get<ops::Mul>(graph.nodes()[id].op);
  const TensorNode& half = graph.nodes()[scale.rhs];
  EXPECT_EQ(std::get<ops::ScalarConstant>(half.op).value, 0.5);
  EXPECT_TRUE(half.weak);
  EXPECT_FALSE(graph.nodes()[id].weak);
}

// row_and_column appends two reshapes of v, row first. The row view inserts a 1 before the last
// axis and the column view inserts it after, so a [2, 3] gives [2, 1, 3] and [2, 3, 1].
TEST(MatrixBuilders, RowAndColumn) {
  struct Case {
    NodeId v;
    Shape row, column;
  };
  const Case cases[] = {{a, {2, 1, 3}, {2, 3, 1}}, {vec, {1, 3}, {3, 1}}, {st, {2, 4, 1, 3}, {2, 4, 3, 1}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.v);
    TensorIr graph = operands();
    const RowAndColumn got = expect_value(row_and_column(graph, k.v));
    EXPECT_EQ(got.row, N);
    EXPECT_EQ(got.column, N + 1);
    EXPECT_EQ(graph.node_count(), N + 2);
    for (const NodeId id : {got.row, got.column}) {
      // Both reshapes read v directly; the column is not built from the row.
      EXPECT_EQ(tensor_op_inputs(graph.nodes()[id].op), std::vector<NodeId>{k.v});
      EXPECT_TRUE(std::holds_alternative<ops::Reshape>(graph.nodes()[id].op));
    }
    EXPECT_EQ(graph.nodes()[got.row].shape, k.row);
    EXPECT_EQ(graph.nodes()[got.column].shape, k.column);
  }
  // Both failures run on one graph, and the count check after them shows that neither appended a
  // node.
  TensorIr graph = operands();
  expect_error(row_and_column(graph, w), "row_and_column requires a stack of vectors [..., n], got []");
  expect_error(row_and_column(graph, missing), "node 99 does not exist");
  EXPECT_EQ(graph.node_count(), N);
}

// Besides the message, each case records which check wins when an operand breaks two rules. For
// example, cholesky checks shape before dtype, linalg checks dtype before shape, and solve checks
// shapes before the bool rule.
TEST(MatrixBuilders, Failures) {
  struct Case {
    const char* label;
    Build build;
    std::string message;
    std::string left_behind = "";  // nodes of the steps of a composite that succeeded
  };
  // Shared prefix of the cholesky shape errors; each case appends the printed shape of its
  // operand.
  const std::string cholesky_shape = "cholesky reference tracing requires a square unbatched rank-2 tensor, got ";
  // Single-node builders leave nothing behind on failure, but composites keep their earlier steps.
  // For instance, symmetric_part of the [2, 3] a appends its transpose to [3, 2], and the add then
  // fails to broadcast [2, 3] with [3, 2]. In the missing-u case the transpose of a is appended
  // before u is first looked up.
  const Case cases[] = {
      {"matmul missing rhs", [](G g) { return g.matmul(a, missing); }, "node 99 does not exist"},
      {"matmul rank", [](G g) { return g.matmul(vec, b); },
       "matmul requires tensors with at least two dimensions, got [3] and [3, 4]"},
      {"matmul inner", [](G g) { return g.matmul(a, a); },
       "cannot matmul tensor shapes [2, 3] and [2, 3]: inner dimensions 3 and 2 differ"},
      {"matmul batch", [](G g) { return g.matmul(bsq, input(g, "c", {3, 4, 4}, F32)); },
       "cannot broadcast tensor shapes [2] and [3]"},
      {"matmul dtypes", [](G g) { return g.matmul(rhs, a); }, mismatch_message("matmul", "f64", "f32")},
      {"matmul bool", [](G g) { return g.matmul(bs, bs); }, bool_message("matmul")},
      {"solve missing matrix", [](G g) { return g.solve(missing, s); }, "node 99 does not exist"},
      {"solve rank", [](G g) { return g.solve(s, input(g, "r3", {3}, F64)); },
       "solve requires matrix and right-hand side tensors of the same rank, at least two, got [3, 3] and [3]"},
      {"solve square", [](G g) { return g.solve(b, b); }, "solve requires square coefficient matrices, got [3, 4]"},
      {"solve dtypes", [](G g) { return g.solve(s, input(g, "r32", {3, 2}, F32)); },
       mismatch_message("solve", "f64", "f32")},
      {"solve bool after the shapes", [](G g) { return g.solve(bs, brhs); }, bool_message("solve")},
      {"cholesky missing", [](G g) { return g.cholesky(missing); }, "node 99 does not exist"},
      {"cholesky not square", [](G g) { return g.cholesky(b); }, cholesky_shape + "[3, 4]"},
      {"cholesky vector", [](G g) { return g.cholesky(vec); }, cholesky_shape + "[3]"},
      {"cholesky bool", [](G g) { return g.cholesky(bool44); }, "cholesky requires a floating-point tensor"},
      {"cholesky shape before bool", [](G g) { return g.cholesky(bool34); }, cholesky_shape + "[3, 4]"},
      {"triangular rank", [](G g) { return g.triangular(vec, true); },
       "triangular projection requires at least rank two, got [3]"},
      {"triangular bool", [](G g) { return g.triangular(bs, false); }, bool_message("triangular")},
      {"linalg square", [](G g) { return g.linalg(b, LinalgKind::DetSign); },
       "det_sign requires a stack of square matrices [..., n, n], got [3, 4]"},
      {"linalg rank", [](G g) { return g.linalg(vec, LinalgKind::QrQ); },
       "qr_q requires a stack of matrices [..., m, n], got [3]"},
      {"linalg bool before the shape", [](G g) { return g.linalg(bool34, LinalgKind::LogAbsDet); },
       "log_abs_det requires a floating-point tensor"},
      {"linalg missing", [](G g) { return g.linalg(missing, LinalgKind::SvdU); }, "node 99 does not exist"},
      {"matrix_columns past the end", [](G g) { return g.matrix_columns(wide, 4, 3); },
       "invalid slice [4..7) on axis 1 for shape [5, 6]"},
      {"matrix_columns of a scalar", [](G g) { return g.matrix_columns(w, 0, 1); },
       "invalid slice [0..1) on axis 0 for shape []"},
      {"matrix_columns missing", [](G g) { return g.matrix_columns(missing, 0, 1); }, "node 99 does not exist"},
      {"matrix_transpose rank", [](G g) { return g.matrix_transpose(vec); },
       "matrix_transpose requires a stack of matrices [..., m, n], got [3]"},
      {"matrix_transpose missing", [](G g) { return g.matrix_transpose(missing); }, "node 99 does not exist"},
      {"strictly_lower rank", [](G g) { return strictly_lower(g, vec); },
       "triangular projection requires at least rank two, got [3]"},
      {"strictly_lower bool", [](G g) { return strictly_lower(g, bs); }, bool_message("triangular")},
      {"symmetric_part rank", [](G g) { return symmetric_part(g, w); },
       "matrix_transpose requires a stack of matrices [..., m, n], got []"},
      {"symmetric_part not square", [](G g) { return symmetric_part(g, a); },
       "cannot broadcast tensor shapes [2, 3] and [3, 2]", "%18 = transpose(%0, axes=[1, 0]) : tensor<3x2xf32>"},
      {"symmetric_part bool", [](G g) { return symmetric_part(g, bs); }, bool_message("add"),
       "%18 = transpose(%7, axes=[1, 0]) : tensor<3x3xi1>"},
      {"matrix_diagonal rank", [](G g) { return matrix_diagonal(g, vec); },
       "triangular projection requires at least rank two, got [3]"},
      {"matrix_diagonal bool", [](G g) { return matrix_diagonal(g, bool44); }, bool_message("triangular")},
      {"solve_right_upper_transposed rank", [](G g) { return solve_right_upper_transposed(g, vec, u); },
       "matrix_transpose requires a stack of matrices [..., m, n], got [3]"},
      // u is first looked up by the solve, after a's transpose is appended.
      {"solve_right_upper_transposed missing u",
       [](G g) { return solve_right_upper_transposed(g, a, missing); },
       "node 99 does not exist", "%18 = transpose(%0, axes=[1, 0]) : tensor<3x2xf32>"},
      {"solve_right_upper_transposed not square", [](G g) { return solve_right_upper_transposed(g, a, b); },
       "solve requires square coefficient matrices, got [3, 4]", "%18 = transpose(%0, axes=[1, 0]) : tensor<3x2xf32>"},
      {"solve_right_upper_transposed dtypes", [](G g) { return solve_right_upper_transposed(g, a, s); },
       mismatch_message("solve", "f64", "f32"), "%18 = transpose(%0, axes=[1, 0]) : tensor<3x2xf32>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_error(k.build(graph), k.message);
    // Collects everything appended from N on, whether by the case's own input() call or by the
    // builder.
    std::string left = listing_from(graph, N);
    // An input the case itself made is not the builder's doing.
    if (left.starts_with("%18 = input")) left = listing_from(graph, N + 1);
    // Only the first appended node is tested for being an input, which matches the cases that make
    // one operand of their own (c, r3, r32).
    EXPECT_EQ(left, k.left_behind);
  }
}

}  // namespace builders_matrix_test_local
}  // namespace morvex
