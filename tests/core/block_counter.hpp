// Live heap blocks of chosen sizes, counted at the allocator, for the memory tests and the
// benchmarks that report peaks of live tensors.
//
// Including this header replaces the global operator new and delete of the program (every
// unaligned form, so that no block crosses between this allocator and the runtime's):
// include it in exactly one source file. Blocks whose size lies in the counted range are
// counted while alive, with the most alive at once and the number allocated. The range
// starts empty; choose it with `count_sizes` before the allocations of interest. Blocks of
// every size are counted as well (`any_live`, `any_peak`, `any_total`), for the runs that
// should allocate nothing at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace morvex::block_counter {

inline std::atomic<std::size_t> smallest{std::numeric_limits<std::size_t>::max()};
inline std::atomic<std::size_t> largest{0};
inline std::atomic<long> live{0};
inline std::atomic<long> peak{0};
inline std::atomic<long> total{0};
inline std::atomic<long> any_live{0};
inline std::atomic<long> any_peak{0};
inline std::atomic<long> any_total{0};

inline void raise_peak(std::atomic<long>& most, long now) {
  long seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

// Counts the blocks of `low` to `high` bytes from now on, from zero.
inline void count_sizes(std::size_t low, std::size_t high) {
  live = 0;
  peak = 0;
  total = 0;
  smallest = low;
  largest = high;
}

// The most blocks of exactly `bytes` bytes alive at once while `run` runs; counting stops
// afterwards. Returns the peak and whatever `run` returned.
template <class Run>
auto peak_of_size(std::size_t bytes, Run&& run) {
  count_sizes(bytes, bytes);
  auto result = run();
  const long most = peak.load();
  count_sizes(1, 0);
  return std::pair{most, std::move(result)};
}

inline bool counted(std::size_t size) { return size >= smallest.load() && size <= largest.load(); }

// Each block starts with its size, kept at the alignment operator new guarantees.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  std::size_t size;
  bool counted;
};

// Kept out of line so that the compiler does not pair the malloc inside with the
// operator delete of a caller.
[[gnu::noinline]] inline void* allocate(std::size_t size) {
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) throw std::bad_alloc();
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = size;
  header->counted = counted(size);
  ++any_total;
  raise_peak(any_peak, ++any_live);
  if (header->counted) {
    ++total;
    raise_peak(peak, ++live);
  }
  return static_cast<char*>(raw) + sizeof(BlockHeader);
}

[[gnu::noinline]] inline void release(void* block) {
  if (block == nullptr) return;
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
  --any_live;
  if (header->counted) --live;
  std::free(header);
}

}  // namespace morvex::block_counter

void* operator new(std::size_t size) { return morvex::block_counter::allocate(size); }
void* operator new[](std::size_t size) { return morvex::block_counter::allocate(size); }
void operator delete(void* block) noexcept { morvex::block_counter::release(block); }
void operator delete[](void* block) noexcept { morvex::block_counter::release(block); }
void operator delete(void* block, std::size_t) noexcept { morvex::block_counter::release(block); }
void operator delete[](void* block, std::size_t) noexcept { morvex::block_counter::release(block); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return morvex::block_counter::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { morvex::block_counter::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { morvex::block_counter::release(block); }
