/*
 * Builds text signatures and docstrings from declarations. It also builds the star-parameter tuple
 * and converts tuple-and-dict calls into the fast calling convention's stack and keyword-name
 * tuple.
 */
#include "python/binding/function.hpp"

namespace morvex::py {

std::string text_signature(const Declaration& declaration) {
  std::string out = declaration.name;
  out += '(';
  bool first = true;
  if (declaration.kind == CallKind::kMethod) {
    out += "$self";
    first = false;
  }
  bool keywords_only = false;
  for (const Param& param : declaration.params) {
    if (!first) out += ", ";
    first = false;
    // The "*, " marker goes in once, before the first keyword-only parameter. For example, x,
    // axis="None" and keyword-only dtype="None" give "sum(x, axis=None, *, dtype=None)".
    if (param.keyword_only && !keywords_only) {
      out += "*, ";
      keywords_only = true;
    }
    out += param.name;
    if (!param.required()) {
      out += '=';
      out += param.default_text;
    }
  }
  out += ')';
  return out;
}

std::string docstring(const Declaration& declaration) {
  std::string out = text_signature(declaration);
  out += "\n--\n\n";
  out += declaration.doc;
  return out;
}

Positional Extract<Positional>::from(const Arg& arg) {
  Ref items = Ref::checked(PyTuple_New(arg.rest_count));
  for (Py_ssize_t i = 0; i < arg.rest_count; ++i) {
    // Each borrowed positional argument becomes a new reference, which the tuple takes over.
    PyTuple_SET_ITEM(items.get(), i, Ref::borrow(arg.rest[i]).release());
  }
  return Positional{std::move(items)};
}

namespace detail {

FastArguments::FastArguments(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  positional_ = positional;
  // With positionals but no keywords, the tuple's own item array is the stack. An empty call falls
  // through and leaves every vector empty.
  if (keywords == 0 && positional > 0) {
    items_ = &PyTuple_GET_ITEM(args, 0);
    return;
  }
  // The stack holds the positional values first, then the keyword values in the dict's iteration
  // order. The keyword names are written to kwnames_ in that same order, so value and name line
  // up, and owned_ keeps each value alive.
  owned_.reserve(static_cast<std::size_t>(positional + keywords));
  for (Py_ssize_t i = 0; i < positional; ++i) owned_.push_back(Ref::borrow(PyTuple_GET_ITEM(args, i)));
  if (keywords > 0) {
    kwnames_ = Ref::checked(PyTuple_New(keywords));
    Py_ssize_t position = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      PyTuple_SET_ITEM(kwnames_.get(), k++, Ref::borrow(key).release());
      owned_.push_back(Ref::borrow(value));
    }
  }
  stack_.reserve(owned_.size());
  for (const Ref& object : owned_) stack_.push_back(object.get());
}

}  // namespace detail

}  // namespace morvex::py
