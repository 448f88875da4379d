"""The cost of a fork as the number of live jitted functions grows.

Measures `os.fork()`, the child's `os._exit(0)` and the parent's `waitpid` with 100, 1,000
and 10,000 live jitted functions, each called once (so each holds a program cache and a
compiled program), and prints the ratio of the time at 10,000 to the time at 100 (goal:
within 3: the fork itself touches no program, whatever number of them is alive). Beside
the times, the memory one child has written when its first line of code runs (the private
dirty pages it holds then, from /proc/self/smaps_rollup): what grows with the functions
are pages of the parent's objects that the fork handlers copied.

The reference is the same fork with 100 live functions, in the same process run. Before
anything is timed, a child forked with every function alive calls the first and the last
and must get their values.

Protocol (bench_protocol.py): pinned to one core (parent and children), the collector off
while timing, a warm-up, minimum and median of seven batches of forks. Needs nothing
beyond the package. Run from the repository root:

    python3 -P bench/fork_bench.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

SIZES = (100, 1_000, 10_000)


def forked(in_child):
    """Forks; the child runs `in_child` and exits with the code it returns (3 when it
    raises). The child's wait status."""
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(in_child())
        finally:
            os._exit(3)
    return os.waitpid(pid, 0)[1]


def fork_exit_wait():
    status = forked(lambda: 0)
    if status != 0:
        sys.exit(f"a child ended with wait status {status}")


def copied_kib():
    """KiB of private dirty pages a child holds as its first line runs, or None where the
    kernel does not say."""
    read_end, write_end = os.pipe()

    def report():
        text = ""
        try:
            with open("/proc/self/smaps_rollup") as rollup:
                text = next((line.split()[1] for line in rollup if line.startswith("Private_Dirty:")), "")
        except OSError:
            pass
        os.write(write_end, text.encode())
        return 0

    forked(report)
    os.close(write_end)
    text = os.read(read_end, 64).decode()
    os.close(read_end)
    return int(text) if text else None


def main():
    core = protocol.pin_to_one_core()
    import morvex as mx

    print(f"fork_bench: core {core}, {protocol.load_note()}, morvex from {os.path.dirname(mx.__file__)}")
    x = mx.Tensor([2], [1.0, 2.0])
    functions = []

    def add_functions(count):
        while len(functions) < count:
            k = float(len(functions))
            f = mx.jit(lambda x, k=k: x * k + 1.0)
            f(x)
            functions.append(f)

    def first_and_last_right():
        last = len(functions) - 1
        return (functions[0](x).tolist() == [1.0, 1.0]
                and functions[last](x).tolist() == [last + 1.0, 2.0 * last + 1.0])

    times, copied = {}, {}
    for size in SIZES:
        add_functions(size)
        status = forked(lambda: 0 if first_and_last_right() else 4)
        if status != 0:
            sys.exit(f"with {size} live functions a child's calls gave wait status {status}")
        times[size] = protocol.per_call(fork_exit_wait, run_seconds=0.05)
        copied[size] = copied_kib()

    print("fork + exit + wait, ms per fork, min / median of 7 batches; KiB a child has written as its first line "
          "runs")
    for size in SIZES:
        extra = "" if copied[size] is None else f"  child wrote {copied[size]:8d} KiB"
        print(f"{size:6d} live jitted functions {times[size].min * 1e3:8.3f} / {times[size].median * 1e3:8.3f} ms"
              + extra)
    largest, smallest = SIZES[-1], SIZES[0]
    print(f"ratio {largest} / {smallest} functions: {protocol.ratio_text(times[largest], times[smallest])} "
          "(goal: within 3)")


if __name__ == "__main__":
    main()
