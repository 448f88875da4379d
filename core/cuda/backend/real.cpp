/*
 * Turns a float32 CUDA program text into its float64 form, and moves host tensor values to and
 * from runs of float or double. `float64_source` first replaces whole literal spellings with
 * `replace_literals`. It then walks the text once with a small lexer: string and character
 * literals and comments are copied as they are, identifiers go through `rewrite_identifier`, and
 * decimal floating literals lose a trailing f. `rewrite_identifier` consults its tables in a fixed
 * order, so a name matched by an earlier table never reaches the refusal check. The `Real`
 * specialisations hand storage conversion straight to `HostTensorStorage`.
 */
#include "cuda/backend/real.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/format.hpp"

namespace morvex::cuda::backend {

namespace {

using namespace std::string_view_literals;

// Literal forms replaced in the whole text, comments and strings included: they are the
// only spellings of NaN, infinity and the float maximum the generators write.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLiteralPairs{{
    {"__int_as_float(0x7fc00000)", "__longlong_as_double(0x7ff8000000000000LL)"},
    {"__int_as_float(0x7f800000)", "__longlong_as_double(0x7ff0000000000000LL)"},
    {"3.4028234663852886e38f", "1.7976931348623157e308"},
}};

// Single-precision math functions whose double form is the name without its final "f".
// Sorted for binary search.
constexpr std::array kMathFunctions{
    "acosf"sv,     "acoshf"sv,     "asinf"sv,      "asinhf"sv,   "atan2f"sv,      "atanf"sv,      "atanhf"sv,
    "cbrtf"sv,     "ceilf"sv,      "copysignf"sv,  "cosf"sv,     "coshf"sv,       "cospif"sv,     "erfcf"sv,
    "erfcinvf"sv,  "erfcxf"sv,     "erff"sv,       "erfinvf"sv,  "exp10f"sv,      "exp2f"sv,      "expf"sv,
    "expm1f"sv,    "fabsf"sv,      "fdimf"sv,      "floorf"sv,   "fmaf"sv,        "fmaxf"sv,      "fminf"sv,
    "fmodf"sv,     "frexpf"sv,     "hypotf"sv,     "ilogbf"sv,   "ldexpf"sv,      "lgammaf"sv,    "llrintf"sv,
    "llroundf"sv,  "log10f"sv,     "log1pf"sv,     "log2f"sv,    "logbf"sv,       "logf"sv,       "lrintf"sv,
    "lroundf"sv,   "nearbyintf"sv, "nextafterf"sv, "normcdff"sv, "normcdfinvf"sv, "powf"sv,       "rcbrtf"sv,
    "remainderf"sv, "rintf"sv,     "roundf"sv,     "rsqrtf"sv,   "sincosf"sv,     "sinf"sv,       "sinhf"sv,
    "sinpif"sv,    "sqrtf"sv,      "tanf"sv,       "tanhf"sv,    "tgammaf"sv,     "truncf"sv,
};

// Correctly rounded float intrinsics. A name matches only when it is one of these prefixes
// followed by exactly rn, rz, ru or rd, and the double form keeps that mode, so __fmul_rz becomes
// __dmul_rz. Any other suffix falls through to the later checks.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRoundingPrefixes{{
    {"__fadd_", "__dadd_"},
    {"__fsub_", "__dsub_"},
    {"__fmul_", "__dmul_"},
    {"__fdiv_", "__ddiv_"},
    {"__fsqrt_", "__dsqrt_"},
    {"__frcp_", "__drcp_"},
    {"__fmaf_", "__fma_"},
}};

// Fast approximate intrinsics. Each becomes the ordinary double function by dropping its two
// leading underscores and its final f, so __expf becomes exp.
constexpr std::array kFastIntrinsics{"__expf"sv, "__logf"sv,  "__sinf"sv,   "__cosf"sv,  "__tanf"sv,
                                     "__powf"sv, "__log2f"sv, "__exp10f"sv, "__log10f"sv};

// Names refused outright once every table above has missed. Any of these, or a name starting with
// one of the prefixes below, makes `float64_source` fail.
constexpr std::array kRefused{"FLT_MAX"sv,      "FLT_MIN"sv,         "FLT_EPSILON"sv,     "CUDART_INF_F"sv,
                              "CUDART_NAN_F"sv, "__saturatef"sv,     "__fdividef"sv,      "__int_as_float"sv,
                              "__float_as_int"sv, "__float_as_uint"sv, "__uint_as_float"sv};
constexpr std::array kRefusedPrefixes{"__float2"sv, "__int2float"sv, "__uint2float"sv, "__ll2float"sv,
                                      "__ull2float"sv};

// Plain ASCII tests that ignore the locale, so an identifier character is only a letter, a digit
// or an underscore.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_refused(std::string_view id) {
  if (contains(kRefused, id)) return true;
  for (const std::string_view prefix : kRefusedPrefixes) {
    if (id.starts_with(prefix)) return true;
  }
  // The lexer only passes non-empty identifiers, so back() is defined. This also refuses vector
  // types and their constructors: float4 and make_float2 fail, while a name such as floatValue
  // passes.
  const bool ends_in_digit = is_digit(id.back());
  return ends_in_digit && (id.starts_with("float") || id.starts_with("make_float"));
}

// Whether some rule below can apply: every name of the tables ends in "f" or a digit,
// begins with "__", or is one of the FLT_ and CUDART_ constants. Most identifiers of a
// kernel (types, parameters, temporaries) are copied on this test alone.
bool may_rewrite(std::string_view id) {
  const char last = id.back();
  return last == 'f' || is_digit(last) || id.starts_with("__") || id.starts_with("FLT_") ||
         id.starts_with("CUDART_") || id == "float";
}

// Appends the double form of identifier `id`, or fails for one without it.
Result<void> rewrite_identifier(std::string_view id, std::string& out) {
  if (!may_rewrite(id)) {
    out += id;
    return {};
  }
  // Only the bare type name matches here; suffixed forms such as float4 go on to the refusal
  // check.
  if (id == "float") {
    out += "double";
    return {};
  }
  // The binary search relies on the table being sorted, which `float64_source` asserts at compile
  // time. For example, sqrtf loses its last character and becomes sqrt.
  if (std::binary_search(kMathFunctions.begin(), kMathFunctions.end(), id)) {
    out += id.substr(0, id.size() - 1);
    return {};
  }
  for (const auto& [from, to] : kRoundingPrefixes) {
    if (!id.starts_with(from)) continue;
    const std::string_view mode = id.substr(from.size());
    if (mode == "rn" || mode == "rz" || mode == "ru" || mode == "rd") {
      out.append(to).append(mode);
      return {};
    }
  }
  if (contains(kFastIntrinsics, id)) {
    out += id.substr(2, id.size() - 3);
    return {};
  }
  // Only names that passed `may_rewrite` and matched no table reach this point. A name that is not
  // refused either, such as a kernel's own name ending in f, is copied unchanged.
  if (is_refused(id)) {
    return fail(format("CUDA float64 lowering cannot rewrite the single-precision identifier {} of a generated kernel",
                       quoted_name(id)));
  }
  out += id;
  return {};
}

// Every literal pair replaced, in one copy of the text (none when no pair occurs). One
// pass does what the pairs in turn would: no two of them overlap and no replacement
// contains a pattern.
std::string replace_literals(std::string text) {
  // next[k] is the position of the next occurrence of pattern k at or after `at`, or npos once
  // none is left.
  std::array<std::size_t, kLiteralPairs.size()> next{};
  for (std::size_t k = 0; k < kLiteralPairs.size(); ++k) next[k] = text.find(kLiteralPairs[k].first);
  // When nothing matches, the moved-in text is returned as it is and no copy is made.
  if (std::ranges::all_of(next, [](std::size_t at) { return at == std::string::npos; })) return text;
  std::string out;
  // No replacement is shorter than its pattern, so the output only grows; a quarter more is
  // reserved up front.
  out.reserve(text.size() + text.size() / 4);
  std::size_t at = 0;
  while (true) {
    // Takes the earliest pending match. npos is the largest size_t, so it is chosen only once
    // every pattern is exhausted, and that ends the loop.
    const std::size_t k = static_cast<std::size_t>(std::ranges::min_element(next) - next.begin());
    if (next[k] == std::string::npos) break;
    const auto& [from, to] = kLiteralPairs[k];
    out.append(text, at, next[k] - at).append(to);
    at = next[k] + from.size();
    for (std::size_t j = 0; j < next.size(); ++j) {
      // Only searches whose position the replacement has just consumed are redone, starting past
      // it. The others still point at or after `at`.
      if (next[j] != std::string::npos && next[j] < at) next[j] = text.find(kLiteralPairs[j].first, at);
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

Result<std::string> float64_source(std::string text) {
  static_assert(std::ranges::is_sorted(kMathFunctions));
  text = replace_literals(std::move(text));
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The end of the run starting at `from` whose characters satisfy `keep`.
  const auto run_end = [&](std::size_t from, auto keep) {
    while (from < n && keep(from)) ++from;
    return from;
  };
  while (i < n) {
    const char c = text[i];
    std::size_t end = i + 1;
    // A string or character literal is copied up to its matching quote; a backslash skips the next
    // character, so an escaped quote does not close it. An unterminated literal runs to the end.
    if (c == '"' || c == '\'') {
      while (end < n && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, n);
      out.append(text, i, end - i);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      // A line comment stops before its newline, which the next step copies as an ordinary
      // character. Without a newline the comment runs to the end.
      end = std::min(text.find('\n', i), n);
      out.append(text, i, end - i);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      // An unterminated block comment runs to the end of the text.
      const std::size_t close = text.find("*/", i + 2);
      end = close == std::string::npos ? n : close + 2;
      out.append(text, i, end - i);
    } else if (is_letter(c) || c == '_') {
      // The whole identifier is taken at once, so a name like my_sinf is looked up as one word and
      // never has sinf rewritten inside it.
      end = run_end(i, [&](std::size_t k) { return is_word(text[k]); });
      MORVEX_TRY(rewrite_identifier(std::string_view(text).substr(i, end - i), out));
    } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(text[i + 1]))) {
      // A hex literal is copied whole, including a trailing f, because f is a hex digit there and
      // not a float suffix.
      if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        end = run_end(i, [&](std::size_t k) { return is_word(text[k]) || text[k] == '.'; });
        out.append(text, i, end - i);
      } else {
        // A decimal number runs over letters, digits, dots and a sign directly after e or E, so
        // 1.5e-3f is one token. k - 1 never falls before i, because the first character is a digit
        // or a dot.
        end = run_end(i, [&](std::size_t k) {
          const char d = text[k];
          if (is_letter(d) || is_digit(d) || d == '.') return true;
          return (d == '+' || d == '-') && (text[k - 1] == 'e' || text[k - 1] == 'E');
        });
        // Only a final f or F is dropped, so 2.0f becomes the double literal 2.0; other suffixes
        // are kept.
        const bool single = text[end - 1] == 'f' || text[end - 1] == 'F';
        out.append(text, i, end - i - (single ? 1 : 0));
      }
    } else {
      // Operators, whitespace and punctuation are copied one character at a time.
      out += c;
    }
    i = end;
  }
  return out;
}

// Both directions of conversion are done by `HostTensorStorage`; this layer adds nothing of its
// own.
MaybeOwned<float> Real<float>::host_values(const HostTensorStorage& storage) { return storage.to_f32(); }

HostTensorStorage Real<float>::host_storage(std::vector<float> values, TensorDType dtype) {
  return HostTensorStorage::from_f32(std::move(values), dtype);
}

// Same as the float form, through the f64 conversions.
MaybeOwned<double> Real<double>::host_values(const HostTensorStorage& storage) { return storage.to_f64(); }

HostTensorStorage Real<double>::host_storage(std::vector<double> values, TensorDType dtype) {
  return HostTensorStorage::from_f64(std::move(values), dtype);
}

}  // namespace morvex::cuda::backend
