"""Memory of dropped tensors goes back to the system a short time after the last call, with
no further call of the library: the resident size falls back to its level before a
workload, and the address space it held is free for other allocations of the process
(NumPy arrays, Python lists, allocations on other threads).

Each case runs in a child process on one CPU (so that no worker thread starts and reserves
memory of its own while it is measured)."""

import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import json, os, resource, sys, threading, time
    import numpy as np
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from morvex import _morvex as mx
    T = mx.Tensor

    def pages(field):
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[field]) * resource.getpagesize()

    def resident():
        return pages(1)

    def address_space():
        return pages(0)

    def on_thread(call):
        # call() on a thread of its own; its value, or the exception it raised.
        box = []
        def run():
            try:
                box.append(call())
            except BaseException as error:
                box.append(error)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        if isinstance(box[0], BaseException):
            raise box[0]
        return box[0]

    # Small work first: the library's own start-up allocations are part of the baseline.
    for _ in range(3):
        (T.ones([2**10]) * 1.5).exp().sum().item()
    """
)

MIB = 1 << 20


def run_child(body):
    script = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_resident_memory_falls_back_after_a_workload():
    # Results of 128 MiB made and dropped again and again, as a program called in a loop
    # does; afterwards the process waits, calling nothing.
    before, held, after, seconds = run_child(
        """
        before = resident()
        x = T.ones([2**24])
        for _ in range(4):
            y = (x * 1.5).exp() + x
            total = y.reshape([2**12, 2**12]).transpose().sum().item()
        del x, y
        held = resident()
        start = time.monotonic()
        while resident() > before + 32 * 2**20 and time.monotonic() < start + 10:
            time.sleep(0.05)
        print(json.dumps([before, held, resident(), time.monotonic() - start]))
        """
    )
    # The freed blocks were kept for the next call, and went back within a few seconds.
    assert held - before > 128 * MIB
    assert after - before < 32 * MIB, (before, after)
    assert seconds < 5.0


# Statements that each need most of 300 MiB of address space beyond the process's own.
STATEMENTS = {
    "NumPy array of 240 MiB": "np.ones(30 * 2**20).sum()",
    "list of 2 * 10^7 floats": "len([0.5] * (2 * 10**7))",
    "NumPy array of 96 MiB on another thread": "on_thread(lambda: np.ones(12 * 2**20).sum())",
}


@pytest.mark.parametrize("statement", list(STATEMENTS))
def test_the_address_space_of_a_dropped_result_is_free_again(statement):
    outcome = run_child(
        f"""
        start = address_space()
        result = T.ones([25 * 2**20]) * 2.0  # 200 MiB
        del result
        time.sleep(3.0)
        resource.setrlimit(resource.RLIMIT_AS, (start + 300 * 2**20, resource.RLIM_INFINITY))
        try:
            value = {STATEMENTS[statement]}
            print(json.dumps(["ok", float(value)]))
        except (MemoryError, RuntimeError) as error:
            print(json.dumps([type(error).__name__, str(error)]))
        """
    )
    assert outcome[0] == "ok", outcome
