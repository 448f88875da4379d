// A process-wide request to stop long native work (Ctrl-C), and the cheap check that
// long work makes at its natural boundaries: loop iterations, kernel chunks of many
// thousand elements, columns of a decomposition, plan node steps.
//
// The request is one lock-free atomic flag, so `request` may be called from a signal
// handler and `check` from any thread. `check` throws `Interrupted`, which unwinds the
// work: evaluations publish their results only on success, so nothing half-written is
// seen and every object stays usable. Whoever arms the flag (the Python layer, around a
// native call) clears it again and turns `Interrupted` into its own error.
#pragma once

#include <atomic>
#include <exception>

namespace morvex::interrupt {

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

namespace detail {
inline std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
}  // namespace detail

// Asks running work to stop (async-signal-safe).
inline void request() noexcept { detail::requested.store(true, std::memory_order_relaxed); }
inline void clear() noexcept { detail::requested.store(false, std::memory_order_relaxed); }
inline bool requested() noexcept { return detail::requested.load(std::memory_order_relaxed); }

// Throws `Interrupted` when a stop was requested; one relaxed load otherwise.
inline void check() {
  if (requested()) [[unlikely]] throw Interrupted();
}

// `check` once every `2^Shift` calls of a counter, for loops whose steps are short.
template <unsigned Shift>
inline void check_every(std::size_t step) {
  if ((step & ((std::size_t{1} << Shift) - 1)) == 0) check();
}

}  // namespace morvex::interrupt
