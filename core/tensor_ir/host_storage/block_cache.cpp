#include "tensor_ir/host_storage/block_cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace morvex::host_blocks {

namespace {

constexpr std::size_t kSlots = 16;
static_assert(kMostSmallerBlocks <= kSlots);

using Clock = std::chrono::steady_clock;

// The time a block is given, from the coarse monotonic clock (the precise one's base):
// read in a few nanoseconds instead of the precise clock's twenty-odd on every freed
// value, and about one clock tick (a few milliseconds) behind, a little more while the
// machine is busy, which shortens a hold of a second by no more than that.
Clock::time_point coarse_now() noexcept {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return Clock::now();
  return Clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

using Block = std::variant<std::vector<double>, std::vector<float>, std::vector<std::uint8_t>>;

template <class T>
std::size_t bytes_of(const std::vector<T>& values) {
  return values.capacity() * sizeof(T);
}
std::size_t bytes_of(const Block& block) {
  return std::visit([](const auto& values) { return bytes_of(values); }, block);
}

// One pool: blocks of every element type, oldest first, at most `limit` bytes together,
// each with the time it was given.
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

  // Keeps the block of `values` unless it alone exceeds `limit`; blocks pushed out to make
  // room are freed after the lock is let go. Whether the block was kept.
  template <class T>
  bool give(std::vector<T>& values, std::size_t limit, Clock::time_point now) noexcept {
    std::array<Block, kSlots> evicted;
    std::size_t evicted_count = 0;
    {
      std::lock_guard lock(mutex_);
      const std::size_t bytes = bytes_of(values);
      if (bytes > limit) return false;  // `values` keeps the block; its destructor frees it
      while (used_ > 0 && (used_ == slots_used_most_ || bytes_ + bytes > limit)) {
        bytes_ -= bytes_of(slots_[0]);
        evicted[evicted_count++] = std::move(slots_[0]);
        remove_slot(0);
      }
      bytes_ += bytes;
      given_at_[used_] = now;
      slots_[used_++] = std::move(values);
    }
    return true;
  }

  // Moves the blocks given before `cutoff` into `due`, for the caller to free; the time
  // the oldest block left was given, none when the pool is empty.
  std::optional<Clock::time_point> expire(Clock::time_point cutoff, std::array<Block, kSlots>& due) noexcept {
    std::size_t due_count = 0;
    std::lock_guard lock(mutex_);
    while (used_ > 0 && given_at_[0] < cutoff) {
      bytes_ -= bytes_of(slots_[0]);
      due[due_count++] = std::move(slots_[0]);
      remove_slot(0);
    }
    if (used_ == 0) return std::nullopt;
    return given_at_[0];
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

  // For the fork handlers: held across `fork`, so that the child finds the pool whole.
  void lock() noexcept { mutex_.lock(); }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  // Keeps the slots in the order they were given, oldest first.
  void remove_slot(std::size_t i) {
    const auto at = [](auto& array, std::size_t k) { return array.begin() + static_cast<std::ptrdiff_t>(k); };
    std::move(at(slots_, i + 1), at(slots_, used_), at(slots_, i));
    std::move(at(given_at_, i + 1), at(given_at_, used_), at(given_at_, i));
    --used_;
    slots_[used_] = Block();
  }

  const std::size_t slots_used_most_;
  std::mutex mutex_;
  std::array<Block, kSlots> slots_;
  std::array<Clock::time_point, kSlots> given_at_;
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
// at one block (see `kMostSmallerBlocks` for why not more).
Cache& smaller_blocks() {
  static Cache* const instance = new Cache(kMostSmallerBlocks);
  return *instance;
}

bool is_large(std::size_t bytes) { return bytes >= kMinCachedBytes; }
bool is_kept(std::size_t bytes) { return bytes >= kMinReusedBytes; }

// ---- giving back what nobody takes ---------------------------------------------------------
// A thread of its own frees the blocks that have waited `kHoldTime`, so memory goes back
// to the system with no further call of the library. It runs only while some block is
// cached: the give that finds it stopped starts it; it sleeps until the oldest block's
// time is up (a block given later is never due sooner, so nothing can need it earlier),
// frees what is due, and ends as soon as both pools are empty, so an idle process keeps
// neither memory nor a thread. Every signal is blocked on it, so Ctrl-C and the rest still
// go to the threads that handle them; it never touches Python. It is detached, and the
// state it uses is never destroyed, so it neither delays nor outlives the end of the
// process. `running` says whether it exists: a give that keeps a block reads it (a load,
// on every freed value), and only when it is false takes `mutex` and starts the thread.
// The thread decides to end under `mutex`: it clears `running`, then looks at both pools
// once more (so a block kept by a give that still read true is seen) and carries on if
// one holds a block; so no block is ever left without it.
// `kHoldTime`, a second: a program called again and again takes its blocks back within
// milliseconds (the per-example gradients of the transform benchmark, one call every few
// tens of milliseconds, a loop step far sooner), so a second keeps what the cache buys
// many times over, and is short against the life of a process that stops computing (a
// server after its last request).
struct Reaper {
  std::mutex mutex;
  std::atomic<bool> running{false};
};

Reaper& reaper() {
  static Reaper* const instance = new Reaper();
  return *instance;
}

// The thread's stack: it only frees blocks and sleeps.
constexpr std::size_t kReaperStackBytes = std::size_t{256} << 10;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void* reap(void*) {
  for (;;) {
    const Clock::time_point cutoff = Clock::now() - kHoldTime;
    // Freed once the lock is let go, so that no give waits for the system to unmap them.
    std::array<Block, kSlots> large_due, smaller_due;
    std::optional<Clock::time_point> oldest;
    {
      std::lock_guard lock(reaper().mutex);
      oldest = earliest(large_blocks().expire(cutoff, large_due), smaller_blocks().expire(cutoff, smaller_due));
      if (!oldest) {
        reaper().running.store(false);
        if (large_blocks().cached_bytes() == 0 && smaller_blocks().cached_bytes() == 0) return nullptr;
        reaper().running.store(true);
        continue;
      }
    }
    std::this_thread::sleep_until(*oldest + kHoldTime);
  }
}

// The fork handlers hold every lock of the cache across `fork`. A child has no thread
// but the one that forked: it gives back the blocks it inherited at once (its copies of
// the parent's values do not need them) and starts a thread of its own when it caches
// again.
void before_fork() noexcept {
  reaper().mutex.lock();
  large_blocks().lock();
  smaller_blocks().lock();
}
void after_fork_in_parent() noexcept {
  smaller_blocks().unlock();
  large_blocks().unlock();
  reaper().mutex.unlock();
}
void after_fork_in_child() noexcept {
  reaper().running.store(false);
  after_fork_in_parent();
  release();
}

// Everything that threads or the fork handlers reach is built, and the handlers are
// registered, when the library is loaded (into the extension or a test program), before
// any thread of the library can exist: a fork from one thread while another was building
// a pool, or held the expiry thread's lock to register the handlers, would copy a static
// still being built or a held lock into the child, which would then wait for ever at its
// own first large value. The accessors still build on first use, for a static initialiser
// that might run before this one (a block given then is not kept: the handlers are not
// registered yet). So the expiry thread allocates nothing: the C library would reserve a
// heap arena of 64 MiB of address space for a thread's first allocation (and, once per
// process, does so when the thread frees a small block that lies in the heap).
bool set_up() {
  (void)large_blocks();
  (void)smaller_blocks();
  (void)reaper();
  (void)limit_bytes();
  return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}
const bool fork_handlers_registered = set_up();

bool start_reaper() noexcept {
  if (!fork_handlers_registered) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  (void)pthread_attr_setstacksize(&attributes, kReaperStackBytes);
  // The new thread inherits the mask in force when it is made.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, reap, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// Whether the process runs no thread but the calling one. The first other thread switches
// the C and C++ libraries to their multi-threaded paths for good (locked heap, atomic
// reference counts): with the thread started for the smaller pool alone, the element-wise
// operations of 1024 elements of compiled_eager_bench (one CPU, no other thread) took 2%
// longer.
bool alone() noexcept {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// After a block was kept: makes sure the thread that gives it back runs. Where no thread
// can be started, nothing stays cached.
void keep_reaper_running() noexcept {
  if (reaper().running.load()) return;
  {
    std::lock_guard lock(reaper().mutex);
    if (reaper().running.load()) return;
    if (start_reaper()) {
      reaper().running.store(true);
      return;
    }
  }
  release();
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
  // A large block needs the thread that gives it back. The smaller pool's one block (below
  // 32 MiB) starts it only in a process that runs other threads already; alone, that block
  // waits for the next give, which replaces it, or for the thread a large block starts.
  bool needs_reaper = false;
  if (is_large(bytes)) {
    needs_reaper = large_blocks().give(values, limit_bytes(), coarse_now());
  } else if (is_kept(bytes)) {
    const std::size_t limit = std::min(kMinCachedBytes, limit_bytes());
    needs_reaper = smaller_blocks().give(values, limit, coarse_now()) && !alone();
  }
  std::vector<T>().swap(values);
  if (needs_reaper) keep_reaper_running();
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
