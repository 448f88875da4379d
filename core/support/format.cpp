/*
 * Builds the display forms that `format` inserts: plain decimals for doubles, quoted names with
 * escapes, bracketed integer lists, and the step that copies pattern text up to the next `{}`.
 * `plain_float` takes the shortest round-trip digits from the scientific form and lays them out
 * again without an exponent. `quoted_name` walks the name byte by byte, escaping as it goes.
 * `format_step` shortens the caller's `rest` past each placeholder, so the header's recursion
 * appends exactly one argument per `{}`.
 */
#include "support/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/result.hpp"

namespace morvex {

void raise_internal_error(const char* file, int line, const std::string& what) {
  throw InternalError("internal error at " + std::string(file) + ":" + std::to_string(line) +
                      ": " + what);
}

std::string plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same double come from the scientific form
  // ("1.2345e+17"); they are then laid out without an exponent, padded with zeros. (The
  // library's fixed form would print the exact binary value of a large number, e.g.
  // 99999999999999991611392 for 1e23.)
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  MORVEX_ASSERT(ec == std::errc(), "plain float buffer too small");
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = text.find('e');
  MORVEX_ASSERT(e != std::string_view::npos, "scientific form without an exponent");
  // Negative zero keeps its sign: "-0e+00" gives digits "0" and point 1, so the result is "-0".
  const bool negative = text.front() == '-';
  std::string digits;
  // Only the mantissa digits are kept; the sign and the decimal point are dropped.
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // The '+' is skipped because `from_chars` does not accept a leading plus, while '-' is parsed.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // The value is 0.d1d2d3... times 10^(exponent + 1): `point` digits stand before the point.
  const long point = static_cast<long>(exponent) + 1;
  std::string out = negative ? "-" : "";
  // For example, 0.00125 prints as "1.25e-03": digits "125", exponent -3, point -2, which gives
  // "0." then two zeros then "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // For example, 12.5 gives "1.25e+01", digits "125" and point 2, so the result is "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

void append_display(std::string& out, double value) { out += plain_float(value); }

void append_display(std::string& out, bool value) { out += value ? "true" : "false"; }

namespace {

void append_hex_escape(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

}  // namespace

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_hex_escape(out, byte);
    } else if (byte == 0xc2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 control characters, encoded in UTF-8 as C2 80..C2 9F.
      append_hex_escape(out, static_cast<unsigned char>(name[i + 1]));
      // The continuation byte is consumed here so that it is not also copied raw.
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

namespace {
template <class T>
std::string list_form_of(std::span<const T> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}
}  // namespace

std::string list_form(std::span<const std::size_t> values) { return list_form_of(values); }
std::string list_form(std::span<const std::int64_t> values) { return list_form_of(values); }

namespace detail {
void format_step(std::string& out, std::string_view& rest) {
  const auto at = rest.find("{}");
  MORVEX_ASSERT(at != std::string_view::npos,
                "format pattern has fewer placeholders than arguments");
  out += rest.substr(0, at);
  // Dropping the two placeholder characters makes the next search start after this `{}`.
  rest.remove_prefix(at + 2);
}
}  // namespace detail

}  // namespace morvex
