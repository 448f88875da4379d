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
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvex::py {

class GilReleased {
 public:
  // With `release` false the scope keeps the lock (for work too small to be worth the
  // hand-over).
  explicit GilReleased(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~GilReleased() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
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
