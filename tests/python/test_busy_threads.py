"""Threads busy in native calls at the two moments that involve every thread: the
interpreter shutting down, and Ctrl-C.

A process whose main thread returns while daemon threads are inside calls that give up the
interpreter lock (or inside Python code that such a call runs) exits cleanly, with status
0. SIGINT stops the call running on the main thread and no call of any other thread, whose
results stay right."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

PRELUDE = textwrap.dedent(
    """
    import json, sys, threading, time
    from morvex import _morvex as mx
    T = mx.Tensor

    def compiled(function, *specs):
        return mx.Compiler().trace(function, list(specs)).compile()
    """
)

# One call of each kind that gives the interpreter lock up for its native work, and one
# that runs Python code from native code (tracing).
EXIT_CHILD = PRELUDE + textwrap.dedent(
    """
    big, m, small = T.ones([2**15]), T.ones([128, 128]), T.ones([64, 64])
    product = compiled(lambda a, b: a @ b, ("a", [128, 128], mx.float64), ("b", [128, 128], mx.float64))
    graph = mx.TensorTraceGraph()
    xi = graph.input("x", [128, 128])
    pair = graph._as_program([xi @ xi, xi * 2.0]).compile()
    staged = graph._compile_cpu([xi @ xi, xi * 2.0], ["x"])
    loop = compiled(lambda x: mx.tensor_fori_loop_region(0, 50, lambda i, c: c * 0.5 + 1.0, x, []),
                    ("x", [64], mx.float64))
    calls = {
        "element-wise kernel": lambda: big * 1.5,
        "matrix product": lambda: m @ m,
        "decomposition": lambda: small._linalg("qr_r"),
        "cumulative sum": lambda: big.cumsum(0),
        "composite": lambda: big.softplus(),
        "executable": lambda: product({"a": m, "b": m}),
        "executable of two outputs": lambda: pair({"x": m}),
        "staged program": lambda: staged([m]),
        "counted loop": lambda: loop({"x": T.ones([64])}),
        "tracing": lambda: mx.Compiler().trace(lambda x: (x * 2.0).sum(), [("x", [4], mx.float64)]),
    }
    counts = {name: 0 for name in calls}

    def busy(name):
        while True:
            calls[name]()
            counts[name] += 1

    for name in calls:
        for _ in range(2):
            threading.Thread(target=busy, args=(name,), daemon=True).start()
    while min(counts.values()) == 0:
        time.sleep(0.01)
    time.sleep(0.1)
    print(json.dumps(sorted(name for name, count in counts.items() if count > 0)), flush=True)
    """
)


def test_exit_with_daemon_threads_busy_in_native_calls():
    # Several children at once, each shutting down while twenty threads compute; before
    # the fix most of them ended with SIGABRT ("terminate called without an active
    # exception", or "FATAL: exception not rethrown" from tracing).
    children = [
        subprocess.Popen([sys.executable, "-P", "-c", EXIT_CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for _ in range(8)
    ]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, (child.returncode, err[-2000:])
        assert len(json.loads(out.splitlines()[-1])) == 10
        assert "terminate" not in err and "FATAL" not in err, err[-2000:]


SIGNALS = 8

# The main thread runs a call that never ends unless interrupted, SIGNALS times; eight
# workers meanwhile run compiled loops and eager kernels that give the lock up and poll
# for stop requests (in parallel ranges too), and check every result.
SIGINT_CHILD = PRELUDE + textwrap.dedent(
    f"""
    import signal
    # A child of a command started in the background inherits SIGINT ignored, and Python
    # then installs no handler of its own; this child needs the interpreter's.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    endless = compiled(lambda x, stop: mx.tensor_while_loop_region(lambda c, s: c.less(s), lambda c, s: c + 1.0,
                                                                   x, [stop]),
                       ("x", [], mx.float64), ("stop", [], mx.float64))
    loop = compiled(lambda x: mx.tensor_fori_loop_region(0, 20000, lambda i, c: c * 0.5 + 1.0, x, []),
                    ("x", [16], mx.float64))
    big = T.ones([2**20])
    want_loop = loop({{"x": T.ones([16])}}).tolist()
    want_big = (big * 1.5 + 2.0).sum().item()
    running = True
    report = {{"calls": 0, "wrong": 0, "raised": []}}

    def worker():
        while running:
            try:
                if loop({{"x": T.ones([16])}}).tolist() != want_loop:
                    report["wrong"] += 1
                if (big * 1.5 + 2.0).sum().item() != want_big:
                    report["wrong"] += 1
                report["calls"] += 1
            except BaseException as error:
                report["raised"].append(type(error).__name__)

    workers = [threading.Thread(target=worker) for _ in range(8)]
    for thread in workers:
        thread.start()
    for _ in range({SIGNALS}):
        print("ready", flush=True)
        try:
            endless({{"x": T([], [0.0]), "stop": T([], [float("inf")])}})
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        print(json.dumps(outcome), flush=True)
    running = False
    for thread in workers:
        thread.join()
    print(json.dumps(report), flush=True)
    """
)


def test_sigint_stops_the_main_call_and_no_worker_call():
    child = subprocess.Popen([sys.executable, "-P", "-c", SIGINT_CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    # A child that no longer answers is killed, so the reads below end and the test fails
    # instead of waiting for ever.
    watchdog = threading.Timer(300, child.kill)
    watchdog.start()
    try:
        latencies = []
        for _ in range(SIGNALS):
            assert child.stdout.readline() == "ready\n", child.stderr.read()
            time.sleep(0.2)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            assert json.loads(child.stdout.readline() or "null") == "KeyboardInterrupt"
            latencies.append(time.monotonic() - sent)
        report = json.loads(child.stdout.readline() or "null")
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    assert max(latencies) < 1.0, latencies
    assert report["raised"] == [] and report["wrong"] == 0, report
    assert report["calls"] > 0
