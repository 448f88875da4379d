"""Ctrl-C stops long native calls with KeyboardInterrupt, promptly, and leaves everything
usable: the same executable runs again, the graph it came from can still be traced into.

Each long call runs in a child process. The child says when the call starts; the parent
sends SIGINT a moment later (from outside: the call holds the interpreter lock, so no
thread of the child could run to send it) and times the child's answer. The call is
interrupted twice, then short work in the same process reports its value."""

import json
import os
import subprocess
import sys
import signal
import textwrap
import time

import pytest

PRELUDE = textwrap.dedent(
    """
    import json, signal, sys
    from morvex import _morvex as mx
    T = mx.Tensor
    # A child of a command started in the background inherits SIGINT ignored, and Python
    # then installs no handler of its own; these children need the interpreter's.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Stop(Exception):
        pass

    def interrupted(call):
        # "ready" just before the call; the parent then sends SIGINT and times the answer.
        print("ready", flush=True)
        try:
            call()
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        except Stop:
            outcome = "Stop"
        print(json.dumps(outcome), flush=True)

    def compiled(function, *specs):
        return mx.Compiler().trace(function, list(specs)).compile()
    """
)

# Each case: setup, the long call, and a short call afterwards (its value is reported).
CASES = {
    "eager matrix product": (
        "a = T.ones([4096, 4096]); b = T.ones([4096, 4096]); small = T.ones([3, 3])",
        "a @ b",
        "(small @ small).tolist()[0][0] + (a[:2, :2] @ b[:2, :2]).tolist()[0][0]",
    ),
    "eager Cholesky factor": (
        "n = 6000; a = T.eye(n) * float(n) + T.ones([n, n])",
        "a.cholesky()",
        "(T.eye(2) * 4.0).cholesky().tolist()[0][0]",
    ),
    "eager element-wise kernel over many elements": (
        "x = T.ones([2**24])",
        "all((x * 1.5).exp() is not None for _ in range(10**4))",
        "(x[:3] * 2.0).tolist()[0]",
    ),
    "compiled matrix product": (
        "run = compiled(lambda a, b: a @ b, ('a', [4096, 4096], mx.float64), ('b', [4096, 4096], mx.float64));"
        "a = T.ones([4096, 4096])",
        "run({'a': a, 'b': a})",
        "compiled(lambda a, b: a @ b, ('a', [2, 2], mx.float64), ('b', [2, 2], mx.float64))"
        "({'a': T.ones([2, 2]), 'b': T.ones([2, 2])}).tolist()[0][0]",
    ),
    "long counted loop": (
        "run = compiled(lambda x: mx.tensor_fori_loop_region(0, 2**40, lambda i, c: c * 0.5 + 1.0, x, []),"
        " ('x', [4], mx.float64)); x = T([4], [1.0, 2.0, 3.0, 4.0])",
        "run({'x': x})",
        "compiled(lambda x: mx.tensor_fori_loop_region(0, 3, lambda i, c: c + 1.0, x, []),"
        " ('x', [4], mx.float64))({'x': x}).tolist()[0]",
    ),
    "never-ending while loop": (
        "run = compiled(lambda x, stop: mx.tensor_while_loop_region(lambda c, s: c.less(s), lambda c, s: c + 1.0,"
        " x, [stop]), ('x', [], mx.float64), ('stop', [], mx.float64))",
        "run({'x': T([], [0.0]), 'stop': T([], [float('inf')])})",
        "run({'x': T([], [0.0]), 'stop': T([], [10.0])}).tolist()",
    ),
    "staged program, then more tracing into its graph": (
        "graph = mx.TensorTraceGraph(); x = graph.input('x', [2]);"
        "out = mx.tensor_fori_loop_region(0, 2**40, lambda i, c: c * 0.5 + 1.0, x, []);"
        "run = graph._compile_cpu([out], ['x'])",
        "run([T([2], [1.0, 2.0])])",
        "graph._compile_cpu([x * 3.0], ['x'])([T([2], [1.0, 2.0])])[0].tolist()[0]",
    ),
    # Decompositions and solves check between sweeps, column blocks and columns.
    "eigendecomposition": (
        "a = T.random_normal([1000, 1000], 1); a = a + a.transpose()",
        "a._linalg('eigh_vectors')",
        "round(T([2, 2], [2.0, 1.0, 1.0, 2.0])._linalg('eigh_values').tolist()[1], 9)",
    ),
    "singular value decomposition": (
        "a = T.random_normal([1000, 1000], 1)",
        "a._linalg('svd_u')",
        "round(T([2, 2], [3.0, 0.0, 0.0, 2.0])._linalg('svd_s').tolist()[0], 9)",
    ),
    "solve": (
        "a = T.random_normal([3000, 3000], 1); b = T.random_normal([3000, 1], 2)",
        "a.solve(b)",
        "T([2, 2], [2.0, 0.0, 0.0, 4.0]).solve(T([2, 1], [2.0, 4.0])).tolist()[1][0]",
    ),
    # Creation and conversion check every block of elements.
    "random normal samples": (
        "",
        "T.random_normal([200000000], 1)",
        "len(T.random_normal([3], 1).tolist())",
    ),
    "arange": (
        "",
        "T.arange(0.0, 3e8)",
        "T.arange(0.0, 3.0).tolist()[2]",
    ),
    "linspace": (
        "",
        "T.linspace(0.0, 1.0, 300000000)",
        "T.linspace(0.0, 1.0, 3).tolist()[1]",
    ),
    "tolist": (
        "x = T.ones([2**26])",
        "x.tolist()",
        "T.ones([3]).tolist()[2]",
    ),
    # Many small nodes make a long program without any large value or loop.
    "program of many small nodes": (
        "import functools; x = T.eye(64) * 0.5;"
        "run = compiled(lambda x, w: functools.reduce(lambda c, i: c @ w if i % 2 else c.transpose(), range(200000), x),"
        " ('x', [64, 64], mx.float64), ('w', [64, 64], mx.float64))",
        "run({'x': x, 'w': x})",
        "compiled(lambda x: x * 3.0, ('x', [2], mx.float64))({'x': T([2], [1.0, 2.0])}).tolist()[0]",
    ),
}
AGAIN = {
    "eager matrix product": 5.0,
    "eager Cholesky factor": 2.0,
    "eager element-wise kernel over many elements": 2.0,
    "compiled matrix product": 2.0,
    "long counted loop": 4.0,
    "never-ending while loop": 10.0,
    "staged program, then more tracing into its graph": 3.0,
    "eigendecomposition": 3.0,
    "singular value decomposition": 3.0,
    "solve": 1.0,
    "random normal samples": 3,
    "arange": 2.0,
    "linspace": 0.5,
    "tolist": 1.0,
    "program of many small nodes": 3.0,
}


# Long single passes over 2^26 to 2^28 elements, each of which answers within half a second:
# the first writes to new memory (zeros, fills, the first large element-wise result),
# conversions, and the copies of the structural operations.
LONG_PASSES = {
    "eager norm": ("x = T.ones([2**26])", "x.norm()", "T.ones([4]).norm().tolist()", 2.0),
    "eager cumsum": ("x = T.ones([2**27])", "x.cumsum()", "T.ones([3]).cumsum().tolist()", [1.0, 2.0, 3.0]),
    "compiled norm": (
        "x = T.ones([2**27]); run = compiled(lambda v: v.norm(), ('v', [2**27], mx.float64))",
        "run({'v': x})",
        "compiled(lambda v: v.norm(), ('v', [4], mx.float64))({'v': T.ones([4])}).tolist()",
        2.0,
    ),
    "compiled cumsum": (
        "x = T.ones([2**27]); run = compiled(lambda v: v.cumsum(), ('v', [2**27], mx.float64))",
        "run({'v': x})",
        "compiled(lambda v: v.cumsum(), ('v', [3], mx.float64))({'v': T.ones([3])}).tolist()",
        [1.0, 2.0, 3.0],
    ),
    "zeros, ones and full": (
        "fills = [T.zeros, T.ones, lambda shape: T.full(shape, 2.5)]",
        "all(fill([2**28]) is not None for _ in range(100) for fill in fills)",
        "[T.zeros([1]).tolist(), T.ones([1]).tolist(), T.full([1], 2.5).tolist()]",
        [[0.0], [1.0], [2.5]],
    ),
    "first large element-wise result": ("x = T.ones([2**27])", "x * 1.5", "(x[:2] * 1.5).tolist()", [1.5, 1.5]),
    "broadcast": (
        "x = T.ones([1, 2**24])",
        "all(x.broadcast_to([16, 2**24]) is not None for _ in range(100))",
        "T.ones([1, 2]).broadcast_to([2, 2]).tolist()",
        [[1.0, 1.0], [1.0, 1.0]],
    ),
    "transpose": ("x = T.ones([2**13, 2**14])", "x.transpose()", "T.eye(2).transpose().tolist()", [[1.0, 0.0], [0.0, 1.0]]),
    "gather": (
        "x = T.ones([2**25, 4])",
        "x.gather([3, 2, 1, 0], axis=1)",
        "T.eye(2).gather([1], axis=1).tolist()",
        [[0.0], [1.0]],
    ),
    "scatter_add": (
        "x = T.ones([2**25, 4]); u = T.ones([2**25, 1])",
        "x.scatter_add([2], u, axis=1)",
        "T.ones([1, 2]).scatter_add([1], T.ones([1, 1]), axis=1).tolist()",
        [[1.0, 2.0]],
    ),
}


def run_child(setup, call, again, handler=""):
    """The outcomes of two interrupted runs of `call`, the seconds from each signal to its
    outcome, and the value of `again` afterwards."""
    script = PRELUDE + handler + textwrap.dedent(
        f"""
        {setup}
        interrupted(lambda: {call})
        interrupted(lambda: {call})
        print(json.dumps({again}), flush=True)
        """
    )
    child = subprocess.Popen([sys.executable, "-P", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    try:
        outcomes, latencies = [], []
        for _ in range(2):
            assert child.stdout.readline() == "ready\n", child.stderr.read()
            # Inside the native call: each runs for longer than this on a quiet machine (a
            # signal sent later could find some call finished, and the child in Python).
            time.sleep(0.1)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            outcomes.append(json.loads(child.stdout.readline() or "null"))
            latencies.append(time.monotonic() - sent)
        value = json.loads(child.stdout.readline() or "null")
        assert child.wait(timeout=60) == 0, child.stderr.read()
        return outcomes, latencies, value
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_stops_a_long_call(name):
    setup, call, again = CASES[name]
    outcomes, latencies, value = run_child(setup, call, again)
    # The same call is interrupted again, and short work afterwards gives its value.
    assert outcomes == ["KeyboardInterrupt", "KeyboardInterrupt"]
    assert max(latencies) < 1.0
    assert value == AGAIN[name]


@pytest.mark.parametrize("name", list(LONG_PASSES))
def test_sigint_stops_a_long_pass_within_half_a_second(name):
    setup, call, again, value = LONG_PASSES[name]
    outcomes, latencies, after = run_child(setup, call, again)
    assert outcomes == ["KeyboardInterrupt", "KeyboardInterrupt"]
    assert max(latencies) < 0.5
    assert after == value


def test_a_handler_of_the_user_decides():
    # The user's handler runs (here: it raises its own exception) and ends the call.
    handler = textwrap.dedent(
        """
        def on_sigint(signum, frame):
            raise Stop()
        signal.signal(signal.SIGINT, on_sigint)
        """
    )
    setup, call, again = CASES["never-ending while loop"]
    outcomes, latencies, value = run_child(setup, call, again, handler)
    assert (outcomes, value) == (["Stop", "Stop"], 10.0)
    assert max(latencies) < 1.0


def test_short_calls_leave_the_interpreter_handler_in_place():
    script = PRELUDE + textwrap.dedent(
        """
        before = signal.getsignal(signal.SIGINT)
        x = T.ones([2**17])
        (x + 1.0, x.reshape([2**9, 2**8]) @ x.reshape([2**8, 2**9]), compiled(lambda v: v * 2.0, ('v', [3], mx.float64))({'v': T([3], [1.0, 2.0, 3.0])}))
        print(json.dumps([signal.getsignal(signal.SIGINT) is before]))
        """
    )
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [True]


# Long copies, fills and draws of 2^26 float64 elements (512 MiB; the normal samples, which
# take longer per element, 2^24) from Python: each gives the interpreter lock up while it
# copies, fills or draws, and looks for stop requests as it goes. The ticking thread also
# waits while the result is freed, which must not hold it up either.
LONG_COPIES = {
    "subscription a[1:]": ("x = T.ones([2**26])", "x[1:]", [2**26 - 1]),
    "subscription a[::-2]": ("x = T.ones([2**26])", "x[::-2]", [2**25]),
    "subscription m[:, 1:]": ("m = T.ones([2**13, 2**13])", "m[:, 1:]", [2**13, 2**13 - 1]),
    "TensorView.to_tensor": ("v = T.ones([2**26 + 2]).slice(0, 1, 2**26)", "v.to_tensor()", [2**26]),
    "array of a NumPy array": ("n = np.ones(2**26)", "morvex.array(n)", [2**26]),
    "array of a Fortran-order int32 array": (
        "n = np.asfortranarray(np.ones((2**13, 2**13), np.int32))", "morvex.array(n)", [2**13, 2**13]),
    "astype": ("x = T.ones([2**26])", "x.astype(mx.float32)", [2**26]),
    "eye": ("", "T.eye(2**13)", [2**13, 2**13]),
    "full": ("", "T.full([2**26], 2.5)", [2**26]),
    "jitted subscription x[1:]": ("x = T.ones([2**26]); jx = morvex.jit(lambda v: v[1:])", "jx(x)", [2**26 - 1]),
    "arange": ("", "T.arange(0.0, 2.0**26)", [2**26]),
    "linspace": ("", "T.linspace(0.0, 1.0, 2**26)", [2**26]),
    "random_uniform": ("", "T.random_uniform([2**26], 1)", [2**26]),
    "random_uniform to float32": ("", "T.random_uniform([2**26], 1, -1.0, 2.0, mx.float32)", [2**26]),
    "random_normal": ("", "T.random_normal([2**24], 1, 0.5, 2.0)", [2**24]),
    "glorot_normal": ("", "T.glorot_normal([2**12, 2**12], 1)", [2**12, 2**12]),
    # The host optimizer steps of the CPU trainer.
    "SGD update": ("p = T.ones([2**26]); g = T.ones([2**26])", "p._sgd_update(g, 0.1)", [2**26]),
    "Adam update": (
        "p = T.ones([2**24]); g = T.ones([2**24]); m = T.zeros([2**24]); v = T.ones([2**24])",
        "p._adam_update(g, m, v, (0.001, 0.9, 0.999, 1e-8, 0.1, 0.001), 0.01)[0]",
        [2**24],
    ),
    "clip by the global norm": ("g = T.ones([2**26])", "mx._clip_by_global_norm([g, g], 0.5)[1]", [2**26]),
}

LONG_COPY_CHILD = textwrap.dedent(
    """
    import json, signal, threading, time
    import numpy as np
    import morvex
    from morvex import _morvex as mx
    T = mx.Tensor
    {setup}
    call = lambda: {call}
    call()  # warm-up: the memory of the first result

    def ticking(call):
        # The call's seconds, and the longest time within it in which a thread that sleeps
        # 1 ms at a time did not get to run.
        stamps, running = [], True
        def tick():
            while running:
                time.sleep(0.001)
                stamps.append(time.perf_counter())
        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.01)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
        running = False
        ticker.join()
        times = [start] + [t for t in stamps if start < t < end] + [end]
        return end - start, max(b - a for a, b in zip(times, times[1:]))

    # Up to three tries: on a loaded machine a try may lose the ticker's CPU.
    tries = [ticking(call)]
    while len(tries) < 3 and tries[-1][1] >= tries[-1][0] / 4:
        tries.append(ticking(call))

    # A handler that does not raise: a call that ran to its end returns its value, and only
    # a call that the request stopped ends with KeyboardInterrupt. Another thread sends
    # SIGINT to the main thread every millisecond, which it can only do while the call has
    # given the lock up.
    signal.signal(signal.SIGINT, lambda signum, frame: None)
    sent, done = [], threading.Event()
    def signaller():
        main = threading.main_thread().ident
        while not done.is_set():
            sent.append(time.perf_counter())
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.001)
    sender = threading.Thread(target=signaller)
    sender.start()
    time.sleep(0.01)
    start = time.perf_counter()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    stopped = time.perf_counter()
    done.set()
    sender.join()
    during = [t for t in sent if start <= t <= stopped]
    latency = stopped - during[0] if during else None
    print(json.dumps([tries[-1], outcome, latency, call().shape]), flush=True)
    """
)


@pytest.mark.parametrize("name", list(LONG_COPIES))
def test_long_copies_let_threads_run_and_stop_for_a_request(name):
    setup, call, shape = LONG_COPIES[name]
    done = subprocess.run([sys.executable, "-P", "-c", LONG_COPY_CHILD.format(setup=setup, call=call)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    (elapsed, stall), outcome, latency, after = json.loads(done.stdout.splitlines()[-1])
    assert stall < elapsed / 4, f"a thread waited {stall:.3f} s of a call of {elapsed:.3f} s"
    assert outcome == "KeyboardInterrupt"
    assert latency < 0.5
    # The same call runs through afterwards.
    assert after == shape
