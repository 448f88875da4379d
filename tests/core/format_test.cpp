/*
 * Tests the text helpers: plain_float prints a double as its shortest round-trip digits with no
 * exponent, and quoted_name escapes a name into a double-quoted string. format fills each "{}"
 * with the display form of shapes, dtypes, integers, doubles and strings, and throws InternalError
 * on a surplus argument. MORVEX_TRY passes the first failing Result on to its caller.
 */
#include "support/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {
namespace format_test_local {

TEST(PlainFloat, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e20, "100000000000000000000"},
      // The shortest digits, not the exact binary value (99999999999999991611392).
      {1e23, "100000000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {2.5e-5, "0.000025"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_float(c.value), c.text) << c.text;
  // 5e-324 is the smallest denormal and its shortest digits are a single 5, so the text is "0.",
  // then 323 zeros, then 5.
  EXPECT_EQ(plain_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(plain_float(-1e300), "-1" + std::string(300, '0'));
}

TEST(PlainFloat, ExtremesReadBack) {
  for (double value : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                       -std::numeric_limits<double>::min(), 1e308, -1.7976931348623157e308, 3.0e-310,
                       0.1 + 0.2, 1.0 / 3.0}) {
    const std::string text = plain_float(value);
    EXPECT_EQ(text.find('e'), std::string::npos);
    // strtod must read the text back to exactly the same double, so the digits have to round-trip
    // even for the maximum, denormals and sums like 0.1 + 0.2.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
  }
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string name;
    const char* text;
  };
  const Case cases[] = {
      {"x", "\"x\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"l\nr\tt\rc", "\"l\\nr\\tt\\rc\""},
      {std::string("\x01\x1b\x7f", 3), "\"\\u{1}\\u{1b}\\u{7f}\""},
      {std::string("\0", 1), "\"\\u{0}\""},
      {"\xc2\x85", "\"\\u{85}\""},          // NEL, a C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // kept as written
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_name(c.name), c.text);
}

TEST(Format, FillsPlaceholdersWithDisplayForms) {
  EXPECT_EQ(format("cannot broadcast tensor shapes {} and {}", Shape{2, 3}, Shape{}),
            "cannot broadcast tensor shapes [2, 3] and []");
  EXPECT_EQ(format("axis {} is out of bounds for rank {}", std::int64_t{-4}, std::size_t{3}),
            "axis -4 is out of bounds for rank 3");
  EXPECT_EQ(format("{} and {} and {}", TensorDType::F32, TensorDType::Bool, 0.5),
            "f32 and bool and 0.5");
  EXPECT_EQ(format("no placeholders"), "no placeholders");
  EXPECT_EQ(format("{}{}", "a", std::string("b")), "ab");
}

TEST(Format, SurplusArgumentIsAnInternalError) {
  // Two arguments for a single placeholder.
  EXPECT_THROW(format("only {}", 1, 2), InternalError);
}

Result<int> half(int x) {
  if (x % 2 != 0) return fail(format("{} is odd", x));
  return x / 2;
}

Result<int> quarter(int x) {
  // MORVEX_TRY returns the failure from quarter at once. quarter(5) fails here, so the second half
  // never runs, while quarter(6) passes 3 on and then fails with "3 is odd".
  const int h = MORVEX_TRY(half(x));
  return MORVEX_TRY(half(h));
}

TEST(Result, TryPassesTheFirstFailureOn) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "3 is odd");
  EXPECT_EQ(quarter(5).error(), "5 is odd");
}

}  // namespace format_test_local
}  // namespace morvex
