"""Cost of recording traced operations from Python.

Records 10^5 binary operations on `TraceTensor`s of one float64 graph (lift, lock,
build, wrap: one Python operator or method call each) and reports the time per recorded
operation, for tracer + tracer, tracer * number (two nodes: the weak scalar and the
product), tracer < tracer and the method form `a.add(b)`. The reference is the same
recording done by a small pure-Python tracer class (an `__add__` that appends a node
record to a list and returns a new tracer), the least a Python-level tracer costs; the
ratio ours / reference is printed (below 1: faster).

Protocol (bench_protocol.py): pinned to one core, one thread, the collector off while
timing, a warm-up run, then the minimum and median of seven runs, each on a fresh graph;
before timing, each recording is checked to produce the expected nodes. Needs only the
installed package. Run with `python3 -P bench/trace_record_bench.py` from the repository
root.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

from morvex import _morvex as mx  # noqa: E402

COUNT = 10**5
RUNS = 7


class PyTracer:
    """A minimal pure-Python tracer: every operation appends a node record."""

    __slots__ = ("graph", "node", "shape")

    def __init__(self, graph, node, shape):
        self.graph, self.node, self.shape = graph, node, shape

    def _record(self, op, other):
        operand = other.node if isinstance(other, PyTracer) else other
        self.graph.append((op, self.node, operand))
        return PyTracer(self.graph, len(self.graph) - 1, self.shape)

    def __add__(self, other):
        return self._record("add", other)

    def __mul__(self, other):
        return self._record("mul", other)

    def __lt__(self, other):
        return self._record("less", other)

    def add(self, other):
        return self._record("add", other)


def ours(form):
    graph = mx.TensorTraceGraph()
    a, b = graph.input("a", [4]), graph.input("b", [4])
    return graph, a, b


def reference(form):
    graph = [("input", "a"), ("input", "b")]
    return graph, PyTracer(graph, 0, [4]), PyTracer(graph, 1, [4])


def record(form, a, b):
    start = time.perf_counter_ns()
    if form == "tracer + tracer":
        for _ in range(COUNT):
            c = a + b
    elif form == "tracer * number":
        for _ in range(COUNT):
            c = a * 2.0
    elif form == "tracer < tracer":
        for _ in range(COUNT):
            c = a < b
    else:
        for _ in range(COUNT):
            c = a.add(b)
    return (time.perf_counter_ns() - start) / COUNT, c


def check(form):
    graph, a, b = ours(form)
    _, result = record(form, a, b)
    nodes_per_op = 2 if form == "tracer * number" else 1
    assert graph._node_count == 2 + nodes_per_op * COUNT, form
    assert result.shape == [4] and result.dtype == (mx.bool_ if "<" in form else mx.float64), form
    py_graph, pa, pb = reference(form)
    _, py_result = record(form, pa, pb)
    assert len(py_graph) == 2 + COUNT and py_result.node == len(py_graph) - 1, form


def timings(make, form):
    record(form, *make(form)[1:])  # warm-up
    times = []
    for _ in range(RUNS):
        graph, a, b = make(form)
        with protocol.gc_off():
            times.append(record(form, a, b)[0])
        del graph, a, b
    return protocol.timing(times)


def main():
    core = protocol.pin_to_one_core()
    forms = ["tracer + tracer", "tracer * number", "tracer < tracer", "a.add(b)"]
    for form in forms:
        check(form)
    print(f"recording {COUNT} operations on core {core}, {protocol.load_note()}; "
          f"ns per recorded operation (min / median of {RUNS} runs)")
    for form in forms:
        mine, theirs = timings(ours, form), timings(reference, form)
        print(f"{form:16s} morvex {mine.min:7.1f} / {mine.median:7.1f}   "
              f"pure Python {theirs.min:7.1f} / {theirs.median:7.1f}   ratio {protocol.ratio_text(mine, theirs)}")


if __name__ == "__main__":
    main()
