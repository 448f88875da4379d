"""Python threads beside native work: long computations give up the interpreter lock, so
another thread keeps running; threads sharing one input and one executable, computing
eagerly and tracing at the same time, get the results of a single thread, bit for bit."""

import os
import threading
import time

import numpy as np

from morvex import _morvex as mx


def tensor(array):
    return mx.Tensor._from_buffer(np.ascontiguousarray(array, dtype=np.float64))


def values(t):
    return np.asarray(t)


class Counter:
    """A thread that counts as fast as the interpreter lets it until stopped."""

    def __init__(self, cpu=None):
        self.cpu = cpu
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        # A CPU of its own, if given, so that it competes with the native work for the
        # interpreter lock only.
        if self.cpu is not None:
            os.sched_setaffinity(0, {self.cpu})
        while self.running:
            self.count += 1

    def __enter__(self):
        self.thread.start()
        time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


def counting_share(call, cpu):
    """The counter's progress while `call` runs, as a share of its progress over the same
    time with the main thread asleep (which holds no lock)."""
    call()  # warm-up: caches, first-touch pages
    with Counter(cpu) as counter:
        start_count, start = counter.count, time.perf_counter()
        call()
        busy_count, elapsed = counter.count - start_count, time.perf_counter() - start
        start_count = counter.count
        time.sleep(elapsed)
        idle_count = counter.count - start_count
    return busy_count / max(idle_count, 1), elapsed


def test_other_threads_keep_running_during_long_native_work():
    rng = np.random.default_rng(5)
    a = tensor(rng.standard_normal((2048, 2048)))
    b = tensor(rng.standard_normal((2048, 2048)))
    sym = rng.standard_normal((64, 96, 96))
    stack = tensor(sym + sym.transpose(0, 2, 1))
    x = tensor(rng.standard_normal(16))
    loop = mx.Compiler().trace(
        lambda x: mx.tensor_fori_loop_region(0, 2_000_000, lambda i, c: c * 0.5 + 1.0, x, []), [("x", [16])]).compile()
    calls = {
        "matrix product": lambda: a.matmul(b),
        "compiled loop": lambda: loop({"x": x}),
        "eigendecomposition": lambda: stack._linalg("eigh_vectors"),
    }
    # The counter has a CPU of its own and the calling thread the others (the pool's
    # workers may still share the counter's CPU). Each call is tried up to three times: on
    # a shared machine a try may lose its CPUs to other work. A call holding the lock
    # keeps the counter at a few per cent at most in every try.
    cpus = os.sched_getaffinity(0)
    if len(cpus) > 1:
        os.sched_setaffinity(0, cpus - {max(cpus)})
    try:
        for name, call in calls.items():
            tries = []
            while len(tries) < 3 and (not tries or tries[-1][0] <= 0.15):
                tries.append(counting_share(call, max(cpus) if len(cpus) > 1 else None))
            share, elapsed = tries[-1]
            assert share > 0.15, f"{name}: the other thread ran {share:.0%} of its idle pace over {elapsed:.3f} s"
    finally:
        os.sched_setaffinity(0, cpus)


def test_threads_sharing_one_input_and_one_executable_get_single_thread_results():
    rng = np.random.default_rng(9)
    data = rng.standard_normal((96, 300))
    data[3, 7] = np.nan
    data[5, 11] = -0.0
    x = tensor(data)
    w = tensor(rng.standard_normal((300, 64)))

    def program(x, w):
        y = (x * 1.5 - 0.25).exp().log() + x * x
        return mx.tensor_fori_loop_region(0, 3, lambda i, c, w: c * 0.5 + 1.0, y.matmul(w), [w])

    specs = [("x", [96, 300]), ("w", [300, 64])]
    executable = mx.Compiler().trace(program, specs).compile()
    single = values(executable({"x": x, "w": w}))
    eager_single = values((x * x).matmul(w) + 1.0)

    results, failures = [None] * 8, []
    barrier = threading.Barrier(8)

    def worker(k):
        try:
            barrier.wait()
            # Runs of the shared executable, eager operations and traces of the same
            # program, interleaved with the other threads'.
            results[k] = [(values(executable({"x": x, "w": w})), values((x * x).matmul(w) + 1.0)) for _ in range(4)]
            traced = mx.Compiler().trace(program, specs).compile()
            results[k].append((values(traced({"x": x, "w": w})), values((x * x).matmul(w) + 1.0)))
        except Exception as error:  # reported below, on the main thread
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures
    for runs in results:
        for compiled, eager in runs:
            assert compiled.tobytes() == single.tobytes()
            assert eager.tobytes() == eager_single.tobytes()
