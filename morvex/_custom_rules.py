"""Functions with their own differentiation rules: `custom_vjp`, `custom_jvp` and
`checkpoint`. Each traces the pieces of a rule (the function, and its forward, backward or
tangent graphs) into graphs of their own, freezes them with `_custom_rule` once per call
signature, and records each traced call with `_custom_call`, so the differentiation
transforms use the rule instead of the function's own derivative."""

import functools
import inspect
import itertools

from ._morvex import Tensor, TensorTraceGraph, bool_
from ._staging import (_CONTEXT, _Aval, _Cache, _LEAF, _Marker, _NONE, _NUMBERS, _aval, _aval_text, _call_orders,
                       _call_tree, _calling, _check_callable, _describe, _dtype_text, _flatten, _flatten_call,
                       _is_int, _leaf_count, _leaf_names, _no_captures, _note_weak_arguments, _output_tracer,
                       _rebuild, _shape_text, _sorted_keys, _split_arguments, _stage, _stage_differentiated,
                       _symbolic_vjp, _unflatten, _value_key)

__all__ = ["custom_vjp", "custom_jvp", "checkpoint"]


# ---- custom rules -------------------------------------------------------------------------

def _operands(transform, args, nondiff):
    """The static arguments' positions and values, the leaves of the differentiated
    arguments as `_Arguments` (tensors are operands, numbers constants), their trees, and
    the leaves with their owners."""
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
    return static_values, split, arg_trees, leaves, owners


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

    return _stage(call, tree, templates, _leaf_names(templates), transform, extra, traced=True)


def _pair(transform, role):
    def check(out):
        if not isinstance(out, (tuple, list)) or len(out) != 2:
            raise TypeError(f"{transform} {role} must return a pair, got a {type(out).__name__}")
        return (out[0], out[1])
    return check


def _aval_words(aval):
    """An aval as the rules' messages read it: "shape [3] float64"."""
    return f"shape {_shape_text(aval.shape)} {_dtype_text(aval.dtype)}"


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
    __slots__ = ("rule", "graph", "names", "outputs", "out_tree", "captured", "holds_rules")

    def __init__(self, rule, staged, names=None, captured=()):
        self.rule = rule
        self.graph = staged.graph
        self.names = names or staged.names
        self.outputs = staged.outputs
        self.out_tree = staged.out_tree
        self.captured = list(captured)
        # Whether the rule's pieces hold custom calls: a checkpoint's rule is cached per
        # depth only then.
        self.holds_rules = staged.holds_rules

    def __call__(self, bindings):
        _CONTEXT.rule_calls += 1
        results = self.graph._custom_call(self.rule, self.names, list(bindings) + self.captured, self.outputs)
        return _rebuild(self.out_tree, results)


# Keys, in the levels of a chain being built, the rules being built there: the function,
# orders and signature of each, innermost last.
_BUILDING = _Marker("building")

# The number the rules of one custom function share (`chain` of `_custom_rule`): reverse
# mode keeps a forward value that is already a call of the same function as it is, and
# wraps any other in a call of the rule, so that its derivatives use the rule too.
_CHAINS = itertools.count(1)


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
        self._chain = next(_CHAINS)

    def __call__(self, *args, **kwargs):
        self._ready()
        args = _positional(self.fun, args, kwargs, self._transform)
        static_values, split, arg_trees, leaves, owners = _operands(self._transform, args, self.nondiff_argnums)
        if not _traced_call(split):
            return self.fun(*args)
        orders = _call_orders()
        tree = _call_tree(arg_trees, _NONE)

        def build(templates=split.templates):
            # The signature is the key without its orders; a trace again with other templates
            # (for a note on weak arguments) is not this signature's build.
            signature = key[1:] if templates is split.templates else None
            return self._built(orders, signature, static_values, tree, templates, arg_trees)

        try:
            key = (orders, _value_key(static_values), tree, tuple(split.keys))
            levels = _CONTEXT.levels
            if levels is not None:  # a lower level of the chain being built: traced with it
                call = levels.get((self, key))
                if call is None:
                    call = levels[(self, key)] = build()
            elif _CONTEXT.fresh:
                call = build()
            else:
                call = self._cache.get(key, build)
        except ValueError as error:
            _note_weak_arguments(error, leaves, owners, self._transform, split.templates, build)
            raise
        return call(split.bindings)

    def _built(self, orders, signature, *parts):
        """The rule serving `orders` orders: its pieces' custom calls serve one order less
        (and the orders of transforms opened in a piece); with no order left, a call that
        refuses to be differentiated. The first rule of a chain traces the whole chain.

        A call of this function with the same `signature` met while its rule for no more
        orders is still being built (a rule taking a derivative of a function whose rule
        calls this one) would build the same chain again, at the same orders or more, for
        ever: that call refuses to be differentiated instead."""
        context = _CONTEXT
        outer = context.rule_orders, context.rule_pending, context.levels
        levels = outer[2]
        if levels is None:
            building = []
            context.levels = {_BUILDING: building}
        else:
            building = levels[_BUILDING]
            if signature is not None:
                for function, enclosing_orders, enclosing_signature in building:
                    # Orders fall along a chain: signatures are compared only where they do not.
                    if function is self and enclosing_orders <= orders and enclosing_signature == signature:
                        return self._refusing(*parts, circular=True)
        building.append((self, orders, signature))
        context.rule_orders = max(orders - 1, 0)
        context.rule_pending = context.pending_orders
        try:
            return self._build(*parts) if orders else self._refusing(*parts)
        finally:
            context.rule_orders, context.rule_pending, context.levels = outer
            building.pop()

    def _refusing(self, static_values, tree, templates, arg_trees, circular=False):
        """The function's own values in a call whose rule refuses every derivative: a call
        past the orders it serves, or (`circular`) one met again while its rule is built."""
        name = _name(self.fun)
        transform = self._transform
        primal = _stage_operands(self.fun, static_values, tree, templates, transform)
        _no_captures(primal, transform, "function")
        if circular:
            refusal = (f"{transform} function {name} {_BEYOND}: a derivative taken inside the rules it leads to "
                       f"calls {name} again, with arguments of the same shapes and as many derivatives or more to "
                       "serve, so its chain of rules would never end")
        else:
            later = ("four more reverse-mode derivatives" if transform == "custom_vjp" else
                     "four more forward-mode derivatives, a reverse-mode one counting as two")
            refusal = (f"{transform} function {name} {_BEYOND}, which would take the plain function's derivative in "
                       "place of its rule: a call serves the derivatives that the transforms around it take (grad, "
                       "value_and_grad, vjp, jvp, jacobian, hessian), counted when it is traced, and in a "
                       f"Compiler.trace {later}; call {name} inside each transform that differentiates it")
        return _refusing_call(name, primal, refusal, self._chain)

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
    rule. Calls of the function inside `fwd` and `bwd` go through the rule too, so the
    derivatives of the rule's results use it again, for every derivative that the
    transforms around the call take (`grad` of `grad` of `grad` ..., also through `jit`,
    `vmap` and `checkpoint`, and inside the pieces of another rule, which may take
    derivatives themselves, or call the function through a `checkpoint`). Every derivative
    of a call's value is the rule's, however `fwd` computes that value: a later derivative
    never differentiates `fwd` in place of the rule. A `Compiler().trace` leaves four more reverse-mode derivatives
    to be taken of its program later, however the call is reached from it. A derivative
    beyond those is refused, never taken from the plain function, and so is one of a call
    met again while its own rule is traced, through a derivative taken inside a rule (`bwd`
    taking `grad` of the function, or of one whose rule calls it), whose rule would ask for
    itself without end. Forward mode through it is refused, and `jacobian` and `hessian`
    use reverse mode.

    The rule is traced once per signature and depth (the derivatives its call serves), and
    the values that the function, `fwd` and `bwd` read from globals and closures are fixed
    at that trace, as with `jit`: a call at a depth met before uses the rule traced then,
    and a call that serves more derivatives (a `hessian` after a `grad`) traces the rule
    anew with every lower level of it, all reading their values at that time. Pass a value
    that changes as an argument (a number named by `nondiff_argnums` keys the rule by its
    value). Under `vjp` and `jvp`, which trace their function on every call, the rule is
    traced anew too and follows what it reads at that call.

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
        for index, (returned, aval) in enumerate(zip(forward.outputs, output_avals)):
            if _aval(returned) != aval:
                which = f" for output {index}" if output_count > 1 else ""
                raise ValueError(f"custom_vjp forward rule of {name} returns {_aval_words(_aval(returned))}{which} "
                                 f"where {name} returns {_aval_words(aval)}")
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
                                             False, chain=self._chain)
        return _CustomCall(rule, primal)

    def _cotangents(self, backward, returned, templates, arg_trees, name):
        if not isinstance(returned, (tuple, list)) or len(returned) != len(arg_trees):
            got = f"{len(returned)} entries" if isinstance(returned, (tuple, list)) else _describe(returned)
            raise TypeError(f"custom_vjp bwd of {name} must return a tuple with one cotangent per differentiated "
                            f"argument ({len(arg_trees)}), got {got}")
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
    values, the function simply runs; inside a transform, its calls use the rule. The
    derivatives of the rule's results (the function's value, and its calls inside `jvp`)
    use the rule again, for every derivative that the transforms around the call take, in
    either mode (also through `jit`, `vmap` and `checkpoint`, and inside the pieces of
    another rule, which may take derivatives themselves, or call the function through a
    `checkpoint`). Another custom function that `jvp` calls keeps its own rule at every
    derivative, also where reverse mode transposes the tangent, in a branch of a
    `tensor_cond` too. A `Compiler().trace` leaves four more forward-mode derivatives to be
    taken of its program later, a reverse-mode one counting as two, however the call is
    reached from it. A derivative beyond those is refused, never taken from the plain
    function, and so is one of a call met again while its own rule is traced, through a
    derivative taken inside a rule (`jvp` taking `grad` of the function, or of one whose
    rule calls it), whose rule would ask for itself without end.

    The rule is traced once per signature and depth (the derivatives its call serves), and
    the values that the function and `jvp` read from globals and closures are fixed at that
    trace, as with `jit`: a call at a depth met before uses the rule traced then, and a call
    that serves more derivatives (a `hessian` after a `grad`) traces the rule anew with
    every lower level of it, all reading their values at that time. Pass a value that
    changes as an argument (a number named by `nondiff_argnums` keys the rule by its value).
    Under `vjp` and `jvp`, which trace their function on every call, the rule is traced anew
    too and follows what it reads at that call.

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
        # The function's value, through the rule of one order less: derivatives of the
        # rule's results differentiate it by the rule again.
        primal = _stage_operands(self, static_values, tree, templates, "custom_jvp")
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
            for index, (value, aval) in enumerate(zip(out_leaves, output_avals)):
                if isinstance(value, _NUMBERS):
                    value = tangent._constant(Tensor([], [float(value)], aval.dtype)).broadcast_to(list(aval.shape))
                value = _output_tracer(tangent, value, "custom_jvp jvp")
                if _aval(value) != aval:
                    raise ValueError(f"custom_jvp jvp of {name} returns a tangent of {_aval_text(_aval(value))} for "
                                     f"output {index}, which has {_aval_text(aval)}")
                tangent_outputs.append(value)
        finally:
            captures = tangent._end_trace()
        if captures:
            raise ValueError("custom_jvp jvp reads a traced value of an enclosing transform that is not one of its "
                             "arguments; pass that value as an argument")
        # Reverse mode transposes the tangent map: the gradient of the tangent outputs with
        # respect to the tangent inputs, read at the primal operands (residuals) and zero
        # tangents.
        ct_names = [f"ct{j}" for j in range(len(output_avals))]
        backward, _, gradients = _symbolic_vjp(tangent, tangent_outputs, ct_names, [],
                                               [t for t in tangent_names if t is not None])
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
                                             backward_outputs, tangent, tangent_names, tangent_outputs, False,
                                             chain=self._chain)
        return _CustomCall(rule, primal)


def checkpoint(fn):
    """`fn` recomputed in the reverse pass: a gradient through it keeps only the arguments
    of each call and computes `fn`'s intermediate values again when the reverse pass needs
    them, instead of holding them from the forward pass, so it holds less memory for some
    more arithmetic. Values are unchanged. Python numbers among the arguments are
    constants. Called without traced values, `fn` simply runs. Inside a transform `fn` is
    traced once per signature (and per depth of derivatives, as a custom function's rule,
    where it calls custom functions), fixing what it reads from globals and closures, except
    under `vjp` and `jvp`, which trace it anew on every call. The custom functions it calls
    serve every derivative of the checkpoint's call, wherever the call is traced; in the
    pieces of a custom function's rule it may call that function itself, and serves the
    derivatives the rule's call serves, refusing beyond them as the function does.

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
        def build(templates=split.templates):
            return _checkpoint_rule(fn, tree, templates)

        try:
            call = build() if _CONTEXT.fresh else cache.get((tree, tuple(split.keys)), build, True)
        except ValueError as error:
            _note_weak_arguments(error, leaves, owners, "checkpoint", split.templates, build)
            raise
        return call(split.bindings)

    return recomputed


# The orders a checkpoint's rule takes of the custom calls in its function when it is made:
# its backward graph differentiates them in reverse mode (two orders through a custom_jvp
# rule), whatever differentiates the checkpoint afterwards. Inside the pieces of a rule the
# calls serve the orders the chain counted for them, and no more: a checkpoint there that
# called the rule's own function would otherwise ask for the same depth again at every
# level of the chain, which would never reach its last one.
_CHECKPOINT_ORDERS = 2

# What the message of a custom call that refuses to be differentiated says.
_BEYOND = "is differentiated beyond the derivatives it serves here"


def _checkpoint_rule(fn, tree, templates):
    # The calls in fn serve the orders of the checkpoint's call (each derivative of the call
    # takes one of its rule's), but outside a rule's pieces at least those its own rule takes.
    orders = _call_orders()
    in_rule = _CONTEXT.rule_orders is not None
    floor = 0 if in_rule else max(_CHECKPOINT_ORDERS - orders, 0)
    staged = _stage_differentiated(_calling(fn, tree), tree, templates, _leaf_names(templates), "checkpoint",
                                   traced=True, orders=floor)
    graph, names, avals, outputs = staged.graph, staged.names, staged.avals, staged.outputs
    # Values of enclosing traces the function reads become operands of the rule too.
    ct_names = [f"ct{j}" for j in range(len(outputs))]
    try:
        backward, _, gradients = _symbolic_vjp(graph, outputs, ct_names, [])
    except ValueError as error:
        # At the last level of a chain the calls in fn serve no derivative, and neither
        # does the checkpoint: it refuses as they do, when it is differentiated.
        if in_rule and not orders and _BEYOND in str(error):
            return _refusing_call(_name(fn), staged, str(error))
        raise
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


def _refusing_call(name, staged, refusal, chain=0):
    """A call of `staged`'s values whose rule refuses every derivative with `refusal`."""
    ct_names = [f"ct{j}" for j in range(len(staged.outputs))]
    backward = TensorTraceGraph()
    for ct_name, output in zip(ct_names, staged.outputs):
        backward.input(ct_name, list(output.shape), output.dtype)
    rule = TensorTraceGraph._custom_rule(name, staged.graph, staged.names, len(staged.outputs), staged.outputs,
                                         backward, [], ct_names, [None] * len(staged.names), None, [], [], False,
                                         prefer_reverse=False, refusal=refusal, chain=chain)
    return _CustomCall(rule, staged, staged.names, staged.captured)
