// The debug form of records with declared fields: "Name { a: 1, b: [2, 3] }".
//
// Each field value is written by `append_debug`: integers and floats in their display
// form, bools as true/false, texts quoted, extent and index lists in list form, listed
// kinds by variant name, capture bindings as [("name", id), ...]. Types of other modules
// add an `append_debug(std::string&, const T&)` overload beside their definition (found
// by argument-dependent lookup).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fields.hpp"
#include "support/format.hpp"
#include "support/kind_list.hpp"

namespace morvex {

template <class T>
  requires(!ListedKind<T>) && requires(std::string& out, const T& value) { append_display(out, value); }
void append_debug(std::string& out, const T& value) {
  append_display(out, value);
}
inline void append_debug(std::string& out, const std::string& text) { out += quoted_name(text); }
template <ListedKind Kind>
void append_debug(std::string& out, Kind kind) {
  out += kind_debug_name(kind);
}
inline void append_debug(std::string& out, const std::vector<std::size_t>& values) { out += list_form(values); }
// A shared index list; a missing one reads as empty.
inline void append_debug(std::string& out, const std::shared_ptr<const std::vector<std::size_t>>& values) {
  out += values ? list_form(*values) : std::string("[]");
}
inline void append_debug(std::string& out, const std::vector<std::pair<std::string, std::size_t>>& bindings) {
  out += '[';
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (i != 0) out += ", ";
    out += format("({}, {})", quoted_name(bindings[i].first), bindings[i].second);
  }
  out += ']';
}

// "Name { field: value, ... }" in declared order; "Name" for a record without fields.
template <fields::Record R>
std::string debug_record(std::string_view name, const R& record) {
  std::string out(name);
  bool first = true;
  fields::for_each_field(record, [&](auto field) {
    out += first ? " { " : ", ";
    first = false;
    out += field.name;
    out += ": ";
    append_debug(out, field.value);
  });
  if (!first) out += " }";
  return out;
}

}  // namespace morvex
