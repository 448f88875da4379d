// The plan compiler: pruning, identity elision, folding, deduplication, merging and the
// plan's accessors. Listings of the compiled node lists are the expected values.
#include "tensor_ir/plan/plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "custom_rule_fixtures.hpp"
#include "eval_checks.hpp"
#include "graph_checks.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/graph/listing.hpp"
#include "tensor_ir/plan/constant_folding.hpp"

namespace morvex {
namespace plan_test_local {

using namespace graph_test;

// A quiet NaN; every use copies the same bits, so the cases that expect a NaN to merge or fold
// rest on one identical pattern.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Renders the compiled nodes one per line as "%id = op(operands) : type", ids counting from 0 in
// plan order, so an expected listing fixes the compiler's order and numbering as well as its
// operations.
std::string listing(const TensorExecutionPlan& plan) { return lower_nodes_text(*plan.nodes, regions::lower_text); }

// Some cases hand the compiler nodes the builders never make (a weak sum of strong
// operands, an exponent beyond the signed range) to show what it does with them; the
// invariant is that a well-formed graph compiles to a well-formed plan.
TensorExecutionPlan compile(const TensorIr& graph, NodeId output) {
  // Well-formedness of the compiled nodes is demanded only when graph_verified accepts the source
  // graph; for hand-built nodes that break the builders' rules the cases check the listing
  // instead.
  auto plan = compile_cpu(graph, output);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (test::graph_verified(graph)) {
    expect_well_formed(*plan->nodes);
  }
  return std::move(*plan);
}

// Stores the values in the given dtype through ref::stored and adds them as a tensor constant,
// strong f64 unless a case asks otherwise.
NodeId tensor_constant(TensorIr& g, Shape shape, std::vector<double> values, TensorDType dtype = F64,
                       bool weak = false) {
  return g.constant(ref::stored(shape, values, dtype), weak);
}

// scalar_constant's nodes list as weak f64, so this pushes a ScalarConstant straight into the
// graph with any dtype and a strong flag, including values the dtype cannot hold, such as
// 0.5000000001 in f32 or 2 in Bool.
NodeId typed_scalar(TensorIr& g, double value, TensorDType dtype) {
  return g.push_node(ops::ScalarConstant{value}, {}, dtype, false);
}

TEST(CompilePlan, Messages) {
  TensorIr g;
  // An empty output list is refused before any node is read.
  expect_error(compile_plan(g, {}, false), "execution plan requires at least one output");
  // Five scalar constants give nodes 0 to 4; of the outputs 1, 7 and 9, the first missing one in
  // list order, 7, is the one reported.
  for (int i = 0; i < 5; ++i) g.scalar_constant(i);
  const NodeId outputs[] = {1, 7, 9};
  expect_error(compile_plan(g, outputs, false), "node 7 does not exist");
}

TEST(CompilePlan, UnneededInputsVanish) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F32);
  input(g, "y", {2}, F32);
  const NodeId out = *g.mul(x, g.scalar_constant(2.0));
  // y is declared but never read by the output, so the plan keeps only x, which becomes plan node
  // 0.
  const TensorExecutionPlan plan = compile(g, out);
  EXPECT_EQ(plan.input_nodes->size(), 1u);
  EXPECT_EQ(plan.input_nodes->at("x"), 0u);
  EXPECT_EQ(plan.input_dtype("x").value(), F32);
  EXPECT_EQ(plan.input_shape("x").value(), (Shape{2}));
  // A pruned input is reported exactly like a name that was never declared.
  expect_error(plan.input_dtype("y"), "execution plan input \"y\" does not exist");
  expect_error(plan.input_shape("y"), "execution plan input \"y\" does not exist");
  // The weak 2.0 was cast to f32 and folded into one scalar constant.
  EXPECT_EQ(listing(plan),
            "%0 = input[name=x] : tensor<2xf32>\n"
            "%1 = constant[value=2] : tensor<f32>\n"
            "%2 = mul(%0, %1) : tensor<2xf32>");
  EXPECT_EQ(plan.output_dtype().value(), F32);
  EXPECT_EQ(plan.output_shape().value(), (Shape{2}));
  EXPECT_EQ(plan.node_dtype(1).value(), F32);
  // The plan has nodes 0 to 2, so node 3 is past its end.
  expect_error(plan.node_dtype(3), "execution plan node 3 does not exist");
}

TEST(CompilePlan, DuplicateOutputsAreKept) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId y = input(g, "y", {2}, F64);
  const NodeId sum = *g.add(x, y);
  const NodeId product = *g.mul(sum, y);
  // In the plan x, y, sum and product are nodes 0 to 3; outputs keep their position and
  // repetition, so the ids read 3, 2, 3, and output_node_id is the first of them.
  const NodeId outputs[] = {product, sum, product};
  const CompiledPlan compiled = *compile_plan(g, outputs, false);
  EXPECT_EQ(compiled.output_ids, (std::vector<NodeId>{3, 2, 3}));
  EXPECT_EQ(compiled.plan.output_node_ids, compiled.output_ids);
  EXPECT_EQ(compiled.plan.output_node_id, 3u);
  // With several outputs the flag stays false, even when the outputs are one node twice, as the
  // next lines show.
  EXPECT_FALSE(compiled.plan.fused_elementwise_output);
  const NodeId twice[] = {sum, sum};
  EXPECT_FALSE(compile_plan(g, twice, false)->plan.fused_elementwise_output);
}

TEST(CompilePlan, ElementwiseOutputFlag) {
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&, NodeId, NodeId)> build;
    bool flag;
  };
  // Each row builds one output from x and y of shape [2] and pins the fused elementwise flag: mul,
  // add of a scalar, sqrt, exp, sin, pow, fmod, where over compare and the bare input set it; div,
  // log, erfc, atan2, a tensor-constant operand and a sum do not.
  const Case cases[] = {
      {"exp(x) * y", [](TensorIr& g, NodeId x, NodeId y) { return *g.mul(*g.exp(x), y); }, true},
      {"sqrt(x) + 1", [](TensorIr& g, NodeId x, NodeId) { return *g.add(*g.sqrt(x), g.scalar_constant(1)); },
       true},
      {"where(x > y, x, y)",
       [](TensorIr& g, NodeId x, NodeId y) {
         return *g.where_select(*g.compare(x, y, TensorComparison::Greater), x, y);
       },
       true},
      {"pow(x, y)", [](TensorIr& g, NodeId x, NodeId y) { return *g.pow(x, y); }, true},
      {"fmod(x, y)", [](TensorIr& g, NodeId x, NodeId y) { return *g.fmod(x, y); }, true},
      {"sin(x)", [](TensorIr& g, NodeId x, NodeId) { return *g.sin(x); }, true},
      {"x / y", [](TensorIr& g, NodeId x, NodeId y) { return *g.div(x, y); }, false},
      {"log(x)", [](TensorIr& g, NodeId x, NodeId) { return *g.log(x); }, false},
      {"erfc(x)", [](TensorIr& g, NodeId x, NodeId) { return *g.erfc(x); }, false},
      {"atan2(x, y)", [](TensorIr& g, NodeId x, NodeId y) { return *g.atan2(x, y); }, false},
      {"x + tensor constant",
       [](TensorIr& g, NodeId x, NodeId) { return *g.add(x, tensor_constant(g, {2}, {1, 2})); }, false},
      {"sum(x)", [](TensorIr& g, NodeId x, NodeId) { return g.push_node(ops::Sum{x}, {}, F64, false); }, false},
      {"x", [](TensorIr&, NodeId x, NodeId) { return x; }, true},
  };
  for (const Case& c : cases) {
    TensorIr g;
    const NodeId x = input(g, "x", {2}, F64);
    const NodeId y = input(g, "y", {2}, F64);
    // A fresh graph per row keeps node ids and merges of one row away from the next.
    EXPECT_EQ(compile(g, c.build(g, x, y)).fused_elementwise_output, c.flag) << c.name;
  }
}

TEST(CompilePlanNode, IdentitiesAreElided) {
  TensorIr g;
  const NodeId x = input(g, "x", {3, 2}, F32);
  // Cast of a strong f32 to f32 is the input itself; of a weak value it stays.
  EXPECT_EQ(listing(compile(g, g.push_node(ops::Cast{x}, {3, 2}, F32, false))),
            "%0 = input[name=x] : tensor<3x2xf32>");
  const NodeId weak = g.push_node(ops::Add{x, x}, {3, 2}, F32, true);
  EXPECT_EQ(listing(compile(g, g.push_node(ops::Cast{weak}, {3, 2}, F32, false))),
            "%0 = input[name=x] : tensor<3x2xf32>\n"
            "%1 = add(%0, %0) : tensor<3x2xf32>\n"
            "%2 = cast(%1) : tensor<3x2xf32>");
  // A reshape chain returning to x's shape is x; one ending elsewhere reshapes x once.
  const NodeId r23 = g.push_node(ops::Reshape{x}, {2, 3}, F32, false);
  const NodeId back = g.push_node(ops::Reshape{r23}, {3, 2}, F32, false);
  EXPECT_EQ(listing(compile(g, back)), "%0 = input[name=x] : tensor<3x2xf32>");
  // r6 reads r23, yet the listing has a single reshape straight from x to [6]: the intermediate
  // reshape to [2, 3] leaves no node.
  const NodeId r6 = g.push_node(ops::Reshape{r23}, {6}, F32, false);
  EXPECT_EQ(listing(compile(g, r6)),
            "%0 = input[name=x] : tensor<3x2xf32>\n"
            "%1 = reshape(%0) : tensor<6xf32>");
  // A broadcast to the operand's own shape [3, 2] is elided like the same-dtype cast.
  const NodeId same = g.push_node(ops::Broadcast{x}, {3, 2}, F32, false);
  EXPECT_EQ(listing(compile(g, same)), "%0 = input[name=x] : tensor<3x2xf32>");
}

TEST(CompilePlanNode, CustomNodesKeptOnlyInRegions) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId y = input(g, "y", {2}, F64);
  const NodeId value = *g.mul(x, y);
  const auto rule = custom_test::named_rule("r");
  // The Custom fields are its value node, its operands, the rule, an output index and a group, in
  // the order the region listing prints them.
  const NodeId custom = g.push_node(ops::Custom{value, {x, y}, rule, 0, 3}, {2}, F64, false);
  const NodeId out = *g.exp(custom);
  // The CPU compile replaces the custom node by its value, so exp reads the mul directly and the
  // custom call leaves no node.
  EXPECT_EQ(listing(compile(g, out)),
            "%0 = input[name=x] : tensor<2xf64>\n"
            "%1 = input[name=y] : tensor<2xf64>\n"
            "%2 = mul(%0, %1) : tensor<2xf64>\n"
            "%3 = exp(%2) : tensor<2xf64>");
  // compile_region keeps the custom node, with rule, output index, group and operand list, between
  // the value and its reader.
  const TensorExecutionPlan region = *compile_region(g, out);
  EXPECT_EQ(listing(region),
            "%0 = input[name=x] : tensor<2xf64>\n"
            "%1 = input[name=y] : tensor<2xf64>\n"
            "%2 = mul(%0, %1) : tensor<2xf64>\n"
            "%3 = custom(%2) {rule = \"r\", output = 0, group = 3, operands = [%0, %1]} : tensor<2xf64>\n"
            "%4 = exp(%3) : tensor<2xf64>");
  // Two identical custom calls are never merged.
  const NodeId second = g.push_node(ops::Custom{value, {x, y}, rule, 0, 5}, {2}, F64, false);
  const NodeId both[] = {custom, second};
  const CompiledPlan compiled = *compile_region_many(g, both);
  // x, y and the shared mul take nodes 0 to 2, and the two custom nodes stay apart as 3 and 4.
  EXPECT_EQ(compiled.output_ids, (std::vector<NodeId>{3, 4}));
}

// Scalar folding: value and whether it folds, by operation and dtype.
TEST(CompilePlanNode, ScalarFolding) {
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&)> build;
    const char* expected;  // the compiled output node's line, or the whole listing
  };
  // The whole listing is compared: a folded case is one constant line, an unfolded one keeps its
  // operands. The f32 quotient 1 / 3 prints as 0.3333333432674408, the float32 result widened to
  // double, while f64 gives 0.3333333333333333.
  const Case cases[] = {
      {"2 + 3 in f32",
       [](TensorIr& g) { return g.push_node(ops::Add{typed_scalar(g, 2, F32), typed_scalar(g, 3, F32)}, {}, F32, false); },
       "%0 = constant[value=5] : tensor<f32>"},
      {"1 / 3 in f32",
       [](TensorIr& g) { return g.push_node(ops::Div{typed_scalar(g, 1, F32), typed_scalar(g, 3, F32)}, {}, F32, false); },
       "%0 = constant[value=0.3333333432674408] : tensor<f32>"},
      {"1 / 3 in f64", [](TensorIr& g) { return *g.div(g.scalar_constant(1), g.scalar_constant(3)); },
       "%0 = constant[value=0.3333333333333333] : tensor<f64>"},
      {"1 / 0 stays",
       [](TensorIr& g) {
         // A scalar division by a zero of either sign stays unfolded, as does log of a negative
         // scalar below; the tensor cases further on fold both.
         const NodeId one = g.scalar_constant(1);
         return *g.div(one, g.scalar_constant(0));
       },
       "%0 = constant[value=1] : tensor<f64>\n%1 = constant[value=0] : tensor<f64>\n%2 = div(%0, %1) : tensor<f64>"},
      {"1 / -0 stays",
       [](TensorIr& g) {
         const NodeId one = g.scalar_constant(1);
         return *g.div(one, g.scalar_constant(-0.0));
       },
       "%0 = constant[value=1] : tensor<f64>\n%1 = constant[value=-0] : tensor<f64>\n%2 = div(%0, %1) : tensor<f64>"},
      {"log(-1) stays", [](TensorIr& g) { return *g.log(g.scalar_constant(-1)); },
       "%0 = constant[value=-1] : tensor<f64>\n%1 = log(%0) : tensor<f64>"},
      {"exp(0)", [](TensorIr& g) { return *g.exp(g.scalar_constant(0)); }, "%0 = constant[value=1] : tensor<f64>"},
      {"NaN != NaN",
       [](TensorIr& g) {
         // Compare folds to a Bool node, listed as i1: NaN is unequal to itself, so NotEqual gives
         // 1 and Equal in the next row gives 0.
         const NodeId n = g.scalar_constant(kNaN);
         return *g.compare(n, n, TensorComparison::NotEqual);
       },
       "%0 = constant[value=1] : tensor<i1>"},
      {"NaN == NaN",
       [](TensorIr& g) {
         const NodeId n = g.scalar_constant(kNaN);
         return *g.compare(n, n, TensorComparison::Equal);
       },
       "%0 = constant[value=0] : tensor<i1>"},
      {"bool cast of 0.5", [](TensorIr& g) { return g.push_node(ops::Cast{g.scalar_constant(0.5)}, {}, Bool, false); },
       "%0 = constant[value=1] : tensor<i1>"},
      {"3 > 2", [](TensorIr& g) { return *g.greater(g.scalar_constant(3), g.scalar_constant(2)); },
       "%0 = constant[value=1] : tensor<f64>"},
      {"powi(1.5, 3)", [](TensorIr& g) { return *g.powi(g.scalar_constant(1.5), 3); },
       "%0 = constant[value=3.375] : tensor<f64>"},
      {"negative exponent stays",
       [](TensorIr& g) { return g.push_node(ops::Powi{g.scalar_constant(2), 0x80000000u}, {}, F64, true); },
       "%0 = constant[value=2] : tensor<f64>\n%1 = powi(%0, 2147483648) : tensor<f64>"},
      {"fmod(-7, 3)", [](TensorIr& g) { return *g.fmod(g.scalar_constant(-7), g.scalar_constant(3)); },
       "%0 = constant[value=-1] : tensor<f64>"},
  };
  // Further rows show greater folding to an f64 1 where compare gives i1, fmod keeping the
  // dividend's sign (-7 and 3 give -1), and a powi whose exponent 0x80000000u, listed as
  // 2147483648, does not fit a signed 32-bit int staying unfolded.
  for (const Case& c : cases) {
    TensorIr g;
    EXPECT_EQ(listing(compile(g, c.build(g))), c.expected) << c.name;
  }
}

TEST(CompilePlanNode, ScalarOperandsAreReadAsTheirNodesHoldThem) {
  // Scalar constants whose value their dtype cannot hold (the builders never make them)
  // fold to what the evaluator computes from them: f32 0.5000000001 is 0.5, bool 2 is 1.
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&)> build;
    TensorDType dtype;
    double expected;
  };
  const Case cases[] = {
      {"f32 scalars compared",
       [](TensorIr& g) {
         return g.push_node(ops::Compare{typed_scalar(g, 0.5000000001, F32), typed_scalar(g, 0.5, F32),
                                         TensorComparison::Equal},
                            {}, Bool, false);
       },
       Bool, 1.0},
      {"a bool scalar in a sum",
       [](TensorIr& g) {
         return g.push_node(ops::Add{typed_scalar(g, 1, F64), typed_scalar(g, 2, Bool)}, {}, F64, false);
       },
       F64, 2.0},
      {"f32 scalars added",
       [](TensorIr& g) {
         // Each f32 operand is rounded to float first and the sum is then taken in the f64 node,
         // matching the expected value's two static_casts.
         return g.push_node(ops::Add{typed_scalar(g, 0.1, F32), typed_scalar(g, 0.2, F32)}, {}, F64, false);
       },
       F64, static_cast<double>(0.1f) + static_cast<double>(0.2f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g);
    const TensorExecutionPlan plan = compile(g, out);
    // Both scalar operands fold away, leaving only the result constant.
    ASSERT_EQ(plan.nodes->size(), 1u) << listing(plan);
    // The folded plan under execute_cpu and the source graph under evaluate must give the same
    // value, so folding reads operands the way evaluation does.
    eval_test::expect_tensor(execute_cpu(plan, {}), c.dtype, {}, {c.expected});
    eval_test::expect_tensor(evaluate(g, out, {}), c.dtype, {}, {c.expected});
  }
}

TEST(CompilePlanNode, TensorFolding) {
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&)> build;
    std::optional<std::vector<double>> folded;  // the folded values, or no fold
  };
  // Tensor operands fold where the scalar cases stay: division by zero gives signed infinities,
  // and log(-1) gives whatever NaN the C library returns, read through ref::unary.
  const Case cases[] = {
      {"x / 0 folds to inf",
       [](TensorIr& g) { return *g.div(tensor_constant(g, {2}, {1, -1}), tensor_constant(g, {2}, {0, 0})); },
       std::vector<double>{INFINITY, -INFINITY}},
      {"log(-1) folds to the C library's NaN", [](TensorIr& g) { return *g.log(tensor_constant(g, {1}, {-1})); },
       std::vector<double>{ref::unary(UnaryMathKind::Log, -1)}},
      {"constant + scalar", [](TensorIr& g) { return *g.add(tensor_constant(g, {2}, {1, 2}), g.scalar_constant(0.5)); },
       std::vector<double>{1.5, 2.5}},
      {"[2] + [3] does not fold",
       [](TensorIr& g) {
         // A hand-built add of shapes [2] and [3]; the compiler leaves it unfolded, so the output
         // is not a Constant.
         return g.push_node(ops::Add{tensor_constant(g, {2}, {1, 2}), tensor_constant(g, {3}, {1, 2, 3})}, {3}, F64,
                            false);
       },
       std::nullopt},
      {"powi beyond i32 does not fold",
       [](TensorIr& g) { return g.push_node(ops::Powi{tensor_constant(g, {1}, {2})}, {1}, F64, false); },
       std::vector<double>{1}},
      {"f32 rounding", [](TensorIr& g) { return *g.mul(tensor_constant(g, {1}, {0.1}, F32), g.scalar_constant(3)); },
       std::vector<double>{static_cast<double>(0.1f * 3.0f)}},
      {"bool compare", [](TensorIr& g) {
         // NaN equals nothing, itself included, so the comparison folds to [1, 0] in Bool.
         return *g.compare(tensor_constant(g, {2}, {1, kNaN}), tensor_constant(g, {2}, {1, kNaN}),
                           TensorComparison::Equal);
       },
       std::vector<double>{1, 0}},
      {"atan2", [](TensorIr& g) { return *g.atan2(tensor_constant(g, {1}, {1}), tensor_constant(g, {1}, {0})); },
       std::vector<double>{std::atan2(1.0, 0.0)}},
      // A scalar operand takes its node's dtype before the fold, as it would at run time:
      // 0.5000000001 in a float32 node is 0.5.
      {"f32 scalar operand is rounded first",
       [](TensorIr& g) {
         return *g.compare(tensor_constant(g, {1}, {0.5}, F32), typed_scalar(g, 0.5000000001, F32),
                           TensorComparison::Equal);
       },
       std::vector<double>{1}},
      {"bool scalar operand reads as 1",
       [](TensorIr& g) {
         return g.push_node(ops::Add{tensor_constant(g, {1}, {1}), typed_scalar(g, 2, Bool)}, {1}, F64, false);
       },
       std::vector<double>{2}},
  };
  for (const Case& c : cases) {
    TensorIr g;
    const TensorExecutionPlan plan = compile(g, c.build(g));
    const TensorNode& out = (*plan.nodes)[plan.output_node_id];
    const auto* constant = std::get_if<ops::Constant>(&out.op);
    // A row with no values only demands that the output is not a Constant.
    if (!c.folded) {
      EXPECT_EQ(constant, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(constant, nullptr) << c.name << "\n" << listing(plan);
    // A fold leaves the constant as the whole plan, stored in the node's own dtype, so the f32
    // rows store float data.
    EXPECT_EQ(plan.nodes->size(), 1u) << c.name << "\n" << listing(plan);
    EXPECT_EQ(constant->value.tensor().dtype, out.dtype);
    const std::vector<double> values = ref::read_elements(constant->value.tensor());
    ASSERT_EQ(values.size(), c.folded->size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Bits are compared, so NaNs and infinities must match exactly rather than compare equal,
      // which NaN never would.
      EXPECT_EQ(ref::bits_of(values[i]), ref::bits_of((*c.folded)[i])) << c.name << ": " << values[i];
    }
  }
}

// Scalar division folds unless the divisor is a zero of either sign; a NaN divisor or
// dividend folds, keeping the NaN operand's payload (of two NaNs, the dividend's).
TEST(CompilePlanNode, DivisionWithNaNFolds) {
  // Two NaNs with different bit patterns, so the bits of a folded result show which operand's NaN
  // survived.
  const double nan_p = ref::from_bits(0x7ff8'0000'0000'0123);
  const double nan_q = ref::from_bits(0xfff8'0000'0000'0456);
  const double nan_high = ref::from_bits(0x7ffa'bcde'0000'0000);  // payload bits float32 keeps
  struct Case {
    const char* name;
    double a, b;
    TensorDType dtype;
    std::optional<std::uint64_t> folded;  // the folded value's bits, or no fold
  };
  // Each row divides two scalars of the given dtype. A zero divisor of either sign blocks the fold
  // even with a NaN dividend, so the zero rule comes before the NaN rule; the f32 row's expected
  // bits come from ref::as_dtype.
  const Case cases[] = {
      {"1 / NaN", 1, nan_p, F64, 0x7ff8'0000'0000'0123},
      {"0 / NaN", 0, nan_q, F64, 0xfff8'0000'0000'0456},
      {"NaN / 2", nan_q, 2, F64, 0xfff8'0000'0000'0456},
      {"NaN / NaN", nan_p, nan_q, F64, 0x7ff8'0000'0000'0123},
      {"NaN / inf", nan_p, eval_test::kInf, F64, 0x7ff8'0000'0000'0123},
      {"1 / NaN in f32", 1, nan_high, F32, ref::bits_of(ref::as_dtype(nan_high, F32))},
      {"NaN / 0 stays", nan_p, 0, F64, std::nullopt},
      {"NaN / -0 stays", nan_p, -0.0, F64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = g.push_node(ops::Div{typed_scalar(g, c.a, c.dtype), typed_scalar(g, c.b, c.dtype)}, {}, c.dtype,
                                   false);
    const TensorExecutionPlan plan = compile(g, out);
    const TensorNode& result = (*plan.nodes)[plan.output_node_id];
    if (!c.folded) {
      EXPECT_TRUE(std::holds_alternative<ops::Div>(result.op)) << listing(plan);
      continue;
    }
    // A folded division leaves one ScalarConstant node holding the surviving NaN's bits.
    ASSERT_EQ(plan.nodes->size(), 1u) << listing(plan);
    const auto* constant = std::get_if<ops::ScalarConstant>(&result.op);
    ASSERT_NE(constant, nullptr) << listing(plan);
    EXPECT_EQ(ref::bits_of(constant->value), *c.folded);
    // Running the folded plan must give the same bits, so the payload carries from the constant
    // into the output tensor.
    const auto value = execute_cpu(plan, {});
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(ref::bits_of(ref::read_elements(*value)[0]), *c.folded);
  }
}

// The constant and the powi both stay because the exponent does not fit a signed 32-bit int; the
// in-range powi(1.5, 3) among the scalar cases folds.
TEST(CompilePlanNode, PowiBeyondSignedRangeStaysUnfolded) {
  TensorIr g;
  const NodeId c = tensor_constant(g, {1}, {2});
  const NodeId p = g.push_node(ops::Powi{c, 0x80000000u}, {1}, F64, false);
  EXPECT_EQ(listing(compile(g, p)),
            "%0 = constant[dense] : tensor<1xf64>\n"
            "%1 = powi(%0, 2147483648) : tensor<1xf64>");
}

TEST(CompilePlanNode, ConstantDeduplication) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
    bool weak_a, weak_b;
    bool merged;
  };
  // Two f32 constants of shape [2] merge only when their bits and weak flags agree: 0.0 and -0.0
  // stay apart although == holds, while two NaNs merge because their bits are one pattern.
  const Case cases[] = {
      {"equal", {1, 2}, {1, 2}, false, false, true},
      {"equal weak", {1, 2}, {1, 2}, true, true, true},
      {"weak differs", {1, 2}, {1, 2}, true, false, false},
      {"signed zero", {0.0, 1}, {-0.0, 1}, false, false, false},
      {"equal NaN bits", {kNaN, 1}, {kNaN, 1}, false, false, true},
      {"values differ", {1, 2}, {1, 3}, false, false, false},
  };
  for (const Case& c : cases) {
    TensorIr g;
    const NodeId x = input(g, "x", {2}, F32);
    const NodeId a = tensor_constant(g, {2}, c.a, F32, c.weak_a);
    const NodeId b = tensor_constant(g, {2}, c.b, F32, c.weak_b);
    // One constant feeds an add and the other a mul, so the readers never merge and only the
    // constants can.
    const NodeId xa = g.push_node(ops::Add{x, a}, {2}, F32, false);
    const NodeId xb = g.push_node(ops::Mul{x, b}, {2}, F32, false);
    const NodeId out = g.push_node(ops::Sub{xa, xb}, {2}, F32, false);
    const TensorExecutionPlan plan = compile(g, out);
    std::size_t constants = 0;
    // Counting Constant nodes gives 1 after a merge and 2 otherwise.
    for (const TensorNode& node : *plan.nodes) constants += std::holds_alternative<ops::Constant>(node.op);
    EXPECT_EQ(constants, c.merged ? 1u : 2u) << c.name;
  }
  // The same tensor shared by two nodes merges too, and is not copied.
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId a = tensor_constant(g, {2}, {1, 2});
  // b is built from a copy of a's TensorConstant handle; the plan must keep one constant whose
  // get() is that handle's pointer.
  const TensorConstant shared = std::get<ops::Constant>(g.nodes()[a].op).value;
  const NodeId b = g.push_node(ops::Constant{shared}, {2}, F64, false);
  const TensorExecutionPlan plan = compile(g, *g.add(*g.add(x, a), b));
  // x, the merged constant and the two adds make four nodes.
  EXPECT_EQ(plan.nodes->size(), 4u);
  EXPECT_EQ(std::get<ops::Constant>((*plan.nodes)[1].op).value.get(), shared.get());
}

// Constants are equal when every element, read as float64 by the read rule, has the same
// bits: bool bytes 2 and 1 both read 1.0, a signalling float32 NaN reads as the quiet NaN
// of the same payload; signed zeros and NaN payloads stay apart.
TEST(CompilePlanNode, ConstantDeduplicationComparesValuesAsRead) {
  // Builds an f32 tensor from raw bit patterns through std::bit_cast, so signalling NaNs, payloads
  // and signed zeros reach the constant as given.
  const auto f32_bits = [](std::vector<std::uint32_t> bits) {
    std::vector<float> values;
    for (const std::uint32_t b : bits) values.push_back(std::bit_cast<float>(b));
    const Shape shape{values.size()};
    return DynamicTensor::from_storage(shape, HostTensorStorage::from_f32(std::move(values), F32)).value();
  };
  // Bool storage straight from bytes, so a case can use byte values other than 0 and 1.
  const auto bool_bytes = [](std::vector<std::uint8_t> bytes) {
    const Shape shape{bytes.size()};
    return DynamicTensor::from_storage(shape, HostTensorStorage::from_bool_bytes(std::move(bytes))).value();
  };
  const auto f64 = [](std::vector<double> values) { return ref::stored({values.size()}, values, F64); };
  struct Case {
    const char* name;
    DynamicTensor a, b;
    bool merged;
  };
  const Case cases[] = {
      {"bool bytes 2 and 1", bool_bytes({2, 0, 1}), bool_bytes({1, 0, 3}), true},
      {"bool bytes 2 and 0", bool_bytes({2, 0}), bool_bytes({0, 0}), false},
      {"f32 signalling NaN and its quiet form", f32_bits({0x7fa0'0001, 0x3f80'0000}), f32_bits({0x7fe0'0001, 0x3f80'0000}),
       true},
      {"f32 NaN payloads", f32_bits({0x7fc0'0001}), f32_bits({0x7fc0'0002}), false},
      {"f32 signed zeros", f32_bits({0x0000'0000}), f32_bits({0x8000'0000}), false},
      {"f64 equal NaN bits", f64({ref::from_bits(0xfff8'0000'0000'0009), 1}), f64({ref::from_bits(0xfff8'0000'0000'0009), 1}),
       true},
      {"f64 NaN signs", f64({ref::from_bits(0x7ff8'0000'0000'0009)}), f64({ref::from_bits(0xfff8'0000'0000'0009)}), false},
      {"f64 signed zeros", f64({0.0, 1}), f64({-0.0, 1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // constants_equal is checked directly, then through the compiler: two constant outputs merge
    // exactly when it says so, giving equal output ids and one plan node.
    EXPECT_EQ(constants_equal(c.a, c.b), c.merged);
    TensorIr g;
    const NodeId outputs[] = {g.constant(c.a, false), g.constant(c.b, false)};
    const CompiledPlan compiled = *compile_plan(g, outputs, false);
    EXPECT_EQ(compiled.output_ids[0] == compiled.output_ids[1], c.merged) << listing(compiled.plan);
    EXPECT_EQ(compiled.plan.nodes->size(), c.merged ? 1u : 2u);
  }
}

TEST(CompilePlanNode, MergingOfIdenticalOperations) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId y = input(g, "y", {2}, F64);
  const NodeId s1 = *g.add(x, y);
  const NodeId s2 = *g.add(x, y);
  const NodeId s3 = *g.add(y, x);  // operand order matters
  const NodeId weak = g.push_node(ops::Add{x, y}, {2}, F64, true);  // the weak flag is part of the key
  const NodeId e1 = *g.exp(s1);
  const NodeId e2 = *g.exp(s2);  // merges once its operand merged
  const NodeId c1 = *g.compare(x, y, TensorComparison::Less);
  const NodeId c2 = *g.compare(x, y, TensorComparison::LessEqual);  // kinds differ
  const NodeId x_again = g.push_node(ops::Input{"x2"}, {2}, F64, false);
  // In plan numbering x and y are 0 and 1; s1 and s2 become 2, the reversed add 3, the weak add 4,
  // both exps 5 once their operands merged, the compares 6 and 7, and the second input 8.
  std::vector<NodeId> outputs{s1, s2, s3, weak, e1, e2, c1, c2, x_again};
  const CompiledPlan compiled = *compile_plan(g, outputs, false);
  EXPECT_EQ(compiled.output_ids, (std::vector<NodeId>{2, 2, 3, 4, 5, 5, 6, 7, 8}));
  EXPECT_EQ(listing(compiled.plan),
            "%0 = input[name=x] : tensor<2xf64>\n"
            "%1 = input[name=y] : tensor<2xf64>\n"
            "%2 = add(%0, %1) : tensor<2xf64>\n"
            "%3 = add(%1, %0) : tensor<2xf64>\n"
            "%4 = add(%0, %1) : tensor<2xf64>\n"
            "%5 = exp(%2) : tensor<2xf64>\n"
            "%6 = compare(%0, %1, kind=less) : tensor<2xi1>\n"
            "%7 = compare(%0, %1, kind=less_equal) : tensor<2xi1>\n"
            "%8 = input[name=x2] : tensor<2xf64>");
  // Two inputs of one name never merge; the later one names the input in the map.
  TensorIr twins;
  // Both inputs named "t" stay separate nodes, and the name map's single entry for "t" points at
  // the later one, node 1.
  const NodeId first = twins.push_node(ops::Input{"t"}, {1}, F64, false);
  const NodeId second = twins.push_node(ops::Input{"t"}, {1}, F64, false);
  const NodeId both = *twins.add(first, second);
  const TensorExecutionPlan plan = compile(twins, both);
  EXPECT_EQ(plan.nodes->size(), 3u);
  EXPECT_EQ(plan.input_nodes->at("t"), 1u);
}

// Every attribute of a mergeable operation is part of its merge key: two nodes built
// alike merge, and changing that one attribute (operands, shape and dtype kept wherever
// the attribute allows) keeps them apart. `make(g, in, 0)` and `make(g, in, 1)` differ in
// exactly the attribute the row names.
TEST(CompilePlanNode, MergeKeysHoldEveryAttribute) {
  struct In {
    NodeId x, y, z, w;  // [3, 3], [3, 3], [1, 3], [2, 2, 2]
  };
  using Make = std::function<NodeId(TensorIr&, const In&, int)>;
  // Each call makes a new shared IndexSequence, so the gather and scatter rows merge only if index
  // lists are compared by contents, not by pointer.
  const auto idx = [](std::vector<std::size_t> list) { return std::make_shared<const IndexSequence>(list); };
  // Pushes a strong node with the shape and dtype given, bypassing the builders, so one attribute
  // can change while the rest of the node stays fixed.
  const auto raw = [](TensorIr& g, TensorOp op, Shape shape, TensorDType dtype = F64) {
    return g.push_node(std::move(op), std::move(shape), dtype, false);
  };
  const std::pair<const char*, Make> rows[] = {
      {"compare kind",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::Compare{in.x, in.y, v ? TensorComparison::Less : TensorComparison::Greater}, {3, 3}, Bool);
       }},
      {"sum_axis axis", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::SumAxis{in.x, std::size_t(v)}, {3}); }},
      {"extremum_axis axis",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::ExtremumAxis{in.x, std::size_t(v), TensorExtremum::Max}, {3});
       }},
      {"extremum_axis kind",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::ExtremumAxis{in.x, 0, v ? TensorExtremum::Min : TensorExtremum::Max}, {3});
       }},
      {"triangular lower", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Triangular{in.x, v == 0}, {3, 3}); }},
      {"linalg kind",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::Linalg{in.x, v ? LinalgKind::QrR : LinalgKind::QrQ}, {3, 3});
       }},
      {"sqrt_derivative order",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::SqrtDerivative{in.x, 1u + v}, {3, 3}); }},
      {"reshape shape",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Reshape{in.x}, v ? Shape{9} : Shape{1, 9}); }},
      {"mean_axis axis", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::MeanAxis{in.x, std::size_t(v)}, {3}); }},
      {"powi exponent", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Powi{in.x, 2u + v}, {3, 3}); }},
      {"transpose axes",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::Transpose{in.w, v ? std::vector<std::size_t>{0, 2, 1} : std::vector<std::size_t>{1, 0, 2}},
                    {2, 2, 2});
       }},
      {"unary_math kind",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::UnaryMath{in.x, v ? UnaryMathKind::Log : UnaryMathKind::Exp}, {3, 3});
       }},
      {"binary_math kind",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::BinaryMath{in.x, in.y, v ? BinaryMathKind::Atan2 : BinaryMathKind::Pow}, {3, 3});
       }},
      {"cumsum axis",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::CumSum{in.x, std::size_t(v), false}, {3, 3}); }},
      {"cumsum reverse", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::CumSum{in.x, 0, v == 1}, {3, 3}); }},
      {"concat axis",
       [&](TensorIr& g, const In& in, int v) {
         // Two [3, 3] inputs joined on axis 0 give [6, 3] and on axis 1 give [3, 6], so the shape
         // follows the axis.
         return raw(g, ops::Concat{{in.x, in.y}, std::size_t(v)}, v ? Shape{3, 6} : Shape{6, 3});
       }},
      {"concat inputs",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::Concat{v ? std::vector<NodeId>{in.y, in.x} : std::vector<NodeId>{in.x, in.y}, 0}, {6, 3});
       }},
      {"slice axis",
       [&](TensorIr& g, const In& in, int v) {
         // A length-2 slice of [3, 3] gives [2, 3] on axis 0 and [3, 2] on axis 1.
         return raw(g, ops::Slice{in.x, std::size_t(v), 0, 2}, v ? Shape{3, 2} : Shape{2, 3});
       }},
      {"slice start", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Slice{in.x, 0, std::size_t(v), 2}, {2, 3}); }},
      {"slice length",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Slice{in.x, 0, 0, 1u + v}, {1u + v, 3}); }},
      {"pad_slice axis",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::PadSlice{in.x, std::size_t(v), 0}, v ? Shape{3, 4} : Shape{4, 3});
       }},
      {"pad_slice start",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::PadSlice{in.x, 0, std::size_t(v)}, {4, 3}); }},
      {"pad_slice target shape",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::PadSlice{in.x, 0, 0}, v ? Shape{5, 3} : Shape{4, 3}); }},
      {"gather indices",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::Gather{in.x, v ? idx({1, 0}) : idx({0, 1}), 0}, {2, 3});
       }},
      {"gather axis",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::Gather{in.x, idx({0, 1}), std::size_t(v)}, v ? Shape{3, 2} : Shape{2, 3});
       }},
      {"scatter_add indices",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::ScatterAdd{in.x, in.z, v ? idx({2}) : idx({0}), 0}, {3, 3});
       }},
      {"scatter_add axis",
       [&](TensorIr& g, const In& in, int v) {
         return raw(g, ops::ScatterAdd{in.x, in.y, idx({2, 0, 1}), std::size_t(v)}, {3, 3});
       }},
      {"broadcast target",
       [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Broadcast{in.z}, v ? Shape{3, 3} : Shape{2, 3}); }},
      {"scalar constant signed zero",
       [&](TensorIr& g, const In&, int v) { return raw(g, ops::ScalarConstant{v ? -0.0 : 0.0}, {}); }},
      {"scalar constant NaN payload",
       [&](TensorIr& g, const In&, int v) {
         // NaN never compares equal, so the key must compare bits: the two variants' bit patterns
         // differ and stay apart, while the twice-built variant 0 must still merge.
         return raw(g, ops::ScalarConstant{ref::from_bits(v ? 0x7ff8'0000'0000'0002 : 0x7ff8'0000'0000'0001)}, {});
       }},
      {"node dtype", [&](TensorIr& g, const In& in, int v) { return raw(g, ops::Cast{in.x}, {3, 3}, v ? Bool : F32); }},
  };
  for (const auto& [name, make] : rows) {
    SCOPED_TRACE(name);
    TensorIr g;
    const In in{input(g, "x", {3, 3}, F64), input(g, "y", {3, 3}, F64), input(g, "z", {1, 3}, F64),
                input(g, "w", {2, 2, 2}, F64)};
    // Variant 0 is built twice and must merge; variant 1 must not, so each row tests its attribute
    // both ways.
    const NodeId outputs[] = {make(g, in, 0), make(g, in, 0), make(g, in, 1)};
    const CompiledPlan compiled = *compile_plan(g, outputs, false);
    EXPECT_EQ(compiled.output_ids[0], compiled.output_ids[1]) << "alike nodes merge\n" << listing(compiled.plan);
    EXPECT_NE(compiled.output_ids[0], compiled.output_ids[2]) << "the attribute keeps them apart\n"
                                                              << listing(compiled.plan);
  }
}

// A merged constant (two equal constants, or two folds with equal results) serves the
// readers of every node merged into it, so it keeps its tensor until the last of them is
// compiled. Here the readers of the later copy fold first and a reader of the first one
// comes last and runs at run time.
TEST(CompilePlan, MergedConstantsLiveUntilTheirLastReader) {
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&, NodeId)> build;
    std::vector<double> expected;  // for x = [10, 20, 30]
  };
  // c1 and c2 merge; c2 * 2 folds to [2, 4, 6] before c1's reader x + c1 is compiled, so the
  // merged tensor [1, 2, 3] must still be there: [10 + 1 + 2, 20 + 2 + 4, 30 + 3 + 6] = [13, 26,
  // 39].
  const Case cases[] = {
      {"equal constants",
       [](TensorIr& g, NodeId x) {
         const NodeId c1 = tensor_constant(g, {3}, {1, 2, 3});
         const NodeId c2 = tensor_constant(g, {3}, {1, 2, 3});
         const NodeId doubled = *g.mul(c2, g.scalar_constant(2));  // folds
         return *g.add(*g.add(x, c1), doubled);
       },
       {13, 26, 39}},
      {"equal folds",
       [](TensorIr& g, NodeId x) {
         // d1 and d2 are both [2, 4, 6] and merge; e2 = d2 + 1 folds to [3, 5, 7], and x + d1 + e2
         // gives [15, 29, 43] while d1 is read at run time.
         const NodeId c = tensor_constant(g, {3}, {1, 2, 3});
         const NodeId d1 = *g.mul(c, g.scalar_constant(2));
         const NodeId d2 = *g.mul(c, g.scalar_constant(2));  // folds to d1's value
         const NodeId e2 = *g.add(d2, g.scalar_constant(1));  // folds
         return *g.add(*g.add(x, d1), e2);
       },
       {15, 29, 43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId x = input(g, "x", {3}, F64);
    const NodeId out = c.build(g, x);
    const TensorExecutionPlan plan = compile(g, out);
    // Every scalar operand was folded into a tensor constant, so none is left in the plan.
    for (const TensorNode& node : *plan.nodes) {
      EXPECT_FALSE(std::holds_alternative<ops::ScalarConstant>(node.op)) << listing(plan);
    }
    const TensorInputs in = eval_test::inputs({{"x", eval_test::value({3}, {10, 20, 30})}});
    // Both the compiled plan and direct evaluation of the source graph must give the expected
    // values for x = [10, 20, 30].
    eval_test::expect_tensor(execute_cpu(plan, in), F64, {3}, c.expected);
    eval_test::expect_tensor(evaluate(g, out, in), F64, {3}, c.expected);
  }
}

// A tensor constant read only by folded consumers loses its tensor during the first pass
// and leaves no trace in the plan: neither its tensor nor the zero scalar that stands in
// for it may reach the plan.
TEST(CompilePlan, ConstantsUsedOnlyByFoldsAreReleased) {
  TensorIr g;
  const NodeId c = tensor_constant(g, {3}, {1, 2, 3});
  // The number of owners of the source constant's storage before compiling, compared again
  // afterwards.
  const long holders_before = std::get<ops::Constant>(g.nodes()[c].op).value.tensor().storage.use_count();
  const NodeId doubled = *g.add(c, c);
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId out = *g.mul(x, doubled);
  const TensorExecutionPlan plan = compile(g, out);
  // c + c folds to [2, 4, 6], listed first where c stood, ahead of x; c itself leaves no node.
  EXPECT_EQ(listing(plan),
            "%0 = constant[dense] : tensor<3xf64>\n"
            "%1 = input[name=x] : tensor<3xf64>\n"
            "%2 = mul(%1, %0) : tensor<3xf64>");
  EXPECT_EQ(std::get<ops::Constant>((*plan.nodes)[0].op).value.tensor().storage.to_vec(),
            (std::vector<double>{2, 4, 6}));
  for (const TensorNode& node : *plan.nodes) {
    EXPECT_FALSE(std::holds_alternative<ops::ScalarConstant>(node.op)) << listing(plan);
  }
  // The source graph still owns its constant, untouched.
  const DynamicTensor& original = std::get<ops::Constant>(g.nodes()[c].op).value.tensor();
  // The owner count is back at its starting value, so the compiler holds no reference to the
  // source storage, whose values are still [1, 2, 3].
  EXPECT_EQ(original.storage.use_count(), holders_before);
  EXPECT_EQ(original.storage.to_vec(), (std::vector<double>{1, 2, 3}));
}

TEST(CompilePlan, ConstantAddedToAnInputIsKeptIntact) {
  TensorIr g;
  const NodeId c = tensor_constant(g, {2}, {1, 2});
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId folded = *g.mul(c, g.scalar_constant(3));
  const NodeId sum = *g.add(x, c);
  // c is read both by the fold c * 3 and by the run-time add x + c, so the plan keeps c's own [1,
  // 2] at node 0 and the folded [3, 6] at node 2; the fold must not write into c's tensor.
  const TensorExecutionPlan plan = compile(g, *g.add(sum, folded));
  EXPECT_EQ(listing(plan),
            "%0 = constant[dense] : tensor<2xf64>\n"
            "%1 = input[name=x] : tensor<2xf64>\n"
            "%2 = constant[dense] : tensor<2xf64>\n"
            "%3 = add(%1, %0) : tensor<2xf64>\n"
            "%4 = add(%3, %2) : tensor<2xf64>");
  EXPECT_EQ(std::get<ops::Constant>((*plan.nodes)[0].op).value.tensor().storage.to_vec(),
            (std::vector<double>{1, 2}));
  EXPECT_EQ(std::get<ops::Constant>((*plan.nodes)[2].op).value.tensor().storage.to_vec(),
            (std::vector<double>{3, 6}));
}

TEST(CompilePlan, LargeGraphCompiles) {
  // 100,000 nodes: a long chain with many repeated subexpressions and constants.
  TensorIr g;
  const NodeId x = input(g, "x", {4}, F64);
  NodeId current = x;
  for (int i = 0; i < 25000; ++i) {
    // Each step adds four nodes, k, two identical muls and their sum, so 25000 steps plus x make
    // 100001; k takes only the seven values of i % 7, and the twin muls merge.
    const NodeId k = g.scalar_constant(static_cast<double>(i % 7));
    const NodeId scaled = *g.mul(current, k);
    const NodeId again = *g.mul(current, k);
    current = *g.add(scaled, again);
  }
  EXPECT_EQ(g.node_count(), 100001u);
  const TensorExecutionPlan plan = compile(g, current);
  // Each step keeps one mul and one add; the seven scalar constants are shared.
  EXPECT_EQ(plan.nodes->size(), 1u + 7u + 2u * 25000u);
}

// Two node lists compute one value when compiling them together merges their nodes:
// numbering, extra nodes and extra inputs do not matter; every operation, constant,
// input name, shape, dtype and weak flag does; calls that never merge never match.
TEST(SameComputation, NodesOfTwoListsMatchWhenTheyMerge) {
  // tanh(c * w + 0.5) - c * 0.5, built in the order given.
  const auto body = [](TensorIr& g, TensorDType w_dtype, double half, bool mul_first) {
    const NodeId c = input(g, "c", {3}, F64);
    const NodeId w = input(g, "w", {3}, w_dtype);
    const NodeId k = g.scalar_constant(half);
    // With mul_first, c * k is built before the tanh part, shifting every later id; otherwise
    // scaled is an unused 0 and c * k is built last.
    const NodeId scaled = mul_first ? *g.mul(c, k) : 0;
    const NodeId t = *g.tanh(*g.add(*g.mul(c, w), k));
    return *g.sub(t, mul_first ? scaled : *g.mul(c, k));
  };
  TensorIr a;
  const NodeId a_out = body(a, F64, 0.5, false);
  // The same with another numbering, after a tangent input and a node of its own.
  TensorIr b;
  // b begins with an input and a node the output never reads, so equal values sit at other ids
  // than in a.
  const NodeId dc = input(b, "dc", {3}, F64);
  const NodeId extra = *b.exp(dc);
  const NodeId b_out = body(b, F64, 0.5, true);
  EXPECT_TRUE(same_computation(a.nodes(), a_out, b.nodes(), b_out));
  // The match holds both ways round.
  EXPECT_TRUE(same_computation(b.nodes(), b_out, a.nodes(), a_out));
  EXPECT_FALSE(same_computation(a.nodes(), a_out, b.nodes(), extra));
  // In b's order b_out - 1 is the tanh node, a different value from the output.
  EXPECT_FALSE(same_computation(a.nodes(), a_out, b.nodes(), b_out - 1));
  // An id one past b's last node gives false.
  EXPECT_FALSE(same_computation(a.nodes(), a_out, b.nodes(), b.node_count()));

  TensorIr other_constant;
  // Changing only the scalar constant to 0.25, or only w's dtype to f32, breaks the match.
  EXPECT_FALSE(same_computation(a.nodes(), a_out, other_constant.nodes(), body(other_constant, F64, 0.25, false)));
  TensorIr other_dtype;
  EXPECT_FALSE(same_computation(a.nodes(), a_out, other_dtype.nodes(), body(other_dtype, F32, 0.5, false)));
  TensorIr other_name;
  const NodeId c = input(other_name, "c", {3}, F64);
  const NodeId v = input(other_name, "v", {3}, F64);
  const NodeId half = other_name.scalar_constant(0.5);
  const NodeId renamed =
      *other_name.sub(*other_name.tanh(*other_name.add(*other_name.mul(c, v), half)), *other_name.mul(c, half));
  // The same graph with input w renamed v does not match, since input names are part of the
  // computation.
  EXPECT_FALSE(same_computation(a.nodes(), a_out, other_name.nodes(), renamed));
  TensorIr weak;
  const NodeId x = input(weak, "x", {2}, F64);
  const NodeId strong_sum = *weak.add(x, x);
  const NodeId weak_sum = weak.push_node(ops::Add{x, x}, {2}, F64, true);
  // Strong and weak sums of the same operands differ, while a node matches itself.
  EXPECT_FALSE(same_computation(weak.nodes(), strong_sum, weak.nodes(), weak_sum));
  EXPECT_TRUE(same_computation(weak.nodes(), strong_sum, weak.nodes(), strong_sum));

  // A custom call never merges, even with itself.
  TensorIr called;
  const NodeId y = input(called, "y", {2}, F64);
  const NodeId custom = called.push_node(ops::Custom{*called.exp(y), {y}, custom_test::named_rule("r"), 0, 2},
                                         {2}, F64, false);
  // Even one custom node compared with itself gives false.
  EXPECT_FALSE(same_computation(called.nodes(), custom, called.nodes(), custom));
}

TEST(CompilePlan, CloneSharesTheParts) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const TensorExecutionPlan plan = compile(g, *g.exp(x));
  // A copied plan shares its node list, input map and CPU fusion data: the copy's pointers equal
  // the original's.
  const TensorExecutionPlan copy = plan;
  EXPECT_EQ(copy.nodes.get(), plan.nodes.get());
  EXPECT_EQ(copy.input_nodes.get(), plan.input_nodes.get());
  EXPECT_EQ(copy.cpu_fusion.get(), plan.cpu_fusion.get());
}

}  // namespace plan_test_local
}  // namespace morvex
