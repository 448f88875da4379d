// The buffer protocol of `Tensor`: read-only, C-contiguous export of the tensor's own
// elements, and import of any buffer (every native-order integer and float format,
// bool, any rank and strides) into a new tensor.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "interop_parts.hpp"
#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/dtype/dtype.hpp"
#include "python/interop/interop.hpp"
#include "support/format.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// ---- export ---------------------------------------------------------------------------

// What one exported view holds until its release: the element vector (shared, so it
// outlives the tensor object if need be) and the shape and byte strides it reports.
struct BufferExport {
  HostTensorStorage storage;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
};

struct ExportFormat {
  Py_ssize_t itemsize;
  const char* format;
};

ExportFormat export_format(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F64: return {8, "d"};
    case TensorDType::F32: return {4, "f"};
    case TensorDType::Bool: return {1, "?"};
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// The record of one export, with C-contiguous byte strides.
BufferExport make_export(const PyTensor& tensor) {
  MORVEX_ASSERT(tensor.storage.dtype() == tensor.dtype, "tensor storage kind differs from its dtype");
  BufferExport record{tensor.storage, {}, {}};
  record.shape.assign(tensor.shape.begin(), tensor.shape.end());
  record.strides.resize(tensor.shape.size());
  Py_ssize_t stride = export_format(tensor.dtype).itemsize;
  for (std::size_t axis = tensor.shape.size(); axis-- > 0;) {
    record.strides[axis] = stride;
    stride *= record.shape[axis];
  }
  return record;
}

bool has_all(int flags, int request) { return (flags & request) == request; }

// Checks the request and fills the view, which then owns the record and the reference
// to `owner`; on failure both are dropped and the view is left as it was.
Result<void, Failure> fill_buffer(Py_buffer* view, int flags, BufferExport record, Ref owner) {
  if (view == nullptr) return fail(buffer_error("buffer view pointer is null"));
  if (has_all(flags, PyBUF_WRITABLE)) {
    return fail(buffer_error("Tensor buffers are read-only; use numpy.array(tensor) for a writable copy"));
  }
  if (has_all(flags, PyBUF_F_CONTIGUOUS)) {
    // With at most one axis longer than 1 the C and Fortran layouts coincide.
    const auto long_axes = std::ranges::count_if(record.shape, [](Py_ssize_t extent) { return extent >= 2; });
    if (long_axes > 1) return fail(buffer_error("Tensor buffers are C-contiguous, not Fortran-contiguous"));
  }
  const ExportFormat exported = export_format(record.storage.dtype());
  auto held = std::make_unique<BufferExport>(std::move(record));
  const void* data = held->storage.visit([](auto elements) -> const void* { return elements.data(); });
  const bool with_shape = has_all(flags, PyBUF_ND);
  view->buf = const_cast<void*>(data);
  view->obj = owner.release();
  view->len = exported.itemsize * static_cast<Py_ssize_t>(held->storage.size());
  view->itemsize = exported.itemsize;
  view->readonly = 1;
  view->ndim = with_shape ? static_cast<int>(held->shape.size()) : 1;
  view->format = has_all(flags, PyBUF_FORMAT) ? const_cast<char*>(exported.format) : nullptr;
  view->shape = with_shape ? held->shape.data() : nullptr;
  view->strides = has_all(flags, PyBUF_STRIDES) ? held->strides.data() : nullptr;
  view->suboffsets = nullptr;
  view->internal = held.release();
  return {};
}

Result<void, Failure> tensor_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const PyTensor& tensor = reinterpret_cast<Native<PyTensor>*>(self)->value;
  return fill_buffer(view, flags, make_export(tensor), Ref::borrow(self));
}

void tensor_releasebuffer(PyObject*, Py_buffer* view) {
  delete static_cast<BufferExport*>(std::exchange(view->internal, nullptr));
}

// ---- import ---------------------------------------------------------------------------

enum class Element : std::uint8_t { Bool, I8, U8, I16, U16, I32, U32, I64, U64, F16, F32, F64 };

std::size_t element_size(Element element) {
  switch (element) {
    case Element::Bool:
    case Element::I8:
    case Element::U8: return 1;
    case Element::I16:
    case Element::U16:
    case Element::F16: return 2;
    case Element::I32:
    case Element::U32:
    case Element::F32: return 4;
    case Element::I64:
    case Element::U64:
    case Element::F64: return 8;
  }
  MORVEX_UNREACHABLE("unknown buffer element");
}

// The type character of the element in native size, as memoryview.cast takes it.
const char* native_format(Element element) {
  switch (element) {
    case Element::Bool: return "?";
    case Element::I8: return "b";
    case Element::U8: return "B";
    case Element::I16: return "h";
    case Element::U16: return "H";
    case Element::I32: return "i";
    case Element::U32: return "I";
    case Element::I64: return "q";
    case Element::U64: return "Q";
    case Element::F16: return "e";
    case Element::F32: return "f";
    case Element::F64: return "d";
  }
  MORVEX_UNREACHABLE("unknown buffer element");
}

// A format is one type character, optionally after one of "@=<>!"; no prefix and "@"
// select native sizes, "=" and "<" standard sizes (">" and "!" are refused earlier).
std::optional<Element> classify_format(std::string_view format) {
  bool standard = false;
  if (format.size() == 2 && std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
    standard = format[0] != '@';
    format.remove_prefix(1);
  }
  if (format.size() != 1) return std::nullopt;
  switch (format[0]) {
    case '?': return Element::Bool;
    case 'b': return Element::I8;
    case 'B':
    case 'c': return Element::U8;
    case 'h': return Element::I16;
    case 'H': return Element::U16;
    case 'i': return Element::I32;
    case 'I': return Element::U32;
    case 'l': return standard ? Element::I32 : Element::I64;
    case 'L': return standard ? Element::U32 : Element::U64;
    case 'q': return Element::I64;
    case 'Q': return Element::U64;
    case 'n': return standard ? std::nullopt : std::optional(Element::I64);
    case 'N': return standard ? std::nullopt : std::optional(Element::U64);
    case 'e': return Element::F16;
    case 'f': return Element::F32;
    case 'd': return Element::F64;
    default: return std::nullopt;
  }
}

// A format text in double quotes: quotes and backslashes escaped, tab, newline and
// carriage return by name, any other control or non-ASCII byte as \x and two digits.
std::string quoted_format(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
      case '\'':
      case '\\':
        out += '\\';
        out += c;
        continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (byte < 0x20 || byte >= 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view format_of(const Py_buffer& buffer) {
  return buffer.format == nullptr ? std::string_view("B") : std::string_view(buffer.format);
}

// The element a format holds: refuses explicit big-endian formats before anything
// else, then float16 and every format outside the classification.
Result<Element, Failure> element_of(std::string_view text) {
  if (text.size() == 2 && (text[0] == '>' || text[0] == '!')) {
    return fail(type_error(
        format("buffer element format {} is not in native byte order; convert it first, for example "
               "with numpy.asarray(a, dtype=a.dtype.newbyteorder(\"=\"))",
               quoted_format(text))));
  }
  const std::optional<Element> element = classify_format(text);
  if (!element) {
    return fail(type_error(format(
        "unsupported buffer element format {}; morvex accepts float64, float32, bool, and integer data "
        "in native byte order",
        quoted_format(text))));
  }
  if (*element == Element::F16) {
    return fail(type_error("float16 data is not supported; convert it to float32 or float64 first"));
  }
  return *element;
}

// A typed view of the buffer's elements: the item size must be the element's and the
// data aligned to it.
Result<void, Failure> check_typed_view(const Py_buffer& buffer, Element element) {
  const std::size_t size = element_size(element);
  if (buffer.itemsize != static_cast<Py_ssize_t>(size)) {
    return fail(buffer_error(format("buffer item size {} does not match element format {} of {} bytes",
                                    buffer.itemsize, quoted_format(format_of(buffer)), size)));
  }
  if (reinterpret_cast<std::uintptr_t>(buffer.buf) % size != 0) {
    return fail(buffer_error(format("buffer data of element format {} is not aligned to {} bytes",
                                    quoted_format(format_of(buffer)), size)));
  }
  return {};
}

// One buffer request, released when it goes out of scope.
class HeldBuffer {
 public:
  HeldBuffer(PyObject* exporter, int flags) {
    if (PyObject_GetBuffer(exporter, &view_, flags) < 0) throw PythonError{};
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() { PyBuffer_Release(&view_); }

  const Py_buffer& get() const { return view_; }

 private:
  Py_buffer view_{};
};

// Where the elements of a buffer are read: in its own memory by its shape and strides, or,
// for a buffer with suboffsets or whose size disagrees with its shape, in a copy in C order
// that the interpreter makes (`bytes`), holding as many elements as the buffer's size.
// `source` borrows the shape and strides of the one or the other.
struct BufferElements {
  std::vector<std::byte> bytes;
  std::size_t extent = 0;  // of the copy's one axis
  std::ptrdiff_t step = 0;
  StridedSource source;
};

// Whether the buffer's elements can be read in place: plain strides, and a size of exactly
// its shape's elements of `size` bytes.
bool read_in_place(const Py_buffer& view, std::size_t size) {
  if (view.suboffsets != nullptr || view.strides == nullptr ||
      view.itemsize != static_cast<Py_ssize_t>(size)) {
    return false;
  }
  std::size_t bytes = size;
  for (int axis = 0; axis < view.ndim; ++axis) {
    if (__builtin_mul_overflow(bytes, static_cast<std::size_t>(view.shape[axis]), &bytes)) return false;
  }
  return static_cast<std::size_t>(view.len) == bytes;
}

// Sets `out` to the buffer's elements of `size` bytes (the typed view checked, or bool
// bytes), with the interpreter lock held; only the copy of a buffer that cannot be read in
// place is made here. Its source borrows `shape` (the tensor's: the buffer's, or none for a
// scalar, whose one-element vector has no axis to walk) and the buffer's strides, or the
// copy's one axis kept in `out`, which is therefore filled where it stays.
void read_elements(const HeldBuffer& buffer, std::size_t size, std::span<const std::size_t> shape,
                   BufferElements& out) {
  const Py_buffer& view = buffer.get();
  if (read_in_place(view, size)) {
    out.source = {static_cast<const std::byte*>(view.buf), shape, {view.strides, shape.size()}};
    return;
  }
  out.bytes.resize(static_cast<std::size_t>(view.len));
  if (PyBuffer_ToContiguous(out.bytes.data(), &view, view.len, 'C') < 0) throw PythonError{};
  out.extent = out.bytes.size() / size;
  out.step = static_cast<std::ptrdiff_t>(size);
  out.source = {out.bytes.data(), {&out.extent, 1}, {&out.step, 1}};
}

// Each element read as float64 by `wide` (integers of 64 bits rounded to nearest, bool
// bytes as 1 where they are not 0), then stored by the target's rule: as is, rounded to
// float32, or 1 where it is not 0. Elements already of the target's type are copied bit for
// bit.
template <class T, class Wide>
HostTensorStorage converted_storage(const StridedSource& source, TensorDType target, Wide wide) {
  switch (target) {
    case TensorDType::F64:
      if constexpr (std::is_same_v<T, double>) {
        return HostTensorStorage::of(copy_strided<double>(source, target));
      } else {
        return HostTensorStorage::of(copy_strided<T, double>(source, target, wide));
      }
    case TensorDType::F32:
      if constexpr (std::is_same_v<T, float>) {
        return HostTensorStorage::of(copy_strided<float>(source, target));
      } else {
        return HostTensorStorage::of(
            copy_strided<T, float>(source, target, [&](T x) { return round_to_f32(wide(x)); }));
      }
    case TensorDType::Bool:
      return HostTensorStorage::of(
          copy_strided<T, std::uint8_t>(source, target, [&](T x) { return to_bool_byte(wide(x)); }));
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

template <class T>
HostTensorStorage converted_storage(const StridedSource& source, TensorDType target) {
  return converted_storage<T>(source, target, [](T x) { return static_cast<double>(x); });
}

// The dtype of a tensor made of `element`s when none is asked for.
TensorDType default_dtype(Element element) {
  switch (element) {
    case Element::Bool: return TensorDType::Bool;
    case Element::F32: return TensorDType::F32;
    default: return TensorDType::F64;
  }
}

// The elements converted to the target; needs no interpreter lock.
HostTensorStorage read_storage(const StridedSource& source, Element element, TensorDType target) {
  switch (element) {
    case Element::Bool:
      return converted_storage<std::uint8_t>(source, target,
                                             [](std::uint8_t byte) { return read_f64(byte); });
    case Element::F32: return converted_storage<float>(source, target);
    case Element::F64: return converted_storage<double>(source, target);
    case Element::I8: return converted_storage<std::int8_t>(source, target);
    case Element::U8: return converted_storage<std::uint8_t>(source, target);
    case Element::I16: return converted_storage<std::int16_t>(source, target);
    case Element::U16: return converted_storage<std::uint16_t>(source, target);
    case Element::I32: return converted_storage<std::int32_t>(source, target);
    case Element::U32: return converted_storage<std::uint32_t>(source, target);
    case Element::I64: return converted_storage<std::int64_t>(source, target);
    case Element::U64: return converted_storage<std::uint64_t>(source, target);
    case Element::F16: break;
  }
  MORVEX_UNREACHABLE("float16 buffers are refused before they are read");
}

// A zero-dimensional memoryview as a one-dimensional view of its one element. The view
// goes through bytes, and then to the native type character of its element: the
// interpreter casts only to native formats, so a format with an explicit byte order
// ("<d", "=f") cannot be cast to itself. The format and the item size were checked
// first, so rank 0 accepts and refuses exactly what higher ranks do.
Result<Ref, Failure> scalar_as_vector(const Ref& view) {
  const Py_buffer& buffer = *PyMemoryView_GET_BUFFER(view.get());
  const Element element = MORVEX_TRY(element_of(format_of(buffer)));
  if (element != Element::Bool) MORVEX_TRY(check_typed_view(buffer, element));
  const Ref bytes = Ref::checked(PyObject_CallMethod(view.get(), "cast", "s", "B"));
  Ref vector = Ref::checked(PyObject_CallMethod(bytes.get(), "cast", "s", native_format(element)));
  if (!Py_IS_TYPE(vector.get(), &PyMemoryView_Type)) {
    return fail(
        type_error(format("memoryview.cast() returned {}, expected memoryview", type_name(vector.get()))));
  }
  return vector;
}

Result<Ref, Failure> from_buffer(PyObject* value, std::optional<TensorDType> dtype) {
  std::optional<PyTensor> tensor = MORVEX_TRY(tensor_from_buffer(value, dtype));
  if (!tensor) return Ref::borrow(Py_None);
  return make_tensor(std::move(*tensor));
}

constexpr auto kFromBuffer =
    function<&from_buffer>("_from_buffer", {{"value"}, {"dtype", "None"}},
                           "Backend of `morvex.array` for buffer-protocol objects; `None` when\n"
                           "`value` has no buffer (see `interop::tensor_from_buffer`).");

}  // namespace

Result<std::optional<PyTensor>, Failure> tensor_from_buffer(PyObject* value,
                                                            std::optional<TensorDType> dtype) {
  Ref view = Ref::steal(PyMemoryView_FromObject(value));
  if (!view) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyErr_Clear();
    return std::nullopt;
  }
  const bool scalar = PyMemoryView_GET_BUFFER(view.get())->ndim == 0;
  if (scalar) view = MORVEX_TRY(scalar_as_vector(view));
  HeldBuffer buffer(view.get(), PyBUF_FULL_RO);
  const Py_buffer& info = buffer.get();
  Shape shape;
  if (!scalar) shape.assign(info.shape, info.shape + info.ndim);
  // A view can announce far more elements than it stores (a zero stride repeats one);
  // the copy is limited like every new tensor.
  if (std::ranges::find(shape, std::size_t{0}) == shape.end()) MORVEX_TRY(storage_count(shape));
  const Element element = MORVEX_TRY(element_of(format_of(info)));
  const TensorDType target = dtype.value_or(default_dtype(element));
  if (element != Element::Bool) MORVEX_TRY(check_typed_view(info, element));
  // The copies are as large as the shape says, however little memory the view holds.
  BufferElements elements;
  allocating(shape, target, [&] { read_elements(buffer, element_size(element), shape, elements); });
  const std::size_t count = element_count(elements.source.extents).value_or(0);
  // A long copy answers Ctrl-C and lets other threads run. The held buffer keeps the
  // exporter's memory in place meanwhile; a thread that writes to it during the copy races
  // with the copy, as with any copy that gives the lock up, but reads no freed memory.
  const bool long_copy = count >= kInterruptibleElements;
  const InterruptScope interruptible(long_copy);
  HostTensorStorage storage = without_gil(
      [&] {
        return allocating(shape, target, [&] { return read_storage(elements.source, element, target); });
      },
      long_copy);
  return PyTensor::from_dynamic(
      MORVEX_TRY(DynamicTensor::from_storage(std::move(shape), std::move(storage))));
}

std::vector<PyMethodDef> buffer_methods() { return {static_method_def<kFromBuffer>()}; }

std::vector<PyType_Slot> buffer_slots() {
  return {slot<Py_bf_getbuffer, &tensor_getbuffer>(), slot<Py_bf_releasebuffer, &tensor_releasebuffer>()};
}

}  // namespace morvex::py
