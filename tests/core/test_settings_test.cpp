// Counts tests set in the environment: a count within its bound is read as written; unset,
// empty, trailing text, a negative number and anything above the bound (an overflowing one
// too) read as not set, so a mistyped setting never forces, say, a huge thread count.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_settings.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "MORVEX_TEST_SETTING_PROBE";

TEST(TestSettings, ReadsACountWithinItsBoundAndNothingElse) {
  struct Case {
    const char* text;  // nullptr: unset
    unsigned long read;
  };
  const Case cases[] = {
      {nullptr, 0}, {"", 0},    {"0", 0},  {"7", 7},  {"1024", 1024},
      {"1025", 0},  {"7x", 0},  {"x7", 0}, {"7 ", 0}, {"-1", 0},
      {"0x10", 0},  {"3.5", 0}, {" 7", 7}, {"+7", 7}, {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ASSERT_EQ(unsetenv(kName), 0);
    } else {
      ASSERT_EQ(setenv(kName, c.text, 1), 0);
    }
    EXPECT_EQ(test_setting(kName, 1024), c.read) << "text: " << (c.text == nullptr ? "(unset)" : c.text);
  }
  ASSERT_EQ(unsetenv(kName), 0);
}

}  // namespace
}  // namespace morvex
