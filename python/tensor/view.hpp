// Strided views: `PyTensorView`, the value behind the Python class `TensorView`, a
// read-only window (shape, element strides, element offset) on a tensor's storage.
//
// A view shares the storage by its reference count and never copies or changes an
// element; slicing copies only the shape and stride vectors. Strides are never negative
// (a view walks forward along every axis) and every position a view reaches lies inside
// the storage. A view carries no weak flag: a tensor made from one is never weak.
// Subscription of a tensor (`t[key]`) selects through a view and copies the selection
// once (a step folded into the copy); traced operations copy a view operand into a tensor
// first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

#include "python/binding/function.hpp"
#include "python/tensor/tensor.hpp"
#include "support/result.hpp"

namespace morvex::py {

// Where the elements of a view lie in its storage: element (i0, ..., ik) at
// offset + i0 * strides[0] + ... + ik * strides[k].
struct StridedLayout {
  Shape shape;
  std::vector<std::size_t> strides;
  std::size_t offset = 0;
};

// Narrows `layout` to positions start, start + step, ..., start + (length - 1) * step of
// `axis`, checked in this order: the axis, a zero length, a zero step, overflow of the
// last position, the last position against the extent, overflow of the offset and of the
// stride. A failed check leaves the layout as it was.
Result<void> narrow_layout(StridedLayout& layout, std::size_t axis, std::size_t start, std::size_t length,
                           std::size_t step);

struct PyTensorView {
  HostTensorStorage storage;
  StridedLayout layout;
  TensorDType dtype = TensorDType::F64;

  // The whole tensor: its shape with contiguous row-major strides from offset 0.
  static PyTensorView of(const PyTensor& tensor);

  Result<PyTensorView> slice(std::size_t axis, std::size_t start, std::size_t length, std::size_t step) const;
  // `slice` in place: the layout narrowed (`narrow_layout`), the storage kept.
  Result<void> narrow(std::size_t axis, std::size_t start, std::size_t length, std::size_t step);

  // The elements in row-major order, read as float64.
  std::vector<double> to_flat_vec() const;

  // A contiguous tensor of the view's shape and dtype (elements copied as stored), not
  // weak.
  Result<PyTensor> materialize() const;
};

// How `copy_view` takes the elements of a view.
struct ViewCopy {
  // Per axis, whether it is walked from its last position to its first (none when empty,
  // which a copy with every axis forwards keeps, so it allocates nothing here).
  std::vector<bool> backwards;
  // Each element as a float64 value stored back in the view's dtype holds it (a float32
  // signalling NaN comes out quiet, a bool byte as 0 or 1), which is how a gather gives
  // its elements and so how a stepped subscription gives them; otherwise as stored.
  bool through_float64 = false;
};

// The view's elements in row-major order in a new contiguous tensor of its shape and dtype,
// not weak: `materialize` as a long entry from Python runs it. From
// `kInterruptibleElements` elements on, Ctrl-C stops the copy and other Python threads run
// while it copies. Called with the interpreter lock held and no native lock.
Result<PyTensor> copy_view(const PyTensorView& view, const ViewCopy& how = {});

PyTypeObject* tensor_view_type();

// The view held by `object` when it is a `TensorView`.
const PyTensorView* as_tensor_view(PyObject* object);

// Registers the class `TensorView`.
void init_tensor_view(PyObject* module);

}  // namespace morvex::py
