"""A child forked at any moment computes: it never waits for a lock, or a piece of the
library's process-wide state, that another thread of its parent held or was building when it
was forked.

The moment that matters is a thread's first work: its first split over the CPUs, the first
block it keeps in the cache of freed blocks (which starts the thread that gives blocks back,
under that thread's lock), the cache's bound, read at the first block kept, the choice of
the vector kernels of the transcendental functions, which probes them, and the physical
memory size that a scan's stacked outputs are held against; and reverse runs of a counted
loop, which take and hand back their step programs under the lock of the store that keeps
them between runs. Each case runs in a fresh interpreter where a thread does its first work
while the main thread forks every 2 ms; each child makes a large value of its own, computes
through functions the thread may be tracing and exits, and a watchdog kills any child still
running a minute later: a child that waits for a lock waits for ever, while thirty children
making their large values on one CPU take several seconds where fresh memory is slow to come
by (a virtual machine whose host backs its pages on first touch). Those windows are
microseconds wide, so the interpreter runs with a preloaded shim that makes each
registration of fork handlers (glibc's `__register_atfork`), each reading of the physical
memory size and of the C library's version (which the kernel choice asks first) sleep 30 ms
first: state built on first use instead of when the library is loaded would then leave
children waiting for ever. The loop's reverse runs hold the store's lock for a while through
a test switch, so that a fork handler that left it alone would leave nearly every child
waiting.

The transforms keep locks of their own while a thread traces, compiles or derives a
program; a second test stops a thread inside each and forks meanwhile."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

static void pause_a_while(void) {
  struct timespec pause = {0, 30 * 1000 * 1000};
  nanosleep(&pause, 0);
}

typedef int (*register_atfork_fn)(void (*)(void), void (*)(void), void (*)(void), void*);

int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void* dso) {
  pause_a_while();
  register_atfork_fn real = (register_atfork_fn)dlsym(RTLD_NEXT, "__register_atfork");
  return real(prepare, parent, child, dso);
}

const char* gnu_get_libc_version(void) {
  pause_a_while();
  const char* (*real)(void) = (const char* (*)(void))dlsym(RTLD_NEXT, "gnu_get_libc_version");
  return real();
}

long sysconf(int name) {
  if (name == _SC_PHYS_PAGES) pause_a_while();
  long (*real)(int) = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  return real(name);
}
"""

SCRIPT = textwrap.dedent(
    """
    import json, math, os, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
    import morvex as mv

    first_work, one_cpu = sys.argv[1], sys.argv[2] == "one CPU"
    if one_cpu:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

    @mv.jit
    def stacked(x):
        return mv.tensor_scan_region(0, 2, lambda i, c, x: (c + x, c + x), x * 0.0, [x])[1]

    # c <- c * x + 1 three times from x: at x = 1 the carries are 2, 3, 4 and the gradient 7.
    looped = mv.grad(lambda x: mv.tensor_fori_loop_region(0, 3, lambda i, c, x: c * x + 1.0, x, [x]).sum())

    finished = []
    def first():
        eval(first_work)
        finished.append(True)

    children = []
    thread = threading.Thread(target=first)
    thread.start()
    while len(children) < 6 or (thread.is_alive() and len(children) < 30):
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                # 40 MiB made, split over the CPUs, and dropped into the cache; a tanh, a scan,
                # the gradient through a counted loop.
                value = mv.Tensor.zeros([5_000_000]) + 1.0
                right = (value.sum().item() == 5_000_000.0 and value[:1].tanh().item() == math.tanh(1.0)
                         and stacked(value[:2]).tolist() == [[1.0, 1.0], [2.0, 2.0]]
                         and looped(value[:2]).tolist() == [7.0, 7.0])
                code = 0 if right else 4
                del value
            finally:
                os._exit(code)
        children.append(pid)
        time.sleep(0.002)
    thread.join()

    deadline = time.monotonic() + 60.0
    running, failed = set(children), 0
    while running and time.monotonic() < deadline:
        for pid in list(running):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                running.discard(pid)
                failed += status != 0
        time.sleep(0.01)
    for pid in running:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    print(json.dumps({"first work done": bool(finished), "children": len(children), "hung": len(running),
                      "failed": failed}))
    """
)


@pytest.fixture(scope="module")
def slow_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the shim that widens the races")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "slow_first_use.c"
    source.write_text(SHIM_SOURCE)
    library = directory / "slow_first_use.so"
    built = subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("the shim did not build: " + built.stderr)
    return str(library)


# The thread's first work and the CPUs it may use.
FIRST_WORK = {
    # The first split over the CPUs.
    "element-wise product split over the CPUs": ("mv.Tensor.ones([5_000_000]) * 2.0", "all CPUs"),
    # The first block kept, and the bound read, while the interpreter lock is released: the
    # evaluation frees its intermediate values itself. One CPU, so that nothing is split.
    "gradient on one CPU": ("mv.grad(lambda x: (x * x).sum())(mv.Tensor.ones([5_000_000]))", "one CPU"),
    # The first transcendental function, whose kernels are chosen by probing them.
    "first tanh on one CPU": ("mv.Tensor.ones([5_000_000]).tanh()", "one CPU"),
    # The first scan, whose stacked outputs are held against the physical memory size.
    "first scan on one CPU": ("stacked(mv.Tensor.ones([4]))", "one CPU"),
    # Reverse runs of a counted loop one after another (the process's first among them),
    # each taking the step program the last one kept, under the store's lock, which each
    # holds 5 ms first through a test switch, so that nearly every fork finds it held.
    "gradients through a counted loop on one CPU": ("[looped(mv.Tensor.ones([4])) for _ in range(100)]", "one CPU",
                                                    {"MORVEX_TEST_KEPT_STEPS_HOLD_MS": "5"}),
}


@pytest.mark.parametrize("case", list(FIRST_WORK))
def test_no_child_forked_during_a_threads_first_work_waits(slow_shim, case):
    first_work, cpus, *switches = FIRST_WORK[case]
    if cpus == "all CPUs" and len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: nothing is split")
    preloaded = " ".join(filter(None, [slow_shim, os.environ.get("LD_PRELOAD")]))
    done = subprocess.run([sys.executable, "-P", "-c", SCRIPT, first_work, cpus], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, LD_PRELOAD=preloaded, **(switches[0] if switches else {})))
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["first work done"] and outcome["hung"] == 0 and outcome["failed"] == 0, outcome


# A thread stops inside a lock of the transforms until the main thread has forked: while it
# traces a jitted function (its cache's lock), while it compiles the traced program (the
# program's lock; stopped by a profile hook at the extension's compile call) or while it
# derives the program of a `vjp` pullback (the pullback's lock; stopped at the extension's
# derivative call). The child calls the same functions at once and must get their values
# itself; the thread then goes on and gets its own.
# What the scripts below share: a child forked now checks its calls (exit status 0 when
# they are right, 4 when not, 3 when they raised); its wait status, or None when it has not
# ended ten seconds later (killed then: it waits for something that will never come).
FORKED_STATUS = textwrap.dedent(
    """
    import os, signal, time

    def forked_status(calls_right):
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                code = 0 if calls_right() else 4
            finally:
                os._exit(code)
        deadline = time.monotonic() + 10.0
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return None
    """
)

HELD_LOCK_SCRIPT = FORKED_STATUS + textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
    import morvex as mv

    held = sys.argv[1]
    inside, go_on = threading.Event(), threading.Event()

    def stop_here():
        if threading.current_thread().name == "worker":
            inside.set()
            go_on.wait()

    @mv.jit
    def f(x):
        if held == "trace":
            stop_here()
        return (x * x).sum() + 1.0

    x = mv.Tensor([3], [1.0, 2.0, 3.0])
    _, pullback = mv.vjp(lambda x: x * x, x)
    ones = mv.Tensor.ones([3])

    def calls_right():
        # f(x) = 1 + 4 + 9 + 1; its gradient and the pullback of ones are 2x.
        return (f(x).item() == 15.0 and mv.grad(f)(x).tolist() == [2.0, 4.0, 6.0]
                and pullback(ones)[0].tolist() == [2.0, 4.0, 6.0])

    native_call = {"compile": "_compile", "derive": "_symbolic_vjp"}.get(held)

    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) == native_call:
            stop_here()

    worker_right = []
    def work():
        if native_call:
            sys.setprofile(profile)
        right = f(x).item() == 15.0 if held != "derive" else pullback(ones)[0].tolist() == [2.0, 4.0, 6.0]
        sys.setprofile(None)
        worker_right.append(right)

    worker = threading.Thread(target=work, name="worker")
    worker.start()
    if not inside.wait(30):
        sys.exit("the worker never reached the lock")
    status = forked_status(calls_right)
    go_on.set()
    worker.join(30)
    print(json.dumps({"child hung": status is None, "child status": status, "worker right": worker_right == [True],
                      "parent right": calls_right()}))
    """
)


@pytest.mark.parametrize("held", ["trace", "compile", "derive"])
def test_a_child_forked_while_a_thread_holds_a_lock_of_the_transforms_calls_them(held):
    done = subprocess.run([sys.executable, "-P", "-c", HELD_LOCK_SCRIPT, held], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome == {"child hung": False, "child status": 0, "worker right": True, "parent right": True}, outcome


# A child makes a lock of the transforms anew when it first takes it; threads of the child
# that take it together must all get the same new lock, or each would build beside the
# others. Four threads of a child make the first call of a jitted function whose cache the
# parent made, each stopped by a profile hook at the first lock it makes (the cache's own,
# made anew), so that all four are inside that renewal at once if nothing keeps them
# apart. The traced function takes a while: threads each with a lock of its own would all
# trace it.
RENEWAL_RACE_SCRIPT = FORKED_STATUS + textwrap.dedent(
    """
    import json, sys, threading, time
    import morvex as mv

    traces = []

    @mv.jit
    def f(x):
        traces.append(threading.current_thread().name)
        time.sleep(0.05)
        return x * 2.0

    x = mv.Tensor([2], [1.0, 2.0])

    def calls_right():
        stopped = set()

        def stop_at_first_lock(frame, event, arg):
            name = threading.current_thread().name
            made = ((event == "c_call" and getattr(arg, "__name__", None) == "allocate_lock")
                    or (event == "call" and frame.f_code.co_name == "RLock"))
            if made and name.startswith("racer") and name not in stopped:
                stopped.add(name)
                time.sleep(0.05)

        threading.setprofile(stop_at_first_lock)
        results = []
        racers = [threading.Thread(target=lambda: results.append(f(x).tolist()), name=f"racer{k}") for k in range(4)]
        for racer in racers:
            racer.start()
        for racer in racers:
            racer.join()
        threading.setprofile(None)
        return len(traces) == 1 and results == [[2.0, 4.0]] * 4

    print(json.dumps({"child status": forked_status(calls_right), "parent traces": len(traces)}))
    """
)


def test_threads_of_a_child_that_take_a_renewed_lock_together_share_it():
    done = subprocess.run([sys.executable, "-P", "-c", RENEWAL_RACE_SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome == {"child status": 0, "parent traces": 0}, outcome


# A thread raises the process's first TracerError while the main thread forks. The classes
# the extension raises live in a Python module, and a thread that imported it then would
# hold that module's import lock, which a child forked meanwhile waits on for ever at its own
# first such error. A finder consulted first stops the worker inside that import if it
# happens; the package loads the module with itself, so the worker never stops there.
FIRST_ERROR_SCRIPT = FORKED_STATUS + textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
    import morvex as mv

    import importlib.machinery

    inside, go_on = threading.Event(), threading.Event()

    class StopInsideTheImport:
        # The module is run by a loader that stops first, holding the module's lock alone
        # (the global import lock, which fork takes, is held only while finders search).
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name != "morvex._errors" or threading.current_thread().name != "worker":
                return None
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            spec.loader = StopInsideTheImport(spec.loader)
            return spec

        def __init__(self, loader):
            self.loader = loader

        def create_module(self, spec):
            return self.loader.create_module(spec)

        def exec_module(self, module):
            inside.set()
            go_on.wait()
            self.loader.exec_module(module)

    sys.meta_path.insert(0, StopInsideTheImport)

    def misuse():
        try:
            mv.jit(lambda x: x if x.sum() > 0.0 else -x)(mv.Tensor([2], [1.0, 2.0]))  # bool of a tracer
        except Exception as error:
            return type(error).__name__

    worker_raised = []
    worker = threading.Thread(target=lambda: worker_raised.append(misuse()), name="worker")
    worker.start()
    while worker.is_alive() and not inside.is_set():
        time.sleep(0.001)
    status = forked_status(lambda: misuse() == "TracerError")
    go_on.set()
    worker.join(30)
    print(json.dumps({"child hung": status is None, "child status": status, "worker raised": worker_raised}))
    """
)


def test_a_child_forked_while_a_thread_raises_the_first_tracer_error_raises_its_own():
    done = subprocess.run([sys.executable, "-P", "-c", FIRST_ERROR_SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome == {"child hung": False, "child status": 0, "worker raised": ["TracerError"]}, outcome
