"""The first call of nested gradients through a vmapped chain of custom rules, against the
same chain without vmap.

The function is E(x) = exp x as a `custom_jvp` whose tangent calls E itself, so that its
rule for n orders is a chain: the value, the tangent graph and the backward graph of each
level call E through the level below. The batched side takes `grad` of order n of
`vmap(E)(x).sum()` (each level summed before the next `grad`), the unbatched side the same
nested gradients of `E(x).sum()`, over x of 3 float64 elements, for n = 3 to 6. What is
measured is the first call, tracing, batching, differentiating and compiling included,
each in a fresh child process, so that the call really is the first and the child's peak
resident size (`ru_maxrss`) is that call's own (with the interpreter and the package,
about 18 MB, in it). Goals: at orders 4 to 6 the batched first call within 20 times the
unbatched one and its peak under 400 MB.

Before anything is reported, the batched values are checked bit for bit against the
unbatched ones (each element's derivative by itself, since E works element-wise), at every
order in every run. The protocol of bench_protocol.py holds: the process pins itself to
one core (the children inherit it), one thread everywhere, the collector off while timing,
float64; seven children per side and order, minimum and median printed beside the ratios
batched / unbatched. No peer library is needed. Run from the repository root:

    taskset -c 6 python3 -P bench/custom_chain_bench.py [--orders 3,4,5,6] [--runs 7]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

ORDERS = (3, 4, 5, 6)
POINT = [0.1, 0.2, 0.3]
GOAL_ORDERS = (4, 5, 6)
GOAL_RATIO = 20.0
GOAL_PEAK_MB = 400.0


def nested_gradients(order, batched):
    """grad of order `order` of the chain summed, each level summed before the next."""
    import morvex as mx

    @mx.custom_jvp
    def exponential(x):
        return x.exp()

    @exponential.defjvp
    def exponential_jvp(primals, tangents):
        return exponential(primals[0]), exponential(primals[0]) * tangents[0]

    if batched:
        derivative = lambda x: mx.vmap(exponential)(x).sum()  # noqa: E731
    else:
        derivative = lambda x: exponential(x).sum()  # noqa: E731
    for level in range(order):
        inner = mx.grad(derivative)
        derivative = inner if level == order - 1 else (lambda x, inner=inner: inner(x).sum())
    return derivative


def child(order, side):
    """Prints the seconds of the first call, the peak resident size in KiB and the result's
    elements in hexadecimal float form (exact), in this fresh process."""
    protocol.pin_to_one_core()
    import morvex as mx

    x = mx.array(POINT)
    call = nested_gradients(order, side == "batched")
    with protocol.gc_off():
        start = time.perf_counter()
        result = call(x)
        seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(seconds, peak, ",".join(float(v).hex() for v in result.tolist()))


def first_call(order, side):
    output = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--child", str(order), side],
                            capture_output=True, text=True, check=False)
    if output.returncode != 0:
        sys.exit(f"the {side} child of order {order} failed:\n{output.stderr}")
    seconds, peak, values = output.stdout.split()
    return float(seconds), int(peak) / 1024, values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=2)
    parser.add_argument("--orders", default=",".join(map(str, ORDERS)))
    parser.add_argument("--runs", type=int, default=protocol.RUNS)
    args = parser.parse_args()
    if args.child:
        child(int(args.child[0]), args.child[1])
        return
    if args.runs < 5:
        sys.exit("at least five runs per side")
    core = protocol.pin_to_one_core()
    import morvex as mx
    print(f"custom_chain_bench: core {core}, {protocol.load_note()}, morvex from "
          f"{os.path.dirname(mx.__file__)}")
    print("first call of grad of order n of vmap(E)(x).sum() (batched) and of E(x).sum() (unbatched), "
          f"x of {len(POINT)} float64, each in a fresh process; time ms and peak MB, min / median of {args.runs}")
    for order in (int(o) for o in args.orders.split(",")):
        samples = {"batched": [], "unbatched": []}
        # The sides take turns, so that a change of load hits both.
        for _ in range(args.runs):
            for side in samples:
                samples[side].append(first_call(order, side))
        values = {value for side in samples for _, _, value in samples[side]}
        if len(values) != 1:
            sys.exit(f"order {order}: the batched values differ from the unbatched ones")
        times = {side: protocol.timing([s for s, _, _ in runs]) for side, runs in samples.items()}
        peaks = {side: (min(p for _, p, _ in runs), statistics.median(p for _, p, _ in runs))
                 for side, runs in samples.items()}
        line = f"order {order}"
        for side in samples:
            line += (f"  {side} {times[side].min * 1e3:9.1f} / {times[side].median * 1e3:9.1f} ms"
                     f" {peaks[side][0]:7.1f} / {peaks[side][1]:7.1f} MB")
        ratio = times["batched"].min / times["unbatched"].min
        line += (f"  batched / unbatched time {protocol.ratio_text(times['batched'], times['unbatched'])}"
                 f", peak {peaks['batched'][0] / peaks['unbatched'][0]:6.2f}")
        if order in GOAL_ORDERS:
            met = ratio <= GOAL_RATIO and peaks["batched"][1] < GOAL_PEAK_MB
            line += f"  goal {'met' if met else 'MISSED'}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
