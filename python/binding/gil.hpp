// Native work without the interpreter lock.
//
// `GilReleased` gives the lock up for the life of a scope and takes it back when the
// scope ends, however it ends (a C++ exception leaves the scope with the lock held
// again), so other Python threads run while the core computes. Inside the scope no
// Python object may be touched, created or released, and nothing may be read from a
// Python object: callers first copy what the work needs (shapes, and storages, which are
// shared and copy-on-write, so the copies stay alive and unchanged), then release.
// Never release while holding a native lock that a thread holding the interpreter lock
// could wait for.
//
// A thread that comes back from native work while the interpreter shuts down (a daemon
// thread, still computing when the main thread returned) must not take the lock: the
// interpreter would end the thread inside the call that takes it, by a forced unwind
// through our frames, which run their cleanups without the lock and end the process when
// the unwind reaches a frame that may not throw. Such a thread is parked for good
// instead; the process ends around it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace morvex::py {

// Takes the interpreter lock back for `state` after native work, or parks the thread
// for good when the interpreter shuts down (it then never returns).
void take_gil_back(PyThreadState* state) noexcept;

// Parks the calling thread for good: what becomes of a thread that the interpreter ends
// while it shuts down (the boundary parks a thread whose forced unwind reaches it).
[[noreturn]] void park_thread() noexcept;

// `call()`, a call that runs Python code (user functions, methods of other libraries),
// which may give the lock up and take it back. When the interpreter ends the thread in
// there because it shuts down, the thread is parked at once: the caller's frames keep
// references that must not be released without the lock.
template <class Call>
decltype(auto) into_python(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const abi::__forced_unwind&) {
    park_thread();
  }
}

class GilReleased {
 public:
  // With `release` false the scope keeps the lock (for work too small to be worth the
  // hand-over).
  explicit GilReleased(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~GilReleased() {
    if (state_ != nullptr) take_gil_back(state_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// fn() without the interpreter lock (when `release`), its result returned with the lock
// held again.
template <class Fn>
decltype(auto) without_gil(Fn&& fn, bool release = true) {
  const GilReleased released(release);
  return std::forward<Fn>(fn)();
}

}  // namespace morvex::py
