"""Function transforms of traced programs: `jit`, `grad`, `value_and_grad`, `vjp`, `jvp`,
`vmap`, `jacobian`, `hessian`, the custom rules `custom_vjp`, `custom_jvp` and
`checkpoint`, and `array`.

Each transform traces the Python function it is given into a `TensorTraceGraph` (the
arguments become typed inputs, Python numbers stay numbers), derives a program from that
graph with the extension's own transforms (`_symbolic_vjp`, `_symbolic_jvp`,
`_inline_batched`, `_custom_rule`), and then either compiles the program once and runs it
on eager tensors, or, when it is called with traced values inside another transform,
splices the program into that trace with `_inline`. Nothing is computed here: every value
comes out of the extension.

Programs are cached per call signature: the structure of the arguments (nested tuples,
lists and dicts), the shape and dtype of every tensor, and the value of every Python
number, which the trace holds as a weak constant. A function is traced once per signature
and traced again when a shape, a dtype, a number or the structure changes.
"""

import functools
import inspect
import struct
import threading
import weakref

from ._morvex import Tensor, TensorTraceGraph, TraceTensor, bool_, float32, float64

__all__ = ["jit", "grad", "value_and_grad", "vjp", "jvp", "vmap", "jacobian", "hessian", "custom_vjp",
           "custom_jvp", "checkpoint", "array"]

_NUMBERS = (bool, int, float)
_TENSORS = (Tensor, TraceTensor)


# ---- nested structures --------------------------------------------------------------------
#
# A structure of tuples, lists, dicts and named tuples is flattened into its leaves and a
# description (a "tree") that is hashable, so it can key a cache, and that rebuilds the
# same structure around new leaves. None is an empty structure, as the users of such
# libraries expect.

class _Marker:
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


_LEAF = _Marker("*")
_NONE = _Marker("None")


def _sorted_keys(mapping):
    try:
        return tuple(sorted(mapping))
    except TypeError:  # keys of mixed kinds keep their insertion order
        return tuple(mapping)


def _flatten(tree, leaves):
    """Appends the leaves of `tree` to `leaves` and returns its tree."""
    kind = type(tree)
    if kind is tuple or kind is list:
        return (kind, None, tuple([_flatten(item, leaves) for item in tree]))
    if kind is dict:
        keys = _sorted_keys(tree)
        return (dict, keys, tuple([_flatten(tree[key], leaves) for key in keys]))
    if tree is None:
        return _NONE
    if isinstance(tree, tuple) and hasattr(kind, "_fields"):
        return (kind, None, tuple([_flatten(item, leaves) for item in tree]))
    leaves.append(tree)
    return _LEAF


def _unflatten(tree, leaves):
    """The structure `tree` around the next leaves of the iterator `leaves`."""
    if tree is _LEAF:
        return next(leaves)
    if tree is _NONE:
        return None
    kind, keys, children = tree
    values = [_unflatten(child, leaves) for child in children]
    if kind is list:
        return values
    if kind is tuple:
        return tuple(values)
    if kind is dict:
        return dict(zip(keys, values))
    return kind(*values)


def _leaf_count(tree):
    if tree is _LEAF:
        return 1
    if tree is _NONE:
        return 0
    return sum(_leaf_count(child) for child in tree[2])


def _rebuild(tree, values):
    if tree is _LEAF:
        return values[0]
    return _unflatten(tree, iter(values))


def _prefix_leaves(prefix, tree, is_value, what):
    """One entry of `prefix` per leaf of `tree`: a value (as `is_value` tells) stands for a
    whole subtree; a container must have the tree's own kind and length there."""
    if is_value(prefix):
        return [prefix] * _leaf_count(tree)
    if tree is _LEAF or tree is _NONE:
        raise ValueError(f"{what} has a {type(prefix).__name__} where the argument holds a single value")
    kind, keys, children = tree
    if isinstance(prefix, dict):
        if kind is not dict or _sorted_keys(prefix) != keys:
            raise ValueError(f"{what} is a dict whose keys do not match the argument's structure")
        items = [prefix[key] for key in keys]
    elif isinstance(prefix, (tuple, list)) and not (kind is dict):
        if len(prefix) != len(children):
            raise ValueError(f"{what} has {len(prefix)} entries where the argument holds {len(children)}")
        items = list(prefix)
    else:
        raise ValueError(f"{what} is a {type(prefix).__name__}, which does not match the argument's structure")
    out = []
    for item, child in zip(items, children):
        out.extend(_prefix_leaves(item, child, is_value, what))
    return out


# ---- argument leaves ----------------------------------------------------------------------

class _Aval(tuple):
    """The shape (a tuple) and dtype of a tensor: what a trace input is declared with."""
    __slots__ = ()

    def __new__(cls, shape, dtype):
        return tuple.__new__(cls, (tuple(shape), dtype))

    shape = property(lambda self: self[0])
    dtype = property(lambda self: self[1])


_SCALAR_F64 = _Aval((), float64)


def _aval(tensor):
    return _Aval(tensor.shape, tensor.dtype)


def _number_key(value):
    """A cache key of a Python number that tells apart what `==` does not: int, float and
    bool of equal value, 0.0 and -0.0, and NaNs (which never equal themselves)."""
    if isinstance(value, float) and (value != value or value == 0.0):
        return (type(value), struct.pack("<d", value))
    return (type(value), value)


def _shape_text(shape):
    return "[" + ", ".join(str(extent) for extent in shape) + "]"


def _dtype_text(dtype):
    return {float64: "float64", float32: "float32", bool_: "bool"}.get(dtype, str(dtype))


def _leaf_error(transform, leaf, where):
    return TypeError(
        f"{transform} arguments must be Tensors, Python numbers, or tuples, lists and dicts of them; "
        f"{_owner_text(where)} holds a {type(leaf).__name__}")


class _Arguments:
    """The leaves of a call split for staging: the cache key of each leaf, the template a
    trace declares for it (an `_Aval` for an input, else the number itself), and the values
    bound to the inputs when the program runs."""
    __slots__ = ("keys", "templates", "bindings", "traced")

    def __init__(self):
        self.keys = []
        self.templates = []
        self.bindings = []
        self.traced = False

    def tensor(self, leaf, aval=None):
        aval = aval or _aval(leaf)
        self.keys.append(aval)
        self.templates.append(aval)
        self.bindings.append(leaf)
        if isinstance(leaf, TraceTensor):
            self.traced = True

    def constant(self, value):
        self.keys.append(_number_key(value))
        self.templates.append(value)


def _split_arguments(leaves, differentiated, owners, transform):
    """`_Arguments` of `leaves`; a differentiated leaf must be floating-point, and a Python
    number there becomes a float64 scalar input so that it has a derivative."""
    split = _Arguments()
    for leaf, diff, owner in zip(leaves, differentiated, owners):
        if isinstance(leaf, _TENSORS):
            if diff and leaf.dtype == bool_:
                raise TypeError(f"{transform} differentiates floating-point values only, but {_owner_text(owner)} holds a "
                                "bool tensor; pass it as an argument that is not differentiated")
            split.tensor(leaf)
        elif isinstance(leaf, _NUMBERS):
            if diff:
                split.tensor(Tensor([], [float(leaf)]), _SCALAR_F64)
            else:
                split.constant(leaf)
        else:
            raise _leaf_error(transform, leaf, owner)
    return split


def _owner_text(owner):
    return f"argument {owner}" if isinstance(owner, int) else f"keyword argument {owner!r}"


def _flatten_call(args, kwargs):
    """Leaves of the positional and keyword arguments, the tree of each positional argument,
    the tree of the keywords, and the owner of each leaf: its position, or its keyword."""
    leaves, owners, trees = [], [], []
    for position, arg in enumerate(args):
        before = len(leaves)
        trees.append(_flatten(arg, leaves))
        owners.extend([position] * (len(leaves) - before))
    keyword_tree = _NONE
    if kwargs:
        keyword_tree = _flatten(dict(kwargs), leaves)
        for key, child in zip(keyword_tree[1], keyword_tree[2]):
            owners.extend([key] * _leaf_count(child))
    return leaves, owners, tuple(trees), keyword_tree


def _call_tree(arg_trees, keyword_tree):
    return ((tuple, None, arg_trees), keyword_tree)


def _calling(fn, tree):
    """A function of the staged leaf values that rebuilds the call and makes it."""
    def call(values):
        args = _unflatten(tree[0], values)
        kwargs = _unflatten(tree[1], values) or {}
        return fn(*args, **kwargs)
    return call


# ---- staging ------------------------------------------------------------------------------

class _Staged:
    """A function traced into its own graph: the input names and avals (the call's tensor
    leaves, then the capture inputs of values of enclosing traces), the output tracers and
    the output structure, and the enclosing tracers the captures stand for."""
    __slots__ = ("graph", "names", "avals", "outputs", "out_tree", "captured")

    def __init__(self, graph, names, avals, outputs, out_tree, captured):
        self.graph = graph
        self.names = names
        self.avals = avals
        self.outputs = outputs
        self.out_tree = out_tree
        self.captured = captured


def _output_tracer(graph, leaf, transform, dtype=None):
    """A result of a traced function as a tracer of `graph`: a tracer of it or of an
    enclosing trace (which becomes a capture input), an eager tensor or a Python number as
    a constant."""
    if isinstance(leaf, TraceTensor):
        return graph._lift(leaf)
    if isinstance(leaf, Tensor):
        return graph._constant(leaf)
    if isinstance(leaf, _NUMBERS):
        if dtype is None:
            dtype = bool_ if isinstance(leaf, bool) else float64
        return graph._constant(Tensor([], [float(leaf)], dtype))
    raise TypeError(f"{transform} needs a function that returns Tensors, Python numbers, or tuples, lists and "
                    f"dicts of them, but it returned a {type(leaf).__name__}")


def _stage(call, tree, templates, names, transform, extra=None):
    """Traces `call` on the leaves of `tree`: each template that is an `_Aval` becomes an
    input named by `names` (in order), any other template is passed as it is. `extra`, if
    given, receives the raw result and returns the value to flatten as the outputs."""
    graph = TensorTraceGraph()
    values, input_names, avals = [], [], []
    named = iter(names)
    for template in templates:
        if type(template) is _Aval:
            name = next(named)
            values.append(graph.input(name, list(template.shape), template.dtype))
            input_names.append(name)
            avals.append(template)
        else:
            values.append(template)
    graph._begin_trace()
    try:
        out = call(iter(values))
        if extra is not None:
            out = extra(out)
        out_leaves = []
        out_tree = _flatten(out, out_leaves)
        outputs = [_output_tracer(graph, leaf, transform) for leaf in out_leaves]
    finally:
        captures = graph._end_trace()
    captured = []
    for name, outer in captures:
        input_names.append(name)
        avals.append(_aval(outer))
        captured.append(outer)
    return _Staged(graph, input_names, avals, outputs, out_tree, captured)


def _leaf_names(templates):
    return [f"arg{index}" for index, template in enumerate(templates) if type(template) is _Aval]


def _no_captures(staged, transform, role):
    if staged.captured:
        raise ValueError(
            f"{transform} {role} reads a traced value of an enclosing transform that is not one of its "
            "arguments; pass that value as an argument")


# ---- programs -----------------------------------------------------------------------------

def _compile_cpu(graph, outputs, names):
    return graph._compile_cpu(outputs, names)


class _Program:
    """A derived graph with its ordered input names and output tracers. On eager tensors it
    runs one executable, compiled on first use; with a traced binding (or a capture, which
    is always traced) it is spliced into the enclosing trace with `_inline`."""
    __slots__ = ("graph", "names", "outputs", "out_tree", "captured", "extra", "_compile", "_executable",
                 "_lock")

    def __init__(self, graph, names, outputs, out_tree=_LEAF, captured=(), compile=_compile_cpu, extra=None):
        self.graph = graph
        self.names = names
        self.outputs = outputs
        self.out_tree = out_tree
        self.captured = list(captured)
        self.extra = extra
        self._compile = compile
        self._executable = None
        self._lock = threading.Lock()

    def __call__(self, bindings, traced):
        if self.captured:
            bindings = list(bindings) + self.captured
            traced = True
        if not self.outputs:
            return []
        if traced:
            return self.graph._inline(self.names, bindings, self.outputs)
        executable = self._executable
        if executable is None:
            with self._lock:
                if self._executable is None:
                    self._executable = self._compile(self.graph, self.outputs, self.names)
                executable = self._executable
        return executable(bindings)


class _Cache:
    """Programs by call signature. A program whose trace captured values of an enclosing
    trace is not kept: those values belong to that trace alone. One build at a time, so
    threads that meet a new signature together trace it once."""
    __slots__ = ("programs", "lock")

    def __init__(self):
        self.programs = {}
        self.lock = threading.RLock()

    def get(self, key, build):
        program = self.programs.get(key)
        if program is None:
            with self.lock:
                program = self.programs.get(key)
                if program is None:
                    program = build()
                    if not program.captured:
                        self.programs[key] = program
        return program


# Transforms called as functions (vjp, jvp) keep their programs per function, as long as
# the function lives.
_FUNCTION_CACHES = weakref.WeakKeyDictionary()
_FUNCTION_CACHES_LOCK = threading.Lock()


def _function_cache(fn, transform):
    try:
        with _FUNCTION_CACHES_LOCK:
            caches = _FUNCTION_CACHES.setdefault(fn, {})
            return caches.setdefault(transform, _Cache())
    except TypeError:  # not weakly referable: a fresh cache, kept by nobody
        return _Cache()


# ---- argument checks ----------------------------------------------------------------------

def _check_callable(fn, transform):
    if not callable(fn):
        raise TypeError(f"{transform} expects a callable function, got {type(fn).__name__}")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _check_argnums(argnums, transform):
    """(tuple of argnums, whether one was given as a plain int)."""
    if _is_int(argnums):
        return (argnums,), True
    if isinstance(argnums, (tuple, list)) and argnums and all(_is_int(n) for n in argnums):
        if len(set(argnums)) != len(argnums):
            raise ValueError(f"{transform} argnums {tuple(argnums)} names an argument twice")
        return tuple(argnums), False
    raise TypeError(f"{transform} argnums must be an int or a non-empty tuple of ints, got {argnums!r}")


def _positions(argnums, count, transform):
    positions = []
    for number in argnums:
        position = number + count if number < 0 else number
        if not 0 <= position < count:
            raise ValueError(
                f"{transform} argnums {number} is out of range for a call with {count} positional "
                f"argument{'s' if count != 1 else ''}")
        positions.append(position)
    if len(set(positions)) != len(positions):
        raise ValueError(f"{transform} argnums {tuple(argnums)} names an argument twice")
    return tuple(positions)


def _wanted(owners, positions):
    """Indexes of the leaves of the arguments at `positions`, in the order of `positions`."""
    return [i for p in positions for i, owner in enumerate(owners) if owner == p]


# ---- jit ----------------------------------------------------------------------------------

def jit(fn, *, static_argnums=(), static_argnames=(), target="cpu", device_ordinal=0, precision=None):
    """Compiles `fn` for `target` once per signature of its arguments and runs the compiled
    program on every later call with that signature.

    The signature is the structure of the arguments (nested tuples, lists and dicts), the
    shape and dtype of each tensor, and the value of each Python number: numbers are weak
    constants of the trace, so a new value traces again (pass a `Tensor` for a value that
    changes from call to call). Arguments named by `static_argnums` or `static_argnames`
    are passed to `fn` as they are and key the cache by value, so they must be hashable.
    The results come back as eager tensors in the structure `fn` returned. `target`,
    `device_ordinal` and `precision` are those of the compiler ("cpu", "cuda", "mlx";
    `precision="float64"`), and a target's refusal is raised with its own class and text.
    Called with traced values inside another transform, the jitted function is traced once
    per signature as well and spliced into that trace.

    >>> import morvex as mx
    >>> @mx.jit
    ... def step(x, w):
    ...     return (x * w).sum() + 1.0
    >>> step(mx.Tensor([2], [1.0, 2.0]), mx.Tensor([2], [3.0, 4.0]))
    Tensor(12., dtype=float64)
    """
    _check_callable(fn, "jit")
    statics = _check_statics(static_argnums, static_argnames)

    def compile_for_target(graph, outputs, names):
        return graph._compile(outputs, names, target, device_ordinal, precision)

    transform = _Jit(fn, statics, compile_for_target)
    fast = transform.fast
    tensor_type, tracer_type = Tensor, TraceTensor

    @functools.wraps(fn)
    def jitted(*args, **kwargs):
        # The common call, tensors only, keyed by their avals without building trees.
        if not kwargs and not statics[0]:
            key = []
            traced = False
            for arg in args:
                kind = type(arg)
                if kind is tensor_type:
                    key.append((arg.dtype, *arg.shape))
                elif kind is tracer_type:
                    key.append((arg.dtype, *arg.shape))
                    traced = True
                else:
                    break
            else:
                program = fast.get(tuple(key))
                if program is not None:
                    results = program(args, traced)
                    if program.out_tree is _LEAF:
                        return results[0]
                    return _unflatten(program.out_tree, iter(results))
        return transform(args, kwargs)

    return jitted


def _check_statics(static_argnums, static_argnames):
    numbers = (static_argnums,) if _is_int(static_argnums) else tuple(static_argnums)
    if not all(_is_int(n) for n in numbers):
        raise TypeError(f"jit static_argnums must be an int or a tuple of ints, got {static_argnums!r}")
    names = (static_argnames,) if isinstance(static_argnames, str) else tuple(static_argnames)
    if not all(isinstance(n, str) for n in names):
        raise TypeError(f"jit static_argnames must be a str or a tuple of str, got {static_argnames!r}")
    return numbers, names


class _Jit:
    __slots__ = ("fn", "statics", "compile", "cache", "fast")

    def __init__(self, fn, statics, compile):
        self.fn = fn
        self.statics = statics
        self.compile = compile
        self.cache = _Cache()
        self.fast = {}

    def _split_statics(self, args, kwargs):
        numbers, names = self.statics
        count = len(args)
        positions = sorted({n + count if n < 0 else n for n in numbers if -count <= n < count})
        static_values = [(p, args[p]) for p in positions] + sorted(
            ((name, kwargs[name]) for name in names if name in kwargs), key=lambda item: item[0])
        for where, value in static_values:
            try:
                hash(value)
            except TypeError:
                label = f"argument {where}" if isinstance(where, int) else f"argument {where!r}"
                raise TypeError(
                    f"jit static {label} must be hashable, got an unhashable {type(value).__name__}: static "
                    "arguments key the compilation cache; pass a hashable value such as a tuple") from None
        dynamic = tuple(arg for p, arg in enumerate(args) if p not in positions)
        dynamic_kwargs = {k: v for k, v in kwargs.items() if k not in names}
        return tuple(positions), tuple(static_values), dynamic, dynamic_kwargs

    def __call__(self, args, kwargs):
        positions, static_values, dynamic, dynamic_kwargs = self._split_statics(args, kwargs)
        leaves, owners, arg_trees, keyword_tree = _flatten_call(dynamic, dynamic_kwargs)
        split = _split_arguments(leaves, [False] * len(leaves), owners, "jit")
        tree = _call_tree(arg_trees, keyword_tree)
        key = (tree, tuple(split.keys), static_values)
        program = self.cache.get(key, lambda: self._build(tree, split.templates, positions, static_values))
        # The call of tensors only is served by the wrapper's own lookup from now on.
        if (not program.captured and not kwargs and not positions
                and all(type(a) is Tensor or type(a) is TraceTensor for a in args)):
            self.fast[tuple((a.dtype, *a.shape) for a in args)] = program
        results = program(split.bindings, split.traced)
        return _rebuild(program.out_tree, results)

    def _build(self, tree, templates, positions, static_values):
        fn = self.fn
        statics = dict(static_values)

        def call(values):
            dynamic = list(_unflatten(tree[0], values))
            kwargs = _unflatten(tree[1], values) or {}
            args = []
            for p in range(len(dynamic) + len(positions)):
                args.append(statics[p] if p in statics else dynamic.pop(0))
            kwargs.update({k: v for k, v in static_values if isinstance(k, str)})
            return fn(*args, **kwargs)

        staged = _stage(call, tree, templates, _leaf_names(templates), "jit")
        return _Program(staged.graph, staged.names, staged.outputs, staged.out_tree, staged.captured,
                        self.compile)


# ---- grad and value_and_grad --------------------------------------------------------------

def _scalar_output(out, transform, has_aux):
    """The output of a differentiated function as (main, aux), checked for its shape."""
    if has_aux:
        if not isinstance(out, (tuple, list)) or len(out) != 2:
            raise TypeError(f"{transform} with has_aux=True needs a function that returns a pair (output, "
                            f"auxiliary data), but it returned a {type(out).__name__}")
        main, aux = out
    else:
        main, aux = out, None
    if isinstance(main, (tuple, list, dict)) or main is None:
        raise TypeError(f"{transform} needs a function that returns one scalar, but it returned a "
                        f"{type(main).__name__}")
    if isinstance(main, _TENSORS):
        if main.shape:
            raise TypeError(f"{transform} needs a function with a scalar output, but its output has shape "
                            f"{_shape_text(main.shape)}; use jacobian or vjp for other outputs")
        if main.dtype == bool_:
            raise TypeError(f"{transform} needs a function with a floating-point output, but its output is a "
                            "bool tensor")
    return (main, aux)


def value_and_grad(fn, argnums=0, has_aux=False):
    """A function computing `fn` and its gradient with respect to the arguments `argnums`
    together, in one program compiled once per signature of the arguments.

    `fn` must return a floating-point scalar (with `has_aux=True`, a pair of that scalar and
    any structure of auxiliary values). The gradient has the structure of the argument
    (a tuple of such structures when `argnums` is a tuple) and each leaf the dtype of its
    argument; a Python number in a differentiated argument is taken as a float64 scalar.
    The result is `(value, gradient)`, or `((value, aux), gradient)` with `has_aux`.

    >>> import morvex as mx
    >>> loss = lambda w, x: ((x * w - 1.0) ** 2).sum()
    >>> value, gradient = mx.value_and_grad(loss)(mx.Tensor([2], [0.5, 2.0]), mx.Tensor([2], [2.0, 1.0]))
    >>> value, gradient
    (Tensor(1., dtype=float64), Tensor([0., 2.], dtype=float64))
    """
    _check_callable(fn, "value_and_grad")
    transform = _Grad(fn, argnums, bool(has_aux), "value_and_grad")

    @functools.wraps(fn)
    def value_and_gradient(*args, **kwargs):
        return transform(args, kwargs)

    return value_and_gradient


def grad(fn, argnums=0, has_aux=False):
    """A function computing the gradient of `fn` with respect to the arguments `argnums`,
    as `value_and_grad` does, without the value (with `has_aux=True`: `(gradient, aux)`).

    >>> import morvex as mx
    >>> mx.grad(lambda x: (x * x).sum())(mx.Tensor([3], [1.0, 2.0, 3.0]))
    Tensor([2., 4., 6.], dtype=float64)
    """
    _check_callable(fn, "grad")
    transform = _Grad(fn, argnums, bool(has_aux), "grad")

    @functools.wraps(fn)
    def gradient(*args, **kwargs):
        value, gradients = transform(args, kwargs)
        return (gradients, value[1]) if has_aux else gradients

    return gradient


class _Differentiating:
    """What `grad` and `jacobian` share: a call's arguments split by `argnums`, its program
    (built by `_build` from the call's tree, the templates and the indexes of the
    differentiated leaves) run, and the derivative leaves put in the arguments' structure."""
    __slots__ = ("fn", "argnums", "single", "name", "cache")

    def __init__(self, fn, argnums, name):
        self.fn = fn
        self.argnums, self.single = _check_argnums(argnums, name)
        self.name = name
        self.cache = _Cache()

    def _run(self, args, kwargs):
        positions = _positions(self.argnums, len(args), self.name)
        leaves, owners, arg_trees, keyword_tree = _flatten_call(args, kwargs)
        split = _split_arguments(leaves, [owner in positions for owner in owners], owners, self.name)
        tree = _call_tree(arg_trees, keyword_tree)
        key = (positions, tree, tuple(split.keys))
        program = self.cache.get(key, lambda: self._build(tree, split.templates, _wanted(owners, positions)))
        return program, program(split.bindings, split.traced), (positions, arg_trees)

    def _structured(self, derivatives, where):
        """The next derivative leaves in the structure of the differentiated arguments."""
        positions, arg_trees = where
        trees = [_unflatten(arg_trees[p], derivatives) for p in positions]
        return trees[0] if self.single else tuple(trees)


class _Grad(_Differentiating):
    __slots__ = ("has_aux",)

    def __init__(self, fn, argnums, has_aux, name):
        super().__init__(fn, argnums, name)
        self.has_aux = has_aux

    def __call__(self, args, kwargs):
        program, results, where = self._run(args, kwargs)
        aux_count, grad_start = program.extra
        gradient = self._structured(iter(results[grad_start:]), where)
        if self.has_aux:
            return (results[0], _unflatten(program.out_tree, iter(results[1:1 + aux_count]))), gradient
        return results[0], gradient

    def _build(self, tree, templates, wanted):
        has_aux, name = self.has_aux, self.name
        staged = _stage(_calling(self.fn, tree), tree, templates, _leaf_names(templates), name,
                        lambda out: _scalar_output(out, name, has_aux))
        (main, *aux) = staged.outputs
        derived, kept, gradients = staged.graph._symbolic_vjp([main], [None], staged.outputs)
        outputs = kept + [gradients[f"arg{i}"] for i in wanted]
        aux_tree = staged.out_tree[2][1] if has_aux else _NONE
        return _Program(derived, staged.names, outputs, aux_tree, staged.captured, extra=(len(aux), len(kept)))


# ---- vjp and jvp --------------------------------------------------------------------------

def vjp(fn, *primals, has_aux=False):
    """The outputs of `fn` at `primals` and a function of cotangents that returns their
    vector-Jacobian product, one gradient per primal in its structure.

    The cotangents have the structure of the outputs and each leaf the shape and dtype of
    its output. Python numbers among the primals are float64 scalars. With `has_aux=True`,
    `fn` returns `(outputs, aux)` and the result is `(outputs, vjp_fn, aux)`. Like `jit`,
    the programs are traced once per signature of the primals and kept while `fn` lives.

    >>> import morvex as mx
    >>> out, pullback = mx.vjp(lambda x: x * x, mx.Tensor([2], [1.0, 3.0]))
    >>> pullback(mx.Tensor([2], [1.0, 10.0]))
    (Tensor([ 2., 60.], dtype=float64),)
    """
    _check_callable(fn, "vjp")
    cache = _function_cache(fn, ("vjp", bool(has_aux)))
    leaves, owners, arg_trees, _ = _flatten_call(primals, {})
    split = _split_arguments(leaves, [True] * len(leaves), owners, "vjp")
    tree = _call_tree(arg_trees, _NONE)
    key = (tree, tuple(split.keys))

    def build():
        def extra(out):
            if has_aux:
                if not isinstance(out, (tuple, list)) or len(out) != 2:
                    raise TypeError("vjp with has_aux=True needs a function that returns a pair (outputs, "
                                    f"auxiliary data), but it returned a {type(out).__name__}")
                return (out[0], out[1])
            return out

        staged = _stage(_calling(fn, tree), tree, split.templates, _leaf_names(split.templates), "vjp", extra)
        main_tree, aux_tree = staged.out_tree[2] if has_aux else (staged.out_tree, _NONE)
        program = _Program(staged.graph, staged.names, staged.outputs, staged.out_tree, staged.captured)
        program.extra = _VjpParts(staged, main_tree, aux_tree)
        return program

    program = cache.get(key, build)
    results = program(split.bindings, split.traced)
    parts = program.extra
    main_count = _leaf_count(parts.main_tree)
    outputs = _rebuild(parts.main_tree, results[:main_count]) if main_count else _unflatten(parts.main_tree,
                                                                                              iter(()))
    bindings, traced = split.bindings, split.traced

    def vjp_fn(cotangents):
        """The gradients of the primals for `cotangents` (the structure of the outputs)."""
        ct_leaves = []
        if _flatten(cotangents, ct_leaves) != parts.main_tree:
            raise ValueError("vjp cotangents must have the structure of the outputs")
        ct_traced = traced
        for index, (ct, aval) in enumerate(zip(ct_leaves, parts.main_avals)):
            if not isinstance(ct, _TENSORS) or _aval(ct) != aval:
                raise ValueError(f"vjp cotangent {index} must be a tensor of shape {_shape_text(aval.shape)} and "
                                 f"dtype {_dtype_text(aval.dtype)}, the output's, got {_describe(ct)}")
            ct_traced = ct_traced or isinstance(ct, TraceTensor)
        derived = parts.derived()
        gradients = iter(derived(list(bindings) + ct_leaves, ct_traced))
        return tuple(_unflatten(arg_tree, gradients) for arg_tree in arg_trees)

    if has_aux:
        aux = _unflatten(parts.aux_tree, iter(results[main_count:]))
        return outputs, vjp_fn, aux
    return outputs, vjp_fn


def _describe(value):
    if isinstance(value, _TENSORS):
        return f"a tensor of shape {_shape_text(value.shape)} and dtype {_dtype_text(value.dtype)}"
    return f"a {type(value).__name__}"


class _VjpParts:
    """The traced function of a `vjp` call and its derivative program, made on the first
    call of a pullback."""
    __slots__ = ("staged", "main_tree", "aux_tree", "main_avals", "_derived", "_lock")

    def __init__(self, staged, main_tree, aux_tree):
        self.staged = staged
        self.main_tree = main_tree
        self.aux_tree = aux_tree
        self.main_avals = [_aval(t) for t in staged.outputs[:_leaf_count(main_tree)]]
        self._derived = None
        self._lock = threading.Lock()

    def derived(self):
        with self._lock:
            if self._derived is None:
                staged = self.staged
                main = staged.outputs[:len(self.main_avals)]
                ct_names = [f"ct{j}" for j in range(len(main))]
                derived, _, gradients = staged.graph._symbolic_vjp(main, ct_names, [])
                primal_names = staged.names[:len(staged.names) - len(staged.captured)]
                names = primal_names + ct_names + staged.names[len(primal_names):]
                self._derived = _Program(derived, names, [gradients[n] for n in primal_names],
                                         captured=staged.captured)
            return self._derived


def jvp(fn, primals, tangents):
    """The outputs of `fn` at `primals` and their tangents along `tangents` (the
    Jacobian-vector product), as the pair `(outputs, output_tangents)`.

    `primals` and `tangents` are tuples (or lists) of the arguments, of one structure; each
    tangent has the shape and dtype of its primal. Python numbers among the primals are
    float64 scalars, and their tangents may be numbers too. Like `jit`, the program is
    traced once per signature and kept while `fn` lives.

    >>> import morvex as mx
    >>> mx.jvp(lambda x: x * x, (mx.Tensor([2], [1.0, 3.0]),), (mx.Tensor([2], [1.0, 0.5]),))
    (Tensor([1., 9.], dtype=float64), Tensor([2., 3.], dtype=float64))
    """
    _check_callable(fn, "jvp")
    if not isinstance(primals, (tuple, list)) or not isinstance(tangents, (tuple, list)):
        raise TypeError("jvp primals and tangents must be tuples or lists of arguments, got "
                        f"{type(primals).__name__} and {type(tangents).__name__}")
    if len(primals) != len(tangents):
        raise ValueError(f"jvp got {len(primals)} primals and {len(tangents)} tangents; give one tangent per primal")
    leaves, owners, arg_trees, _ = _flatten_call(tuple(primals), {})
    tangent_leaves = []
    if _flatten(tuple(tangents), tangent_leaves) != (tuple, None, arg_trees):
        raise ValueError("jvp tangents must have the structure of the primals")
    split = _split_arguments(leaves, [True] * len(leaves), owners, "jvp")
    tangent_bindings = []
    for index, (tangent, aval) in enumerate(zip(tangent_leaves, split.templates)):
        if isinstance(tangent, _NUMBERS) and aval == _SCALAR_F64 and isinstance(leaves[index], _NUMBERS):
            tangent = Tensor([], [float(tangent)])
        if not isinstance(tangent, _TENSORS) or _aval(tangent) != aval:
            raise ValueError(f"jvp tangent {index} must be a tensor of shape {_shape_text(aval.shape)} and dtype "
                             f"{_dtype_text(aval.dtype)}, its primal's, got {_describe(tangent)}")
        split.traced = split.traced or isinstance(tangent, TraceTensor)
        tangent_bindings.append(tangent)
    tree = _call_tree(arg_trees, _NONE)
    key = (tree, tuple(split.keys))

    def build():
        staged = _stage(_calling(fn, tree), tree, split.templates, _leaf_names(split.templates), "jvp")
        primal_names = staged.names[:len(staged.names) - len(staged.captured)]
        tangent_names = [f"tangent{i}" for i in range(len(primal_names))]
        program_outputs = []
        if staged.outputs:
            derived, values, output_tangents = staged.graph._symbolic_jvp(
                staged.outputs, dict(zip(primal_names, tangent_names)))
            program_outputs = values + output_tangents
        else:
            derived = staged.graph
        names = primal_names + tangent_names + staged.names[len(primal_names):]
        return _Program(derived, names, program_outputs, staged.out_tree, staged.captured)

    program = _function_cache(fn, "jvp").get(key, build)
    results = program(split.bindings + tangent_bindings, split.traced)
    half = len(results) // 2
    return _rebuild(program.out_tree, results[:half]), _rebuild(program.out_tree, results[half:])


# ---- vmap ---------------------------------------------------------------------------------

def _is_axis(value):
    return value is None or _is_int(value)


def vmap(fn, in_axes=0, out_axes=0):
    """A function mapping `fn` over an axis of its arguments, as one batched program.

    `in_axes` gives each positional argument's mapped axis, or None for an argument every
    member shares: one int or None for all of them, or a tuple (or list) with one entry per
    positional argument, where an entry may itself be a tuple, list or dict matching the
    argument's structure. Keyword arguments are mapped along axis 0. Python numbers are
    shared constants. `out_axes` places the batch axis in each output (an int, or None for
    an output that depends on no mapped argument, or a structure matching the outputs); an
    output that depends on no mapped argument is broadcast along the batch. Another axis
    than 0 is moved to the front for the batching and the batch axis back to its place
    after it. Control flow (`tensor_fori_loop_region`, `tensor_scan_region`,
    `tensor_while_loop_region`, `tensor_cond`), jitted functions, gradients and nested
    vmaps are batched too; a while loop runs each member to its own trip count.

    >>> import morvex as mx
    >>> dot = lambda a, b: (a * b).sum()
    >>> mx.vmap(dot, in_axes=(0, None))(mx.Tensor([2, 3], [1, 2, 3, 4, 5, 6]), mx.Tensor([3], [1, 0, -1]))
    Tensor([-2., -2.], dtype=float64)
    """
    _check_callable(fn, "vmap")
    if not (_is_axis(in_axes) or isinstance(in_axes, (tuple, list))):
        raise TypeError(f"vmap in_axes must be an int, None, or a tuple with one entry per positional argument, "
                        f"got {type(in_axes).__name__}")
    if not (_is_axis(out_axes) or isinstance(out_axes, (tuple, list, dict))):
        raise TypeError(f"vmap out_axes must be an int, None, or a structure matching the outputs, got "
                        f"{type(out_axes).__name__}")
    transform = _Vmap(fn, in_axes, out_axes)

    @functools.wraps(fn)
    def mapped(*args, **kwargs):
        return transform(args, kwargs)

    return mapped


class _Vmap:
    __slots__ = ("fn", "in_axes", "out_axes", "cache")

    def __init__(self, fn, in_axes, out_axes):
        self.fn = fn
        self.in_axes = in_axes
        self.out_axes = out_axes
        self.cache = _Cache()

    def _axes(self, arg_trees, keyword_tree):
        in_axes = self.in_axes
        if isinstance(in_axes, (tuple, list)):
            if len(in_axes) != len(arg_trees):
                raise ValueError(f"vmap in_axes has {len(in_axes)} entries for a call with {len(arg_trees)} "
                                 "positional arguments; give one entry per positional argument")
            entries = in_axes
        else:
            entries = [in_axes] * len(arg_trees)
        axes = []
        for position, (entry, tree) in enumerate(zip(entries, arg_trees)):
            axes.extend(_prefix_leaves(entry, tree, _is_axis, f"vmap in_axes entry of argument {position}"))
        axes.extend([0] * _leaf_count(keyword_tree))
        return axes

    def __call__(self, args, kwargs):
        leaves, owners, arg_trees, keyword_tree = _flatten_call(args, kwargs)
        axes = self._axes(arg_trees, keyword_tree)
        split = _Arguments()
        mapped_axes, size, sized_by = [], None, None
        for leaf, axis, owner in zip(leaves, axes, owners):
            if axis is None:
                if isinstance(leaf, _TENSORS):
                    split.tensor(leaf)
                    mapped_axes.append(None)
                elif isinstance(leaf, _NUMBERS):
                    split.constant(leaf)
                else:
                    raise _leaf_error("vmap", leaf, owner)
                continue
            if not isinstance(leaf, _TENSORS):
                if isinstance(leaf, _NUMBERS):
                    raise ValueError(f"vmap cannot map a Python number ({_owner_text(owner)}); give it in_axes None")
                raise _leaf_error("vmap", leaf, owner)
            shape = leaf.shape
            rank = len(shape)
            if not -rank <= axis < rank:
                raise ValueError(f"vmap in_axes {axis} is out of range for {_owner_text(owner)} of shape "
                                 f"{_shape_text(shape)}")
            axis = axis + rank if axis < 0 else axis
            if size is None:
                size, sized_by = shape[axis], (_owner_text(owner), axis)
            elif shape[axis] != size:
                raise ValueError(f"vmap got mapped axes of different sizes: {sized_by[0]} has size {size} on axis "
                                 f"{sized_by[1]} and {_owner_text(owner)} has size {shape[axis]} on axis {axis}")
            member = _Aval(shape[:axis] + shape[axis + 1:], leaf.dtype)
            split.keys.append((axis, _aval(leaf)))
            split.templates.append(member)
            split.bindings.append(leaf)
            split.traced = split.traced or isinstance(leaf, TraceTensor)
            mapped_axes.append(axis)
        if size is None:
            raise ValueError("vmap needs at least one mapped argument, but every in_axes entry is None")
        tree = _call_tree(arg_trees, keyword_tree)
        key = (tree, tuple(split.keys))
        program = self.cache.get(key, lambda: self._build(tree, split, leaves, mapped_axes, size))
        return _rebuild(program.out_tree, program(split.bindings, split.traced))

    def _build(self, tree, split, leaves, mapped_axes, size):
        staged = _stage(_calling(self.fn, tree), tree, split.templates, _leaf_names(split.templates), "vmap")
        target = TensorTraceGraph()
        bindings, mapped = [], []
        full_avals = [_aval(leaf) for leaf in split.bindings]
        for name, aval, axis in zip(staged.names, full_avals + staged.avals[len(full_avals):],
                                    mapped_axes + [None] * len(staged.captured)):
            value = target.input(name, list(aval.shape), aval.dtype)
            if axis:
                order = list(range(len(aval.shape)))
                order.insert(0, order.pop(axis))
                value = value.transpose(order)
            bindings.append(value)
            mapped.append(axis is not None)
        pairs = staged.graph._inline_batched(staged.names, bindings, mapped, size, staged.outputs)
        out_axes = _prefix_leaves(self.out_axes, staged.out_tree, _is_axis, "vmap out_axes")
        outputs = []
        for index, ((value, is_mapped), axis) in enumerate(zip(pairs, out_axes)):
            if axis is None:
                if is_mapped:
                    raise ValueError(f"vmap out_axes None for output {index}, which depends on a mapped argument")
                outputs.append(value)
                continue
            if not is_mapped:
                value = value.broadcast_to([size] + value.shape)
            rank = len(value.shape)
            if not -rank <= axis < rank:
                raise ValueError(f"vmap out_axes {axis} is out of range for output {index} of shape "
                                 f"{_shape_text(value.shape)}")
            axis = axis + rank if axis < 0 else axis
            if axis:
                order = list(range(1, rank))
                order.insert(axis, 0)
                value = value.transpose(order)
            outputs.append(value)
        return _Program(target, staged.names, outputs, staged.out_tree, staged.captured)


# ---- jacobian and hessian -----------------------------------------------------------------

def _size(shape):
    count = 1
    for extent in shape:
        count *= extent
    return count


def _basis(graph, size, offset, aval):
    """Rows `offset`... of the identity of order `size`, as [size, *aval.shape] constants."""
    eye = graph._constant(Tensor.eye(size))
    part = eye.slice(1, offset, offset + _size(aval.shape)).reshape([size] + list(aval.shape))
    return part.astype(aval.dtype) if aval.dtype != float64 else part


def _offsets(avals):
    offsets, total = [], 0
    for aval in avals:
        offsets.append(total)
        total += _size(aval.shape)
    return offsets, total


def _jacobian_inputs(staged):
    graph = TensorTraceGraph()
    return graph, [graph.input(name, list(aval.shape), aval.dtype) for name, aval in zip(staged.names, staged.avals)]


def _reverse_jacobian(staged, wanted, in_avals):
    """Blocks d output j / d input i (output-major) from the gradients of every output
    along each row of the identity: one reverse-mode program batched over the rows."""
    out_avals = [_aval(t) for t in staged.outputs]
    ct_names = [f"ct{j}" for j in range(len(out_avals))]
    derived, _, gradients = staged.graph._symbolic_vjp(staged.outputs, ct_names, [])
    out_offsets, rows = _offsets(out_avals)
    graph, inputs = _jacobian_inputs(staged)
    basis = [_basis(graph, rows, offset, aval) for offset, aval in zip(out_offsets, out_avals)]
    pairs = derived._inline_batched(staged.names + ct_names, inputs + basis,
                                    [False] * len(inputs) + [True] * len(basis), rows,
                                    [gradients[name] for name in wanted])
    blocks = []
    for offset, out_aval in zip(out_offsets, out_avals):
        for (gradient, is_mapped), in_aval in zip(pairs, in_avals):
            if not is_mapped:
                gradient = gradient.broadcast_to([rows] + list(in_aval.shape))
            part = gradient.slice(0, offset, offset + _size(out_aval.shape))
            blocks.append(part.reshape(list(out_aval.shape) + list(in_aval.shape)))
    return graph, blocks


def _forward_jacobian(staged, wanted, in_avals):
    """Blocks d output j / d input i (output-major) from the tangents of every output
    along each column of the identity: one forward-mode program batched over them."""
    tangent_names = [f"tangent{i}" for i in range(len(wanted))]
    derived, _, tangents = staged.graph._symbolic_jvp(staged.outputs, dict(zip(wanted, tangent_names)))
    in_offsets, columns = _offsets(in_avals)
    graph, inputs = _jacobian_inputs(staged)
    basis = [_basis(graph, columns, offset, aval) for offset, aval in zip(in_offsets, in_avals)]
    pairs = derived._inline_batched(staged.names + tangent_names, inputs + basis,
                                    [False] * len(inputs) + [True] * len(basis), columns, tangents)
    blocks = []
    for (tangent, is_mapped), output in zip(pairs, staged.outputs):
        out_shape = list(output.shape)
        if not is_mapped:
            tangent = tangent.broadcast_to([columns] + out_shape)
        for offset, in_aval in zip(in_offsets, in_avals):
            count = _size(in_aval.shape)
            part = tangent.slice(0, offset, offset + count).reshape([count, _size(out_shape)])
            blocks.append(part.transpose().reshape(out_shape + list(in_aval.shape)))
    return graph, blocks


def jacobian(fn, argnums=0):
    """A function computing the Jacobian of `fn` with respect to the arguments `argnums`,
    in one program compiled once per signature.

    Every output leaf of shape O and argument leaf of shape I give a block of shape O + I;
    the result has the structure of the outputs, each output holding the structure of the
    argument (a tuple of them when `argnums` is a tuple). Reverse mode, batched over the
    rows, serves functions with fewer output than input elements, and functions that call a
    `custom_vjp` function; forward mode, batched over the columns, serves the others. When
    the chosen mode cannot differentiate the function (a while loop refuses reverse mode),
    the other one is used.

    >>> import morvex as mx
    >>> mx.jacobian(lambda x: x * x)(mx.Tensor([2], [1.0, 3.0]))
    Tensor([[2., 0.],
            [0., 6.]], dtype=float64)
    """
    _check_callable(fn, "jacobian")
    transform = _Jacobian(fn, argnums, None, "jacobian")

    @functools.wraps(fn)
    def jacobian_of(*args, **kwargs):
        return transform(args, kwargs)

    return jacobian_of


def hessian(fn, argnums=0):
    """A function computing the Hessian of the scalar function `fn` with respect to the
    arguments `argnums`: the forward-mode Jacobian of its reverse-mode gradient (reverse
    over reverse when `fn` calls a `custom_vjp` function), in one program compiled once per
    signature. The blocks nest as in `jacobian`.

    >>> import morvex as mx
    >>> mx.hessian(lambda x: (x * x * x).sum())(mx.Tensor([2], [1.0, 2.0]))
    Tensor([[ 6.,  0.],
            [ 0., 12.]], dtype=float64)
    """
    _check_callable(fn, "hessian")
    inner = _Jacobian(fn, argnums, "reverse", "hessian")

    def gradient(*args, **kwargs):
        return inner(args, kwargs)

    transform = _Jacobian(gradient, argnums, "forward", "hessian")

    @functools.wraps(fn)
    def hessian_of(*args, **kwargs):
        return transform(args, kwargs)

    return hessian_of


class _Jacobian(_Differentiating):
    __slots__ = ("prefer",)

    def __init__(self, fn, argnums, prefer, name):
        super().__init__(fn, argnums, name)
        self.prefer = prefer

    def __call__(self, args, kwargs):
        program, results, where = self._run(args, kwargs)
        blocks = iter(results)
        return _rebuild(program.out_tree, [self._structured(blocks, where) for _ in range(program.extra)])

    def _build(self, tree, templates, wanted):
        staged = _stage(_calling(self.fn, tree), tree, templates, _leaf_names(templates), self.name)
        wanted = [f"arg{i}" for i in wanted]
        by_name = dict(zip(staged.names, staged.avals))
        in_avals = [by_name[name] for name in wanted]
        count = len(staged.outputs)
        if not count:
            return _Program(staged.graph, staged.names, [], staged.out_tree, staged.captured, extra=0)
        rows = sum(_size(t.shape) for t in staged.outputs)
        columns = sum(_size(a.shape) for a in in_avals)
        prefer = self.prefer or ("reverse" if rows < columns else "forward")
        if staged.graph._prefers_reverse_mode:
            prefer = "reverse"
        modes = [_reverse_jacobian, _forward_jacobian]
        if prefer == "forward":
            modes.reverse()
        try:
            graph, blocks = modes[0](staged, wanted, in_avals)
        except ValueError as first:
            try:
                graph, blocks = modes[1](staged, wanted, in_avals)
            except ValueError:
                raise first from None
        return _Program(graph, staged.names, blocks, staged.out_tree, staged.captured, extra=count)


# ---- custom rules -------------------------------------------------------------------------

def _operands(transform, args, nondiff):
    """The leaves of the differentiated arguments as `_Arguments` (tensors are operands,
    numbers constants), the static key of the others, and the trees."""
    count = len(args)
    statics = sorted({n + count if n < 0 else n for n in nondiff if -count <= n < count})
    static_values = tuple((p, args[p]) for p in statics)
    try:
        hash(static_values)
    except TypeError:
        raise TypeError(f"{transform} nondiff_argnums arguments must be hashable: they key its cache") from None
    dynamic = tuple(a for p, a in enumerate(args) if p not in statics)
    leaves, owners, arg_trees, _ = _flatten_call(dynamic, {})
    split = _split_arguments(leaves, [False] * len(leaves), owners, transform)
    return statics, static_values, dynamic, split, arg_trees


def _with_statics(dynamic, static_values):
    statics = dict(static_values)
    dynamic = list(dynamic)
    return [statics[p] if p in statics else dynamic.pop(0) for p in range(len(dynamic) + len(statics))]


def _positional(fn, args, kwargs, transform):
    if not kwargs:
        return args
    try:
        bound = inspect.signature(fn).bind(*args, **kwargs)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{transform} function {_name(fn)}: {error}") from None
    if bound.kwargs:
        raise TypeError(f"{transform} function {_name(fn)} takes keyword-only arguments, which it cannot "
                        "differentiate; pass them positionally")
    return bound.args


def _name(fn):
    return getattr(fn, "__name__", type(fn).__name__)


def _traced_call(split):
    return split.traced or TensorTraceGraph._tracing()


def _stage_operands(fn, static_values, tree, templates, transform, extra=None):
    def call(values):
        return fn(*_with_statics(_unflatten(tree[0], values), static_values))

    return _stage(call, tree, templates, _leaf_names(templates), transform, extra)


def _pair(transform, role):
    def check(out):
        if not isinstance(out, (tuple, list)) or len(out) != 2:
            raise TypeError(f"{transform} {role} must return a pair, got a {type(out).__name__}")
        return (out[0], out[1])
    return check


def _matching_leaves(value, tree, what):
    """The leaves of `value` along `tree`; None anywhere stands for a whole subtree of
    absent (zero) leaves."""
    if value is None:
        return [None] * _leaf_count(tree)
    if tree is _LEAF:
        return [value]
    if tree is _NONE:
        raise ValueError(f"{what} has a value where the argument holds None")
    kind, keys, children = tree
    if kind is dict:
        if not isinstance(value, dict) or _sorted_keys(value) != keys:
            raise ValueError(f"{what} does not have the structure of the argument")
        items = [value[key] for key in keys]
    else:
        if not isinstance(value, (tuple, list)) or len(value) != len(children):
            raise ValueError(f"{what} does not have the structure of the argument")
        items = list(value)
    out = []
    for item, child in zip(items, children):
        out.extend(_matching_leaves(item, child, what))
    return out


class _CustomCall:
    """A frozen rule with the primal graph whose outputs a call splices."""
    __slots__ = ("rule", "graph", "names", "outputs", "out_tree", "captured")

    def __init__(self, rule, staged, names=None, captured=()):
        self.rule = rule
        self.graph = staged.graph
        self.names = names or staged.names
        self.outputs = staged.outputs
        self.out_tree = staged.out_tree
        self.captured = list(captured)

    def __call__(self, bindings):
        results = self.graph._custom_call(self.rule, self.names, list(bindings) + self.captured, self.outputs)
        return _rebuild(self.out_tree, results)


class _CustomFunction:
    """What `custom_vjp` and `custom_jvp` share: the wrapped function, its static
    arguments, and the rules made per signature."""

    _transform = "custom"

    def __init__(self, fun, nondiff_argnums=()):
        _check_callable(fun, self._transform)
        functools.update_wrapper(self, fun)
        self.fun = fun
        numbers = (nondiff_argnums,) if _is_int(nondiff_argnums) else tuple(nondiff_argnums)
        if not all(_is_int(n) for n in numbers):
            raise TypeError(f"{self._transform} nondiff_argnums must be a tuple of ints, got {nondiff_argnums!r}")
        self.nondiff_argnums = numbers
        self._cache = _Cache()
        self._building = threading.local()

    def __call__(self, *args, **kwargs):
        self._ready()
        args = _positional(self.fun, args, kwargs, self._transform)
        _, static_values, dynamic, split, arg_trees = _operands(self._transform, args, self.nondiff_argnums)
        # While its rule is being traced (a `fwd` or `jvp` commonly calls the function
        # itself), the function is its plain self.
        if not _traced_call(split) or getattr(self._building, "depth", 0):
            return self.fun(*args)
        tree = _call_tree(arg_trees, _NONE)
        key = (static_values, tree, tuple(split.keys))
        call = self._cache.get(key, lambda: self._built(static_values, tree, split.templates, arg_trees))
        return call(split.bindings)

    def _built(self, *parts):
        self._building.depth = getattr(self._building, "depth", 0) + 1
        try:
            return self._build(*parts)
        finally:
            self._building.depth -= 1

    def __get__(self, instance, owner):
        # Used as a method, the instance is the first argument.
        return self if instance is None else functools.partial(self, instance)


class custom_vjp(_CustomFunction):
    """A function with its own reverse-mode rule, defined with `defvjp(fwd, bwd)`.

    `fwd(*args)` returns `(output, residuals)`, the output as the function's own;
    `bwd(residuals, output_cotangent)` returns a tuple with one cotangent per positional
    argument, each in the structure of its argument (None for none). Arguments named by
    `nondiff_argnums` are passed to `bwd` first, are not differentiated and key the rule by
    value. Python numbers among the arguments are constants without cotangents. Called
    without traced values, the function simply runs; inside a transform, its calls use the
    rule. Forward mode through it is refused, and `jacobian` and `hessian` use reverse mode.

    >>> import morvex as mx
    >>> @mx.custom_vjp
    ... def clip_gradient(x):
    ...     return x
    >>> clip_gradient.defvjp(lambda x: (x, None), lambda _, g: (mx.where(g > 1.0, 1.0, g),))
    >>> mx.grad(lambda x: (clip_gradient(x) * 3.0).sum())(mx.Tensor([2], [1.0, 2.0]))
    Tensor([1., 1.], dtype=float64)
    """

    _transform = "custom_vjp"

    def __init__(self, fun, nondiff_argnums=()):
        super().__init__(fun, nondiff_argnums)
        self.fwd = None
        self.bwd = None

    def defvjp(self, fwd, bwd):
        """Sets the rule: `fwd` gives the output and the residuals, `bwd` the cotangents."""
        _check_callable(fwd, "custom_vjp fwd")
        _check_callable(bwd, "custom_vjp bwd")
        self.fwd, self.bwd = fwd, bwd
        self._cache = _Cache()

    def _ready(self):
        if self.fwd is None:
            raise TypeError(f"custom_vjp function {_name(self.fun)} has no rule; define it with defvjp(fwd, bwd)")

    def _build(self, static_values, tree, templates, arg_trees):
        name = _name(self.fun)
        primal = _stage_operands(self.fun, static_values, tree, templates, "custom_vjp")
        forward = _stage_operands(self.fwd, static_values, tree, templates, "custom_vjp",
                                  _pair("custom_vjp", "fwd"))
        for staged, role in ((primal, "function"), (forward, "fwd")):
            _no_captures(staged, "custom_vjp", role)
        output_tree, residual_tree = forward.out_tree[2]
        if output_tree != primal.out_tree:
            raise ValueError(f"custom_vjp fwd of {name} must return an output with the structure of the function's")
        output_count = _leaf_count(output_tree)
        residual_avals = [_aval(t) for t in forward.outputs[output_count:]]
        output_avals = [_aval(t) for t in primal.outputs]
        residual_names = [f"res{k}" for k in range(len(residual_avals))]
        ct_names = [f"ct{j}" for j in range(len(output_avals))]
        statics = [value for _, value in static_values]
        bwd = self.bwd

        def backward_call(values):
            residuals = _unflatten(residual_tree, values)
            cotangent = _unflatten(output_tree, values)
            return bwd(*statics, residuals, cotangent)

        backward = TensorTraceGraph()
        inputs = iter([backward.input(n, list(a.shape), a.dtype)
                       for n, a in zip(residual_names + ct_names, residual_avals + output_avals)])
        backward._begin_trace()
        try:
            returned = backward_call(inputs)
            backward_outputs = self._cotangents(backward, returned, templates, arg_trees, name)
        finally:
            captures = backward._end_trace()
        if captures:
            raise ValueError("custom_vjp bwd reads a traced value of an enclosing transform that is not one of its "
                             "arguments; pass that value as an argument")
        rule = TensorTraceGraph._custom_rule(name, forward.graph, forward.names, output_count, forward.outputs,
                                             backward, residual_names, ct_names, backward_outputs, None, [], [],
                                             False)
        return _CustomCall(rule, primal)

    def _cotangents(self, backward, returned, templates, arg_trees, name):
        if not isinstance(returned, (tuple, list)) or len(returned) != len(arg_trees):
            raise TypeError(f"custom_vjp bwd of {name} must return a tuple with one cotangent per differentiated "
                            f"argument ({len(arg_trees)}), got {_describe(returned) if not isinstance(returned, (tuple, list)) else f'{len(returned)} entries'}")
        leaves = []
        for position, (entry, tree) in enumerate(zip(returned, arg_trees)):
            leaves.extend(_matching_leaves(entry, tree, f"custom_vjp bwd cotangent of argument {position}"))
        outputs = []
        for value, template in zip(leaves, templates):
            if type(template) is not _Aval:
                continue  # a number: a constant of the trace, without a cotangent
            if value is None or template.dtype == bool_:
                outputs.append(None)
            elif isinstance(value, _NUMBERS):
                outputs.append(backward._constant(Tensor([], [float(value)], template.dtype))
                               .broadcast_to(list(template.shape)))
            else:
                outputs.append(_output_tracer(backward, value, "custom_vjp bwd"))
        return outputs


class custom_jvp(_CustomFunction):
    """A function with its own forward-mode rule, defined with `defjvp(jvp)`.

    `jvp(primals, tangents)` receives tuples of the arguments and of their tangents and
    returns `(output, output_tangent)`; the tangent must be linear in the tangents, since
    reverse mode transposes it. Arguments named by `nondiff_argnums` are passed to `jvp`
    first and are not differentiated; Python numbers among the arguments are constants
    whose tangent is 0.0, and bool tensors have the tangent None. Called without traced
    values, the function simply runs; inside a transform, its calls use the rule.

    >>> import morvex as mx
    >>> @mx.custom_jvp
    ... def f(x):
    ...     return x.sin()
    >>> @f.defjvp
    ... def f_jvp(primals, tangents):
    ...     (x,), (t,) = primals, tangents
    ...     return f(x), 2.0 * t
    >>> mx.grad(lambda x: f(x).sum())(mx.Tensor([2], [0.0, 1.0]))
    Tensor([2., 2.], dtype=float64)
    """

    _transform = "custom_jvp"

    def __init__(self, fun, nondiff_argnums=()):
        super().__init__(fun, nondiff_argnums)
        self.jvp = None

    def defjvp(self, jvp):
        """Sets the rule; returns `jvp`, so that it serves as a decorator."""
        _check_callable(jvp, "custom_jvp jvp")
        self.jvp = jvp
        self._cache = _Cache()
        return jvp

    def _ready(self):
        if self.jvp is None:
            raise TypeError(f"custom_jvp function {_name(self.fun)} has no rule; define it with defjvp(jvp)")

    def _build(self, static_values, tree, templates, arg_trees):
        name = _name(self.fun)
        primal = _stage_operands(self.fun, static_values, tree, templates, "custom_jvp")
        _no_captures(primal, "custom_jvp", "function")
        operand_names = primal.names
        operand_avals = primal.avals
        tangent_names = [None if a.dtype == bool_ else f"tangent{k}" for k, a in enumerate(operand_avals)]
        output_avals = [_aval(t) for t in primal.outputs]

        tangent = TensorTraceGraph()
        operands = {}
        for n, a, t in zip(operand_names, operand_avals, tangent_names):
            operands[n] = (tangent.input(n, list(a.shape), a.dtype),
                           None if t is None else tangent.input(t, list(a.shape), a.dtype))
        primal_values, tangent_values = [], []
        names = iter(operand_names)
        for template in templates:
            if type(template) is _Aval:
                value, tangent_value = operands[next(names)]
            else:
                value, tangent_value = template, 0.0
            primal_values.append(value)
            tangent_values.append(tangent_value)
        statics = [value for _, value in static_values]
        tangent._begin_trace()
        try:
            args = _unflatten(tree[0], iter(primal_values))
            tangents = _unflatten(tree[0], iter(tangent_values))
            returned = _pair("custom_jvp", "jvp")(self.jvp(*statics, args, tangents))
            out_leaves = []
            if _flatten(returned[1], out_leaves) != primal.out_tree:
                raise ValueError(f"custom_jvp jvp of {name} must return a tangent with the structure of the "
                                 "function's output")
            tangent_outputs = []
            for value, aval in zip(out_leaves, output_avals):
                if isinstance(value, _NUMBERS):
                    tangent_outputs.append(tangent._constant(Tensor([], [float(value)], aval.dtype))
                                           .broadcast_to(list(aval.shape)))
                else:
                    tangent_outputs.append(_output_tracer(tangent, value, "custom_jvp jvp"))
        finally:
            captures = tangent._end_trace()
        if captures:
            raise ValueError("custom_jvp jvp reads a traced value of an enclosing transform that is not one of its "
                             "arguments; pass that value as an argument")
        # Reverse mode transposes the tangent map: the gradient of the tangent outputs with
        # respect to the tangent inputs, read at the primal operands (residuals) and zero
        # tangents.
        ct_names = [f"ct{j}" for j in range(len(output_avals))]
        backward, _, gradients = tangent._symbolic_vjp(tangent_outputs, ct_names, [])
        residual_names = list(operand_names)
        residuals = [primal.graph.input(n) for n in operand_names]
        for t, a in zip(tangent_names, operand_avals):
            if t is not None:
                residual_names.append(t)
                zero = primal.graph._constant(Tensor([], [0.0], a.dtype))
                residuals.append(zero.broadcast_to(list(a.shape)))
        backward_outputs = [None if t is None else gradients[t] for t in tangent_names]
        rule = TensorTraceGraph._custom_rule(name, primal.graph, operand_names, len(output_avals),
                                             primal.outputs + residuals, backward, residual_names, ct_names,
                                             backward_outputs, tangent, tangent_names, tangent_outputs, False)
        return _CustomCall(rule, primal)


def checkpoint(fn):
    """`fn` recomputed in the reverse pass: a gradient through it keeps only the arguments
    of each call and computes `fn`'s intermediate values again when the reverse pass needs
    them, instead of holding them from the forward pass, so it holds less memory for some
    more arithmetic. Values are unchanged. Python numbers among the arguments are
    constants. Called without traced values, `fn` simply runs.

    >>> import morvex as mx
    >>> layer = mx.checkpoint(lambda x: (x.tanh() * 2.0).tanh())
    >>> mx.grad(lambda x: layer(x).sum())(mx.Tensor([1], [0.0]))
    Tensor([2.], dtype=float64)
    """
    _check_callable(fn, "checkpoint")
    cache = _Cache()

    @functools.wraps(fn)
    def recomputed(*args, **kwargs):
        args = _positional(fn, args, kwargs, "checkpoint")
        leaves, owners, arg_trees, _ = _flatten_call(args, {})
        split = _split_arguments(leaves, [False] * len(leaves), owners, "checkpoint")
        if not _traced_call(split):
            return fn(*args)
        tree = _call_tree(arg_trees, _NONE)
        call = cache.get((tree, tuple(split.keys)), lambda: _checkpoint_rule(fn, tree, split.templates))
        return call(split.bindings)

    return recomputed


def _checkpoint_rule(fn, tree, templates):
    staged = _stage(_calling(fn, tree), tree, templates, _leaf_names(templates), "checkpoint")
    graph, names, avals, outputs = staged.graph, staged.names, staged.avals, staged.outputs
    # Values of enclosing traces the function reads become operands of the rule too.
    ct_names = [f"ct{j}" for j in range(len(outputs))]
    backward, _, gradients = graph._symbolic_vjp(outputs, ct_names, [])
    residuals = [graph.input(n) for n in names]
    backward_outputs = [gradients.get(n) for n in names]
    tangent_names = [None if a.dtype == bool_ else f"tangent{k}" for k, a in enumerate(avals)]
    tangent, tangent_outputs = None, []
    active = {n: t for n, t in zip(names, tangent_names) if t is not None}
    if active:
        try:
            tangent, _, tangent_outputs = graph._symbolic_jvp(outputs, active)
        except ValueError:  # no forward mode through fn (a custom_vjp call): a reverse-only rule
            tangent, tangent_outputs = None, []
    rule = TensorTraceGraph._custom_rule(_name(fn), graph, names, len(outputs), outputs + residuals, backward,
                                         names, ct_names, backward_outputs, tangent, tangent_names,
                                         tangent_outputs, True)
    return _CustomCall(rule, staged, names, staged.captured)


# ---- array --------------------------------------------------------------------------------

def array(value, dtype=None):
    """A new tensor holding `value`: an object with a buffer (a NumPy array, a memoryview,
    a `Tensor`) copied with its element type converted, or a Python number or nested
    lists and tuples of numbers. `dtype` (`float32`, `float64` or `bool_`) chooses the
    tensor's dtype; without it, float32 data stays float32, bool data bool, and the rest
    becomes float64. A traced value is returned as it is (converted with `astype` when
    `dtype` differs).

    >>> import morvex as mx
    >>> mx.array([[1, 2], [3, 4]])
    Tensor([[1., 2.],
            [3., 4.]], dtype=float64)
    >>> mx.array([True, False]).dtype
    morvex.bool_
    """
    if isinstance(value, TraceTensor):
        return value if dtype is None or value.dtype == dtype else value.astype(dtype)
    tensor = Tensor._from_buffer(value, dtype)
    if tensor is None:
        tensor = Tensor._from_nested(value, dtype)
    return tensor
