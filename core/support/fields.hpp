// Field declarations of plain records, and the walks written once over them.
//
// A record lists its fields once, in declared order, each with its role:
//
//   struct Slice {
//     NodeId input;
//     std::size_t axis, start, length;
//     MORVEX_FIELDS(MORVEX_OPERAND(input), MORVEX_ATTRIBUTE(axis), MORVEX_ATTRIBUTE(start),
//                   MORVEX_ATTRIBUTE(length))
//   };
//
// Roles: an operand (a node id the record reads), a list of operands, a static attribute,
// a group (a node id that names a group of nodes and is never an operand), capture
// bindings (name and operand node id pairs) and a payload (a nested record, a boxed one or
// a variant of records, walked into). Every generic walk over records (operand visits,
// groups, debug text, equality, merge keys) reads this one declaration, so a field added
// to a record cannot be forgotten by any of them.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morvex::fields {

struct Operand {};
struct OperandList {};
struct Attribute {};
struct Group {};
struct Bindings {};
struct Payload {};

// One field of a record: its role, its name and a reference to its value (const for a
// const record).
template <class Role, class T>
struct Field {
  using role = Role;
  std::string_view name;
  T& value;
};

template <class Role, class T>
Field<Role, T> field(std::string_view name, T& value) {
  return Field<Role, T>{name, value};
}

template <class R>
concept Record = requires(R& record) { std::remove_const_t<R>::field_refs(record); };

template <class F, class Role>
concept HasRole = std::same_as<typename std::remove_cvref_t<F>::role, Role>;

// Calls fn(field) for every field of `record`, in declared order.
template <Record R, class Fn>
void for_each_field(R& record, Fn&& fn) {
  std::apply([&](auto... each) { (fn(each), ...); }, std::remove_const_t<R>::field_refs(record));
}

// Calls fn(a_field, b_field) for the fields of two records of one type, pairwise.
template <Record R, class Fn>
void for_each_field_pair(const R& a, const R& b, Fn&& fn) {
  auto fa = R::field_refs(a);
  auto fb = R::field_refs(b);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(fa), std::get<I>(fb)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fa)>>{});
}

// Calls fn with the record a payload holds: the record itself, the one a box points to,
// or the active alternative of a variant.
template <class P, class Fn>
void with_payload(P& payload, Fn&& fn) {
  using T = std::remove_const_t<P>;
  if constexpr (Record<P>) {
    fn(payload);
  } else if constexpr (requires { std::variant_size<T>::value; }) {
    std::visit([&](auto& alternative) { with_payload(alternative, fn); }, payload);
  } else {
    with_payload(*payload, fn);
  }
}

// Calls fn(id) for every operand id of `record` in declared order, operands inside a
// payload included; with a non-const record the ids are passed by reference and may be
// replaced in place.
template <Record R, class Fn>
void each_operand(R& record, Fn&& fn) {
  for_each_field(record, [&](auto f) {
    if constexpr (HasRole<decltype(f), Operand>) {
      fn(f.value);
    } else if constexpr (HasRole<decltype(f), OperandList>) {
      for (auto& id : f.value) fn(id);
    } else if constexpr (HasRole<decltype(f), Bindings>) {
      for (auto& binding : f.value) fn(binding.second);
    } else if constexpr (HasRole<decltype(f), Payload>) {
      with_payload(f.value, [&](auto& inner) { each_operand(inner, fn); });
    }
  });
}

// Calls fn(group) for every group field of `record`, payloads included.
template <Record R, class Fn>
void each_group(R& record, Fn&& fn) {
  for_each_field(record, [&](auto f) {
    if constexpr (HasRole<decltype(f), Group>) {
      fn(f.value);
    } else if constexpr (HasRole<decltype(f), Payload>) {
      with_payload(f.value, [&](auto& inner) { each_group(inner, fn); });
    }
  });
}

// Field values compared with `==`, except shared immutable lists (index lists), which
// compare their elements; every other shared handle compares by identity.
template <class T>
bool value_equal(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool value_equal(const std::shared_ptr<const std::vector<T>>& a, const std::shared_ptr<const std::vector<T>>& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return *a == *b;
}
template <class T>
  requires T::kComparesByValue
bool value_equal(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return *a == *b;
}

// Equal records: every field equal.
template <Record R>
bool fields_equal(const R& a, const R& b) {
  bool equal = true;
  for_each_field_pair(a, b, [&](auto fa, auto fb) { equal = equal && value_equal(fa.value, fb.value); });
  return equal;
}

// Records compare field by field. Namespaces of records bring this in with
// `using fields::operator==;` so that `==` (and the variants over records) find it.
template <Record R>
bool operator==(const R& a, const R& b) {
  return fields_equal(a, b);
}

}  // namespace morvex::fields

// The field list of a record: a static `field_refs(self)` giving the fields as a tuple.
#define MORVEX_FIELDS(...)                                          \
  template <class Self>                                             \
  static auto field_refs([[maybe_unused]] Self& self) {             \
    return std::tuple{__VA_ARGS__};                                 \
  }
#define MORVEX_OPERAND(member) ::morvex::fields::field<::morvex::fields::Operand>(#member, self.member)
#define MORVEX_OPERAND_LIST(member) \
  ::morvex::fields::field<::morvex::fields::OperandList>(#member, self.member)
#define MORVEX_ATTRIBUTE(member) ::morvex::fields::field<::morvex::fields::Attribute>(#member, self.member)
#define MORVEX_GROUP(member) ::morvex::fields::field<::morvex::fields::Group>(#member, self.member)
#define MORVEX_BINDINGS(member) ::morvex::fields::field<::morvex::fields::Bindings>(#member, self.member)
#define MORVEX_PAYLOAD(member) ::morvex::fields::field<::morvex::fields::Payload>(#member, self.member)
