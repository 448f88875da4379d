// The parallel-for of the core: one facility that spreads independent pieces of work over
// the CPUs the process may run on.
//
// `for_ranges(count, grain, body)` calls `body(begin, end)` on contiguous ranges that
// cover [0, count) exactly once. Callers use it only where every result element is
// computed by one range, in the same order of operations whatever the split, so the
// results are the same bits on any number of threads. Work stays on the calling thread
// when it has fewer than two grains, when one CPU is available, inside another parallel
// run (nested runs do not multiply threads) and in a child process forked after threads
// were started (the fork handler that marks such a child is registered when the library
// is loaded, before any thread of it can exist).
//
// The work is split into as many ranges as the calling thread's affinity mask holds
// CPUs, so `taskset` and `os.sched_setaffinity` are obeyed. The mask is read by the first
// run that could split; inside a `SteadyAffinity` scope (a loop run, whose steps make the
// same parallel runs over and over) that reading serves every later run of the scope on
// the thread. Only the thread itself changes its mask between runs (another process's
// `taskset -p` takes effect at the next scope), so a reading per scope is a reading per
// change for the work inside it.
// The ranges run as tasks of oneTBB's one worker pool, which every calling thread shares
// (several Python threads computing at once do not multiply threads), and the caller
// runs the ranges no worker has taken, so on a busy machine a call waits for no thread
// that is not running. ThreadSanitizer builds start plain threads instead, as the
// library's hand-offs are invisible to the sanitizer.
//
// Every range works for the caller's interruptible call, whichever thread runs it, so a
// request to stop that call (support/interrupt.hpp) stops its ranges and no others.
//
// An exception thrown by a range reaches the caller once every range has finished: the
// exception of the lowest range that threw, which is the one a single thread would have
// met first. No exception ever leaves a worker thread.
//
// Tests force a thread count with tiny grains through `ScopedTestThreads` or through the
// environment variable MORVEX_TEST_THREADS (read once, at the first run).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace morvex::parallel {

// One range of work; a non-owning reference to a callable.
class RangeBody {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RangeBody>)
  RangeBody(F& f)  // NOLINT: implicit on purpose, callers pass lambdas
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, std::size_t b, std::size_t e) {
          (*static_cast<F*>(o))(b, e);
        }) {}
  void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t, std::size_t);
};

namespace detail {
// The forced test thread count, 0 when none (set from MORVEX_TEST_THREADS at start-up).
extern std::atomic<std::size_t> forced_threads;

// Whether work of `count` items certainly stays on the calling thread: the check of every
// small call, kept inline so that it costs a load and a division.
inline bool surely_serial(std::size_t count, std::size_t grain) {
  return forced_threads.load(std::memory_order_relaxed) == 0 && count / (grain == 0 ? 1 : grain) < 2;
}

void for_ranges_split(std::size_t count, std::size_t grain, RangeBody body);
bool would_split_slow(std::size_t count, std::size_t grain);
}  // namespace detail

// Runs body(begin, end) over [0, count) in ranges of at least `grain` items.
template <class F>
void for_ranges(std::size_t count, std::size_t grain, F&& body) {
  if (detail::surely_serial(count, grain)) {
    if (count != 0) body(std::size_t{0}, count);
    return;
  }
  detail::for_ranges_split(count, grain, RangeBody(body));
}

// The grain of items that each cost `item_work`, so that a range holds at least
// `range_work` (in the caller's unit of work).
constexpr std::size_t items_per_range(std::size_t item_work, std::size_t range_work) {
  return item_work >= range_work ? 1 : range_work / (item_work == 0 ? 1 : item_work) + 1;
}

// The number of threads a parallel run would use now: the forced test count, or the CPUs
// of the affinity mask.
std::size_t thread_count();

// Whether work of `count` items with this grain would be split now (tests force tiny
// grains). Callers use it to pick a layout that only pays off when split.
inline bool would_split(std::size_t count, std::size_t grain) {
  return !detail::surely_serial(count, grain) && detail::would_split_slow(count, grain);
}

// The smallest grain: what every caller's grain becomes while tests force threads.
std::size_t effective_grain(std::size_t grain);

// While alive, the calling thread's affinity mask is read at most once, by the first run of
// the scope that could split, and that count serves the scope's later runs. Scopes nest;
// the outermost one's reading serves the inner ones. For code that makes the same parallel
// runs many times over, such as the steps of a loop.
class SteadyAffinity {
 public:
  SteadyAffinity();
  ~SteadyAffinity();
  SteadyAffinity(const SteadyAffinity&) = delete;
  SteadyAffinity& operator=(const SteadyAffinity&) = delete;
};

// Test-only: the number of times this thread has read its affinity mask.
std::size_t affinity_reads();

// Test-only: while alive, every parallel run uses `threads` threads (1: the calling
// thread alone) and a grain of one item. Scopes nest; the previous setting returns.
class ScopedTestThreads {
 public:
  explicit ScopedTestThreads(std::size_t threads);
  ~ScopedTestThreads();
  ScopedTestThreads(const ScopedTestThreads&) = delete;
  ScopedTestThreads& operator=(const ScopedTestThreads&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace morvex::parallel
