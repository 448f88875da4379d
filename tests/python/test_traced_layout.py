"""Traced shape and layout operations, subscripts, concatenation and stacking from
Python: the nodes they record (golden listings), values of compiled programs against
NumPy, the failures of each, lifting between nested traces, and empty slices, which build
and fail at evaluation."""

import numpy as np
import pytest

from morvex import _morvex as mx

from test_traced_ops import BOOL_ONLY, assert_matches, listing, run_program

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_


def slice_line(n, operand, axis, start, length, shape):
    return f"%{n} = slice(%{operand}, axis={axis}, start={start}, length={length}) : tensor<{shape}xf64>"


# (name, traced function, input declarations, listing after the inputs)
LISTINGS = [
    ("reshape -1", lambda x: x.reshape(-1), [("x", [2, 3])], "%1 = reshape(%0) : tensor<6xf64>"),
    ("reshape sequence", lambda x: x.reshape([3, 1, 2]), [("x", [2, 3])], "%1 = reshape(%0) : tensor<3x1x2xf64>"),
    ("transpose", lambda x: x.transpose(), [("x", [2, 3])], "%1 = transpose(%0, axes=[1, 0]) : tensor<3x2xf64>"),
    ("T", lambda x: x.T, [("x", [2, 3, 4])], "%1 = transpose(%0, axes=[2, 1, 0]) : tensor<4x3x2xf64>"),
    ("transpose axes", lambda x: x.transpose((0, -1, 1)), [("x", [2, 3, 4])],
     "%1 = transpose(%0, axes=[0, 2, 1]) : tensor<2x4x3xf64>"),
    ("broadcast_to", lambda x: x.broadcast_to([2, 3]), [("x", [3])], "%1 = broadcast(%0) : tensor<2x3xf64>"),
    ("slice", lambda x: x.slice(-1, 1, 3), [("x", [4, 5])], slice_line(1, 0, 1, 1, 2, "4x2")),
    ("whole-axis slice", lambda x: x.slice(0, 0, 4), [("x", [4, 5])], slice_line(1, 0, 0, 0, 4, "4x5")),
    ("tril", lambda x: x.tril(), [("x", [3, 3])], "%1 = tril(%0) : tensor<3x3xf64>"),
    ("triu", lambda x: x.triu(), [("x", [2, 3, 4])], "%1 = triu(%0) : tensor<2x3x4xf64>"),
    # subscripts: a Slice per consumed axis, a Reshape per integer, a Gather per strided slice
    ("integer", lambda x: x[1], [("x", [3, 4])],
     slice_line(1, 0, 0, 1, 1, "1x4") + "\n%2 = reshape(%1) : tensor<4xf64>"),
    ("step 2", lambda x: x[:, ::2], [("x", [3, 5])],
     slice_line(1, 0, 0, 0, 3, "3x5") + "\n" + slice_line(2, 1, 1, 0, 5, "3x5")
     + "\n%3 = gather(%2, axis=1, indices=[0, 2, 4]) : tensor<3x3xf64>"),
    ("step -1", lambda x: x[::-1], [("x", [4])],
     slice_line(1, 0, 0, 0, 4, "4") + "\n%2 = gather(%1, axis=0, indices=[3, 2, 1, 0]) : tensor<4xf64>"),
    # a stepped index list shows its first eight positions, then its length
    ("step -3, ten taken", lambda x: x[::-3], [("x", [30])],
     slice_line(1, 0, 0, 2, 28, "28")
     + "\n%2 = gather(%1, axis=0, indices=[27, 24, 21, 18, 15, 12, 9, 6, ...] (10 total)) : tensor<10xf64>"),
    ("step 4, eight taken", lambda x: x[1::4], [("x", [30])],
     slice_line(1, 0, 0, 1, 29, "29")
     + "\n%2 = gather(%1, axis=0, indices=[0, 4, 8, 12, 16, 20, 24, 28]) : tensor<8xf64>"),
    ("None", lambda x: x[None], [("x", [3])], "%1 = reshape(%0) : tensor<1x3xf64>"),
    ("Ellipsis", lambda x: x[...], [("x", [2, 3])],
     slice_line(1, 0, 0, 0, 2, "2x3") + "\n" + slice_line(2, 1, 1, 0, 3, "2x3")),
    ("integer then range", lambda x: x[-1, 1:3], [("x", [3, 4])],
     slice_line(1, 0, 0, 2, 1, "1x4") + "\n%2 = reshape(%1) : tensor<4xf64>\n" + slice_line(3, 2, 0, 1, 2, "2")),
    ("range, None, negative step", lambda x: x[1:, None, ::-2], [("x", [3, 4])],
     slice_line(1, 0, 0, 1, 2, "2x4") + "\n" + slice_line(2, 1, 1, 1, 3, "2x3")
     + "\n%3 = gather(%2, axis=1, indices=[2, 0]) : tensor<2x2xf64>\n%4 = reshape(%3) : tensor<2x1x2xf64>"),
    ("Ellipsis then integer", lambda x: x[..., 2], [("x", [2, 3])],
     slice_line(1, 0, 0, 0, 2, "2x3") + "\n" + slice_line(2, 1, 1, 2, 1, "2x1") + "\n%3 = reshape(%2) : tensor<2xf64>"),
    # concatenation and stacking
    ("concat", lambda x, y: mx.concat([x, y, x], 1), [("x", [2, 3]), ("y", [2, 1])],
     "%2 = concat(%0, %1, %0) axis=1 : tensor<2x7xf64>"),
    ("stack", lambda x, y: mx.stack([x, y]), [("x", [3]), ("y", [3])],
     "%2 = reshape(%0) : tensor<1x3xf64>\n%3 = reshape(%1) : tensor<1x3xf64>\n%4 = concat(%2, %3) axis=0 : tensor<2x3xf64>"),
    ("stack last", lambda x, y: mx.stack([x, y], axis=-1), [("x", [3]), ("y", [3])],
     "%2 = reshape(%0) : tensor<3x1xf64>\n%3 = reshape(%1) : tensor<3x1xf64>\n%4 = concat(%2, %3) axis=1 : tensor<3x2xf64>"),
    ("stack scalars", lambda x, y: mx.stack([x, y, x]), [("x", []), ("y", [])],
     "%2 = reshape(%0) : tensor<1xf64>\n%3 = reshape(%1) : tensor<1xf64>\n%4 = reshape(%0) : tensor<1xf64>\n"
     "%5 = concat(%2, %3, %4) axis=0 : tensor<3xf64>"),
]


@pytest.mark.parametrize("name, function, specs, nodes", LISTINGS, ids=[c[0] for c in LISTINGS])
def test_listings(name, function, specs, nodes):
    assert listing(function, *specs) == nodes


def test_a_key_that_selects_nothing_records_nothing():
    g = mx.TensorTraceGraph()
    x, s = g.input("x", [2, 3]), g.input("s", [])
    for tracer, key in [(x, ()), (s, ...), (s, ())]:
        before = g._node_count
        result = tracer[key]
        assert result is not tracer and result.node_id == tracer.node_id and g._node_count == before


# ---- values of compiled programs ------------------------------------------------------------------


def sample(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.uniform(size=shape) < 0.5
    return rng.uniform(-4, 4, size=shape).astype(dtype)


# (name, traced function, NumPy function, operand shapes); each runs in float32, float64
# and bool, and must match bit for bit.
VALUES = [
    ("reshape", lambda x: x.reshape(3, -1), lambda x: x.reshape(3, -1), [[2, 3, 2]]),
    ("transpose", lambda x: x.transpose((2, 0, 1)), lambda x: x.transpose(2, 0, 1), [[2, 3, 4]]),
    ("T", lambda x: x.T, lambda x: x.T, [[2, 3, 4]]),
    ("broadcast_to", lambda x: x.broadcast_to([4, 2, 5, 3]), lambda x: np.broadcast_to(x, [4, 2, 5, 3]),
     [[2, 1, 3]]),
    ("slice", lambda x: x.slice(1, 1, 3), lambda x: x[:, 1:3], [[3, 4]]),
    ("concat", lambda x, y: mx.concat([x, y], 1), lambda x, y: np.concatenate([x, y], 1), [[2, 3], [2, 2]]),
    ("stack", lambda x, y: mx.stack([x, y, x], -1), lambda x, y: np.stack([x, y, x], -1), [[2, 3], [2, 3]]),
    *[
        (f"x[{key}]", lambda x, k=key: eval(f"x[{k}]"), lambda x, k=key: eval(f"x[{k}]"), [[3, 4, 5]])
        for key in ["1", "-1, ::2", "::-1, None, 1:", "..., ::-3", "None, ..., None", "1:2, :, 0", ":, 3:0:-2",
                    "-2:, ..., 4", "2, 3, 4", "::2, ::-1, 1::2"]
    ],
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.bool_])
@pytest.mark.parametrize("name, function, reference, shapes", VALUES, ids=[v[0] for v in VALUES])
def test_values_against_numpy(name, function, reference, shapes, dtype):
    arrays = [sample(shape, dtype, seed) for seed, shape in enumerate(shapes)]
    assert_matches(run_program(function, arrays), np.array(reference(*arrays), order="C"), None)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name, function, reference", [("tril", lambda x: x.tril(), np.tril),
                                                       ("triu", lambda x: x.triu(), np.triu)])
def test_triangles_against_numpy(name, function, reference, dtype):
    for shape in [[3, 3], [2, 3, 4], [4, 2]]:
        x = sample(shape, dtype, 1)
        assert_matches(run_program(function, [x]), reference(x), None)


# ---- failures -------------------------------------------------------------------------------------


@pytest.fixture
def g():
    """A graph with float64 x [4, 5], v [3], s [] and bool b [3, 3]."""
    graph = mx.TensorTraceGraph()
    graph.input("x", [4, 5])
    graph.input("v", [3])
    graph.input("s", [])
    graph.input("b", [3, 3], BOOL)
    return graph


FAILURES = [
    ("x.reshape(2, -1, -1)", ValueError, "reshape can only infer one dimension (-1)"),
    ("x.reshape()", TypeError, "reshape expects ints or a single sequence of ints"),
    ("x.reshape('a')", TypeError, "reshape expects ints or a single sequence of ints"),
    ("x.reshape(2, 2.5)", TypeError, "reshape expects ints or a single sequence of ints"),
    ("x.reshape(-2, 10)", ValueError, "negative reshape extent -2"),
    ("x.reshape(3, -1)", ValueError, "cannot reshape an array of size 20 into shape [3, -1]"),
    ("x.reshape(2, 11)", ValueError, "cannot reshape tensor shape [4, 5] to [2, 11]"),
    ("x.reshape(shape=20)", TypeError, "reshape() got an unexpected keyword argument 'shape'"),
    ("x.transpose((0, 0))", ValueError, "transpose axes [0, 0] are not a permutation of 0..2"),
    ("x.transpose((0,))", ValueError, "transpose axes must have length 2, got 1"),
    ("x.transpose((0, 2))", ValueError, "axis 2 is out of bounds for rank 2"),
    ("x.transpose('ab')", TypeError, "transpose() argument 'axes': expected a sequence, got str"),
    ("x.broadcast_to([2])", ValueError, "cannot broadcast tensor shapes [4, 5] and [2]"),
    ("v.broadcast_to([3, 1])", ValueError, "cannot broadcast tensor shape [3] to [3, 1]"),
    ("v.broadcast_to([-1])", OverflowError, "broadcast_to() argument 'shape[0]': expected a non-negative integer"),
    ("x.slice(-1, 3, 2)", ValueError, "slice stop 2 must be greater than or equal to start 3"),
    ("x.slice(2, 0, 1)", ValueError, "axis 2 is out of bounds for rank 2"),
    ("x.slice(0, 2, 9)", ValueError, "invalid slice [2..9) on axis 0 for shape [4, 5]"),
    ("x.slice(0, -1, 2)", OverflowError, "slice() argument 'start': expected a non-negative integer"),
    ("v.tril()", ValueError, "triangular projection requires at least rank two, got [3]"),
    ("b.triu()", ValueError, BOOL_ONLY.format("triangular")),
    ("x[1:1]", ValueError, "Tensor indexing currently rejects empty slices"),
    ("x[3:1]", ValueError, "Tensor indexing currently rejects empty slices"),
    ("x[0, 0, 0]", IndexError, "too many indices for tensor of rank 2: got 3"),
    ("x[..., 0, ...]", IndexError, "an index can only have a single ellipsis ('...')"),
    ("v[5]", IndexError, "index 5 is out of bounds for axis 0 with extent 3"),
    ("x[:, -6]", IndexError, "index -6 is out of bounds for axis 1 with extent 5"),
    ("s[0]", IndexError, "too many indices for tensor of rank 0: got 1"),
    ("x['a']", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
    ("x[[0, 1]]", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
    ("x[1.0]", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
    ("x[::0]", ValueError, "slice step cannot be zero"),
    ("mx.concat([x, v], 0)", ValueError, "cannot concatenate shapes [4, 5] and [3] along axis 0"),
    ("mx.concat([x, x.T], 0)", ValueError, "cannot concatenate shapes [4, 5] and [5, 4] along axis 0"),
    ("mx.concat([x, x], 2)", ValueError, "axis 2 is out of bounds for rank 2"),
    ("mx.concat([x, x.astype(mx.float32)], 0)", ValueError,
     "concat operands have mismatched dtypes f64 and f32; convert one of them explicitly with astype"),
    ("mx.stack([x, x.T])", ValueError, "stack requires TraceTensor values with identical shapes"),
    ("mx.stack([v, v], 2)", ValueError, "axis 2 is out of bounds for rank 2"),
    ("mx.stack([v, v], -3)", ValueError, "axis -3 is out of bounds for rank 2"),
]


@pytest.mark.parametrize("expression, error_class, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures(g, expression, error_class, message):
    names = {name: g.input(name) for name in ("x", "v", "s", "b")}
    with pytest.raises(error_class) as raised:
        eval(expression, {"mx": mx}, names)
    assert type(raised.value) is error_class
    assert str(raised.value) == message


def test_refused_keys_and_arguments_record_nothing(g):
    x, b = g.input("x"), g.input("b")
    before = g._node_count
    for call in [lambda: x[1:1], lambda: x[0, 0, 0], lambda: x["a"], lambda: x.reshape(3, -1),
                 lambda: x.transpose((0, 0)), lambda: x.slice(0, 3, 2), lambda: b.tril(), lambda: x.slice(2, 0, 1)]:
        with pytest.raises((ValueError, TypeError, IndexError)):
            call()
    assert g._node_count == before
    # A subscript keeps the nodes of the steps before a failing one: here none fails after
    # parsing, so a successful key records exactly its steps.
    x[1, ::-1]
    assert g._node_count == before + 4


def test_bool_tracers_move_without_refusal(g):
    b = g.input("b")
    for result, shape in [(b.reshape(9), [9]), (b.T, [3, 3]), (b.slice(0, 1, 2), [1, 3]), (b[::-1, 0], [3]),
                          (mx.concat([b, b], 1), [3, 6]), (mx.stack([b, b]), [2, 3, 3]),
                          (b.broadcast_to([2, 3, 3]), [2, 3, 3])]:
        assert (result.dtype, result.shape) == (BOOL, shape)


# ---- lifting ---------------------------------------------------------------------------------------


def test_stacking_with_an_enclosing_trace_reshapes_in_the_operands_own_graph():
    outer, inner = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    x = outer.input("x", [3])
    outer._begin_trace()
    inner._begin_trace()
    try:
        y = inner.input("y", [3])
        outer_before = outer._node_count
        stacked = mx.stack([x, y])
        concatenated = mx.concat([y, x], 0)
    finally:
        captures = inner._end_trace()
        outer._end_trace()
    assert outer._node_count == outer_before + 1  # the unit-axis reshape of x
    assert [name for name, _ in captures] == ["__morvex_capture/0", "__morvex_capture/1"]
    assert (stacked.shape, concatenated.shape) == ([2, 3], [6])
    lines = inner._as_program([stacked, concatenated]).lower_text().split("\n")
    assert lines[:7] == [
        "%0 = input[name=y] : tensor<3xf64>",
        "%1 = reshape(%0) : tensor<1x3xf64>",
        "%2 = input[name=__morvex_capture/0] : tensor<1x3xf64>",
        "%3 = concat(%2, %1) axis=0 : tensor<2x3xf64>",
        "%4 = input[name=__morvex_capture/1] : tensor<3xf64>",
        "%5 = concat(%0, %4) axis=0 : tensor<6xf64>",
        "outputs: [[2, 3], [6]]",
    ]


# ---- empty slices ----------------------------------------------------------------------------------


@pytest.mark.parametrize("function", [
    lambda x: x.slice(0, 2, 2),
    lambda x: x.slice(1, 4, 4) * 2.0 + x.sum(),
    lambda x: mx.concat([x.slice(0, 0, 0), x], 0),
    lambda x: x.slice(0, 1, 1).sum(0),
])
def test_an_empty_slice_builds_and_fails_at_evaluation(function):
    program = mx.Compiler().trace(function, [("x", [3, 4])])
    assert "length=0" in program.lower_text()
    executable = program.compile()
    with pytest.raises(ValueError) as raised:
        executable({"x": mx.Tensor([3, 4], list(range(12)))})
    assert str(raised.value) == "tensor extents must be greater than zero"
