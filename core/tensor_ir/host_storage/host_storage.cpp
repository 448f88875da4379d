/*
 * Builds, converts and reads host tensor storage, and holds the host allocation limits. The
 * factories either keep a vector of the requested kind or collect a converted copy through
 * `grown_values`, and `into_dtype` does the same for an existing storage through `visit`. Every
 * read goes through `read_f64`, so all three kinds read alike. `storage_count` caps element counts
 * at `kMaxStorageElements`, and the machine's memory size is captured once at load for
 * `fits_physical_memory`. `DynamicTensor`'s constructors check the data length against the shape's
 * element count before pairing storage, shape and dtype.
 */
#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "support/allocation_failure.hpp"
#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace {

// The conversions of the store step, into vectors grown block by block. Rounding to
// float32 uses the lane form of `round_to_f32` (the same bits), whose loop vectorises; a
// float32 source is quieted on its bits, since the compiler folds away the round trip
// through float64 that would quiet it.
template <class T>
std::vector<float> collect_f32(std::span<const T> elements) {
  // The block is reserved under `TensorDType::F32`, so an allocation failure names float32 and the
  // source's element count.
  return grown_values<float>(elements.size(), TensorDType::F32, [&](float* out, std::size_t at, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
      if constexpr (std::is_same_v<T, float>) {
        out[i] = scalar::lane_quieted_f32(elements[at + i]);
      } else {
        // Float64 and bool sources widen through `read_f64` first, so a bool byte of 7 becomes 1.0
        // and then 1.0f.
        out[i] = scalar::lane_round_to_f32(read_f64(elements[at + i]));
      }
    }
  });
}

template <class T>
std::vector<double> collect_f64(std::span<const T> elements) {
  return grown_values<double>(elements.size(), TensorDType::F64, [&](double* out, std::size_t at, std::size_t len) {
    // Widening is exact for every source: a float32 fits in float64, and bool bytes read as 0.0 or
    // 1.0.
    for (std::size_t i = 0; i < len; ++i) out[i] = read_f64(elements[at + i]);
  });
}

template <class T>
std::vector<std::uint8_t> collect_bool(std::span<const T> elements) {
  return grown_values<std::uint8_t>(elements.size(), TensorDType::Bool,
                                    [&](std::uint8_t* out, std::size_t at, std::size_t len) {
                                      for (std::size_t i = 0; i < len; ++i) {
                                        // Reading before converting normalises bool to bool: a
                                        // source byte of 2 reads 1.0 and writes 1, NaN writes 1,
                                        // and -0.0 writes 0.
                                        out[i] = to_bool_byte(read_f64(elements[at + i]));
                                      }
                                    });
}

}  // namespace

HostTensorStorage HostTensorStorage::from_f64(F64Vector values, TensorDType dtype) {
  // There is no default case, so a dtype value outside the three cases leaves the switch and
  // reaches MORVEX_UNREACHABLE.
  switch (dtype) {
    case TensorDType::F64:
      // The same-kind case moves the caller's vector into the box, with no element copy.
      return HostTensorStorage(CowBox<F64Vector, OfferBlock>(std::move(values)));
    case TensorDType::F32:
      return HostTensorStorage(
          CowBox<F32Vector, OfferBlock>(collect_f32(std::span<const double>(values))));
    case TensorDType::Bool:
      return HostTensorStorage(
          CowBox<BoolVector, OfferBlock>(collect_bool(std::span<const double>(values))));
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

HostTensorStorage HostTensorStorage::from_f32(F32Vector values, TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32:
      return HostTensorStorage(CowBox<F32Vector, OfferBlock>(std::move(values)));
    case TensorDType::F64:
      return HostTensorStorage(
          CowBox<F64Vector, OfferBlock>(collect_f64(std::span<const float>(values))));
    case TensorDType::Bool:
      return HostTensorStorage(
          CowBox<BoolVector, OfferBlock>(collect_bool(std::span<const float>(values))));
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

HostTensorStorage HostTensorStorage::from_bool_bytes(BoolVector bytes) {
  return HostTensorStorage(CowBox<BoolVector, OfferBlock>(std::move(bytes)));
}

HostTensorStorage HostTensorStorage::into_dtype(TensorDType dtype) const& {
  // Copies the handle, which shares the vector, and then takes the rvalue path, so a same-kind
  // request returns a storage that shares this one's vector.
  return HostTensorStorage(*this).into_dtype(dtype);
}

HostTensorStorage HostTensorStorage::into_dtype(TensorDType dtype) && {
  // This early return is the only same-kind path, so the same-kind cases inside the lambda below
  // never run.
  if (this->dtype() == dtype) return std::move(*this);
  // The lambda is instantiated once per source element type, and each instance picks its target by
  // the switch, giving all nine source and target pairs.
  return visit([&](auto elements) -> HostTensorStorage {
    switch (dtype) {
      case TensorDType::F64:
        return HostTensorStorage(CowBox<F64Vector, OfferBlock>(collect_f64(elements)));
      case TensorDType::F32:
        return HostTensorStorage(CowBox<F32Vector, OfferBlock>(collect_f32(elements)));
      case TensorDType::Bool:
        return HostTensorStorage(CowBox<BoolVector, OfferBlock>(collect_bool(elements)));
    }
    MORVEX_UNREACHABLE("unknown dtype");
  });
}

double HostTensorStorage::at(std::size_t i) const {
  return visit([&](auto elements) { return read_f64(elements[i]); });
}

std::vector<double> HostTensorStorage::to_vec() const {
  return visit([](auto elements) { return collect_f64(elements); });
}

MaybeOwned<double> HostTensorStorage::to_f64() const {
  // For F64 storage the span points into this storage's vector instead of a copy.
  if (const auto* values = f64()) return MaybeOwned<double>::borrowed(*values);
  return MaybeOwned<double>::owned(to_vec());
}

MaybeOwned<float> HostTensorStorage::to_f32() const {
  if (const auto* values = f32()) {
    // A single signalling NaN makes the whole vector be collected into a copy, so callers only
    // ever see quiet NaNs.
    if (std::none_of(values->begin(), values->end(), is_signaling_nan)) {
      return MaybeOwned<float>::borrowed(*values);
    }
  }
  return MaybeOwned<float>::owned(visit([](auto elements) { return collect_f32(elements); }));
}

Result<std::size_t> storage_count(std::span<const std::size_t> shape) {
  // Failures from `element_count` pass through unchanged. Example: shape [2^20, 2^20] is valid but
  // has 2^40 elements, one over the limit, so it gets this message.
  const std::size_t count = MORVEX_TRY(element_count(shape));
  if (count > kMaxStorageElements) return fail(format("cannot allocate a tensor of {} elements", count));
  return count;
}

void throw_allocation_failure(std::size_t count, TensorDType dtype) {
  throw AllocationFailure(format("out of memory: cannot allocate a tensor of {} elements of dtype {}", count, dtype));
}

namespace {

// The physical memory's size, read when the library is loaded (a static built on first use
// could be copied half built into a child forked meanwhile, which would wait for it).
std::size_t physical_memory_bytes() {
  // `sysconf` returns -1 when a value is unknown; that case and a product overflow both give the
  // largest size_t, which `fits_physical_memory` accepts for any size.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  std::size_t total = 0;
  if (pages <= 0 || page_size <= 0 ||
      __builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page_size), &total)) {
    return static_cast<std::size_t>(-1);  // unknown: no limit of our own
  }
  return total;
}
const std::size_t kPhysicalMemoryBytes = physical_memory_bytes();

}  // namespace

bool fits_physical_memory(std::size_t bytes) { return bytes <= kPhysicalMemoryBytes; }

void advise_huge_pages_of_large_block(const void* data, std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB boundaries. Example: a 4 MiB block at address 1
  // MiB gives first = 2 MiB and last = 4 MiB, so exactly one huge page is advised.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // A failure (a kernel without transparent huge pages) leaves ordinary pages.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Result<std::size_t> storage_count(double count) {
  // The negated test also rejects NaN, because every comparison with NaN is false; infinity fails
  // by value.
  if (!(count <= static_cast<double>(kMaxStorageElements))) {
    return fail(format("cannot allocate a tensor of {} elements", count));
  }
  // The cast runs only after the range check, and it truncates: 3.7 gives 3.
  return static_cast<std::size_t>(count);
}

namespace {
// The shape's own check first, then the length against its element count.
Result<void> check_length(const Shape& shape, std::size_t length) {
  // A bad shape is reported before any length mismatch.
  const std::size_t count = MORVEX_TRY(element_count(shape));
  if (length != count) {
    return fail(format("tensor data length {} does not match shape {} with {} elements", length,
                       shape, count));
  }
  return {};
}
}  // namespace

Result<DynamicTensor> DynamicTensor::make(Shape shape, std::vector<double> values) {
  // A length mismatch fails before `values` is moved into a storage.
  MORVEX_TRY(check_length(shape, values.size()));
  return DynamicTensor{HostTensorStorage::from_f64(std::move(values), TensorDType::F64),
                       std::move(shape), TensorDType::F64};
}

Result<DynamicTensor> DynamicTensor::from_storage(Shape shape, HostTensorStorage storage) {
  // The dtype is read from the storage's kind, so the tensor's dtype always matches its elements.
  MORVEX_TRY(check_length(shape, storage.size()));
  const TensorDType dtype = storage.dtype();
  return DynamicTensor{std::move(storage), std::move(shape), dtype};
}

Result<DynamicTensor> DynamicTensor::filled(Shape shape, double value) {
  // A shape beyond `kMaxStorageElements` fails with a message before any memory is reserved.
  const std::size_t count = MORVEX_TRY(storage_count(shape));
  std::vector<double> values;
  reserve_values(values, count, TensorDType::F64);
  // Written a block at a time with a stop check before each: the first writes to a new
  // block's pages fault them in, which makes a fill of millions of elements long work.
  interrupt::checked_blocks(count, [&](std::size_t, std::size_t end) { values.resize(end, value); });
  return DynamicTensor{HostTensorStorage::from_f64(std::move(values), TensorDType::F64),
                       std::move(shape), TensorDType::F64};
}

DynamicTensor DynamicTensor::into_dtype(TensorDType target) const& {
  return DynamicTensor(*this).into_dtype(target);
}

DynamicTensor DynamicTensor::into_dtype(TensorDType target) && {
  // The storage is converted first and the dtype is set to match it, so `dtype` stays equal to the
  // storage's kind.
  storage = std::move(storage).into_dtype(target);
  dtype = target;
  return std::move(*this);
}

}  // namespace morvex
