// Tensors from Python numbers and nested lists and tuples, and tensors back out as
// nested lists, flat lists, single Python numbers and truth values.
//
// Both directions walk with an explicit stack or level by level, never by recursion, so
// a rank of many thousands (a list nested that deep, a tensor with that many axes of
// extent 1) cannot exhaust the native stack.
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "interop_parts.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"
#include "python/interop/interop.hpp"
#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;

bool is_list_or_tuple(PyObject* object) { return PyList_Check(object) || PyTuple_Check(object); }

constexpr const char* kCyclic =
    "cannot build a tensor from a cyclic nested sequence: a list or tuple contains itself";

// The shape announced by the first elements: one extent per level of lists and tuples.
// A sequence met again on the way down contains itself, and the walk would never end.
Result<Shape, Failure> discover_shape(PyObject* value) {
  Shape shape;
  std::vector<Ref> chain;  // held, so that no address on it is reused while walking
  std::unordered_set<PyObject*> on_chain;
  Ref current = Ref::borrow(value);
  while (is_list_or_tuple(current.get())) {
    if (!on_chain.insert(current.get()).second) return fail(kCyclic);
    const Py_ssize_t length = PyObject_Length(current.get());
    if (length < 0) throw PythonError{};
    shape.push_back(static_cast<std::size_t>(length));
    if (length == 0) {
      return fail("cannot build a tensor from an empty sequence: tensor extents must be greater than zero");
    }
    Ref first = Ref::checked(PySequence_GetItem(current.get(), 0));
    chain.push_back(std::move(current));
    current = std::move(first);
  }
  return shape;
}

std::string ragged_error(const Shape& shape, std::size_t depth) {
  return format(
      "nested sequence is ragged: the first elements imply shape {}, but an element at depth {} does "
      "not match it",
      shape, depth);
}

// The `__name__` of the object's type, or "<unknown>".
std::string leaf_type_name(PyObject* object) {
  const Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return text;
}

// Appends the leaves of `value` in row-major order, checking every element against the
// discovered shape.
class NestedReader {
 public:
  NestedReader(const Shape& shape, std::vector<double>& values) : shape_(shape), values_(values) {}

  Result<void, Failure> read(PyObject* value) {
    MORVEX_TRY(visit(value, 0));
    while (!open_.empty()) {
      const Ref item = Ref::steal(PyIter_Next(open_.back().items.get()));
      if (!item) {
        if (PyErr_Occurred()) throw PythonError{};
        being_read_.erase(open_.back().sequence.get());
        open_.pop_back();
        continue;
      }
      MORVEX_TRY(visit(item.get(), open_.back().depth + 1));
    }
    return {};
  }

  bool all_bool() const { return all_bool_; }

 private:
  // A sequence being read: the sequence, its iterator and its depth.
  struct Open {
    Ref sequence;
    Ref items;
    std::size_t depth;
  };

  // A list or tuple is a sequence, to be read only above the leaf depth; anything else
  // is a leaf, to be met only at the leaf depth. A sequence that is one of those being
  // read contains itself.
  Result<void, Failure> visit(PyObject* element, std::size_t depth) {
    const bool sequence = is_list_or_tuple(element);
    if (sequence && being_read_.contains(element)) return fail(kCyclic);
    const bool leaf = depth == shape_.size();
    if (sequence == leaf) return fail(ragged_error(shape_, depth));
    if (leaf) return append_leaf(element);
    const Py_ssize_t length = PyObject_Length(element);
    if (length < 0) throw PythonError{};
    if (static_cast<std::size_t>(length) != shape_[depth]) return fail(ragged_error(shape_, depth));
    open_.push_back({Ref::borrow(element), Ref::checked(PyObject_GetIter(element)), depth});
    being_read_.insert(element);
    return {};
  }

  Result<void, Failure> append_leaf(PyObject* element) {
    if (PyBool_Check(element)) {
      values_.push_back(element == Py_True ? 1.0 : 0.0);
      return {};
    }
    all_bool_ = false;
    const double value = PyFloat_AsDouble(element);
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return fail(type_error(format(
          "cannot convert an element of type {} to a tensor value; nested sequences must hold Python numbers",
          leaf_type_name(element))));
    }
    values_.push_back(value);
    return {};
  }

  const Shape& shape_;
  std::vector<double>& values_;
  std::vector<Open> open_;
  std::unordered_set<PyObject*> being_read_;  // the sequences on `open_`
  bool all_bool_ = true;
};

// ---- reading out ----------------------------------------------------------------------

Ref python_scalar(double value, TensorDType dtype) {
  return dtype == TensorDType::Bool ? to_bool(value != 0.0) : to_float(value);
}

// Nested lists of the values, built level by level from the last axis outwards.
Ref nested_list(std::span<const std::size_t> shape, std::span<const double> values, TensorDType dtype) {
  std::vector<Ref> level;
  level.reserve(values.size());
  interrupt::checked_blocks(values.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) level.push_back(python_scalar(values[i], dtype));
  });
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    const std::size_t extent = shape[axis];
    std::vector<Ref> outer;
    outer.reserve(level.size() / extent);
    interrupt::checked_rows(level.size() / extent, extent, [&](std::size_t list_index, std::size_t begin, std::size_t end) {
      if (begin == 0) outer.push_back(Ref::checked(PyList_New(static_cast<Py_ssize_t>(extent))));
      for (std::size_t i = begin; i < end; ++i) {
        PyList_SET_ITEM(outer.back().get(), static_cast<Py_ssize_t>(i), level[list_index * extent + i].release());
      }
    });
    level = std::move(outer);
  }
  return std::move(level.front());
}

Result<Ref, Failure> from_nested(PyObject* value, std::optional<TensorDType> dtype) {
  return make_tensor(MORVEX_TRY(tensor_from_nested(value, dtype)));
}

// Converting many elements is long work: Ctrl-C stops it.
bool long_conversion(const PyTensor& tensor) { return tensor.storage.size() >= kInterruptibleElements; }

Ref tolist(const TensorObject& self) {
  const PyTensor& tensor = self.value;
  const InterruptScope interruptible(long_conversion(tensor));
  return nested_list(tensor.shape, tensor.storage.to_f64().span(), tensor.dtype);
}

Ref to_flat_list(const TensorObject& self) {
  const InterruptScope interruptible(long_conversion(self.value));
  return to_float_list(self.value.storage.to_f64().span());
}

Result<Ref> item(const TensorObject& self) {
  const PyTensor& tensor = self.value;
  if (tensor.storage.size() != 1) {
    return fail(format("item() requires a tensor with exactly one element, got shape {}", tensor.shape));
  }
  return python_scalar(tensor.storage.at(0), tensor.dtype);
}

// float(): every dtype, one element only.
Result<Ref, Failure> tensor_float(PyObject* self) {
  const PyTensor& tensor = reinterpret_cast<TensorObject*>(self)->value;
  if (tensor.storage.size() != 1) {
    return fail(type_error(format(
        "only single-element tensors can be converted to a Python float, got shape {}", tensor.shape)));
  }
  return to_float(tensor.storage.at(0));
}

// int() and every integer conversion: refused. Without this slot Python's int() would
// fall back to the buffer protocol and parse the raw element bytes as a decimal literal.
Result<Ref, Failure> tensor_int(PyObject*) {
  return fail(type_error("a Tensor has no integer conversion; use int(t.item())"));
}

// The truth value: a float tensor is always true (its values are not consulted); a bool
// tensor needs exactly one element.
Result<bool> tensor_bool(PyObject* self) {
  const PyTensor& tensor = reinterpret_cast<TensorObject*>(self)->value;
  if (tensor.dtype != TensorDType::Bool) return true;
  if (tensor.storage.size() != 1) {
    return fail(format("the truth value of a bool tensor with shape {} is ambiguous; use .any() or .all()",
                       tensor.shape));
  }
  return tensor.storage.at(0) != 0.0;
}

constexpr auto kFromNested =
    function<&from_nested>("_from_nested", {{"value"}, {"dtype", "None"}},
                           "Backend of `morvex.array` for Python scalars and nested lists/tuples\n"
                           "(see `interop::tensor_from_nested`).");
constexpr auto kTolist =
    method<&tolist>("tolist", {},
                    "Nested Python lists (a bare scalar for rank 0); `bool` tensors give\n"
                    "Python `bool`s.");
constexpr auto kToFlatList = method<&to_flat_list>("to_flat_list", {}, "");
constexpr auto kItem = method<&item>("item", {},
                                     "The single element as a Python `float` (or `bool` for `bool`\n"
                                     "tensors); any shape with exactly one element is accepted.");

}  // namespace

Result<PyTensor, Failure> tensor_from_nested(PyObject* value, std::optional<TensorDType> dtype) {
  Shape shape = MORVEX_TRY(discover_shape(value));
  // The first elements may announce far more leaves than memory holds (a list repeating
  // one long list): a count no storage can hold is refused before anything is reserved,
  // and a reservation that still cannot be had raises MemoryError.
  std::vector<double> values;
  const std::size_t count = MORVEX_TRY(storage_count(shape));
  allocating(count, TensorDType::F64, [&] { values.reserve(count); });
  NestedReader reader(shape, values);
  MORVEX_TRY(reader.read(value));
  PyTensor tensor = MORVEX_TRY(PyTensor::from_shape_data(std::move(shape), std::move(values)));
  tensor.dtype = dtype.value_or(reader.all_bool() ? TensorDType::Bool : TensorDType::F64);
  tensor.storage = std::move(tensor.storage).into_dtype(tensor.dtype);
  return tensor;
}

std::vector<PyMethodDef> nested_methods() {
  return {static_method_def<kFromNested>(), method_def<kTolist>(), method_def<kToFlatList>(),
          method_def<kItem>()};
}

std::vector<PyType_Slot> conversion_slots() {
  return {slot<Py_nb_float, &tensor_float>(), slot<Py_nb_int, &tensor_int>(), slot<Py_nb_bool, &tensor_bool>()};
}

}  // namespace morvex::py
