#include "python/binding/interrupts.hpp"

#include <csignal>

#include "python/binding/errors.hpp"
#include "support/interrupt.hpp"

namespace morvex::py {
namespace {

// The handler that ours replaced, and how many scopes are open; both are only touched on
// the main thread, under the interpreter lock (the handler reads `previous` after it is
// set and before it is restored).
struct sigaction previous;
int depth = 0;
unsigned long main_thread = 0;

void on_sigint(int signal, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    interrupt::request();
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  interrupt::request();
  if (previous.sa_handler == SIG_DFL) {
    // What the default would have done: end the process.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  previous.sa_handler(signal);
}

}  // namespace

bool on_main_thread() { return main_thread != 0 && PyThread_get_thread_ident() == main_thread; }

void InterruptScope::enter() {
  if (!on_main_thread()) return;
  if (depth > 0) {
    ++depth;
    role_ = Role::kNested;
    return;
  }
  // Armed before our handler is installed, so every signal the handler sees has a call
  // to stop.
  call_.emplace();
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigint;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGINT, &ours, &previous) != 0) {
    call_.reset();
    return;
  }
  // A signal that came after the call began but before ours was installed went only to
  // the interpreter: it is answered now rather than after all the work.
  if (PyErr_CheckSignals() < 0) {
    sigaction(SIGINT, &previous, nullptr);
    call_.reset();
    throw PythonError{};
  }
  depth = 1;
  role_ = Role::kOutermost;
}

void InterruptScope::leave() {
  --depth;
  if (role_ == Role::kNested) return;
  sigaction(SIGINT, &previous, nullptr);
  // Disarmed once the handler is gone: a signal after the work ended is the
  // interpreter's to handle.
  call_.reset();
}

void init_interrupts() {
  // The thread the interpreter runs signal handlers on, which need not be the importing one.
  const Ref threading = Ref::checked(PyImport_ImportModule("threading"));
  const Ref main = Ref::checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  const Ref ident = Ref::checked(PyObject_GetAttrString(main.get(), "ident"));
  main_thread = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw PythonError{};
}

void raise_interrupted() noexcept {
  if (PyErr_Occurred()) return;
  if (PyErr_CheckSignals() < 0) return;
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace morvex::py
