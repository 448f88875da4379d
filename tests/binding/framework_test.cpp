// The binding framework through Python: a probe module and class built from declarations,
// checked for text signatures, parser/signature agreement, typed argument conversion and
// its messages, number, mapping and buffer slots, lazy type creation and `__all__`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "python/binding/function.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "support/format.hpp"
#include "harness.hpp"

namespace morvex::py {
namespace framework_test_local {

using test::run;

// ---- module functions ---------------------------------------------------------------

Ref convert(bool flag, std::int64_t count, std::size_t size, double ratio, std::string name,
            Sequence items, PyObject* any) {
  // The s# code passes the string's length along with its bytes, so an empty name and non-ASCII
  // text both arrive intact. The n code reports items only by its size, which is why the tests
  // expect 3 for (1, 2, 3). The O codes take their own references, so Py_True, Py_False and any
  // are not consumed.
  return Ref::checked(Py_BuildValue("(OLKds#nO)", flag ? Py_True : Py_False,
                                    static_cast<long long>(count),
                                    static_cast<unsigned long long>(size), ratio, name.data(),
                                    static_cast<Py_ssize_t>(name.size()), items.size(), any));
}
// Each parameter is declared without a default, so all seven are required. The names are listed in
// the order of convert's parameters, and that order decides which bad argument is reported first.
constexpr auto kConvert = function<&convert>(
    "convert", {{"flag"}, {"count"}, {"size"}, {"ratio"}, {"name"}, {"items"}, {"any"}},
    "Returns its arguments as converted.");

// The default strings in kReduce ("None", "False", "'sum'") appear only in the text signature. The
// body has to apply the same defaults itself through value_or; ParserAndSignatureAgree fails if
// the two disagree.
Result<Ref, Failure> reduce(PyObject* x, std::optional<std::int64_t> axis,
                            std::optional<bool> keepdims, std::optional<std::string> mode) {
  // An empty optional never equals 7, so this branch runs only when axis=7 is given explicitly,
  // and it surfaces as IndexError.
  if (axis == 7) return fail(BoundaryError{BoundaryKind::kIndexError, "axis 7 is out of range"});
  // A plain message given to fail reaches Python as a ValueError, as
  // ArgumentAndBodyFailuresCarryTheirMessages checks.
  if (mode == "mean") return fail("mode \"mean\" is not supported");
  // A missing axis borrows None. A given axis is boxed, and axis_object keeps it alive through the
  // Py_BuildValue call below, where O takes its own reference.
  Ref axis_object = axis ? Ref::checked(PyLong_FromLongLong(*axis)) : Ref::borrow(Py_None);
  // The c_str() of the temporary returned by value_or stays valid until the end of this full
  // expression, which covers the whole Py_BuildValue call.
  return Ref::checked(Py_BuildValue("(OOOs)", x, axis_object.get(),
                                    keepdims.value_or(false) ? Py_True : Py_False,
                                    mode.value_or("sum").c_str()));
}
constexpr auto kReduce = function<&reduce>(
    "reduce", {{"x"}, {"axis", "None"}, {"keepdims", "False"}, {"mode", "'sum'"}}, "Reduces x.");

// Positional collects the positional arguments after first into a tuple, which is empty when there
// are none. For example, pack(1, 2, 'x') yields (1, (2, 'x')).
Ref pack(std::int64_t first, Positional rest) {
  return Ref::checked(Py_BuildValue("(LO)", static_cast<long long>(first), rest.items.get()));
}
// The "*rest" entry is last, and the tests show that it can never be filled by keyword.
constexpr auto kPack = function<&pack>("pack", {{"first"}, {"*rest"}}, "");

// ---- a class ------------------------------------------------------------------------

struct Vec {
  // The object header must come first, so a Vec* and a PyObject* can be cast to each other.
  PyObject_HEAD
  double data[4];
  // The number of elements in use, from 0 to 4; the trailing slots of data are not read. Its
  // address serves as the buffer's shape, so its type must be Py_ssize_t.
  Py_ssize_t size;
  // The byte step between elements, always sizeof(double). It lives in the object because the
  // exported buffer's strides point at it.
  Py_ssize_t stride;
  // Counts live buffer views: vec_get_buffer raises it on success and vec_release_buffer lowers
  // it.
  Py_ssize_t exports;
};

// Counts calls of define_vec; TypesAreCreatedOnceOnFirstUse expects 1 after several modules are
// built.
int definitions_of_vec = 0;
TypeDefinition define_vec();
// define_vec runs only when vec_type.get() is first called, and the tests show later calls return
// the same type object.
LazyType vec_type(&define_vec);

// PyObject_TypeCheck also accepts instances of subclasses of Vec.
bool is_vec(PyObject* object) { return PyObject_TypeCheck(object, vec_type.get()) != 0; }

// Sets size and stride but does not fill data; every caller writes data[0..size) itself.
Vec* new_vec(PyTypeObject* type, Py_ssize_t size) {
  // release() hands the new reference to the raw pointer, so each caller must take ownership again
  // with Ref::steal or return it.
  auto* vec = reinterpret_cast<Vec*>(Ref::checked(type->tp_alloc(type, 0)).release());
  vec->size = size;
  vec->stride = sizeof(double);
  return vec;
}

Result<Ref> vec_new(PyTypeObject* type, double fill, std::optional<std::size_t> size) {
  // The check comes before allocation, so Vec(1.0, size=5) fails without creating an object. A
  // size of 0 is allowed and gives an empty Vec.
  if (size.value_or(4) > 4) return fail("a Vec holds at most 4 elements");
  Vec* vec = new_vec(type, static_cast<Py_ssize_t>(size.value_or(4)));
  // Only the first size elements get fill; Vec(1.5, size=3) holds three 1.5 values.
  std::fill_n(vec->data, vec->size, fill);
  return Ref::steal(reinterpret_cast<PyObject*>(vec));
}
// The "4" default mirrors size.value_or(4) in vec_new.
constexpr auto kVecNew = constructor<&vec_new>("Vec", {{"fill"}, {"size", "4"}});

Ref vec_sum(Vec& self) {
  double total = 0;
  // For Vec(1.5, size=3) the sum is 1.5 * 3 = 4.5.
  for (Py_ssize_t i = 0; i < self.size; ++i) total += self.data[i];
  return Ref::checked(PyFloat_FromDouble(total));
}
constexpr auto kVecSum = method<&vec_sum>("sum", {}, "Sum of the elements.");

Ref vec_scaled(Vec& self, double factor, std::optional<bool> in_place) {
  // With in_place the result is written into self; otherwise a new Vec of self's own type and size
  // is made, so subclasses are kept.
  Vec* out = in_place.value_or(false) ? &self : new_vec(Py_TYPE(&self), self.size);
  // The in-place branch returns self with a new reference, which is why v.scaled(2.0,
  // in_place=True) is v. The other branch takes over the reference that new_vec made.
  Ref result = in_place.value_or(false) ? Ref::borrow(reinterpret_cast<PyObject*>(&self))
                                        : Ref::steal(reinterpret_cast<PyObject*>(out));
  // Each element is read before the same index is written, so the in-place case, where out is
  // self, needs no copy.
  for (Py_ssize_t i = 0; i < self.size; ++i) out->data[i] = self.data[i] * factor;
  return result;
}
constexpr auto kVecScaled = method<&vec_scaled>("scaled", {{"factor"}, {"in_place", "False"}},
                                                "The elements times factor.");

// Backs the read-only exports getter, which lets Python see whether buffer views are still
// outstanding.
Ref vec_exports(const Vec& self) { return Ref::checked(PyLong_FromSsize_t(self.exports)); }

// Vec + Vec element-wise, Vec + number to every element.
Result<Ref> vec_add(PyObject* lhs, PyObject* rhs) {
  // nb_add is called with the Vec on either side, as in 1 + v. When both operands are Vecs, lhs is
  // chosen.
  PyObject* vec_side = is_vec(lhs) ? lhs : rhs;
  PyObject* other = vec_side == lhs ? rhs : lhs;
  const Vec& a = *reinterpret_cast<Vec*>(vec_side);
  // The result is allocated before other is examined. On the error and NotImplemented paths,
  // result releases it when it goes out of scope.
  Vec* out = new_vec(Py_TYPE(vec_side), a.size);
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(out));
  if (is_vec(other)) {
    const Vec& b = *reinterpret_cast<Vec*>(other);
    // For Vec(1.5, size=3) + Vec(1.0, 2) this reports "cannot add Vecs of sizes 3 and 2" as a
    // ValueError.
    if (a.size != b.size) return fail(format("cannot add Vecs of sizes {} and {}", a.size, b.size));
    for (Py_ssize_t i = 0; i < a.size; ++i) out->data[i] = a.data[i] + b.data[i];
  } else if (PyFloat_Check(other) || PyLong_Check(other)) {
    // PyFloat_AsDouble also accepts ints. Because -1.0 is a real value, only PyErr_Occurred
    // distinguishes a failure, and the exception stays set when PythonError is thrown.
    const double value = PyFloat_AsDouble(other);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    for (Py_ssize_t i = 0; i < a.size; ++i) out->data[i] = a.data[i] + value;
  } else {
    // Returning NotImplemented lets Python try the reflected operation and then raise TypeError,
    // as v + 'x' does.
    return Ref::borrow(Py_NotImplemented);
  }
  return result;
}

bool vec_bool(PyObject* self) {
  const Vec& vec = *reinterpret_cast<Vec*>(self);
  // any_of over an empty range is false, so a Vec of size 0 is falsy, and so is Vec(0.0).
  return std::any_of(vec.data, vec.data + vec.size, [](double v) { return v != 0; });
}

Py_ssize_t vec_length(PyObject* self) { return reinterpret_cast<Vec*>(self)->size; }

// Shared by item get and set. Only int keys are accepted, and negative indices are rejected rather
// than counted from the end, so v[3] on a 3-element Vec is an IndexError.
Result<Py_ssize_t, BoundaryError> vec_index(const Vec& vec, PyObject* key) {
  if (!PyLong_Check(key)) {
    return fail(BoundaryError{BoundaryKind::kTypeError,
                              "Vec indices must be integers, got " + type_name(key)});
  }
  // An int too large for Py_ssize_t makes PyLong_AsSsize_t return -1 with an exception set, which
  // the next line rethrows.
  const Py_ssize_t index = PyLong_AsSsize_t(key);
  if (index == -1 && PyErr_Occurred()) throw PythonError{};
  if (index < 0 || index >= vec.size) {
    return fail(BoundaryError{BoundaryKind::kIndexError,
                              format("index {} is out of range for a Vec of {} elements", index, vec.size)});
  }
  return index;
}

Result<Ref, BoundaryError> vec_item(PyObject* self, PyObject* key) {
  const Vec& vec = *reinterpret_cast<Vec*>(self);
  // When vec_index fails, MORVEX_TRY returns its BoundaryError from vec_item; otherwise it yields
  // the index.
  const Py_ssize_t index = MORVEX_TRY(vec_index(vec, key));
  return Ref::checked(PyFloat_FromDouble(vec.data[index]));
}

// Only a caller's error type that takes the callee's compiles: Failure takes both.
Result<void, Failure> vec_set_item(PyObject* self, PyObject* key, PyObject* value) {
  Vec& vec = *reinterpret_cast<Vec*>(self);
  // mp_ass_subscript receives a null value for del v[key], and this refuses that case before the
  // key is even checked.
  if (value == nullptr) return fail("Vec elements cannot be deleted");
  // The key is checked before the value is converted, so a bad index is reported ahead of a bad
  // value.
  const Py_ssize_t index = MORVEX_TRY(vec_index(vec, key));
  // An int value is accepted and stored as a double, so v[1] = 4 reads back as 4.0.
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) throw PythonError{};
  vec.data[index] = number;
  return {};
}

Result<void, BoundaryError> vec_get_buffer(PyObject* self, Py_buffer* view, int flags) {
  Vec& vec = *reinterpret_cast<Vec*>(self);
  // A writable request is refused before anything changes, so exports stays 0, as the C-level
  // check in NumberMappingAndBufferSlots confirms.
  if ((flags & PyBUF_WRITABLE) != 0) {
    return fail(BoundaryError{BoundaryKind::kBufferError, "a Vec exports read-only buffers"});
  }
  if (vec.size == 0) return fail(BoundaryError{BoundaryKind::kBufferError, "an empty Vec has no buffer"});
  *view = Py_buffer{};
  view->buf = vec.data;
  // The view holds its own reference to the Vec, which keeps shape and strides (pointers into the
  // object) valid while the view lives.
  view->obj = Ref::borrow(self).release();
  // For three elements the length is 3 * 8 = 24 bytes.
  view->len = vec.size * vec.stride;
  view->itemsize = sizeof(double);
  view->readonly = 1;
  view->ndim = 1;
  // A null format means unsigned bytes under the buffer protocol, so "d" is given only when the
  // consumer asks for formats; memoryview asks, and so reports 'd'.
  view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char*>("d") : nullptr;
  view->shape = &vec.size;
  view->strides = &vec.stride;
  // The count is raised only after every check has passed, so failed requests leave it unchanged.
  ++vec.exports;
  return {};
}

// Only undoes the count. Releasing the view drops the obj reference through Python's own buffer
// release, not here.
void vec_release_buffer(PyObject* self, Py_buffer*) { --reinterpret_cast<Vec*>(self)->exports; }

TypeDefinition define_vec() {
  ++definitions_of_vec;
  // The dotted name gives the type __module__ 'probe' and __qualname__ 'Vec', as
  // DocstringsOpenWithTheTextSignature checks.
  return {.name = "probe.Vec",
          .doc = "A vector of up to four doubles.",
          .basicsize = sizeof(Vec),
          .constructor = constructor_of<kVecNew>(),
          .methods = {method_def<kVecSum>(), method_def<kVecScaled>()},
          .getters = {getter<&vec_exports>("exports", "Buffers exported and not yet released.")},
          .slots = {slot<Py_nb_add, &vec_add>(), slot<Py_nb_bool, &vec_bool>(),
                    slot<Py_mp_length, &vec_length>(), slot<Py_mp_subscript, &vec_item>(),
                    slot<Py_mp_ass_subscript, &vec_set_item>(),
                    slot<Py_bf_getbuffer, &vec_get_buffer>(),
                    slot<Py_bf_releasebuffer, &vec_release_buffer>()}};
}

// A fresh module "probe" with the functions and the class, in a namespace for tests.
Ref probe_namespace() {
  // Each call builds a new module object, while Vec comes from the shared lazy type, so every
  // module holds the same class.
  Ref module = Ref::checked(PyModule_New("probe"));
  add_function<kConvert>(module.get());
  add_function<kReduce>(module.get());
  add_function<kPack>(module.get());
  // add_public also records the name in __all__, which is why PublicNamesAreListedInAll expects
  // 'Vec' there after the functions.
  add_public(module.get(), "Vec", Ref::borrow(reinterpret_cast<PyObject*>(vec_type.get())));
  Ref ns = Ref::checked(PyDict_New());
  // PyDict_SetItemString takes its own reference, so module can be released when this function
  // returns.
  PyDict_SetItemString(ns.get(), "probe", module.get());
  // Binds the short names used by the Python snippets in each test.
  run(ns.get(), "import inspect\n"
                "convert, reduce, pack, Vec = probe.convert, probe.reduce, probe.pack, probe.Vec\n");
  run(ns.get(), test::kRaisesHelper);
  return ns;
}

// '$self' in a text signature marks the bound parameter, which inspect shows as positional-only,
// and a bound method drops it altogether.
TEST(Framework, DocstringsOpenWithTheTextSignature) {
  Ref ns = probe_namespace();
  run(ns.get(), R"py(
assert reduce.__text_signature__ == "(x, axis=None, keepdims=False, mode='sum')", reduce.__text_signature__
assert reduce.__doc__ == 'Reduces x.', reduce.__doc__
assert Vec.scaled.__text_signature__ == '($self, factor, in_place=False)'
assert Vec.sum.__text_signature__ == '($self)'
assert Vec.sum.__doc__ == 'Sum of the elements.'
assert str(inspect.signature(Vec.scaled)) == '(self, /, factor, in_place=False)'
assert str(inspect.signature(Vec(1.0).scaled)) == '(factor, in_place=False)'
assert str(inspect.signature(Vec)) == '(fill, size=4)', str(inspect.signature(Vec))
assert Vec.__doc__ == 'A vector of up to four doubles.', Vec.__doc__
assert Vec.__text_signature__ == '(fill, size=4)'
assert (Vec.__module__, Vec.__qualname__) == ('probe', 'Vec')
assert type(convert).__name__ == 'builtin_function_or_method'
assert convert.__module__ == 'probe' and convert.__self__ is probe
assert Vec.exports.__doc__ == 'Buffers exported and not yet released.'
)py");
}

// Every function and method: the signature parses, and a call giving every parameter by
// keyword with the signature's defaults means what a call leaving them out means.
TEST(Framework, ParserAndSignatureAgree) {
  Ref ns = probe_namespace();
  // The listed set must match exactly, so adding a routine without updating this test makes it
  // fail. view compares Vec results by sum and length because Vec defines no equality.
  run(ns.get(), R"py(
samples = [
    (convert, (True, 1, 2, 0.5, 'a', [1], None)),
    (reduce, ([1, 2],)),
    (Vec, (2.0,)),
    (Vec(3.0).sum, ()),
    (Vec(3.0).scaled, (2.0,)),
]
listed = {name for name in dir(probe) if callable(getattr(probe, name)) and not name.startswith('_')}
listed |= {'Vec.' + name for name, value in vars(Vec).items() if inspect.isroutine(value)
           and not name.startswith('__')}
assert listed == {'convert', 'reduce', 'pack', 'Vec', 'Vec.sum', 'Vec.scaled'}, listed

def view(result):
    return (result.sum(), len(result)) if isinstance(result, Vec) else result

for function, required in samples:
    signature = inspect.signature(function)
    bound = signature.bind(*required)
    bound.apply_defaults()
    assert view(function(*required)) == view(function(**bound.arguments)), function
)py");
}

TEST(Framework, TypedParametersConvertTheirArguments) {
  Ref ns = probe_namespace();
  // Int parameters accept objects with __index__, float parameters accept __float__ and plain
  // ints, and 2**64 - 1 fits the size_t parameter. items is passed back only as its length.
  run(ns.get(), R"py(
class Index:
    def __init__(self, value): self.value = value
    def __index__(self): return self.value
class Real:
    def __float__(self): return 2.5
marker = object()
got = convert(True, -3, 2**64 - 1, 0.25, 'ab\u00e9', (1, 2, 3), marker)
assert got == (True, -3, 2**64 - 1, 0.25, 'ab\u00e9', 3, marker), got
got = convert(flag=False, count=Index(7), size=Index(8), ratio=Real(), name='', items=range(2), any=None)
assert got == (False, 7, 8, 2.5, '', 2, None), got
assert convert(True, 1, 1, 3, 'x', [], 1)[3] == 3.0
assert reduce('x', None, True, 'max') == ('x', None, True, 'max')
assert reduce(x=1, axis=Index(-1)) == (1, -1, False, 'sum')
)py");
}

TEST(Framework, ArgumentAndBodyFailuresCarryTheirMessages) {
  Ref ns = probe_namespace();
  // Each case starts from a valid call and changes one argument, so exactly one conversion fails
  // and its message alone is compared.
  run(ns.get(), R"py(
good = dict(flag=True, count=1, size=1, ratio=1.0, name='n', items=[], any=None)
def convert_with(**changes):
    return lambda: convert(**{**good, **changes})
cases = [
    (convert_with(flag=1), ('TypeError', "convert() argument 'flag': expected bool, got int")),
    (convert_with(count=1.0), ('TypeError', "convert() argument 'count': expected int, got float")),
    (convert_with(count=2**70), ('OverflowError', "convert() argument 'count': integer does not fit in 64 bits")),
    (convert_with(size=-1), ('OverflowError', "convert() argument 'size': expected a non-negative integer")),
    (convert_with(ratio='x'), ('TypeError', "convert() argument 'ratio': expected float, got str")),
    (convert_with(ratio=10**400), ('OverflowError', "convert() argument 'ratio': integer too large for a float")),
    (convert_with(name=b'n'), ('TypeError', "convert() argument 'name': expected str, got bytes")),
    (convert_with(items='ab'), ('TypeError', "convert() argument 'items': expected a sequence, got str")),
    (convert_with(items=5), ('TypeError', "convert() argument 'items': expected a sequence, got int")),
    # Arguments are taken in declaration order: the first bad one is reported.
    (lambda: convert(1, 'x', -1, 'r', 0, 0, 0), ('TypeError', "convert() argument 'flag': expected bool, got int")),
    (lambda: convert(), ('TypeError', "convert() missing required argument 'flag'")),
    (lambda: reduce(1, keepdims=None), ('TypeError', "reduce() argument 'keepdims': expected bool, got NoneType")),
    (lambda: reduce(1, axis=7), ('IndexError', 'axis 7 is out of range')),
    (lambda: reduce(1, mode='mean'), ('ValueError', 'mode "mean" is not supported')),
    (lambda: reduce(1, 2, 3, 4, 5), ('TypeError', 'reduce() takes at most 4 arguments (5 given)')),
    (lambda: Vec(1.0, size=5), ('ValueError', 'a Vec holds at most 4 elements')),
    (lambda: Vec(fill='x'), ('TypeError', "Vec() argument 'fill': expected float, got str")),
    (lambda: Vec(1.0, bogus=1), ('TypeError', "Vec() got an unexpected keyword argument 'bogus'")),
    (lambda: Vec(1.0).scaled('x'), ('TypeError', "scaled() argument 'factor': expected float, got str")),
    (lambda: Vec(1.0).sum(1), ('TypeError', 'sum() takes at most 0 arguments (1 given)')),
]
for call, expected in cases:
    assert raises(call) == expected, (raises(call), expected)
)py");
}

// A last parameter "*name" takes the positional arguments left over, none or many, and
// never a keyword.
TEST(Framework, StarParameterTakesTheRemainingPositionalArguments) {
  Ref ns = probe_namespace();
  // Keywords named 'rest' or '*rest' are both refused as unexpected, and first given both by
  // position and by keyword is reported as a duplicate.
  run(ns.get(), R"py(
assert pack.__text_signature__ == '(first, *rest)'
assert str(inspect.signature(pack)) == '(first, *rest)'
assert pack(1) == (1, ()) and pack(first=1) == (1, ())
assert pack(1, 2, 'x', None) == (1, (2, 'x', None))
bound = inspect.signature(pack).bind(4, 5, 6)
assert pack(*bound.args, **bound.kwargs) == (4, (5, 6))
cases = [
    (lambda: pack(), ('TypeError', "pack() missing required argument 'first'")),
    (lambda: pack(1, rest=2), ('TypeError', "pack() got an unexpected keyword argument 'rest'")),
    (lambda: pack(1, **{'*rest': 2}), ('TypeError', "pack() got an unexpected keyword argument '*rest'")),
    (lambda: pack(1, 2, first=3), ('TypeError', "pack() got multiple values for argument 'first'")),
    (lambda: pack('a', 2), ('TypeError', "pack() argument 'first': expected int, got str")),
]
for call, expected in cases:
    assert raises(call) == expected, (raises(call), expected)
)py");
}

TEST(Framework, NumberMappingAndBufferSlots) {
  Ref ns = probe_namespace();
  // v starts as [1.5, 1.5, 1.5]. After v[1] = 4 and an in-place scale by 2.0 it becomes [3.0, 8.0,
  // 3.0], which the memoryview lists.
  run(ns.get(), R"py(
v = Vec(1.5, size=3)
assert v.sum() == 4.5
w = v + v
assert type(w) is Vec and w.sum() == 9.0
assert (v + 1).sum() == 7.5 and (1 + v).sum() == 7.5
assert raises(lambda: v + 'x')[0] == 'TypeError'
assert raises(lambda: v + Vec(1.0, 2)) == ('ValueError', 'cannot add Vecs of sizes 3 and 2')
assert bool(v) and not bool(Vec(0.0)) and len(v) == 3
v[1] = 4
assert (v[0], v[1], v[2]) == (1.5, 4.0, 1.5)
assert raises(lambda: v[3]) == ('IndexError', 'index 3 is out of range for a Vec of 3 elements')
assert raises(lambda: v['a']) == ('TypeError', 'Vec indices must be integers, got str')
def delete(): del v[0]
assert raises(delete) == ('ValueError', 'Vec elements cannot be deleted')
assert v.scaled(2.0, in_place=True) is v and v[1] == 8.0

view = memoryview(v)
assert (view.format, view.shape, view.readonly) == ('d', (3,), True)
assert view.tolist() == [3.0, 8.0, 3.0]
assert v.exports == 1
view.release()
assert v.exports == 0
assert raises(lambda: memoryview(Vec(1.0, 0))) == ('BufferError', 'an empty Vec has no buffer')
)py");
  // PyDict_GetItemString returns a borrowed reference, which ns keeps alive for the rest of the
  // test.
  PyObject* v = PyDict_GetItemString(ns.get(), "v");
  Py_buffer view;
  // memoryview always asks for a writable-free view, so the writable refusal can only be reached
  // through the C API.
  EXPECT_EQ(PyObject_GetBuffer(v, &view, PyBUF_WRITABLE), -1);
  EXPECT_EQ(test::describe(test::take_exception().get()), "BufferError: a Vec exports read-only buffers");
  // After the refused request, exports is still 0, so the failure path left the count unchanged.
  EXPECT_EQ(reinterpret_cast<Vec*>(v)->exports, 0);
}

// Counts calls of define_hidden so the test can see when the type is actually built.
int definitions_of_hidden = 0;
TypeDefinition define_hidden() {
  ++definitions_of_hidden;
  // No constructor and no slots are given, so the type cannot be instantiated from Python.
  return {.name = "probe.Hidden", .doc = "Made on first use."};
}
LazyType hidden_type(&define_hidden);

TEST(Framework, TypesAreCreatedOnceOnFirstUse) {
  // Holds only if nothing touches hidden_type before this test runs.
  EXPECT_EQ(definitions_of_hidden, 0);
  PyTypeObject* first = hidden_type.get();
  EXPECT_EQ(hidden_type.get(), first);
  EXPECT_EQ(definitions_of_hidden, 1);
  // Without a constructor, Python cannot make instances.
  EXPECT_EQ(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(first)), nullptr);
  EXPECT_EQ(test::describe(test::take_exception().get()), "TypeError: cannot create 'probe.Hidden' instances");

  // Every module object gets the same class, defined once.
  Ref a = probe_namespace(), b = probe_namespace();
  EXPECT_EQ(PyDict_GetItemString(a.get(), "Vec"), PyDict_GetItemString(b.get(), "Vec"));
  EXPECT_EQ(definitions_of_vec, 1);
}

TEST(Framework, PublicNamesAreListedInAll) {
  Ref ns = probe_namespace();
  PyObject* probe = PyDict_GetItemString(ns.get(), "probe");
  // set_attribute adds the attribute without listing it, so __version__ stays out of __all__.
  set_attribute(probe, "__version__", Ref::checked(PyUnicode_FromString("9")));
  // Replaces the value of reduce but does not list the name a second time.
  add_public(probe, "reduce", Ref::borrow(Py_None));  // listed once only
  run(ns.get(), R"py(
assert probe.__all__ == ['convert', 'reduce', 'pack', 'Vec'], probe.__all__
assert probe.__version__ == '9' and probe.reduce is None
)py");
  // test::outcome runs the body through the boundary and turns the thrown error into its class
  // name and message.
  auto [type, message] = test::outcome([&] {
    // Once __all__ is a tuple, the next add_public cannot append to it and fails with TypeError.
    set_attribute(probe, "__all__", Ref::checked(PyTuple_New(0)));
    add_public(probe, "x", Ref::borrow(Py_None));
  });
  EXPECT_EQ(type, "TypeError");
  EXPECT_EQ(message, "a module's __all__ must be a list");
}

}  // namespace framework_test_local
}  // namespace morvex::py
