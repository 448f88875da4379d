// Kind enumerations defined from one list.
//
// A kind list is an X-macro whose entries start with the variant name and its printed
// name, optionally followed by further columns for the list's own use:
//
//   #define MORVEX_FRUIT_KINDS(X) X(Apple, "apple") X(GreenPear, "green_pear")
//   MORVEX_DEFINE_KIND(FruitKind, MORVEX_FRUIT_KINDS)
//
// defines `enum class FruitKind : std::uint8_t`, and through `KindList<FruitKind>` the
// printed names, the variant names (the debug form) and every value in declaration
// order, so nothing keeps a second hand-written list that can drift. `kind_name`,
// `kind_debug_name`, `kind_count` and `all_kinds` work for every kind so defined.
//
// A kind's code is its position in the list. Codes that come from outside (the Python
// boundary, a caller's integer) become kinds only through `kind_from_code`, which refuses
// every value beyond the list, so no name table or column is ever read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/format.hpp"
#include "support/result.hpp"

namespace morvex {

template <class Kind>
struct KindList;

template <class Kind>
concept ListedKind = requires { KindList<Kind>::kValues; };

#define MORVEX_KIND_ENTRY_NAME(name, ...) name,
#define MORVEX_KIND_ENTRY_PRINTED(name, printed, ...) printed,
#define MORVEX_KIND_ENTRY_DEBUG(name, ...) #name,

#define MORVEX_DEFINE_KIND(Type, LIST)                                                     \
  enum class Type : std::uint8_t { LIST(MORVEX_KIND_ENTRY_NAME) };                         \
  template <>                                                                              \
  struct KindList<Type> {                                                                  \
    using enum Type;                                                                       \
    static constexpr Type kValues[] = {LIST(MORVEX_KIND_ENTRY_NAME)};                      \
    static constexpr std::string_view kNames[] = {LIST(MORVEX_KIND_ENTRY_PRINTED)};        \
    static constexpr std::string_view kDebugNames[] = {LIST(MORVEX_KIND_ENTRY_DEBUG)};     \
    static constexpr std::string_view kTypeName = #Type;                                   \
  };

template <ListedKind Kind>
constexpr std::size_t kind_count() {
  return std::size(KindList<Kind>::kValues);
}

// Whether `kind` is one of the listed values (a value cast from an unchecked integer
// may not be).
template <ListedKind Kind>
constexpr bool kind_is_listed(Kind kind) {
  return static_cast<std::size_t>(kind) < kind_count<Kind>();
}

// The kind whose code is `code`; any other code fails with
// "invalid TensorComparison code 6: expected 0 to 5" (the kind's type name and range).
template <ListedKind Kind>
Result<Kind> kind_from_code(std::uint64_t code) {
  if (code >= kind_count<Kind>()) {
    return fail(format("invalid {} code {}: expected 0 to {}", KindList<Kind>::kTypeName, code,
                       kind_count<Kind>() - 1));
  }
  return KindList<Kind>::kValues[code];
}

// The printed name: "greater_equal", "exp", "svd_vh_full", "fori_vjp".
template <ListedKind Kind>
constexpr std::string_view kind_name(Kind kind) {
  MORVEX_ASSERT(kind_is_listed(kind), "kind value outside its list");
  return KindList<Kind>::kNames[static_cast<std::size_t>(kind)];
}

// The variant name: "GreaterEqual", "Exp", "SvdVhFull", "ForiVjp".
template <ListedKind Kind>
constexpr std::string_view kind_debug_name(Kind kind) {
  MORVEX_ASSERT(kind_is_listed(kind), "kind value outside its list");
  return KindList<Kind>::kDebugNames[static_cast<std::size_t>(kind)];
}

// Every value in declaration order.
template <ListedKind Kind>
constexpr std::span<const Kind> all_kinds() {
  return KindList<Kind>::kValues;
}

}  // namespace morvex
