// The CUDA text of element-wise arithmetic: operation names, the formula table, the
// literal rule, the square-root derivative, the expression builder, the statement lines
// of fused graphs, the offset texts and the host predicate reader.
#include "cuda/text/scalar_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cuda/text/loops/loop_body.hpp"
#include "cuda/text/offsets.hpp"
#include "cuda_text_checks.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::text {
namespace cuda_scalar_text_test_local {

using namespace cuda_text_test;

constexpr TensorDType F64 = TensorDType::F64;
constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType Bool = TensorDType::Bool;

// Wraps a region node in Boxed so that region operations go through the same op tests as plain
// ones.
TensorOp region_op(RegionNode node) { return ops::Region{Boxed<RegionNode>(std::move(node))}; }

// ---- operation names ------------------------------------------------------------------------

TEST(CudaOpName, TheNameTable) {
  // Greater and Compare with Greater share one name, and ExtremumAxis and Linalg are named by
  // their kind rather than by their type.
  const std::pair<TensorOp, std::string_view> cases[] = {
      {ops::Input{"x"}, "input"},
      {ops::ScalarConstant{1}, "constant"},
      {ops::Constant{TensorConstant(*DynamicTensor::make({1}, {1}))}, "tensor_constant"},
      {ops::Cast{0}, "cast"},
      {ops::Div{0, 1}, "div"},
      {ops::Greater{0, 1}, "greater"},
      {ops::Compare{0, 1, TensorComparison::Greater}, "greater"},
      {ops::Compare{0, 1, TensorComparison::LessEqual}, "less_equal"},
      {ops::Where{0, 1, 2}, "where"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Min}, "min_axis"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Max}, "max_axis"},
      {ops::Linalg{0, LinalgKind::SvdVhFull}, "svd_vh_full"},
      {ops::SqrtDerivative{0, 2}, "sqrt_derivative"},
      {ops::UnaryMath{0, UnaryMathKind::Exp}, "exp"},
      {ops::UnaryMath{0, UnaryMathKind::Round}, "round"},
      {ops::BinaryMath{0, 1, BinaryMathKind::Atan2}, "atan2"},
      {ops::StopGradient{0}, "stop_gradient"},
      {ops::CumSum{0, 0, false}, "cumsum"},
      {ops::PadSlice{0, 0, 0}, "pad_slice"},
      {ops::ScatterAdd{0, 1, nullptr, 0}, "scatter_add"},
      {region_op(RegionNode{region::Cond{}}), "cond"},
      {region_op(RegionNode{region::ForiVjpJvp{}}), "fori_vjp_jvp"},
      {region_op(RegionNode{region::ScanVjpJvp{}}), "scan_vjp_jvp"},
  };
  for (const auto& [op, name] : cases) EXPECT_EQ(cuda_op_name(op), name) << debug_string(op);
}

// ---- formulas -------------------------------------------------------------------------------

// Operands named "A", "B", "C" by position, recording the requests.
struct LetterOperands {
  // Each request is appended as (position, node id), so a test can check which operands a formula
  // asked for and in what order.
  std::vector<std::pair<std::size_t, NodeId>>* requests;
  Result<std::string> operator()(std::size_t position, NodeId id) const {
    requests->emplace_back(position, id);
    // Position 0 gives "A", 1 gives "B", 2 gives "C".
    return std::string(1, static_cast<char>('A' + position));
  }
};

// Expects the formula call itself to succeed and returns the inner optional, which is empty for
// operations without a formula.
std::optional<std::string> formula(const TensorOp& op) {
  std::vector<std::pair<std::size_t, NodeId>> requests;
  const Formula result = elementwise_formula(op, LetterOperands{&requests});
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::nullopt);
}

TEST(CudaFormula, TheTemplateOfEveryOperationWithAFormula) {
  // Comparisons yield 1.0f or 0.0f rather than a bool, and Where tests its first operand against
  // 0.0f. Powi writes its exponent as an unsigned literal, up to 4294967295U.
  const std::pair<TensorOp, std::string_view> cases[] = {
      {ops::Add{0, 1}, "(A + B)"},
      {ops::Sub{0, 1}, "(A - B)"},
      {ops::Div{0, 1}, "(A / B)"},
      {ops::Mul{0, 1}, "(A * B)"},
      {ops::Greater{0, 1}, "((A > B) ? 1.0f : 0.0f)"},
      {ops::Compare{0, 1, TensorComparison::Greater}, "((A > B) ? 1.0f : 0.0f)"},
      {ops::Compare{0, 1, TensorComparison::GreaterEqual}, "((A >= B) ? 1.0f : 0.0f)"},
      {ops::Compare{0, 1, TensorComparison::Less}, "((A < B) ? 1.0f : 0.0f)"},
      {ops::Compare{0, 1, TensorComparison::LessEqual}, "((A <= B) ? 1.0f : 0.0f)"},
      {ops::Compare{0, 1, TensorComparison::Equal}, "((A == B) ? 1.0f : 0.0f)"},
      {ops::Compare{0, 1, TensorComparison::NotEqual}, "((A != B) ? 1.0f : 0.0f)"},
      {ops::Where{0, 1, 2}, "((A != 0.0f) ? B : C)"},
      {ops::Sqrt{0}, "sqrtf(A)"},
      {ops::Powi{0, 7}, "morvex_powi(A, 7U)"},
      {ops::Powi{0, 4294967295u}, "morvex_powi(A, 4294967295U)"},
      {ops::BinaryMath{0, 1, BinaryMathKind::Pow}, "powf(A, B)"},
      {ops::BinaryMath{0, 1, BinaryMathKind::Atan2}, "atan2f(A, B)"},
      {ops::BinaryMath{0, 1, BinaryMathKind::Fmod}, "fmodf(A, B)"},
      {ops::SqrtDerivative{0, 1},
       "((A == 0.0f) ? 0.0f : ((A < 0.0f) ? __int_as_float(0x7fc00000) : (0.5f * powf(A, -0.5f))))"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(formula(op), std::string(text)) << debug_string(op);

  // The names follow UnaryMathKind's order, since the loop below casts each index to a kind. The
  // size check catches a kind added without a name.
  const std::string_view unary[] = {"expf",  "logf",   "log1pf", "expm1f", "erff",   "erfcf",  "sinf",   "cosf",
                                    "tanhf", "tanf",   "asinf",  "acosf",  "atanf",  "sinhf",  "coshf",  "asinhf",
                                    "acoshf", "atanhf", "log2f", "log10f", "cbrtf", "floorf", "ceilf",  "rintf"};
  ASSERT_EQ(std::size(unary), static_cast<std::size_t>(kUnaryMathKindCount));
  for (int k = 0; k < kUnaryMathKindCount; ++k) {
    EXPECT_EQ(formula(ops::UnaryMath{0, static_cast<UnaryMathKind>(k)}), std::string(unary[k]) + "(A)");
  }
}

TEST(CudaFormula, OperationsWithoutAFormulaRequestNoOperand) {
  // These operations have no element-wise formula: the call succeeds with an empty optional and
  // must not request any operand.
  const TensorOp cases[] = {ops::Cast{0},      ops::Input{"x"},        ops::ScalarConstant{2},
                            ops::Reshape{0},   ops::StopGradient{0},   ops::Broadcast{0},
                            ops::Sum{0},       ops::Concat{{0, 1}, 0}, ops::Slice{0, 0, 0, 1},
                            ops::Matmul{0, 1}, ops::Custom{0, {}, nullptr, 0, 0}};
  for (const TensorOp& op : cases) {
    std::vector<std::pair<std::size_t, NodeId>> requests;
    const Formula result = elementwise_formula(op, LetterOperands{&requests});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << debug_string(op);
    EXPECT_TRUE(requests.empty()) << debug_string(op);
  }
}

TEST(CudaFormula, OperandsAreRequestedInPositionOrderAndTheFirstFailureStops) {
  std::vector<std::pair<std::size_t, NodeId>> requests;
  // Where{4, 9, 2}: the failure at position 1 means position 2, node 2, is never requested.
  const Formula result =
      elementwise_formula(ops::Where{4, 9, 2}, [&](std::size_t position, NodeId id) -> Result<std::string> {
        requests.emplace_back(position, id);
        if (position == 1) return fail("operand 9 is broken");
        return std::string("x");
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "operand 9 is broken");
  EXPECT_EQ(requests, (std::vector<std::pair<std::size_t, NodeId>>{{0, 4}, {1, 9}}));
}

TEST(CudaFormula, TheLoopFormulaHasNoneForErfcOnly) {
  std::vector<std::pair<std::size_t, NodeId>> requests;
  // Erfc has a formula element-wise but none inside a loop body, while Erf and Div keep theirs in
  // both.
  const Formula erfc = loop_formula(ops::UnaryMath{0, UnaryMathKind::Erfc}, LetterOperands{&requests});
  ASSERT_TRUE(erfc.has_value());
  EXPECT_FALSE(erfc->has_value());
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(formula(ops::UnaryMath{0, UnaryMathKind::Erfc}), "erfcf(A)");
  EXPECT_EQ(loop_formula(ops::UnaryMath{0, UnaryMathKind::Erf}, LetterOperands{&requests}).value(),
            "erff(A)");
  EXPECT_EQ(loop_formula(ops::Div{0, 1}, LetterOperands{&requests}).value(), "(A / B)");
}

TEST(CudaFormula, APerNodeFormulaReadsItsOperandTexts) {
  const std::vector<std::string> operands{"lhs[index]", "rhs[0ULL]"};
  // Operand texts are taken by position. With only the first text given, Add reports operand 1 as
  // missing, with the node id in the message.
  EXPECT_EQ(node_formula(3, ops::Sub{0, 1}, operands).value(), "(lhs[index] - rhs[0ULL])");
  const Formula missing = node_formula(7, ops::Add{0, 1}, std::span(operands).first(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "CUDA node 7 reads a missing operand 1");
  EXPECT_FALSE(node_formula(7, ops::Sum{0}, operands).value().has_value());
}

// ---- literals and the square-root derivative ----------------------------------------------

TEST(CudaLiteral, ShortestDigitsWithTheFloatSuffixOnlyForFloat32Values) {
  // A value a float holds exactly gets the "f" suffix: 1.0, 2^60 and float(1/3). One it does not
  // hold keeps its double digits under a cast: 0.1, 1e16 (whose 5^16 factor needs more than 24
  // bits) and 1/3. The sign of -0.0 is kept.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0f"},
      {0.1, "((float)0.1)"},
      {0.0001, "((float)0.0001)"},
      {1e-5, "((float)1e-5)"},
      {1152921504606846976.0, "1.152921504606847e18f"},  // 2^60
      {-0.0, "-0.0f"},
      {0.0, "0.0f"},
      {0.5, "0.5f"},
      {65536.0, "65536.0f"},
      {123.25, "123.25f"},
      {-2.5, "-2.5f"},
      {0.25 * 0.25 * 0.25 * 0.25 * 0.25 * 0.25 * 0.25 * 0.25 * 0.25 * 0.25, "9.5367431640625e-7f"},  // 2^-20
      {1e16, "((float)1e16)"},
      {9999999999999998.0, "((float)9999999999999998.0)"},
      {1.5e16, "((float)1.5e16)"},
      {1e20, "((float)1e20)"},
      {1e300, "((float)1e300)"},
      {-1e-300, "((float)-1e-300)"},
      {static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e38f"},
      {static_cast<double>(std::numeric_limits<float>::denorm_min()), "1.401298464324817e-45f"},
      {1.0 / 3.0, "((float)0.3333333333333333)"},
      {static_cast<double>(1.0f / 3.0f), "0.3333333432674408f"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(scalar_literal(value), text) << value;
}

// Order n's coefficient is order n-1's times its exponent, and the exponent drops by one each
// order. For example, 0.5 * -0.5 = -0.25 at order 2 and -0.25 * -1.5 = 0.375 at order 3. At order
// 172 the coefficient is finite as a double but beyond float, so it is written as a cast.
TEST(CudaSqrtDerivative, CoefficientAndExponentByOrder) {
  // From order 173 the coefficient overflows double: the infinity bit pattern, with the
  // sign the remaining negative factors give it (odd orders positive, even ones negative).
  const std::tuple<std::uint32_t, std::string_view, std::string_view> cases[] = {
      {0, "1.0f", "0.5f"},
      {1, "0.5f", "-0.5f"},
      {2, "-0.25f", "-1.5f"},
      {3, "0.375f", "-2.5f"},
      {172, "((float)-2.6752085990785914e307)", "-171.5f"},
      {173, "__int_as_float(0x7f800000)", "-172.5f"},
      {174, "(-__int_as_float(0x7f800000))", "-173.5f"},
      {200, "(-__int_as_float(0x7f800000))", "-199.5f"}};
  for (const auto& [order, c, e] : cases) {
    EXPECT_EQ(
        sqrt_derivative_expression("v[i]", order),
        format(
            "((v[i] == 0.0f) ? 0.0f : ((v[i] < 0.0f) ? __int_as_float(0x7fc00000) : ({} * powf(v[i], {}))))",
            c, e));
  }
}

// ---- the expression builder -----------------------------------------------------------------

TEST(CudaExpressionBuilder, TemporariesInEmissionOrderClosedIntoALambda) {
  // With no temporaries emitted, the lambda only returns the given text.
  ScalarExpressionBuilder empty;
  EXPECT_EQ(empty.finish("carry"), "([&]() -> float {  return carry; }())");

  ScalarExpressionBuilder builder;
  // Temporaries are numbered in emission order. Lookups are keyed by node and half context
  // together, so node 4 with HalfContext{1, 8} is found, while node 4 with {0, 8} and node 5 are
  // not.
  EXPECT_EQ(builder.emit(4, std::nullopt, "carry"), "morvex_body_value_0");
  EXPECT_EQ(builder.emit(4, HalfContext{1, 8}, "carry_1"), "morvex_body_value_1");
  EXPECT_EQ(builder.emit(6, std::nullopt, "(morvex_body_value_0 * 2.0f)"), "morvex_body_value_2");
  EXPECT_EQ(*builder.find(4, std::nullopt), "morvex_body_value_0");
  EXPECT_EQ(*builder.find(4, HalfContext{1, 8}), "morvex_body_value_1");
  EXPECT_EQ(builder.find(4, HalfContext{0, 8}), nullptr);
  EXPECT_EQ(builder.find(5, std::nullopt), nullptr);
  // finish declares every temporary in emission order, one line each, before the return.
  EXPECT_EQ(builder.finish("morvex_body_value_2"),
            "([&]() -> float { const float morvex_body_value_0 = carry;\nconst float morvex_body_value_1 = "
            "carry_1;\nconst float morvex_body_value_2 = (morvex_body_value_0 * 2.0f); return "
            "morvex_body_value_2; }())");
}

// ---- statement lines of fused graphs ------------------------------------------------------

TEST(CudaDagStatements, AnInputOutputGivesTwoLines) {
  // Input 0 is read through its offset function, and the output node's value is stored at index.
  const NodeList nodes{typed(ops::Input{"x"}, {2, 3})};
  EXPECT_EQ(dag_statements(nodes, 0, std::nullopt).value(),
            "        const float morvex_value_0 = input_0[morvex_offset_0(index)];\n"
            "        output[index] = morvex_value_0;\n");
}

// x, y, x * y, an unused input, an unused constant, (x * y) + (x * y).
NodeList shared_product() {
  // Nodes 3 and 4 are never used by node 5. Node 2 is used twice.
  return {typed(ops::Input{"x"}, {3}),  typed(ops::Input{"y"}, {3}),      typed(ops::Mul{0, 1}, {3}),
          typed(ops::Input{"z"}, {3}),  typed(ops::ScalarConstant{2.0}), typed(ops::Add{2, 2}, {3})};
}

TEST(CudaDagStatements, ReachedNodesInIdOrderEachOnce) {
  // From output node 5 only the reached nodes 0, 1, 2 and 5 are emitted, in id order. The shared
  // product 2 gets one line, and the unused input and constant get none.
  EXPECT_EQ(dag_statements(shared_product(), 5, std::nullopt).value(),
            "        const float morvex_value_0 = input_0[morvex_offset_0(index)];\n"
            "        const float morvex_value_1 = input_1[morvex_offset_1(index)];\n"
            "        const float morvex_value_2 = (morvex_value_0 * morvex_value_1);\n"
            "        const float morvex_value_5 = (morvex_value_2 + morvex_value_2);\n"
            "        output[index] = morvex_value_5;\n");
}

TEST(CudaDagStatements, RegionInputsAreReadFromTheirBuffersWithoutTheirOperands) {
  // x, y, x / y, 0.5, (x / y) * 0.5 with the quotient as the region's input.
  const NodeList nodes{typed(ops::Input{"x"}, {2, 3}), typed(ops::Input{"y"}, {3}), typed(ops::Div{0, 1}, {2, 3}),
                       typed(ops::ScalarConstant{0.5}), typed(ops::Mul{2, 3}, {2, 3})};
  // Node 2 is a region input: it is read from input_2 with an offset function named after region
  // node 4, and its operands 0 and 1 are not emitted.
  const std::vector<NodeId> inputs{2};
  EXPECT_EQ(dag_statements(nodes, 4, std::span<const NodeId>(inputs)).value(),
            "        const float morvex_value_2 = input_2[morvex_region_4_offset_2(index)];\n"
            "        const float morvex_value_3 = 0.5f;\n"
            "        const float morvex_value_4 = (morvex_value_2 * morvex_value_3);\n"
            "        output[index] = morvex_value_4;\n");
}

TEST(CudaDagStatements, Refusals) {
  // Builds inputs x and y plus one operation, node 2, on both, with a chosen dtype.
  const auto with = [](TensorOp op, TensorDType dtype = F64) {
    return NodeList{typed(ops::Input{"x"}, {3}), typed(ops::Input{"y"}, {3}), typed(std::move(op), {3}, dtype)};
  };
  const std::vector<NodeId> xy{0, 1};
  const std::vector<NodeId> none{};
  struct Case {
    NodeList nodes;
    NodeId out;
    std::optional<std::span<const NodeId>> inputs;
    std::string message;
  };
  // Without region inputs the messages speak of CUDA lowering. With them they speak of the fusion
  // region. An empty input list leaves input node 0 with nothing to read from, and node 3 does not
  // exist in either mode.
  const Case cases[] = {
      {with(ops::Div{0, 1}), 2, std::nullopt, "CUDA lowering does not yet support div"},
      {with(ops::Div{0, 1}), 2, xy, "CUDA fusion region cannot inline div node 2"},
      {with(ops::UnaryMath{0, UnaryMathKind::Log}), 2, std::nullopt, "CUDA lowering does not yet support log"},
      {with(ops::UnaryMath{0, UnaryMathKind::Erfc}), 2, xy, "CUDA fusion region cannot inline erfc node 2"},
      {with(ops::BinaryMath{0, 1, BinaryMathKind::Atan2}), 2, std::nullopt,
       "CUDA lowering does not yet support atan2"},
      {with(ops::StopGradient{0}), 2, xy, "CUDA fusion region cannot inline stop_gradient node 2"},
      {with(ops::Sum{0}), 2, std::nullopt, "CUDA lowering does not yet support sum"},
      {with(ops::Add{0, 1}), 2, none, "CUDA fusion region cannot inline input node 0"},
      {with(ops::Add{0, 1}), 3, std::nullopt, "CUDA lowering references missing node 3"},
      {with(ops::Add{0, 1}), 3, xy, "CUDA lowering references missing node 3"},
      {with(ops::ScalarConstant{std::numeric_limits<double>::infinity()}), 2, std::nullopt,
       "CUDA lowering does not support non-finite scalar constants"},
      {with(ops::ScalarConstant{std::nan("")}), 2, xy,
       "CUDA fusion region does not support non-finite scalar constants"},
      {with(ops::Constant{TensorConstant(*DynamicTensor::make({3}, {1, 2, 3}))}), 2, std::nullopt,
       "the fused CUDA kernel does not bind array constants"},
  };
  for (const Case& c : cases) {
    const Result<std::string> text = dag_statements(c.nodes, c.out, c.inputs);
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error(), c.message);
  }
}

TEST(CudaDagStatements, ACastIsACopyAndACastToBoolFromAFloatIsAnInternalError) {
  // A cast to F32 is a plain copy of its operand's value. A cast from Bool to Bool is accepted,
  // but one from a float to Bool throws InternalError instead of returning an error.
  const NodeList narrowing{typed(ops::Input{"x"}, {3}), typed(ops::Cast{0}, {3}, F32)};
  EXPECT_EQ(dag_statements(narrowing, 1, std::nullopt).value(),
            "        const float morvex_value_0 = input_0[morvex_offset_0(index)];\n"
            "        const float morvex_value_1 = morvex_value_0;\n"
            "        output[index] = morvex_value_1;\n");
  const NodeList from_bool{typed(ops::Input{"b"}, {3}, Bool), typed(ops::Cast{0}, {3}, Bool)};
  EXPECT_TRUE(dag_statements(from_bool, 1, std::nullopt).has_value());
  const NodeList to_bool{typed(ops::Input{"x"}, {3}), typed(ops::Cast{0}, {3}, Bool)};
  EXPECT_THROW((void)dag_statements(to_bool, 1, std::nullopt), InternalError);
}

// ---- offsets --------------------------------------------------------------------------------

TEST(CudaOffsets, NamedBroadcastFunctions) {
  // Checks the fixed head and tail of the generated function and returns the offset expression
  // between them.
  const auto body = [](Shape output, Shape input) {
    const std::string text = broadcast_offset_function_named("f", output, input);
    const std::string head = "__device__ __forceinline__ unsigned long long f(unsigned long long index) { return ";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with("; }")) << text;
    return text.substr(head.size(), text.size() - head.size() - 3);
  };
  // Each kept input axis divides the index by the output stride and takes it modulo the extent.
  // For {4, 2, 5} to {4, 1, 5} and index 37: (37 / 10) % 4 * 5 = 15 and 37 % 5 = 2, so the offset
  // is 17, and the unit middle axis is dropped. A scalar or all-unit input always reads offset 0.
  EXPECT_EQ(body({2, 3}, {3}), "((index / 1ULL) % 3ULL) * 1ULL");
  EXPECT_EQ(body({2, 3}, {2, 1}), "((index / 3ULL) % 2ULL) * 1ULL");
  EXPECT_EQ(body({2, 3}, {}), "0ULL");
  EXPECT_EQ(body({2, 3}, {1, 1}), "0ULL");
  EXPECT_EQ(body({2, 3}, {2, 3}), "((index / 3ULL) % 2ULL) * 3ULL + ((index / 1ULL) % 3ULL) * 1ULL");
  EXPECT_EQ(body({4, 2, 5}, {4, 1, 5}), "((index / 10ULL) % 4ULL) * 5ULL + ((index / 1ULL) % 5ULL) * 1ULL");
}

TEST(CudaOffsets, OffsetExpressions) {
  // Here, when the input has as many elements as the output, as {6} does with {2, 3}, the offset
  // is the index itself. The index text is put in as given, parenthesised expressions included.
  EXPECT_EQ(offset_expression_with_index(Shape{2, 3}, Shape{2, 3}, "index"), "index");
  EXPECT_EQ(offset_expression_with_index(Shape{6}, Shape{2, 3}, "index"), "index");
  EXPECT_EQ(offset_expression_with_index(Shape{4, 5}, Shape{5}, "i"), "((i / 1ULL) % 5ULL) * 1ULL");
  EXPECT_EQ(offset_expression_with_index(Shape{4, 5}, Shape{}, "i"), "0ULL");
  EXPECT_EQ(offset_expression_with_index(Shape{4, 5}, Shape{4, 1}, "(index + 1ULL)"),
            "(((index + 1ULL) / 5ULL) % 4ULL) * 1ULL");
}

TEST(CudaOffsets, PackedHalves) {
  // The stride is 4 for both the {2, 4} and the {5, 2, 4} reference; the leading extent 5 does not
  // change it.
  EXPECT_EQ(scan_packed_stride(Shape{2, 4}, Shape{2, 4}).value(), 4u);
  EXPECT_EQ(scan_packed_stride(Shape{5, 2, 4}, Shape{2, 4}).value(), 4u);
  EXPECT_EQ(scan_packed_stride(Shape{4}, Shape{2, 4}).error(),
            "CUDA Scan packed reference has lower rank than the carry");
  EXPECT_EQ(scan_packed_stride(Shape{0, 4}, Shape{2, 4}).error(), "tensor extents must be greater than zero");
  // The half lane clears the index's half offset and adds the chosen half's. With stride 4 and
  // half 1, index 5 gives 5 - 4 + 4 = 5 and index 2 gives 2 - 0 + 4 = 6.
  EXPECT_EQ(scan_packed_half_lane(1, 4), "(index - ((index / 4ULL) % 2ULL) * 4ULL + 4ULL)");
  EXPECT_EQ(scan_packed_half_lane(0, 4), "(index - ((index / 4ULL) % 2ULL) * 4ULL + 0ULL)");
  // Only leading unit extents are ignored: {1, 1, 3} matches {3}, and {} matches {1, 1}. A
  // trailing or middle 1, as in {3, 1} or {1, 2, 1}, does not.
  EXPECT_TRUE(shapes_match_without_leading_units(Shape{1, 1, 3}, Shape{3}));
  EXPECT_FALSE(shapes_match_without_leading_units(Shape{3, 1}, Shape{3}));
  EXPECT_TRUE(shapes_match_without_leading_units(Shape{}, Shape{1, 1}));
  EXPECT_FALSE(shapes_match_without_leading_units(Shape{1, 2, 1}, Shape{2}));
}

// ---- the host predicate ---------------------------------------------------------------------

TEST(CudaScalarPredicate, OneFiniteValueNonZeroMeansTrue) {
  // The predicate must be one element, counted in the message, and finite in both precisions.
  const std::vector<float> three{1, 2, 3};
  EXPECT_EQ(scalar_predicate(std::span<const float>(three)).error(),
            "conditional predicate must be scalar, got 3 elements");
  EXPECT_EQ(scalar_predicate(std::span<const double>()).error(),
            "conditional predicate must be scalar, got 0 elements");
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const double one[] = {bad};
    EXPECT_EQ(scalar_predicate(std::span<const double>(one)).error(), "conditional predicate must be finite");
    const float one_float[] = {static_cast<float>(bad)};
    EXPECT_EQ(scalar_predicate(std::span<const float>(one_float)).error(),
              "conditional predicate must be finite");
  }
  // Only a nonzero value is true: -0.0 is false, while -1e-300 and the smallest float denormal are
  // true.
  const std::pair<double, bool> cases[] = {{-0.0, false}, {0.0, false}, {0.5, true}, {-1e-300, true}};
  for (const auto& [value, truth] : cases) {
    const double one[] = {value};
    EXPECT_EQ(scalar_predicate(std::span<const double>(one)).value(), truth) << value;
  }
  const float tiny[] = {std::numeric_limits<float>::denorm_min()};
  EXPECT_TRUE(scalar_predicate(std::span<const float>(tiny)).value());
}

}  // namespace cuda_scalar_text_test_local
}  // namespace morvex::cuda::text
