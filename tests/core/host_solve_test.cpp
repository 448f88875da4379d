#include <gtest/gtest.h>

#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {
namespace host_solve_test_local {

using test::expect_error;
using test::expect_f64;
using test::kInf;
using test::kNaN;

constexpr const char* kSingular = "solve requires a non-singular coefficient matrix";

struct SolveCase {
  const char* name;
  std::size_t n;
  std::size_t k;
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> x;
};

TEST(HostSolve, Systems) {
  // Expected values are exact or come from an independent implementation of the same
  // elimination order.
  const std::vector<SolveCase> cases = {
      {"lower triangular, forwards", 2, 1, {2, 0, 1, 4}, {2, 9}, {1, 2}},
      {"upper triangular, backwards", 2, 2, {2, 1, 0, 4}, {4, 1, 8, -2}, {1, 0.75, 2, -0.5}},
      {"diagonal", 3, 1, {2, 0, 0, 0, -4, 0, 0, 0, 0.5}, {1, 2, 3}, {0.5, -0.5, 6}},
      {"negative zeros count as zero", 2, 1, {1, -0.0, 3, 1}, {1, 4}, {1, 1}},
      {"zero diagonal swaps rows", 2, 1, {0, 1, 1, 0}, {3, 5}, {5, 3}},
      {"general 3x3 by elimination", 3, 2,
       {2, 1, -1, -3, -1, 2, -2, 1, 2},
       {8, 0.1, -11, 0.2, -3, 0.3},
       {2.0, 0.7000000000000006, 3.0000000000000004, -0.3000000000000004, -0.9999999999999999,
        1.0000000000000007}},
      // Column 0 holds 0.7 and -0.7: the later row is the pivot (the earlier one would
      // give 0.4859813084112151 for the first unknown).
      {"equal magnitudes pick the last row", 3, 1,
       {0.7, 0.6, 0.3, -0.7, 2.9, 0.2, 0.1, 2.9, 1.1},
       {1, 2, 3},
       {0.48598130841121495, 0.7601246105919003, 0.6791277258566978}},
      // Substitution stops at 1e10 / 1e-300; elimination returns what it computes.
      {"overflowing substitution falls back", 1, 1, {1e-300}, {1e10}, {kInf}},
      {"tiny pivot is used", 2, 1, {1e-300, 1, 1e-300, 2}, {1, 1}, {9.999999999999999e+299, -0.0}},
      // An infinity sends even the identity to elimination, where 0 * inf turns every
      // unknown into NaN (substitution would have given inf and 1).
      {"infinity goes to elimination", 2, 1, {1, 0, 0, 1}, {kInf, 1}, {ref::invalid_nan(), ref::invalid_nan()}},
      {"NaN coefficient", 2, 1, {1, 0, kNaN, 1}, {1, 1}, {kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = test::f64({c.n, c.n}, c.a);
    const auto b = test::f64({c.n, c.k}, c.b);
    expect_f64(a.solve_matrix(b), {c.n, c.k}, c.x);
  }
}

// Substitution written out for the test: row r of every column starts from b, subtracts
// a[r][c] * x[c] for the already solved rows c in ascending order, then divides by
// a[r][r]. Forwards from the first row, or backwards from the last.
std::vector<double> substituted(const std::vector<double>& a, std::vector<double> b, std::size_t n, std::size_t k,
                                bool forwards) {
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t r = forwards ? step : n - 1 - step;
    const std::size_t first = forwards ? 0 : r + 1;
    const std::size_t last = forwards ? r : n;
    for (std::size_t j = 0; j < k; ++j) {
      double acc = b[r * k + j];
      for (std::size_t c = first; c < last; ++c) acc = acc - a[r * n + c] * b[c * k + j];
      b[r * k + j] = acc / a[r * n + r];
    }
  }
  return b;
}

TEST(HostSolve, TriangularSystemsAreSubstitutedInTheirOrder) {
  // Lower and diagonal matrices go forwards, upper ones backwards, with several columns
  // each. The other order gives other values for a triangular matrix, and other signed
  // zeros for a diagonal one: its zeros off the diagonal still enter the sums, and
  // -0 - (-0 * 4) is +0 where -0 - (+0 * 0.5) stays -0.
  struct Case {
    const char* name;
    std::vector<double> a, b, x;
    bool forwards;
  };
  const std::vector<Case> cases = {
      {"diagonal with signed zeros",
       {2, -0.0, 0.0, 0.0, -4, -0.0, -0.0, 0.0, 0.5},
       {-0.0, 1, -0.0, -0.0, -0.0, 3, -0.0, 2, -0.0},
       {-0.0, 0.5, -0.0, -0.0, 0.0, -0.75, 0.0, 4, 0.0},
       true},
      // Elimination with pivoting would swap rows here and give 0.49999999999999939 for
      // the second unknown of the first column.
      {"lower",
       {2, 0, 0, 1, 4, 0, -3, 0.5, 8},
       {2, 1, -4, 9, 0.5, 2, 1, 7, 0.25},
       {1, 0.5, -2, 2, 0, 1, 0.375, 1.0625, -0.78125},
       true},
      {"upper",
       {2, 1, -3, 0, 4, 0.5, 0, 0, 8},
       {2, 1, -4, 9, 0.5, 2, 1, 7, 0.25},
       {0.0703125, 1.8046875, -2.201171875, 2.234375, 0.015625, 0.49609375, 0.125, 0.875, 0.03125},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> expected = substituted(c.a, c.b, 3, 3, c.forwards);
    const std::vector<double> other_order = substituted(c.a, c.b, 3, 3, !c.forwards);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(test::bits(expected[i]), test::bits(c.x[i])) << i;
    bool order_shows = false;
    for (std::size_t i = 0; i < expected.size(); ++i) order_shows |= test::bits(expected[i]) != test::bits(other_order[i]);
    ASSERT_TRUE(order_shows) << "the case must tell the two orders apart";
    expect_f64(test::f64({3, 3}, c.a).solve_matrix(test::f64({3, 3}, c.b)), {3, 3}, c.x);
  }
}

TEST(HostSolve, SingularMatrices) {
  const std::vector<std::vector<double>> matrices = {
      {1, 2, 2, 4},          // dependent rows
      {1, 0, 2, 0},          // zero column
      {0, 0, 0, 0},          // zero matrix
      {1, 0, 0, -0.0},       // diagonal with a zero
      {0, 1, 0, 1},          // zero first column, triangular in shape
  };
  for (const auto& m : matrices) {
    expect_error(test::f64({2, 2}, m).solve_matrix(test::f64({2, 1}, {1, 1})), kSingular);
  }
  expect_error(test::f64({1, 1}, {0.0}).solve_matrix(test::f64({1, 3}, {1, 2, 3})), kSingular);
}

TEST(HostSolve, InputsAreReadAsFloat64) {
  expect_f64(test::f32({2, 2}, {2, 0, 1, 4}).solve_matrix(test::bools({2, 1}, {2, 1})), {2, 1},
             {0.5, 0.125});
}

TEST(HostSolve, WrongShapesAreAnInternalError) {
  EXPECT_THROW((void)test::f64({2, 3}, {1, 2, 3, 4, 5, 6}).solve_matrix(test::f64({2, 1}, {1, 2})), InternalError);
  EXPECT_THROW((void)test::f64({2, 2}, {1, 0, 0, 1}).solve_matrix(test::f64({3}, {1, 2, 3})), InternalError);
}

}  // namespace host_solve_test_local
}  // namespace morvex
