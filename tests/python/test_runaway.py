"""Requests that would grow without bound (huge ranges, self-containing lists, loop results
sized by an enormous trip count, allocations beyond the memory) end in a prompt error with
a message. Each case runs in a child process whose address space is capped, so that a
regression fails the test instead of exhausting the machine."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

MEMORY_CAP = 2 << 30  # bytes of address space for the child
PRELUDE = textwrap.dedent(
    f"""
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({MEMORY_CAP}, {MEMORY_CAP}))
    from morvex import _morvex as mx
    T = mx.Tensor
    """
)


def run_capped(code):
    """(exception class name, message) of `code` in a capped child, or ("ok", None)."""
    script = PRELUDE + textwrap.dedent(
        f"""
        try:
            exec({code!r})
            print(json.dumps(["ok", None]))
        except BaseException as error:
            print(json.dumps([type(error).__name__, str(error)]))
        """
    )
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return tuple(json.loads(done.stdout.splitlines()[-1]))


def too_many(count):
    return "ValueError", f"cannot allocate a tensor of {count} elements"


def out_of_memory(count):
    return "MemoryError", f"out of memory: cannot allocate a tensor of {count} elements of dtype f64"


CYCLIC = "ValueError", "cannot build a tensor from a cyclic nested sequence: a list or tuple contains itself"

SCAN = """
def body(i, c):
    return c + 1.0, c * 2.0
graph = mx.TensorTraceGraph()
x = graph.input("x", [2])
carry, stacked = mx.tensor_scan_region(0, {steps}, body, x, [])
graph._compile_cpu([stacked], ["x"])([T([2], [1.0, 2.0])])
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        # arange counts first and refuses a count no storage holds before allocating.
        ("T.arange(0, 1e20)", too_many("100000000000000000000")),
        ("T.arange(0, 2**41)", too_many(2**41)),
        ("T.arange(0, 1, 1e-300)", too_many("9999999999999999" + "0" * 284)),
        ("T.arange(0, 1e308, 1e-308)", too_many("inf")),
        ("T.arange(0, 2**40 - 1)", out_of_memory(2**40)),
        # A step that does not advance from the start keeps its own message.
        ("T.arange(1e16, 1e30)", ("ValueError", "arange step 1 does not advance the running value 10000000000000000, "
                                                "so it never reaches stop 1000000000000000000000000000000")),
    ],
)
def test_arange_counts_first(code, expected):
    assert run_capped(code) == expected


@pytest.mark.parametrize(
    "code, expected",
    [
        ("a = []; a.append(a); T._from_nested(a)", CYCLIC),
        ("a = [1.0]; a[0] = a; T._from_nested([a])", CYCLIC),
        ("a = []; a.append((a,)); T._from_nested(a)", CYCLIC),
        # The cycle away from the first elements, at the leaf depth and above it.
        ("a = [[1.0], [2.0]]; a[1] = a; T._from_nested(a)", CYCLIC),
        ("a = [[[1.0]], [[2.0]]]; a[1][0] = a; T._from_nested(a)", CYCLIC),
        # A list shared by several parents is not a cycle.
        ("row = [1.0, 2.0]; assert T._from_nested([row, row, [row[0], row[1]]]).shape == [3, 2]", ("ok", None)),
    ],
)
def test_cyclic_nesting_is_refused(code, expected):
    assert run_capped(code) == expected


@pytest.mark.parametrize(
    "steps, expected",
    [
        (2**40, too_many(2**41)),
        (2**39, too_many(2**40)),
        (2**38, out_of_memory(2**39)),
    ],
)
def test_scan_outputs_sized_by_the_trip_count(steps, expected):
    assert run_capped(SCAN.format(steps=steps)) == expected


# A body whose first step fails (a singular system), so an error about the outputs shows
# that they were refused before any step ran.
FAILING_BODY = """
def body(i, c):
    z = (c * 0.0).reshape([2, 2])
    return c + 1.0, c * 2.0 + z.solve(z).sum()
"""
FAILING_SCAN = FAILING_BODY + """
graph = mx.TensorTraceGraph()
x = graph.input("x", [4])
carry, stacked = mx.tensor_scan_region(0, {steps}, body, x, [])
graph._compile_cpu([stacked], ["x"])([T([4], [1.0, 2.0, 3.0, 4.0])])
"""
FAILING_BATCHED_SCAN = FAILING_BODY + """
callee = mx.TensorTraceGraph()
x = callee.input("x", [4])
carry, stacked = mx.tensor_scan_region(0, {steps}, body, x, [])
target = mx.TensorTraceGraph()
xs = target.input("xs", [{batch}, 4])
(batched, mapped), = callee._inline_batched(["x"], [xs], [True], {batch}, [stacked])
target._compile_cpu([batched], ["xs"])([T.ones([{batch}, 4])])
"""
SINGULAR = "ValueError", "solve requires a non-singular coefficient matrix"


@pytest.mark.parametrize(
    "code, expected",
    [
        (FAILING_SCAN.format(steps=3), SINGULAR),
        # 2^33 steps of 4 elements: 256 GiB of outputs, more than the machine holds.
        (FAILING_SCAN.format(steps=2**33), out_of_memory(2**35)),
        (FAILING_BATCHED_SCAN.format(steps=3, batch=2**10), SINGULAR),
        # 2^20 members, 2^16 steps of 4 elements each.
        (FAILING_BATCHED_SCAN.format(steps=2**16, batch=2**20), out_of_memory(2**38)),
    ],
)
def test_scan_outputs_that_cannot_fit_are_refused_before_the_first_step(code, expected):
    assert run_capped(code) == expected


@pytest.mark.parametrize(
    "code, expected",
    [
        # Places that size storage from the caller's numbers apply the one limit.
        ("T.split_key(1, 2**41)", too_many(2**41)),
        ("T.random_uniform([2**41], 1)", too_many(2**41)),
        ("T.random_normal([2**20, 2**21], 1)", too_many(2**41)),
        ("T._from_buffer(memoryview(b'12345678').cast('d')[::1])", ("ok", None)),
        ("import numpy as np; T._from_buffer(np.broadcast_to(1.0, (2**41,)))", too_many(2**41)),
        # Within the limit, an allocation the memory refuses names its count and dtype.
        ("T.zeros([2**38])", out_of_memory(2**38)),
        ("T.full([2**19, 2**19], 2.0)", out_of_memory(2**38)),
        ("T.eye(2**19)", out_of_memory(2**38)),
        ("T.linspace(0.0, 1.0, 2**38)", out_of_memory(2**38)),
        ("T.random_uniform([2**38], 1)", out_of_memory(2**38)),
        ("T._from_nested([[[0.0] * 2**12] * 2**12] * 2**12)", out_of_memory(2**36)),
        ("T.zeros([2**14, 1]) * T.zeros([2**7, 1, 2**7]).reshape([2**14])", out_of_memory(2**28)),
        ("T.zeros([2**14, 2**14, 1]) + 1.0", out_of_memory(2**28)),
        ("T.zeros([2**14, 1]) @ T.zeros([1, 2**14])", out_of_memory(2**28)),
        ("mx.where(T.ones([1, 1]).greater(0.0), T.ones([2**19, 1]), T.ones([1, 2**19]))", out_of_memory(2**38)),
        ("T.split_key(1, 2**38)", ("MemoryError", "out of memory: cannot allocate 274877906944 keys")),
        # A view whose zero strides repeat one element over a huge shape.
        ("import numpy as np; T._from_buffer(np.broadcast_to(1.0, (2**19, 2**19)))", out_of_memory(2**38)),
        ("import numpy as np; T._from_buffer(np.broadcast_to(np.int32(1), (2**38,)))", out_of_memory(2**38)),
        ("import numpy as np; T._from_buffer(np.broadcast_to(1.0, (2**38,)), mx.float32)",
         ("MemoryError", "out of memory: cannot allocate a tensor of 274877906944 elements of dtype f32")),
        ("import numpy as np; T._from_buffer(np.broadcast_to(True, (2**38,)))",
         ("MemoryError", "out of memory: cannot allocate a tensor of 274877906944 elements of dtype bool")),
    ],
)
def test_allocation_limits_and_messages(code, expected):
    assert run_capped(code) == expected
