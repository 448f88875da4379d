// The class `Tensor`: its constructor and properties, and the definition that gathers
// its methods and slots from the areas that compute them (the value's own methods, the
// eager operations, interchange and the repr).
#include "python/eager/tensor_class.hpp"

#include <optional>
#include <utility>

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"
#include "python/interop/interop.hpp"
#include "python/repr/repr.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "python/tensor/view.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;

// The data arrives as float64 values along with its shape. from_shape_data builds the tensor from
// them, and only then is the dtype applied, defaulting to F64 when dtype is None.
Result<Ref> tensor_new(PyTypeObject* type, Shape shape, std::vector<double> data,
                       std::optional<TensorDType> dtype) {
  PyTensor tensor = MORVEX_TRY(PyTensor::from_shape_data(std::move(shape), std::move(data)));
  tensor.dtype = dtype.value_or(TensorDType::F64);
  // The storage is converted after the dtype is set, so its physical form matches the logical
  // dtype as the class doc states.
  tensor.storage = std::move(tensor.storage).into_dtype(tensor.dtype);
  return make_native(type, std::move(tensor));
}
// shape and data are required; dtype may be omitted, and then it means None.
constexpr auto kTensorNew =
    constructor<&tensor_new>("Tensor", {{"shape"}, {"data"}, {"dtype", "None"}});

Ref tensor_shape(const TensorObject& self) { return to_int_list(self.value.shape); }
Ref tensor_ndim(const TensorObject& self) { return to_int(self.value.shape.size()); }
Ref tensor_dtype(const TensorObject& self) { return make_dtype(self.value.dtype); }

// The methods in class order: element-wise functions and reductions, the methods with a
// second operand, shape, selection and linear algebra, views, creation, random keys and
// sampling, optimizer updates, then interchange.
std::vector<PyMethodDef> tensor_methods() {
  // The parts are appended in the order listed, which is the order in which the class shows its
  // methods.
  std::vector<PyMethodDef> methods;
  for (auto part : {eager_methods(), binary_methods(), structure_methods(), view_methods(), creation_methods(),
                    random_methods(), optimizer_methods(), interop_methods()}) {
    methods.insert(methods.end(), part.begin(), part.end());
  }
  return methods;
}

std::vector<PyGetSetDef> tensor_getters() {
  // shape, ndim and dtype come first, and the structure area's T comes after them.
  std::vector<PyGetSetDef> getters{getter<&tensor_shape>("shape", nullptr), getter<&tensor_ndim>("ndim", nullptr),
                                   getter<&tensor_dtype>("dtype", nullptr)};
  for (const PyGetSetDef& getter : structure_getters()) getters.push_back(getter);
  return getters;
}

std::vector<PyType_Slot> tensor_slots() {
  // Deallocation comes from the native wrapper and is listed first. repr is added last, after the
  // operator, subscription and interchange slots.
  std::vector<PyType_Slot> slots{native_dealloc<PyTensor>()};
  for (const auto& part : {operator_slots(), indexing_slots(), interop_slots()}) {
    slots.insert(slots.end(), part.begin(), part.end());
  }
  slots.push_back(slot<Py_tp_repr, &tensor_repr_slot>());
  return slots;
}

TypeDefinition define_tensor() {
  // Py_TPFLAGS_BASETYPE lets Python code subclass Tensor; tensor_new receives the subclass's type
  // and builds the object with it.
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

void init_tensor(PyObject* module) {
  // The type is recorded before anything reads it: tensor_type() on the next line returns what is
  // set here, and the view class is registered only after Tensor.
  set_tensor_type(tensor_class.get());
  add_public(module, "Tensor", Ref::borrow(reinterpret_cast<PyObject*>(tensor_type())));
  init_tensor_view(module);
}

}  // namespace morvex::py
