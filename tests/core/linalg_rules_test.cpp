// The derivative rules of the decompositions beyond the finite-difference table
// (derivative_programs.hpp): the refusals of the complete-basis kinds, the complete kinds
// that are their reduced kinds, the gap reciprocals and the pieces of the tall QR rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "derivative_programs.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/rules/linalg.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex {
namespace linalg_rules_test_local {

using namespace eval_test;
using namespace autodiff;
using derivative_test::Sampler;

// Builds the exact refusal text that the derivative rules and the symbolic transforms must produce
// for a complete-basis kind, so the wording here has to match the rules' message character for
// character.
std::string not_differentiable(const std::string& kind) {
  return kind +
         " is not differentiable: the extra orthonormal columns that complete the basis are not unique; use the "
         "reduced decomposition";
}

// Each shape gives the complete factor more columns than the reduced one: Q of a 3x2 matrix is 3x3
// rather than 3x2, U of 3x2 is 3x3, Vh of 2x3 is 3x3, and the batched 4x5x2 stack repeats the U
// case.
TEST(LinalgRules, CompleteBasisKindsWithExtraColumnsAreRefusedBeforeAnythingIsAppended) {
  struct Case {
    LinalgKind kind;
    Shape shape;
  };
  const Case cases[] = {
      {LinalgKind::QrQComplete, {3, 2}}, {LinalgKind::SvdUFull, {3, 2}}, {LinalgKind::SvdVhFull, {2, 3}},
      {LinalgKind::SvdUFull, {4, 5, 2}}};
  for (const Case& c : cases) {
    const std::string message = not_differentiable(std::string(kind_name(c.kind)));
    SCOPED_TRACE(message);
    TensorIr g;
    const NodeId x = input(g, "x", c.shape, F64);
    const NodeId dx = input(g, "dx", c.shape, F64);
    const NodeId r = *g.linalg(x, c.kind);
    const NodeId ct = input(g, "ct", g.nodes()[r].shape, F64);
    // The count is taken after every input exists, so an unchanged count after both refusals shows
    // that neither rule appended a node before failing.
    const std::size_t count = g.node_count();
    expect_error(linalg_jvp(g, x, r, dx, c.kind), message);
    expect_error(linalg_vjp(g, x, r, ct, c.kind), message);
    EXPECT_EQ(g.node_count(), count);

    // The transforms stop with the same message.
    TensorIr source;
    // A fresh source graph is used because the symbolic transforms build their own graphs from it;
    // they must pass the rule's message through unchanged.
    const NodeId sx = input(source, "x", c.shape, F64);
    const NodeId sr = *source.linalg(sx, c.kind);
    expect_error(symbolic_jvp(source, sr, "x"), message);
    expect_error(symbolic_vjp(source, sr, "ct"), message);
  }
}

// The tangent (and the gradient) of `kind` of x at a sample, along a sampled direction.
std::vector<std::vector<double>> derivatives_of(LinalgKind kind, const Shape& shape) {
  // Builds one kind on a fresh graph, then differentiates it forward with "dx" as the tangent of
  // "x" and backward with "ct" as the output cotangent.
  TensorIr source;
  const NodeId x = input(source, "x", shape, F64);
  const NodeId r = *source.linalg(x, kind);
  const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(source, r, {{"x", "dx"}}));
  const SymbolicVjp vjp = expect_value(symbolic_vjp(source, r, "ct"));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  // The fixed seed, and drawing x, then dx, then ct in that order, give the complete and reduced
  // kinds identical inputs whenever their output shapes agree, which the bitwise comparison
  // depends on.
  Sampler sampler(7);
  const std::size_t count = ref::element_count(shape);
  TensorInputs values = inputs({{"x", value(shape, sampler.values(count, -1.0, 1.0))},
                                {"dx", value(shape, sampler.values(count, -1.0, 1.0))}});
  const Shape out = source.nodes()[r].shape;
  values.insert_or_assign("ct", value(out, sampler.values(ref::element_count(out), -1.0, 1.0)));
  const auto tangent = derivative_test::values_of(jvp.graph, {jvp.tangent}, values);
  const auto gradient = derivative_test::values_of(vjp.graph, {vjp.gradients.at("x")}, values);
  // An evaluation failure yields an empty result, which the caller's size assertion then reports.
  if (tangent.empty() || gradient.empty()) return {};
  // Element 0 holds the tangent values and element 1 holds the gradient with respect to x.
  return {ref::read_elements(tangent[0]), ref::read_elements(gradient[0])};
}

// Every shape leaves no extra columns to complete: Q of a 2x3 or 3x3 matrix is already square, U
// of 2x3 is 2x2 and Vh of 3x2 is 2x2. same_bits demands identical bits, so the complete kinds must
// follow exactly the same arithmetic as their reduced kinds.
TEST(LinalgRules, CompleteKindsWithoutExtraColumnsAreTheirReducedKinds) {
  struct Case {
    LinalgKind complete;
    LinalgKind reduced;
    Shape shape;
  };
  const Case cases[] = {{LinalgKind::QrQComplete, LinalgKind::QrQ, {2, 3}},
                        {LinalgKind::QrQComplete, LinalgKind::QrQ, {3, 3}},
                        {LinalgKind::SvdUFull, LinalgKind::SvdU, {2, 3}},
                        {LinalgKind::SvdVhFull, LinalgKind::SvdVh, {3, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kind_name(c.complete));
    const auto complete = derivatives_of(c.complete, c.shape);
    const auto reduced = derivatives_of(c.reduced, c.shape);
    ASSERT_EQ(complete.size(), 2u);
    ASSERT_EQ(reduced.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(complete[k].size(), reduced[k].size());
      // The comparison covers both the tangent (k = 0) and the gradient (k = 1).
      for (std::size_t i = 0; i < complete[k].size(); ++i) EXPECT_TRUE(same_bits(complete[k][i], reduced[k][i]));
    }
  }
}

TEST(LinalgRules, GapReciprocals) {
  TensorIr g;
  // s is a vector of three values; w is a stack of two rows of eigenvalues, so the eigh result
  // keeps the leading extent and comes out as {2, 3, 3}.
  const NodeId s = input(g, "s", {3}, F64);
  const NodeId w = input(g, "w", {2, 3}, F64);
  const NodeId f = expect_value(svd_gap_reciprocals(g, s));
  const NodeId e = expect_value(eigh_gap_reciprocals(g, w));
  expect_well_formed(g.nodes());
  const auto values = derivative_test::values_of(
      g, {f, e}, inputs({{"s", value({3}, {2, 2, 1})}, {"w", value({2, 3}, {1, 1, 3, -1, 0, 1})}}));
  // Worked numbers: with s = {2, 2, 1}, F[0][2] = 1 / (1 - 4) = -1/3 and F[2][0] = 1/3, while s_0
  // = s_1 gives 0. For w's first row {1, 1, 3}, E[0][1] = 1 / (1 - 1) = inf and E[0][2] = 1 / (3 -
  // 1) = 0.5.
  ASSERT_EQ(values.size(), 2u);
  // Equal singular values give 0, never an infinity; F[i][j] = 1 / (s_j^2 - s_i^2).
  expect_tensor(values[0], F64, {3, 3}, {0, 0, -1.0 / 3.0, 0, 0, -1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 0});
  // Equal eigenvalues give an infinity; E[i][j] = 1 / (w_j - w_i), 0 on the diagonal.
  expect_tensor(values[1], F64, {2, 3, 3},
                {0, kInf, 0.5, kInf, 0, 0.5, -0.5, -0.5, 0, 0, 1, 0.5, -1, 0, 1, -0.5, -1, 0});

  const NodeId scalar = input(g, "scalar", {}, F64);
  // A rank-0 input has no axis to pair values along, so both helpers refuse it.
  expect_error(svd_gap_reciprocals(g, scalar), "singular values have rank at least one");
  expect_error(eigh_gap_reciprocals(g, scalar), "eigenvalues have rank at least one");
}

// The printed names of the first `count` nodes from `first` on.
std::vector<std::string> leading_names(const TensorIr& g, NodeId first, std::size_t count) {
  std::vector<std::string> names = appended_names(g, first);
  // Truncates to at most count names; a shorter list stays as it is. This lets the test pin the
  // first steps of a rule while leaving its later nodes free to change.
  names.resize(std::min(names.size(), count));
  return names;
}

TEST(LinalgRules, TallQrCotangentTermsFollowTheGivenCotangents) {
  TensorIr g;
  const NodeId a = input(g, "a", {3, 2}, F64);
  // Q and R are separate linalg nodes of the same a, which is the form the tall rule receives.
  const NodeId q = *g.linalg(a, LinalgKind::QrQ);
  const NodeId r = *g.linalg(a, LinalgKind::QrR);
  const NodeId q_bar = input(g, "q_bar", {3, 2}, F64);
  const NodeId r_bar = input(g, "r_bar", {2, 2}, F64);
  std::size_t first = g.node_count();
  // With neither cotangent given there is nothing to pull back, so the rule reports an error
  // instead of returning a zero.
  expect_error(qr_tall_vjp(g, q, r, std::nullopt, std::nullopt), "QR cotangent requires at least one output");

  // The start index is taken again before each call so leading_names sees only the nodes that call
  // appended.
  first = g.node_count();
  (void)expect_value(qr_tall_vjp(g, q, r, std::nullopt, r_bar));
  // Without Q's cotangent: M = 0 - Rbar R^T through a weak zero.
  EXPECT_EQ(leading_names(g, first, 5),
            (std::vector<std::string>{"transpose", "transpose", "matmul", "constant", "sub"}));

  first = g.node_count();
  (void)expect_value(qr_tall_vjp(g, q, r, q_bar, std::nullopt));
  // Without R's cotangent: M = Q^T Qbar, and R is only solved with at the end.
  EXPECT_EQ(leading_names(g, first, 3), (std::vector<std::string>{"transpose", "matmul", "transpose"}));
  // Checks the whole graph, including the nodes of both successful calls.
  expect_well_formed(g.nodes());
}

// The sign of the determinant is piecewise constant, so its tangent is zero and it contributes no
// cotangent to x.
TEST(LinalgRules, DetSignHasAZeroTangentAndPassesNoCotangent) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3, 3}, F32);
  const NodeId dx = input(g, "dx", {2, 3, 3}, F32);
  const NodeId r = *g.linalg(x, LinalgKind::DetSign);
  const NodeId ct = input(g, "ct", {2}, F32);
  const std::size_t count = g.node_count();
  // A null contribution, with the node count unchanged, means the backward rule appends nothing at
  // all.
  EXPECT_EQ(expect_value(linalg_vjp(g, x, r, ct, LinalgKind::DetSign)), std::nullopt);
  EXPECT_EQ(g.node_count(), count);

  const NodeId t = expect_value(linalg_jvp(g, x, r, dx, LinalgKind::DetSign));
  const TensorNode& tangent = g.nodes()[t];
  EXPECT_EQ(tangent.shape, g.nodes()[r].shape);
  EXPECT_EQ(tangent.dtype, g.nodes()[r].dtype);
  // The zero tangent must also copy the weak flag of r, not only its shape and dtype.
  EXPECT_EQ(tangent.weak, g.nodes()[r].weak);
  // An all-ones x is singular; the tangent is zero regardless, with one entry per matrix of the
  // stack of two.
  const auto values = derivative_test::values_of(
      g, {t}, inputs({{"x", value({2, 3, 3}, std::vector<double>(18, 1.0), F32)},
                      {"dx", value({2, 3, 3}, std::vector<double>(18, 1.0), F32)}}));
  ASSERT_EQ(values.size(), 1u);
  expect_tensor(values[0], F32, {2}, {0, 0});
}

// A float32 input gives float32 tangents and cotangents of the input's and the output's
// shapes for every kind, on tall, square and wide stacks (the weak constants of the rules
// take the matrices' dtype).
TEST(LinalgRules, EveryKindKeepsFloat32) {
  // The three shapes are a batched tall stack, a square matrix and a wide matrix.
  for (const Shape& shape : {Shape{2, 4, 3}, Shape{3, 3}, Shape{3, 5}}) {
    // The matrix is square when its last two extents are equal.
    const bool square = shape[shape.size() - 1] == shape[shape.size() - 2];
    for (const LinalgKind kind : all_kinds<LinalgKind>()) {
      const bool needs_square = kind == LinalgKind::DetSign || kind == LinalgKind::LogAbsDet ||
                                kind == LinalgKind::EighValues || kind == LinalgKind::EighVectors;
      // The determinant and eigh kinds are only defined on square matrices, so they are skipped
      // for the other shapes.
      if (needs_square && !square) continue;
      SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << list_form(shape));
      TensorIr g;
      const NodeId x = input(g, "x", shape, F32);
      const NodeId dx = input(g, "dx", shape, F32);
      const NodeId r = *g.linalg(x, kind);
      const NodeId ct = input(g, "ct", g.nodes()[r].shape, F32);
      const Result<NodeId> tangent = linalg_jvp(g, x, r, dx, kind);
      const Result<std::optional<NodeId>> cotangent = linalg_vjp(g, x, r, ct, kind);
      // A refused forward rule must be matched by a backward rule that refuses with the same
      // message.
      if (!tangent.has_value()) {
        // Only the complete-basis kinds with extra columns are refused.
        expect_error(cotangent, tangent.error());
        EXPECT_NE(tangent.error().find("is not differentiable"), std::string::npos);
        continue;
      }
      ASSERT_TRUE(cotangent.has_value()) << cotangent.error();
      EXPECT_EQ(g.nodes()[*tangent].shape, g.nodes()[r].shape);
      EXPECT_EQ(g.nodes()[*tangent].dtype, F32);
      // The cotangent may be absent (DetSign gives none), so its shape and dtype are checked only
      // when it exists.
      if (cotangent->has_value()) {
        EXPECT_EQ(g.nodes()[**cotangent].shape, shape);
        EXPECT_EQ(g.nodes()[**cotangent].dtype, F32);
      }
      expect_well_formed(g.nodes());
    }
  }
}

// Q of a wide matrix does not depend on the columns beyond the first m: their gradient is
// exact zeros of the input's dtype, while R's cotangent reaches them through Q G2.
TEST(LinalgRules, WideQrCotangentsOfTheTrailingColumns) {
  // a holds one 2x5 matrix in row-major order. Only the first element_count(out) values of g are
  // used: 4 for the 2x2 Q and 10 for the 2x5 R.
  const std::vector<double> a = {2.0, 0.3, -0.4, 0.1, 0.7, -0.2, 1.5, 0.6, -0.3, 0.2};
  const std::vector<double> g = {0.5, -1.0, 0.25, 2.0, -0.75, 1.0, 0.5, -0.5, 1.5, 0.25};
  for (const LinalgKind kind : {LinalgKind::QrQ, LinalgKind::QrR}) {
    SCOPED_TRACE(kind_name(kind));
    TensorIr graph;
    const NodeId x = input(graph, "x", {2, 5}, F32);
    const NodeId r = *graph.linalg(x, kind);
    const Shape out = graph.nodes()[r].shape;
    const NodeId ct = input(graph, "ct", out, F32);
    const std::optional<NodeId> contribution = expect_value(linalg_vjp(graph, x, r, ct, kind));
    ASSERT_TRUE(contribution.has_value());
    expect_well_formed(graph.nodes());
    const auto values = derivative_test::values_of(
        graph, {*contribution},
        inputs({{"x", value({2, 5}, a, F32)},
                {"ct", value(out, std::vector<double>(g.begin(), g.begin() + ref::element_count(out)), F32)}}));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].dtype, F32);
    const std::vector<double> elements = ref::read_elements(values[0]);
    ASSERT_EQ(elements.size(), 10u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Columns 2 to 4 are the trailing columns of the 2x5 input, found at row-major index i * 5 +
      // j.
      for (std::size_t j = 2; j < 5; ++j) {
        if (kind == LinalgKind::QrQ) {
          // same_bits requires exact zeros, so a tiny value or a -0.0 left by arithmetic would
          // fail.
          EXPECT_TRUE(same_bits(elements[i * 5 + j], 0.0)) << i << ", " << j;
        } else {
          // R's cotangent must reach every trailing entry, so none of them may be zero for these
          // inputs.
          EXPECT_NE(elements[i * 5 + j], 0.0) << i << ", " << j;
        }
      }
    }
  }
}

TEST(LinalgRules, TheTangentRulesReportAnInputThatIsNoStack) {
  TensorIr g;
  const NodeId v = input(g, "v", {3}, F64);
  for (const LinalgKind kind : {LinalgKind::QrR, LinalgKind::SvdS}) {
    // v serves as the input, the result and the tangent at once; the rank-1 shape [3] must be
    // refused before any of them is used.
    expect_error(linalg_jvp(g, v, v, v, kind), "expected a stack of matrices, got shape [3]");
  }
}

}  // namespace linalg_rules_test_local
}  // namespace morvex
