// The verifier itself: it must accept what the builders make and name the first node
// whose stored type or operand order breaks the rules.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "graph_checks.hpp"

namespace morvex {
namespace graph_verifier_test_local {

using namespace graph_test;

// Unwraps a builder result. On failure, expect_value records the message and throws, which ends
// only this test.
NodeId ok(const Result<NodeId>& id) { return expect_value(id); }

// A failed check reports the failure and ends its test only: it must not read the value a
// failed result lacks, which would end the whole run.
TEST(GraphChecks, ExpectValueReportsAMissingResultWithoutReadingIt) {
  // The block must produce exactly one nonfatal failure containing the text; the ADD_FAILURE
  // inside expect_value is that failure. The catch stops the exception from ending the test, and
  // the flag proves the throw happened.
  EXPECT_NONFATAL_FAILURE(
      {
        bool ended = false;
        try {
          (void)expect_value(Result<NodeId>(fail("no node")));
        } catch (const std::runtime_error&) {
          ended = true;
        }
        EXPECT_TRUE(ended);
      },
      "expected a value, got the failure: no node");
}

// One graph mixing f32 and f64 inputs, a scalar constant, comparison, select, concat, a negative
// axis, transpose with no permutation, cast, reshape, slice, pad and a product reduction must pass
// unchanged.
TEST(GraphVerifier, AcceptsWhatTheBuildersMake) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F32);
  const NodeId y = input(g, "y", {3}, F64);
  const NodeId s = ok(g.add(x, g.scalar_constant(2.0)));
  const NodeId m = ok(g.compare(s, s, TensorComparison::Less));
  const NodeId w = ok(g.where_select(m, s, x));
  ok(g.sum_axis(ok(g.concat(std::vector<NodeId>{w, x}, 0)), -1));
  ok(g.matmul(ok(g.transpose(w, std::nullopt)), x));
  ok(g.reshape(ok(g.cast(x, F64)), {3, 2}));
  ok(g.pad_slice(ok(g.slice(y, 0, 1, 2)), {5}, 0, 3));
  ok(g.prod_axis(x, 1));
  EXPECT_TRUE(test::graph_verified(g));
}

// The report is the problem line, then listing lines within three ids of node 2. Only nodes 0 to 2
// exist, and the bad one is marked "  > ".
TEST(GraphVerifier, NamesTheFirstBadNodeWithItsNeighbourhood) {
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId e = ok(g.exp(x));
  // Stored as f32 although its operands make it f64.
  g.push_node(ops::Add{x, e}, {3}, F32, false);
  const ::testing::AssertionResult verdict = test::graph_verified(g);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(std::string(verdict.message()),
            "node 2 is f32 [3], but its operands make it f64 [3]\n"
            "    %0 = input[name=x] : tensor<3xf64>\n"
            "    %1 = exp(%0) : tensor<3xf64>\n"
            "  > %2 = add(%0, %1) : tensor<3xf32>\n");
}

// Each case breaks a single rule, and only the first line of the report is compared.
TEST(GraphVerifier, RejectsBrokenNodes) {
  struct Case {
    const char* name;
    NodeList nodes;
    std::string first_line;
  };
  const TensorNode x{ops::Input{"x"}, {3}, F64};
  const TensorNode b{ops::Input{"b"}, {3}, Bool};
  // In the first case, node 1 reads node 2 and is reported before node 2 is examined. Sum makes a
  // scalar, so [3] is wrong. Slice start 2 with length 2 ends at 4, past extent 3.
  const Case cases[] = {
      {"operand after its user",
       {x, TensorNode{ops::Sqrt{2}, {3}, F64}, TensorNode{ops::Sqrt{0}, {3}, F64}},
       "node 1 reads node 2, which does not precede it"},
      {"wrong shape", {x, TensorNode{ops::Sum{0}, {3}, F64}}, "node 1 is f64 [3], but its operands make it f64 []"},
      {"wrong weak flag", {x, TensorNode{ops::Sqrt{0}, {3}, F64, true}},
       "node 1 is f64 [3] weak, but its operands make it f64 [3]"},
      {"bool arithmetic", {b, TensorNode{ops::Mul{0, 0}, {3}, Bool}},
       "node 1 breaks the type rules: mul is not defined for bool tensors; use logical_and/logical_or/logical_not "
       "(& | ~) or convert explicitly with astype"},
      {"a comparison is bool", {x, TensorNode{ops::Compare{0, 0, TensorComparison::Equal}, {3}, F64}},
       "node 1 is f64 [3], but its operands make it bool [3]"},
      {"slice beyond the extent", {x, TensorNode{ops::Slice{0, 0, 2, 2}, {2}, F64}},
       "node 1 breaks the type rules: invalid slice [2..4) on axis 0 for shape [3]"},
  };
  for (const Case& c : cases) {
    const ::testing::AssertionResult verdict = test::graph_verified(c.nodes);
    ASSERT_FALSE(verdict) << c.name;
    const std::string message = verdict.message();
    // Cuts the report at its first newline, leaving out the listing.
    EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line) << c.name;
  }
}

}  // namespace graph_verifier_test_local
}  // namespace morvex
