"""Host dense linear algebra against LAPACK and NumPy, all in one process.

Loads the benchmark driver (bench/linalg_bench_driver.cpp, built with
`cmake --build build/release --target linalg_bench_driver`) through ctypes, so that
ours (linalg::eigh, svd, qr, slogdet, and the values alone: eigh_values, svd_values), the
plain implementation the fast one replaced, the reference LAPACK, OpenBLAS's LAPACK and
NumPy (np.linalg.eigh, svd with full_matrices=False, qr, slogdet, eigvalsh, svd with
compute_uv=False) are timed in one process, on the same float64 matrices, interleaved
round by round. The driver checks every LAPACK against ours before
timing; this script checks NumPy's eigenvalues, singular values, |diag R| and
determinant against ours too. NumPy is timed around the Python call (its call overhead,
a few microseconds, is part of what a NumPy user pays).

Every library runs on one thread (bench_protocol.py sets the variables before NumPy loads
its OpenBLAS; the driver sets the system OpenBLAS to one thread), the process pins itself
to one core and the collector is off while NumPy is timed:

    python3 -P bench/linalg_bench.py [path/to/liblinalg_bench_driver.so]

Needs NumPy (skipped with a message when missing); the two LAPACKs are skipped by the
driver when not installed (Debian's liblapack3 and libopenblas0-pthread).
"""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: linalg_bench.py skipped")
    sys.exit(0)

IMPLS = ["ours", "plain", "refLAPACK", "OpenBLAS", "NumPy"]
KINDS = ["eigh", "svd", "qr", "det", "eigvals", "svdvals"]
# Each values-alone kind and the full kind it is compared with.
VALUES_ALONE = {"eigvals": "eigh", "svdvals": "svd"}
SIZES = [16, 64, 256, 512]


def rounds(n):
    return 201 if n <= 16 else 41 if n <= 64 else 7 if n <= 256 else 5


def numpy_call(kind):
    if kind == "eigh":
        return lambda a: np.linalg.eigh(a)[0]
    if kind == "svd":
        return lambda a: np.linalg.svd(a, full_matrices=False)[1]
    if kind == "qr":
        return lambda a: np.abs(np.diag(np.linalg.qr(a)[1]))
    if kind == "eigvals":
        return np.linalg.eigvalsh
    if kind == "svdvals":
        return lambda a: np.linalg.svd(a, compute_uv=False)
    return lambda a: np.array(np.linalg.slogdet(a))


def numpy_lapack():
    try:
        lapack = np.__config__.CONFIG["Build Dependencies"]["lapack"]
        return f"{lapack['name']} {lapack['version']}"
    except (AttributeError, KeyError, TypeError):
        return "(unknown)"


def agree(kind, ours, theirs, n):
    eps = np.finfo(np.float64).eps
    if kind == "det":
        return ours[0] == theirs[0] and abs(ours[1] - theirs[1]) <= 64 * n * eps * max(1.0, abs(theirs[1]))
    a, b = np.sort(ours), np.sort(theirs)
    return np.max(np.abs(a - b)) <= 64 * n * eps * np.max(np.abs(b))


def main():
    core = protocol.pin_to_one_core()
    print(f"linalg_bench.py: core {core}, {protocol.load_note()}")
    path = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/liblinalg_bench_driver.so"
    driver = ctypes.CDLL(os.path.abspath(path))
    driver.linalg_bench_describe.restype = ctypes.c_char_p
    driver.linalg_bench_error.restype = ctypes.c_char_p
    driver.linalg_bench_time.restype = ctypes.c_double
    mask = driver.linalg_bench_available()
    for impl in (2, 3):
        text = driver.linalg_bench_describe(impl).decode() if mask & (1 << impl) else "not installed, skipped"
        print(f"{IMPLS[impl]:<9} {text}")
    print(f"NumPy     {np.__version__}, LAPACK {numpy_lapack()}")
    print("times in ms, min / median of the rounds; ratios ours / theirs of the minima")
    print(f"{'kind':<7} {'n':>4}" + "".join(f" {name:>17}" for name in IMPLS)
          + "".join(f" {'/' + name:>10}" for name in IMPLS[1:]))
    ours_timing = {}
    for k, kind in enumerate(KINDS):
        call = numpy_call(kind)
        for n in SIZES:
            if driver.linalg_bench_prepare(k, n) != 0:
                sys.exit(f"{kind} {n}: {driver.linalg_bench_error().decode()}")
            a = np.empty((n, n))
            driver.linalg_bench_matrix(a.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
            ours = np.empty(n)
            count = driver.linalg_bench_values(ours.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), n)
            if not agree(kind, ours[:count], call(a), n):
                sys.exit(f"{kind} {n}: NumPy disagrees with ours")
            times = [[] for _ in IMPLS]
            for _ in range(rounds(n)):
                for impl in range(4):
                    if mask & (1 << impl):
                        times[impl].append(driver.linalg_bench_time(impl))
                times[4].append(protocol.seconds_once(lambda: call(a)))
            line = f"{kind:<7} {n:>4}"
            for t in times:
                line += f" {min(t) * 1e3:8.3f}/{protocol.timing(t).median * 1e3:8.3f}" if t else f" {'-':>17}"
            for t in times[1:]:
                line += f" {min(times[0]) / min(t):10.2f}" if t else f" {'-':>10}"
            print(line, flush=True)
            ours_timing[kind, n] = protocol.timing(times[0])
    print("values alone / full decomposition, ours (min / median)")
    for values, full in VALUES_ALONE.items():
        print(f"{values:<7} " + "  ".join(
            f"n={n} {ours_timing[values, n].min / ours_timing[full, n].min:.2f} / "
            f"{ours_timing[values, n].median / ours_timing[full, n].median:.2f}" for n in SIZES))


if __name__ == "__main__":
    main()
