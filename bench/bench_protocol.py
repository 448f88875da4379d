"""The measuring protocol every Python benchmark under bench/ follows.

- One core: the process pins itself to one core of its affinity (the lowest) before it
  measures anything, and refuses to run when it cannot.
- One thread for every library: the thread variables of OpenBLAS, OpenMP, MKL and the
  XLA flags of JAX are set (not defaulted), before any of those libraries is imported, so
  settings inherited from the caller cannot give a peer more threads.
- Python's garbage collector is off inside every timed phase (collected just before).
- JAX results are waited for (`block_until_ready`) inside the timed call.
- Each side is timed after a warm-up, over at least five runs, and reported with its
  absolute minimum and median beside the ratio.

A benchmark imports this module first, calls `one_thread_everywhere()` before importing
NumPy or JAX, then `pin_to_one_core()`.
"""

import contextlib
import gc
import os
import statistics
import sys
import time
from typing import Callable, NamedTuple

THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
                    "NUMEXPR_NUM_THREADS")
XLA_ONE_THREAD = ("--xla_cpu_multi_thread_eigen=false", "intra_op_parallelism_threads=1")
RUNS = 7


def one_thread_everywhere():
    """Sets every library's thread count to one, overriding whatever the caller set; the
    caller's other XLA flags are kept."""
    for variable in THREAD_VARIABLES:
        os.environ[variable] = "1"
    names = tuple(flag.split("=")[0] for flag in XLA_ONE_THREAD)
    kept = [flag for flag in os.environ.get("XLA_FLAGS", "").split() if flag.split("=")[0] not in names]
    os.environ["XLA_FLAGS"] = " ".join(kept + list(XLA_ONE_THREAD))


def pin_to_one_core():
    """Pins the process to the lowest core of its affinity and returns it; exits with a
    message when the affinity cannot be set (the benchmark refuses to run unpinned)."""
    try:
        core = min(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {core})
        pinned = os.sched_getaffinity(0)
    except (AttributeError, OSError) as error:
        sys.exit(f"cannot pin this process to one core ({error}); refusing to run unpinned")
    if pinned != {core}:
        sys.exit(f"pinned to {sorted(pinned)} instead of core {core}; refusing to run unpinned")
    return core


@contextlib.contextmanager
def gc_off():
    """Python's collector collected, then off for the block."""
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def load_jax():
    """JAX with float64 on the CPU, or None when it is not installed."""
    try:
        import jax
    except ImportError:
        return None
    jax.config.update("jax_enable_x64", True)
    jax.config.update("jax_platforms", "cpu")
    return jax


class Timing(NamedTuple):
    min: float
    median: float

    def scaled(self, factor):
        return Timing(self.min * factor, self.median * factor)


def timing(samples):
    return Timing(min(samples), statistics.median(samples))


def seconds_once(call: Callable[[], object]):
    """The time of one call, with the collector off."""
    with gc_off():
        start = time.perf_counter()
        call()
        return time.perf_counter() - start


def batched(call: Callable[[], object], batch, runs=RUNS):
    """Seconds per call: a warm-up call, then `runs` batches of `batch` calls with the
    collector off; their minimum and median."""
    call()
    samples = []
    with gc_off():
        for _ in range(runs):
            start = time.perf_counter()
            for _ in range(batch):
                call()
            samples.append((time.perf_counter() - start) / batch)
    return timing(samples)


def batch_size(call: Callable[[], object], run_seconds):
    """How many calls make about `run_seconds`, as a call timed after a warm-up call
    suggests: the first call may trace and compile, which would make the batch too small."""
    call()
    return max(1, int(run_seconds / max(seconds_once(call), 1e-7)))


def per_call(call: Callable[[], object], runs=RUNS, run_seconds=0.02):
    """`batched`, with batches of about `run_seconds` (`batch_size`)."""
    return batched(call, batch_size(call, run_seconds), runs)


def interleaved_per_call(sides, runs=RUNS, run_seconds=0.02):
    """Seconds per call of each side (a dict name -> call): each side warmed up and its
    batch sized to about `run_seconds` (`batch_size`), then `runs` rounds in which every
    side runs one batch in turn, so that a change of load hits all of them; minimum and
    median."""
    batches = {name: batch_size(call, run_seconds) for name, call in sides.items()}
    samples = {name: [] for name in sides}
    with gc_off():
        for _ in range(runs):
            for name, call in sides.items():
                start = time.perf_counter()
                for _ in range(batches[name]):
                    call()
                samples[name].append((time.perf_counter() - start) / batches[name])
    return {name: timing(times) for name, times in samples.items()}


def interleaved(sides, runs=RUNS):
    """Seconds of one call of each side (a dict name -> call), after one warm-up call each,
    the sides taking turns in every run so that a change of load hits all of them."""
    for call in sides.values():
        call()
    samples = {name: [] for name in sides}
    for _ in range(runs):
        for name, call in sides.items():
            samples[name].append(seconds_once(call))
    return {name: timing(times) for name, times in samples.items()}


def one_after_another(sides, runs=RUNS):
    """Seconds of one call of each side, as `interleaved` but each side warmed up and run
    `runs` times before the next side starts: for sides on many threads, whose peers'
    worker threads keep spinning for a while after a call (OpenBLAS's do) and would take
    the cores from whatever runs next."""
    out = {}
    for name, call in sides.items():
        call()
        out[name] = timing([seconds_once(call) for _ in range(runs)])
    return out


def ratio_text(ours: Timing, theirs: Timing):
    """ours / theirs of the minima and of the medians."""
    return f"{ours.min / theirs.min:7.3f} (min) {ours.median / theirs.median:7.3f} (median)"


def load_note():
    """The machine's load averages, printed with the figures: they are noisy under load."""
    try:
        one, five, fifteen = os.getloadavg()
    except OSError:
        return "load average unknown"
    return f"load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} cores"
