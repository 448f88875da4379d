/*
 * Turns a `TypeDefinition` into a heap type. `create_type` closes the definition's method and
 * property tables with sentinels, adds the generated slots and passes the tables to
 * `PyType_FromSpec`. `LazyType::get` runs this on first use, caches the type, and keeps the
 * definition alive because the type points into it.
 */
#include "python/binding/type.hpp"

#include <memory>

namespace morvex::py {
namespace {

// A new heap type; it keeps pointers into the definition's tables.
Ref create_type(TypeDefinition& definition) {
  // The sentinels close the tables the type keeps pointers into.
  definition.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  definition.getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  unsigned long flags = definition.flags;
  if (definition.constructor) {
    // With a constructor, the docstring is rebuilt so that it opens with the text signature, and
    // the constructor entry becomes `tp_new`.
    definition.doc = docstring(Declaration{definition.constructor->declaration.name,
                                           definition.constructor->declaration.params,
                                           definition.doc, CallKind::kConstructor});
    definition.slots.push_back({Py_tp_new, reinterpret_cast<void*>(definition.constructor->entry)});
  } else {
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  // An empty documentation adds no `tp_doc` slot, so the class's `__doc__` is None.
  if (!definition.doc.empty()) {
    definition.slots.push_back({Py_tp_doc, const_cast<char*>(definition.doc.c_str())});
  }
  definition.slots.push_back({Py_tp_methods, definition.methods.data()});
  definition.slots.push_back({Py_tp_getset, definition.getters.data()});
  // The zero slot ends the slot list. `slots.data()` is read only after this last push, so no
  // later reallocation can move the array the spec points to.
  definition.slots.push_back({0, nullptr});
  PyType_Spec spec{definition.name, static_cast<int>(definition.basicsize), 0,
                   static_cast<unsigned int>(flags), definition.slots.data()};
  return Ref::checked(PyType_FromSpec(&spec));
}

}  // namespace

PyTypeObject* LazyType::get() {
  if (type_ != nullptr) return type_;
  // If `define_` or `create_type` throws, the unique_ptr frees the definition and `type_` stays
  // null, so a later `get()` tries again.
  auto definition = std::make_unique<TypeDefinition>(define_());
  Ref type = create_type(*definition);
  definition_ = definition.release();
  type_ = reinterpret_cast<PyTypeObject*>(type.release());
  return type_;
}

}  // namespace morvex::py
