// Python objects that hold one C++ value.
//
// `Native<T>` is the layout of such an object: the object header, then the value. The
// value is constructed when the object is made (`make_native`) and destroyed by the
// type's deallocator (`native_dealloc<T>()` among the type's slots), so a class over a
// C++ value needs no hand-written allocation code:
//
//   TypeDefinition define_point() {
//     return {.name = "morvex._morvex.Point",
//             .basicsize = sizeof(Native<Point>),
//             .slots = {native_dealloc<Point>()}};
//   }
//   Ref p = make_native(point_type.get(), Point{1, 2});
//   if (const Point* q = native_value<Point>(object, point_type.get())) ...
//
// The value must not hold Python references: such types are not tracked by the cyclic
// garbage collector.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"

namespace morvex::py {

template <class T>
struct Native {
  PyObject_HEAD
  T value;
};

// A new object of `type` (the class or a subclass of it whose layout is `Native<T>`)
// holding `value`.
template <class T>
Ref make_native(PyTypeObject* type, T value) {
  Ref object = Ref::checked(type->tp_alloc(type, 0));
  new (&reinterpret_cast<Native<T>*>(object.get())->value) T(std::move(value));
  return object;
}

// The value of `object` when it is an instance of `type` (or of a subclass), else null.
template <class T>
T* native_value(PyObject* object, PyTypeObject* type) {
  if (!PyObject_TypeCheck(object, type)) return nullptr;
  return &reinterpret_cast<Native<T>*>(object)->value;
}

namespace detail {
template <class T>
void native_dealloc_entry(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Native<T>*>(self)->value.~T();
  type->tp_free(self);
  // Instances of heap types hold a reference to their type.
  Py_DECREF(type);
}
}  // namespace detail

// The deallocator slot of a class whose instances are `Native<T>`.
template <class T>
PyType_Slot native_dealloc() {
  destructor entry = &detail::native_dealloc_entry<T>;
  return PyType_Slot{Py_tp_dealloc, reinterpret_cast<void*>(entry)};
}

}  // namespace morvex::py
