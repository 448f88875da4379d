"""Programs compiled for "cuda" and run on a real GPU, against the same programs on the CPU:
the whole-plan element-wise kernel and the dense tanh layer, at the default precision and
at precision "float64"; every other program needs the device interpreter, which this build
does not have. Skipped where no CUDA device can be used."""

import numpy as np
import pytest

from morvex import _morvex as mx

INTERPRETER = "CUDA device interpreter is not available yet"


@pytest.fixture(scope="module", autouse=True)
def device():
    try:
        mx.Compiler().trace(lambda x: x * 2.0, [("x", [1])]).compile("cuda")
    except ValueError as error:
        pytest.skip(f"no CUDA device can be used here: {error}")


def tensor(array, dtype):
    array = np.asarray(array, dtype=np.float64)
    return mx.Tensor(list(array.shape), array.ravel().tolist(), dtype)


def flat(t):
    return np.array(t.to_flat_list(), dtype=np.float64)


# (name, function, input shapes); values are multiples of 1/4, so only the device's math
# functions round differently from the CPU.
PROGRAMS = [
    ("broadcast chain", lambda x, y: (x * y + 0.5).tanh() - y, [[5, 513], [513]]),
    ("comparison", lambda x, y: mx.where(x < y, x * 2.0, y), [[2, 1, 3], [4, 1]]),
    ("dense tanh layer", lambda x, w, b: (x @ w + b).tanh(), [[33, 17], [17, 5], [1, 5]]),
    ("bias first", lambda x, w, b: (b + x @ w).tanh(), [[3, 40], [40, 2], [1, 2]]),
]


@pytest.mark.parametrize("name, function, shapes", PROGRAMS, ids=[p[0] for p in PROGRAMS])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_fast_roads_agree_with_the_cpu(name, function, shapes, dtype):
    rng = np.random.default_rng(48)
    precision, element = (None, mx.float32) if dtype == "float32" else ("float64", mx.float64)
    graph = mx.TensorTraceGraph()
    names = [f"a{i}" for i in range(len(shapes))]
    tracers = [graph.input(n, s, element) for n, s in zip(names, shapes)]
    outputs = [function(*tracers)]
    on_device = graph._compile(outputs, names, "cuda", 0, precision)
    on_cpu = graph._compile(outputs, names, "cpu", 0, precision)
    values = [tensor(rng.integers(-16, 17, size=s) / 4.0, element) for s in shapes]
    expected = flat(on_cpu(values)[0])
    tolerance = 1e-6 if dtype == "float32" else 1e-13
    for _ in range(2):  # the second run over the buffers the first handed back
        assert np.allclose(flat(on_device(values)[0]), expected, rtol=tolerance, atol=tolerance)


def test_other_programs_need_the_device_interpreter():
    executable = mx.Compiler().trace(lambda x: (x * x).sum(), [("x", [300])]).compile("cuda")
    with pytest.raises(ValueError) as raised:
        executable({"x": tensor(np.ones(300), mx.float64)})
    assert str(raised.value) == INTERPRETER
