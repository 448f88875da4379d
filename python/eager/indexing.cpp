// Subscription of `Tensor` (`t[key]`): basic indexing by integers, slices, None and one
// Ellipsis. The parsed plan's ranges and picks narrow a strided view of the tensor, which
// is copied once; only a slice whose step is not 1 adds a gather on that (already reduced)
// copy, and a None reshapes the result. The result is always a new tensor with the
// receiver's dtype and weak flag; there is no item assignment.
#include "python/binding/type.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/index_plan.hpp"
#include "python/tensor/view.hpp"
#include "support/overloaded.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

// The strided selection of the plan's indices, copied once (no copy when there are none).
Result<PyTensor> select(const PyTensor& tensor, const std::vector<TensorIndex>& indices) {
  if (indices.empty()) return tensor;
  PyTensorView view = PyTensorView::of(tensor);
  std::size_t axis = 0;
  for (const TensorIndex& index : indices) {
    view = MORVEX_TRY(std::visit(
        Overloaded{
            [&](const TensorIndexRange& range) -> Result<PyTensorView> {
              return view.slice(axis++, range.start, range.end - range.start, 1);
            },
            [&](const TensorIndexInteger& pick) -> Result<PyTensorView> {
              PyTensorView picked = MORVEX_TRY(view.slice(axis, pick.position, 1, 1));
              picked.layout.shape.erase(picked.layout.shape.begin() + static_cast<std::ptrdiff_t>(axis));
              picked.layout.strides.erase(picked.layout.strides.begin() + static_cast<std::ptrdiff_t>(axis));
              return picked;
            },
        },
        index));
  }
  PyTensor selected = MORVEX_TRY(view.materialize());
  selected.weak = tensor.weak;
  return selected;
}

Result<Ref, Failure> subscript_slot(PyObject* self, PyObject* key) {
  const PyTensor& tensor = *as_tensor(self);
  TensorIndexPlan plan = MORVEX_TRY(parse_index_plan(key, tensor.shape));
  PyTensor result = MORVEX_TRY(select(tensor, plan.indices));
  for (TensorIndexGather& gather : plan.gathers) {
    result = MORVEX_TRY(try_gather(result, std::move(gather.offsets), gather.axis));
  }
  if (plan.final_shape) result = MORVEX_TRY(try_reshape(result, std::move(*plan.final_shape)));
  return make_tensor(std::move(result));
}

}  // namespace

std::vector<PyType_Slot> indexing_slots() { return {slot<Py_mp_subscript, &subscript_slot>()}; }

}  // namespace morvex::py
