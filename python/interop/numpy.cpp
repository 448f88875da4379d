// `Tensor` to NumPy: a read-only array over the tensor's own storage (through the
// buffer export), and NumPy's array protocol. NumPy is imported when first asked for and
// used only through `asarray`, `dtype`, `astype`, `copy` and the `dtype` attribute, which
// NumPy 1.x and 2.x share.
#include <optional>
#include <string>

#include "interop_parts.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"
#include "python/interop/interop.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

Ref call_method(PyObject* object, const char* name, PyObject* argument) {
  const Ref method_name = Ref::checked(PyUnicode_FromString(name));
  return Ref::checked(into_python([&] {
    return argument == nullptr ? PyObject_CallMethodNoArgs(object, method_name.get())
                               : PyObject_CallMethodOneArg(object, method_name.get(), argument);
  }));
}

// The text of a str returned by a call such as repr() or str().
std::string text_of(const Ref& text) {
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) throw PythonError{};
  return utf8;
}

// numpy.asarray of a memoryview of the tensor: read-only, sharing the storage, keeping
// the tensor alive through the view.
Ref exported_array(PyObject* self, const Ref& numpy) {
  const Ref view = Ref::checked(PyMemoryView_FromObject(self));
  return call_method(numpy.get(), "asarray", view.get());
}

Ref to_numpy(PyObject* self) { return exported_array(self, Ref::checked(PyImport_ImportModule("numpy"))); }

Result<Ref> array_protocol(PyObject* self, std::optional<PyObject*> dtype, std::optional<bool> copy) {
  const Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
  Ref array = exported_array(self, numpy);
  if (dtype) {
    const Ref wanted = call_method(numpy.get(), "dtype", *dtype);
    const Ref own = Ref::checked(PyObject_GetAttrString(array.get(), "dtype"));
    const int same = PyObject_RichCompareBool(own.get(), wanted.get(), Py_EQ);
    if (same < 0) throw PythonError{};
    if (same == 0) {
      if (copy == false) {
        const PyTensor& tensor = *as_tensor(self);
        return fail(format("cannot convert a {} tensor to {} without a copy (copy=False)",
                           text_of(Ref::checked(PyObject_Repr(make_dtype(tensor.dtype).get()))),
                           text_of(Ref::checked(PyObject_Str(wanted.get())))));
      }
      return call_method(array.get(), "astype", wanted.get());
    }
  }
  if (copy == true) return call_method(array.get(), "copy", nullptr);
  return array;
}

constexpr auto kNumpy =
    method<&to_numpy>("numpy", {},
                      "A read-only NumPy array sharing physical storage for every dtype. Imports NumPy\n"
                      "on first use; `numpy.array(tensor)` gives a writable copy.");
constexpr auto kArray =
    method<&array_protocol>("__array__", {{"dtype", "None"}, {"copy", "None"}},
                            "NumPy's array protocol, for NumPy 1.x (`dtype` only) and 2.x\n"
                            "(`copy`). Without a dtype change the result is the read-only export\n"
                            "(`copy=True` copies it into a writable array); a dtype change gives\n"
                            "a fresh writable array, and with `copy=False` raises `ValueError` as\n"
                            "NumPy does. Implemented with `asarray` and `astype` only, because\n"
                            "NumPy 1.x's `asarray` has no `copy` keyword.");

}  // namespace

std::vector<PyMethodDef> numpy_methods() { return {method_def<kNumpy>(), method_def<kArray>()}; }

}  // namespace morvex::py
