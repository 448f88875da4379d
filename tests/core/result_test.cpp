// Results with typed errors: MORVEX_TRY passes the callee's error on, a `Failure` caller
// takes any narrower error, and MORVEX_UNREACHABLE reports a broken invariant.
#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/result.hpp"

namespace morvex {
namespace result_test_local {

// '7' gives 7 by subtracting '0'. Any character outside '0'..'9' fails with a plain string error,
// which a Failure caller holds as its std::string alternative.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

// The success value "cpu" has length 3, which combined adds to ten times the digit.
Result<std::string, UnsupportedOperation> device_of(bool cuda) {
  if (cuda) return fail(UnsupportedOperation{"jvp is not supported on cuda", "jvp", "cuda"});
  return "cpu";
}

// Indices 3 and up fail; everything below, negatives included, succeeds.
Result<void, BoundaryError> check_index(int index) {
  if (index >= 3) return fail(BoundaryError{BoundaryKind::kIndexError, "index 3 is out of range"});
  return {};
}

// One caller over three callees with different error types.
Result<int, Failure> combined(char c, bool cuda, int index) {
  // When a callee fails, the TRY returns that error from combined, so callees listed after it are
  // not reached.
  const int digit = MORVEX_TRY(parse_digit(c));
  const std::string device = MORVEX_TRY(device_of(cuda));
  MORVEX_TRY(check_index(index));
  // For ('7', false, 0): 7 * 10 + 3 = 73, the value the test expects.
  return digit * 10 + static_cast<int>(device.size());
}

// A caller whose error type is the callee's own.
Result<std::size_t, UnsupportedOperation> device_length(bool cuda) {
  // TRY is used as an expression here; because the error types match, the callee's
  // UnsupportedOperation comes back unchanged.
  return MORVEX_TRY(device_of(cuda)).size();
}

TEST(Result, TryPassesTheCalleesErrorOn) {
  EXPECT_EQ(combined('7', false, 0), 73);

  const Result<int, Failure> not_digit = combined('x', false, 0);
  ASSERT_FALSE(not_digit);
  ASSERT_TRUE(std::holds_alternative<std::string>(not_digit.error()));
  EXPECT_EQ(message_of(not_digit.error()), "not a digit");

  const Result<int, Failure> unsupported = combined('1', true, 0);
  ASSERT_FALSE(unsupported);
  const auto* error = std::get_if<UnsupportedOperation>(&unsupported.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "jvp is not supported on cuda");
  EXPECT_EQ(error->op, "jvp");
  EXPECT_EQ(error->device, "cuda");

  const Result<int, Failure> out_of_range = combined('1', false, 3);
  ASSERT_FALSE(out_of_range);
  const auto* boundary = std::get_if<BoundaryError>(&out_of_range.error());
  ASSERT_NE(boundary, nullptr);
  EXPECT_EQ(boundary->kind, BoundaryKind::kIndexError);
  EXPECT_EQ(message_of(out_of_range.error()), "index 3 is out of range");

  EXPECT_EQ(device_length(false), 3u);
  // With a single error type, error() yields the UnsupportedOperation itself, so no std::get_if is
  // needed.
  EXPECT_EQ(device_length(true).error().op, "jvp");
}

int kind_value(int kind) {
  switch (kind) {
    case 0: return 10;
    case 1: return 11;
  }
  // Reached for any kind other than 0 or 1, such as 2 in the test below. The resulting
  // InternalError's what() must contain this message.
  MORVEX_UNREACHABLE("kind out of range");
}

TEST(Result, UnreachableIsAnInternalError) {
  EXPECT_EQ(kind_value(1), 11);
  try {
    kind_value(2);
    // Runs only if kind_value(2) returned instead of throwing.
    FAIL() << "no exception";
  } catch (const InternalError& error) {
    EXPECT_NE(std::string(error.what()).find("kind out of range"), std::string::npos);
  }
}

}  // namespace result_test_local
}  // namespace morvex
