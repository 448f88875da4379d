#include <gtest/gtest.h>

#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {
namespace {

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

}  // namespace
}  // namespace morvex
