"""The elementary functions with vector kernels give the C library's bits on every evaluator.

exp, log, expm1, log1p, tanh, sinh, cosh and arctanh of arrays long enough to fill many
vectors, with special values and branch boundaries mixed in: eager, traced and compiled
(a fused region), and inside a counted loop's body, each against Python's `math`
functions element by element (the C library), float32 as the float64 function of the
widened value rounded once.
"""

import math

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor, values
from test_traced_ops import run_program

FUNCTIONS = {
    "exp": math.exp,
    "log": math.log,
    "expm1": math.expm1,
    "log1p": math.log1p,
    "tanh": math.tanh,
    "sinh": math.sinh,
    "cosh": math.cosh,
    "arctanh": math.atanh,
}
SPECIALS = [0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, 0.5, 22.0, -22.0, 1e-300, -5e-324, 710.0, -746.0, 1e300,
            2.0**-54, 0.3465735902799726, 1.0397207708399179, -0.2929, 0.41422]


def library(name, array):
    """The C library function of each element (NaN where it raises), rounded to the dtype."""
    function = FUNCTIONS[name]
    out = []
    for x in array.astype(np.float64).ravel():
        try:
            out.append(function(float(x)))
        except (ValueError, OverflowError):
            out.append(None)
    return out


def expect_library_bits(name, got, array):
    """Equal bits where the library gives a number; NaN or an infinity where Python's math
    raises instead of returning the library's value."""
    got = np.asarray(got)
    assert got.dtype == array.dtype and got.shape == array.shape
    for g, want, x in zip(got.ravel(), library(name, array), array.ravel()):
        if want is None:
            assert np.isnan(g) or np.isinf(g), (name, x, g)
            continue
        with np.errstate(over="ignore"):  # beyond the float32 range: an infinity
            expected = np.array([want], dtype=np.float64).astype(array.dtype)
        if np.isnan(expected[0]):
            assert np.isnan(g), (name, x, g)
        else:
            assert np.array([g], dtype=array.dtype).tobytes() == expected.tobytes(), (name, x, g, expected)


def arguments(dtype, seed):
    rng = np.random.default_rng(seed)
    mixed = np.concatenate([rng.uniform(-3.0, 3.0, 700), rng.uniform(-30.0, 30.0, 200), np.array(SPECIALS)])
    rng.shuffle(mixed)
    with np.errstate(over="ignore"):
        return mixed.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_eager_and_compiled_functions_have_the_library_bits(name, dtype):
    array = arguments(dtype, 11)
    expect_library_bits(name, getattr(mx.Tensor._from_buffer(array), name)(), array)
    expect_library_bits(name, run_program(lambda x: getattr(x, name)(), [array]), array)
    # In a fused region with other operations around it: (f(x) - 0) * 1 keeps f's bits.
    expect_library_bits(name, run_program(lambda x: (getattr(x, name)() - 0.0) * 1.0, [array]), array)


@pytest.mark.parametrize("name", ["tanh", "exp", "log1p"])
def test_loop_bodies_have_the_library_bits(name):
    """A counted loop whose body applies the function once per step, against Python."""
    start = np.random.default_rng(5).uniform(0.1, 0.9, 64)
    steps = 25

    def body(i, c):
        return getattr(c, name)() * 0.25 - 0.1

    graph = mx.TensorTraceGraph()
    x = graph.input("x", [64])
    out = mx.tensor_fori_loop_region(0, steps, body, x, [])
    (result,) = graph._as_program([out]).compile()({"x": tensor(start)})
    got = values(result)
    want = start.copy()
    for _ in range(steps):
        want = np.array([FUNCTIONS[name](float(v)) * 0.25 - 0.1 for v in want])
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))
