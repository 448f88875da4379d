#include "tensor_ir/host_storage/block_cache.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace morvex::host_blocks {

namespace {

constexpr std::size_t kSlots = 16;

std::size_t bytes_of(const std::vector<double>& values) { return values.capacity() * sizeof(double); }

class Cache {
 public:
  std::vector<double> take(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::size_t best = kSlots;
    for (std::size_t i = 0; i < used_; ++i) {
      const std::size_t capacity = slots_[i].capacity();
      if (capacity >= count && capacity / 2 <= count &&
          (best == kSlots || capacity < slots_[best].capacity())) {
        best = i;
      }
    }
    if (best == kSlots) return {};
    std::vector<double> out = std::move(slots_[best]);
    bytes_ -= bytes_of(out);
    remove_slot(best);
    return out;
  }

  // Blocks pushed out to make room are freed after the lock is let go.
  void give(std::vector<double>& values, std::size_t limit) noexcept {
    std::array<std::vector<double>, kSlots> evicted;
    std::size_t evicted_count = 0;
    {
      std::lock_guard lock(mutex_);
      const std::size_t bytes = bytes_of(values);
      if (bytes > limit) return;  // `values` keeps the block; its destructor frees it
      while (used_ > 0 && (used_ == kSlots || bytes_ + bytes > limit)) {
        bytes_ -= bytes_of(slots_[0]);
        evicted[evicted_count++] = std::move(slots_[0]);
        remove_slot(0);
      }
      bytes_ += bytes;
      slots_[used_++] = std::move(values);
    }
  }

  std::size_t release() noexcept {
    std::array<std::vector<double>, kSlots> freed;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < used_; ++i) freed[i] = std::move(slots_[i]);
      used_ = 0;
      bytes = std::exchange(bytes_, 0);
    }
    return bytes;
  }

  std::size_t cached_bytes() noexcept {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // Keeps the slots in the order they were given, oldest first.
  void remove_slot(std::size_t i) {
    std::move(slots_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              slots_.begin() + static_cast<std::ptrdiff_t>(used_), slots_.begin() + static_cast<std::ptrdiff_t>(i));
    --used_;
    slots_[used_] = std::vector<double>();
  }

  std::mutex mutex_;
  std::array<std::vector<double>, kSlots> slots_;
  std::size_t used_ = 0;
  std::size_t bytes_ = 0;
};

// Never destroyed: storages released while the process exits still find it.
Cache& cache() {
  static Cache* const instance = new Cache;
  return *instance;
}

}  // namespace

std::size_t limit_bytes() {
  static const std::size_t limit = [] {
    constexpr std::size_t kMost = std::size_t{256} << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return kMost;
    const std::size_t sixteenth = static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(page_size);
    return std::min(kMost, sixteenth);
  }();
  return limit;
}

std::vector<double> take(std::size_t count) {
  if (count < kMinCachedBytes / sizeof(double)) return {};
  std::vector<double> out = cache().take(count);
  out.clear();
  return out;
}

std::vector<double> take_for_overwrite(std::size_t count) {
  if (count < kMinCachedBytes / sizeof(double)) return {};
  std::vector<double> out = cache().take(count);
  // Within the capacity: shrinking writes nothing, growing writes zeros and never allocates.
  if (out.capacity() >= count) out.resize(count);
  return out;
}

void give(std::vector<double>& values) noexcept {
  if (bytes_of(values) < kMinCachedBytes) {
    std::vector<double>().swap(values);
    return;
  }
  cache().give(values, limit_bytes());
  std::vector<double>().swap(values);
}

std::size_t release() noexcept { return cache().release(); }

std::size_t cached_bytes() noexcept { return cache().cached_bytes(); }

}  // namespace morvex::host_blocks
