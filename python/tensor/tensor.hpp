// The eager host tensor: `PyTensor`, the value behind the Python class `Tensor`.
//
// A `PyTensor` is immutable: its storage kind matches its dtype, its storage length is
// the element count of its shape (every extent at least 1), and copies share the
// storage. The weak flag marks values that derive from Python numbers only, which adopt
// the dtype of the strong operand they meet. Traced programs capture tensors as graph
// constants through `to_dynamic_tensor`, which shares the storage.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"
#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::py {

// The storage, shape and dtype are the host value itself, so a run of a compiled program
// reads a tensor's value where it lies instead of copying it.
struct PyTensor : DynamicTensor {
  bool weak = false;

  PyTensor(HostTensorStorage storage, Shape shape, bool weak, TensorDType dtype)
      : DynamicTensor{std::move(storage), std::move(shape), dtype}, weak(weak) {}

  // A float64 tensor adopting `data` (no copy); fails on a zero extent, an overflowing
  // element count or a data length that differs from the count.
  static Result<PyTensor> from_shape_data(Shape shape, std::vector<double> data);

  // A float64 tensor with every element equal to `value` (its bits kept); fails on a
  // zero extent or an overflowing element count.
  static Result<PyTensor> full(Shape shape, double value);

  // A host value as a tensor sharing its storage, with the given weak flag.
  static PyTensor from_dynamic(DynamicTensor value, bool weak = false);

  // The value as a host tensor sharing the storage (the weak flag is not part of it).
  Result<DynamicTensor> to_dynamic_tensor() const;
};

// The class `Tensor`. Its methods come from the areas above this one, so the class is
// defined by the eager area (python/eager/tensor_class.cpp), which hands its type in here
// when it registers the class, before any tensor object is made or recognised.
PyTypeObject* tensor_type();
void set_tensor_type(PyTypeObject* type);

// The tensor held by `object` when it is a `Tensor` (or an instance of a subclass).
const PyTensor* as_tensor(PyObject* object);

// A new `Tensor` object holding `tensor`.
Ref make_tensor(PyTensor tensor);

// A `Tensor` argument, shared for the call (the copy shares the storage).
template <>
struct Extract<PyTensor> {
  static PyTensor from(const Arg& arg);
};

}  // namespace morvex::py
