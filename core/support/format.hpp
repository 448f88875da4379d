// Message formatting shared by every module.
//
// `format("cannot broadcast tensor shapes {} and {}", a, b)` replaces each `{}` by the
// display form of the next argument: integers in decimal, text as is, floating-point
// values in plain form, shapes and index lists in list form (`[2, 3]`, the scalar `[]`).
// Types of other modules add an `append_display(std::string&, const T&)` overload next to
// their definition (the dtype does) and are found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Shortest round-trip decimal without an exponent: "1", "0.5", "-0",
// "100000000000000000000"; "NaN", "inf" and "-inf" for the non-finite values.
std::string plain_float(double value);

// A name in double quotes, with `"`, `\` and control characters escaped (`\n`, `\r`,
// `\t`, otherwise `\u{hex}`); everything else is kept.
std::string quoted_name(std::string_view name);

// List form of extents, axes or indices: "[2, 3]", "[]".
std::string list_form(std::span<const std::size_t> values);
std::string list_form(std::span<const std::int64_t> values);

inline void append_display(std::string& out, std::string_view text) { out += text; }
inline void append_display(std::string& out, const std::string& text) { out += text; }
inline void append_display(std::string& out, const char* text) { out += text; }
inline void append_display(std::string& out, char c) { out += c; }
void append_display(std::string& out, double value);
inline void append_display(std::string& out, float value) {
  append_display(out, static_cast<double>(value));
}
void append_display(std::string& out, bool value);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append_display(std::string& out, I value) {
  out += std::to_string(value);
}
inline void append_display(std::string& out, const std::vector<std::size_t>& values) {
  out += list_form(values);
}
inline void append_display(std::string& out, std::span<const std::size_t> values) {
  out += list_form(values);
}
inline void append_display(std::string& out, const std::vector<std::int64_t>& values) {
  out += list_form(values);
}

namespace detail {
void format_step(std::string& out, std::string_view& rest);

inline void format_rest(std::string& out, std::string_view rest) { out += rest; }

template <class A, class... As>
void format_rest(std::string& out, std::string_view rest, const A& first, const As&... more) {
  format_step(out, rest);
  append_display(out, first);
  format_rest(out, rest, more...);
}
}  // namespace detail

// Fills the `{}` placeholders of `pattern` in order. A placeholder without an argument
// stays as written; surplus arguments are an internal error caught by the tests.
template <class... As>
std::string format(std::string_view pattern, const As&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(As));
  detail::format_rest(out, pattern, args...);
  return out;
}

}  // namespace morvex
