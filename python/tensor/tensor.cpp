#include "python/tensor/tensor.hpp"

#include <optional>
#include <utility>

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"

namespace morvex::py {

Result<PyTensor> PyTensor::from_shape_data(Shape shape, std::vector<double> data) {
  DynamicTensor value = MORVEX_TRY(DynamicTensor::make(std::move(shape), std::move(data)));
  return PyTensor{std::move(value.storage), std::move(value.shape), false, TensorDType::F64};
}

Result<DynamicTensor> PyTensor::to_dynamic_tensor() const {
  return DynamicTensor::from_storage(shape, storage);
}

namespace {

using TensorObject = Native<PyTensor>;

Result<Ref> tensor_new(PyTypeObject* type, Shape shape, std::vector<double> data,
                       std::optional<TensorDType> dtype) {
  PyTensor tensor = MORVEX_TRY(PyTensor::from_shape_data(std::move(shape), std::move(data)));
  tensor.dtype = dtype.value_or(TensorDType::F64);
  tensor.storage = std::move(tensor.storage).into_dtype(tensor.dtype);
  return make_native(type, std::move(tensor));
}
constexpr auto kTensorNew =
    constructor<&tensor_new>("Tensor", {{"shape"}, {"data"}, {"dtype", "None"}});

Ref tensor_shape(const TensorObject& self) { return to_int_list(self.value.shape); }
Ref tensor_ndim(const TensorObject& self) { return to_int(self.value.shape.size()); }
Ref tensor_dtype(const TensorObject& self) { return make_dtype(self.value.dtype); }

// Every element read as float64, in row-major order (bool as 0.0 and 1.0).
Ref to_flat_list(const TensorObject& self) {
  const MaybeOwned<double> values = self.value.storage.to_f64();
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    Ref::checked(PyFloat_FromDouble(values[i])).release());
  }
  return list;
}
constexpr auto kToFlatList = method<&to_flat_list>("to_flat_list", {}, "");

TypeDefinition define_tensor() {
  return {.name = "morvex._morvex.Tensor",
          .doc = "Eager host tensor with physical storage matching its logical dtype.\n"
                 "Every op evaluates the Tensor IR nodes that a trace of it records with the\n"
                 "core's CPU evaluator, so eager results, dtypes, weak types, and errors are\n"
                 "those of CPU `jit`. Python scalars are weak operands, and a `bool` tensor\n"
                 "holds `0.0`/`1.0` and follows the Tensor IR promotion rule.",
          .basicsize = sizeof(TensorObject),
          .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
          .constructor = constructor_of<kTensorNew>(),
          .methods = {method_def<kToFlatList>()},
          .getters = {getter<&tensor_shape>("shape", nullptr), getter<&tensor_ndim>("ndim", nullptr),
                      getter<&tensor_dtype>("dtype", nullptr)},
          .slots = {native_dealloc<PyTensor>()}};
}

LazyType tensor_class(&define_tensor);

}  // namespace

PyTypeObject* tensor_type() { return tensor_class.get(); }

const PyTensor* as_tensor(PyObject* object) { return native_value<PyTensor>(object, tensor_type()); }

Ref make_tensor(PyTensor tensor) { return make_native(tensor_type(), std::move(tensor)); }

PyTensor Extract<PyTensor>::from(const Arg& arg) {
  const PyTensor* tensor = as_tensor(arg.object);
  if (tensor == nullptr) throw_argument_type_error(arg, "Tensor");
  return *tensor;
}

void init_tensor(PyObject* module) {
  add_public(module, "Tensor", Ref::borrow(reinterpret_cast<PyObject*>(tensor_type())));
}

}  // namespace morvex::py
