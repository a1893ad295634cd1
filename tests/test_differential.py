"""lib_zad.kv_iter against the pure-Python model in pymodel.py, side by side.

Hypothesis draws a scenario as plain data: a database handle (a MemoryStore, or a
CursorStore over a scripted cursor), a construction (range scan, prefix scan or
façade, of the module's class or a subclass, with odd bounds, prefixes and flags),
module names deleted or replaced, and a list of operations (calls, changes to
attributes and class attributes, re-initialisation). The scenario is built twice, once for the extension and once
for the model, and both copies run the same operations. After every step the test
compares what each side returned or raised (type and message; the extension adds
traceback entries, which are not compared), the instance attributes of the scan and
the façade, the calls the handle received, and a log of every attribute access on
traced scans and every special-method call on the odd objects, in order.

Some scenarios build subclasses whose namespace holds keys that collide with the
names the scans look up and act when compared; some never ask for a scan's __dict__,
so that on 3.11 and 3.12 its values stay inline; and some make structures that reach
themselves (a façade its own base_it, a cursor calling the scan), where both sides
end in RecursionError at depths of their own: for those steps the log is not compared.

The normal run draws 200 scenarios; KV_ITER_FUZZ_EXAMPLES sets the number, split over
KV_ITER_FUZZ_SHARDS draws that pytest-xdist can run side by side (the fuzz sessions of
noxfile.py make the long run on every interpreter, a shard a worker).

When the environment variable CI is set the draw is derandomized; no example
database is kept in any case.
"""
import builtins
import contextlib
import gc
import itertools
import os
import re
import sys
import types

import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

import lib_zad.kv_iter as kv
import pymodel
from conftest import CursorStore, MemoryStore, ScriptedCursor, clear_type_cache, keyed_type

# A long run splits its examples into shards that pytest-xdist's workers draw side by side
# (KV_ITER_FUZZ_SHARDS): one draw of thousands would keep one core for the better part of
# an hour while the others wait.
SHARDS = max(1, int(os.environ.get("KV_ITER_FUZZ_SHARDS", "1")))
FUZZ = settings(
    max_examples=max(1, int(os.environ.get("KV_ITER_FUZZ_EXAMPLES", "200")) // SHARDS),
    deadline=None,
    database=None,
    derandomize=bool(os.environ.get("CI")),
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)

# Names the façade and the prefix scan resolve at call time.
RESOLVED_NAMES = ("select_prefix_closure", "ldb_range_iter", "ldb_prefix_iterator")
RANGE_PARAMS = ("db_ref", "start", "stop", "include_start", "include_stop", "include_key", "include_value", "reverse")
PREFIX_PARAMS = ("db_ref", "prefix", "include_key", "include_value", "reverse")
STATE_NAMES = (
    "cur_kv", "val_set", "iter_finish", "include_value", "include_key", "include_start", "include_stop",
    "start", "stop", "db_it", "reverse", "has_next", "get_next", "base_it",
)


class KeyBytes(bytes):
    """A bytes subclass: a bare key all the same."""


class EndOfData(StopIteration):
    """A StopIteration subclass: the cursor's end all the same."""


class CursorError(Exception):
    pass


class StoreError(Exception):
    pass


class FailingStore:
    def __init__(self):
        self.calls = []

    def RangeIter(self, **kwargs):
        self.calls.append(kwargs)
        raise StoreError("RangeIter failed")


# --- Scenario data -------------------------------------------------------------------
# A recipe is a tuple whose first element says how to build the value:
#   ("lit", x)              x itself (None, bools, numbers, str, bytes: immutable)
#   ("bytearray", b), ("keybytes", b), ("memoryview", b)
#   ("list", recipes), ("tuple", recipes), ("dict", recipes)   built from element recipes
#   ("odd", payload, ((dunder, behaviour), ...))          an object with those methods
#   ("cursor", script)      a ScriptedCursor; ("fn", recipe) a function returning recipe;
#   ("decoy",)              an object with its own has_next and get_next
#   ("self", target)        the target itself; ("twin",) a façade whose base_it is the top
#   ("method_iter", target, method), ("looping", target, method)   cursors calling the
#                           target's has_next or get_next: iter(method, None), or a
#                           cursor whose __next__ calls it
# A behaviour: ("return", recipe), ("raise",), ("flip", first), ("mirror",) (act as the
# payload bytes would), or ("act", actions, behaviour) (change the scan, then behave).
# An action: ("call", target, "has_next" | "get_next"), ("set", target, name, recipe)
# or ("del", target, name), where target is "top" (what the test built) or "scan";
# ("redict", target, how) replaces the target's __dict__; ("class_set", target, name,
# (how, recipe)) and ("class_del", target, name) change the target's class.
# Most choices are drawn from the tables below, one draw each, which keeps the
# generation fast; a table lists an ordinary value several times to draw it more often.


def lit(x):
    return ("lit", x)


def odd(payload=b"", **dunders):
    return ("odd", payload, tuple(sorted(dunders.items())))


def odd_prefix(payload, ne=("mirror",), length=("mirror",), item=("mirror",)):
    """A prefix of its own type: len(), indexing and != as its payload's, unless told."""
    dunders = dict(__ne__=ne, __len__=length, __getitem__=item)
    return odd(payload, **{name: behaviour for name, behaviour in dunders.items() if behaviour is not None})


def weighted(*choices):
    """A choice with integer weights: (3, a), (1, b) draws from a three times as often as
    from b. (st.one_of would not do: it draws evenly from distinct strategies.)"""
    table = [strategy for weight, strategy in choices for _ in range(weight)]
    return st.integers(0, len(table) - 1).flatmap(table.__getitem__)


def tupled(strategy):
    return strategy.map(tuple)


# Few keys, so that keys, bounds and prefixes often meet: the empty key, keys ending
# in 0xFF, keys that are prefixes of each other.
KEYS = [b"", b"\x00", b"a", b"a\x00", b"aa", b"ab", b"a\xff", b"a\xff\xff", b"b", b"\xff", b"\xff\xff"]
SOME_KEYS = [b"", b"a", b"a\xff", b"\xff"]

STEADY_BOOL_BEHAVIOURS = [("return", lit(True)), ("return", lit(False)), ("return", lit(1)), ("raise",)]
BOOL_BEHAVIOURS = STEADY_BOOL_BEHAVIOURS + [("flip", True), ("flip", False)]


def flag_table(bool_behaviours):
    return (
        [lit(True), lit(False)] * 4
        + [lit(x) for x in (0, 1, 2, "", "x", None)] + [("list", ()), ("list", (lit(0),))]
        + [odd(__bool__=behaviour) for behaviour in bool_behaviours]
        + [odd(__len__=behaviour) for behaviour in (("return", lit(0)), ("return", lit(1)), ("raise",))]
    )


FLAGS = flag_table(BOOL_BEHAVIOURS)
# Flags that answer alike however often they are asked: a scan that recurses until the
# limit asks them once per level, and the two sides reach different depths.
STEADY_FLAGS = flag_table(STEADY_BOOL_BEHAVIOURS)
RAISING_TRUTH = odd(__bool__=("raise",))
BOUNDS = (
    [lit(None)] * 3
    + [lit(k) for k in KEYS + SOME_KEYS * 3]
    + [("bytearray", k) for k in SOME_KEYS]
    + [odd(k, __eq__=behaviour) for k in (b"a", b"\xff") for behaviour in (
        ("mirror",), ("raise",), ("return", lit(NotImplemented)), ("return", lit(1)), ("return", lit("")),
        ("return", RAISING_TRUTH))]
)
PREFIXES = (
    [lit(k) for k in KEYS] * 2
    + [("bytearray", k) for k in SOME_KEYS]
    + [lit(None), lit(""), lit("a"), ("list", ())]
    + [("list", (lit(n),)) for n in (255, 97, -1, -2, 300, 2 ** 70, 1.5)]
    + [odd_prefix(k) for k in SOME_KEYS]
    + [odd_prefix(b"a", ne=b) for b in (None, ("raise",), ("return", lit(False)), ("return", lit(0)),
                                        ("return", RAISING_TRUTH))]
    + [odd_prefix(b"a", length=b) for b in (None, ("raise",), ("return", lit(1)))]
    + [odd_prefix(b"a", item=b) for b in (None, ("raise",))]
)
# Keys and values of entries: bytes mostly, then what bytes() takes, refuses or fails in.
ELEMENTS = (
    [lit(k) for k in KEYS] * 6
    + [("bytearray", k) for k in SOME_KEYS] + [("keybytes", b"a"), ("memoryview", b"a\xff")]
    + [lit("s"), lit(2), lit(None)]
    + [odd(k, __bytes__=("mirror",)) for k in (b"a", b"\xff")]
    + [odd(__bytes__=("raise",)), odd(__bytes__=("return", lit(3))), odd(__index__=("raise",)),
       odd(__index__=("return", lit(2)))]
)
# Entries other than pairs: short ones, bare keys, None, and entries with their own
# equality (the end test) and indexing.
ODD_ENTRIES = (
    [("tuple", ()), lit(None)]
    + [lit(k) for k in SOME_KEYS] + [("bytearray", k) for k in SOME_KEYS] + [("keybytes", k) for k in SOME_KEYS]
    + [odd(__eq__=eq, __getitem__=item)
       for eq in (("return", lit(True)), ("return", lit(False)), ("raise",), ("return", lit(NotImplemented)),
                  ("return", RAISING_TRUTH))
       for item in (("raise",), ("return", lit(b"a")))]
)
PLAIN_PAIRS = [("tuple", (lit(k), lit(v))) for k in KEYS + SOME_KEYS * 2 for v in (b"", b"v", b"\xff")]
NON_ITERATORS = [lit(None), lit(3), ("list", ()), odd()]
RAISED = [("raise", "stop"), ("raise", "stop_subclass"), ("raise", "error"), ("raise", "key_error")]
TARGETS = ["top", "scan"]
SIMPLE_OPERATIONS = (
    [("call", "top", "has_next"), ("call", "top", "get_next")] * 6
    + [("call", "scan", "has_next"), ("call", "scan", "get_next")] * 2 + [("reinit",)]
)

keys = st.sampled_from(KEYS)
plain_flags = st.sampled_from(FLAGS)
plain_bounds = st.sampled_from(BOUNDS)
prefixes = st.sampled_from(PREFIXES)
plain_elements = st.sampled_from(ELEMENTS)
raised = st.sampled_from(RAISED)
targets = st.sampled_from(TARGETS)


def entries(elements):
    return weighted(
        (24, st.sampled_from(PLAIN_PAIRS)),
        (4, st.tuples(elements, elements).map(lambda pair: ("tuple", pair))),
        (1, st.tuples(st.sampled_from(["list", "dict"]), elements, elements).map(lambda s: (s[0], s[1:]))),
        (1, elements.map(lambda key: ("tuple", (key,)))),
        (5, st.sampled_from(ODD_ENTRIES)),
    )


def scripts(items):
    # Hypothesis favours short lists; an empty cursor is still drawn now and then.
    return weighted((1, st.just(())), (8, tupled(st.lists(items, min_size=3, max_size=10))))


plain_scripts = scripts(weighted((12, entries(plain_elements).map(lambda e: ("entry", e))), (1, raised)))
plain_cursors = weighted((6, plain_scripts.map(lambda s: ("cursor", s))), (1, st.sampled_from(NON_ITERATORS)))


def values_for(name, flags, cursors):
    if name == "cur_kv":
        return st.sampled_from([("list", ()), ("list", (lit(b"x"),)), lit(7)])
    if name in ("start", "stop"):
        return st.sampled_from(BOUNDS + PREFIXES)
    if name == "db_it":
        return cursors
    if name in ("has_next", "get_next"):
        return weighted((1, flags.map(lambda f: ("fn", f))), (1, flags))
    if name == "base_it":
        return st.sampled_from([("decoy",), lit(None)])
    return flags


def changes(flags, cursors):
    """Actions that rebind or delete an attribute of the scan or the façade."""
    return weighted(
        (2, st.sampled_from(STATE_NAMES).flatmap(
            lambda name: st.tuples(st.just("set"), targets, st.just(name), values_for(name, flags, cursors)))),
        (1, st.tuples(st.just("del"), targets, st.sampled_from(STATE_NAMES))),
    )


plain_changes = changes(plain_flags, plain_cursors)
calls = st.tuples(st.just("call"), targets, st.sampled_from(["has_next", "get_next"]))


def acting(behaviours):
    """Behaviours that first change the scan (a special method with side effects)."""
    return st.tuples(st.just("act"), tupled(st.lists(plain_changes, min_size=1, max_size=2)), behaviours)


flags = weighted((12, plain_flags), (1, acting(st.sampled_from(BOOL_BEHAVIOURS)).map(lambda b: odd(__bool__=b))))
bounds = weighted(
    (12, plain_bounds),
    (1, st.tuples(st.sampled_from(SOME_KEYS), acting(st.sampled_from([("mirror",), ("raise",)]))).map(
        lambda kb: odd(kb[0], __eq__=kb[1]))),
)
elements = weighted(
    (30, plain_elements),
    (1, st.tuples(st.sampled_from(SOME_KEYS), acting(st.just(("mirror",)))).map(
        lambda kb: odd(kb[0], __bytes__=kb[1]))),
)
# A cursor step may call back into the scan (re-entry), rebind or delete what the scan
# is using (db_it itself, or base_it: the last reference to the scan), then yield.
script_items = weighted(
    (12, entries(elements).map(lambda e: ("entry", e))),
    (1, raised),
    (2, st.tuples(
        st.just("act"),
        tupled(st.lists(calls | plain_changes, min_size=1, max_size=2)),
        st.one_of(entries(plain_elements).map(lambda e: ("entry", e)), raised),
    )),
)
cursors = weighted((16, scripts(script_items).map(lambda s: ("cursor", s))), (1, st.sampled_from(NON_ITERATORS)))


def handles_of(cursors):
    return weighted(
        (8, cursors.map(lambda c: ("cursor_store", c))),
        (4, tupled(st.lists(st.tuples(keys, keys), max_size=6)).map(lambda items: ("memory", items))),
        (1, st.sampled_from([("no_range_iter",), ("failing_store",)])),
    )


handles = handles_of(cursors)


# The class built: the module's own, a plain subclass, a subclass that logs every
# attribute access, or a subclass whose namespace holds the scenario's colliding keys.
class_choices = st.sampled_from(["own", "subclass", "traced", "keyed", "keyed"])


def constructions(handles, bounds, flags):
    def built(kind, traced, via_new, by_keyword, args):
        params = RANGE_PARAMS if kind == "range" else PREFIX_PARAMS
        if by_keyword:
            return dict(kind=kind, traced=traced, via_new=via_new, args=(), kwargs=tuple(zip(params, args)))
        return dict(kind=kind, traced=traced, via_new=via_new, args=tuple(args), kwargs=())

    # Bounds that keys equal, with flags that drop those keys, are where range scans differ.
    bound_flags = weighted((1, st.just(lit(False))), (2, flags))
    range_scan = st.builds(built, st.just("range"), class_choices, st.booleans(), st.booleans(),
                           st.tuples(handles, bounds, bounds, bound_flags, bound_flags, flags, flags, flags))
    prefix_scan = st.builds(built, st.just("prefix"), class_choices, st.booleans(), st.booleans(),
                            st.tuples(handles, prefixes, flags, flags, flags))
    facade_options = st.fixed_dictionaries(
        {},
        optional=dict(start=bounds, stop=bounds, prefix=weighted((3, prefixes), (1, st.just(lit(None)))),
                      include_start=flags, include_stop=flags, include_key=flags, include_value=flags, reverse=flags),
    )
    facade = st.builds(
        lambda traced, via_new, handle, options: dict(kind="facade", traced=traced, via_new=via_new,
                                                      args=(handle,), kwargs=tuple(options.items())),
        class_choices, st.booleans(), handles, facade_options,
    )
    return st.one_of(range_scan, prefix_scan, facade)


# Class attributes under the state names: a plain value (the instance's own still wins)
# or a property (which wins over it), on the scan's or the façade's class.
class_changes = weighted(
    (2, st.sampled_from(STATE_NAMES).flatmap(lambda name: st.tuples(
        st.just("class_set"), targets, st.just(name),
        values_for(name, plain_flags, plain_cursors).flatmap(
            lambda recipe: st.sampled_from([("value", recipe), ("property", recipe)]))))),
    (1, st.tuples(st.just("class_del"), targets, st.sampled_from(STATE_NAMES))),
)
# The scan's or the façade's __dict__ replaced by a copy: as it was, or with one name
# rebound or dropped.
dict_replacements = st.tuples(st.just("redict"), targets, weighted(
    (1, st.just(("copy",))),
    (3, st.sampled_from(STATE_NAMES).flatmap(lambda name: st.one_of(
        st.just(("drop", name)), values_for(name, plain_flags, plain_cursors).map(lambda v: ("set", name, v))))),
))
# Keys of a subclass namespace, (name, actions): a key hashes like the name and equals
# nothing, so every lookup of that name on the class compares with it, and the comparison
# first carries out the actions. It acts only on its first comparison after the class was
# made or touched (the "touch" operation): how often the host compares after that depends
# on its method cache, whose slots any lookup may take over.
colliding_keys = weighted((1, st.just(())), (3, tupled(st.lists(
    st.tuples(st.sampled_from(STATE_NAMES), tupled(st.lists(
        weighted((2, plain_changes), (2, class_changes), (2, dict_replacements), (1, calls)), min_size=1, max_size=2))),
    min_size=1, max_size=3, unique_by=lambda key: key[0]))))
# restart_tags: the type cache cleared, which on 3.8 to 3.10 restarts the host's tag
# counter, so that the classes' next tags are ones they or others had before.
operations = weighted((14, st.sampled_from(SIMPLE_OPERATIONS)), (2, changes(flags, cursors)), (1, class_changes),
                      (2, st.just(("touch",))), (1, st.just(("restart_tags",))))
# Structures that reach themselves: a façade that is its own base_it or its twin's, a
# cursor that is a builtin iterator over the scan's own method, or whose every step
# calls one. Calls then recurse until the interpreter's limit.
SELF_REFERENCES = (
    [("set", target, "db_it", (kind, which, method)) for target in TARGETS for kind in ("method_iter", "looping")
     for which in TARGETS for method in ("has_next", "get_next")]
    + [("set", "top", "base_it", recipe) for recipe in (("self", "top"), ("twin",))]
)
recursing_operations = weighted((14, st.sampled_from(SIMPLE_OPERATIONS)), (5, st.sampled_from(SELF_REFERENCES)),
                                (3, changes(st.sampled_from(STEADY_FLAGS), plain_cursors)))
# Mostly left alone; otherwise deleted, found only among the built-in names, replaced
# by a traced subclass (classes; a wrapper for the function), a plain or keyed subclass,
# or a wrapper function.
name_bindings = st.fixed_dictionaries(
    {name: st.sampled_from(["keep"] * 10 + ["traced"] * 3 + ["keyed"] * 2 + ["subclass", "wrapped", "delete",
                                                                            "builtins"])
     for name in RESOLVED_NAMES}
)


def scenarios_of(constructions, operations, keys, recursing):
    # inline: nothing asks for a scan's __dict__, so on 3.11 and 3.12 its attribute values
    # stay where the instance keeps them (see World.attribute).
    # again: the extension's side is run a second time, as a test run again and again is,
    # its classes made anew after the type cache was cleared.
    return st.fixed_dictionaries(
        dict(names=name_bindings, construction=constructions, keys=keys, inline=st.booleans(),
             recursing=st.just(recursing), operations=tupled(st.lists(operations, min_size=3, max_size=16)),
             again=st.booleans())
    )


# Recursing scenarios are built from what behaves alike at every level of a recursion.
scenarios = weighted(
    (5, scenarios_of(constructions(handles, bounds, flags), operations, colliding_keys, False)),
    (1, scenarios_of(constructions(handles_of(plain_cursors), plain_bounds, st.sampled_from(STEADY_FLAGS)),
                     recursing_operations, st.just(()), True)),
)


# --- Building and running one side ------------------------------------------------------


def exception_summary(exc):
    if type(exc) is RecursionError:
        # Where the limit was met, and so the message's tail, is each side's own.
        return ("raise", "RecursionError", str(exc).startswith("maximum recursion depth exceeded"))
    # Reprs that carry addresses differ between the sides; nothing else may.
    return ("raise", type(exc).__name__, re.sub(r"0x[0-9a-f]+", "0x?", str(exc)))


MISSING = object()
SIDES = {
    "extension": (kv, {name: getattr(kv, name) for name in ("ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator")}),
    "model": (pymodel, {name: getattr(pymodel, name) for name in ("ldb_range_iter", "ldb_prefix_iterator",
                                                                   "ldb_iterator")}),
}
ORIGINAL_NAMES = {module: {name: getattr(module, name) for name in RESOLVED_NAMES} for module, _ in SIDES.values()}


class RunawayScenario(Exception):
    """Raised when one operation calls back into the world without end."""


class BoundedLog(list):
    """The world's log of one operation. A scenario can loop for ever on both sides alike
    (a bound whose __eq__ hands the scan a new cursor whose entry it drops again): every
    entry past the limit raises instead, inside whatever callback made it, until the
    operation's log is taken, so the loop ends the same way on both sides."""

    limit = 5000

    def append(self, item):
        if len(self) >= self.limit:
            raise RunawayScenario("more than %d callbacks in one operation" % self.limit)
        super().append(item)


class CollidingKey:
    """A key of a class namespace; see colliding_keys."""

    def __init__(self, world, name, actions):
        self.world, self.name, self.actions = world, name, actions
        self.label = world.label("key")
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.world.log.append((self.label, "__eq__", self.world.describe(other)))
            for action in self.actions:
                self.world.act(action)
        return False


@contextlib.contextmanager
def collection_paused(paused):
    # A collection at the depth of a recursion runs the gc callbacks (Hypothesis has one)
    # right at the limit; their RecursionError is swallowed, and 3.8 then lets the
    # recursion go on to a fatal "Cannot recover from stack overflow".
    if not paused or not gc.isenabled():
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


class World:
    """One side's copy of a scenario, and the record of what happened in it."""

    def __init__(self, side):
        self.module, self.classes = SIDES[side]
        self.scan_classes = tuple(self.classes.values())
        self.log = BoundedLog()
        self.labels = itertools.count()
        self.top = None
        self.kind = None
        self.handle = None
        self.handed_out = []
        self.inline = False
        self.key_recipes = ()
        self.keys = []
        self.keyed_classes = []

    # Building values.

    def label(self, kind):
        return "%s%d" % (kind, next(self.labels))

    def build(self, recipe):
        kind = recipe[0]
        if kind == "lit":
            return recipe[1]
        if kind == "bytearray":
            return bytearray(recipe[1])
        if kind == "keybytes":
            return KeyBytes(recipe[1])
        if kind == "memoryview":
            return memoryview(recipe[1])
        if kind == "list":
            return [self.build(s) for s in recipe[1]]
        if kind == "tuple":
            return tuple(self.build(s) for s in recipe[1])
        if kind == "dict":
            return {i: self.build(s) for i, s in enumerate(recipe[1])}
        if kind == "odd":
            return self.odd_object(recipe[1], recipe[2])
        if kind == "cursor":
            return self.cursor(recipe[1])
        if kind == "fn":
            return self.function(recipe[1])
        if kind == "decoy":
            return self.decoy()
        if kind == "self":
            target = self.target(recipe[1])
            return None if target is MISSING else target
        if kind == "twin":
            twin = object.__new__(self.classes["ldb_iterator"])
            twin.base_it = self.top
            return twin
        if kind == "method_iter":
            return iter(getattr(self.target(recipe[1]), recipe[2]), None)
        if kind == "looping":
            return self.looping_cursor(self.target(recipe[1]), recipe[2])
        raise AssertionError(recipe)

    def odd_object(self, payload, dunders):
        label = self.label("odd")
        namespace = {"_label": label}
        for name, behaviour in dunders:
            namespace[name] = self.special_method(label, name, behaviour, payload)
        return type("Odd", (), namespace)()

    def special_method(self, label, name, behaviour, payload):
        world = self
        flips = []

        def method(obj, *args):
            world.log.append((label, name) + tuple(world.describe(a) for a in args))
            return world.behave(behaviour, label, name, args, payload, flips)

        return method

    def behave(self, behaviour, label, name, args, payload, flips):
        kind = behaviour[0]
        if kind == "return":
            return self.build(behaviour[1])
        if kind == "raise":
            raise ValueError("%s.%s failed" % (label, name))
        if kind == "flip":
            flips.append(None)
            return behaviour[1] if len(flips) % 2 else not behaviour[1]
        if kind == "mirror":
            mirrored = {
                "__eq__": lambda: args[0] == payload,
                "__ne__": lambda: args[0] != payload,
                "__len__": lambda: len(payload),
                "__getitem__": lambda: payload[args[0]],
                "__bytes__": lambda: payload,
                "__index__": lambda: len(payload),
                "__bool__": lambda: bool(payload),
            }
            return mirrored[name]()
        if kind == "act":
            for action in behaviour[1]:
                self.act(action)
            return self.behave(behaviour[2], label, name, args, payload, flips)
        raise AssertionError(behaviour)

    def cursor(self, script):
        cursor = ScriptedCursor([self.script_item(item) for item in script])
        cursor.label = self.label("cursor")
        return cursor

    def script_item(self, item):
        kind = item[0]
        if kind == "entry":
            return self.build(item[1])
        if kind == "raise":
            return {"stop": StopIteration(), "stop_subclass": EndOfData(), "error": CursorError("cursor failed"),
                    "key_error": KeyError(b"k")}[item[1]]
        if kind == "act":
            actions, then = item[1], self.script_item(item[2])

            def step(cursor):
                for action in actions:
                    self.act(action)
                if isinstance(then, BaseException):
                    raise then
                return then

            return step
        raise AssertionError(item)

    def function(self, recipe):
        label = self.label("fn")

        def fn():
            self.log.append((label, "called"))
            return self.build(recipe)

        fn._label = label
        return fn

    def decoy(self):
        world = self
        label = self.label("decoy")

        class Decoy:
            _label = label

            def has_next(self):
                world.log.append((label, "has_next"))
                return "decoy answer"

            def get_next(self):
                world.log.append((label, "get_next"))
                return [b"decoy row"]

        return Decoy()

    def looping_cursor(self, target, method):
        """A cursor whose every step is a call of target's has_next or get_next."""

        class LoopingCursor:
            _label = self.label("looping")

            def __iter__(self):
                return self

            def __next__(self):
                return getattr(target, method)()

        return LoopingCursor()

    def handle_of(self, recipe):
        kind = recipe[0]
        if kind == "memory":
            return MemoryStore(recipe[1])
        if kind == "cursor_store":
            return CursorStore(self.build(recipe[1]))
        if kind == "no_range_iter":
            return self.odd_object(b"", ())
        if kind == "failing_store":
            return FailingStore()
        raise AssertionError(recipe)

    # Tracing.

    def traced_class(self, base):
        world = self

        def __getattribute__(obj, name):
            world.log.append(("get", name))
            return object.__getattribute__(obj, name)

        def __setattr__(obj, name, value):
            world.log.append(("set", name, world.describe(value)))
            object.__setattr__(obj, name, value)

        def __delattr__(obj, name):
            world.log.append(("del", name))
            object.__delattr__(obj, name)

        def __init__(obj, *args, **kwargs):
            world.log.append(("__init__", world.describe(args), world.describe(kwargs)))
            base.__init__(obj, *args, **kwargs)

        namespace = dict(__getattribute__=__getattribute__, __setattr__=__setattr__, __delattr__=__delattr__,
                         __init__=__init__)
        return type("traced_" + base.__name__, (base,), namespace)

    def keyed_class(self, base):
        keys = [CollidingKey(self, name, actions) for name, actions in self.key_recipes]
        # Armed only now: building the namespace compares keys of one hash with each other.
        cls = keyed_type("X", (base,), {key: 1 for key in keys})
        for key in keys:
            key.armed = True
        self.keys.extend(keys)
        self.keyed_classes.append(cls)
        return cls

    def touch(self):
        """Modifies the keyed classes, so that the next lookups on them start afresh."""
        for cls in self.keyed_classes:
            cls.touch = 1
        for key in self.keys:
            key.armed = True
        return ("ok", len(self.keyed_classes))

    def traced_function(self, function):
        """A plain function in place of a class or function, logging its calls."""

        def traced(*args, **kwargs):
            self.log.append((function.__name__, self.describe(args), self.describe(kwargs)))
            result = function(*args, **kwargs)
            self.log.append(("returned", self.describe(result)))
            return result

        return traced

    @contextlib.contextmanager
    def names_bound(self, bindings):
        saved = ORIGINAL_NAMES[self.module]
        try:
            for name, how in bindings.items():
                if how == "delete":
                    delattr(self.module, name)
                elif how == "builtins":
                    delattr(self.module, name)
                    setattr(builtins, name, saved[name])
                elif how == "traced":
                    original = saved[name]
                    replaced = self.traced_function(original) if name == "select_prefix_closure" else (
                        self.traced_class(original))
                    setattr(self.module, name, replaced)
                elif how == "wrapped":
                    setattr(self.module, name, self.traced_function(saved[name]))
                elif how == "subclass" and name != "select_prefix_closure":
                    setattr(self.module, name, type("sub_" + name, (saved[name],), {}))
                elif how == "keyed" and name != "select_prefix_closure":
                    setattr(self.module, name, self.keyed_class(saved[name]))
            yield
        finally:
            for name, original in saved.items():
                setattr(self.module, name, original)
                builtins.__dict__.pop(name, None)

    # Describing what is observable, in the same terms on both sides.

    def describe(self, x, depth=0):
        t = type(x)
        if x is None or x is NotImplemented or t in (bool, int, float, str, bytes):
            return repr(x)
        if t in (bytearray, KeyBytes, memoryview):
            return "%s(%r)" % (t.__name__, bytes(x))
        if depth > 4:
            return "<%s>" % t.__name__
        if t in (list, tuple):
            return (t.__name__,) + tuple(self.describe(item, depth + 1) for item in x)
        if t is dict:
            return ("dict",) + tuple((k, self.describe(v, depth + 1)) for k, v in x.items())
        # Types, not isinstance(): that would read __class__ through traced scans.
        if issubclass(t, BaseException):
            return exception_summary(x)
        if issubclass(t, self.scan_classes):
            return (t.__name__,) + tuple((k, self.describe(v, depth + 1)) for k, v in self.attributes(x))
        if issubclass(t, ScriptedCursor):
            return ("cursor", x.label, x.advanced, len(x.entries))
        if issubclass(t, (MemoryStore, CursorStore, FailingStore)):
            return (t.__name__, self.describe(x.calls, depth + 1))
        label = getattr(x, "_label", None) if t is types.FunctionType or "_label" in t.__dict__ else None
        if label is not None:
            return label
        return "<%s>" % t.__name__

    def attribute(self, obj, name):
        """obj.<name> as recorded, or MISSING."""
        try:
            if not self.inline:
                return object.__getattribute__(obj, "__dict__").get(name, MISSING)
            # Asking for __dict__ would move the values an instance keeps in itself (3.11,
            # 3.12) into a new dict, so read as the scans do, leaving out what a property
            # holds (reading would run it). A class attribute is read where the instance has none.
            if any(isinstance(vars(cls).get(name), property) for cls in type(obj).__mro__):
                return MISSING
            return object.__getattribute__(obj, name)
        except AttributeError:
            return MISSING

    def attributes(self, obj):
        if not self.inline:
            return tuple(object.__getattribute__(obj, "__dict__").items())
        pairs = ((name, self.attribute(obj, name)) for name in STATE_NAMES)
        return tuple((name, value) for name, value in pairs if value is not MISSING)

    def state(self):
        return (self.describe(self.top), self.describe(self.handle))

    # Running.

    def attempt(self, operation):
        try:
            return ("ok", operation())
        except Exception as exc:
            return exception_summary(exc)

    def target(self, which):
        if which == "scan" and self.kind == "facade":
            return self.attribute(self.top, "base_it")
        return self.top

    def perform(self, action):
        """Carry out an action; its outcome, with results described."""
        kind, target = action[0], self.target(action[1])
        if target is MISSING:
            return ("no target",)
        if kind == "call":
            outcome = self.attempt(lambda: getattr(target, action[2])())
            if outcome[0] == "ok" and action[2] == "get_next":
                return ("ok", self.describe(outcome[1])) + self.row_identity(outcome[1])
            return ("ok", self.describe(outcome[1])) if outcome[0] == "ok" else outcome
        if kind == "set":
            return self.attempt(lambda: setattr(target, action[2], self.build(action[3])))
        if kind == "del":
            return self.attempt(lambda: delattr(target, action[2]))
        if kind == "redict":
            return self.attempt(lambda: self.replace_dict(target, action[2]))
        if kind in ("class_set", "class_del"):
            return self.change_class(action)
        raise AssertionError(action)

    def replace_dict(self, target, how):
        attributes = dict(vars(target))
        if how[0] == "set":
            attributes[how[1]] = self.build(how[2])
        elif how[0] == "drop":
            attributes.pop(how[1], None)
        target.__dict__ = attributes

    def row_identity(self, row):
        # get_next hands out the very list held in cur_kv, which the scan never changes.
        scan = self.target("scan")
        if type(row) is not list or scan is MISSING:
            return ()
        self.handed_out.append(row)
        return ("is cur_kv", row is self.attribute(scan, "cur_kv"))

    def act(self, action):
        self.log.append(("action", action[0], action[1], action[2]) + (self.perform(action),))

    def construct(self, construction):
        self.kind = construction["kind"]
        cls = self.classes["ldb_iterator" if self.kind == "facade" else "ldb_%s" % (
            "range_iter" if self.kind == "range" else "prefix_iterator")]
        if construction["traced"] == "traced":
            cls = self.traced_class(cls)
        elif construction["traced"] == "subclass":
            cls = type("sub_" + cls.__name__, (cls,), {})
        elif construction["traced"] == "keyed":
            cls = self.keyed_class(cls)
        args = [self.handle_of(recipe) if i == 0 else self.build(recipe) for i, recipe in enumerate(construction["args"])]
        kwargs = {name: (self.handle_of(recipe) if name == "db_ref" else self.build(recipe))
                  for name, recipe in construction["kwargs"]}
        self.handle = args[0] if args else kwargs["db_ref"]
        self.constructor_args = (args, kwargs)
        if construction["via_new"]:
            # Keep the instance even when __init__ fails, to see what it stored.
            self.top = object.__new__(cls)
            return self.attempt(lambda: self.top.__init__(*args, **kwargs))
        outcome = self.attempt(lambda: cls(*args, **kwargs))
        if outcome[0] == "ok":
            self.top = outcome[1]
            return ("ok", "constructed")
        return outcome

    def run(self, scenario):
        records = []
        # Reading the state name by name looks each name up on the class, which would set
        # off colliding keys: with keys, the state is read from __dict__.
        self.inline = scenario["inline"] and not scenario["keys"]
        self.key_recipes = scenario["keys"]
        if scenario["recursing"]:
            # A few entries per level of a recursion thousands of levels deep; nothing
            # these scenarios are made of loops for ever.
            self.log.limit = 10 ** 6
        with self.names_bound(scenario["names"]), self.classes_restored(), collection_paused(scenario["recursing"]):
            outcome = self.construct(scenario["construction"])
            records.append(self.record("construct", outcome))
            for operation in scenario["operations"]:
                if self.top is None:
                    break
                if operation[0] == "reinit":
                    args, kwargs = self.constructor_args
                    outcome = self.attempt(lambda: self.top.__init__(*args, **kwargs))
                elif operation[0] == "touch":
                    outcome = self.touch()
                elif operation[0] == "restart_tags":
                    clear_type_cache()
                    outcome = ("ok",)
                else:
                    outcome = self.perform(operation)
                records.append(self.record(operation, outcome))
        records.append(("rows handed out", tuple(self.describe(row) for row in self.handed_out)))
        return records

    def record(self, step, outcome):
        log = self.take_log()
        if outcome[:2] == ("raise", "RecursionError"):
            # Each side met the limit at its own depth, making the same calls at every level.
            log = ("as deep as the side went",)
        return (step, outcome, log, self.state())

    @contextlib.contextmanager
    def classes_restored(self):
        """Undoes the class-level changes (kept to subclasses made for this scenario)."""
        self.class_changes = []
        try:
            yield
        finally:
            for key in self.keys:
                key.armed = False  # restoring compares the names set with the keys
            for cls, name, had, old in reversed(self.class_changes):
                if had:
                    setattr(cls, name, old)
                elif name in cls.__dict__:
                    delattr(cls, name)

    def change_class(self, action):
        kind, target, name = action[0], self.target(action[1]), action[2]
        cls = type(target)
        # Only the test's own subclasses: the module's classes are shared by every test.
        if target is MISSING or not issubclass(cls, self.scan_classes) or cls in self.scan_classes:
            return ("no target",)
        self.class_changes.append((cls, name, name in cls.__dict__, cls.__dict__.get(name)))
        if kind == "class_del":
            return self.attempt(lambda: delattr(cls, name))
        how, recipe = action[3]
        if how == "value":
            return self.attempt(lambda: setattr(cls, name, self.build(recipe)))
        world = self

        def read(obj):
            world.log.append(("property", name, "read"))
            return world.build(recipe)

        def write(obj, value):
            world.log.append(("property", name, "written", world.describe(value)))

        return self.attempt(lambda: setattr(cls, name, property(read, write)))

    def take_log(self):
        taken = tuple(self.log)
        del self.log[:]
        return taken


def assert_same_records(extension, model):
    for step, (ours, theirs) in enumerate(zip(extension, model)):
        assert ours == theirs, "step %d differs:\n  extension: %r\n  model:     %r" % (step, ours, theirs)
    assert len(extension) == len(model), (extension[len(model):], model[len(extension):])


@pytest.mark.parametrize("shard", range(SHARDS))
@FUZZ
@given(scenario=scenarios)
def test_extension_behaves_as_the_model(shard, scenario):
    note(repr(scenario))
    extension = World("extension").run(scenario)
    model = World("model").run(scenario)
    assert_same_records(extension, model)
    if scenario["again"]:
        del extension
        gc.collect()  # this run's classes go, and the next run's may be made where they were
        clear_type_cache()
        assert_same_records(World("extension").run(scenario), model)
