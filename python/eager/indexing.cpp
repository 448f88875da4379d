// Subscription of `Tensor` (`t[key]`): basic indexing by integers, slices, None and one
// Ellipsis. The parsed plan's ranges and picks narrow a strided view of the tensor, and
// the gather that a slice whose step is not 1 adds becomes a step of that view (walking
// its axis backwards for a negative step); the view is copied once, and a None reshapes
// the result. The result is always a new tensor with the receiver's dtype and weak flag;
// there is no item assignment.
#include "python/binding/type.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/index_plan.hpp"
#include "python/tensor/view.hpp"
#include "support/overloaded.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

// The gather of a stepped slice as a step of the view, which is narrowed in place; a
// negative step walks the axis from its last position to its first (`backwards` gets its
// flags when the first such step comes). A slice of one position keeps it whatever its
// step, which is not walked: the view takes it with step 1, as a step far beyond the axis
// would overflow its stride.
Result<void> step_view(PyTensorView& view, const TensorIndexGather& gather, std::vector<bool>& backwards) {
  if (gather.length == 1) return view.narrow(gather.axis, gather.first, 1, 1);
  const bool descending = gather.step < 0;
  const std::size_t step =
      descending ? 0 - static_cast<std::size_t>(gather.step) : static_cast<std::size_t>(gather.step);
  if (descending) {
    if (backwards.empty()) backwards.resize(view.layout.shape.size());
    backwards[gather.axis] = true;
  }
  const std::size_t lowest = descending ? gather.first - (gather.length - 1) * step : gather.first;
  return view.narrow(gather.axis, lowest, gather.length, step);
}

// The strided selection of the plan's indices and steps, copied once (no copy when there
// are no indices). Each index narrows the one view in place, copying no layout.
Result<PyTensor> select(const PyTensor& tensor, const TensorIndexPlan& plan) {
  if (plan.indices.empty()) return tensor;
  PyTensorView view = PyTensorView::of(tensor);
  std::size_t axis = 0;
  for (const TensorIndex& index : plan.indices) {
    MORVEX_TRY(std::visit(
        Overloaded{
            [&](const TensorIndexRange& range) -> Result<void> {
              return view.narrow(axis++, range.start, range.end - range.start, 1);
            },
            [&](const TensorIndexInteger& pick) -> Result<void> {
              MORVEX_TRY(view.narrow(axis, pick.position, 1, 1));
              view.layout.shape.erase(view.layout.shape.begin() + static_cast<std::ptrdiff_t>(axis));
              view.layout.strides.erase(view.layout.strides.begin() + static_cast<std::ptrdiff_t>(axis));
              return {};
            },
        },
        index));
  }
  // A step selects as a gather does, so the elements pass through float64 (the traced
  // subscription gathers).
  ViewCopy how{{}, !plan.gathers.empty()};
  for (const TensorIndexGather& gather : plan.gathers) MORVEX_TRY(step_view(view, gather, how.backwards));
  PyTensor selected = MORVEX_TRY(copy_view(view, how));
  selected.weak = tensor.weak;
  return selected;
}

Result<Ref, Failure> subscript_slot(PyObject* self, PyObject* key) {
  const PyTensor& tensor = *as_tensor(self);
  TensorIndexPlan plan = MORVEX_TRY(parse_index_plan(key, tensor.shape));
  PyTensor result = MORVEX_TRY(select(tensor, plan));
  if (plan.final_shape) result = MORVEX_TRY(try_reshape(result, std::move(*plan.final_shape)));
  return make_tensor(std::move(result));
}

}  // namespace

std::vector<PyType_Slot> indexing_slots() { return {slot<Py_mp_subscript, &subscript_slot>()}; }

}  // namespace morvex::py
