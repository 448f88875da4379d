/*
 * Builds a tensor's repr in three passes. printed_axes decides, axis by axis, whether the axis is
 * cut down to its edge items. collect_printed walks those positions to list the flat indices to
 * read. format_elements turns the values read into texts of one width. Renderer then lays the
 * texts out in brackets, taking them in the same row-major order collect_printed produced, so both
 * walks must agree on where the gaps are. tensor_repr joins the steps and decides whether the
 * dtype suffix fits on the last line.
 */
#include "python/repr/repr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/dtype/dtype.hpp"
#include "python/tensor/tensor.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// Summarising starts strictly above this element count, so exactly 1000 elements still print in
// full.
constexpr std::size_t kSummariseAbove = 1000;
// Positions kept at each end of a shortened axis; an axis is shortened only when it is longer than
// twice this.
constexpr std::size_t kEdgeItems = 3;
// Both row wrapping and the placement of the dtype suffix are measured against this column count.
constexpr std::size_t kLineWidth = 75;
constexpr std::size_t kIndent = 7;  // the length of "Tensor("
// Fraction digits kept when a float's shortest form has more; to_chars is asked for exactly this
// precision and the zeros it pads are stripped.
constexpr std::size_t kFractionDigits = 8;

// The positions an axis prints, in order: all of them, or, for a summarised tensor and
// an axis longer than twice the edge items, the first and last three around a gap.
struct AxisPositions {
  std::size_t extent;
  bool shortened;

  // A shortened axis prints kEdgeItems entries on each side plus one gap entry, so 7 entries
  // whatever its extent.
  std::size_t count() const { return shortened ? 2 * kEdgeItems + 1 : extent; }
  // Position of entry k, none for the gap.
  std::optional<std::size_t> at(std::size_t k) const {
    // For extent 10, shortened: entries 0 to 2 give positions 0 to 2, entry 3 is the gap, and
    // entries 4, 5 and 6 give 10 - (7 - k), that is 7, 8 and 9.
    if (!shortened || k < kEdgeItems) return k;
    if (k == kEdgeItems) return std::nullopt;
    return extent - (2 * kEdgeItems + 1 - k);
  }
};

std::vector<AxisPositions> printed_axes(std::span<const std::size_t> shape, bool summarise) {
  std::vector<AxisPositions> axes;
  axes.reserve(shape.size());
  // An axis of 7 or more is shortened only when the whole tensor is summarised; a short axis of a
  // summarised tensor keeps every position.
  for (const std::size_t extent : shape) axes.push_back({extent, summarise && extent > 2 * kEdgeItems});
  return axes;
}

// The flat indices of the printed elements in row-major order: an odometer over the
// printed positions of every axis, gaps skipped.
std::vector<std::size_t> collect_printed(std::span<const std::size_t> shape,
                                         const std::vector<AxisPositions>& axes) {
  const std::size_t rank = shape.size();
  // A scalar has one element, at flat index 0.
  if (rank == 0) return {0};
  const std::vector<std::size_t> strides = contiguous_strides(shape);
  std::vector<std::size_t> entry(rank, 0);
  std::vector<std::size_t> printed;
  // For shape (2000,) summarised, this yields 0, 1, 2, 1997, 1998, 1999.
  while (true) {
    std::size_t flat = 0;
    // at() always has a value here because the odometer never rests on a gap: entry 0 is never the
    // gap, and the carry below steps over it.
    for (std::size_t axis = 0; axis < rank; ++axis) flat += *axes[axis].at(entry[axis]) * strides[axis];
    printed.push_back(flat);
    std::size_t axis = rank;
    while (axis-- > 0) {
      std::size_t& k = entry[axis];
      ++k;
      // Only the entry at kEdgeItems has no position, and it is never the last entry, so one extra
      // step clears it.
      if (!axes[axis].at(k) && k < axes[axis].count()) ++k;  // step over the gap
      if (k < axes[axis].count()) break;
      k = 0;
    }
    // The carry ran past axis 0, so every axis has wrapped and all printed positions are listed.
    if (axis == static_cast<std::size_t>(-1)) return printed;
  }
}

// ---- element texts --------------------------------------------------------------------

// The parts of one finite element: the text before the point (with the sign), the
// digits after it, and the exponent ("e+08") in scientific notation.
struct Parts {
  std::string integer;
  std::string fraction;
  std::string exponent;
};

// A decimal form: the digits d1 d2 ... meaning d1.d2... x 10^exponent.
struct Decimal {
  bool negative;
  std::string digits;
  int exponent;
};

// Reads the output of to_chars in scientific notation ("-1.25e-05").
Decimal parse_scientific(std::string_view text) {
  // The text must be non-empty and contain an 'e', as the scientific output of to_chars does.
  Decimal out{false, {}, 0};
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  // For "-1.25e-05" this gives negative, digits "125" and exponent -5.
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  const std::string_view exponent = text.substr(e + 1);
  // from_chars does not accept a leading '+', so it is skipped; a '-' is read as part of the
  // exponent.
  std::from_chars(exponent.data() + (exponent.front() == '+' ? 1 : 0), exponent.data() + exponent.size(),
                  out.exponent);
  return out;
}

// The shortest digits that read back as the same value of the tensor's type.
Decimal shortest(bool is_f32, double value) {
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same value;
  // narrowing to float first makes a float32 0.1 print as 1e-01 rather than the long expansion of
  // its widened double.
  const auto result =
      is_f32 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                             std::chars_format::scientific)
             : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return parse_scientific(std::string_view(buffer, result.ptr));
}

// The float64 value correctly rounded to the kept fraction digits, in fixed or scientific
// notation.
std::string rounded(double value, std::chars_format notation) {
  // Fixed notation of a very large double with eight fraction digits can run past 300 characters,
  // hence the large buffer.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, notation, static_cast<int>(kFractionDigits));
  return std::string(buffer, result.ptr);
}

void strip_trailing_zeros(std::string& fraction) {
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
}

// Splits "12.5" (or "12.", "12") at its point.
Parts split_point(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point, the whole text is the integer part and the fraction is empty.
  if (point == std::string_view::npos) return {std::string(text), {}, {}};
  return {std::string(text.substr(0, point)), std::string(text.substr(point + 1)), {}};
}

Parts positional_parts(bool is_f32, double value) {
  const Decimal decimal = shortest(is_f32, value);
  std::string text = decimal.negative ? "-" : "";
  const auto length = static_cast<int>(decimal.digits.size());
  // Digits "125" with exponent -5 give "0.0000125", with exponent 4 give "12500", with exponent 1
  // give "12.5"; zero arrives as digits "0" and exponent 0 and becomes "0".
  if (decimal.exponent < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-decimal.exponent - 1), '0') + decimal.digits;
  } else if (decimal.exponent + 1 >= length) {
    text += decimal.digits + std::string(static_cast<std::size_t>(decimal.exponent + 1 - length), '0');
  } else {
    text +=
        decimal.digits.substr(0, decimal.exponent + 1) + "." + decimal.digits.substr(decimal.exponent + 1);
  }
  Parts parts = split_point(text);
  // Too many fraction digits: fall back to the float64 value rounded to kFractionDigits in fixed
  // notation (1/3 gives "0.33333333"), then drop the zeros the rounding pads.
  if (parts.fraction.size() > kFractionDigits) {
    parts = split_point(rounded(value, std::chars_format::fixed));
    strip_trailing_zeros(parts.fraction);
  }
  return parts;
}

std::string exponent_text(int exponent) {
  std::string digits = std::to_string(std::abs(exponent));
  // At least two exponent digits: -5 gives "e-05", and 123 gives "e+123".
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return std::string(exponent < 0 ? "e-" : "e+") + digits;
}

Parts scientific_parts(bool is_f32, double value) {
  Decimal decimal = shortest(is_f32, value);
  // More than nine digits cannot fit one leading digit plus kFractionDigits, so the value is read
  // again from its rounded scientific form.
  if (decimal.digits.size() > kFractionDigits + 1) {
    decimal = parse_scientific(rounded(value, std::chars_format::scientific));
  }
  // The integer part is the sign plus the single leading digit, so 1.25e-05 gives "1", "25" and
  // "e-05".
  Parts parts{decimal.negative ? "-" : "", decimal.digits.substr(1), exponent_text(decimal.exponent)};
  parts.integer += decimal.digits.front();
  strip_trailing_zeros(parts.fraction);
  return parts;
}

bool scientific_notation(std::span<const double> values) {
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (const double value : values) {
    // Zeros and non-finite values play no part in the choice, so a tensor of only zeros, nan and
    // inf stays positional.
    if (!std::isfinite(value) || value == 0.0) continue;
    largest = std::max(largest, std::abs(value));
    smallest = std::min(smallest, std::abs(value));
  }
  // Values 1 and 2000 differ by more than a factor of 1000, so both print in scientific notation;
  // 0.5 and 2 stay positional.
  return largest > 0.0 && (largest >= 1e8 || smallest < 1e-4 || largest / smallest > 1000.0);
}

std::string padded_left(const std::string& text, std::size_t width, char fill) {
  return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

std::string padded_right(const std::string& text, std::size_t width, char fill) {
  return text.size() >= width ? text : text + std::string(width - text.size(), fill);
}

// One text per printed element: bools as they are, floats aligned at their points (and
// exponents) and finally right-aligned to a common width.
std::vector<std::string> format_elements(std::span<const double> values, TensorDType dtype) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  if (dtype == TensorDType::Bool) {
    // Bools are not aligned here; the right-padding at the end still widens "True" to the width of
    // "False" when both occur.
    for (const double value : values) texts.emplace_back(value != 0.0 ? "True" : "False");
    return texts;
  }
  const bool is_f32 = dtype == TensorDType::F32;
  const bool scientific = scientific_notation(values);
  std::vector<Parts> parts(values.size());
  std::size_t integer_width = 0, fraction_width = 0, exponent_width = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Non-finite values keep empty parts and do not count toward the widths; they get their own
    // texts below.
    if (!std::isfinite(values[i])) continue;
    parts[i] = scientific ? scientific_parts(is_f32, values[i]) : positional_parts(is_f32, values[i]);
    integer_width = std::max(integer_width, parts[i].integer.size());
    fraction_width = std::max(fraction_width, parts[i].fraction.size());
    exponent_width = std::max(exponent_width, parts[i].exponent.size());
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double value = values[i];
    if (std::isnan(value)) {
      texts.emplace_back("nan");
    } else if (std::isinf(value)) {
      texts.emplace_back(value < 0 ? "-inf" : "inf");
    } else if (!scientific) {
      // For values 1, 2.5, -3 and 4.25, integer width 2 and fraction width 2 give " 1.  ", " 2.5
      // ", "-3.  " and " 4.25".
      texts.push_back(padded_left(parts[i].integer, integer_width, ' ') + "." +
                      padded_right(parts[i].fraction, fraction_width, ' '));
    } else {
      const std::string& exponent = parts[i].exponent;
      // The fraction is zero-filled, and the exponent digits are zero-padded to the widest
      // exponent, so "e+05" next to "e+123" becomes "e+005".
      texts.push_back(padded_left(parts[i].integer, integer_width, ' ') + "." +
                      padded_right(parts[i].fraction, fraction_width, '0') + exponent.substr(0, 2) +
                      padded_left(exponent.substr(2), exponent_width - 2, '0'));
    }
  }
  std::size_t width = 0;
  for (const std::string& text : texts) width = std::max(width, text.size());
  // Right-aligning to the longest text also lines "nan" and "inf" up with the numbers.
  for (std::string& text : texts) text = padded_left(text, width, ' ');
  return texts;
}

// ---- layout ---------------------------------------------------------------------------

class Renderer {
 public:
  // The Renderer holds references, so axes and texts must outlive render(), and texts must be in
  // the order collect_printed listed the positions.
  Renderer(const std::vector<AxisPositions>& axes, const std::vector<std::string>& texts)
      : axes_(axes), texts_(texts) {}

  // The bracketed body; an outer axis's children are separated by "," and as many
  // newlines as axes follow it, continuation lines lining up under the first element.
  std::string render() {
    const std::size_t rank = axes_.size();
    if (rank == 0) {
      out_ = next_text();
    } else if (rank == 1) {
      render_last_axis();
    } else {
      struct Frame {
        std::size_t axis;
        std::size_t entry;
      };
      // An explicit stack of open brackets replaces recursion; frames exist for every axis but the
      // last, whose rows render_last_axis writes whole.
      std::vector<Frame> open{{0, 0}};
      out_ += '[';
      while (!open.empty()) {
        const std::size_t axis = open.back().axis;
        // The entry is taken and the frame advanced in one step, so the next visit to this frame
        // moves on to its next child.
        const std::size_t entry = open.back().entry++;
        if (entry == axes_[axis].count()) {
          out_ += ']';
          open.pop_back();
          continue;
        }
        if (entry > 0) {
          out_ += ',';
          // For rank 3, blocks of axis 0 are separated by ",\n\n" plus 8 spaces and rows of axis 1
          // by ",\n" plus 9 spaces, which puts each new bracket under its counterpart on the first
          // line.
          out_.append(rank - axis - 1, '\n');
          out_.append(kIndent + axis + 1, ' ');
        }
        if (!axes_[axis].at(entry)) {
          // A gap entry stands for a whole skipped sub-block and uses no text.
          out_ += "...";
        } else if (axis + 2 == rank) {
          render_last_axis();
        } else {
          out_ += '[';
          open.push_back({axis + 1, 0});
        }
      }
    }
    MORVEX_ASSERT(next_ == texts_.size(), "one formatted item per printed element");
    // out_ is moved out, so each Renderer renders once.
    return std::move(out_);
  }

 private:
  const std::string& next_text() {
    MORVEX_ASSERT(next_ < texts_.size(), "one formatted item per printed element");
    return texts_[next_++];
  }

  // One row of elements, wrapped before an item that would pass the line width.
  void render_last_axis() {
    const AxisPositions& axis = axes_.back();
    // The column of this row's opening bracket: the width of "Tensor(" plus one bracket for each
    // outer axis.
    const std::size_t indent = kIndent + axes_.size() - 1;
    out_ += '[';
    std::size_t column = indent + 1;
    for (std::size_t entry = 0; entry < axis.count(); ++entry) {
      // A gap entry prints "..." without taking a text, which keeps next_ in step with the printed
      // elements.
      const std::string& item = axis.at(entry) ? next_text() : kGap;
      if (entry > 0) {
        out_ += ',';
        // The 4 reserves the ", " before the item and two characters after it; a wrapped line
        // starts one column past the bracket, under the first element.
        if (column + item.size() + 4 > kLineWidth) {
          out_ += '\n';
          out_.append(indent + 1, ' ');
          column = indent + 1;
        } else {
          out_ += ' ';
          column += 2;
        }
      }
      out_ += item;
      column += item.size();
    }
    out_ += ']';
  }

  inline static const std::string kGap = "...";
  const std::vector<AxisPositions>& axes_;
  const std::vector<std::string>& texts_;
  std::size_t next_ = 0;
  std::string out_;
};

}  // namespace

std::string tensor_repr(std::span<const std::size_t> shape, TensorDType dtype,
                        const std::function<double(std::size_t)>& element) {
  std::size_t count = 1;
  for (const std::size_t extent : shape) count *= extent;
  // A scalar is never summarised. Shape (40, 30) has 1200 elements, so both axes shorten to 7
  // entries and only 36 elements are read.
  const bool summarise = !shape.empty() && count > kSummariseAbove;
  const std::vector<AxisPositions> axes = printed_axes(shape, summarise);
  std::vector<double> values;
  for (const std::size_t index : collect_printed(shape, axes)) values.push_back(element(index));
  const std::string body = Renderer(axes, format_elements(values, dtype)).render();
  const std::size_t newline = body.rfind('\n');
  const std::size_t last_line =
      newline == std::string::npos ? body.size() + kIndent : body.size() - newline - 1;
  const std::string suffix = "dtype=" + std::string(dtype_python_name(dtype)) + ")";
  // The 2 is for ", "; a suffix that would pass the line width goes on its own line, indented
  // under the body.
  if (last_line + suffix.size() + 2 > kLineWidth)
    return "Tensor(" + body + ",\n" + std::string(kIndent, ' ') + suffix;
  return "Tensor(" + body + ", " + suffix;
}

Ref tensor_repr_slot(PyObject* self) {
  // As the repr slot of Tensor, this takes self to be a Native<PyTensor>.
  const PyTensor& tensor = reinterpret_cast<Native<PyTensor>*>(self)->value;
  // Only printed elements are read, each on demand through storage.at with its flat row-major
  // index.
  return to_str(tensor_repr(tensor.shape, tensor.dtype, [&](std::size_t i) { return tensor.storage.at(i); }));
}

}  // namespace morvex::py
