/*
 * Implements read-only strided views of tensor storage and the Python class `TensorView`.
 * `narrow_layout` checks and applies one slice to a layout, and `slice` applies it to a copy, so
 * the original view is untouched. A copy goes through `source_of`, which turns element strides
 * into byte steps (negative on axes walked backwards), and `copied`, which dispatches on the
 * storage's element type. `copy_view` adds Ctrl-C handling and lock release for large views.
 * `Tensor.slice` starts from a contiguous view of the whole tensor, and the `TensorView` type is
 * built on first use.
 */
#include "python/tensor/view.hpp"

#include <limits>
#include <span>
#include <type_traits>

#include "python/binding/convert.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "python/tensor/tensor_methods.hpp"
#include "support/format.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  // The builtin reports wraparound of the unsigned product, which becomes `nullopt` instead of a
  // wrapped value.
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The elements of `layout` in `elements` as a strided source over `steps` (one per axis),
// each axis flagged in `backwards` walked from its last position to its first.
template <class T>
StridedSource source_of(std::span<const T> elements, const StridedLayout& layout,
                        AxisValues<std::ptrdiff_t>& steps, const std::vector<bool>& backwards = {}) {
  // Layout strides count elements, but the source steps in bytes: a float64 stride of 3 becomes
  // 24.
  constexpr auto kSize = static_cast<std::ptrdiff_t>(sizeof(T));
  std::size_t first = layout.offset;
  for (std::size_t axis = 0; axis < layout.shape.size(); ++axis) {
    const auto step = static_cast<std::ptrdiff_t>(layout.strides[axis]) * kSize;
    // A `backwards` shorter than the rank leaves the remaining axes forward; the empty default
    // walks every axis forward.
    const bool backward = axis < backwards.size() && backwards[axis];
    // Start at the axis's last position: extent 4 and stride 2 move `first` by 6, and for float64
    // the step becomes -16.
    if (backward) first += (layout.shape[axis] - 1) * layout.strides[axis];
    steps[axis] = backward ? -step : step;
  }
  // `steps` belongs to the caller, so the step values handed to the source outlive this call.
  return {reinterpret_cast<const std::byte*>(elements.data() + first), layout.shape, steps.values()};
}

Result<PyTensor> copied(const PyTensorView& view, const ViewCopy& how) {
  // An overflowing element count fails here, before any storage is allocated or read.
  MORVEX_TRY(element_count(view.layout.shape));
  AxisValues<std::ptrdiff_t> steps(view.layout.shape.size());
  HostTensorStorage copied = view.storage.visit([&](auto elements) {
    using T = typename decltype(elements)::value_type;
    const StridedSource source = source_of(elements, view.layout, steps, how.backwards);
    // Skipped for double storage, where going through float64 would change nothing.
    if (how.through_float64 && !std::is_same_v<T, double>) {
      return HostTensorStorage::of(copy_strided<T>(source, view.dtype, ThroughFloat64{}));
    }
    return HostTensorStorage::of(copy_strided<T>(source, view.dtype));
  });
  return PyTensor{std::move(copied), view.layout.shape, false, view.dtype};
}

}  // namespace

Result<void> narrow_layout(StridedLayout& layout, std::size_t axis, std::size_t start, std::size_t length,
                           std::size_t step) {
  const std::size_t rank = layout.shape.size();
  if (axis >= rank) return fail(format("slice axis {} is out of bounds for rank {}", axis, rank));
  if (length == 0) return fail("slice length must be greater than zero");
  if (step == 0) return fail("slice step must be greater than zero");
  // The last position reached is start + (length - 1) * step, and both the product and the sum are
  // checked for overflow.
  const std::optional<std::size_t> span = checked_mul(length - 1, step);
  const std::optional<std::size_t> last = span ? checked_add(start, *span) : std::nullopt;
  if (!last) return fail("slice bounds overflow usize");
  const std::size_t extent = layout.shape[axis];
  // Example: start 1, length 3, step 2 reaches 5, which fits extent 6 but fails on extent 5.
  if (*last >= extent) {
    return fail(format("slice start {}, length {}, step {} is out of bounds for axis {} with extent {}", start,
                       length, step, axis, extent));
  }
  // The new offset is offset + start * stride, and the stride is multiplied by the step. With
  // stride 4, start 1 and step 2, the offset grows by 4 and the stride becomes 8.
  const std::optional<std::size_t> moved = checked_mul(start, layout.strides[axis]);
  const std::optional<std::size_t> offset = moved ? checked_add(layout.offset, *moved) : std::nullopt;
  if (!offset) return fail("slice offset overflows usize");
  const std::optional<std::size_t> stride = checked_mul(layout.strides[axis], step);
  if (!stride) return fail("slice stride overflows usize");
  // Written only after every check has passed, which is why a failure leaves the layout as it was.
  layout.shape[axis] = length;
  layout.strides[axis] = *stride;
  layout.offset = *offset;
  return {};
}

PyTensorView PyTensorView::of(const PyTensor& tensor) {
  // The storage handle is copied, not the elements.
  return {tensor.storage, {tensor.shape, contiguous_strides(tensor.shape), 0}, tensor.dtype};
}

Result<PyTensorView> PyTensorView::slice(std::size_t axis, std::size_t start, std::size_t length,
                                         std::size_t step) const {
  // The copy shares the storage; only its layout is narrowed, so `*this` is unchanged.
  PyTensorView sliced = *this;
  MORVEX_TRY(sliced.narrow(axis, start, length, step));
  return sliced;
}

Result<void> PyTensorView::narrow(std::size_t axis, std::size_t start, std::size_t length, std::size_t step) {
  return narrow_layout(layout, axis, start, length, step);
}

std::vector<double> PyTensorView::to_flat_vec() const {
  AxisValues<std::ptrdiff_t> steps(layout.shape.size());
  return storage.visit([&](auto elements) {
    using T = typename decltype(elements)::value_type;
    // Each stored element is read as float64 through `read_f64`, whatever the dtype.
    return copy_strided<T, double>(source_of(elements, layout, steps), TensorDType::F64,
                                   [](T x) { return read_f64(x); });
  });
}

// Runs on the calling thread with no interrupt scope or lock release; `copy_view` is the variant
// for long copies.
Result<PyTensor> PyTensorView::materialize() const { return copied(*this, {}); }

Result<PyTensor> copy_view(const PyTensorView& view, const ViewCopy& how) {
  // An overflowing count counts as zero here, so the copy is short, and `copied` then reports the
  // overflow.
  const bool long_copy = element_count(view.layout.shape).value_or(0) >= kInterruptibleElements;
  const InterruptScope interruptible(long_copy);
  // The view holds its storage, which nothing changes, so it is read without the lock.
  return without_gil([&] { return copied(view, how); }, long_copy);
}

namespace {

using ViewObject = Native<PyTensorView>;
using TensorObject = Native<PyTensor>;

Ref view_shape(const ViewObject& self) { return to_int_list(self.value.layout.shape); }
Ref view_strides(const ViewObject& self) { return to_int_list(self.value.layout.strides); }
Ref view_offset(const ViewObject& self) { return to_int(self.value.layout.offset); }
Ref view_ndim(const ViewObject& self) { return to_int(self.value.layout.shape.size()); }

Ref make_view(PyTensorView view) { return make_native(tensor_view_type(), std::move(view)); }

Result<Ref> view_slice(const ViewObject& self, std::size_t axis, std::size_t start, std::size_t length,
                       std::optional<std::size_t> step) {
  // Returns a new `TensorView`; `self` keeps its layout.
  return make_view(MORVEX_TRY(self.value.slice(axis, start, length, step.value_or(1))));
}

Result<Ref> view_to_tensor(const ViewObject& self) { return make_tensor(MORVEX_TRY(copy_view(self.value))); }

Result<Ref> view_to_flat_list(const ViewObject& self) {
  // Checked first so that an overflowing shape yields an error instead of an attempt to build the
  // list.
  MORVEX_TRY(element_count(self.value.layout.shape));
  return to_float_list(self.value.to_flat_vec());
}

Ref view_repr(PyObject* self) {
  // The offset is left out of the repr; it is available through the `offset` getter.
  const StridedLayout& layout = native_value<PyTensorView>(self, tensor_view_type())->layout;
  return to_str(format("TensorView(shape={}, strides={})", layout.shape, layout.strides));
}

constexpr auto kViewSlice =
    method<&view_slice>("slice", {{"axis"}, {"start"}, {"length"}, {"step", "1"}}, "");
constexpr auto kToTensor = method<&view_to_tensor>("to_tensor", {}, "");
constexpr auto kToFlatList = method<&view_to_flat_list>("to_flat_list", {}, "");

// No constructor: a `TensorView` comes only from `slice` on a tensor or on another view.
TypeDefinition define_tensor_view() {
  return {.name = "morvex._morvex.TensorView",
          .doc = "",
          .basicsize = sizeof(ViewObject),
          .flags = Py_TPFLAGS_DEFAULT,
          .constructor = std::nullopt,
          .methods = {method_def<kViewSlice>(), method_def<kToTensor>(), method_def<kToFlatList>()},
          .getters = {getter<&view_shape>("shape", nullptr), getter<&view_strides>("strides", nullptr),
                      getter<&view_offset>("offset", nullptr), getter<&view_ndim>("ndim", nullptr)},
          .slots = {native_dealloc<PyTensorView>(), slot<Py_tp_repr, &view_repr>()}};
}

// The type object is created the first time `get` is called, not at load.
LazyType tensor_view_class(&define_tensor_view);

// ---- Tensor.slice --------------------------------------------------------------------

Result<Ref> tensor_slice(const TensorObject& self, std::size_t axis, std::size_t start, std::size_t length,
                         std::optional<std::size_t> step) {
  // No elements are copied: the view shares the tensor's storage, starting from offset 0 with
  // contiguous strides.
  return make_view(MORVEX_TRY(PyTensorView::of(self.value).slice(axis, start, length, step.value_or(1))));
}

constexpr auto kTensorSlice =
    method<&tensor_slice>("slice", {{"axis"}, {"start"}, {"length"}, {"step", "1"}}, "");

}  // namespace

PyTypeObject* tensor_view_type() { return tensor_view_class.get(); }

const PyTensorView* as_tensor_view(PyObject* object) {
  return native_value<PyTensorView>(object, tensor_view_type());
}

void init_tensor_view(PyObject* module) {
  // Borrowed because the lazy class keeps ownership of the type object.
  add_public(module, "TensorView", Ref::borrow(reinterpret_cast<PyObject*>(tensor_view_type())));
}

std::vector<PyMethodDef> view_methods() { return {method_def<kTensorSlice>()}; }

}  // namespace morvex::py
