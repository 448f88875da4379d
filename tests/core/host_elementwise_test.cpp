#include <gtest/gtest.h>

#include <cmath>

#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {
namespace host_elementwise_test_local {

using test::bits;
using test::expect_error;
using test::expect_f64;
using test::kInf;
using test::kNaN;

// Distinct values per position, so a wrong offset shows.
DynamicTensor numbered(const Shape& shape, double base) {
  std::vector<double> values(test::count_of(shape));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = base + static_cast<double>(i);
  return test::f64(shape, std::move(values));
}

struct BroadcastCase {
  Shape lhs;
  Shape rhs;
  Shape out;
};

TEST(HostElementwise, BroadcastWalksMatchIndexArithmetic) {
  const std::vector<BroadcastCase> cases = {
      {{2, 3}, {2, 3}, {2, 3}},          // equal shapes
      {{1}, {4}, {4}},                   // one lhs element
      {{4}, {1}, {4}},                   // one rhs element
      {{1, 1}, {3}, {1, 3}},             // one element, but a different shape
      {{3}, {1, 1}, {1, 3}},
      {{}, {2, 3}, {2, 3}},              // scalar against any shape
      {{2, 3}, {}, {2, 3}},
      {{2, 1}, {3}, {2, 3}},             // general walks from here on
      {{1, 3}, {2, 1}, {2, 3}},
      {{2, 1, 3}, {4, 1}, {2, 4, 3}},
      {{3, 1, 2}, {1, 4, 1}, {3, 4, 2}},
      {{2, 2, 2}, {2, 1, 2}, {2, 2, 2}},
      {{5, 1, 1, 3}, {2, 1}, {5, 1, 2, 3}},
      {{1, 2, 1, 2}, {3, 1}, {1, 2, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("{} - {}", c.lhs, c.rhs));
    const DynamicTensor lhs = numbered(c.lhs, 1000.0);
    const DynamicTensor rhs = numbered(c.rhs, 0.25);
    std::vector<double> expected(test::count_of(c.out));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto index = test::unravel(i, c.out);
      expected[i] = lhs.storage.at(test::broadcast_source(index, c.lhs)) -
                    rhs.storage.at(test::broadcast_source(index, c.rhs));
    }
    // sub shows the operand order in every path.
    expect_f64(lhs.sub(rhs), c.out, expected);
  }
}

TEST(HostElementwise, SingleElementPathsKeepOperandOrder) {
  expect_f64(test::f64({1}, {5.0}).sub(test::f64({2}, {1.0, 2.0})), {2}, {4.0, 3.0});
  expect_f64(test::f64({2}, {1.0, 2.0}).sub(test::f64({1}, {5.0})), {2}, {-4.0, -3.0});
  expect_f64(test::f64({}, {1.0}).div(test::f64({2}, {2.0, 4.0})), {2}, {0.5, 0.25});
  expect_f64(test::f64({2}, {2.0, 4.0}).div(test::f64({}, {2.0})), {2}, {1.0, 2.0});
}

TEST(HostElementwise, ShapeErrorsPassThrough) {
  const auto a = test::f64({2}, {1, 2});
  const auto b = test::f64({3}, {1, 2, 3});
  const std::string message = "cannot broadcast tensor shapes [2] and [3]";
  expect_error(a.add(b), message);
  expect_error(a.sub(b), message);
  expect_error(a.mul(b), message);
  expect_error(a.div(b), message);
  expect_error(a.greater(b), message);
  expect_error(a.compare(b, TensorComparison::Equal), message);
  expect_error(a.elementwise(b, [](double x, double y) { return x + y; }), message);
}

TEST(HostElementwise, ArithmeticFollowsIeee) {
  const double kInvalid = ref::invalid_nan();  // 0/0 and 0*inf
  const auto a = test::f64({7}, {1.0, -1.0, 0.0, 1.0, -0.0, 1e308, kInf});
  const auto b = test::f64({7}, {0.0, 0.0, 0.0, -0.0, 0.0, 10.0, 0.0});
  expect_f64(a.div(b), {7}, {kInf, -kInf, kInvalid, -kInf, kInvalid, 1e308 / 10.0, kInf});
  expect_f64(a.mul(b), {7}, {0.0, -0.0, 0.0, -0.0, -0.0, kInf, kInvalid});
  expect_f64(test::f64({2}, {-0.0, -0.0}).add(test::f64({2}, {-0.0, 0.0})), {2}, {-0.0, 0.0});
  expect_f64(test::f64({1}, {0.0}).sub(test::f64({1}, {0.0})), {1}, {0.0});
}

TEST(HostElementwise, OperandsAreReadAsFloat64) {
  // Bool bytes read as 0 and 1 (byte 2 is true); float32 widens exactly.
  expect_f64(test::bools({1}, {1}).add(test::bools({1}, {1})), {1}, {2.0});
  expect_f64(test::bools({3}, {2, 0, 1}).mul(test::f64({3}, {5.0, 5.0, 5.0})), {3}, {5.0, 0.0, 5.0});
  expect_f64(test::f32({2}, {0.1f, 0.5f}).add(test::f64({}, {0.0})), {2},
             {static_cast<double>(0.1f), 0.5});
  expect_f64(test::f32({2, 1}, {0.1f, 0.2f}).sub(test::bools({2}, {1, 0})), {2, 2},
             {static_cast<double>(0.1f) - 1.0, static_cast<double>(0.1f),
              static_cast<double>(0.2f) - 1.0, static_cast<double>(0.2f)});
}

TEST(HostElementwise, GenericFunction) {
  const auto lhs = test::f64({2, 1}, {7.0, -7.0});
  const auto rhs = test::f64({3}, {2.0, 3.0, 4.0});
  expect_f64(lhs.elementwise(rhs, [](double a, double b) { return std::fmod(a, b); }),
             {2, 3}, {1.0, 1.0, 3.0, -1.0, -1.0, -3.0});
}

TEST(HostElementwise, ComparisonKinds) {
  const auto lhs = test::f64({6}, {1.0, 2.0, 2.0, kNaN, kNaN, -0.0});
  const auto rhs = test::f64({6}, {2.0, 1.0, 2.0, 1.0, kNaN, 0.0});
  struct Row {
    TensorComparison kind;
    std::vector<double> expected;
  };
  const std::vector<Row> rows = {
      {TensorComparison::Greater, {0, 1, 0, 0, 0, 0}},
      {TensorComparison::GreaterEqual, {0, 1, 1, 0, 0, 1}},
      {TensorComparison::Less, {1, 0, 0, 0, 0, 0}},
      {TensorComparison::LessEqual, {1, 0, 1, 0, 0, 1}},
      {TensorComparison::Equal, {0, 0, 1, 0, 0, 1}},
      {TensorComparison::NotEqual, {1, 1, 0, 1, 1, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(kind_name(row.kind)));
    expect_f64(lhs.compare(rhs, row.kind), {6}, row.expected);
  }
  expect_f64(lhs.greater(rhs), {6}, rows[0].expected);
}

TEST(HostElementwise, WhereSelect) {
  // NaN counts as true, both zeros as false.
  const auto cond = test::f64({4}, {kNaN, -0.0, 0.0, 2.0});
  expect_f64(cond.where_select(test::f64({4}, {1, 2, 3, 4}), test::f64({4}, {-1, -2, -3, -4})), {4},
             {1, -2, -3, 4});
  // Three different shapes broadcast together; bool and float32 operands read as float64.
  const auto c = test::bools({2, 1}, {0, 3});
  const auto yes = test::f32({3}, {0.5f, 1.5f, 2.5f});
  const auto no = test::f64({}, {-7.0});
  expect_f64(c.where_select(yes, no), {2, 3}, {-7, -7, -7, 0.5, 1.5, 2.5});
  expect_f64(test::f64({1, 3}, {1, 0, 1}).where_select(test::f64({2, 1}, {10, 20}), test::f64({2, 3}, {1, 2, 3, 4, 5, 6})),
             {2, 3}, {10, 2, 10, 20, 5, 20});
  expect_error(c.where_select(test::f64({3, 1}, {1, 2, 3}), no),
               "cannot broadcast tensor shapes [2, 1] and [3, 1]");
  expect_error(c.where_select(yes, test::f64({4}, {1, 2, 3, 4})),
               "cannot broadcast tensor shapes [2, 3] and [4]");
}

TEST(HostElementwise, AddAssignInPlaceWithoutAllocation) {
  auto self = test::f64({3}, {1.0, -0.0, 2.5});
  const void* vector = self.storage.identity();
  ASSERT_TRUE(self.add_assign(test::f32({3}, {0.5f, -0.0f, 1.0f})).has_value());
  EXPECT_EQ(self.storage.identity(), vector);
  expect_f64(self, {3}, {1.5, -0.0, 3.5});

  // A value added to itself.
  ASSERT_TRUE(self.add_assign(self).has_value());
  EXPECT_EQ(self.storage.identity(), vector);
  expect_f64(self, {3}, {3.0, -0.0, 7.0});
}

TEST(HostElementwise, AddAssignNeverWritesASharedVector) {
  auto self = test::f64({2}, {1.0, 2.0});
  const DynamicTensor clone = self;
  ASSERT_TRUE(self.add_assign(test::f64({2}, {10.0, 20.0})).has_value());
  expect_f64(self, {2}, {11.0, 22.0});
  expect_f64(clone, {2}, {1.0, 2.0});
  EXPECT_NE(self.storage.identity(), clone.storage.identity());

  // Adding a clone of itself: the clone keeps its values too.
  auto twice = test::f64({2}, {1.0, 2.0});
  const DynamicTensor same = twice;
  ASSERT_TRUE(twice.add_assign(same).has_value());
  expect_f64(twice, {2}, {2.0, 4.0});
  expect_f64(same, {2}, {1.0, 2.0});
}

TEST(HostElementwise, AddAssignFallsBackToAdd) {
  // Float32 self: becomes float64 through add.
  auto f32_self = test::f32({2}, {0.1f, 1.0f});
  ASSERT_TRUE(f32_self.add_assign(test::f32({2}, {0.2f, 1.0f})).has_value());
  expect_f64(f32_self, {2}, {static_cast<double>(0.1f) + static_cast<double>(0.2f), 2.0});

  // A NaN on either side: a new vector from add, the old one untouched.
  auto with_nan = test::f64({2}, {kNaN, 1.0});
  const DynamicTensor before = with_nan;
  ASSERT_TRUE(with_nan.add_assign(test::f64({2}, {1.0, 1.0})).has_value());
  EXPECT_NE(with_nan.storage.identity(), before.storage.identity());
  expect_f64(with_nan, {2}, {kNaN, 2.0});
  auto clean = test::f64({2}, {1.0, 1.0});
  const void* vector = clean.storage.identity();
  ASSERT_TRUE(clean.add_assign(test::f32({2}, {1.0f, std::nanf("")})).has_value());
  EXPECT_NE(clean.storage.identity(), vector);
  expect_f64(clean, {2}, {2.0, kNaN});

  // Different shapes: the broadcast sum replaces self.
  auto column = test::f64({2, 1}, {1.0, 2.0});
  ASSERT_TRUE(column.add_assign(test::bools({3}, {1, 0, 1})).has_value());
  expect_f64(column, {2, 3}, {2, 1, 2, 3, 2, 3});
}

TEST(HostElementwise, AddAssignFailureLeavesSelfUnchanged) {
  auto self = test::f32({2}, {1.0f, 2.0f});
  const void* vector = self.storage.identity();
  expect_error(self.add_assign(test::f64({3}, {1, 2, 3})), "cannot broadcast tensor shapes [2] and [3]");
  EXPECT_EQ(self.storage.identity(), vector);
  EXPECT_EQ(self.dtype, TensorDType::F32);
  EXPECT_EQ(self.shape, (Shape{2}));
}

TEST(HostElementwise, Powi) {
  const auto x = test::f64({7}, {2.0, 3.0, -0.0, kNaN, -1.0, 2.0, 0.5});
  expect_f64(x.powi(0), {7}, {1, 1, 1, 1, 1, 1, 1});
  expect_f64(x.powi(1), {7}, {2.0, 3.0, -0.0, kNaN, -1.0, 2.0, 0.5});
  expect_f64(x.powi(2), {7}, {4.0, 9.0, 0.0, kNaN, 1.0, 4.0, 0.25});
  expect_f64(x.powi(5), {7}, {32.0, 243.0, -0.0, kNaN, -1.0, 32.0, 0.03125});
  expect_f64(test::f64({3}, {2.0, -1.0, 1.0}).powi(2147483647), {3}, {kInf, -1.0, 1.0});
  expect_f64(test::f64({2}, {2.0, 0.5}).powi(1100), {2}, {kInf, 0.0});
  expect_f64(test::f32({2, 1}, {1.5f, -2.0f}).powi(3), {2, 1}, {3.375, -8.0});
  expect_error(x.powi(2147483648u), "powi exponent must fit in a signed 32-bit integer");
  expect_error(x.powi(4294967295u), "powi exponent must fit in a signed 32-bit integer");
}

TEST(HostElementwise, PowiMultipliesBySquaring) {
  // x^7 by square-and-multiply is ((1 * x) * x^2) * x^4 with x^2 = x*x, x^4 = x^2*x^2.
  const double x = 1.1;
  const double x2 = x * x;
  const double x4 = x2 * x2;
  expect_f64(test::f64({}, {x}).powi(7), {}, {((1.0 * x) * x2) * x4});
}

TEST(HostElementwise, SqrtAndDerivatives) {
  const auto x = test::f64({7}, {4.0, 2.0, 0.0, -0.0, -4.0, kInf, kNaN});
  expect_f64(x.sqrt(), {7}, {2.0, std::pow(2.0, 0.5), 0.0, 0.0, kNaN, kInf, kNaN});
  expect_f64(x.sqrt_derivative(0), {7}, {2.0, std::pow(2.0, 0.5), 0.0, 0.0, kNaN, kInf, kNaN});
  expect_f64(x.sqrt_derivative(1), {7}, {0.25, 0.5 * std::pow(2.0, -0.5), 0.0, 0.0, kNaN, 0.0, kNaN});
  expect_f64(x.sqrt_derivative(2), {7},
             {-0.03125, -0.25 * std::pow(2.0, -1.5), 0.0, 0.0, kNaN, -0.0, kNaN});
  // The third coefficient is ((0.5 * -0.5) * -1.5) = 0.375.
  expect_f64(test::f64({1}, {4.0}).sqrt_derivative(3), {1}, {0.375 * std::pow(4.0, -2.5)});

  // Below zero the result is the default quiet NaN exactly; a NaN input stays NaN.
  for (std::uint32_t order : {0u, 1u, 4u}) {
    const auto result = test::f64({1}, {-4.0}).sqrt_derivative(order);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(bits((*result->storage.f64())[0]), 0x7ff8'0000'0000'0000u);
  }
  // Float32 input keeps its shape and reads widened.
  expect_f64(test::f32({1, 1}, {0.25f}).sqrt(), {1, 1}, {0.5});
}

// The coefficient of the order-n derivative multiplied out over all n factors.
double full_sqrt_coefficient(std::uint32_t order) {
  double c = 1.0;
  for (std::uint32_t i = 0; i < order; ++i) c = c * (0.5 - static_cast<double>(i));
  return c;
}

TEST(HostElementwise, SqrtDerivativeCoefficientPastItsOverflow) {
  // The product overflows between these orders; on both sides of that point and far past
  // it (where it only changes sign) the coefficient has the bits of the whole product.
  ASSERT_TRUE(std::isfinite(full_sqrt_coefficient(150)));
  ASSERT_TRUE(std::isinf(full_sqrt_coefficient(200)));
  for (std::uint32_t order = 0; order <= 600; ++order) {
    SCOPED_TRACE(order);
    EXPECT_EQ(bits(scalar::sqrt_derivative_factors(order).coefficient), bits(full_sqrt_coefficient(order)));
  }
  // Order 2^32 - 1 has one positive factor and 2^32 - 2 negative ones: +inf; one order
  // less leaves an odd count of negative factors: -inf.
  const scalar::SqrtDerivativeFactors last = scalar::sqrt_derivative_factors(UINT32_MAX);
  EXPECT_EQ(last.coefficient, kInf);
  EXPECT_EQ(last.power, -4294967294.5);
  EXPECT_EQ(scalar::sqrt_derivative_factors(UINT32_MAX - 1).coefficient, -kInf);

  // The values at that order: +inf times x^(0.5 - n), which is +inf below 1, 1 at 1 and
  // +0 above (inf * 0 is the invalid-operation NaN); zeros and negative inputs as at every
  // order.
  // (The oracle multiplies at run time, as the operation does, so the NaN of inf * 0
  // carries the processor's bits and not a compile-time folding's.)
  const auto x = test::f64({7}, {0.25, 1.0, 4.0, 0.0, -0.0, -4.0, kInf});
  const auto times_infinity = [](double v) {
    volatile double c = kInf;
    return c * std::pow(v, 0.5 - 4294967295.0);
  };
  expect_f64(
      x.sqrt_derivative(UINT32_MAX), {7},
      {times_infinity(0.25), times_infinity(1.0), times_infinity(4.0), 0.0, 0.0, kNaN, times_infinity(kInf)});
  expect_f64(test::f64({1}, {0.5}).sqrt_derivative(UINT32_MAX - 1), {1}, {-kInf});
}

TEST(HostElementwise, BrokenValueIsAnInternalError) {
  // Storage shorter than its shape claims: the walk refuses instead of reading past it.
  DynamicTensor broken{HostTensorStorage::from_f64({1.0, 2.0}, TensorDType::F64), {3, 1}, TensorDType::F64};
  const auto row = test::f64({2}, {1.0, 2.0});
  EXPECT_THROW((void)broken.add(row), InternalError);
  EXPECT_THROW((void)broken.where_select(row, row), InternalError);
}

}  // namespace host_elementwise_test_local
}  // namespace morvex
