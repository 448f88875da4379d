"""Functions with their own differentiation rules: `custom_vjp`, `custom_jvp` and
`checkpoint`, through grad, jvp, jacobian, hessian, vmap and jit, with their refusals."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import morvex as mx

from test_transforms import arr, npv, same_bits

X = np.array([0.3, -1.2, 2.0])


# ---- custom_vjp ------------------------------------------------------------------------------

def scaled_sine(scale):
    """sin x whose reverse-mode rule is `scale` times the true one, so its use shows."""
    @mx.custom_vjp
    def f(x):
        return x.sin()

    f.defvjp(lambda x: (f(x), {"cos": x.cos()}), lambda res, g: (g * res["cos"] * scale,))
    return f


def test_custom_vjp_rule_serves_reverse_mode_and_the_function_its_value():
    f = scaled_sine(10.0)
    assert same_bits(f(arr(X)), arr(X).sin())  # an eager call runs the function
    loss = lambda x: (f(x) * x).sum()  # noqa: E731
    want = 10.0 * np.cos(X) * X + np.sin(X)
    np.testing.assert_allclose(npv(mx.grad(loss)(arr(X))), want, rtol=1e-15)
    assert same_bits(mx.jit(mx.grad(loss))(arr(X)), mx.grad(loss)(arr(X)))
    xs = np.stack([X, X * 2.0])
    per_example = mx.vmap(mx.grad(loss))(arr(xs))
    for i in range(2):
        assert same_bits(per_example[i], mx.grad(loss)(arr(xs[i])))
    # jacobian takes reverse mode for it; forward mode is refused with the extension's text.
    np.testing.assert_allclose(npv(mx.jacobian(f)(arr(X))), np.diag(10.0 * np.cos(X)), rtol=1e-15)
    with pytest.raises(ValueError, match="^forward-mode differentiation .* of f is not supported: it defines only a "
                                         "reverse-mode rule; use morvex.custom_jvp, or a reverse-mode transform$"):
        mx.jvp(f, (arr(X),), (arr(X),))


def test_custom_vjp_second_derivatives_differentiate_the_backward_rule():
    f = scaled_sine(1.0)
    hessian = mx.hessian(lambda x: f(x).sum())(arr(X))  # reverse over reverse
    np.testing.assert_allclose(npv(hessian), np.diag(-np.sin(X)), rtol=1e-15, atol=1e-16)


def test_custom_vjp_arguments_residuals_and_static_arguments():
    @mx.custom_vjp
    def blend(x, pair, weight, power):
        return (x ** power) * pair[0] + pair[1] * weight

    def fwd(x, pair, weight, power):
        return blend(x, pair, weight, power), (x, pair[0])

    def bwd(power, res, g):
        x, a = res
        # No cotangent for the second element of the pair; the number has none either.
        return (g * a * power * x ** (power - 1), (g * x ** power, None), 0.0)

    blend = mx.custom_vjp(blend.fun, nondiff_argnums=(3,))
    blend.defvjp(fwd, bwd)
    x, a, b = arr(X), arr([2.0, 3.0, 4.0]), arr([1.0, 1.0, 1.0])
    value = blend(x, (a, b), 0.5, 3)
    assert same_bits(value, x ** 3 * a + b * 0.5)
    gx, (ga, gb) = mx.grad(lambda x, pair: blend(x, pair, 0.5, 3).sum(), argnums=(0, 1))(x, (a, b))
    np.testing.assert_allclose(npv(gx), 3.0 * X ** 2 * npv(a), rtol=1e-15)
    np.testing.assert_allclose(npv(ga), X ** 3, rtol=1e-15)
    assert npv(gb).tolist() == [0.0, 0.0, 0.0]
    # Another static value is another rule.
    gx2 = mx.grad(lambda x: blend(x, (a, b), 0.5, 2).sum())(x)
    np.testing.assert_allclose(npv(gx2), 2.0 * X * npv(a), rtol=1e-15)


def test_custom_rule_static_floats_key_rules_by_their_bits():
    traces = []

    def times(c, x):
        traces.append(c)
        return x * float(c)

    times = mx.custom_vjp(times, nondiff_argnums=(0,))
    times.defvjp(lambda c, x: (x * float(c), None), lambda c, _, g: (g * float(c),))
    # (static value, rules traced so far): NumPy's floating scalars count by their bits too.
    calls = [(0.0, 1), (-0.0, 2), (0.0, 2), (float("nan"), 3), (np.float32(0.0), 4), (np.float32(-0.0), 5),
             (np.float32(0.0), 5), (np.float32("nan"), 6), (np.float32("nan"), 6), (np.float16(-0.0), 7),
             (np.float16(0.0), 8), (np.float16(-0.0), 8)]
    for c, count in calls:
        gradient = npv(mx.grad(lambda x: times(c, x).sum())(arr([1.0, 2.0])))
        assert gradient.tobytes() == np.full(2, float(c)).tobytes(), c
        assert len(traces) == count, c


def bad_vjp(fwd, bwd):
    @mx.custom_vjp
    def f(x, y):
        return x * y

    f.defvjp(fwd, bwd)
    return lambda: mx.grad(lambda x: f(x, x).sum())(arr(X))


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: mx.grad(lambda x: mx.custom_vjp(lambda x: x)(x).sum())(arr(X)), TypeError,
         "custom_vjp function <lambda> has no rule; define it with defvjp(fwd, bwd)"),
        (bad_vjp(lambda x, y: (x * y, None), lambda r, g: (g,)), TypeError,
         "custom_vjp bwd of f must return a tuple with one cotangent per differentiated argument (2), got 1 entries"),
        (bad_vjp(lambda x, y: (x * y, None), lambda r, g: g), TypeError,
         "custom_vjp bwd of f must return a tuple with one cotangent per differentiated argument (2), got a tensor "
         "of shape [3] and dtype float64"),
        (bad_vjp(lambda x, y: ((x * y, x), None), lambda r, g: (g, g)), ValueError,
         "custom_vjp fwd of f must return an output with the structure of the function's"),
        (bad_vjp(lambda x, y: x * y, lambda r, g: (g, g)), TypeError, "custom_vjp fwd must return a pair, got a "
         "TraceTensor"),
        (bad_vjp(lambda x, y: (x * y, None), lambda r, g: (g.sum(), g)), ValueError,
         "custom rule f returns a f64[] cotangent for operand 0, which is f64[3]"),
        (bad_vjp(lambda x, y: ((x * y).sum(), None), lambda r, g: (g, g)), ValueError,
         "custom_vjp forward rule of f returns shape [] float64 where f returns shape [3] float64"),
        (bad_vjp(lambda x, y: ((x * y).astype(mx.float32), None), lambda r, g: (g, g)), ValueError,
         "custom_vjp forward rule of f returns shape [3] float32 where f returns shape [3] float64"),
    ],
)
def test_custom_vjp_refusals(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class and str(raised.value) == message


# ---- custom_jvp ------------------------------------------------------------------------------

def doubled_sine():
    """The custom_jvp docstring's example: sin x with the tangent rule t * 2."""
    return sine_with_rule(mx.custom_jvp, lambda x: 2.0)


def test_custom_jvp_rule_serves_both_modes():
    f = doubled_sine()
    assert same_bits(f(arr(X)), arr(X).sin())
    value, tangent = mx.jvp(f, (arr(X),), (arr([1.0, -1.0, 0.5]),))
    assert same_bits(value, arr(X).sin()) and npv(tangent).tolist() == [2.0, -2.0, 1.0]
    # Reverse mode transposes the tangent rule.
    assert npv(mx.grad(lambda x: (f(x) * x).sum())(arr(X))).tolist() == list(2.0 * X + np.sin(X))
    assert npv(mx.jacobian(f)(arr(X))).tolist() == (2.0 * np.eye(3)).tolist()
    xs = np.stack([X, -X])
    assert npv(mx.vmap(mx.grad(lambda x: f(x).sum()))(arr(xs))).tolist() == [[2.0] * 3] * 2


def test_custom_jvp_rule_reading_primals_gives_second_derivatives():
    @mx.custom_jvp
    def soft(x, y):
        return (x.exp() + y.exp()).log()

    @soft.defjvp
    def soft_jvp(primals, tangents):
        x, y = primals
        tx, ty = tangents
        out = soft(x, y)
        return out, tx * (x - out).exp() + ty * (y - out).exp()

    x, y = X, X[::-1].copy()
    gx, gy = mx.grad(lambda x, y: soft(x, y).sum(), argnums=(0, 1))(arr(x), arr(y))
    np.testing.assert_allclose(npv(gx), np.exp(x) / (np.exp(x) + np.exp(y)), rtol=1e-15)
    np.testing.assert_allclose(npv(gy), np.exp(y) / (np.exp(x) + np.exp(y)), rtol=1e-15)
    s = np.exp(x) / (np.exp(x) + np.exp(y))
    hessian = npv(mx.hessian(lambda x: soft(x, arr(y)).sum())(arr(x)))
    np.testing.assert_allclose(hessian, np.diag(s * (1 - s)), rtol=1e-14, atol=1e-17)


@pytest.mark.parametrize(
    "rule, error_class, message",
    [
        (None, TypeError, "custom_jvp function f has no rule; define it with defjvp(jvp)"),
        (lambda p, t: p[0], TypeError, "custom_jvp jvp must return a pair, got a TraceTensor"),
        (lambda p, t: (p[0], (t[0], t[0])), ValueError,
         "custom_jvp jvp of f must return a tangent with the structure of the function's output"),
        (lambda p, t: (p[0], t[0].sum()), ValueError,
         "custom_jvp jvp of f returns a tangent of shape [] and dtype float64 for output 0, which has shape [3] and "
         "dtype float64"),
    ],
)
def test_custom_jvp_refusals(rule, error_class, message):
    def f(x):
        return x * 2.0

    f = mx.custom_jvp(f)
    if rule is not None:
        f.defjvp(rule)
    with pytest.raises(error_class) as raised:
        mx.jvp(f, (arr(X),), (arr(X),))
    assert type(raised.value) is error_class and str(raised.value) == message


# ---- rules at every order ----------------------------------------------------------------------

def with_rule(decorator, primal, derivative):
    """`primal` as a custom function whose rule gives `derivative(f, x)` as its derivative
    (f the custom function), the rule's pieces calling the function itself as users write
    them."""
    if decorator is mx.custom_vjp:
        @mx.custom_vjp
        def f(x):
            return primal(x)

        def f_fwd(x):
            return f(x), x

        f.defvjp(f_fwd, lambda x, g: (g * derivative(f, x),))
        return f

    @mx.custom_jvp
    def f(x):
        return primal(x)

    @f.defjvp
    def f_jvp(primals, tangents):
        (x,), (t,) = primals, tangents
        return f(x), t * derivative(f, x)

    return f


def sine_with_rule(decorator, derivative):
    """sin x whose rule gives derivative(x) as its derivative."""
    return with_rule(decorator, lambda x: x.sin(), lambda f, x: derivative(x))


def squares_derivatives(x, k):
    """Derivatives 2 to 4 of f(x)**2 for f = sin whose rule gives the derivatives k cos,
    -k sin, -k cos and k sin (the rule's formula differentiated)."""
    c, s = np.cos(x), np.sin(x)
    return {2: 2 * k * k * c * c - 2 * k * s * s, 3: -6 * k * k * c * s - 2 * k * c * s,
            4: 6 * k * k * s * s - 8 * k * k * c * c + 2 * k * s * s}


def hessian_rows(decorator, g, x):
    """The rows of the Hessian of g at x, batched over the rows of the identity: forward over
    reverse for a custom_jvp function, reverse over reverse for a reverse-only rule."""
    eye = arr(np.eye(x.shape[0]))
    if decorator is mx.custom_jvp:
        return mx.vmap(lambda v: mx.jvp(mx.grad(g), (x,), (v,))[1])(eye)
    return mx.vmap(lambda v: mx.vjp(mx.grad(g), x)[1](v)[0])(eye)


SECOND_ORDER_FORMS = {
    "hessian": lambda decorator, g, x: mx.hessian(g)(x),
    "jacobian of jacobian": lambda decorator, g, x: mx.jacobian(mx.jacobian(g))(x),
    "vmap of a derivative of grad": hessian_rows,
}


@pytest.mark.parametrize("decorator", [mx.custom_vjp, mx.custom_jvp])
@pytest.mark.parametrize("form", SECOND_ORDER_FORMS)
def test_second_derivatives_use_the_rule_at_every_order(decorator, form):
    f = sine_with_rule(decorator, lambda x: x.cos() * 3.0)
    x = np.array([0.3, -0.7, 1.1])
    got = npv(SECOND_ORDER_FORMS[form](decorator, lambda x: (f(x) ** 2).sum(), arr(x)))
    np.testing.assert_allclose(got, np.diag(squares_derivatives(x, 3.0)[2]), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("decorator", [mx.custom_vjp, mx.custom_jvp])
@pytest.mark.parametrize("order", [2, 3, 4])
def test_nested_gradients_of_a_square_use_the_rule(decorator, order):
    f = sine_with_rule(decorator, lambda x: x.cos() * 2.0)
    derivative = lambda x: f(x) ** 2  # noqa: E731
    for _ in range(order):
        derivative = mx.grad(derivative)
    for x in (0.3, -0.7, 1.1):
        assert derivative(arr(x)).item() == pytest.approx(squares_derivatives(x, 2.0)[order], rel=1e-13)


def exponential(decorator, scale, calls_itself):
    """exp x whose rule gives `scale` times a value of exp as its derivative: through the
    function itself, so that every order uses the rule again (scale**n exp x), or through a
    plain exp, which the orders beyond the first differentiate as it is (scale exp x)."""
    return with_rule(decorator, lambda x: x.exp(), lambda f, x: scale * (f(x) if calls_itself else x.exp()))


def along_one(f):
    """The forward-mode derivative of a scalar function."""
    return lambda x: mx.jvp(f, (x,), (mx.array(1.0),))[1]


def nth_derivative(f, order, steps):
    for k in range(order):
        f = steps[k % len(steps)](f)
    return f


CHAINS = {"grad": [mx.grad], "jvp": [along_one], "alternating": [mx.grad, along_one]}


@pytest.mark.parametrize("decorator, chain", [(mx.custom_vjp, "grad"), (mx.custom_jvp, "grad"),
                                              (mx.custom_jvp, "jvp"), (mx.custom_jvp, "alternating")])
@pytest.mark.parametrize("calls_itself", [True, False])
def test_a_rule_gives_its_own_derivative_at_every_order(decorator, chain, calls_itself):
    scale = 2.0 if decorator is mx.custom_vjp else 3.0
    e = exponential(decorator, scale, calls_itself)
    # One function for all orders, the last order again after the higher ones: every chain
    # of rules serves the orders of the call that made it.
    for order in (1, 2, 3, 4, 5, 6, 2):
        want = (scale ** order if calls_itself else scale) * np.exp(0.3)
        got = nth_derivative(e, order, CHAINS[chain])(arr(0.3)).item()
        assert got == pytest.approx(want, rel=1e-14), order


@pytest.mark.parametrize("decorator", [mx.custom_vjp, mx.custom_jvp])
@pytest.mark.parametrize("order", [1, 3, 5])
def test_nested_gradients_of_a_vmapped_chain_of_rules_equal_the_loop_over_members(decorator, order):
    # Every level of the chain calls the level below from each of its graphs, and batching
    # goes through all of them: each level is batched once, so the fifth order stays cheap.
    scale = 2.0 if decorator is mx.custom_vjp else 3.0
    e = exponential(decorator, scale, True)
    xs = np.array([0.1, -0.4, 0.7])
    derivative = lambda x: mx.vmap(e)(x).sum()  # noqa: E731
    for level in range(order):
        inner = mx.grad(derivative)
        derivative = inner if level == order - 1 else (lambda x, inner=inner: inner(x).sum())
    got = derivative(arr(xs))
    want = [nth_derivative(e, order, [mx.grad])(arr(x)) for x in xs]
    assert same_bits(got, mx.stack(want)), order
    np.testing.assert_allclose(npv(got), scale ** order * np.exp(xs), rtol=1e-14)


@pytest.mark.parametrize("decorator", [mx.custom_vjp, mx.custom_jvp])
def test_a_program_traced_without_derivatives_serves_derivatives_of_every_order_later(decorator):
    e = exponential(decorator, 2.0, True)
    jitted = mx.jit(lambda x: e(x) * 1.0)
    assert jitted(arr(0.3)).item() == np.exp(0.3)  # traced with eager values: no derivative to serve
    for order in (3, 1, 5):
        got = nth_derivative(jitted, order, [mx.grad])(arr(0.3)).item()
        assert got == pytest.approx(2.0 ** order * np.exp(0.3), rel=1e-14), order


def beyond(decorator):
    later = ("four more reverse-mode derivatives" if decorator is mx.custom_vjp else
             "four more forward-mode derivatives, a reverse-mode one counting as two")
    return (f"{decorator.__name__} function f is differentiated beyond the derivatives it serves here, which would "
            "take the plain function's derivative in place of its rule: a call serves the derivatives that the "
            "transforms around it take (grad, value_and_grad, vjp, jvp, jacobian, hessian), counted when it is "
            f"traced, and in a Compiler.trace {later}; call f inside each transform that differentiates it")


def test_derivatives_taken_later_of_a_compiler_trace_end_in_a_refusal_not_in_the_plain_function():
    # A Compiler trace leaves four orders: four forward-mode derivatives of the custom_jvp
    # rule, and four reverse-mode ones of the custom_vjp rule (two of a custom_jvp rule).
    def forward(program, order):
        for _ in range(order):
            program = program.jvp("x")
        return program

    def reverse(program, order):
        for k in range(order):
            program = program.vjp(f"seed{k}")["x"]
        return program

    seeds = {f"seed{k}": arr(1.0) for k in range(4)}
    for decorator, derive, scale, served in ((mx.custom_jvp, forward, 3.0, 4), (mx.custom_vjp, reverse, 2.0, 4),
                                             (mx.custom_jvp, reverse, 3.0, 2)):
        e = exponential(decorator, scale, True)
        program = mx.Compiler().trace(lambda x: e(x), [("x", [])])
        for order in range(1, served + 1):
            got = derive(program, order).compile()({"x": arr(0.3), **seeds}).item()
            assert got == pytest.approx(scale ** order * np.exp(0.3), rel=1e-14)
        with pytest.raises(ValueError) as raised:
            derive(program, served + 1)
        assert str(raised.value) == beyond(decorator)


def into_compiler_trace(route, e):
    """A Compiler trace of x -> e(x) (or its derivative) reached through `route`, with the
    number of derivatives the route takes itself."""
    routes = {
        "direct": (lambda x: e(x), 0),
        "jit": (lambda x: mx.jit(e)(x), 0),
        "vmap": (lambda x: mx.vmap(e)(x.reshape([1])).reshape([]), 0),
        "checkpoint": (lambda x: mx.checkpoint(e)(x), 0),
        "grad": (lambda x: mx.grad(e)(x), 1),
        "jvp": (lambda x: mx.jvp(e, (x,), (mx.array(1.0),))[1], 1),
    }
    fn, taken = routes[route]
    return mx.Compiler().trace(fn, [("x", [])]), taken


@pytest.mark.parametrize("route", ["direct", "jit", "vmap", "checkpoint", "grad", "jvp"])
def test_a_compiler_trace_serves_four_more_derivatives_however_the_call_is_reached(route):
    e = exponential(mx.custom_jvp, 3.0, True)
    program, taken = into_compiler_trace(route, e)
    for order in range(1, 5):
        program = program.jvp("x")
        got = program.compile()({"x": arr(0.3)}).item()
        assert got == pytest.approx(3.0 ** (order + taken) * np.exp(0.3), rel=1e-14), order
    # One more is refused, also where vmap batched the call: never the plain derivative.
    with pytest.raises(ValueError) as raised:
        program.jvp("x")
    assert str(raised.value) == beyond(mx.custom_jvp)


@pytest.mark.parametrize("route", ["direct", "jit", "vmap", "checkpoint", "grad"])
def test_a_compiler_trace_serves_four_more_reverse_derivatives_of_a_custom_vjp_rule(route):
    e = exponential(mx.custom_vjp, 2.0, True)
    program, taken = into_compiler_trace(route, e)
    seeds = {}
    for order in range(1, 5):
        seeds[f"seed{order}"] = arr(1.0)
        program = program.vjp(f"seed{order}")["x"]
        got = program.compile()({"x": arr(0.3), **seeds}).item()
        assert got == pytest.approx(2.0 ** (order + taken) * np.exp(0.3), rel=1e-14), order
    # The fifth is refused where the trace took none itself, also where vmap batched the
    # rule: a batched rule that lost its refusal would give zeros.
    if not taken:
        with pytest.raises(ValueError) as raised:
            program.vjp("seed5")
        assert str(raised.value) == beyond(mx.custom_vjp)


def clip_gradient():
    """The custom_vjp docstring's example: the identity whose cotangents are clipped at 1."""
    @mx.custom_vjp
    def clip(x):
        return x

    clip.defvjp(lambda x: (x, None), lambda _, g: (mx.where(g > 1.0, 1.0, g),))
    return clip


CHECKPOINTED = {
    "custom_vjp": (clip_gradient, lambda x: 2.0 * np.tanh(x), lambda x: 2.0 * (1.0 - np.tanh(x) ** 2)),
    "custom_jvp": (lambda: exponential(mx.custom_jvp, 3.0, True), lambda x: np.exp(2.0 * np.tanh(x)),
                   lambda x: 3.0 * 3.0 * np.exp(2.0 * np.tanh(x)) * 2.0 * (1.0 - np.tanh(x) ** 2)),
}


@pytest.mark.parametrize("kind", CHECKPOINTED)
def test_a_checkpoint_around_a_custom_function_evaluates_wherever_it_is_traced(kind):
    make, value, gradient = CHECKPOINTED[kind]
    inner = make()
    block = mx.checkpoint(lambda h: inner(h.tanh() * 2.0))
    loss = lambda x: (block(x) * 3.0).sum()  # noqa: E731
    xs = np.array([[0.3, -1.2, 2.0], [0.1, 0.4, -0.8]])
    want = 3.0 * value(xs).sum(axis=1)
    assert loss(arr(xs[0])).item() == pytest.approx(want[0], rel=1e-14)
    assert mx.jit(loss)(arr(xs[0])).item() == pytest.approx(want[0], rel=1e-14)
    np.testing.assert_allclose(npv(mx.vmap(loss)(arr(xs))), want, rtol=1e-14)
    program = mx.Compiler().trace(loss, [("x", [3])]).compile()
    assert program({"x": arr(xs[0])}).item() == pytest.approx(want[0], rel=1e-14)
    # The rule's derivative: the cotangent 3 clipped to 1, or the custom_jvp's 3 e^u times 3.
    np.testing.assert_allclose(npv(mx.grad(loss)(arr(xs[0]))), gradient(xs[0]), rtol=1e-14)


def softplus_with_rule():
    @mx.custom_jvp
    def softplus(z):
        return (z.exp() + 1.0).log()

    @softplus.defjvp
    def softplus_jvp(primals, tangents):
        (z,), (t,) = primals, tangents
        return softplus(z), t / (1.0 + (-z).exp())

    return softplus


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def test_a_rule_may_differentiate_another_custom_function():
    # The shape of implicit and fixed-point rules: the backward rule takes a gradient.
    softplus = softplus_with_rule()

    @mx.custom_vjp
    def doubled(r):
        return r * 1.0

    doubled.defvjp(lambda r: (doubled(r), r),
                   lambda r, g: (g * 2.0 * mx.grad(lambda z: softplus(z).sum())(r),))
    loss = lambda x: doubled(x).sum()  # noqa: E731
    x = np.array([0.3, -0.5, 1.7])
    s = sigmoid(x)
    for got in (mx.grad(loss)(arr(x)), mx.vjp(doubled, arr(x))[1](arr(np.ones(3)))[0], mx.jit(mx.grad(loss))(arr(x))):
        np.testing.assert_allclose(npv(got), 2.0 * s, rtol=1e-14)
    np.testing.assert_allclose(npv(mx.hessian(loss)(arr(x))), np.diag(2.0 * s * (1.0 - s)), rtol=1e-13)


def test_a_rule_may_differentiate_along_one_argument_of_several():
    softplus = softplus_with_rule()

    @mx.custom_vjp
    def product(x, y):
        return x * y

    product.defvjp(lambda x, y: (product(x, y), (x, y)),
                   lambda res, g: (g * mx.grad(lambda a, b: softplus(a * b).sum(), argnums=1)(*res), None))
    x, y = np.array([0.3, -0.5, 1.7]), np.array([1.5, 0.2, -0.4])
    s = sigmoid(x * y)
    loss = lambda x, y: product(x, y).sum()  # noqa: E731
    np.testing.assert_allclose(npv(mx.grad(loss)(arr(x), arr(y))), x * s, rtol=1e-14)
    np.testing.assert_allclose(npv(mx.hessian(loss)(arr(x), arr(y))), np.diag(s + x * y * s * (1.0 - s)),
                               rtol=1e-13)


def exp_with_forward(forward=lambda x: x.exp()):
    """exp x whose reverse-mode rule gives 3 exp x through the function itself, while its
    forward rule computes the value by `forward`, plainly unless given: its n-th derivative
    is 3**n exp x only where every derivative of its value takes the rule."""
    @mx.custom_vjp
    def ev(x):
        return x.exp()

    ev.defvjp(lambda x: (forward(x), x), lambda r, g: (3.0 * g * ev(r),))
    return ev


FACTORS = {
    "direct": lambda ev, p: ev(p),
    "jit": lambda ev, p: mx.jit(ev)(p),
    "grad": lambda ev, p: mx.grad(ev)(p) / 3.0,
}

HIGHER = {
    "grad 2": (lambda g: mx.grad(mx.grad(g)), 2),
    "grad 3": (lambda g: mx.grad(mx.grad(mx.grad(g))), 3),
    "grad 4": (lambda g: mx.grad(mx.grad(mx.grad(mx.grad(g)))), 4),
    "hessian": (lambda g: lambda x: mx.hessian(lambda v: g(v[0]))(x.reshape([1])).reshape([]), 2),
    "jit": (lambda g: mx.jit(mx.grad(mx.grad(g))), 2),
    "vmap": (lambda g: lambda x: mx.vmap(mx.grad(mx.grad(g)))(x.reshape([1])).reshape([]), 2),
}


@pytest.mark.parametrize("factor", FACTORS)
@pytest.mark.parametrize("route", HIGHER)
def test_a_custom_function_called_in_another_rule_keeps_its_rule_at_every_derivative(factor, route):
    ev = exp_with_forward()

    @mx.custom_jvp
    def g(x):
        return x.exp()

    @g.defjvp
    def g_jvp(primals, tangents):
        (p,), (t,) = primals, tangents
        return g(p), FACTORS[factor](ev, p) * 3.0 * t

    # g' = 3 ev, and ev takes its rule at every derivative: g^(n) = 3**n exp x. The plain
    # exp of ev's forward rule would give 3 exp x at every order.
    higher, order = HIGHER[route]
    assert higher(g)(arr(0.3)).item() == pytest.approx(3.0 ** order * np.exp(0.3), rel=1e-13)
    # Forward mode through ev's reverse-only rule is refused, as everywhere else.
    with pytest.raises(ValueError, match="^forward-mode differentiation .* of ev is not supported"):
        mx.jvp(mx.grad(g), (arr(0.3),), (arr(1.0),))


# Forward rules of ev computing its value plainly, or through another custom function: a
# value that is a call, but not of ev, whose derivatives must still take ev's rule.
FORWARDS = {
    "plain": lambda: lambda x: x.exp(),
    "custom_vjp": lambda: exponential(mx.custom_vjp, 1.0, True),
    "custom_jvp": lambda: exponential(mx.custom_jvp, 1.0, True),
}


@pytest.mark.parametrize("forward", FORWARDS)
def test_the_value_of_a_custom_vjp_call_takes_its_rule_at_every_derivative(forward):
    ev = exp_with_forward(FORWARDS[forward]())
    square = lambda x: ev(x) * ev(x)  # noqa: E731
    g = with_rule(mx.custom_jvp, lambda x: x.exp(), lambda f, x: 3.0 * ev(x))  # g' = 3 ev
    # The second derivative of ev^2 is 2 ev'^2 + 2 ev ev'' = 36 exp 2x, the third
    # 6 ev' ev'' + 2 ev ev''' = 216 exp 2x; g'' = 3 ev' = 9 exp x.
    for derivative, want in ((mx.grad(mx.grad(square)), 36.0 * np.exp(0.6)),
                             (mx.grad(mx.grad(mx.grad(square))), 216.0 * np.exp(0.6)),
                             (mx.grad(mx.grad(g)), 9.0 * np.exp(0.3))):
        assert derivative(arr(0.3)).item() == pytest.approx(want, rel=1e-13)


def rules_calling_themselves_through_a_checkpoint():
    @mx.custom_vjp
    def cv(x):
        return x.exp()

    recomputed = mx.checkpoint(lambda h: cv(h))
    cv.defvjp(lambda x: (recomputed(x), x), lambda r, g: (3.0 * g * recomputed(r),))

    @mx.custom_jvp
    def cj(x):
        return x.exp()

    @cj.defjvp
    def cj_jvp(primals, tangents):
        (p,), (t,) = primals, tangents
        return cj(p), 3.0 * mx.checkpoint(cj)(p) * t

    return cv, cj


def test_a_rule_may_call_its_own_function_through_a_checkpoint():
    for f in rules_calling_themselves_through_a_checkpoint():
        for derivative, order in ((mx.grad(f), 1), (mx.jit(mx.grad(f)), 1), (mx.grad(mx.grad(f)), 2),
                                  (mx.grad(mx.grad(mx.grad(f))), 3)):
            assert derivative(arr(0.3)).item() == pytest.approx(3.0 ** order * np.exp(0.3), rel=1e-13)
    _, cj = rules_calling_themselves_through_a_checkpoint()
    assert mx.jvp(cj, (arr(0.3),), (arr(1.0),))[1].item() == pytest.approx(3.0 * np.exp(0.3), rel=1e-14)


def test_a_rule_calling_its_function_through_a_checkpoint_refuses_beyond_its_orders():
    cv, _ = rules_calling_themselves_through_a_checkpoint()
    program = mx.Compiler().trace(lambda x: cv(x), [("x", [])])
    seeds = {}
    for order in range(1, 5):
        seeds[f"seed{order}"] = arr(1.0)
        program = program.vjp(f"seed{order}")["x"]
        got = program.compile()({"x": arr(0.3), **seeds}).item()
        assert got == pytest.approx(3.0 ** order * np.exp(0.3), rel=1e-13), order
    with pytest.raises(ValueError, match="^custom_vjp function cv is differentiated beyond the derivatives it "
                                         "serves here"):
        program.vjp("seed5")


def exp_through_a_conditional(kind, checkpointed, captures):
    """exp x whose tangent is 3 t times a custom exp `iv` (exp x with the rule exp' = 3 exp)
    called in both branches of a tensor_cond, directly or through a checkpoint: its n-th
    derivative is 3**n exp x where every derivative takes the rules. The conditional
    captures the primal alone, or the primal and the tangent (and then may call `iv` in a
    conditional of its own); reverse mode transposes the tangent along the tangent only,
    so no derivative of that level reaches `iv`'s call."""
    if kind == "custom_vjp":
        @mx.custom_vjp
        def iv(x):
            return x.exp()

        iv.defvjp(lambda x: (x.exp(), x), lambda r, g: (3.0 * g * iv(r),))
    else:
        @mx.custom_jvp
        def iv(x):
            return x.exp()

        iv.defjvp(lambda p, t: (iv(p[0]), 3.0 * iv(p[0]) * t[0]))
    inner = mx.checkpoint(lambda h: iv(h)) if checkpointed else iv

    @mx.custom_jvp
    def oj(x):
        return x.exp()

    @oj.defjvp
    def oj_jvp(p, t):
        def called(y):
            return mx.tensor_cond(y > 0.0, lambda z: inner(z), lambda z: inner(z) * 1.0, [y])

        if captures == "primal":
            tangent = called(p[0]) * t[0]
        else:  # "nested" calls iv in a conditional inside a branch of another
            branch = inner if captures == "primal and tangent" else called
            tangent = mx.tensor_cond(p[0] > 0.0, lambda y, s: branch(y) * s, lambda y, s: s * branch(y), [p[0], t[0]])
        return oj(p[0]), 3.0 * tangent

    return oj


# Each route: the derivative of a scalar function, and its order.
CONDITIONAL_ROUTES = {
    **{f"grad {n}": (lambda n: lambda f: (nth_derivative(f, n, [mx.grad]), n))(n) for n in range(1, 6)},
    "jvp": lambda f: (along_one(f), 1),
    "jit": lambda f: (mx.jit(mx.grad(f)), 1),
    "vmap": lambda f: (lambda x: mx.vmap(mx.grad(f))(x.reshape([1])).reshape([]), 1),
    "hessian": lambda f: (lambda x: mx.hessian(lambda v: f(v[0]))(x.reshape([1])).reshape([]), 2),
}


@pytest.mark.parametrize("kind", ["custom_vjp", "custom_jvp"])
@pytest.mark.parametrize("checkpointed", [True, False], ids=["checkpoint", "direct"])
@pytest.mark.parametrize("captures", ["primal", "primal and tangent", "nested"])
def test_a_custom_function_called_in_a_conditional_of_a_tangent_serves_its_rule(kind, checkpointed, captures):
    oj = exp_through_a_conditional(kind, checkpointed, captures)
    for route, make in CONDITIONAL_ROUTES.items():
        derivative, order = make(oj)
        assert derivative(arr(0.3)).item() == pytest.approx(3.0 ** order * np.exp(0.3), rel=1e-13), route
    # Derivatives taken later of a Compiler trace end, after the orders it leaves, in the
    # refusal naming the function called in the conditional, never in its plain derivative.
    program = mx.Compiler().trace(lambda x: oj(x), [("x", [])])
    seeds = {}
    for order in range(1, 7):
        seeds[f"seed{order}"] = arr(1.0)
        try:
            program = program.vjp(f"seed{order}")["x"]
        except ValueError as error:
            assert str(error).startswith(f"{kind} function iv is differentiated beyond the derivatives it serves "
                                         "here"), str(error)
            break
        got = program.compile()({"x": arr(0.3), **seeds}).item()
        assert got == pytest.approx(3.0 ** order * np.exp(0.3), rel=1e-13), order
    else:
        pytest.fail("no refusal after six derivatives")
    assert order > 2


# Programs of x, w and z calling a custom function in a region's body, each with the same
# program written without the region.
REGIONS_CALLING = {
    "cond": (lambda cj, x, w, z: mx.tensor_cond(x > 0.0, lambda y, v: cj(v) * y, lambda y, v: y * cj(v), [x, w]),
             lambda cj, x, w, z: cj(w) * x),
    "scan": (lambda cj, x, w, z: mx.tensor_scan_region(0, 1, lambda i, c, v: (cj(v) * c, c), x, [w])[0],
             lambda cj, x, w, z: cj(w) * x),
    "while": (lambda cj, x, w, z: mx.tensor_while_loop_region(lambda c, v: c < 1.0, lambda c, v: cj(v) * c + 1.0,
                                                              x, [w]) - 1.0,
              lambda cj, x, w, z: cj(w) * x),
    # The carry starts from z, but its second step calls cj on a value of w.
    "scan of a carry": (lambda cj, x, w, z: mx.tensor_scan_region(0, 2, lambda i, c, v: (cj(c) * v, c), z, [w])[0] * x,
                        lambda cj, x, w, z: cj(cj(z) * w) * w * x),
}


@pytest.mark.parametrize("region", REGIONS_CALLING)
def test_forward_mode_reaches_a_call_in_a_region_only_along_its_seeded_captures(region):
    # Derivatives of a Compiler trace along x alone never reach the calls of cj, which are
    # past the orders they serve after four derivatives: they refuse nowhere. Along w each
    # derivative reaches one, and the fifth is refused. In a region's body as outside one.
    cj = exponential(mx.custom_jvp, 3.0, True)
    specs = [("x", []), ("w", []), ("z", [])]
    inside, outside = (mx.Compiler().trace(lambda *a: fn(cj, *a), specs) for fn in REGIONS_CALLING[region])
    run = {"x": arr(0.3), "w": arr(0.2), "z": arr(0.1)}
    for seed, served in (("x", 6), ("w", 4)):
        a, b = inside, outside
        for order in range(1, served + 1):
            a, b = a.jvp(seed), b.jvp(seed)
            assert a.compile()(run).item() == pytest.approx(b.compile()(run).item(), rel=1e-13, abs=1e-300), order
    with pytest.raises(ValueError) as raised:
        a.jvp("w")
    assert str(raised.value) == beyond(mx.custom_jvp)


def rules_leading_back_through_a_derivative(kind):
    """Rules that take a derivative leading back to their own function: `a`'s rule takes
    the gradient of `b`, whose rule calls `a`, and `f`'s rule takes its own gradient.
    Building such a chain of rules would ask for the same rule again at as many orders or
    more, without end."""
    def exp(name, derivative):  # exp x with the rule exp' = derivative
        def function(x):
            return x.exp()

        function.__name__ = name
        if kind == "custom_vjp":
            made = mx.custom_vjp(function)
            made.defvjp(lambda x: (made(x), x), lambda r, g: (g * derivative(r),))
        else:
            made = mx.custom_jvp(function)
            made.defjvp(lambda p, t: (made(p[0]), derivative(p[0]) * t[0]))
        return made

    a = exp("a", lambda r: mx.grad(b)(r))  # a' = b'
    b = exp("b", lambda r: 3.0 * a(r))  # b' = 3 a
    f = exp("f", lambda r: mx.grad(f)(r))
    return a, b, f


@pytest.mark.parametrize("kind", ["custom_vjp", "custom_jvp"])
def test_a_rule_leading_back_to_its_function_through_a_derivative_refuses_instead_of_recursing(kind):
    a, b, f = rules_leading_back_through_a_derivative(kind)
    tangent = lambda g: lambda x: mx.jvp(g, (x,), (arr(1.0),))[1]  # noqa: E731
    # a's rule takes b's gradient, whose rule needs only a's values, and so does b's
    # tangent: their first derivatives.
    served = [mx.grad(a), mx.jit(mx.grad(a))] + ([tangent(a), tangent(b)] if kind == "custom_jvp" else [])
    for derivative in served:
        assert derivative(arr(0.3)).item() == pytest.approx(3.0 * np.exp(0.3), rel=1e-14)
    refused = [(mx.grad(mx.grad(a)), "a"), (mx.grad(b), "b"), (mx.grad(f), "f")]
    if kind == "custom_jvp":
        refused += [(tangent(tangent(a)), "a"), (tangent(f), "f")]
    for derivative, name in refused:
        with pytest.raises(ValueError, match=f"^{kind} function {name} is differentiated beyond the derivatives it "
                                             "serves here: a derivative taken inside the rules it leads to calls "
                                             f"{name} again"):
            derivative(arr(0.3))


@pytest.mark.parametrize("dtype, rtol", [(np.float64, 1e-14), (np.float32, 1e-6)])
def test_a_rule_may_take_derivatives_of_its_function_at_other_shapes_and_dtypes_that_end(dtype, rtol):
    @mx.custom_vjp
    def v(x):
        return x.exp()

    def v_bwd(r, g):
        if len(r.shape) > 0:  # a vector's rule: the gradients of the elements' calls
            return (g * mx.vmap(mx.grad(v))(r),)
        if r.dtype == mx.float32:  # a float32 scalar's: the gradient of the float64 call
            return (g * mx.grad(v)(r.astype(mx.float64)).astype(mx.float32),)
        return (2.0 * g * v(r),)

    v.defvjp(lambda x: (v(x), x), v_bwd)
    loss = lambda x: v(x).sum()  # noqa: E731
    for derivative, want in ((mx.grad(loss), 2.0 * np.exp(X)), (mx.jit(mx.grad(loss)), 2.0 * np.exp(X)),
                             (mx.grad(lambda x: mx.grad(loss)(x).sum()), 4.0 * np.exp(X))):
        got = npv(derivative(arr(X, dtype)))
        assert got.dtype == dtype
        np.testing.assert_allclose(got, want, rtol=rtol)


def test_a_derivative_object_called_eagerly_first_serves_deeper_transforms_later():
    e = exponential(mx.custom_vjp, 2.0, True)
    for make in (mx.grad, mx.jacobian):
        derivative = make(e)
        assert derivative(arr(0.3)).item() == pytest.approx(2.0 * np.exp(0.3), rel=1e-14)
        got = mx.grad(mx.grad(derivative))(arr(0.3)).item()
        assert got == pytest.approx(2.0 ** 3 * np.exp(0.3), rel=1e-14), make


SCALE = 1.0  # a global that the rules below read


def test_under_vjp_and_jvp_a_rule_follows_the_values_it_reads():
    global SCALE
    @mx.custom_vjp
    def reverse_rule(x):
        return x * SCALE

    reverse_rule.defvjp(lambda x: (reverse_rule(x), None), lambda _, g: (g * SCALE,))

    @mx.custom_jvp
    def forward_rule(x):
        return x * SCALE

    @forward_rule.defjvp
    def forward_rule_jvp(primals, tangents):
        return forward_rule(primals[0]), tangents[0] * SCALE

    recomputed = mx.checkpoint(lambda x: x * SCALE)
    x, ones = arr([1.0, 2.0]), arr([1.0, 1.0])
    for SCALE in (1.0, 5.0):
        for f in (reverse_rule, forward_rule, recomputed):
            out, pullback = mx.vjp(f, x)
            assert npv(out).tolist() == [SCALE, 2 * SCALE] and npv(pullback(ones)[0]).tolist() == [SCALE, SCALE]
        for f in (forward_rule, recomputed):
            out, tangent = mx.jvp(f, (x,), (ones,))
            assert npv(out).tolist() == [SCALE, 2 * SCALE] and npv(tangent).tolist() == [SCALE, SCALE]
    # Elsewhere the rule traced first serves its signature, as the docstrings say.
    SCALE = 1.0
    fixed = mx.grad(lambda x: reverse_rule(x).sum())
    assert npv(fixed(x)).tolist() == [1.0, 1.0]
    SCALE = 5.0
    assert npv(fixed(x)).tolist() == [1.0, 1.0]


def test_a_deeper_transform_traces_the_whole_chain_of_rules_anew():
    global SCALE
    @mx.custom_vjp
    def reverse_rule(a):
        return a * SCALE

    reverse_rule.defvjp(lambda a: (reverse_rule(a), a), lambda r, g: (2.0 * g * SCALE * reverse_rule(r),))

    @mx.custom_jvp
    def forward_rule(a):
        return a * SCALE

    @forward_rule.defjvp
    def forward_rule_jvp(primals, tangents):
        (a,), (t,) = primals, tangents
        return forward_rule(a), 2.0 * SCALE * forward_rule(a) * t

    # The same through a jit of the function in the rule's piece: the program that jit
    # traces for each level belongs to the chain being traced, never to an earlier one.
    @mx.custom_jvp
    def through_jit(a):
        return a * SCALE

    inner = mx.jit(lambda a: through_jit(a))

    @through_jit.defjvp
    def through_jit_jvp(primals, tangents):
        (a,), (t,) = primals, tangents
        return through_jit(a), 2.0 * SCALE * inner(a) * t

    x = arr([1.0, 2.0])
    for f in (reverse_rule, forward_rule, through_jit):
        first = mx.grad(lambda a: f(a).sum())
        second = mx.grad(lambda a: mx.grad(lambda b: f(b).sum())(a).sum())
        SCALE = 1.0
        assert npv(first(x)).tolist() == [2.0, 4.0]  # 2 S^2 a
        SCALE = 5.0
        # The second derivative's chain is traced now, every level of it: 4 S^3 a at S = 5,
        # not the lower levels of the first trace under new upper ones.
        assert npv(second(x)).tolist() == [500.0, 1000.0]
        assert npv(mx.hessian(lambda a: f(a).sum())(x)).tolist() == [[500.0, 0.0], [0.0, 1000.0]]
        # A depth met before keeps the chain traced then.
        assert npv(first(x)).tolist() == [2.0, 4.0]
    SCALE = 1.0


def test_the_docstring_rule_holds_at_the_second_order():
    # f = sin with the constant derivative 2 of the custom_jvp example: (f**2)'' = 2 * 2**2 = 8.
    f = doubled_sine()
    x = arr([0.3, -0.7, 1.1])
    assert npv(mx.hessian(lambda x: (f(x) ** 2).sum())(x)).tolist() == (8.0 * np.eye(3)).tolist()


# ---- checkpoint --------------------------------------------------------------------------------

W = np.random.default_rng(2).normal(size=(3, 3)) / 2


def layer(x, w):
    return ((x @ w).tanh() @ w).sin()


def test_checkpoint_keeps_values_and_derivatives():
    block = mx.checkpoint(layer)
    x, w = arr(np.outer([1.0, -2.0], X)), arr(W)
    plain = lambda x, w: layer(layer(x, w), w).sum()  # noqa: E731
    recomputed = lambda x, w: block(block(x, w), w).sum()  # noqa: E731
    assert same_bits(block(x, w), layer(x, w))
    assert same_bits(mx.jit(recomputed)(x, w), mx.jit(plain)(x, w))
    # The recomputed values are the forward pass's bits; only the order in which the
    # contributions to w's gradient add up may differ.
    gx, gw = mx.grad(recomputed, argnums=(0, 1))(x, w)
    px, pw = mx.grad(plain, argnums=(0, 1))(x, w)
    assert same_bits(gx, px)
    np.testing.assert_allclose(npv(gw), npv(pw), rtol=1e-14, atol=1e-16)
    tangent = arr(np.ones((2, 3)))
    along = [mx.jvp(lambda x: f(x, w), (x,), (tangent,)) for f in (recomputed, plain)]
    for a, b in zip(*along):
        np.testing.assert_allclose(npv(a), npv(b), rtol=1e-14)
    # A value of the enclosing trace that the function reads is an operand of its rule too.
    closed = mx.grad(lambda w: mx.checkpoint(lambda x: layer(x, w))(x).sum())(w)
    np.testing.assert_allclose(npv(closed), npv(mx.grad(lambda w: layer(x, w).sum())(w)), rtol=1e-14, atol=1e-16)


def test_checkpoint_recomputes_in_the_reverse_pass():
    def gradient_program(fn):
        graph = mx.TensorTraceGraph()
        x = graph.input("x", [2, 3])
        graph._begin_trace()
        try:
            out = fn(fn(x, arr(W)), arr(W)).sum()
        finally:
            graph._end_trace()
        derived, (value,), gradients = graph._symbolic_vjp([out], [None], [out])
        return derived._compile_cpu([value, gradients["x"]], ["x"])

    plain, recomputed = gradient_program(layer), gradient_program(mx.checkpoint(layer))
    # Each of the two checkpointed calls computes its two products and its tanh once more.
    assert recomputed.node_count >= plain.node_count + 2 * 3
    x = arr(np.outer([1.0, -2.0], X))
    assert all(same_bits(a, b) for a, b in zip(recomputed([x]), plain([x])))


PEAK = textwrap.dedent("""
    import sys
    import numpy as np
    import morvex as mx
    w = mx.array(np.random.default_rng(0).normal(size=(128, 128)) / 12)
    def layer(x):
        return (((x @ w).tanh() @ w).sin() @ w).tanh()
    block = mx.checkpoint(layer) if sys.argv[1] == "checkpoint" else layer
    def loss(x):
        for _ in range(8):
            x = block(x)
        return x.sum()
    step = mx.jit(mx.grad(loss))
    x = mx.array(np.random.default_rng(1).normal(size=(8192, 128)))
    step(x)
    # The high-water mark of this process's own memory: unlike ru_maxrss, it does not
    # carry over what the parent held when it started this process.
    with open("/proc/self/status") as status:
        print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
""")


def test_checkpoint_lowers_the_peak_memory_of_a_gradient():
    # Eight layers of three 8 MiB activations: the plain gradient keeps all 24 for the
    # reverse pass, the checkpointed one the 8 layer inputs and one layer's 3 at a time.
    peaks = {}
    for mode in ("plain", "checkpoint"):
        run = subprocess.run([sys.executable, "-P", "-c", PEAK, mode], capture_output=True, text=True, check=True)
        peaks[mode] = int(run.stdout.split()[-1]) / 1024  # MiB
    assert peaks["checkpoint"] < peaks["plain"] - 64, peaks
