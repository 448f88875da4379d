#include "python/binding/gil.hpp"

#include <unistd.h>

#include <cxxabi.h>

#include "python/binding/interrupts.hpp"

namespace morvex::py {
namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void park_thread() noexcept {
  for (;;) pause();
}

void take_gil_back(PyThreadState* state) noexcept {
  // The interpreter shuts down on its main thread, which takes the lock back as usual.
  if (interpreter_finalizing() && !on_main_thread()) park_thread();
  // Shutdown may begin while this thread waits for the lock; the interpreter then ends
  // the thread from inside the call below (with a forced unwind), which stops here,
  // before any frame of ours unwinds without the lock.
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    park_thread();
  }
}

}  // namespace morvex::py
