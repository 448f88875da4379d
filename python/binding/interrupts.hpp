// Ctrl-C during long native calls.
//
// While an `InterruptScope` lives on the interpreter's main thread, its call is the
// core's armed call (`interrupt::ArmedCall`) and SIGINT goes first to a handler of ours
// that asks that call to stop (`interrupt::request`, one atomic store, no interpreter lock
// needed) and then hands the signal to the handler that was installed before (the
// interpreter's own, which records it for Python). The call's work stops at its next
// check and unwinds with `interrupt::Interrupted`; calls of other threads run on. The
// `guarded` boundary then lets the interpreter run its signal handlers, so the call ends
// with KeyboardInterrupt (or what a handler the user installed does). The scope restores
// the previous handler and disarms the call when it ends; nested scopes install once.
// Installing costs two system calls, so a scope is only opened around calls that can run
// long (compiled programs, loops, work over many elements), never around the short eager
// calls.
#pragma once

#include <cstddef>
#include <optional>

#include "support/interrupt.hpp"

namespace morvex::py {

// Element counts from this one up make an eager call long enough to open a scope.
inline constexpr std::size_t kInterruptibleElements = std::size_t{1} << 16;

class InterruptScope {
 public:
  // A scope that does nothing when `armed` is false (a short call) or off the main thread.
  // Throws `PythonError` when a signal handler the interpreter runs on entry raises.
  explicit InterruptScope(bool armed = true) {
    if (armed) enter();
  }
  ~InterruptScope() {
    if (role_ != Role::kNone) leave();
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  void enter();
  void leave();

  enum class Role { kNone, kNested, kOutermost };
  Role role_ = Role::kNone;
  std::optional<interrupt::ArmedCall> call_;
};

// Remembers the interpreter's main thread (module initialisation).
void init_interrupts();

// Whether the calling thread is the interpreter's main thread (needs no lock).
bool on_main_thread();

// The Python exception for an interrupted call: runs the interpreter's signal handlers;
// KeyboardInterrupt when none raised.
void raise_interrupted() noexcept;

}  // namespace morvex::py
