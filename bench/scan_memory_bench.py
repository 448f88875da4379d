"""Memory and time of a scan that emits one scalar per step, against JAX.

The scan carries a float64 scalar c for N steps (N = 10^3, 10^4, 10^5, 10^6), with the
next carry c * 0.999 + 1.0 and the per-step output c * 0.5, and returns the N outputs
stacked. Ours is traced once per N with `tensor_scan_region` and run as a compiled
`Executable`; the peer is `jax.lax.scan` under `jax.jit`, float64, one thread.

Memory: each side and each N runs in a fresh child process, which builds the program,
runs it once (the warm-up, whose result is dropped), hands the freed memory back to the
system (`malloc_trim`), resets the process's peak resident size (/proc/self/clear_refs)
and then runs it again, holding the result: the growth of the peak over the resident size
just before the run, less the N * 8 bytes of the outputs themselves, is what the run
needed beyond its result. Goal: ours within 2 times JAX's at every N. (Figures of a few
pages are at the resolution of the measure.)

Time per step: both sides in this process, 7 interleaved runs after a warm-up.

Before anything is measured, ours is checked bit for bit against the same recurrence in
Python floats, and JAX within 1e-12 relative (XLA may contract the multiply-add). The
protocol of bench_protocol.py holds (one core, one thread, the collector off while
timing, JAX waited for). JAX is skipped with a message where it is not installed. Run
from the repository root:

    python3 -P bench/scan_memory_bench.py
"""
import ctypes
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

import numpy as np  # noqa: E402

import morvex as mx  # noqa: E402

LENGTHS = [10**3, 10**4, 10**5, 10**6]
START = 0.25
RESOLUTION = 64 * 1024


def ours(n):
    def traced(x):
        return mx.tensor_scan_region(0, n, lambda i, c: (c * 0.999 + 1.0, c * 0.5), x, [])[1]

    executable = mx.Compiler().trace(traced, [("x", [])]).compile()
    start = mx.Tensor([], [START])
    return lambda: executable({"x": start})


def theirs(jax, n):
    def scan(c):
        return jax.lax.scan(lambda c, _: (c * 0.999 + 1.0, c * 0.5), c, None, length=n)[1]

    compiled = jax.jit(scan).lower(jax.numpy.float64(START)).compile()
    start = jax.device_put(jax.numpy.float64(START))
    return lambda: compiled(start).block_until_ready()


def reference(n):
    c, out = START, np.empty(n)
    for i in range(n):
        out[i] = c * 0.5
        c = c * 0.999 + 1.0
    return out


def status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"{field}:\s+(\d+) kB", status.read()).group(1))


def child(side, n):
    """Prints the bytes one run needed beyond its outputs, in this fresh process."""
    protocol.pin_to_one_core()
    run = ours(n) if side == "ours" else theirs(protocol.load_jax(), n)
    with protocol.gc_off():
        run()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before = status_kib("VmRSS")
        result = run()
        peak = status_kib("VmHWM")
    del result
    print((peak - before) * 1024 - n * 8)


def memory(side, n):
    output = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--child", side, str(n)],
                            capture_output=True, text=True, check=False)
    if output.returncode != 0:
        sys.exit(f"the {side} child for N={n} failed:\n{output.stderr}")
    return int(output.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    print(f"scan_memory_bench: core {core}, {protocol.load_note()}")
    if jax is None:
        print("JAX is not installed: its columns are skipped")
    for n in LENGTHS:
        want = reference(n)
        got = np.asarray(ours(n)())
        if got.tobytes() != want.tobytes():
            sys.exit(f"N={n}: ours differs from the recurrence in Python floats")
        if jax is not None:
            np.testing.assert_allclose(np.asarray(theirs(jax, n)()), want, rtol=1e-12)

    print("peak memory above the outputs' own bytes (KiB), and time per step (ns, min / median)")
    for n in LENGTHS:
        line = f"N={n:>8}  ours {memory('ours', n) / 1024:10.1f} KiB"
        sides = {"ours": ours(n)}
        if jax is not None:
            mine, peer = memory("ours", n), memory("jax", n)
            # Below RESOLUTION both figures are noise of the measure (pages, arenas).
            met = mine <= 2 * max(peer, RESOLUTION)
            line = (f"N={n:>8}  ours {mine / 1024:10.1f} KiB  JAX {peer / 1024:10.1f} KiB  "
                    f"goal {'met' if met else 'MISSED'}")
            sides["JAX"] = theirs(jax, n)
        timings = {side: t.scaled(1e9 / n) for side, t in protocol.interleaved(sides).items()}
        line += "   time " + "  ".join(f"{side} {t.min:7.2f} / {t.median:7.2f}" for side, t in timings.items())
        if "JAX" in timings:
            line += f"   ratio {protocol.ratio_text(timings['ours'], timings['JAX'])}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
