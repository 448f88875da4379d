// The reverse-mode transform: the node order of a derivative graph, seeding, pruning and
// the absent marker, gradients of unused and bool inputs, the checks and their messages,
// and the cotangent rules whose structure is fixed (blocked paths, casts, gathers, the
// folding of constant operands).
#include "tensor_ir/autodiff/vjp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "custom_rule_fixtures.hpp"
#include "derivative_programs.hpp"
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"
#include "tensor_ir/graph/rewrite.hpp"

namespace morvex {
namespace vjp_test_local {

using namespace derivative_test;
using namespace autodiff;

// Wraps one output and a named cotangent input into the one-element request list that
// symbolic_vjp_many takes; the name is moved into the cotangent.
std::vector<VjpRequest> named(NodeId output, std::string name) {
  return {VjpRequest{output, SymbolicCotangent::named(std::move(name))}};
}

TEST(Vjp, DerivativeGraphOrder) {
  // f = x * y + x: re-emission, the named seed, then the sweep from the highest id down,
  // each rule reducing before it accumulates, the older contribution on the left.
  TensorIr source;
  const NodeId x = input(source, "x", {3}, F64);
  const NodeId y = input(source, "y", {3}, F64);
  const NodeId f = *source.add(*source.mul(x, y), x);
  const SymbolicVjp vjp = expect_value(symbolic_vjp(source, f, "ct"));
  // Trace: %4 is the seed, %5 and %6 are its reductions for mul and x, and mul sends %5·y (%7) to
  // x and %5·x (%8) to y. The add at id 3 is swept before the mul at id 2, so x's gradient is
  // add(%6, %9).
  EXPECT_EQ(vjp.graph.lower_text(regions::lower_text),
            "%0 = input[name=x] : tensor<3xf64>\n"
            "%1 = input[name=y] : tensor<3xf64>\n"
            "%2 = mul(%0, %1) : tensor<3xf64>\n"
            "%3 = add(%2, %0) : tensor<3xf64>\n"
            "%4 = input[name=ct] : tensor<3xf64>\n"
            "%5 = reshape(%4) : tensor<3xf64>\n"
            "%6 = reshape(%4) : tensor<3xf64>\n"
            "%7 = mul(%5, %1) : tensor<3xf64>\n"
            "%8 = mul(%5, %0) : tensor<3xf64>\n"
            "%9 = reshape(%7) : tensor<3xf64>\n"
            "%10 = reshape(%8) : tensor<3xf64>\n"
            "%11 = add(%6, %9) : tensor<3xf64>");
  // The output keeps id 3, and the seed is the first node after the four re-emitted ones.
  EXPECT_EQ(vjp.value, 3u);
  EXPECT_EQ(vjp.cotangent_input, 4u);
  // y feeds only the mul, so its gradient is that rule's reshape with no add; x's is the sum made
  // at %11.
  EXPECT_EQ(vjp.gradients, (GradientMap{{"x", 11}, {"y", 10}}));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
}

TEST(Vjp, SeedsAndRequests) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F64);
  const NodeId s = input(source, "s", {}, F32);
  // An input requested directly: its gradient is the seed itself.
  const SymbolicVjp direct = expect_value(symbolic_vjp(source, x, "ct"));
  // When the requested output is the input itself, no rule runs, and the gradient slot holds the
  // seed node.
  EXPECT_EQ(direct.gradients.at("x"), direct.cotangent_input);
  EXPECT_TRUE(test::graph_verified(direct.graph));

  // One output requested twice with ones: two seeds (a strong constant 1 of the output's
  // dtype, broadcast unless scalar), and the slot holds their sum, first seed on the left.
  const VjpRequest twice[] = {{x, SymbolicCotangent::ones()}, {x, SymbolicCotangent::ones()}, {s, {}}};
  const SymbolicVjpMany many = expect_value(symbolic_vjp_many(source, twice));
  ASSERT_EQ(many.cotangent_inputs.size(), 3u);
  // listing_from starts at %2, past the two inputs, so only the seeds and their sum are compared.
  EXPECT_EQ(listing_from(many.graph, 2),
            "%2 = constant[value=1] : tensor<f64>\n"
            "%3 = broadcast(%2) : tensor<2xf64>\n"
            "%4 = constant[value=1] : tensor<f64>\n"
            "%5 = broadcast(%4) : tensor<2xf64>\n"
            "%6 = add(%3, %5) : tensor<2xf64>\n"
            "%7 = constant[value=1] : tensor<f32>");
  // Each request records its seed node: the broadcast for the two vector seeds (3 and 5) and the
  // constant itself for the scalar seed (7).
  EXPECT_EQ(many.cotangent_inputs, (std::vector<NodeId>{3, 5, 7}));
  // The seed constant must be strong, not weak, so it keeps the output's dtype.
  EXPECT_FALSE(many.graph.nodes()[7].weak);
  EXPECT_EQ(many.gradients, (GradientMap{{"s", 7}, {"x", 6}}));
  EXPECT_TRUE(test::graph_verified(many.graph));
}

TEST(Vjp, UnusedFloatInputsGetZerosAndBoolInputsNothing) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F64);
  input(source, "unused", {3}, F32);
  input(source, "mask", {2}, Bool);
  const NodeId f = *source.mul(x, x);
  const SymbolicVjp vjp = expect_value(symbolic_vjp(source, f, "ct"));
  // Two entries, because the bool input mask gets no gradient while the unused f32 input does.
  ASSERT_EQ(vjp.gradients.size(), 2u);
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  ASSERT_TRUE(vjp.gradients.contains("unused"));
  const auto values = values_of(vjp.graph, {vjp.gradients.at("unused"), vjp.gradients.at("x")},
                                inputs({{"x", value({2}, {3, -1})},
                                        {"unused", value({3}, {1, 2, 3}, F32)},
                                        {"mask", value({2}, {1, 0}, Bool)},
                                        {"ct", value({2}, {1, 10})}}));
  ASSERT_EQ(values.size(), 2u);
  // The unused input's gradient is zeros of its own dtype and shape, f32 of length 3, whatever
  // values are fed.
  expect_tensor(values[0], F32, {3}, {0, 0, 0});
  // d(x·x) = 2·x·ct: x = [3, −1] and ct = [1, 10] give [6, −20].
  expect_tensor(values[1], F64, {2}, {6, -20});
}

TEST(Vjp, PruningAndTheAbsentMarker) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F64);
  const NodeId unused = *source.exp(x);
  const NodeId f = *source.sin(x);
  const VjpRequest request[] = {{f, SymbolicCotangent::named("ct")}};
  const SymbolicVjpMany pruned = expect_value(symbolic_vjp_many_impl(source, request, true));
  // values maps source ids to new ids: the unused exp at 1 is absent, so sin moves from 2 to 1.
  EXPECT_EQ(pruned.values, (std::vector<NodeId>{0, kAbsentNode, 1}));
  // The absent marker is the all-ones NodeId, so it cannot clash with a real id in a graph of
  // usable size.
  EXPECT_EQ(kAbsentNode, ~NodeId{0});
  const SymbolicVjpMany kept = expect_value(symbolic_vjp_many_impl(source, request, false));
  // Without pruning, every source node is re-emitted at its own id.
  EXPECT_EQ(kept.values, (std::vector<NodeId>{0, 1, 2}));
  EXPECT_TRUE(test::graph_verified(pruned.graph));
  EXPECT_TRUE(test::graph_verified(kept.graph));
  // A node no cotangent reaches costs no derivative node.
  const std::vector<std::string> names = appended_names(kept.graph, 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "exp"), 0) << "no derivative of the unused exp";
  (void)unused;
}

TEST(Vjp, BlockedPathsGiveZeroGradients) {
  struct Case {
    const char* label;
    std::function<NodeId(TensorIr&, NodeId x, NodeId y)> build;  // x reaches the output only through a block
  };
  const Case cases[] = {
      {"greater", [](TensorIr& g, NodeId x, NodeId y) { return *g.mul(*g.greater(x, y), y); }},
      {"compare and where condition",
       [](TensorIr& g, NodeId x, NodeId y) {
         // The comparison that decides the where receives no cotangent, and y and the constant 2
         // are the selected branches, so x has no other path to the output.
         return *g.where_select(*g.compare(x, g.scalar_constant(0.0), TensorComparison::Less), y,
                                g.scalar_constant(2.0));
       }},
      {"stop_gradient", [](TensorIr& g, NodeId x, NodeId y) { return *g.mul(*g.stop_gradient(x), y); }},
      {"x to the power 0", [](TensorIr& g, NodeId x, NodeId y) { return *g.mul(*g.powi(x, 0), y); }},
      {"cast of a bool",
       [](TensorIr& g, NodeId x, NodeId y) {
         // Casting the bool comparison to f64 gives a float value, but the comparison still passes
         // nothing back to x.
         return *g.mul(*g.cast(*g.compare(x, y, TensorComparison::Less), F64), y);
       }},
      {"floor",
       [](TensorIr& g, NodeId x, NodeId y) { return *g.mul(*g.unary_math(x, UnaryMathKind::Floor), y); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr source;
    const NodeId x = input(source, "x", {3}, F64);
    const NodeId y = input(source, "y", {3}, F64);
    const NodeId f = k.build(source, x, y);
    const SymbolicVjp vjp = expect_value(symbolic_vjp(source, f, "ct"));
    EXPECT_TRUE(test::graph_verified(vjp.graph));
    // x's gradient is the zeros made at collection: a constant 0 broadcast to its shape.
    const NodeId gradient = vjp.gradients.at("x");
    const auto& broadcast = std::get<ops::Broadcast>(vjp.graph.nodes()[gradient].op);
    // The broadcast's input must be a scalar constant with value 0, not some other node.
    EXPECT_EQ(std::get<ops::ScalarConstant>(vjp.graph.nodes()[broadcast.input].op).value, 0.0);
    EXPECT_EQ(gradient, vjp.graph.node_count() - 1);
  }
}

TEST(Vjp, CastBackToTheInputsDtype) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F32);
  const NodeId wide = *source.cast(x, F64);
  const SymbolicVjp vjp = expect_value(symbolic_vjp(source, wide, "ct"));
  // Ids: x 0, cast 1, seed 2; the f64 cotangent is cast back to x's f32 at %3.
  EXPECT_EQ(listing_from(vjp.graph, 2),
            "%2 = input[name=ct] : tensor<2xf64>\n"
            "%3 = cast(%2) : tensor<2xf32>");
  EXPECT_EQ(vjp.gradients.at("x"), 3u);
  EXPECT_TRUE(test::graph_verified(vjp.graph));
}

TEST(Vjp, StructureOfRules) {
  struct Case {
    const char* label;
    Shape x_shape;
    std::function<NodeId(TensorIr&, NodeId x)> build;
    std::string sweep;  // the derivative nodes after the seed
  };
  const Case cases[] = {
      {"mean of a 2 x 3 tensor scales by 1/6",
       {2, 3},
       [](TensorIr& g, NodeId x) { return *g.mean(x); },
       "%3 = constant[value=1] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<2x3xf64>\n"
       "%5 = mul(%2, %4) : tensor<2x3xf64>\n"
       "%6 = constant[value=0.16666666666666666] : tensor<f64>\n"
       "%7 = mul(%5, %6) : tensor<2x3xf64>"},
      {"two gathers of one input scatter without an add",
       {4},
       [](TensorIr& g, NodeId x) {
         // Ids: x 0, first gather 1, second gather 2, concat 3, seed 4. The second gather has the
         // higher id and is swept first, so its scatter_add starts from the zeros (%9), and the
         // first gather scatters onto that (%10) rather than into a separate sum.
         const NodeId first = *g.gather(
             x, std::make_shared<const IndexSequence>(std::vector<std::size_t>{0, 2}), 0);
         const NodeId second =
             *g.gather(x, std::make_shared<const IndexSequence>(std::vector<std::size_t>{3}), 0);
         return *g.concat(std::vector<NodeId>{first, second}, 0);
       },
       "%5 = slice(%4, axis=0, start=0, length=2) : tensor<2xf64>\n"
       "%6 = slice(%4, axis=0, start=2, length=1) : tensor<1xf64>\n"
       "%7 = constant[value=0] : tensor<f64>\n"
       "%8 = broadcast(%7) : tensor<4xf64>\n"
       "%9 = scatter_add(%8, %6, axis=0, indices=[3]) : tensor<4xf64>\n"
       "%10 = scatter_add(%9, %5, axis=0, indices=[0, 2]) : tensor<4xf64>"},
      {"pow with a constant exponent builds no exponent partial",
       {3},
       [](TensorIr& g, NodeId x) { return *g.pow(x, g.scalar_constant(3.0)); },
       "%4 = constant[value=0] : tensor<f64>\n"
       "%5 = constant[value=1] : tensor<f64>\n"
       "%6 = constant[value=2] : tensor<f64>\n"
       "%7 = pow(%0, %6) : tensor<3xf64>\n"
       "%8 = mul(%1, %7) : tensor<3xf64>\n"
       "%9 = mul(%3, %8) : tensor<3xf64>\n"
       "%10 = reshape(%9) : tensor<3xf64>"},
      {"where gives the condition nothing",
       {3},
       [](TensorIr& g, NodeId x) {
         // Ids: x 0, constant 0 at 1, compare 2, constant 1 at 3, where 4, seed 5. %7 carries the
         // cotangent to x where the condition holds, and %8 carries it to the broadcast constant
         // where it fails. %8 is summed to a scalar because that constant was broadcast.
         const NodeId negative = *g.compare(x, g.scalar_constant(0.0), TensorComparison::Less);
         return *g.where_select(negative, x, g.scalar_constant(1.0));
       },
       "%6 = constant[value=0] : tensor<f64>\n"
       "%7 = where(%2, %5, %6) : tensor<3xf64>\n"
       "%8 = where(%2, %6, %5) : tensor<3xf64>\n"
       "%9 = reshape(%7) : tensor<3xf64>\n"
       "%10 = sum(%8, axis=0) : tensor<f64>\n"
       "%11 = reshape(%10) : tensor<f64>"},
      {"cholesky: a Vjp node of the input and the cotangent",
       {2, 2},
       [](TensorIr& g, NodeId x) { return *g.cholesky(x); },
       "%3 = cholesky_Vjp([0, 2]) : tensor<2x2xf64>"},
      {"a Jvp node: VjpJvp with a zero cotangent tangent to the matrix, Vjp to the direction",
       {2, 2},
       [](TensorIr& g, NodeId x) { return *g.cholesky_ad({x, x}, CholeskyAdKind::Jvp); },
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<2x2xf64>\n"
       "%5 = cholesky_VjpJvp([0, 0, 2, 4]) : tensor<2x2xf64>\n"
       "%6 = cholesky_Vjp([0, 2]) : tensor<2x2xf64>\n"
       "%7 = add(%5, %6) : tensor<2x2xf64>"},
      {"a Vjp node: VjpJvp along the cotangent to the matrix, Jvp to the factor's cotangent",
       {2, 2},
       [](TensorIr& g, NodeId x) { return *g.cholesky_ad({x, x}, CholeskyAdKind::Vjp); },
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<2x2xf64>\n"
       "%5 = cholesky_VjpJvp([0, 2, 0, 4]) : tensor<2x2xf64>\n"
       "%6 = cholesky_Jvp([0, 2]) : tensor<2x2xf64>\n"
       "%7 = add(%5, %6) : tensor<2x2xf64>"},
      {"det_sign passes nothing: the input's gradient is zeros",
       {2, 2},
       [](TensorIr& g, NodeId x) { return *g.linalg(x, LinalgKind::DetSign); },
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<2x2xf64>"},
      {"log_abs_det of a stack: g reshaped to [2, 1, 1] scales the identity, solved with x, then transposed",
       {2, 3, 3},
       [](TensorIr& g, NodeId x) { return *g.linalg(x, LinalgKind::LogAbsDet); },
       "%3 = constant[dense] : tensor<3x3xf64>\n"
       "%4 = reshape(%2) : tensor<2x1x1xf64>\n"
       "%5 = mul(%3, %4) : tensor<2x3x3xf64>\n"
       "%6 = solve(%0, %5) : tensor<2x3x3xf64>\n"
       "%7 = transpose(%6, axes=[0, 2, 1]) : tensor<2x3x3xf64>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr source;
    // Every case uses an f64 input, so the constants in each expected sweep are f64 scalars.
    const NodeId x = input(source, "x", k.x_shape, F64);
    const NodeId f = k.build(source, x);
    const SymbolicVjp vjp = expect_value(symbolic_vjp(source, f, "ct"));
    EXPECT_TRUE(test::graph_verified(vjp.graph));
    // Only the nodes after the seed are compared, so the re-emitted forward nodes are left out of
    // each expected sweep.
    EXPECT_EQ(listing_from(vjp.graph, vjp.cotangent_input + 1), k.sweep);
  }
}

TEST(Vjp, ConcatSlicesAtTheInputsOffsets) {
  TensorIr source;
  const NodeId a = input(source, "a", {2, 2}, F64);
  const NodeId b = input(source, "b", {2, 3}, F64);
  const NodeId f = *source.concat(std::vector<NodeId>{a, b}, 1);
  const SymbolicVjp vjp = expect_value(symbolic_vjp(source, f, "ct"));
  // Ids: a 0, b 1, concat 2, seed 3. Each slice starts at the offset of its operand along axis 1:
  // a at 0 with width 2, and b at 2 with width 3.
  EXPECT_EQ(listing_from(vjp.graph, 4),
            "%4 = slice(%3, axis=1, start=0, length=2) : tensor<2x2xf64>\n"
            "%5 = slice(%3, axis=1, start=2, length=3) : tensor<2x3xf64>");
  // Each input reaches the output only through the concat, so its gradient is its slice with no
  // add.
  EXPECT_EQ(vjp.gradients, (GradientMap{{"a", 4}, {"b", 5}}));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
}

TEST(Vjp, Failures) {
  TensorIr source;
  const NodeId x = input(source, "x", {2, 2}, F64);
  const NodeId mask = *source.compare(x, source.scalar_constant(0.0), TensorComparison::Less);
  // The input named taken is never used by y, but its name still blocks a cotangent of the same
  // name.
  input(source, "taken", {}, F64);
  const NodeId y = *source.exp(x);
  struct Case {
    const char* label;
    std::vector<VjpRequest> requests;
    std::string message;
  };
  // The checks reject the requests before any sweep: an empty list, an id past the graph, a bool
  // output, and cotangent names that clash with inputs or with each other.
  const std::vector<Case> cases = {
      {"no output", {}, "symbolic VJP requires at least one output"},
      {"missing output", named(99, "ct"), "node 99 does not exist"},
      {"bool output", named(mask, "ct"),
       "cannot differentiate a bool output; convert it explicitly with astype"},
      {"name of an unused input", named(y, "taken"),
       "cotangent input name \"taken\" conflicts with an existing input"},
      {"duplicate name, the second reported",
       {{y, SymbolicCotangent::named("c")},
        {x, SymbolicCotangent::ones()},
        {x, SymbolicCotangent::named("c")}},
       "duplicate cotangent input name \"c\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    expect_error(symbolic_vjp_many(source, k.requests), k.message);
  }
  // The single-output entry point reports a bool output with the same message.
  expect_error(symbolic_vjp(source, mask, "ct"),
               "cannot differentiate a bool output; convert it explicitly with astype");
}

TEST(Vjp, FailuresOfTheSweepAndTheReemission) {
  struct Case {
    const char* label;
    std::function<NodeId(TensorIr&, NodeId x)> build;
    std::string message;
  };
  const Case cases[] = {
      {"a rebuilt node of another dtype",
       [](TensorIr& g, NodeId x) {
         // push_node skips the builder's checks, so an add of two f64 inputs is declared f32;
         // re-emission rebuilds it as f64 and reports the mismatch at node 1.
         return g.push_node(ops::Add{x, x}, {2, 2}, F32, false);
       },
       "symbolic VJP rebuilt node 1 with dtype f64, expected f32"},
      {"the largest sqrt derivative order",
       [](TensorIr& g, NodeId x) { return *g.sqrt_derivative(x, UINT32_MAX); },
       "sqrt derivative order overflows u32"},
      {"a higher Cholesky derivative, whose expansion fails",
       [](TensorIr& g, NodeId x) {
         // A Mixed node with four bool operands counts as a higher Cholesky derivative; the cast
         // to f64 lets x's mul send a cotangent back to it, and its expansion fails on a bool
         // sqrt.
         const NodeId flags = input(g, "flags", {2, 2}, TensorDType::Bool);
         const NodeId higher = g.push_node(ops::CholeskyAd{{flags, flags, flags, flags}, CholeskyAdKind::Mixed},
                                           {2, 2}, TensorDType::Bool, false);
         return *g.mul(x, *g.cast(higher, F64));
       },
       "sqrt is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly "
       "with astype"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr source;
    const NodeId x = input(source, "x", {2, 2}, F64);
    const NodeId f = k.build(source, x);
    expect_error(symbolic_vjp(source, f, "ct"), k.message);
  }
}

TEST(Vjp, CustomCallsAndFirstOrderCholeskyNodesWhenNoCotangentReachesThem) {
  TensorIr source;
  const NodeId x = input(source, "x", {2, 2}, F64);
  const NodeId unused = *source.exp(x);
  const NodeId value = *source.sin(x);
  const auto rule = custom_test::pair_rule("r", {2, 2}, false);
  // Two outputs, 0 and 1, of one call of the same rule share the operand x and the value sin(x),
  // so they form one group.
  const NodeId first = source.push_node(ops::Custom{value, {x}, rule, 0, 3}, {2, 2}, F64, false);
  const NodeId second = source.push_node(ops::Custom{value, {x}, rule, 1, 3}, {2, 2}, F64, false);
  // A first-order Cholesky Jvp node behind stop_gradient is re-emitted as it stands, as %6 shows.
  const NodeId derivative =
      source.push_node(ops::CholeskyAd{{x, value}, CholeskyAdKind::Jvp}, {2, 2}, F64, false);
  const NodeId total = *source.add(*source.add(first, second), derivative);
  const NodeId blocked = *source.stop_gradient(total);
  const NodeId f = *source.mul(blocked, x);
  // The blocked total gets no cotangent, so only mul's rule adds nodes after the seed, at %12 to
  // %15.
  const SymbolicVjp vjp = expect_value(symbolic_vjp(source, f, "ct"));
  EXPECT_TRUE(test::graph_verified(vjp.graph));
  // The unused exp is pruned; the call is re-emitted as its rule's forward graph, spliced
  // once for both outputs (sin and cos) and wrapped in a call of the rule again, so that a
  // derivative of this graph takes the rule too; its backward graph is never spliced.
  EXPECT_EQ(listing_from(vjp.graph, 1),
            "%1 = sin(%0) : tensor<2x2xf64>\n"
            "%2 = sin(%0) : tensor<2x2xf64>\n"
            "%3 = cos(%0) : tensor<2x2xf64>\n"
            "%4 = custom(%2) {rule = \"r\", output = 0, group = 4, operands = [%0]} : tensor<2x2xf64>\n"
            "%5 = custom(%3) {rule = \"r\", output = 1, group = 4, operands = [%0]} : tensor<2x2xf64>\n"
            "%6 = cholesky_Jvp([0, 1]) : tensor<2x2xf64>\n"
            "%7 = add(%4, %5) : tensor<2x2xf64>\n"
            "%8 = add(%7, %6) : tensor<2x2xf64>\n"
            "%9 = stop_gradient(%8) : tensor<2x2xf64>\n"
            "%10 = mul(%9, %0) : tensor<2x2xf64>\n"
            "%11 = input[name=ct] : tensor<2x2xf64>\n"
            "%12 = mul(%11, %0) : tensor<2x2xf64>\n"
            "%13 = mul(%11, %9) : tensor<2x2xf64>\n"
            "%14 = reshape(%12) : tensor<2x2xf64>\n"
            "%15 = reshape(%13) : tensor<2x2xf64>");
  (void)unused;
}

TEST(Vjp, OnlyHigherCholeskyDerivativesCallForTheExpansion) {
  TensorIr graph;
  const NodeId a = input(graph, "a", {2, 2}, F64);
  (void)*graph.cholesky_ad({a, a}, CholeskyAdKind::Vjp);
  // A Vjp node with two operands is first order, so no expansion is asked for.
  EXPECT_FALSE(has_higher_cholesky_derivatives(graph));
  (void)*graph.cholesky_ad({a, a, a, a}, CholeskyAdKind::VjpJvp);
  // A VjpJvp node with four operands is a higher derivative, so the check now reports one.
  EXPECT_TRUE(has_higher_cholesky_derivatives(graph));
}

}  // namespace vjp_test_local
}  // namespace morvex
