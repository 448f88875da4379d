// Classes over C++ values, static methods, sequence parameters, the object-protocol slots
// (repr, str, hash, rich comparison) and classes without documentation, through Python.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python/binding/convert.hpp"
#include "python/binding/function.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "support/format.hpp"
#include "harness.hpp"

namespace morvex::py {
namespace native_test_local {

using test::run;

// A value that counts its live copies, so a test sees every destruction.
int live_labels = 0;
// Every constructor raises live_labels and the destructor lowers it, so temporaries and copies are
// counted too, and a leak or an early destruction shows up in the count.
struct Label {
  std::string text;
  explicit Label(std::string t) : text(std::move(t)) { ++live_labels; }
  Label(const Label& other) : text(other.text) { ++live_labels; }
  Label(Label&& other) noexcept : text(std::move(other.text)) { ++live_labels; }
  ~Label() { --live_labels; }
};

TypeDefinition define_label();
LazyType label_type(&define_label);

// The Label temporary is counted and then uncounted when it dies at the end of the statement, so
// each Python object adds exactly one to live_labels, matching before + 3 below.
Ref label_new(PyTypeObject* type, std::string text) { return make_native(type, Label(std::move(text))); }
constexpr auto kLabelNew = constructor<&label_new>("Label", {{"text"}});

// Backs the read-only text getter, which has no docstring.
Ref label_text(const Native<Label>& self) { return to_str(self.value.text); }

// A read-write property: the text's length, set by truncating; a negative-free size only.
Ref label_width(const Native<Label>& self) { return to_int(self.value.text.size()); }
// Because width is a size_t, -1 is rejected as OverflowError during conversion, before the body
// runs. A larger width fails as ValueError, and 'north' with width 3 becomes 'nor'.
Result<void> set_label_width(Native<Label>& self, std::size_t width) {
  if (width > self.value.text.size()) return fail("a label cannot grow");
  self.value.text.resize(width);
  return {};
}

Ref label_repr(PyObject* self) {
  // The text is inserted without quotes, so Label('ab') prints as Label(ab).
  return to_str(format("Label({})", reinterpret_cast<Native<Label>*>(self)->value.text));
}
Ref label_str(PyObject* self) { return to_str(reinterpret_cast<Native<Label>*>(self)->value.text); }
Py_hash_t label_hash(PyObject* self) {
  // Equal labels share their text and so their length, which keeps the hash consistent with ==.
  // For example, Label('ab') hashes to 2.
  return static_cast<Py_hash_t>(reinterpret_cast<Native<Label>*>(self)->value.text.size());
}
// Labels are equal by text and ordered by nothing.
Ref label_richcompare(PyObject* self, PyObject* other, int op) {
  // A null result means other is not a Label. Returning NotImplemented then makes Python fall back
  // to identity, so a != 'ab' is true while a < b raises TypeError.
  const Label* theirs = native_value<Label>(other, label_type.get());
  if (theirs == nullptr || (op != Py_EQ && op != Py_NE)) return Ref::borrow(Py_NotImplemented);
  const bool equal = reinterpret_cast<Native<Label>*>(self)->value.text == theirs->text;
  // Comparing equal with (op == Py_EQ) yields the answer for both == and !=.
  return to_bool(equal == (op == Py_EQ));
}

// Sums a sequence of sizes; a static method of Label.
Ref total(std::vector<std::size_t> sizes) {
  std::size_t sum = 0;
  // The tests show each element converted separately, with its index in any error, as in
  // 'sizes[1]'.
  for (const std::size_t size : sizes) sum += size;
  return to_int(sum);
}
constexpr auto kTotal = function<&total>("total", {{"sizes"}}, "Sum of the sizes.");

// Returns the length of the last row, or 0 for no rows. Nested conversion reports paths like
// 'rows[1][1]'.
Ref lengths(std::vector<std::vector<double>> rows) { return to_int(rows.empty() ? 0 : rows.back().size()); }
constexpr auto kLengths = function<&lengths>("lengths", {{"rows"}}, "");

TypeDefinition define_label() {
  // BASETYPE lets Python subclass Label, as Sub does. native_dealloc destroys the held Label,
  // which brings live_labels back down.
  return {.name = "probe.Label",
          .doc = "A label.",
          .basicsize = sizeof(Native<Label>),
          .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
          .constructor = constructor_of<kLabelNew>(),
          .methods = {static_method_def<kTotal>()},
          .getters = {getter<&label_text>("text", nullptr),
                      property<&label_width, &set_label_width>("width", "Characters kept.")},
          .slots = {native_dealloc<Label>(), slot<Py_tp_repr, &label_repr>(), slot<Py_tp_str, &label_str>(),
                    slot<Py_tp_hash, &label_hash>(), slot<Py_tp_richcompare, &label_richcompare>()}};
}

// No doc and no constructor: __doc__ is None and instantiation raises TypeError.
TypeDefinition define_silent() { return {.name = "probe.Silent"}; }
LazyType silent_type(&define_silent);

// Each call makes a new module, while Label and Silent come from lazy types built once.
Ref probe_namespace() {
  Ref module = Ref::checked(PyModule_New("probe"));
  add_public(module.get(), "Label", Ref::borrow(reinterpret_cast<PyObject*>(label_type.get())));
  add_public(module.get(), "Silent", Ref::borrow(reinterpret_cast<PyObject*>(silent_type.get())));
  add_function<kLengths>(module.get());
  Ref ns = Ref::checked(PyDict_New());
  PyDict_SetItemString(ns.get(), "probe", module.get());
  run(ns.get(), "Label, Silent, lengths = probe.Label, probe.Silent, probe.lengths\n");
  run(ns.get(), test::kRaisesHelper);
  return ns;
}

TEST(NativeObjects, HoldTheirValueUntilTheObjectDies) {
  Ref ns = probe_namespace();
  const int before = live_labels;
  run(ns.get(), R"py(
a = Label('north')
b = Label(text='south')
assert (a.text, b.text) == ('north', 'south')
class Sub(Label):
    pass
s = Sub('east')
assert type(s) is Sub and s.text == 'east' and isinstance(s, Label)
)py");
  // One live Label each for a, b and s.
  EXPECT_EQ(live_labels, before + 3);
  run(ns.get(), "del a, b, s\n");
  // Deleting the last references runs the deallocation, so all three held values are destroyed.
  EXPECT_EQ(live_labels, before);
}

TEST(NativeObjects, ReadWritePropertiesConvertCheckAndRefuseDeletion) {
  Ref ns = probe_namespace();
  // Deleting width is refused with AttributeError, and a failed assignment leaves the text as
  // 'nor'.
  run(ns.get(), R"py(
a = Label('north')
a.width = 3
assert (a.text, a.width) == ('nor', 3) and Label.width.__doc__ == 'Characters kept.'
cases = [
    (lambda: setattr(a, 'width', 'x'), ('TypeError', "width() argument 'value': expected int, got str")),
    (lambda: setattr(a, 'width', -1), ('OverflowError', "width() argument 'value': expected a non-negative integer")),
    (lambda: setattr(a, 'width', 4), ('ValueError', 'a label cannot grow')),
    (lambda: delattr(a, 'width'), ('AttributeError', "cannot delete attribute 'width'")),
]
for call, expected in cases:
    assert raises(call) == expected, (raises(call), expected)
assert a.text == 'nor'
)py");
}

TEST(NativeObjects, ObjectProtocolSlots) {
  Ref ns = probe_namespace();
  // {a: 1}[b] finds the entry because a and b have equal hashes and compare equal, although they
  // are distinct objects.
  run(ns.get(), R"py(
a, b = Label('ab'), Label('ab')
assert repr(a) == 'Label(ab)' and str(a) == 'ab'
assert hash(a) == 2 and a == b and not (a != b) and a is not b
assert a != Label('c') and a != 'ab'
assert raises(lambda: a < b)[0] == 'TypeError'
assert {a: 1}[b] == 1
)py");
}

TEST(NativeObjects, StaticMethodsAndSequenceParameters) {
  Ref ns = probe_namespace();
  // total can be called through the class or an instance. A str is refused as a sequence even
  // though it is iterable.
  run(ns.get(), R"py(
import inspect
assert Label.total([1, 2, 3]) == 6 and Label('x').total(sizes=(4,)) == 4
assert Label.total.__text_signature__ == '(sizes)', Label.total.__text_signature__
assert str(inspect.signature(Label.total)) == '(sizes)'
assert Label.total.__doc__ == 'Sum of the sizes.'
cases = [
    (lambda: Label.total('12'), ('TypeError', "total() argument 'sizes': expected a sequence, got str")),
    (lambda: Label.total(3), ('TypeError', "total() argument 'sizes': expected a sequence, got int")),
    (lambda: Label.total([1, 'a']), ('TypeError', "total() argument 'sizes[1]': expected int, got str")),
    (lambda: Label.total([1, -2]), ('OverflowError', "total() argument 'sizes[1]': expected a non-negative integer")),
    (lambda: lengths([[1.0], [2.0, 'x']]), ('TypeError', "lengths() argument 'rows[1][1]': expected float, got str")),
]
for call, expected in cases:
    assert raises(call) == expected, (raises(call), expected)
assert lengths([[1.0], (2, 3.5)]) == 2
)py");
}

TEST(NativeObjects, ClassesWithoutDocumentationHaveNoDocstring) {
  Ref ns = probe_namespace();
  // The text signature comes from the constructor declaration, which Silent does not have.
  run(ns.get(), R"py(
assert Silent.__doc__ is None
assert Label.__doc__ == 'A label.' and Label.__text_signature__ == '(text)'
assert raises(Silent) == ('TypeError', "cannot create 'probe.Silent' instances")
)py");
}

}  // namespace native_test_local
}  // namespace morvex::py
