// Integer powers on every path that computes them: the host operation, scalar and tensor
// constant folding, fused programs and the unfused evaluator. Each computes x^n by
// square-and-multiply, whose bits differ from the C library's pow at the points below;
// the test asserts that difference, so it cannot pass with pow in place of the sequence.
#include <gtest/gtest.h>

#include <cmath>

#include "eval_checks.hpp"
#include "host_test_values.hpp"
#include "scalar_reference.hpp"

namespace morvex {
namespace powi_test_local {

struct PowiPoint {
  double x;
  std::uint32_t n;
};

// Points where square-and-multiply and pow round differently (found by search).
constexpr PowiPoint kPoints[] = {{1.2, 3}, {1.1, 8}, {-1.2, 5}, {1.2, 15}};

std::uint64_t bits_at(const DynamicTensor& value, std::size_t i) { return ref::bits_of(ref::read_elements(value)[i]); }

TEST(IntegerPowers, ReferencePointsAreWherePowDiffers) {
  // 1.2^3 by square-and-multiply is (1 * 1.2) * (1.2 * 1.2), which is 1.728, where
  // pow gives the float64 one below it.
  EXPECT_EQ(ref::bits_of(ref::powi(1.2, 3)), ref::bits_of((1.0 * 1.2) * (1.2 * 1.2)));
  EXPECT_EQ(ref::powi(1.2, 3), 1.728);
  for (const PowiPoint& p : kPoints) {
    EXPECT_NE(ref::bits_of(ref::powi(p.x, p.n)), ref::bits_of(std::pow(p.x, static_cast<double>(p.n))))
        << p.x << "^" << p.n;
  }
}

TEST(IntegerPowers, HostOperation) {
  for (const PowiPoint& p : kPoints) {
    SCOPED_TRACE(testing::Message() << p.x << "^" << p.n);
    test::expect_f64(test::f64({2}, {p.x, -p.x}).powi(p.n), {2}, {ref::powi(p.x, p.n), ref::powi(-p.x, p.n)});
  }
}

TEST(IntegerPowers, ConstantFolding) {
  for (const PowiPoint& p : kPoints) {
    SCOPED_TRACE(testing::Message() << p.x << "^" << p.n);
    const std::uint64_t expected = ref::bits_of(ref::powi(p.x, p.n));
    // A scalar constant folds to a scalar constant.
    TensorIr scalar;
    const TensorExecutionPlan folded = eval_test::plan_of(scalar, *scalar.powi(scalar.scalar_constant(p.x), p.n));
    ASSERT_EQ(folded.nodes->size(), 1u);
    const auto* value = std::get_if<ops::ScalarConstant>(&(*folded.nodes)[0].op);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(ref::bits_of(value->value), expected);
    // A tensor constant folds to a tensor constant.
    TensorIr tensor;
    const NodeId c = tensor.constant(ref::stored({1}, {p.x}, graph_test::F64), false);
    const TensorExecutionPlan tensor_folded = eval_test::plan_of(tensor, *tensor.powi(c, p.n));
    ASSERT_EQ(tensor_folded.nodes->size(), 1u);
    const auto* constant = std::get_if<ops::Constant>(&(*tensor_folded.nodes)[0].op);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(bits_at(constant->value.tensor(), 0), expected);
  }
}

TEST(IntegerPowers, FusedAndUnfusedEvaluation) {
  for (const PowiPoint& p : kPoints) {
    SCOPED_TRACE(testing::Message() << p.x << "^" << p.n);
    // powi(powi(x, n), 1): two members, so the plan fuses them into one region; the outer
    // power of one is exact.
    TensorIr g;
    const NodeId x = graph_test::input(g, "x", {3}, graph_test::F64);
    const NodeId out = *g.powi(*g.powi(x, p.n), 1);
    const TensorExecutionPlan plan = eval_test::plan_of(g, out);
    ASSERT_EQ(plan.cpu_fusion->regions.size(), 1u);
    const TensorInputs in = eval_test::inputs({{"x", eval_test::value({3}, {p.x, -p.x, 1.0})}});
    const std::vector<double> expected = {ref::powi(p.x, p.n), ref::powi(-p.x, p.n), 1.0};
    eval_test::expect_tensor(execute_cpu(plan, in), graph_test::F64, {3}, expected);
    const auto unfused = evaluate_tensor_nodes_fused(*plan.nodes, in, std::nullopt, nullptr);
    ASSERT_TRUE(unfused.has_value()) << unfused.error();
    eval_test::expect_tensor(*(*unfused)[plan.output_node_id], graph_test::F64, {3}, expected);
    eval_test::expect_tensor(evaluate(g, out, in), graph_test::F64, {3}, expected);
  }
}

}  // namespace powi_test_local
}  // namespace morvex
