// Host tensor values.
//
// `HostTensorStorage` holds the elements of one host tensor in one of three shared
// vectors (float64, float32, or one byte per bool). Copies share the vector; a vector is
// never written while shared. `DynamicTensor` pairs a storage with a shape and a dtype
// and is the value type of all host computation: the evaluators, constant folding,
// embedded constants, eager tensors and device transfers.
//
// The storage kinds are declared F64, F32, Bool while the dtype codes run F32, F64, Bool;
// the two are always mapped by kind, never by number.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "support/allocation_failure.hpp"
#include "support/cow_box.hpp"
#include "support/interrupt.hpp"
#include "support/result.hpp"
#include "tensor_ir/host_storage/block_cache.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/odometer_walk.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

enum class StorageKind : std::uint8_t { F64 = 0, F32 = 1, Bool = 2 };

constexpr TensorDType dtype_of(StorageKind kind) {
  switch (kind) {
    case StorageKind::F64: return TensorDType::F64;
    case StorageKind::F32: return TensorDType::F32;
    case StorageKind::Bool: return TensorDType::Bool;
  }
  return TensorDType::F64;
}

constexpr StorageKind storage_kind_of(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return StorageKind::F32;
    case TensorDType::F64: return StorageKind::F64;
    case TensorDType::Bool: return StorageKind::Bool;
  }
  return StorageKind::F64;
}

// A float32 whose exponent bits are all ones, whose quiet bit is clear and whose
// mantissa is nonzero.
inline bool is_signaling_nan(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x00400000u) == 0 &&
         (bits & 0x007fffffu) != 0;
}

// The element read rule: float64 unchanged, float32 widened exactly, bool 1.0 for any
// nonzero byte and 0.0 otherwise.
inline double read_f64(double value) { return value; }
inline double read_f64(float value) { return static_cast<double>(value); }
inline double read_f64(std::uint8_t value) { return value != 0 ? 1.0 : 0.0; }

// Bool elements as written by every conversion: 1 for a value unequal to 0 (NaN
// included), 0 for both zeros.
inline std::uint8_t to_bool_byte(double value) { return value != 0.0 ? 1 : 0; }

// Elements either lent by a storage or collected into a vector of their own.
template <class T>
class MaybeOwned {
 public:
  static MaybeOwned borrowed(std::span<const T> view) {
    MaybeOwned out;
    out.view_ = view;
    return out;
  }
  static MaybeOwned owned(std::vector<T> values) {
    MaybeOwned out;
    out.owned_ = std::move(values);
    out.is_owned_ = true;
    out.view_ = out.owned_;
    return out;
  }

  MaybeOwned(MaybeOwned&& other) noexcept { *this = std::move(other); }
  MaybeOwned& operator=(MaybeOwned&& other) noexcept {
    owned_ = std::move(other.owned_);
    is_owned_ = other.is_owned_;
    view_ = is_owned_ ? std::span<const T>(owned_) : other.view_;
    return *this;
  }
  MaybeOwned(const MaybeOwned&) = delete;
  MaybeOwned& operator=(const MaybeOwned&) = delete;

  bool is_owned() const { return is_owned_; }
  std::span<const T> span() const { return view_; }
  const T* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  const T& operator[](std::size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  // The owned vector (moved out), or a copy of the borrowed elements.
  std::vector<T> into_vec() && {
    if (is_owned_) return std::move(owned_);
    return std::vector<T>(view_.begin(), view_.end());
  }

 private:
  MaybeOwned() = default;
  std::vector<T> owned_;
  std::span<const T> view_;
  bool is_owned_ = false;
};

class HostTensorStorage {
 public:
  using F64Vector = std::vector<double>;
  using F32Vector = std::vector<float>;
  using BoolVector = std::vector<std::uint8_t>;

  // Takes the vector over; for float64 it becomes the storage without a copy.
  static HostTensorStorage from_f64(F64Vector values, TensorDType dtype);
  // Takes the vector over; for float32 it becomes the storage without a copy.
  static HostTensorStorage from_f32(F32Vector values, TensorDType dtype);
  // Wraps bytes as a Bool storage (any nonzero byte reads as true).
  static HostTensorStorage from_bool_bytes(BoolVector bytes);
  // The storage of the vector's own element kind: float64, float32 or bool bytes.
  static HostTensorStorage of(F64Vector values) { return from_f64(std::move(values), TensorDType::F64); }
  static HostTensorStorage of(F32Vector values) { return from_f32(std::move(values), TensorDType::F32); }
  static HostTensorStorage of(BoolVector bytes) { return from_bool_bytes(std::move(bytes)); }

  StorageKind kind() const { return static_cast<StorageKind>(vectors_.index()); }
  TensorDType dtype() const { return dtype_of(kind()); }
  std::size_t size() const;

  // The same storage when the kind already matches (no copy), else a converted one.
  HostTensorStorage into_dtype(TensorDType dtype) const&;
  HostTensorStorage into_dtype(TensorDType dtype) &&;

  // Element i read as float64.
  double at(std::size_t i) const;
  // Every element read as float64, in index order, into a new vector.
  std::vector<double> to_vec() const;
  // Calls fn(i, value) for every element read as float64, in index order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    visit([&](auto elements) {
      for (std::size_t i = 0; i < elements.size(); ++i) fn(i, read_f64(elements[i]));
    });
  }
  // float64 elements: lent for F64 storage, collected otherwise.
  MaybeOwned<double> to_f64() const;
  // float32 elements: lent for F32 storage without signalling NaNs, otherwise collected
  // with every value rounded to float32 (which quiets signalling NaNs).
  MaybeOwned<float> to_f32() const;

  // Calls fn with a span of the native elements (double, float or uint8_t).
  template <class Fn>
  decltype(auto) visit(Fn&& fn) const {
    switch (kind()) {
      case StorageKind::F64: return fn(std::span<const double>(*std::get<0>(vectors_)));
      case StorageKind::F32: return fn(std::span<const float>(*std::get<1>(vectors_)));
      case StorageKind::Bool: return fn(std::span<const std::uint8_t>(*std::get<2>(vectors_)));
    }
    MORVEX_UNREACHABLE("unknown storage kind");
  }

  // The native vectors; null when the storage is of another kind.
  const F64Vector* f64() const;
  const F32Vector* f32() const;
  const BoolVector* bools() const;

  // Write access for in-place updates: the vector itself when this storage is its only
  // holder, otherwise a private copy that replaces the shared one first. The decision
  // synchronises with other threads' releases of their copies (support/cow_box.hpp).
  F64Vector& f64_mut();
  F32Vector& f32_mut();
  BoolVector& bools_mut();

  // Trades vectors with `other` (no holder count changes).
  void swap(HostTensorStorage& other) noexcept { vectors_.swap(other.vectors_); }

  // Identity of the shared vector and its holder count, for sharing decisions.
  // These accessors are read on every step of a loop's step program: defined inline below.
  const void* identity() const;
  long use_count() const;

 private:
  // The last holder of a vector offers its block to the cache of freed blocks.
  struct OfferBlock {
    template <class T>
    void operator()(std::vector<T>& values) const noexcept {
      host_blocks::give(values);
    }
  };
  using Vectors =
      std::variant<CowBox<F64Vector, OfferBlock>, CowBox<F32Vector, OfferBlock>, CowBox<BoolVector, OfferBlock>>;
  explicit HostTensorStorage(Vectors vectors) : vectors_(std::move(vectors)) {}
  template <std::size_t K>
  auto& make_unique();

  Vectors vectors_;
};

inline std::size_t HostTensorStorage::size() const {
  // A storage always holds one of the three vectors (their boxes move without throwing).
  if (const auto* f64 = std::get_if<0>(&vectors_)) return (*f64)->size();
  if (const auto* f32 = std::get_if<1>(&vectors_)) return (*f32)->size();
  return (*std::get<2>(vectors_)).size();
}

inline const HostTensorStorage::F64Vector* HostTensorStorage::f64() const {
  const auto* p = std::get_if<0>(&vectors_);
  return p ? p->get() : nullptr;
}
inline const HostTensorStorage::F32Vector* HostTensorStorage::f32() const {
  const auto* p = std::get_if<1>(&vectors_);
  return p ? p->get() : nullptr;
}
inline const HostTensorStorage::BoolVector* HostTensorStorage::bools() const {
  const auto* p = std::get_if<2>(&vectors_);
  return p ? p->get() : nullptr;
}

template <std::size_t K>
auto& HostTensorStorage::make_unique() {
  return std::get<K>(vectors_).unshared();
}

inline HostTensorStorage::F64Vector& HostTensorStorage::f64_mut() {
  MORVEX_ASSERT(kind() == StorageKind::F64, "f64_mut on a storage of another kind");
  return make_unique<0>();
}
inline HostTensorStorage::F32Vector& HostTensorStorage::f32_mut() {
  MORVEX_ASSERT(kind() == StorageKind::F32, "f32_mut on a storage of another kind");
  return make_unique<1>();
}
inline HostTensorStorage::BoolVector& HostTensorStorage::bools_mut() {
  MORVEX_ASSERT(kind() == StorageKind::Bool, "bools_mut on a storage of another kind");
  return make_unique<2>();
}

inline const void* HostTensorStorage::identity() const {
  return std::visit([](const auto& shared) -> const void* { return shared.get(); }, vectors_);
}

inline long HostTensorStorage::use_count() const {
  return std::visit([](const auto& shared) { return shared.use_count(); }, vectors_);
}

// The most elements a new host value may hold. Element counts from 2^40 up (8 TiB as
// float64) pass every shape rule but no host can store them; they are refused before
// any allocation is attempted, so the answer is a message and does not depend on the
// machine's memory or its overcommit policy.
inline constexpr std::size_t kMaxStorageElements = (std::size_t{1} << 40) - 1;

// The element count of a new host value of `shape`: `element_count` (zero extents,
// overflow), then "cannot allocate a tensor of {} elements" beyond `kMaxStorageElements`.
// Every operation that sizes new storage from a shape asks this first.
Result<std::size_t> storage_count(std::span<const std::size_t> shape);
// The failure of allocating `count` elements of `dtype`.
[[noreturn]] void throw_allocation_failure(std::size_t count, TensorDType dtype);

// Whether `bytes` fit in the machine's physical memory. A larger block can only be
// promised as addresses (where the system overcommits) that fail, or end the process,
// once the work has filled enough of them; work that knows its final size asks first.
bool fits_physical_memory(std::size_t bytes);

// Runs `allocate`, which makes a tensor of `count()` elements of `dtype` (or a container
// sized for it); running out of memory inside becomes an `AllocationFailure` naming that
// request, unless a failure from deeper down already names its own. `count` is only
// asked when an allocation failed.
template <class Count, class Allocate>
auto allocating_counted(Count&& count, TensorDType dtype, Allocate&& allocate) {
  try {
    return allocate();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    // Cached free blocks go back to the system first, and the request is tried once more.
    if (host_blocks::release() == 0) throw_allocation_failure(count(), dtype);
  } catch (const std::length_error&) {
    throw_allocation_failure(count(), dtype);
  }
  try {
    return allocate();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw_allocation_failure(count(), dtype);
  }
}

template <class Allocate>
auto allocating(std::size_t count, TensorDType dtype, Allocate&& allocate) {
  return allocating_counted([count] { return count; }, dtype, std::forward<Allocate>(allocate));
}

// `allocating` for a result of `shape` (a count that overflows is reported as the largest).
template <class Allocate>
auto allocating(std::span<const std::size_t> shape, TensorDType dtype, Allocate&& allocate) {
  const auto count = [shape] {
    std::size_t product = 1;
    for (const std::size_t extent : shape) {
      if (__builtin_mul_overflow(product, extent, &product)) return static_cast<std::size_t>(-1);
    }
    return product;
  };
  return allocating_counted(count, dtype, std::forward<Allocate>(allocate));
}

// Asks the system to map the whole 2 MiB pages inside a block of `bytes` at `data` as
// huge pages, for blocks of 4 MiB and more. A new result of millions of elements is
// otherwise mapped 4 KiB page by page as it is first written, and those faults cost more
// than the computation: the float64 sum of two vectors of 2^22 elements into a new one
// takes about half the time with huge pages, on one core and on eight. Once mapped, a
// block kept for reuse (host_blocks) also streams through one translation entry per
// 2 MiB instead of 512: the float32 x + 1 of 2^22 elements into a reused 16 MiB block
// takes about a quarter less time with huge pages. Blocks from 32 MiB are mappings of
// their own (the GNU C library never serves them from its heap), so the advice ends with
// the block; a smaller block may lie in the heap, where the advice stays on its whole
// pages for later blocks there. Only a hint: nothing changes where the system declines it.
void advise_huge_pages_of_large_block(const void* data, std::size_t bytes);
inline constexpr std::size_t kHugePageAdviceBytes = std::size_t{4} << 20;
inline void advise_huge_pages(const void* data, std::size_t bytes) {
  if (bytes >= kHugePageAdviceBytes) advise_huge_pages_of_large_block(data, bytes);
}

// Reserves room for `count` elements in `values`, as `allocating` reports, advising huge
// pages for a large block.
template <class T>
void reserve_values(std::vector<T>& values, std::size_t count, TensorDType dtype) {
  if constexpr (host_blocks::Element<T>) {
    if (values.empty() && values.capacity() < count) {
      if (std::vector<T> cached = host_blocks::take<T>(count); cached.capacity() >= count) {
        values = std::move(cached);
        return;
      }
    }
  }
  allocating(count, dtype, [&] { values.reserve(count); });
  advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

// `count` value-initialised elements (zeros) in a new vector, as `allocating` reports.
// The zeros are written `interrupt::kCheckedItems` at a time with a stop check between
// pieces: on a new block they are the first writes to its pages, whose faults make this
// pass as long as a whole kernel over millions of elements.
template <class T>
std::vector<T> allocate_values(std::size_t count, TensorDType dtype) {
  std::vector<T> values;
  reserve_values(values, count, dtype);
  values.resize(std::min(count, interrupt::kCheckedItems));
  while (values.size() < count) {
    interrupt::check();
    values.resize(std::min(count, values.size() + interrupt::kCheckedItems));
  }
  return values;
}

// `count` elements for a result that writes every one of them before any is read: a
// cached block with its old contents (the writes replace them), otherwise zeros, as
// `allocating` reports.
template <class T = double>
std::vector<T> values_for_overwrite(std::size_t count, TensorDType dtype) {
  if (std::vector<T> cached = host_blocks::take_for_overwrite<T>(count); cached.size() == count) return cached;
  return allocate_values<T>(count, dtype);
}

// Elements per block of `grown_values`: a few kilobytes, which stay in the first-level
// cache between the zeros and the values.
inline constexpr std::size_t kGrowthBlock = 1024;

// A new vector of `count` elements of type T written by `fill(elements, offset, len)` block
// by block: the vector grows by one block of at most `kGrowthBlock` elements (whose
// zeros land in the first-level cache), which `fill` then writes, so no page of the
// result is cleared by a pass of its own before its values are written. A stop request
// is looked for before each `interrupt::kCheckedItems` elements.
template <class T, class Fill>
std::vector<T> grown_values(std::size_t count, TensorDType dtype, Fill&& fill) {
  static_assert(interrupt::kCheckedItems % kGrowthBlock == 0, "checks fall on block boundaries");
  std::vector<T> values;
  reserve_values(values, count, dtype);
  for (std::size_t offset = 0; offset < count; offset += kGrowthBlock) {
    interrupt::check_every<16>(offset);
    const std::size_t len = std::min(kGrowthBlock, count - offset);
    values.resize(offset + len);
    fill(values.data() + offset, offset, len);
  }
  return values;
}

// The same limit for a count computed in floating point (which may be huge, infinite or
// NaN), before it is turned into an integer.
Result<std::size_t> storage_count(double count);

struct DynamicTensor {
  HostTensorStorage storage;
  Shape shape;
  TensorDType dtype;

  // A float64 tensor over `values` (kept without a copy); fails on a bad shape or when
  // the value count does not match it.
  static Result<DynamicTensor> make(Shape shape, std::vector<double> values);
  // A tensor over `storage`, whose kind gives the dtype.
  static Result<DynamicTensor> from_storage(Shape shape, HostTensorStorage storage);
  // A float64 tensor with every element equal to `value`.
  static Result<DynamicTensor> filled(Shape shape, double value);

  // Converts the storage (a no-op when its kind already matches) and keeps the shape.
  DynamicTensor into_dtype(TensorDType target) const&;
  DynamicTensor into_dtype(TensorDType target) &&;

  // The elements as float64 (lent for float64 storage).
  MaybeOwned<double> data() const { return storage.to_f64(); }
  std::size_t size() const { return storage.size(); }

  // ---- element-wise operations (elementwise_ops.cpp) ----------------------------
  // Operands are read as float64 and results are float64 tensors; converting a result
  // to a node's dtype is the caller's step. Two- and three-operand operations broadcast
  // with right-aligned NumPy rules and always call f(lhs element, rhs element). Every
  // named operation computes its elements by the scalar function of elementwise/scalar.hpp.

  // f(a, b) for every element of the broadcast shape. Equal shapes and a one-element
  // operand against a full-size one skip all index arithmetic.
  template <class F>
  Result<DynamicTensor> elementwise(const DynamicTensor& rhs, F&& f) const;
  // The scalar operation `op` of every element. `Cast` returns this value unchanged (its
  // conversion is the caller's store step); `Powi` refuses exponents beyond the signed
  // 32-bit range.
  Result<DynamicTensor> apply(const scalar::UnaryOp& op) const;
  // The scalar operation `op` of every pair of broadcast elements.
  Result<DynamicTensor> apply(const DynamicTensor& rhs, const scalar::BinaryOp& op) const;
  Result<DynamicTensor> add(const DynamicTensor& rhs) const;
  Result<DynamicTensor> sub(const DynamicTensor& rhs) const;
  Result<DynamicTensor> mul(const DynamicTensor& rhs) const;
  Result<DynamicTensor> div(const DynamicTensor& rhs) const;
  // 1.0 where a > b, else 0.0.
  Result<DynamicTensor> greater(const DynamicTensor& rhs) const;
  // 1.0 where the comparison holds, else 0.0; every comparison with NaN is false except
  // NotEqual.
  Result<DynamicTensor> compare(const DynamicTensor& rhs, TensorComparison kind) const;
  // on_true where this (the condition) is unequal to 0.0, NaN included, else on_false.
  Result<DynamicTensor> where_select(const DynamicTensor& on_true,
                                     const DynamicTensor& on_false) const;
  // this += other. Accumulates in place, without allocating, when the shapes are equal,
  // this is float64 storage and neither side holds a NaN (a shared vector is copied
  // first); otherwise this becomes add(other), float64 with the broadcast shape. On
  // failure this is left unchanged.
  Result<void> add_assign(const DynamicTensor& other);
  // x to the power `exponent` by square-and-multiply (exponent 0 gives 1, NaN included).
  Result<DynamicTensor> powi(std::uint32_t exponent) const;
  // pow(x, 0.5): sqrt_derivative of order 0.
  Result<DynamicTensor> sqrt() const;
  // The n-th derivative of the square root: 0 at either zero, NaN below zero, otherwise
  // c * pow(x, 0.5 - n) with c the product of (0.5 - i) for i below n.
  Result<DynamicTensor> sqrt_derivative(std::uint32_t order) const;

  // ---- structural operations and reductions (structural_ops.cpp, reductions.cpp) --

  // Sum of x * scale along `axis`, each output starting from +0.0 and adding its terms
  // in ascending position; the axis is removed from the shape.
  Result<DynamicTensor> reduce_axis(std::size_t axis, double scale) const;
  // Sum of all elements in storage order, starting from -0.0; a scalar.
  Result<DynamicTensor> sum_all() const;
  // sum_all times the reciprocal of the element count.
  Result<DynamicTensor> mean_all() const;
  // Every element times `factor`.
  Result<DynamicTensor> scale(double factor) const;
  // The same storage (shared, never copied) under another shape of equal size.
  Result<DynamicTensor> reshape(Shape new_shape) const;
  // Axes permuted: out_shape[i] = shape[axes[i]].
  Result<DynamicTensor> transpose(std::span<const std::size_t> axes) const;
  // Positions [start, start + length) along `axis`, in this tensor's own dtype.
  Result<DynamicTensor> slice_axis(std::size_t axis, std::size_t start, std::size_t length) const;
  // The inputs joined along `axis`, in list order.
  static Result<DynamicTensor> concat(std::span<const DynamicTensor* const> inputs,
                                      std::size_t axis);
  // The lower (or upper) triangle, diagonal included, of every trailing matrix; the rest
  // becomes 0.0.
  Result<DynamicTensor> triangular(bool lower) const;

  // ---- matrix product and solve (matmul.cpp, solve.cpp) --------------------------

  // The batched product [..., m, k] x [..., k, n] with broadcast batch axes. Every
  // output element is ((0 + a0*b0) + a1*b1) + ... in ascending inner index.
  Result<DynamicTensor> matmul(const DynamicTensor& rhs) const;
  // X with this * X = rhs, for this [n, n] and rhs [n, k] (the caller checked the
  // shapes). Triangular systems are substituted directly; everything else goes through
  // Gaussian elimination with partial pivoting.
  Result<DynamicTensor> solve_matrix(const DynamicTensor& rhs) const;
};

namespace host_detail {

// How a two-operand element-wise operation walks its operands.
enum class BinaryPath : std::uint8_t { EqualShapes, SingleLhs, SingleRhs, Broadcast };

struct BinaryPlan {
  Shape shape;
  std::size_t count;
  BinaryPath path;
};

// The broadcast shape, its element count and the walk for lhs op rhs; fails with the
// shape rules' messages.
Result<BinaryPlan> plan_binary(const DynamicTensor& lhs, const DynamicTensor& rhs);

}  // namespace host_detail

template <class F>
Result<DynamicTensor> DynamicTensor::elementwise(const DynamicTensor& rhs, F&& f) const {
  host_detail::BinaryPlan plan = MORVEX_TRY(host_detail::plan_binary(*this, rhs));
  std::vector<double> values;
  allocating(plan.count, TensorDType::F64, [&] { values.reserve(plan.count); });
  storage.visit([&](auto a) {
    rhs.storage.visit([&](auto b) {
      switch (plan.path) {
        case host_detail::BinaryPath::EqualShapes: {
          values.resize(std::min(a.size(), b.size()));
          for (std::size_t i = 0; i < values.size(); ++i) values[i] = f(read_f64(a[i]), read_f64(b[i]));
          return;
        }
        case host_detail::BinaryPath::SingleLhs: {
          const double x = read_f64(a[0]);
          values.resize(plan.count);
          for (std::size_t i = 0; i < values.size(); ++i) values[i] = f(x, read_f64(b[i]));
          return;
        }
        case host_detail::BinaryPath::SingleRhs: {
          const double y = read_f64(b[0]);
          values.resize(plan.count);
          for (std::size_t i = 0; i < values.size(); ++i) values[i] = f(read_f64(a[i]), y);
          return;
        }
        case host_detail::BinaryPath::Broadcast: {
          values.resize(plan.count);
          double* out = values.data();
          OdometerWalk<2>(plan.shape, {shape, rhs.shape}).run(plan.count, [&](const auto& at) {
            *out++ = f(read_f64(a[at[0]]), read_f64(b[at[1]]));
          });
          return;
        }
      }
    });
  });
  return make(std::move(plan.shape), std::move(values));
}

}  // namespace morvex
