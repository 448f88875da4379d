"""One step of the CPU trainer (`morvex.optim.Trainer(..., device="cpu")`), Adam against SGD.

Measures, in one process run, float64, time per `trainer.step()`: the loss
sum((w - x) * (w - x)) of one parameter w and one data tensor x of 2^20 elements, trained
by Adam and by plain SGD. Both steps compute the same value and gradient; Adam's update
reads and writes two moments more than SGD's, so the ratio Adam / SGD shows what its
update adds. Goal: the Adam step within 2 times the SGD step.

Protocol (bench_protocol.py): pinned to one core, one thread for every library, the
collector off while timing, a warm-up step, then the minimum and median of seven runs
(each the mean over a batch of steps of about 0.2 s, Adam's and SGD's batches taking
turns). Before anything is timed, the first steps of both trainers are checked bit for bit
against the updates written out in NumPy. Needs NumPy (skips cleanly without it). Run with
`python3 -P bench/cpu_trainer_step_bench.py` from the repository root after installing the
package.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("cpu_trainer_step_bench: NumPy is not installed; skipped")
    sys.exit(0)

import morvex  # noqa: E402
from morvex.optim import Trainer  # noqa: E402

COUNT = 2**20
RATE, BETA1, BETA2, EPSILON = 1e-3, 0.9, 0.999, 1e-8


def loss(p, d):
    r = p["w"] - d["x"]
    return (r * r).sum()


def trainers(w, x):
    parameters, data = {"w": morvex.array(w)}, {"x": morvex.array(x)}
    return {optimizer: Trainer(loss, dict(parameters), dict(data), optimizer=optimizer, learning_rate=RATE)
            for optimizer in ("adam", "sgd")}


def check(w, x):
    """Two steps of each trainer against the updates written out in NumPy."""
    fresh = trainers(w, x)
    p_sgd, p_adam = w.copy(), w.copy()
    m, v = np.zeros(COUNT), np.zeros(COUNT)
    for t in (1, 2):
        for trainer in fresh.values():
            trainer.step()
        r = p_sgd - x
        p_sgd = p_sgd - (r + r) * RATE
        r = p_adam - x
        g = r + r
        m = m * BETA1 + g * (1.0 - BETA1)
        v = v * BETA2 + (g * g) * (1.0 - BETA2)
        delta = (m / (1.0 - BETA1**t)) / (np.sqrt(v / (1.0 - BETA2**t)) + EPSILON)
        p_adam = p_adam - delta * RATE
    for name, want in (("sgd", p_sgd), ("adam", p_adam)):
        got = np.asarray(fresh[name].parameters()["w"])
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), name


def main():
    core = protocol.pin_to_one_core()
    print(f"cpu_trainer_step_bench: pinned to core {core}, {protocol.load_note()}; ms per step, min / median")
    rng = np.random.default_rng(0)
    w, x = rng.standard_normal(COUNT), rng.standard_normal(COUNT)
    check(w, x)
    steps = trainers(w, x)
    timed = protocol.interleaved_per_call({name: trainer.step for name, trainer in steps.items()},
                                          run_seconds=0.2)
    adam, sgd = timed["adam"].scaled(1e3), timed["sgd"].scaled(1e3)
    print(f"CPU trainer step, 2^20 float64   Adam {adam.min:7.2f} / {adam.median:7.2f}   "
          f"SGD {sgd.min:7.2f} / {sgd.median:7.2f}   Adam / SGD {protocol.ratio_text(adam, sgd)}")
    print("goal: the Adam step within 2 times the SGD step")


if __name__ == "__main__":
    main()
