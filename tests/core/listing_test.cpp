/*
 * Checks the text forms of a tensor graph: the index-list formatter, the one-line-per-node listing
 * from lower_text, and the StableHLO module from stablehlo_text. The local Graph helper appends
 * raw nodes, so the listing and export are tested apart from the builders' validation. lower_text
 * is handed regions::lower_text to print region nodes such as counted loops. stablehlo_text takes
 * the output node id and returns either module text or an error message naming the first refused
 * op or a missing node.
 */
#include "tensor_ir/graph/listing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "custom_rule_fixtures.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex {
namespace listing_test_local {

// Builds the shared sequence 0, 1, ..., count - 1; for example, indices(3) holds 0, 1, 2. It
// serves both the formatter checks and the gather and scatter_add operands below.
IndexList indices(std::size_t count) {
  std::vector<std::size_t> values(count);
  std::iota(values.begin(), values.end(), 0);
  return std::make_shared<const IndexSequence>(std::move(values));
}

// Up to eight indices print in full. From nine on, only the first eight print, followed by "..."
// and the total, so 9 and 20 differ only in "(9 total)" versus "(20 total)".
TEST(FormatIndexList, ShortAndLongForms) {
  EXPECT_EQ(format_index_list(std::vector<std::size_t>{}), "[]");
  EXPECT_EQ(format_index_list(indices(8)->to_vector()), "[0, 1, 2, 3, 4, 5, 6, 7]");
  EXPECT_EQ(format_index_list(indices(9)->to_vector()), "[0, 1, 2, 3, 4, 5, 6, 7, ...] (9 total)");
  EXPECT_EQ(format_index_list(indices(20)->to_vector()), "[0, 1, 2, 3, 4, 5, 6, 7, ...] (20 total)");
}

// Appends nodes without the builders' checks: the listing prints whatever the graph holds.
struct Graph {
  TensorIr ir;
  // Ids follow append order, so the first call yields %0. The shape defaults to [2] and the dtype
  // to F64.
  NodeId add(TensorOp op, Shape shape = {2}, TensorDType dtype = TensorDType::F64) {
    return ir.append_node(TensorNode{std::move(op), std::move(shape), dtype, false});
  }
};

// One node of every op kind, each checked against its exact line, plus a check that the table
// misses no TensorOp alternative.
TEST(LowerText, EveryNodeLineTemplate) {
  Graph g;
  const auto rule = custom_test::named_rule("my \"rule\"");
  // A dense constant lists as "constant[dense]" without its values, unlike the scalar constants
  // above it.
  const auto constant = TensorConstant(*DynamicTensor::make({2}, {1, 2}));
  // A counted loop whose five-node body is "c + w * 2".
  TensorIr body;
  // The body is five nodes: inputs c and w, the constant 2, the product and the sum. This gives
  // the "body_nodes=5" of the fori line.
  const NodeId carry = *body.input_typed("c", {}, TensorDType::F64);
  const NodeId w = *body.input_typed("w", {}, TensorDType::F64);
  const NodeId next = *body.add(carry, *body.mul(w, body.scalar_constant(2)));
  // Runs from 2 to 4 with carry name "c" and index name "i"; the listing shows lower=2 and upper=4
  // from this plan.
  const auto loop = std::make_shared<const TensorForiExecutionPlan>(
      *TensorForiExecutionPlan::make(2, 4, *compile_region(body, next), "c", "i"));
  struct Line {
    TensorOp op;
    Shape shape;
    TensorDType dtype;
    const char* text;
  };
  // Entry k is appended as node %k, and operands name earlier entries; for example, Where{10, 0,
  // 8} selects by the compare node %10. The lines show that 1.0 prints as "1", Bool dtype as i1,
  // concat's axis sits outside the parentheses, and cholesky_VjpJvp lists its operands as bare
  // numbers in brackets.
  const Line lines[] = {
      {ops::Input{"x"}, {2, 3}, TensorDType::F32, "%0 = input[name=x] : tensor<2x3xf32>"},
      {ops::ScalarConstant{1.0}, {}, TensorDType::F64, "%1 = constant[value=1] : tensor<f64>"},
      {ops::ScalarConstant{std::nan("")}, {}, TensorDType::F64, "%2 = constant[value=NaN] : tensor<f64>"},
      {ops::Constant{constant}, {2}, TensorDType::F64, "%3 = constant[dense] : tensor<2xf64>"},
      {ops::Cast{1}, {}, TensorDType::F32, "%4 = cast(%1) : tensor<f32>"},
      {ops::Add{0, 4}, {2, 3}, TensorDType::F32, "%5 = add(%0, %4) : tensor<2x3xf32>"},
      {ops::Sub{0, 4}, {2, 3}, TensorDType::F32, "%6 = sub(%0, %4) : tensor<2x3xf32>"},
      {ops::Div{0, 4}, {2, 3}, TensorDType::F32, "%7 = div(%0, %4) : tensor<2x3xf32>"},
      {ops::Mul{0, 4}, {2, 3}, TensorDType::F32, "%8 = mul(%0, %4) : tensor<2x3xf32>"},
      {ops::Greater{0, 4}, {2, 3}, TensorDType::F32, "%9 = greater(%0, %4) : tensor<2x3xf32>"},
      {ops::Compare{0, 4, TensorComparison::NotEqual}, {2, 3}, TensorDType::Bool,
       "%10 = compare(%0, %4, kind=not_equal) : tensor<2x3xi1>"},
      {ops::Where{10, 0, 8}, {2, 3}, TensorDType::F32, "%11 = where(%10, %0, %8) : tensor<2x3xf32>"},
      {ops::Sum{0}, {}, TensorDType::F32, "%12 = sum(%0) : tensor<f32>"},
      {ops::SumAxis{0, 1}, {2}, TensorDType::F32, "%13 = sum(%0, axis=1) : tensor<2xf32>"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Max}, {3}, TensorDType::F32, "%14 = max(%0, axis=0) : tensor<3xf32>"},
      {ops::ExtremumAxis{0, 1, TensorExtremum::Min}, {2}, TensorDType::F32, "%15 = min(%0, axis=1) : tensor<2xf32>"},
      {ops::Matmul{0, 0}, {2, 2}, TensorDType::F32, "%16 = matmul(%0, %0) : tensor<2x2xf32>"},
      {ops::Solve{16, 0}, {2, 3}, TensorDType::F32, "%17 = solve(%16, %0) : tensor<2x3xf32>"},
      {ops::Cholesky{16}, {2, 2}, TensorDType::F32, "%18 = cholesky(%16) : tensor<2x2xf32>"},
      {ops::CholeskyAd{{16, 18}, CholeskyAdKind::VjpJvp}, {2, 2}, TensorDType::F32,
       "%19 = cholesky_VjpJvp([16, 18]) : tensor<2x2xf32>"},
      {ops::Triangular{16, true}, {2, 2}, TensorDType::F32, "%20 = tril(%16) : tensor<2x2xf32>"},
      {ops::Triangular{16, false}, {2, 2}, TensorDType::F32, "%21 = triu(%16) : tensor<2x2xf32>"},
      {ops::Linalg{16, LinalgKind::SvdS}, {2}, TensorDType::F32, "%22 = svd_s(%16) : tensor<2xf32>"},
      {ops::Sqrt{0}, {2, 3}, TensorDType::F32, "%23 = sqrt(%0) : tensor<2x3xf32>"},
      {ops::SqrtDerivative{0, 2}, {2, 3}, TensorDType::F32, "%24 = sqrt_derivative(%0, order=2) : tensor<2x3xf32>"},
      {ops::Reshape{0}, {3, 2}, TensorDType::F32, "%25 = reshape(%0) : tensor<3x2xf32>"},
      {ops::Mean{0}, {}, TensorDType::F32, "%26 = mean(%0) : tensor<f32>"},
      {ops::MeanAxis{0, 0}, {3}, TensorDType::F32, "%27 = mean(%0, axis=0) : tensor<3xf32>"},
      {ops::Powi{0, 3}, {2, 3}, TensorDType::F32, "%28 = powi(%0, 3) : tensor<2x3xf32>"},
      {ops::Transpose{0, {1, 0}}, {3, 2}, TensorDType::F32, "%29 = transpose(%0, axes=[1, 0]) : tensor<3x2xf32>"},
      {ops::UnaryMath{0, UnaryMathKind::Tanh}, {2, 3}, TensorDType::F32, "%30 = tanh(%0) : tensor<2x3xf32>"},
      {ops::BinaryMath{0, 4, BinaryMathKind::Atan2}, {2, 3}, TensorDType::F32,
       "%31 = atan2(%0, %4) : tensor<2x3xf32>"},
      {ops::StopGradient{0}, {2, 3}, TensorDType::F32, "%32 = stop_gradient(%0) : tensor<2x3xf32>"},
      {ops::CumSum{0, 1, true}, {2, 3}, TensorDType::F32, "%33 = cumsum(%0, axis=1, reverse=true) : tensor<2x3xf32>"},
      {ops::Concat{{1, 4}, 0}, {4, 3}, TensorDType::F32, "%34 = concat(%1, %4) axis=0 : tensor<4x3xf32>"},
      {ops::Slice{0, 1, 1, 2}, {2, 2}, TensorDType::F32, "%35 = slice(%0, axis=1, start=1, length=2) : tensor<2x2xf32>"},
      {ops::PadSlice{35, 1, 1}, {2, 3}, TensorDType::F32, "%36 = pad_slice(%35, axis=1, start=1) : tensor<2x3xf32>"},
      {ops::Gather{0, indices(9), 1}, {2, 9}, TensorDType::F32,
       "%37 = gather(%0, axis=1, indices=[0, 1, 2, 3, 4, 5, 6, 7, ...] (9 total)) : tensor<2x9xf32>"},
      {ops::ScatterAdd{0, 35, indices(2), 1}, {2, 3}, TensorDType::F32,
       "%38 = scatter_add(%0, %35, axis=1, indices=[0, 1]) : tensor<2x3xf32>"},
      {ops::Broadcast{1}, {4}, TensorDType::F64, "%39 = broadcast(%1) : tensor<4xf64>"},
      {ops::Custom{5, {0, 4}, rule, 1, 40}, {2, 3}, TensorDType::F32,
       "%40 = custom(%5) {rule = \"my \\\"rule\\\"\", output = 1, group = 40, operands = [%0, %4]} : "
       "tensor<2x3xf32>"},
      {ops::Region{Boxed(RegionNode{region::Fori{.carry = 1, .loop_plan = loop}, {{"w", 0}}, {}})}, {},
       TensorDType::F64, "%41 = fori(carry=%1, lower=2, upper=4, captures=[(\"w\", 0)], body_nodes=5) : tensor<f64>"},
  };
  // Lines are joined with '\n', and no newline follows the last one.
  std::string expected;
  for (const Line& line : lines) {
    g.add(line.op, line.shape, line.dtype);
    if (!expected.empty()) expected += '\n';
    expected += line.text;
  }
  EXPECT_EQ(g.ir.lower_text(regions::lower_text), expected);
  // Marks each variant index used. A total equal to kTensorOpCount proves the table holds every
  // TensorOp alternative, so adding an op kind fails this test until a line for it is added.
  std::vector<bool> seen(kTensorOpCount, false);
  for (const Line& line : lines) seen[line.op.index()] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(kTensorOpCount));
}

// Adding an F64 weak scalar to an F32 tensor inserts a cast node first. The add therefore lands at
// %3 and reads %2, not the constant %1.
TEST(LowerText, WeakScalarCoercedByAddIsListedWithItsCast) {
  TensorIr g;
  const NodeId x = *g.input_typed("x", {2, 3}, TensorDType::F32);
  const NodeId half = g.scalar_constant(0.5);
  ASSERT_TRUE(g.add(x, half).has_value());
  EXPECT_EQ(g.lower_text(regions::lower_text),
            "%0 = input[name=x] : tensor<2x3xf32>\n"
            "%1 = constant[value=0.5] : tensor<f64>\n"
            "%2 = cast(%1) : tensor<f32>\n"
            "%3 = add(%0, %2) : tensor<2x3xf32>");
  // The same graph cannot be exported: the weak scalar is a constant.
  EXPECT_EQ(g.stablehlo_text(3).error(), "StableHLO export does not yet support constant");
}

// An empty graph lists as "". Because Graph::add skips checks, a Bool scalar constant still prints
// its float value (-0.0 as "-0"). 1e20 prints in full digits without an exponent, and negative
// infinity prints as "-inf".
TEST(LowerText, EmptyAndSingleNodeGraphs) {
  Graph g;
  EXPECT_EQ(g.ir.lower_text(regions::lower_text), "");
  g.add(ops::ScalarConstant{-0.0}, {}, TensorDType::Bool);
  EXPECT_EQ(g.ir.lower_text(regions::lower_text), "%0 = constant[value=-0] : tensor<i1>");
  Graph big;
  big.add(ops::ScalarConstant{1e20}, {});
  big.add(ops::ScalarConstant{-std::numeric_limits<double>::infinity()}, {});
  EXPECT_EQ(big.ir.lower_text(regions::lower_text),
            "%0 = constant[value=100000000000000000000] : tensor<f64>\n"
            "%1 = constant[value=-inf] : tensor<f64>");
}

// Inputs become arguments %arg0, %arg1 in node order, each followed by a comment with its name.
// Other nodes are named %v plus their node id, and the requested output is returned.
TEST(StablehloText, AddOfTwoInputs) {
  Graph g;
  g.add(ops::Input{"x"}, {2}, TensorDType::F32);
  g.add(ops::Input{"y"}, {2}, TensorDType::F32);
  g.add(ops::Add{0, 1}, {2}, TensorDType::F32);
  EXPECT_EQ(g.ir.stablehlo_text(2).value(),
            "module {\n"
            "  func.func @main(%arg0: tensor<2xf32> // x, %arg1: tensor<2xf32> // y) -> tensor<2xf32> {\n"
            "    %v2 = stablehlo.add %arg0, %arg1 : tensor<2xf32>\n"
            "    return %v2 : tensor<2xf32>\n"
            "  }\n"
            "}\n");
}

// The Bool input at %0 and the F32 input at %3 become %arg0 and %arg1, so node 3's use in the
// power reads %arg1 and no %v3 appears. The cast lowers to stablehlo.convert with both types
// written out.
TEST(StablehloText, SupportedSubsetAndInputOutput) {
  Graph g;
  g.add(ops::Input{"b"}, {3}, TensorDType::Bool);
  g.add(ops::Cast{0}, {3}, TensorDType::F32);
  g.add(ops::UnaryMath{1, UnaryMathKind::Tanh}, {3}, TensorDType::F32);
  g.add(ops::Input{"p"}, {3}, TensorDType::F32);
  g.add(ops::BinaryMath{2, 3, BinaryMathKind::Pow}, {3}, TensorDType::F32);
  g.add(ops::Mul{4, 1}, {3}, TensorDType::F32);
  EXPECT_EQ(g.ir.stablehlo_text(5).value(),
            "module {\n"
            "  func.func @main(%arg0: tensor<3xi1> // b, %arg1: tensor<3xf32> // p) -> tensor<3xf32> {\n"
            "    %v1 = stablehlo.convert %arg0 : (tensor<3xi1>) -> tensor<3xf32>\n"
            "    %v2 = stablehlo.tanh %v1 : tensor<3xf32>\n"
            "    %v4 = stablehlo.power %v2, %arg1 : tensor<3xf32>\n"
            "    %v5 = stablehlo.multiply %v4, %v1 : tensor<3xf32>\n"
            "    return %v5 : tensor<3xf32>\n"
            "  }\n"
            "}\n");
  // The output may be an input itself; unneeded supported nodes are still written.
  const std::string text = g.ir.stablehlo_text(3).value();
  // Asking for input node 3 as the output returns its argument directly, while the multiply it
  // does not need is still emitted.
  EXPECT_NE(text.find("    return %arg1 : tensor<3xf32>\n"), std::string::npos);
  EXPECT_NE(text.find("stablehlo.multiply"), std::string::npos);
}

// Each refused op is reported by its own name, even though output 0 does not depend on it, because
// export checks every node.
TEST(StablehloText, Failures) {
  struct Case {
    TensorOp op;
    const char* name;
  };
  const Case cases[] = {
      {ops::Sub{0, 0}, "sub"},
      {ops::UnaryMath{0, UnaryMathKind::Exp}, "exp"},
      {ops::BinaryMath{0, 0, BinaryMathKind::Atan2}, "atan2"},
      {ops::ScalarConstant{0.5}, "constant"},
      {ops::Constant{TensorConstant(*DynamicTensor::make({1}, {1}))}, "tensor_constant"},
      {ops::Region{Boxed(RegionNode{region::Fori{.carry = 0}, {}, {}})}, "fori"},
  };
  // Each case builds input x at %0 and the refused op at %1, with the default shape [2] and dtype
  // F64, then exports output 0.
  for (const Case& c : cases) {
    Graph g;
    g.add(ops::Input{"x"});
    g.add(c.op);  // not needed by the output, still refused
    auto result = g.ir.stablehlo_text(0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string("StableHLO export does not yet support ") + c.name);
  }
  // Output ids past the last node report "node N does not exist"; the same holds for id 0 of an
  // empty graph.
  Graph g;
  g.add(ops::Input{"x"});
  EXPECT_EQ(g.ir.stablehlo_text(1).error(), "node 1 does not exist");
  EXPECT_EQ(TensorIr().stablehlo_text(0).error(), "node 0 does not exist");
}

}  // namespace listing_test_local
}  // namespace morvex
