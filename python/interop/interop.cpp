/*
 * Concatenates the methods and the slots of the buffer, nested and NumPy interchange parts into
 * one list each, with the buffer entries first.
 */
#include "python/interop/interop.hpp"

#include "interop_parts.hpp"

namespace morvex::py {

std::vector<PyMethodDef> interop_methods() {
  std::vector<PyMethodDef> methods = buffer_methods();
  for (auto part : {nested_methods(), numpy_methods()})
    methods.insert(methods.end(), part.begin(), part.end());
  return methods;
}

std::vector<PyType_Slot> interop_slots() {
  std::vector<PyType_Slot> slots = buffer_slots();
  // The float, int and truth-value slots come after the buffer export and release slots.
  const std::vector<PyType_Slot> conversions = conversion_slots();
  slots.insert(slots.end(), conversions.begin(), conversions.end());
  return slots;
}

}  // namespace morvex::py
