"""Function transforms of traced programs: `jit`, `grad`, `value_and_grad`, `vjp`, `jvp`,
`vmap`, `jacobian`, `hessian` and `array`, with the custom rules `custom_vjp`,
`custom_jvp` and `checkpoint` of `_custom_rules`.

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
and traced again when a shape, a dtype, a number or the structure changes; what it reads
from globals and closures is fixed at that trace. A program that holds calls of custom
functions is cached per depth of the transforms around its call as well, since the chains
of rules it holds serve that depth (`_staging`). `vjp` and `jvp`, which are called with the
function itself, trace it on every call instead, custom rules included, so they follow what
it reads now.
"""

import functools
import inspect
import operator

from ._custom_rules import checkpoint, custom_jvp, custom_vjp
from ._morvex import Tensor, TensorTraceGraph, TraceTensor, bool_, float64, stack
from ._staging import (_LEAF, _NONE, _NUMBERS, _SCALAR_F64, _TENSORS, _Arguments, _Aval, _Cache, _ForkLock,
                       _Program, _aval, _call_tree, _calling, _check_argnums, _check_callable, _describe, _dtype_text,
                       _flatten, _flatten_call, _is_int, _leaf_count, _leaf_error, _leaf_names, _note_weak_arguments,
                       _number_value, _owner_text, _positions, _prefix_leaves, _rebuild, _shape_text, _size,
                       _split_arguments, _stage, _stage_differentiated, _symbolic_vjp, _unflatten, _value_key, _wanted)

__all__ = ["jit", "grad", "value_and_grad", "vjp", "jvp", "vmap", "jacobian", "hessian", "custom_vjp",
           "custom_jvp", "checkpoint", "array"]


# ---- jit ----------------------------------------------------------------------------------

def jit(fn, *, static_argnums=(), static_argnames=(), target="cpu", device_ordinal=0, precision=None):
    """Compiles `fn` for `target` once per signature of its arguments and runs the compiled
    program on every later call with that signature.

    The signature is the structure of the arguments (nested tuples, lists and dicts), the
    shape and dtype of each tensor, and the value of each Python number: numbers are weak
    constants of the trace, so a new value traces again (pass a `Tensor` for a value that
    changes from call to call). Arguments named by `static_argnums` or `static_argnames`
    are passed to `fn` as they are and key the cache by value, so they must be hashable.
    Tensors enter the trace as inputs of their dtype; a weak tensor (computed from Python
    numbers alone) enters as a strong one, so where the eager call would let it take the
    other operand's dtype, cast it with `astype` or pass a Python number. The results come
    back as eager tensors in the structure `fn` returned. `target`, `device_ordinal` and
    `precision` are those of the compiler ("cpu", "cuda", "mlx"; `precision="float64"`),
    and a target's refusal is raised with its own class and text.
    Called with traced values inside another transform, the jitted function is traced once
    per signature as well and spliced into that trace.

    >>> import morvex as mx
    >>> @mx.jit
    ... def step(x, w):
    ...     return (x * w).sum() + 1.0
    >>> step(mx.Tensor([2], [1.0, 2.0]), mx.Tensor([2], [3.0, 4.0]))
    Tensor(12., dtype=float64)

    Values that `fn` reads from globals and closures, not from its arguments, are fixed at
    the first trace for each signature: a later change of them is not seen. Pass a value
    that changes as an argument (a `Tensor`, so that a new value does not trace again):

    >>> scale = 2.0
    >>> scaled = mx.jit(lambda x: x * scale)
    >>> scaled(mx.Tensor([1], [1.0]))
    Tensor([2.], dtype=float64)
    >>> scale = 5.0
    >>> scaled(mx.Tensor([1], [1.0]))  # still the program traced with scale = 2.0
    Tensor([2.], dtype=float64)
    >>> mx.jit(lambda x, s: x * s)(mx.Tensor([1], [1.0]), mx.Tensor([], [scale]))
    Tensor([5.], dtype=float64)
    """
    _check_callable(fn, "jit")
    statics = _check_statics(static_argnums, static_argnames)
    _check_static_names(fn, statics[1])
    _check_compiler_options(target, device_ordinal, precision)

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
                # A program holding custom calls serves traced calls at its own depth only.
                if program is not None and not (traced and program.holds_rules):
                    results = program(args, traced)
                    if program.out_tree is _LEAF:
                        return results[0]
                    return _unflatten(program.out_tree, iter(results))
        return transform(args, kwargs)

    return jitted


def _check_statics(static_argnums, static_argnames):
    numbers = (static_argnums,) if _is_int(static_argnums) else _items(static_argnums)
    if numbers is None or not all(_is_int(n) for n in numbers):
        raise TypeError(f"jit static_argnums must be an int or a tuple of ints, got {static_argnums!r}")
    names = (static_argnames,) if isinstance(static_argnames, str) else _items(static_argnames)
    if names is None or not all(isinstance(n, str) for n in names):
        raise TypeError(f"jit static_argnames must be a str or a tuple of str, got {static_argnames!r}")
    return numbers, names


def _check_static_names(fn, names):
    """Each of `names` is a parameter of `fn` that a keyword sets (any is, with **kwargs)."""
    if not names:
        return
    try:
        parameters = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):  # no signature to read: the call itself tells
        return
    if any(p.kind is p.VAR_KEYWORD for p in parameters):
        return
    named = [p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    for name in names:
        if name not in named:
            which = f"whose parameters are {', '.join(named)}" if named else "whose parameters take no keyword"
            raise ValueError(f"jit static_argnames {name!r} is not a parameter of "
                             f"{getattr(fn, '__name__', type(fn).__name__)}, {which}")


def _items(value):
    """The items of an iterable as a tuple; None for anything else."""
    try:
        return tuple(value)
    except TypeError:
        return None


def _check_compiler_options(target, device_ordinal, precision):
    if not isinstance(target, str):
        raise TypeError(f'jit target must be a str ("cpu", "cuda" or "mlx"), got {type(target).__name__}')
    try:
        ordinal = operator.index(device_ordinal)
    except TypeError:
        raise TypeError(f"jit device_ordinal must be an int, got {type(device_ordinal).__name__}") from None
    if not 0 <= ordinal < 2 ** 64:
        raise OverflowError("jit device_ordinal must be a non-negative int below 2**64")
    if precision is not None and not isinstance(precision, str):
        raise TypeError(f'jit precision must be None or "float64", got {type(precision).__name__}')


def _jitted_method_of(instance, fn):
    """Whether `instance` is the object on which the jitted `fn` was called as a method."""
    attribute = inspect.getattr_static(type(instance), getattr(fn, "__name__", ""), None)
    return getattr(attribute, "__wrapped__", None) is fn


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
        for number in numbers:
            if not -count <= number < count:
                raise ValueError(
                    f"jit static_argnums {number} is out of range for a call with {count} positional "
                    f"argument{'s' if count != 1 else ''}; pass the static argument positionally, or name it "
                    "in static_argnames")
        positions = sorted({n + count if n < 0 else n for n in numbers})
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
        if positions:  # messages name an argument by its place in the call
            places = [p for p in range(len(args)) if p not in positions]
            owners = [places[owner] if isinstance(owner, int) else owner for owner in owners]
        try:
            split = _split_arguments(leaves, [False] * len(leaves), owners, "jit")
        except TypeError as error:
            if args and leaves and leaves[0] is args[0] and 0 not in positions and _jitted_method_of(args[0], self.fn):
                error.args = (f"{error}: to jit a method, mark the instance static with static_argnums=0 (it must be "
                              "hashable, and the trace reads its attributes once), or remove @jit from the method and "
                              f"jit the bound method instead, morvex.jit(instance.{self.fn.__name__})",)
            raise
        tree = _call_tree(arg_trees, keyword_tree)
        # Static values key by type and float bits: 1, 1.0 and True, or 0.0 and -0.0, are
        # equal but may trace apart.
        key = (tree, tuple(split.keys), _value_key(tuple(static_values)))
        def build(templates=split.templates):
            return self._build(tree, templates, positions, static_values, split.traced)

        try:
            program = self.cache.get(key, build, split.traced)
        except ValueError as error:
            _note_weak_arguments(error, leaves, owners, "jit", split.templates, build)
            raise
        # The call of tensors only is served by the wrapper's own lookup from now on.
        if (not program.captured and not kwargs and not positions and not (split.traced and program.holds_rules)
                and all(type(a) is Tensor or type(a) is TraceTensor for a in args)):
            if len(self.fast) >= _Cache.LIMIT:
                self.fast.clear()
            self.fast[tuple((a.dtype, *a.shape) for a in args)] = program
        results = program(split.bindings, split.traced)
        return _rebuild(program.out_tree, results)

    def _build(self, tree, templates, positions, static_values, traced):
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

        staged = _stage(call, tree, templates, _leaf_names(templates), "jit", traced=traced)
        return _Program(staged.graph, staged.names, staged.outputs, staged.out_tree, staged.captured,
                        self.compile, holds_rules=staged.holds_rules)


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

    As with `jit`, values that `fn` reads from globals and closures are fixed at the first
    trace for each signature; pass a value that changes as an argument that `argnums`
    leaves out:

    >>> target = mx.Tensor([], [1.0])
    >>> mx.value_and_grad(lambda w, t: (w - t) ** 2)(mx.Tensor([], [3.0]), target)
    (Tensor(4., dtype=float64), Tensor(4., dtype=float64))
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

    Values that `fn` reads from globals and closures are fixed at the first trace for each
    signature, as with `jit`; pass a value that changes (here the batch) as an argument:

    >>> batch = mx.Tensor([2], [1.0, -1.0])
    >>> mx.grad(lambda w, b: (w * b).sum())(mx.Tensor([2], [0.5, 0.5]), batch)
    Tensor([ 1., -1.], dtype=float64)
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
        def build(templates=split.templates):
            return self._build(tree, templates, _wanted(owners, positions), split.traced)

        try:
            program = self.cache.get(key, build, split.traced)
        except ValueError as error:
            _note_weak_arguments(error, leaves, owners, self.name, split.templates, build)
            raise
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

    def _build(self, tree, templates, wanted, traced):
        has_aux, name = self.has_aux, self.name
        staged = _stage_differentiated(_calling(self.fn, tree), tree, templates, _leaf_names(templates), name,
                                       lambda out: _scalar_output(out, name, has_aux), traced=traced)
        (main, *aux) = staged.outputs
        wanted = [f"arg{i}" for i in wanted]
        derived, kept, gradients = _symbolic_vjp(staged.graph, [main], [None], staged.outputs, wanted)
        outputs = kept + [gradients[name] for name in wanted]
        aux_tree = staged.out_tree[2][1] if has_aux else _NONE
        return _Program(derived, staged.names, outputs, aux_tree, staged.captured, extra=(len(aux), len(kept)),
                        holds_rules=staged.holds_rules)


# ---- vjp and jvp --------------------------------------------------------------------------

def vjp(fn, *primals, has_aux=False):
    """The outputs of `fn` at `primals` and a function of cotangents that returns their
    vector-Jacobian product, one gradient per primal in its structure.

    The cotangents have the structure of the outputs and each leaf the shape and dtype of
    its output. Python numbers among the primals are float64 scalars. With `has_aux=True`,
    `fn` returns `(outputs, aux)` and the result is `(outputs, vjp_fn, aux)`. `fn` is
    traced on every call, so the outputs and the pullback follow the values it reads from
    globals and closures at that call.

    >>> import morvex as mx
    >>> out, pullback = mx.vjp(lambda x: x * x, mx.Tensor([2], [1.0, 3.0]))
    >>> pullback(mx.Tensor([2], [1.0, 10.0]))
    (Tensor([ 2., 60.], dtype=float64),)
    """
    _check_callable(fn, "vjp")
    leaves, owners, arg_trees, _ = _flatten_call(primals, {})
    split = _split_arguments(leaves, [True] * len(leaves), owners, "vjp")
    tree = _call_tree(arg_trees, _NONE)

    def extra(out):
        if has_aux:
            if not isinstance(out, (tuple, list)) or len(out) != 2:
                raise TypeError("vjp with has_aux=True needs a function that returns a pair (outputs, "
                                f"auxiliary data), but it returned a {type(out).__name__}")
            return (out[0], out[1])
        return out

    def stage(templates):
        return _stage_differentiated(_calling(fn, tree), tree, templates, _leaf_names(templates), "vjp", extra,
                                     fresh=True, traced=split.traced)

    try:
        staged = stage(split.templates)
    except ValueError as error:
        _note_weak_arguments(error, leaves, owners, "vjp", split.templates, stage)
        raise
    main_tree, aux_tree = staged.out_tree[2] if has_aux else (staged.out_tree, _NONE)
    program = _Program(staged.graph, staged.names, staged.outputs, staged.out_tree, staged.captured,
                       holds_rules=staged.holds_rules)
    results = program(split.bindings, split.traced)
    main_count = _leaf_count(main_tree)
    parts = _VjpParts(staged, main_count)
    outputs = _rebuild(main_tree, results[:main_count]) if main_count else _unflatten(main_tree, iter(()))
    bindings, traced = split.bindings, split.traced

    def vjp_fn(cotangents):
        """The gradients of the primals for `cotangents` (the structure of the outputs)."""
        ct_leaves = []
        if _flatten(cotangents, ct_leaves) != main_tree:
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
        aux = _unflatten(aux_tree, iter(results[main_count:]))
        return outputs, vjp_fn, aux
    return outputs, vjp_fn


class _VjpParts:
    """The traced function of a `vjp` call and its derivative program, made on the first
    call of its pullback."""
    __slots__ = ("staged", "main_avals", "_derived", "_lock")

    def __init__(self, staged, main_count):
        self.staged = staged
        self.main_avals = [_aval(t) for t in staged.outputs[:main_count]]
        self._derived = None
        self._lock = _ForkLock()

    def derived(self):
        # Read without the lock once made, as a program's executable is: later calls of the
        # pullback do not take the lock, nor ask whether it is the process's own.
        derived = self._derived
        if derived is not None:
            return derived
        with self._lock.current():
            if self._derived is None:
                staged = self.staged
                main = staged.outputs[:len(self.main_avals)]
                ct_names = [f"ct{j}" for j in range(len(main))]
                primal_names = staged.names[:len(staged.names) - len(staged.captured)]
                derived, _, gradients = _symbolic_vjp(staged.graph, main, ct_names, [], primal_names)
                names = primal_names + ct_names + staged.names[len(primal_names):]
                self._derived = _Program(derived, names, [gradients[n] for n in primal_names],
                                         captured=staged.captured, holds_rules=staged.holds_rules)
            return self._derived


def jvp(fn, primals, tangents):
    """The outputs of `fn` at `primals` and their tangents along `tangents` (the
    Jacobian-vector product), as the pair `(outputs, output_tangents)`.

    `primals` and `tangents` are tuples (or lists) of the arguments, of one structure; each
    tangent has the shape and dtype of its primal. Python numbers among the primals are
    float64 scalars, and their tangents may be numbers too. `fn` is traced on every call,
    so the result follows the values it reads from globals and closures at that call.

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
            tangent = Tensor([], [_number_value(tangent, f"tangent {index}", "jvp")])
        if not isinstance(tangent, _TENSORS) or _aval(tangent) != aval:
            raise ValueError(f"jvp tangent {index} must be a tensor of shape {_shape_text(aval.shape)} and dtype "
                             f"{_dtype_text(aval.dtype)}, its primal's, got {_describe(tangent)}")
        split.traced = split.traced or isinstance(tangent, TraceTensor)
        tangent_bindings.append(tangent)
    tree = _call_tree(arg_trees, _NONE)

    def stage(templates):
        return _stage_differentiated(_calling(fn, tree), tree, templates, _leaf_names(templates), "jvp",
                                     forward=True, fresh=True, traced=split.traced)

    try:
        staged = stage(split.templates)
    except ValueError as error:
        _note_weak_arguments(error, leaves, owners, "jvp", split.templates, stage)
        raise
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
    program = _Program(derived, names, program_outputs, staged.out_tree, staged.captured,
                       holds_rules=staged.holds_rules)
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

    Values that `fn` reads from globals and closures are fixed at the first trace for each
    signature, as with `jit`; a value that changes goes in as an argument, shared by every
    member with `in_axes` None, as `b` above.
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
                    _number_value(leaf, _owner_text(owner), "vmap")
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
        try:
            program = self.cache.get(key, lambda: self._build(tree, split, leaves, mapped_axes, size), split.traced)
        except ValueError as error:
            # The refusals it explains come from the trace of the function on one member.
            _note_weak_arguments(error, leaves, owners, "vmap", split.templates,
                                 lambda templates: _stage(_calling(self.fn, tree), tree, templates,
                                                          _leaf_names(templates), "vmap", traced=split.traced))
            raise
        return _rebuild(program.out_tree, program(split.bindings, split.traced))

    def _build(self, tree, split, leaves, mapped_axes, size):
        staged = _stage(_calling(self.fn, tree), tree, split.templates, _leaf_names(split.templates), "vmap",
                        traced=split.traced)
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
        out_axes = _prefix_leaves(self.out_axes, staged.out_tree, _is_axis, "vmap out_axes", "output")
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
        return _Program(target, staged.names, outputs, staged.out_tree, staged.captured,
                        holds_rules=staged.holds_rules)


# ---- jacobian and hessian -----------------------------------------------------------------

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
    derived, _, gradients = _symbolic_vjp(staged.graph, staged.outputs, ct_names, [], wanted)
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

    Values that `fn` reads from globals and closures are fixed at the first trace for each
    signature, as with `jit`; pass a value that changes as an argument that `argnums`
    leaves out:

    >>> mx.jacobian(lambda x, s: x * s)(mx.Tensor([1], [1.0]), mx.Tensor([], [4.0]))
    Tensor([[4.]], dtype=float64)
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

    Values that `fn` reads from globals and closures are fixed at the first trace for each
    signature, as with `jit`; pass a value that changes as an argument that `argnums`
    leaves out:

    >>> mx.hessian(lambda x, s: (x * x).sum() * s)(mx.Tensor([1], [1.0]), mx.Tensor([], [3.0]))
    Tensor([[6.]], dtype=float64)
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

    def _build(self, tree, templates, wanted, traced):
        staged = _stage_differentiated(_calling(self.fn, tree), tree, templates, _leaf_names(templates), self.name,
                                       traced=traced)
        wanted = [f"arg{i}" for i in wanted]
        by_name = dict(zip(staged.names, staged.avals))
        in_avals = [by_name[name] for name in wanted]
        count = len(staged.outputs)
        if not count:
            return _Program(staged.graph, staged.names, [], staged.out_tree, staged.captured, extra=0,
                            holds_rules=staged.holds_rules)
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
        return _Program(graph, staged.names, blocks, staged.out_tree, staged.captured, extra=count,
                        holds_rules=staged.holds_rules)


# ---- array --------------------------------------------------------------------------------

def array(value, dtype=None):
    """A new tensor holding `value`: an object with a buffer (a NumPy array, a memoryview,
    a `Tensor`) copied with its element type converted, or a Python number or nested
    lists and tuples of numbers. `dtype` (`float32`, `float64` or `bool_`) chooses the
    tensor's dtype; without it, float32 data stays float32, bool data bool, and the rest
    becomes float64. A traced value is returned as it is (converted with `astype` when
    `dtype` differs); nested lists and tuples that hold traced values of one element among
    their numbers are stacked into a traced value, as the eager call converts them.

    >>> import morvex as mx
    >>> mx.array([[1, 2], [3, 4]])
    Tensor([[1., 2.],
            [3., 4.]], dtype=float64)
    >>> mx.array([True, False]).dtype
    morvex.bool_
    """
    if dtype is not None and type(dtype) is not type(float64):
        raise TypeError("array dtype must be a dtype object, morvex.float32, morvex.float64 or morvex.bool_, got "
                        f"a {type(dtype).__name__}")
    if isinstance(value, TraceTensor):
        return value if dtype is None or value.dtype == dtype else value.astype(dtype)
    tensor = Tensor._from_buffer(value, dtype)
    if tensor is None:
        try:
            tensor = Tensor._from_nested(value, dtype)
        except TypeError:
            tensor = _traced_nested(value, dtype)
            if tensor is None:
                raise
    return tensor


def _traced_nested(value, dtype):
    """Nested lists and tuples `value` that hold traced values among their numbers, as one
    traced value: each element taken as the eager conversion takes it (a one-element tensor
    as its value, a bool as 0 or 1), in float64 unless `dtype` says otherwise. None when no
    traced value is among them."""
    leaves = []
    try:
        skeleton = _nested_skeleton(value, leaves, set())
    except RecursionError:
        return None
    if not any(isinstance(leaf, TraceTensor) for leaf in leaves):
        return None
    # The eager conversion of the structure, with each traced value standing as 0.0, checks
    # the extents and every element that is not traced, with its own messages.
    shape = Tensor._from_nested(skeleton, dtype).shape
    elements = []
    for leaf in leaves:
        if not isinstance(leaf, TraceTensor):
            elements.append(Tensor([], [float(leaf)]))
        elif _size(leaf.shape) == 1:
            elements.append(leaf.reshape([]).astype(float64))
        else:
            raise TypeError(f"array takes a traced value inside nested lists and tuples only when it holds one "
                            f"element, got one of shape {_shape_text(leaf.shape)}; join tensors with morvex.stack")
    out = stack(elements, 0).reshape(list(shape))
    return out if dtype is None or dtype == float64 else out.astype(dtype)


def _nested_skeleton(value, leaves, open_sequences):
    """`value` with its lists and tuples copied (a sequence that contains itself left as it
    is) and each traced leaf replaced by 0.0; the leaves are appended to `leaves`."""
    if isinstance(value, (list, tuple)):
        if id(value) in open_sequences:
            return value
        open_sequences.add(id(value))
        copy = [_nested_skeleton(item, leaves, open_sequences) for item in value]
        open_sequences.discard(id(value))
        return copy
    leaves.append(value)
    return 0.0 if isinstance(value, TraceTensor) else value
