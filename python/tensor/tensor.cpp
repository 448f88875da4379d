#include "python/tensor/tensor.hpp"

#include <optional>
#include <utility>

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"
#include "python/interop/interop.hpp"
#include "python/repr/repr.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "python/tensor/view.hpp"

namespace morvex::py {

Result<PyTensor> PyTensor::from_shape_data(Shape shape, std::vector<double> data) {
  DynamicTensor value = MORVEX_TRY(DynamicTensor::make(std::move(shape), std::move(data)));
  return PyTensor{std::move(value.storage), std::move(value.shape), false, TensorDType::F64};
}

Result<PyTensor> PyTensor::full(Shape shape, double value) {
  return from_dynamic(MORVEX_TRY(DynamicTensor::filled(std::move(shape), value)));
}

PyTensor PyTensor::from_dynamic(DynamicTensor value, bool weak) {
  return PyTensor{std::move(value.storage), std::move(value.shape), weak, value.dtype};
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

// The methods in class order: element-wise functions and reductions, the methods with a
// second operand, shape, selection and linear algebra, views, creation, random keys and
// sampling, optimizer updates, then interchange.
std::vector<PyMethodDef> tensor_methods() {
  std::vector<PyMethodDef> methods;
  for (auto part : {eager_methods(), binary_methods(), structure_methods(), view_methods(), creation_methods(),
                    random_methods(), optimizer_methods(), interop_methods()}) {
    methods.insert(methods.end(), part.begin(), part.end());
  }
  return methods;
}

std::vector<PyGetSetDef> tensor_getters() {
  std::vector<PyGetSetDef> getters{getter<&tensor_shape>("shape", nullptr), getter<&tensor_ndim>("ndim", nullptr),
                                   getter<&tensor_dtype>("dtype", nullptr)};
  for (const PyGetSetDef& getter : structure_getters()) getters.push_back(getter);
  return getters;
}

std::vector<PyType_Slot> tensor_slots() {
  std::vector<PyType_Slot> slots{native_dealloc<PyTensor>()};
  for (const auto& part : {operator_slots(), indexing_slots(), interop_slots()}) {
    slots.insert(slots.end(), part.begin(), part.end());
  }
  slots.push_back(slot<Py_tp_repr, &tensor_repr_slot>());
  return slots;
}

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
          .methods = tensor_methods(),
          .getters = tensor_getters(),
          .slots = tensor_slots()};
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
  init_tensor_view(module);
}

}  // namespace morvex::py
