// The parallel-for over oneTBB's shared worker pool (plain threads under ThreadSanitizer).

#include "support/parallel.hpp"

#include <sched.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/interrupt.hpp"
#include "support/test_settings.hpp"

#if defined(__SANITIZE_THREAD__)
#define MORVEX_PARALLEL_PLAIN_THREADS 1
#else
#define MORVEX_PARALLEL_PLAIN_THREADS 0
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#endif

namespace morvex::parallel {

namespace {

std::size_t environment_threads() { return test_setting("MORVEX_TEST_THREADS", 1024); }

std::size_t forced_count() { return detail::forced_threads.load(std::memory_order_relaxed); }

// Set on worker threads and on the caller for the duration of a run.
thread_local bool inside_run = false;

// Whether this process, or one it was forked from, has split work over threads.
std::atomic<bool> split_once{false};

// A child forked from a process whose runtime started threads finds no threads behind
// the runtime's pool; it computes on its own thread.
std::atomic<bool> forked_child{false};

void after_fork_in_child() noexcept {
  if (split_once.load(std::memory_order_relaxed)) forked_child.store(true, std::memory_order_relaxed);
}

thread_local std::size_t reads = 0;

std::size_t read_affinity_cpus() {
  ++reads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // More CPUs than a cpu_set_t holds: ask with a mask of the machine's size.
  const long configured = std::max(1L, static_cast<long>(std::thread::hardware_concurrency()));
  cpu_set_t* wide = CPU_ALLOC(configured);
  if (wide == nullptr) return 1;
  const std::size_t bytes = CPU_ALLOC_SIZE(configured);
  std::size_t count = 1;
  if (sched_getaffinity(0, bytes, wide) == 0) count = std::max(1, CPU_COUNT_S(bytes, wide));
  CPU_FREE(wide);
  return count;
}

// The open `SteadyAffinity` scopes of this thread and the count read inside them (0 until
// the first reading).
thread_local std::size_t steady_scopes = 0;
thread_local std::size_t steady_cpus = 0;

std::size_t affinity_cpus() {
  if (steady_scopes == 0) return read_affinity_cpus();
  if (steady_cpus == 0) steady_cpus = read_affinity_cpus();
  return steady_cpus;
}

class RunFlag {
 public:
  RunFlag() : previous_(std::exchange(inside_run, true)) {}
  ~RunFlag() { inside_run = previous_; }
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

 private:
  bool previous_;
};

// Range t of `tasks` near-equal ranges over [0, count).
std::pair<std::size_t, std::size_t> range_of(std::size_t t, std::size_t tasks, std::size_t count) {
  const std::size_t base = count / tasks;
  const std::size_t extra = count % tasks;
  const std::size_t begin = t * base + std::min(t, extra);
  return {begin, begin + base + (t < extra ? 1 : 0)};
}

#if !MORVEX_PARALLEL_PLAIN_THREADS
// The arenas of forced test runs, by thread count, and their lock: built when the library
// is loaded, not on first use, so no fork can copy them half built into a child. A child
// never finds the lock held either: it is taken only by a split, and a child of a process
// that split computes on its own thread (`forked_child`).
std::mutex forced_arenas_mutex;
std::map<std::size_t, std::unique_ptr<tbb::task_arena>> forced_arenas;

// The arena that holds a forced test run to `threads` threads at once, made at its first
// use and kept: tests split every small node, and making an arena per call (workers
// joining and leaving it each time) cost far more than the work.
tbb::task_arena& forced_arena(std::size_t threads) {
  const std::lock_guard<std::mutex> lock(forced_arenas_mutex);
  std::unique_ptr<tbb::task_arena>& arena = forced_arenas[threads];
  if (!arena) arena = std::make_unique<tbb::task_arena>(static_cast<int>(std::min<std::size_t>(threads, 256)));
  return *arena;
}
#endif

// The number of ranges to split into; 1 keeps the work on the calling thread.
// Small work, the common case, is decided first, before the thread-local flag (whose
// access from a shared library costs a call) and the affinity mask (a system call).
std::size_t task_count(std::size_t count, std::size_t grain) {
  const std::size_t forced = forced_count();
  grain = forced != 0 ? 1 : std::max<std::size_t>(grain, 1);
  const std::size_t pieces = count / grain;
  if (pieces < 2) return 1;
  if (inside_run || forked_child.load(std::memory_order_relaxed)) return 1;
  return std::min(pieces, forced != 0 ? forced : affinity_cpus());
}

}  // namespace

// Read once, when the library is loaded.
std::atomic<std::size_t> detail::forced_threads{environment_threads()};

namespace {
// Registered when the library is loaded, before any thread of it can exist: were it
// registered at the first split (a static built on first use), a fork from another thread
// during the registration would copy a static still being built into the child, which
// would then wait for ever at its own first split.
[[maybe_unused]] const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
}  // namespace

std::size_t thread_count() {
  const std::size_t forced = forced_count();
  return forced != 0 ? forced : affinity_cpus();
}

std::size_t effective_grain(std::size_t grain) { return forced_count() != 0 ? 1 : grain; }

namespace detail {

bool would_split_slow(std::size_t count, std::size_t grain) { return task_count(count, grain) > 1; }

void for_ranges_split(std::size_t count, std::size_t grain, RangeBody body) {
  if (count == 0) return;
  const std::size_t tasks = task_count(count, grain);
  if (tasks < 2) {
    body(0, count);
    return;
  }
  // Stored once only: `forked_child`, read before every split, may share its cache line.
  if (!split_once.load(std::memory_order_relaxed)) split_once.store(true, std::memory_order_relaxed);
  std::vector<std::exception_ptr> errors(tasks);
  // Every range works for the caller's call, on whichever thread runs it, so a request
  // to stop that call reaches all of its ranges and no others.
  const std::uint64_t call = interrupt::current_call();
  const auto run_task = [&](std::size_t t) {
    const auto [begin, end] = range_of(t, tasks, count);
    const interrupt::WorkingFor working(call);
    try {
      body(begin, end);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  {
    const RunFlag caller_flag;
#if MORVEX_PARALLEL_PLAIN_THREADS
    std::vector<std::thread> threads;
    threads.reserve(tasks - 1);
    for (std::size_t t = 1; t < tasks; ++t) {
      threads.emplace_back([&run_task, t] {
        const RunFlag flag;
        run_task(t);
      });
    }
    run_task(0);
    for (std::thread& thread : threads) thread.join();
#else
    // The ranges are tasks of the pool: idle workers take them and the caller runs those
    // nobody took, so a busy machine delays the call by no more than the work itself.
    const auto run_tasks = [&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, tasks, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            const RunFlag flag;
            for (std::size_t t = r.begin(); t < r.end(); ++t) run_task(t);
          },
          tbb::simple_partitioner());
    };
    if (forced_count() != 0) {
      // Tests: at most the forced number of threads at once.
      forced_arena(forced_count()).execute(run_tasks);
    } else {
      run_tasks();
    }
#endif
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace detail

SteadyAffinity::SteadyAffinity() { ++steady_scopes; }

SteadyAffinity::~SteadyAffinity() {
  if (--steady_scopes == 0) steady_cpus = 0;
}

std::size_t affinity_reads() { return reads; }

ScopedTestThreads::ScopedTestThreads(std::size_t threads)
    : previous_(detail::forced_threads.exchange(std::max<std::size_t>(threads, 1))) {}

ScopedTestThreads::~ScopedTestThreads() { detail::forced_threads.store(previous_); }

}  // namespace morvex::parallel
