/*
 * Builds `PyTensor` values from a shape and data, from a fill value or from a host tensor, keeps
 * the Python type of `Tensor` once the class definition hands it in, and wraps tensors into
 * `Tensor` objects or reads them back out. `tensor_type` asserts that the type is set, so
 * `set_tensor_type` must run before any `make_tensor`, `as_tensor` or argument extraction.
 */
#include "python/tensor/tensor.hpp"

#include <utility>

#include "python/binding/native.hpp"

namespace morvex::py {

Result<PyTensor> PyTensor::from_shape_data(Shape shape, std::vector<double> data) {
  DynamicTensor value = MORVEX_TRY(DynamicTensor::make(std::move(shape), std::move(data)));
  // Always float64 and never weak, whatever the data; `from_dynamic` instead keeps the host
  // value's dtype.
  return PyTensor{std::move(value.storage), std::move(value.shape), false, TensorDType::F64};
}

Result<PyTensor> PyTensor::full(Shape shape, double value) {
  return from_dynamic(MORVEX_TRY(DynamicTensor::filled(std::move(shape), value)));
}

PyTensor PyTensor::from_dynamic(DynamicTensor value, bool weak) {
  return PyTensor{std::move(value.storage), std::move(value.shape), weak, value.dtype};
}

Result<DynamicTensor> PyTensor::to_dynamic_tensor() const {
  // The weak flag is dropped here, so a captured constant no longer adopts another operand's
  // dtype.
  return DynamicTensor::from_storage(shape, storage);
}

namespace {

// Handed in by the class definition when it registers the class.
PyTypeObject* registered_tensor_type = nullptr;

}  // namespace

PyTypeObject* tensor_type() {
  MORVEX_ASSERT(registered_tensor_type != nullptr, "the class Tensor is used before it is registered");
  return registered_tensor_type;
}

void set_tensor_type(PyTypeObject* type) { registered_tensor_type = type; }

const PyTensor* as_tensor(PyObject* object) { return native_value<PyTensor>(object, tensor_type()); }

Ref make_tensor(PyTensor tensor) { return make_native(tensor_type(), std::move(tensor)); }

PyTensor Extract<PyTensor>::from(const Arg& arg) {
  const PyTensor* tensor = as_tensor(arg.object);
  // A non-`Tensor` argument raises a type error naming the expected class, so the dereference
  // below only runs on a real tensor.
  if (tensor == nullptr) throw_argument_type_error(arg, "Tensor");
  return *tensor;
}

}  // namespace morvex::py
