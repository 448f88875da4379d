"""Programs compiled for "cuda" and run on a real GPU, against the same programs on the CPU:
the whole-plan element-wise kernel and the dense tanh layer, and programs run node by node
(reductions, products, layout operations, several outputs), and the derivatives of losses
through loops run as device kernels and from the host, at the default precision and at
precision "float64". Skipped where no CUDA device can be used."""

import numpy as np
import pytest

from morvex import _morvex as mx


# What a machine without a usable GPU answers: no driver library, or a driver that finds
# no device. Any other failure of the probe compile is a fault of morvex and fails.
NO_DRIVER = "CUDA driver library is unavailable"
NO_DEVICE = "CUDA_ERROR_NO_DEVICE"


@pytest.fixture(scope="module", autouse=True)
def device():
    try:
        mx.Compiler().trace(lambda x: x * 2.0, [("x", [1])]).compile("cuda")
    except ValueError as error:
        message = str(error)
        if message.startswith(NO_DRIVER) or NO_DEVICE in message:
            pytest.skip(f"no CUDA device can be used here: {message}")
        raise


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


# Programs the whole-plan kernels do not serve; values are multiples of 1/4 again, so
# sums and products are exact and only the means' divisions and tanh may round apart.
NODE_BY_NODE = [
    ("full sum of 300", lambda x: (x * x).sum(), [[300]]),
    ("mean along an axis of 256", lambda x: x.mean(1), [[3, 256]]),
    ("product of 33 by 40 by 5", lambda x, w: x @ w, [[33, 40], [40, 5]]),
    ("batched product", lambda x, w: (x @ w).max(0), [[5, 2, 3], [3, 4]]),
    ("layout", lambda x: x.cumsum(1).transpose().reshape([20]).gather([3, 0, 3]), [[4, 5]]),
    ("a chain into a sum", lambda x, y: ((x * y + 0.5).tanh() - y).sum(0), [[6, 7], [7]]),
]


def compiled_both_ways(function, shapes, dtype):
    """The traced function compiled for "cuda" and for "cpu" at the dtype's precision, and
    the element type of its inputs."""
    precision, element = (None, mx.float32) if dtype == "float32" else ("float64", mx.float64)
    graph = mx.TensorTraceGraph()
    names = [f"a{i}" for i in range(len(shapes))]
    tracers = [graph.input(n, s, element) for n, s in zip(names, shapes)]
    outputs = [function(*tracers)]
    return graph._compile(outputs, names, "cuda", 0, precision), graph._compile(outputs, names, "cpu", 0,
                                                                                precision), element


@pytest.mark.parametrize("name, function, shapes", PROGRAMS + NODE_BY_NODE,
                         ids=[p[0] for p in PROGRAMS + NODE_BY_NODE])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_programs_agree_with_the_cpu(name, function, shapes, dtype):
    rng = np.random.default_rng(48)
    on_device, on_cpu, element = compiled_both_ways(function, shapes, dtype)
    values = [tensor(rng.integers(-16, 17, size=s) / 4.0, element) for s in shapes]
    expected = flat(on_cpu(values)[0])
    tolerance = 1e-6 if dtype == "float32" else 1e-13
    for _ in range(2):  # the second run over the buffers the first handed back
        assert np.allclose(flat(on_device(values)[0]), expected, rtol=tolerance, atol=tolerance)


# Dense linear algebra through cuSOLVER and the sign kernels: well-conditioned matrices
# (drawn, plus 4 on the diagonal of square ones) whose factors are unique, so the device
# must match the CPU's values and signs within the solver's rounding.
LINEAR_ALGEBRA = [
    ("solve", lambda a, b: a.solve(b), [[3, 4, 4], [3, 4, 2]]),
    ("log_abs_det", lambda a: a._linalg("log_abs_det"), [[2, 4, 4]]),
    ("eigh_values of a matrix that is not symmetric", lambda a: a._linalg("eigh_values"), [[2, 4, 4]]),
    ("qr_q of a tall stack", lambda a: a._linalg("qr_q"), [[2, 5, 3]]),
    ("qr_r of a wide stack", lambda a: a._linalg("qr_r"), [[2, 3, 5]]),
    ("svd_s", lambda a: a._linalg("svd_s"), [[2, 5, 3]]),
    ("svd_u of a wide stack", lambda a: a._linalg("svd_u"), [[2, 3, 5]]),
]


@pytest.mark.parametrize("name, function, shapes", LINEAR_ALGEBRA, ids=[c[0] for c in LINEAR_ALGEBRA])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_linear_algebra_agrees_with_the_cpu(name, function, shapes, dtype):
    rng = np.random.default_rng(61)
    on_device, on_cpu, element = compiled_both_ways(function, shapes, dtype)
    values = []
    for s in shapes:
        array = rng.uniform(-1.0, 1.0, size=s)
        if s[-1] == s[-2]:
            array = array + 4.0 * np.eye(s[-1])
        values.append(tensor(array, element))
    expected = flat(on_cpu(values)[0])
    tolerance = 2e-5 if dtype == "float32" else 1e-11
    scale = max(1.0, float(np.max(np.abs(expected))))
    for _ in range(2):
        assert np.allclose(flat(on_device(values)[0]), expected, rtol=0.0, atol=tolerance * scale)


# ---- counted loops as device loops -----------------------------------------------------------


def fori_loss(x, w, s):
    """A loop whose body is element-wise (one device kernel), with a capture broadcast along
    the leading axis and a scalar one."""
    body = lambda i, c, w, s: c * 0.5 + w * c.sin() * s + i * 0.01  # noqa: E731
    c = mx.tensor_fori_loop_region(2, 40, body, x, [w, s])
    return (c * c).sum()


def product_loop_loss(x, w, s):
    """A loop whose body holds a matrix product and a reduction: it runs from the host."""
    body = lambda i, c, w, s: (c @ w).tanh() * 0.5 + c * (c.sum() * s) * 0.1 + i * 0.01  # noqa: E731
    c = mx.tensor_fori_loop_region(0, 9, body, x, [w, s])
    return (c * c).sum()


def scan_loss(x, w, s):
    """A scan whose body holds a matrix product: it runs from the host."""
    body = lambda i, c, w, s: ((c @ w).tanh() * 0.6 + c * s * 0.1, c.tanh() * s)  # noqa: E731
    carry, outputs = mx.tensor_scan_region(0, 10, body, x, [w, s])
    return (carry * carry).sum() + (outputs * outputs).sum() * 0.5


# (name, loss, input shapes): a loop run as one device kernel, and loops run from the host.
LOOP_LOSSES = [
    ("element-wise counted loop", fori_loss, [("x", [2, 3]), ("w", [1, 3]), ("s", [])]),
    ("counted loop with a product", product_loop_loss, [("x", [2, 3]), ("w", [3, 3]), ("s", [])]),
    ("scan with a product", scan_loss, [("x", [2, 3]), ("w", [3, 3]), ("s", [])]),
]


@pytest.mark.parametrize("name, loss, specs", LOOP_LOSSES, ids=[c[0] for c in LOOP_LOSSES])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_loop_derivative_programs_agree_with_the_cpu(name, loss, specs, dtype):
    """The gradient, the tangent and the Hessian-vector product of a loss through a loop,
    each compiled for the GPU and for the CPU, agree."""
    precision, element = (None, mx.float32) if dtype == "float32" else ("float64", mx.float64)
    graph = mx.TensorTraceGraph()
    inputs = [graph.input(name, shape, element) for name, shape in specs]
    graph._begin_trace()
    try:
        value = loss(*inputs)
    finally:
        graph._end_trace()
    names = [name for name, _ in specs]
    tangent_names = {name: "t" + name for name in names}
    reverse, _, gradients = graph._symbolic_vjp([value], [None], [])
    gradients = [gradients[name] for name in names]
    forward, _, tangents = graph._symbolic_jvp([value], tangent_names)
    second, _, hvps = reverse._symbolic_jvp(gradients, tangent_names)
    rng = np.random.default_rng(7)
    arguments = {name: tensor(rng.uniform(-0.5, 0.5, size=shape), element) for name, shape in specs}
    arguments.update({"t" + name: tensor(rng.uniform(-1, 1, size=shape), element) for name, shape in specs})
    tolerance = 1e-4 if dtype == "float32" else 1e-11
    for program, outputs, arity in [(reverse, gradients, 1), (forward, tangents, 2), (second, hvps, 2)]:
        order = names if arity == 1 else names + ["t" + name for name in names]
        values = [arguments[name] for name in order]
        on_device = program._compile(outputs, order, "cuda", 0, precision)
        on_cpu = program._compile(outputs, order, "cpu", 0, precision)
        expected = [flat(t) for t in on_cpu(values)]
        for _ in range(2):  # the second run over the buffers the first handed back
            for got, want in zip(on_device(values), expected):
                scale = max(1.0, np.abs(want).max())
                assert np.allclose(flat(got), want, rtol=0, atol=tolerance * scale)
