"""The machinery of the transform layer: nested argument structures, the split of a call
into cache key, trace inputs and bindings, tracing a function into its own graph, and the
programs derived from such graphs with the cache that keeps them.

A program runs one of two ways. On eager tensors it is compiled once and run; called with a
traced value (or reading one of an enclosing trace, which becomes a capture input) it is
spliced into the enclosing trace with `_inline`, so transforms compose.
"""

from numbers import Number, Rational
import os
import struct
import threading

from ._morvex import Tensor, TensorTraceGraph, TraceTensor, bool_, float32, float64

_NUMBERS = (bool, int, float)
_TENSORS = (Tensor, TraceTensor)


# ---- what a trace is inside of ------------------------------------------------------------
#
# A custom rule is frozen from graphs traced before it, so it cannot hold itself: the calls
# of a custom function inside the pieces of its rule (and the function's value, which a
# derivative of the rule's results differentiates again) go through a rule of one order
# less, a chain of rules whose last link refuses to be differentiated. The chain is as long
# as the derivatives its call can meet, counted when the call is traced, in orders: one for
# each forward-mode transform around it and two for each other differentiating transform
# (reverse mode through a custom_jvp rule spends one order on transposing its tangent and
# one on the derivative); `_UNCOUNTED_ORDERS` more where the outermost trace is not one of
# the transforms' (a `Compiler` trace, whose derivatives are taken later), however the call
# is reached from it; and inside the pieces of a rule, the orders of that piece's calls plus
# those of the transforms opened in the piece. The results of a transform called with eager
# values are eager, never differentiated again. A chain is traced together, from one trace
# of the function and its rule (`levels`), so that a call never mixes values read at two
# traces. A program that holds custom calls is cached per depth (`_depth_key`), so that it
# never serves a call at another depth; the others serve every depth.

_UNCOUNTED_ORDERS = 4


class _TraceContext(threading.local):
    """The state of the transforms' traces open on one thread."""
    # Traces of the transforms open here, and the orders the outermost one leaves to be
    # taken after it (0 for one begun with eager values, else `_UNCOUNTED_ORDERS`).
    stagings = 0
    margin = 0
    # The orders that the transforms of the open traces will differentiate what they record.
    pending_orders = 0
    # Inside the pieces of a custom rule: the orders their custom calls serve, and the
    # pending orders when the pieces began (transforms opened in a piece add to them); None
    # outside.
    rule_orders = None
    rule_pending = 0
    # While a chain of rules is built: its lower levels and the programs holding custom
    # calls traced for it, by owner and signature; None outside.
    levels = None
    # Inside `vjp` and `jvp`, custom rules are traced anew on every call.
    fresh = False
    # Custom calls recorded here so far (the calls of custom functions and `checkpoint`,
    # and programs holding such calls spliced into a trace).
    rule_calls = 0


_CONTEXT = _TraceContext()


def _margin(context):
    """The orders left to be taken after the outermost open trace; a call in no trace of the
    transforms' is in another's (a `Compiler` trace)."""
    return context.margin if context.stagings else _UNCOUNTED_ORDERS


def _call_orders():
    """The orders of differentiation a custom call traced now serves."""
    context = _CONTEXT
    if context.rule_orders is not None:
        return context.rule_orders + context.pending_orders - context.rule_pending
    return context.pending_orders + _margin(context)


# What the chains of rules of a program traced now depend on beside its arguments: part of
# the cache key of a program that holds custom calls and serves traced calls.
_depth_key = _call_orders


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


def _prefix_leaves(prefix, tree, is_value, what, whose="argument"):
    """One entry of `prefix` per leaf of `tree` (`whose` names what the tree is the structure
    of, for messages): a value (an axis, as `is_value` tells) stands for a whole subtree; a
    container must have the tree's own kind and length there."""
    if is_value(prefix):
        return [prefix] * _leaf_count(tree)
    if not isinstance(prefix, (tuple, list, dict)):
        raise TypeError(f"{what} holds a {type(prefix).__name__} ({prefix!r}) where an axis (an int or None) belongs")
    if tree is _LEAF or tree is _NONE:
        raise ValueError(f"{what} has a {type(prefix).__name__} where the {whose} holds a single value")
    kind, keys, children = tree
    if isinstance(prefix, dict):
        if kind is not dict or _sorted_keys(prefix) != keys:
            raise ValueError(f"{what} is a dict whose keys do not match the {whose}'s structure")
        items = [prefix[key] for key in keys]
    elif kind is not dict:
        if len(prefix) != len(children):
            raise ValueError(f"{what} has {len(prefix)} entries where the {whose} holds {len(children)}")
        items = list(prefix)
    else:
        raise ValueError(f"{what} is a {type(prefix).__name__}, which does not match the {whose}'s structure")
    out = []
    for item, child in zip(items, children):
        out.extend(_prefix_leaves(item, child, is_value, what, whose))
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


def _value_key(value):
    """A cache key of a Python number or a static (hashable) value that tells apart what
    `==` does not: the type (int, float and bool of equal value), and the bits of each float
    (0.0 and -0.0, NaN payloads), also of the floats in a tuple. Every float counts: NumPy's
    float64 is a float, and its other floating scalars (float32, float16, longdouble,
    complex64) are keyed by the bytes they hold."""
    kind = type(value)
    if kind is int or kind is str or kind is bool or value is None:
        return (kind, value)
    if isinstance(value, float):
        return (kind, struct.pack("<d", float(value)))
    if isinstance(value, complex):
        value = complex(value)
        return (kind, struct.pack("<dd", value.real, value.imag))
    if isinstance(value, tuple):
        return (kind, tuple([_value_key(item) for item in value]))
    if isinstance(value, Number) and not isinstance(value, Rational):
        try:
            return (kind, memoryview(value).tobytes())
        except TypeError:  # a number without a buffer (a Decimal): keyed by its value
            pass
    return (kind, value)


def _shape_text(shape):
    return "[" + ", ".join(str(extent) for extent in shape) + "]"


def _dtype_text(dtype):
    return {float64: "float64", float32: "float32", bool_: "bool"}.get(dtype, str(dtype))


def _aval_text(aval):
    return f"shape {_shape_text(aval.shape)} and dtype {_dtype_text(aval.dtype)}"


def _describe(value):
    if isinstance(value, _TENSORS):
        return f"a tensor of {_aval_text(_aval(value))}"
    return f"a {type(value).__name__}"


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
        self.keys.append(_value_key(value))
        self.templates.append(value)


def _number_value(leaf, where, transform):
    """A Python number argument as the float64 value the trace takes it as; `where` names
    the argument in a message."""
    try:
        return float(leaf)
    except OverflowError:
        raise OverflowError(f"{transform} cannot convert {where} to float64: it holds an int beyond the float64 "
                            "range (about 1.8e308); pass a number within it") from None


def _split_arguments(leaves, differentiated, owners, transform):
    """`_Arguments` of `leaves`; a differentiated leaf must be floating-point, and a Python
    number there becomes a float64 scalar input so that it has a derivative."""
    split = _Arguments()
    for leaf, diff, owner in zip(leaves, differentiated, owners):
        if isinstance(leaf, _TENSORS):
            if diff and leaf.dtype == bool_:
                raise TypeError(f"{transform} differentiates floating-point values only, but {_owner_text(owner)} "
                                "holds a bool tensor; pass it as an argument that is not differentiated")
            split.tensor(leaf)
        elif isinstance(leaf, _NUMBERS):
            value = _number_value(leaf, _owner_text(owner), transform)
            if diff:
                split.tensor(Tensor([], [value]), _SCALAR_F64)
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


# ---- explaining refusals -------------------------------------------------------------------

def _is_weak(tensor):
    """Whether the eager tensor `tensor` is weak (computed from Python numbers alone): one
    element of it, added to a scalar of the other precision, takes that precision."""
    if tensor.dtype == bool_:
        return False
    other = float32 if tensor.dtype == float64 else float64
    element = tensor.reshape([_size(tensor.shape)])[0:1] if tensor.shape else tensor
    try:
        return (element + Tensor([], [0.0], other)).dtype == other
    except ValueError:  # a strong tensor: the two precisions do not mix
        return False


def _size(shape):
    count = 1
    for extent in shape:
        count *= extent
    return count


def _note_weak_arguments(error, leaves, owners, transform, templates, retrace):
    """Adds to `error`, raised while `transform` traced the call of `leaves` (whose trace
    templates are `templates`), why a dtype refusal that the eager call would not meet can
    come up: a weak eager tensor argument enters the trace as a strong input of its dtype.
    Only the weak arguments that take part are named (`_taking_part`)."""
    text = str(error)
    if "dtype" not in text or " weak tensor" in text:
        return
    weak = {}
    for index, (leaf, owner) in enumerate(zip(leaves, owners)):
        if type(leaf) is Tensor and _is_weak(leaf):
            weak.setdefault(owner, []).append(index)
    weak = _taking_part(weak, templates, retrace, text)
    if not weak:
        return
    if len(weak) == 1:
        which = f"{_owner_text(weak[0])} is a weak tensor"
        enters, them, numbers = "enters the trace as a strong input of its dtype", "it", "a Python number"
    else:
        which = ", ".join(_owner_text(owner) for owner in weak[:-1]) + f" and {_owner_text(weak[-1])} are weak tensors"
        enters, them, numbers = "enter the trace as strong inputs of their dtype", "them", "Python numbers"
    error.args = (f"{text}; {transform} {which} (computed from Python numbers alone), which {enters}, while an eager "
                  f"call lets {them} take the other operand's dtype: cast {them} with astype (for example "
                  f".astype(morvex.float32)) or pass {numbers}",)


def _taking_part(weak, templates, retrace, text):
    """The owners in `weak` (owner: indexes of its weak leaves) whose weak arguments take
    part in the refusal `text`: none when the call, traced again by `retrace` with every
    weak argument in the other precision, still meets it; else each whose arguments alone in
    the other precision change the outcome, or alone in their own precision (the others in
    the other one) meet a dtype refusal again, as each of two weak operands of mismatches
    does."""
    owners = list(weak)
    if not owners or _outcome(templates, retrace, [i for o in owners for i in weak[o]]) == text:
        return []
    if len(owners) == 1:
        return owners
    taking_part = []
    for owner in owners:
        if _outcome(templates, retrace, weak[owner]) != text:
            taking_part.append(owner)
            continue
        alone = _outcome(templates, retrace, [i for o in owners if o != owner for i in weak[o]])
        if alone is not None and "dtype" in alone:
            taking_part.append(owner)
    return taking_part


def _outcome(templates, retrace, indexes):
    """The text of the ValueError that the call meets traced with the leaves at `indexes` in
    the other precision; None when it meets none, "" for any other exception."""
    probe = list(templates)
    for index in indexes:
        aval = probe[index]
        probe[index] = _Aval(aval.shape, float32 if aval.dtype == float64 else float64)
    try:
        retrace(probe)
    except ValueError as error:
        return str(error)
    except Exception:  # noqa: BLE001  (any other outcome is not the same refusal)
        return ""
    return None


_WHILE_REFUSAL = "reverse-mode differentiation through while_loop is not supported"


def _symbolic_vjp(graph, outputs, cotangent_names, kept, wrt=None):
    """`graph._symbolic_vjp`, its refusal of a while loop completed with the way around it;
    with `wrt`, the gradients of those input names only."""
    try:
        return graph._symbolic_vjp(outputs, cotangent_names, kept, wrt=wrt)
    except ValueError as error:
        text = str(error)
        if _WHILE_REFUSAL in text and "stop_gradient" not in text:
            error.args = (f"{text}. Reverse mode refuses every while loop whose result reaches the differentiated "
                          "output, even a loop fed only by values that are not differentiated; call "
                          ".stop_gradient() on such a loop's result to differentiate the rest",)
        raise


# ---- staging ------------------------------------------------------------------------------

class _Staged:
    """A function traced into its own graph: the input names and avals (the call's tensor
    leaves, then the capture inputs of values of enclosing traces), the output tracers and
    the output structure, the enclosing tracers the captures stand for, and whether the
    trace recorded custom calls."""
    __slots__ = ("graph", "names", "avals", "outputs", "out_tree", "captured", "holds_rules")

    def __init__(self, graph, names, avals, outputs, out_tree, captured, holds_rules=False):
        self.graph = graph
        self.names = names
        self.avals = avals
        self.outputs = outputs
        self.out_tree = out_tree
        self.captured = captured
        self.holds_rules = holds_rules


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


def _stage(call, tree, templates, names, transform, extra=None, traced=False):
    """Traces `call` on the leaves of `tree`: each template that is an `_Aval` becomes an
    input named by `names` (in order), any other template is passed as it is. `extra`, if
    given, receives the raw result and returns the value to flatten as the outputs.
    `traced` tells whether the call's arguments are traced values: outside the transforms'
    traces, such a call is in another trace (a `Compiler` trace) that may differentiate its
    results later."""
    context = _CONTEXT
    if not context.stagings:
        context.margin = _UNCOUNTED_ORDERS if traced or TensorTraceGraph._tracing() else 0
    context.stagings += 1
    calls_before = context.rule_calls
    try:
        staged = _staged(call, tree, templates, names, transform, extra)
    finally:
        context.stagings -= 1
    staged.holds_rules = context.rule_calls != calls_before
    return staged


def _staged(call, tree, templates, names, transform, extra):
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


def _stage_differentiated(call, tree, templates, names, transform, extra=None, forward=False, fresh=False,
                          traced=False, orders=None):
    """`_stage` for a transform that differentiates what it traces, in reverse mode (or
    either mode), or in forward mode alone, or by `orders` given; with `fresh` (vjp and
    jvp), the custom rules of the trace are traced anew rather than taken from a cache."""
    context = _CONTEXT
    if orders is None:
        orders = 1 if forward else 2
    was_fresh = context.fresh
    context.pending_orders += orders
    context.fresh = was_fresh or fresh
    try:
        return _stage(call, tree, templates, names, transform, extra, traced)
    finally:
        context.pending_orders -= orders
        context.fresh = was_fresh


def _leaf_names(templates):
    return [f"arg{index}" for index, template in enumerate(templates) if type(template) is _Aval]


def _no_captures(staged, transform, role):
    if staged.captured:
        raise ValueError(
            f"{transform} {role} reads a traced value of an enclosing transform that is not one of its "
            "arguments; pass that value as an argument")


# ---- locks a forked child finds free ------------------------------------------------------
#
# A cache traces under its lock, a program compiles under its own and a `vjp` pullback
# derives its program under its own, on whatever thread calls first, and the interpreter
# lock changes hands meanwhile. A child forked then from another thread would hold a copy
# of a lock taken by a thread that is not in it, and wait for it for ever at its own first
# call. So each such lock is kept with the number of forks that led to the process it was
# made in (`_ForkLock`), and a child counts its fork; a lock taken where that number has
# changed since is made anew first. The fork itself touches no cache or program: a walk
# over them all would cost the fork time, and the child copies of their pages, in
# proportion to the functions alive. The parent's caches and programs stay as they are;
# what a thread of the parent was building is missing in the child, which builds it
# itself. Only taking such a lock pays for the count (a cache miss, a program's first call,
# a pullback's first call): a cache hit and a compiled program's call never look at it.

_forks = 0
# Makes a lock anew at most once per fork, even when several threads of a child take it at
# once. Made anew in each child, so no thread of the parent can have left it held.
_renewing = threading.Lock()


def _count_fork():
    global _forks, _renewing
    _renewing = threading.Lock()
    _forks += 1


os.register_at_fork(after_in_child=_count_fork)


class _ForkLock:
    """A lock (of type `kind`) that a forked child makes anew when it first takes it."""
    __slots__ = ("kind", "made")

    def __init__(self, kind=threading.Lock):
        self.kind = kind
        # The count of forks and the lock as one value, replaced whole, so that no thread
        # sees the count of one lock with another.
        self.made = (_forks, kind())

    def current(self):
        forks, lock = self.made
        if forks == _forks:
            return lock
        with _renewing:
            forks, lock = self.made
            if forks != _forks:
                lock = self.kind()
                self.made = (_forks, lock)
        return lock


# ---- programs -----------------------------------------------------------------------------

def _compile_cpu(graph, outputs, names):
    return graph._compile_cpu(outputs, names)


class _Program:
    """A derived graph with its ordered input names and output tracers, and whether it holds
    custom calls. On eager tensors it runs one executable, compiled on first use; with a
    traced binding (or a capture, which is always traced) it is spliced into the enclosing
    trace with `_inline`."""
    __slots__ = ("graph", "names", "outputs", "out_tree", "captured", "extra", "holds_rules", "_compile",
                 "_executable", "_lock")

    def __init__(self, graph, names, outputs, out_tree=_LEAF, captured=(), compile=_compile_cpu, extra=None,
                 holds_rules=False):
        self.graph = graph
        self.names = names
        self.outputs = outputs
        self.out_tree = out_tree
        self.captured = list(captured)
        self.extra = extra
        self.holds_rules = holds_rules
        self._compile = compile
        self._executable = None
        self._lock = _ForkLock()

    def __call__(self, bindings, traced):
        if self.captured:
            bindings = list(bindings) + self.captured
            traced = True
        if not self.outputs:
            return []
        if traced:
            if self.holds_rules:
                _CONTEXT.rule_calls += 1
            return self.graph._inline(self.names, bindings, self.outputs)
        executable = self._executable
        if executable is None:
            with self._lock.current():
                if self._executable is None:
                    self._executable = self._compile(self.graph, self.outputs, self.names)
                executable = self._executable
        return executable(bindings)


class _Cache:
    """Programs by call signature. A program that holds custom calls serves only the calls
    at the depth it was traced at (`_depth_key`, for a call with traced arguments), since
    its chains of rules were traced for that depth; while a chain of rules is built, such a
    program is traced for that chain alone. A program whose trace captured values of an
    enclosing trace is not kept: those values belong to that trace alone. One build at a
    time, so threads that meet a new signature together trace it once. At most `LIMIT`
    programs are kept, the oldest going first, so that a function called with ever new
    numbers (each a constant of its trace) does not hold ever more programs."""
    __slots__ = ("programs", "lock")

    LIMIT = 256

    def __init__(self):
        self.programs = {}
        self.lock = _ForkLock(threading.RLock)

    def get(self, key, build, traced=False):
        programs = self.programs
        program = programs.get(key)
        if program is not None:
            return program
        levels = _CONTEXT.levels if traced else None
        if levels is not None:
            at_depth = (self, key, _depth_key())
            program = levels.get(at_depth)
            if program is None:
                program = self._built(key, build, levels, at_depth)
            return program
        at_depth = (key, _depth_key() if traced else None)
        program = programs.get(at_depth)
        if program is None:
            program = self._built(key, build, programs, at_depth)
        return program

    def _built(self, key, build, by_depth, at_depth):
        """The program of `key`, built unless another thread did meanwhile; one that holds
        custom calls is kept in `by_depth` at `at_depth`, any other in the cache by `key`."""
        programs = self.programs
        with self.lock.current():
            program = programs.get(key) or by_depth.get(at_depth)
            if program is None:
                program = build()
                if program.holds_rules:
                    if by_depth is not programs:
                        by_depth[at_depth] = program
                        return program
                    key = at_depth
                if not program.captured:
                    if len(programs) >= self.LIMIT:
                        del programs[next(iter(programs))]
                    programs[key] = program
        return program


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
