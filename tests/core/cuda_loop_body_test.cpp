// Loop-body expressions: fori bodies, scan bodies with packed halves and element-wise
// plans with caller bindings, each node once per half context, and the refusals.
#include "cuda/text/loops/loop_body.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "cuda_text_checks.hpp"

namespace morvex::cuda::text {
namespace cuda_loop_body_test_local {

using namespace cuda_text_test;

// Wraps a node list in a fori plan through the shared loop_of helper, so each test states only the
// nodes and the node whose expression it asks for.
TensorForiExecutionPlan fori_of(NodeList nodes) { return loop_of<TensorForiExecutionPlan>(std::move(nodes)); }
TensorScanExecutionPlan scan_of(NodeList nodes) { return loop_of<TensorScanExecutionPlan>(std::move(nodes)); }

// The statements of a finished expression and the name it returns.
std::pair<std::vector<std::string>, std::string> parts(const std::string& expression) {
  // Splits a lowered body back into its statements and the name it returns, so tests compare
  // statements one by one instead of a whole string. The text must open with this head and close
  // with "; }())"; the statements sit between the head and the last " return ", one per line.
  const std::string head = "([&]() -> float { ";
  const std::size_t ret = expression.rfind(" return ");
  EXPECT_TRUE(expression.starts_with(head) && expression.ends_with("; }())") && ret != std::string::npos)
      << expression;
  std::vector<std::string> statements;
  std::string body = expression.substr(head.size(), ret - head.size());
  // The body is never changed inside the loop, so the condition only turns an empty body into no
  // statements; otherwise each newline ends one statement, and the text after the last newline is
  // the final one.
  for (std::size_t at = 0; !body.empty();) {
    const std::size_t end = body.find('\n', at);
    statements.push_back(body.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Eight is the length of " return " and six the length of the closing "; }())", so "...; return
  // morvex_body_value_3; }())" gives "morvex_body_value_3".
  const std::size_t name_at = ret + 8;
  return {statements, expression.substr(name_at, expression.size() - name_at - 6)};
}

// The target shape sets the index arithmetic of broadcast reads: a [3] capture against [2, 3] is
// read at ((index / 1) % 3) * 1, its last-axis extent 3 with stride 1.
const Shape kTarget{2, 3};
// With no slots, an input other than the carry or the index has no binding, which the refusal
// tests depend on.
const CaptureSlots kNoSlots{};

// A plan of the single input c lowers to one statement that reads the carry text and returns it.
TEST(CudaForiBody, TheCarryItself) {
  const TensorForiExecutionPlan plan = fori_of({typed(ops::Input{"c"}, kTarget)});
  EXPECT_EQ(fori_body_expression(plan, 0, kNoSlots, kTarget).value(),
            "([&]() -> float { const float morvex_body_value_0 = carry; return morvex_body_value_0; }())");
}

// Node 0 has two users but gets one temporary, and every operand is declared before the node that
// reads it; temporaries are numbered by node id.
TEST(CudaForiBody, EachNodeOnceOperandsFirstAndACastCopies) {
  // c * 2 + c, then the same with a Cast between the product and the sum.
  const TensorForiExecutionPlan plain = fori_of({typed(ops::Input{"c"}, kTarget), typed(ops::ScalarConstant{2.0}),
                                                 typed(ops::Mul{0, 1}, kTarget), typed(ops::Add{2, 0}, kTarget)});
  const auto [statements, result] = parts(fori_body_expression(plain, 3, kNoSlots, kTarget).value());
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "const float morvex_body_value_0 = carry;",
                            "const float morvex_body_value_1 = 2.0f;",
                            "const float morvex_body_value_2 = (morvex_body_value_0 * morvex_body_value_1);",
                            "const float morvex_body_value_3 = (morvex_body_value_2 + morvex_body_value_0);",
                        }));
  EXPECT_EQ(result, "morvex_body_value_3");

  // The Cast to float32 lowers to a plain copy of the product's temporary, and it shifts the sum's
  // number to 4.
  const TensorForiExecutionPlan cast =
      fori_of({typed(ops::Input{"c"}, kTarget), typed(ops::ScalarConstant{2.0}), typed(ops::Mul{0, 1}, kTarget),
               typed(ops::Cast{2}, kTarget, TensorDType::F32), typed(ops::Add{3, 0}, kTarget)});
  const auto [cast_statements, cast_result] = parts(fori_body_expression(cast, 4, kNoSlots, kTarget).value());
  ASSERT_EQ(cast_statements.size(), 5u);
  EXPECT_EQ(cast_statements[3], "const float morvex_body_value_3 = morvex_body_value_2;");
  EXPECT_EQ(cast_statements[4], "const float morvex_body_value_4 = (morvex_body_value_3 + morvex_body_value_0);");
}

// Slot numbers come from the map and not from the order the inputs appear: w is in slot 1 and is
// read first. A capture of the target's shape is read at index directly, while w of shape [3]
// takes the broadcast read on the last axis.
TEST(CudaForiBody, InputsReadTheCarryTheIndexOrTheirCaptureSlot) {
  // c + i * w + v with w of shape [3] in slot 1 and v of the target shape in slot 0.
  const TensorForiExecutionPlan plan =
      fori_of({typed(ops::Input{"c"}, kTarget), typed(ops::Input{"i"}), typed(ops::Input{"w"}, {3}),
               typed(ops::Mul{1, 2}, kTarget), typed(ops::Add{0, 3}, kTarget), typed(ops::Input{"v"}, kTarget),
               typed(ops::Add{4, 5}, kTarget)});
  const CaptureSlots slots{{"v", 0}, {"w", 1}};
  const auto [statements, result] = parts(fori_body_expression(plan, 6, slots, kTarget).value());
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "const float morvex_body_value_0 = carry;",
                            "const float morvex_body_value_1 = loop_index;",
                            "const float morvex_body_value_2 = capture_1[((index / 1ULL) % 3ULL) * 1ULL];",
                            "const float morvex_body_value_3 = (morvex_body_value_1 * morvex_body_value_2);",
                            "const float morvex_body_value_4 = (morvex_body_value_0 + morvex_body_value_3);",
                            "const float morvex_body_value_5 = capture_0[index];",
                            "const float morvex_body_value_6 = (morvex_body_value_4 + morvex_body_value_5);",
                        }));
}

// Each refusal must come back as an error with exactly this wording; the first case shows a quote
// in an input name escaped in the message.
TEST(CudaForiBody, Refusals) {
  struct Case {
    NodeList nodes;
    NodeId node;
    std::string message;
  };
  // Sum, erfc, concat, slice and min_axis are refused; an operand id beyond the list is reported
  // by that id (5), and so is a requested node beyond the list (1).
  const Case cases[] = {
      {{typed(ops::Input{"c"}), typed(ops::Input{"w\"x"}), typed(ops::Add{0, 1})}, 2,
       "CUDA Fori body input \"w\\\"x\" has no parent capture binding"},
      {{typed(ops::Input{"c"}), typed(ops::Sum{0})}, 1, "CUDA Fori body sum is not elementwise-lowerable"},
      {{typed(ops::Input{"c"}), typed(ops::UnaryMath{0, UnaryMathKind::Erfc})}, 1,
       "CUDA Fori body erfc is not elementwise-lowerable"},
      {{typed(ops::Input{"c"}), typed(ops::Concat{{0, 0}, 0}, {2})}, 1,
       "CUDA Fori body concat is not elementwise-lowerable"},
      {{typed(ops::Input{"c"}), typed(ops::Slice{0, 0, 0, 1})}, 1, "CUDA Fori body slice is not elementwise-lowerable"},
      {{typed(ops::Input{"c"}), typed(ops::ExtremumAxis{0, 0, TensorExtremum::Min})}, 1,
       "CUDA Fori body min_axis is not elementwise-lowerable"},
      {{typed(ops::Input{"c"}), typed(ops::Add{0, 5})}, 1, "CUDA Fori body node 5 is missing"},
      {{typed(ops::Input{"c"})}, 1, "CUDA Fori body node 1 is missing"},
  };
  // An empty target shape is passed because none of these cases gets as far as an index
  // expression.
  for (const Case& c : cases) {
    const Result<std::string> text = fori_body_expression(fori_of(c.nodes), c.node, kNoSlots, {});
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error(), c.message);
  }
}

// Division, log1p and atan2 lower to the float operator and the log1pf and atan2f functions, while
// the reshape, the stop-gradient and the custom call lower to copies; eight statements for eight
// nodes shows each gets one temporary.
TEST(CudaForiBody, DivisionOtherMathAndAliasesAreLowered) {
  // (c / 3) then atan2 with log1p, through a reshape, a stop-gradient and a custom call.
  const TensorForiExecutionPlan plan =
      fori_of({typed(ops::Input{"c"}), typed(ops::ScalarConstant{3.0}), typed(ops::Div{0, 1}),
               typed(ops::UnaryMath{2, UnaryMathKind::Log1p}), typed(ops::BinaryMath{2, 3, BinaryMathKind::Atan2}),
               typed(ops::Reshape{4}), typed(ops::StopGradient{5}), typed(ops::Custom{6, {0}, nullptr, 0, 7})});
  const auto [statements, result] = parts(fori_body_expression(plan, 7, kNoSlots, {}).value());
  ASSERT_EQ(statements.size(), 8u);
  EXPECT_EQ(statements[2], "const float morvex_body_value_2 = (morvex_body_value_0 / morvex_body_value_1);");
  EXPECT_EQ(statements[3], "const float morvex_body_value_3 = log1pf(morvex_body_value_2);");
  EXPECT_EQ(statements[4], "const float morvex_body_value_4 = atan2f(morvex_body_value_2, morvex_body_value_3);");
  EXPECT_EQ(statements[7], "const float morvex_body_value_7 = morvex_body_value_6;");
}

// A chain of 200000 sin nodes, each reading the one before; the lowering must walk it without
// recursion as deep as the chain, which could exhaust the stack.
TEST(CudaForiBody, ADeepChainNeedsNoDeepRecursion) {
  NodeList nodes{typed(ops::Input{"c"})};
  for (NodeId id = 1; id < 200000; ++id) nodes.push_back(typed(ops::UnaryMath{id - 1, UnaryMathKind::Sin}));
  const Result<std::string> text = fori_body_expression(fori_of(std::move(nodes)), 199999, kNoSlots, {});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->ends_with("const float morvex_body_value_199999 = sinf(morvex_body_value_199998); return "
                              "morvex_body_value_199999; }())"));
}

// ---- scan bodies ------------------------------------------------------------------------------

TEST(CudaScanBody, OutsideHalvesTheCarryTextAndPlainCaptureReads) {
  // Outside any half (std::nullopt) the carry is read as the given text "state" unchanged, and a
  // [3] capture keeps the plain broadcast read.
  const TensorScanExecutionPlan plan =
      scan_of({typed(ops::Input{"c"}, kTarget), typed(ops::Input{"w"}, {3}), typed(ops::Sub{0, 1}, kTarget)});
  const auto [statements, result] =
      parts(scan_body_expression_in_half(plan, 2, {{"w", 0}}, kTarget, "state", std::nullopt).value());
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "const float morvex_body_value_0 = state;",
                            "const float morvex_body_value_1 = capture_0[((index / 1ULL) % 3ULL) * 1ULL];",
                            "const float morvex_body_value_2 = (morvex_body_value_0 - morvex_body_value_1);",
                        }));
}

// With HalfContext{1, 4} the carry is read as state_1, and a capture of the pair's shape is moved
// to half 1: index 2 (half 0) reads 2 - 0 + 4 = 6, and index 6 reads 6 - 4 + 4 = 6.
TEST(CudaScanBody, HalfOneReadsTheCarryHalfAndCapturesAtItsLane) {
  const Shape pair{2, 4};
  const TensorScanExecutionPlan plan =
      scan_of({typed(ops::Input{"c"}, pair), typed(ops::Input{"w"}, pair), typed(ops::Mul{0, 1}, pair)});
  const auto [statements, result] =
      parts(scan_body_expression_in_half(plan, 2, {{"w", 3}}, pair, "state", HalfContext{1, 4}).value());
  EXPECT_EQ(statements,
            (std::vector<std::string>{
                "const float morvex_body_value_0 = state_1;",
                "const float morvex_body_value_1 = capture_3[(index - ((index / 4ULL) % 2ULL) * 4ULL + 4ULL)];",
                "const float morvex_body_value_2 = (morvex_body_value_0 * morvex_body_value_1);",
            }));
}

// c = [2, 4]; its two halves (slices at 0 and 1), their product, and the pair (product,
// first half) stacked again.
NodeList packed_pair_body(std::size_t concat_axis = 0) {
  // The concat axis is a parameter so that a refusal case can move it off the packed axis 0.
  return {typed(ops::Input{"c"}, {2, 4}),          typed(ops::Slice{0, 0, 0, 1}, {1, 4}),
          typed(ops::Slice{0, 0, 1, 1}, {1, 4}),   typed(ops::Mul{1, 2}, {1, 4}),
          typed(ops::Concat{{3, 1}, concat_axis}, {2, 4})};
}

TEST(CudaScanBody, PackedPairsSelectHalvesAndANodeGetsOneTemporaryPerHalf) {
  const TensorScanExecutionPlan plan = scan_of(packed_pair_body());
  const Shape pair{2, 4};
  // The inner form takes the builder, so both halves add to one statement list and number their
  // temporaries in one sequence.
  ScalarExpressionBuilder builder;
  const std::string first =
      scan_body_expression_in_half_inner(plan, 4, kNoSlots, pair, "state", HalfContext{0, 4}, builder)
          .value();
  const std::string second =
      scan_body_expression_in_half_inner(plan, 4, kNoSlots, pair, "state", HalfContext{1, 4}, builder)
          .value();
  // The input c gets one temporary per half (0 and 2) and is not redeclared; each slice node is
  // lowered again in each half it is reached from. Half 1 of the concat selects operand 1, so the
  // product is not emitted again.
  EXPECT_EQ(builder.statements(),
            (std::vector<std::string>{
                "const float morvex_body_value_0 = state_0;",              // c, half 0
                "const float morvex_body_value_1 = morvex_body_value_0;",  // slice 0 in half 0
                "const float morvex_body_value_2 = state_1;",              // c, half 1
                "const float morvex_body_value_3 = morvex_body_value_2;",  // slice 1 in half 0
                "const float morvex_body_value_4 = (morvex_body_value_1 * morvex_body_value_3);",
                "const float morvex_body_value_5 = morvex_body_value_4;",  // the concat, half 0
                "const float morvex_body_value_6 = morvex_body_value_0;",  // slice 0 in half 1
                "const float morvex_body_value_7 = morvex_body_value_6;",  // the concat, half 1
            }));
  EXPECT_EQ(first, "morvex_body_value_5");
  EXPECT_EQ(second, "morvex_body_value_7");
}

TEST(CudaScanBody, PackedPairRefusals) {
  // Without a half context the packed slice and concat are refused; with one, the half width must
  // equal the reference's last extent, the concat must lie on axis 0, and its extent must match
  // the reference's packed axis.
  const Shape pair{2, 4};
  struct Case {
    NodeList nodes;
    NodeId node;
    Shape target;
    std::optional<HalfContext> half;
    std::string message;
  };
  const Case cases[] = {
      {packed_pair_body(), 4, pair, std::nullopt,
       "CUDA Scan packed-pair concat requires half-aware lowering"},
      {packed_pair_body(), 3, pair, std::nullopt, "CUDA Scan packed-pair slice requires half-aware lowering"},
      {packed_pair_body(), 4, pair, HalfContext{0, 2},
       "CUDA Scan concat [2, 4] is not aligned with the packed carry axis of reference [2, 4]"},
      {packed_pair_body(1), 4, pair, HalfContext{0, 4},
       "CUDA Scan concat [2, 4] is not aligned with the packed carry axis of reference [2, 4]"},
      {packed_pair_body(), 4, Shape{3, 4}, HalfContext{0, 4},
       "CUDA Scan concat [2, 4] is not aligned with the packed carry axis of reference [3, 4]"},
      {{typed(ops::Input{"c"}), typed(ops::UnaryMath{0, UnaryMathKind::Erfc})},
       1,
       {},
       std::nullopt,
       "CUDA Scan body erfc is not elementwise-lowerable"},
      {{typed(ops::Input{"c"}), typed(ops::Input{"u"}), typed(ops::Add{0, 1})},
       2,
       {},
       std::nullopt,
       "CUDA Scan body input \"u\" has no parent capture binding"},
      {{typed(ops::Input{"c"})}, 3, {}, std::nullopt, "CUDA Scan body node 3 is missing"},
  };
  // Every case runs with no capture slots, which is what makes input u unbound.
  for (const Case& c : cases) {
    const Result<std::string> text =
        scan_body_expression_in_half(scan_of(c.nodes), c.node, kNoSlots, c.target, "state", c.half);
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error(), c.message);
  }
}

// Half 1 selects operand b, which has one element and so is read at capture_1[0ULL]; only the
// selected operand and the concat's copy are emitted, two statements in all.
TEST(CudaScanBody, AnAlignedConcatOfABroadcastPairAgainstALargerReference) {
  // Reference [5, 2, 4], concat [2, 1]: the aligned extents are 2 and 1, the half width
  // is the reference's last extent.
  const TensorScanExecutionPlan plan = scan_of({typed(ops::Input{"a"}, {1, 1}), typed(ops::Input{"b"}, {1, 1}),
                                                typed(ops::Concat{{0, 1}, 0}, {2, 1})});
  const Result<std::string> text =
      scan_body_expression_in_half(plan, 2, {{"a", 0}, {"b", 1}}, Shape{5, 2, 4}, "state", HalfContext{1, 4});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(parts(*text).first, (std::vector<std::string>{"const float morvex_body_value_0 = capture_1[0ULL];",
                                                          "const float morvex_body_value_1 = morvex_body_value_0;"}));
}

// ---- element-wise plans with bindings ---------------------------------------------------------

TEST(CudaElementwisePlan, BindingsAreCapturesOrVerbatimTexts) {
  // A binding is either verbatim text placed as it stands (carry_tangent) or a capture slot read
  // with the given index name: b of [2, 1] against [2, 3] reads capture_2 at ((lane / 3) % 2) * 1,
  // so lane 4 reads element 1.
  const TensorExecutionPlan plan =
      plan_of({typed(ops::Input{"a"}, kTarget), typed(ops::Input{"b"}, {2, 1}), typed(ops::Div{0, 1}, kTarget)});
  const ElementwiseBindings bindings{{"a", ElementwiseInput::expression("carry_tangent")},
                                     {"b", ElementwiseInput::capture(2)}};
  const auto [statements, result] =
      parts(elementwise_plan_expression_with_index(plan, 2, bindings, kTarget, "lane").value());
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "const float morvex_body_value_0 = carry_tangent;",
                            "const float morvex_body_value_1 = capture_2[((lane / 3ULL) % 2ULL) * 1ULL];",
                            "const float morvex_body_value_2 = (morvex_body_value_0 / morvex_body_value_1);",
                        }));
}

// An unbound input and a missing node use the element-wise plan wording, while unsupported
// operations, including an infinite scalar constant, are reported with the Fori VJP body wording.
TEST(CudaElementwisePlan, RefusalsUseTheReverseBodyWording) {
  const ElementwiseBindings bound{{"a", ElementwiseInput::expression("x")}};
  struct Case {
    NodeList nodes;
    NodeId node;
    std::string message;
  };
  const Case cases[] = {
      {{typed(ops::Input{"a"}), typed(ops::Input{"z"}), typed(ops::Mul{0, 1})}, 2,
       "CUDA elementwise plan input \"z\" has no binding"},
      {{typed(ops::Input{"a"}), typed(ops::UnaryMath{0, UnaryMathKind::Erfc})}, 1,
       "CUDA Fori VJP body uses unsupported erfc operation"},
      {{typed(ops::Input{"a"}), typed(ops::Sum{0})}, 1, "CUDA Fori VJP body uses unsupported sum operation"},
      {{typed(ops::Input{"a"}), typed(ops::Concat{{0, 0}, 0}, {2})}, 1,
       "CUDA Fori VJP body uses unsupported concat operation"},
      {{typed(ops::Input{"a"}), typed(ops::ScalarConstant{std::numeric_limits<double>::infinity()}),
        typed(ops::Add{0, 1})},
       2, "CUDA Fori VJP body uses unsupported constant operation"},
      {{typed(ops::Input{"a"})}, 1, "CUDA elementwise plan node 1 is missing"},
  };
  for (const Case& c : cases) {
    const Result<std::string> text =
        elementwise_plan_expression_with_index(plan_of(c.nodes), c.node, bound, {}, "index");
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error(), c.message);
  }
}

// A float cast to bool is not returned as an error Result but thrown as InternalError; the (void)
// only discards the value the call would return.
TEST(CudaElementwisePlan, ACastToBoolFromAFloatIsAnInternalError) {
  const TensorExecutionPlan plan = plan_of({typed(ops::Input{"a"}), typed(ops::Cast{0}, {}, TensorDType::Bool)});
  const ElementwiseBindings bound{{"a", ElementwiseInput::expression("x")}};
  EXPECT_THROW((void)elementwise_plan_expression_with_index(plan, 1, bound, {}, "index"), InternalError);
}

}  // namespace cuda_loop_body_test_local
}  // namespace morvex::cuda::text
