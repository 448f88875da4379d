"""Forward and reverse mode through conditionals, counted loops and scans agree: for every
program of the tangent table without a while loop (which has no reverse mode), the
tangent J u from `_symbolic_jvp` and the gradient J^T v from `_symbolic_vjp` satisfy
<v, J u> = <J^T v, u>."""

import numpy as np
import pytest

from test_region_tangents import PROGRAMS, directions, moved, run, traced

ADJOINT = [p for p in PROGRAMS if "while" not in p[0]]


@pytest.mark.parametrize("name, function, inputs", ADJOINT, ids=[p[0] for p in ADJOINT])
def test_tangents_and_gradients_are_adjoint(name, function, inputs):
    graph, out = traced(function, inputs)
    at = moved(inputs, 0.0)
    (value,) = run(graph, [out], at)
    v = np.linspace(-1.0, 1.5, value.size)

    forward, _, (tangent,) = graph._symbolic_jvp([out], {n: "d" + n for n in inputs})
    (ju,) = run(forward, [tangent], {**at, **directions(inputs, "d")})

    reverse, _, gradients = graph._symbolic_vjp([out], ["ct"], [])
    names = sorted(gradients)
    got = run(reverse, [gradients[n] for n in names], {**at, "ct": v.reshape(list(out.shape))})
    jtv_u = sum(float(np.dot(g, np.ravel(inputs[n][1]))) for n, g in zip(names, got))

    assert float(np.dot(v, ju)) == pytest.approx(jtv_u, rel=1e-12, abs=1e-14)
