// Ctrl-C for long native work: a request to stop the one armed call, and the cheap check
// that long work makes at its natural boundaries (loop iterations, kernel chunks of many
// thousand elements, columns or sweeps of a decomposition, plan node steps).
//
// One call at a time is armed: the Python layer arms the call running on the
// interpreter's main thread (`ArmedCall`). A request (`request`, from the signal handler)
// names that call, and only work done for it stops: on its own thread, or in a parallel
// range it started (the parallel-for carries the call over to the threads that run its
// ranges, `WorkingFor`). Work of every other thread never sees the request, so a Ctrl-C
// meant for the main thread's call cannot end a worker thread's, and no worker can clear
// it: only the end of the armed call clears it.
//
// `check` throws `Interrupted`, which unwinds the work: evaluations publish their results
// only on success, so nothing half-written is seen and every object stays usable. The
// layer that armed the call turns `Interrupted` into its own error. The request is a
// lock-free atomic word and `check` costs one relaxed load while none is pending.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace morvex::interrupt {

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

namespace detail {
// The armed call and the call asked to stop; 0 for none. Calls are numbered from 1 and a
// number is never used twice, so a request that outlives its call matches no other.
inline std::atomic<std::uint64_t> armed{0};
inline std::atomic<std::uint64_t> stopping{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a request is made from a signal handler");

// Whether the calling thread works for `call`.
bool works_for(std::uint64_t call) noexcept;
}  // namespace detail

// Asks the armed call to stop (async-signal-safe); nothing when no call is armed.
inline void request() noexcept {
  detail::stopping.store(detail::armed.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Whether the call the calling thread works for was asked to stop.
inline bool requested() noexcept {
  const std::uint64_t stopping = detail::stopping.load(std::memory_order_relaxed);
  return stopping != 0 && detail::works_for(stopping);
}

// Throws `Interrupted` when the calling thread's call was asked to stop.
inline void check() {
  if (requested()) [[unlikely]] throw Interrupted();
}

// `check` once every `2^Shift` calls of a counter, for loops whose steps are short.
template <unsigned Shift>
inline void check_every(std::size_t step) {
  if ((step & ((std::size_t{1} << Shift) - 1)) == 0) check();
}

// Items between two checks of a loop that visits items one by one (elements drawn,
// converted, summed): well under a millisecond of work.
inline constexpr std::size_t kCheckedItems = std::size_t{1} << 16;

// Runs body(row, begin, end) over `rows` rows of `items` items each, every row covered in
// order by one or more pieces [begin, end), row after row, and checks before each block
// of short rows that together hold at most `kCheckedItems` items, and before each piece
// of that many items of a long row. Rows of any shape thus cost one check per
// `kCheckedItems` items and nothing per row.
template <class Body>
void checked_rows(std::size_t rows, std::size_t items, Body&& body) {
  if (items >= kCheckedItems) {
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t begin = 0; begin < items; begin += kCheckedItems) {
        check();
        body(row, begin, std::min(items, begin + kCheckedItems));
      }
    }
    return;
  }
  const std::size_t per_check = kCheckedItems / (items == 0 ? 1 : items);
  for (std::size_t first = 0; first < rows; first += per_check) {
    check();
    const std::size_t last = std::min(rows, first + per_check);
    for (std::size_t row = first; row < last; ++row) body(row, std::size_t{0}, items);
  }
}

// body(begin, end) over [0, count) in pieces of `kCheckedItems`, checking before each.
template <class Body>
void checked_blocks(std::size_t count, Body&& body) {
  checked_rows(1, count, [&](std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

// The call the calling thread works for, 0 for none.
std::uint64_t current_call() noexcept;

// While alive, the calling thread works for `call` (the ranges a call's parallel run
// hands to other threads); the thread's previous call afterwards.
class WorkingFor {
 public:
  explicit WorkingFor(std::uint64_t call) noexcept;
  ~WorkingFor();
  WorkingFor(const WorkingFor&) = delete;
  WorkingFor& operator=(const WorkingFor&) = delete;

 private:
  std::uint64_t previous_;
};

// While alive, the work of the calling thread is the armed call: a new call that a
// request stops until it ends. Its end disarms it and clears a request made for it. A call
// armed inside another (on another thread, in tests) takes over until it ends.
class ArmedCall {
 public:
  ArmedCall() noexcept;
  ~ArmedCall();
  ArmedCall(const ArmedCall&) = delete;
  ArmedCall& operator=(const ArmedCall&) = delete;

 private:
  std::uint64_t call_;
  std::uint64_t previous_armed_;
  WorkingFor working_;
};

}  // namespace morvex::interrupt
