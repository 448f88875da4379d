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
  // Fixed notation without a precision gives the shortest digits that read back as
  // the same double; the longest finite case (the smallest subnormal) needs about
  // 330 characters.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed);
  MORVEX_ASSERT(ec == std::errc(), "plain float buffer too small");
  return std::string(buffer.data(), end);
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
  rest.remove_prefix(at + 2);
}
}  // namespace detail

}  // namespace morvex
