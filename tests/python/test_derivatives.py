"""Derivatives from Python: custom differentiation rules and their calls, the symbolic
derivative graphs of `TensorTraceGraph`, and `Program.jvp` / `Program.vjp` against
finite differences."""

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor

SHAPE = [3]
FOREIGN = "^a traced output belongs to a different graph; a tracer escaped from another trace$"


def staged_rule(scale, with_tangent=True, **keywords):
    """A rule "scaled" over x: f64[3] whose derivative is `scale` on purpose (the forward
    graph computes sin x, whose true derivative is cos x): backward scale * ct, tangent
    scale * tx."""
    forward = mx.TensorTraceGraph()
    x = forward.input("x", SHAPE)
    backward = mx.TensorTraceGraph()
    backward.input("res", SHAPE)
    dx = backward.input("ct", SHAPE) * scale
    tangent = tangent_out = None
    if with_tangent:
        tangent = mx.TensorTraceGraph()
        tangent.input("x", SHAPE)
        tangent_out = tangent.input("tx", SHAPE) * scale
    return mx.TensorTraceGraph._custom_rule(
        "scaled", forward, ["x"], 1, [x.sin(), x.cos()], backward, ["res"], ["ct"], [dx],
        tangent, ["tx"], [tangent_out] if with_tangent else [], False, **keywords)


def primal():
    """The staged primal graph of the rule's function: sin x."""
    graph = mx.TensorTraceGraph()
    return graph, graph.input("x", SHAPE).sin()


def program_calling(rule):
    """f(x, w) = sum(w * custom(sin x)) as a traced program."""
    staged, out = primal()

    def f(x, w):
        (called,) = staged._custom_call(rule, ["x"], [x], [out])
        return (w * called).sum()

    return mx.Compiler().trace(f, [("x", SHAPE), ("w", SHAPE)])


X = np.array([0.3, -1.2, 2.0])
W = np.array([1.5, -0.5, 2.0])
RUN = {"x": tensor(X), "w": tensor(W)}


def test_programs_use_the_rule_not_the_true_derivative():
    program = program_calling(staged_rule(3.0))
    assert program.compile()(RUN).to_flat_list() == pytest.approx([float(np.sum(W * np.sin(X)))])
    gradients = program.vjp("ct")
    ct = {"ct": tensor(np.array(1.0))}
    # d/dx by the rule is 3 * w; the true one would be cos(x) * w.
    assert gradients["x"].compile()({**RUN, **ct}).to_flat_list() == pytest.approx(list(3.0 * W))
    assert gradients["w"].compile()({**RUN, **ct}).to_flat_list() == pytest.approx(list(np.sin(X)))
    assert program.jvp("x").compile()(RUN).to_flat_list() == pytest.approx([float(3.0 * W.sum())])


def test_reverse_only_rules_fail_in_forward_mode_only_with_an_active_operand():
    program = program_calling(staged_rule(3.0, with_tangent=False))
    graph_of = program.lower_text()
    assert "custom(" in graph_of
    # The tangent of w does not pass through the call.
    assert program.jvp("w").compile()(RUN).to_flat_list() == pytest.approx([float(np.sum(np.sin(X)))])
    with pytest.raises(ValueError, match="forward-mode differentiation .* of scaled is not supported"):
        program.jvp("x")


def finite_difference(function, arrays, name, step=1e-6):
    """Central differences of a scalar function of named arrays along each element."""
    out = np.zeros_like(arrays[name])
    for i in range(arrays[name].size):
        plus, minus = dict(arrays), dict(arrays)
        plus[name] = arrays[name].copy()
        minus[name] = arrays[name].copy()
        plus[name].flat[i] += step
        minus[name].flat[i] -= step
        out.flat[i] = (function(plus) - function(minus)) / (2 * step)
    return out


def test_program_vjp_and_jvp_against_finite_differences():
    def f(b, a):
        return ((a @ b).tanh() * a.sum() + b.exp().mean()).sum()

    program = mx.Compiler().trace(f, [("b", [3, 2]), ("a", [2, 3])])
    rng = np.random.default_rng(7)
    arrays = {"a": rng.uniform(-1, 1, (2, 3)), "b": rng.uniform(-1, 1, (3, 2))}
    run = {name: tensor(value) for name, value in arrays.items()}
    executable = program.compile()

    def value(values):
        return executable({name: tensor(v) for name, v in values.items()}).to_flat_list()[0]

    gradients = program.vjp("seed")
    assert list(gradients) == ["a", "b"]
    for name in ("a", "b"):
        reference = finite_difference(value, arrays, name)
        got = gradients[name].compile()({**run, "seed": tensor(np.array(1.0))}).to_flat_list()
        assert got == pytest.approx(list(reference.ravel()), rel=1e-6, abs=1e-8)
        # The tangent along all-ones of one input is the sum of its gradient.
        assert program.jvp(name).compile()(run).to_flat_list() == pytest.approx([float(reference.sum())], rel=1e-6)
        assert gradients[name].output_shape == list(arrays[name].shape)


def test_vjp_keys_are_in_byte_order():
    program = mx.Compiler().trace(lambda b, a, B: (a * b * B).sum(), [("b", [1]), ("a", [1]), ("B", [1])])
    assert list(program.vjp("ct")) == ["B", "a", "b"]


def test_custom_rule_construction_checks_and_preferences():
    rule = staged_rule(2.0)
    assert repr(rule) == "CustomRule(scaled)"
    # An implementation detail: not in the module, and not made from Python.
    assert not hasattr(mx, "CustomRule") and type(rule).__name__ == "CustomRule"
    with pytest.raises(TypeError):
        type(rule)()
    graph = mx.TensorTraceGraph()
    x = graph.input("x", SHAPE)
    staged, out = primal()
    reverse_only = staged_rule(2.0, with_tangent=False)
    graph._begin_trace()
    try:
        staged._custom_call(reverse_only, ["x"], [x], [out])
    finally:
        graph._end_trace()
    assert graph._prefers_reverse_mode is True
    assert graph._has_reverse_only_custom_rule is True

    for rule, prefers in ((staged_rule(2.0, prefer_reverse=True), True),
                          (staged_rule(2.0, with_tangent=False, prefer_reverse=False), False),
                          (staged_rule(2.0), False)):
        target = mx.TensorTraceGraph()
        y = target.input("x", SHAPE)
        target._begin_trace()
        try:
            staged._custom_call(rule, ["x"], [y], [out])
        finally:
            target._end_trace()
        assert target._prefers_reverse_mode is prefers

    # The rule's own check fails as ValueError; so does a call that does not match it.
    forward = mx.TensorTraceGraph()
    fx = forward.input("x", SHAPE)
    backward = mx.TensorTraceGraph()
    ct = backward.input("ct", SHAPE)
    with pytest.raises(ValueError, match="^custom rule r has no outputs$"):
        mx.TensorTraceGraph._custom_rule("r", forward, ["x"], 0, [fx], backward, [], [], [ct], None, [], [], False)
    with pytest.raises(ValueError, match=r'^custom rule backward cotangent input "ct" is f64\[3\], expected f64\[\]$'):
        mx.TensorTraceGraph._custom_rule("r", forward, ["x"], 1, [fx.sum()], backward, [], ["ct"], [None], None,
                                         [], [], False)
    with pytest.raises(ValueError, match=FOREIGN):
        mx.TensorTraceGraph._custom_rule("r", forward, ["x"], 1, [ct], backward, [], ["ct"], [None], None,
                                         [], [], False)
    with pytest.raises(TypeError, match="output_names"):
        staged_rule(2.0, output_names="ab")
    # A primal graph over f64[2] spliced fine, then refused by the rule over f64[3].
    short = mx.TensorTraceGraph()
    short_out = short.input("x", [2]).sin()
    z = mx.TensorTraceGraph().input("z", [2])
    with pytest.raises(ValueError, match=r"^custom rule scaled operand 0 is f64\[2\], expected f64\[3\]$"):
        short._custom_call(staged_rule(2.0), ["x"], [z], [short_out])


def test_custom_call_takes_only_tracers_and_tensors():
    staged, out = primal()
    target = mx.TensorTraceGraph()
    target._begin_trace()
    try:
        with pytest.raises(TypeError, match="^a custom rule operand must be a TraceTensor or a Tensor, got float$"):
            staged._custom_call(staged_rule(1.0), ["x"], [1.5], [out])
        with pytest.raises(TypeError, match="argument 'rule'"):
            staged._custom_call(object(), ["x"], [tensor(X)], [out])
        # An eager tensor alone is a constant operand of the innermost trace.
        (called,) = staged._custom_call(staged_rule(1.0), ["x"], [tensor(X)], [out])
    finally:
        target._end_trace()
    assert called.shape == SHAPE and target._node_count == called.node_id + 1


def test_symbolic_vjp_and_jvp_of_a_trace_graph():
    graph = mx.TensorTraceGraph()
    b = graph.input("b", [2])
    a = graph.input("a", [2])
    unused = b.exp()
    y = a * b
    z = (a + b).sum()
    new, kept, gradients = graph._symbolic_vjp([y, z], ["ct", None], [unused, y])
    assert isinstance(new, mx.TensorTraceGraph) and list(gradients) == ["a", "b"]
    run = {"a": tensor(np.array([1.0, 2.0])), "b": tensor(np.array([3.0, 5.0])), "ct": tensor(np.array([1.0, -1.0]))}
    results = new._as_program([gradients["a"], gradients["b"], kept[0]]).compile()(run)
    # d/da = ct * b + 1, d/db = ct * a + 1; the unused exp is kept (nothing is pruned).
    assert [r.to_flat_list() for r in results] == [[4.0, -4.0], [2.0, -1.0], list(np.exp([3.0, 5.0]))]

    new, values, tangents = graph._symbolic_jvp([y, z], {"a": "ta"})
    results = new._as_program(values + tangents).compile()({**run, "ta": tensor(np.array([1.0, 10.0]))})
    assert [r.to_flat_list() for r in results] == [[3.0, 10.0], [11.0], [3.0, 50.0], [11.0]]

    with pytest.raises(ValueError, match="^2 differentiated outputs with 1 cotangent names$"):
        graph._symbolic_vjp([y, z], [None], [])
    with pytest.raises(ValueError, match="^symbolic VJP requires at least one output$"):
        graph._symbolic_vjp([], [], [])
    with pytest.raises(ValueError, match="^symbolic JVP requires at least one tangent input$"):
        graph._symbolic_jvp([y], {})
    with pytest.raises(ValueError, match=FOREIGN):
        graph._symbolic_vjp([y], [None], [mx.TensorTraceGraph().input("q", [])])


def test_signatures():
    assert mx.TensorTraceGraph._custom_rule.__text_signature__ == (
        "(name, forward, operand_names, output_count, forward_outputs, backward, residual_names, "
        "cotangent_names, backward_outputs, tangent, tangent_names, tangent_outputs, rematerialize, *, "
        "output_names=..., prefer_reverse=None, refusal=None, chain=0)")
    # The last four parameters take no position.
    with pytest.raises(TypeError, match="takes at most 13 arguments"):
        mx.TensorTraceGraph._custom_rule(*range(14))


@pytest.mark.parametrize("kind, finite", [("eigh_vectors", False), ("svd_u", True), ("svd_vh", True)])
def test_derivatives_at_a_repeated_eigenvalue_or_singular_value(kind, finite):
    # The eigenvector rules divide by the gap between eigenvalues with no guard, so a
    # repeated eigenvalue gives infinities and NaN; the SVD rules take a zero gap's term as 0.
    program = mx.Compiler().trace(lambda a: (a._linalg(kind) * (a * 0.5 + 1.0)).sum(), [("a", [3, 3])])
    run = {"a": tensor(np.diag([2.0, 2.0, 1.0]))}
    gradient = program.vjp("seed")["a"].compile()({**run, "seed": tensor(np.array(1.0))}).to_flat_list()
    tangent = program.jvp("a").compile()(run).to_flat_list()
    assert np.isfinite(gradient).all() == finite
    assert np.isfinite(tangent).all() == finite
