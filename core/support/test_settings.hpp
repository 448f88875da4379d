// Counts that tests set in the environment to force a rare timing or a thread count, such
// as MORVEX_TEST_THREADS. A setting is read once, where the library first needs it; one
// that is unset, empty, not a decimal number (strtoul's reading: leading blanks and a sign
// pass, anything after the digits does not) or above `most` reads as 0 (not set).
#pragma once

#include <cstdlib>

namespace morvex {

inline unsigned long test_setting(const char* name, unsigned long most) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return *end == '\0' && value <= most ? value : 0;
}

}  // namespace morvex
