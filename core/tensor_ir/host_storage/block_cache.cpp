#include "tensor_ir/host_storage/block_cache.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <variant>

#include <unistd.h>

namespace morvex::host_blocks {

namespace {

constexpr std::size_t kSlots = 16;

using Block = std::variant<std::vector<double>, std::vector<float>, std::vector<std::uint8_t>>;

template <class T>
std::size_t bytes_of(const std::vector<T>& values) {
  return values.capacity() * sizeof(T);
}
std::size_t bytes_of(const Block& block) {
  return std::visit([](const auto& values) { return bytes_of(values); }, block);
}

// One pool: blocks of every element type, oldest first, at most `limit` bytes together.
class Cache {
 public:
  explicit Cache(std::size_t slots) : slots_used_most_(slots) {}

  template <class T>
  std::vector<T> take(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::size_t best = kSlots;
    std::size_t best_capacity = 0;
    for (std::size_t i = 0; i < used_; ++i) {
      const auto* values = std::get_if<std::vector<T>>(&slots_[i]);
      if (values == nullptr) continue;
      const std::size_t capacity = values->capacity();
      if (capacity >= count && capacity / 2 <= count && (best == kSlots || capacity < best_capacity)) {
        best = i;
        best_capacity = capacity;
      }
    }
    if (best == kSlots) return {};
    std::vector<T> out = std::move(std::get<std::vector<T>>(slots_[best]));
    bytes_ -= bytes_of(out);
    remove_slot(best);
    return out;
  }

  // Blocks pushed out to make room are freed after the lock is let go.
  template <class T>
  void give(std::vector<T>& values, std::size_t limit) noexcept {
    std::array<Block, kSlots> evicted;
    std::size_t evicted_count = 0;
    {
      std::lock_guard lock(mutex_);
      const std::size_t bytes = bytes_of(values);
      if (bytes > limit) return;  // `values` keeps the block; its destructor frees it
      while (used_ > 0 && (used_ == slots_used_most_ || bytes_ + bytes > limit)) {
        bytes_ -= bytes_of(slots_[0]);
        evicted[evicted_count++] = std::move(slots_[0]);
        remove_slot(0);
      }
      bytes_ += bytes;
      slots_[used_++] = std::move(values);
    }
  }

  std::size_t release() noexcept {
    std::array<Block, kSlots> freed;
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
    slots_[used_] = Block();
  }

  const std::size_t slots_used_most_;
  std::mutex mutex_;
  std::array<Block, kSlots> slots_;
  std::size_t used_ = 0;
  std::size_t bytes_ = 0;
};

// Never destroyed: storages released while the process exits still find them.
Cache& large_blocks() {
  static Cache* const instance = new Cache(kSlots);
  return *instance;
}
// One block: the value freed last, for the next result of its size. A freed value is
// taken again at once when a program repeats its operations (a call, a loop step, a
// chain of nodes each freeing its operand), and memory held beyond the live values stays
// at one block.
Cache& smaller_blocks() {
  static Cache* const instance = new Cache(1);
  return *instance;
}

bool is_large(std::size_t bytes) { return bytes >= kMinCachedBytes; }
bool is_kept(std::size_t bytes) { return bytes >= kMinReusedBytes; }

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

template <Element T>
std::vector<T> take(std::size_t count) {
  if (!is_large(count * sizeof(T))) return {};
  std::vector<T> out = large_blocks().take<T>(count);
  out.clear();
  return out;
}

template <Element T>
std::vector<T> take_for_overwrite(std::size_t count) {
  // Counts past a quarter of the address space fit no block (and would overflow below).
  if (count > (std::size_t{1} << 60) / sizeof(T) || !is_kept(count * sizeof(T))) return {};
  Cache& pool = is_large(count * sizeof(T)) ? large_blocks() : smaller_blocks();
  std::vector<T> out = pool.take<T>(count);
  // Within the capacity: shrinking writes nothing, growing writes zeros and never allocates.
  if (out.capacity() >= count) out.resize(count);
  return out;
}

template <Element T>
void give(std::vector<T>& values) noexcept {
  const std::size_t bytes = bytes_of(values);
  if (is_large(bytes)) {
    large_blocks().give(values, limit_bytes());
  } else if (is_kept(bytes)) {
    smaller_blocks().give(values, limit_bytes());
  }
  std::vector<T>().swap(values);
}

std::size_t release() noexcept { return large_blocks().release() + smaller_blocks().release(); }

std::size_t cached_bytes() noexcept { return large_blocks().cached_bytes() + smaller_blocks().cached_bytes(); }

template std::vector<double> take(std::size_t);
template std::vector<float> take(std::size_t);
template std::vector<std::uint8_t> take(std::size_t);
template std::vector<double> take_for_overwrite(std::size_t);
template std::vector<float> take_for_overwrite(std::size_t);
template std::vector<std::uint8_t> take_for_overwrite(std::size_t);
template void give(std::vector<double>&) noexcept;
template void give(std::vector<float>&) noexcept;
template void give(std::vector<std::uint8_t>&) noexcept;

}  // namespace morvex::host_blocks
