"""What fuzz_kv_iter.py does with each input: the fuzzer's bytes, read through
atheris.FuzzedDataProvider, choose a short program of operations against
lib_zad.kv_iter (build scans and façades, step them, tamper with their state, their
classes and the module's names, close prefixes) and the objects they meet (stores,
cursors, entries, bounds, flags, most of them hostile).

Whatever the program does, these must hold, else the input is a crash:
- only the Python exceptions our objects or the host raise come out, never SystemError;
- a scan's has_next() answers a bool, its rows are new lists of bytes;
- after a scan reported its end, has_next() is False and get_next() is None;
- a cycle of scans and façades with no Python frame in between ends in RecursionError;
- where every part is plain, the scan agrees step for step with tests/pymodel.py.

KV_ITER_FUZZ_TRACE=1 prints each operation as it runs: replaying a crash file with it
shows the Python that reproduces the crash.
"""
import builtins
import collections
import gc
import itertools
import os
import sys

import atheris

import lib_zad.kv_iter as kv
import pymodel

TRACE = os.environ.get("KV_ITER_FUZZ_TRACE", "") not in ("", "0")

STATE = ("db_it", "start", "stop", "include_start", "include_stop", "include_key", "include_value",
         "reverse", "cur_kv", "val_set", "iter_finish")
FACADE_STATE = ("base_it",)
SCAN_CLASSES = ("ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator")
MODULE_NAMES = ("ldb_range_iter", "ldb_prefix_iterator", "select_prefix_closure")
RANGE_PARAMS = ("db_ref", "start", "stop", "include_start", "include_stop", "include_key", "include_value",
                "reverse")
PREFIX_PARAMS = ("db_ref", "prefix", "include_key", "include_value", "reverse")
FACADE_PARAMS = ("db_ref", "start", "stop", "prefix", "include_start", "include_stop", "include_key",
                 "include_value", "reverse")

# The module's callables as imported: the program may delete or replace kv's own names.
KV = {name: getattr(kv, name) for name in SCAN_CLASSES + ("select_prefix_closure",)}
SCAN_TYPES = (KV["ldb_range_iter"], KV["ldb_prefix_iterator"])

MAX_OPS = 24
MAX_STEPS = 40


def trace(text, *args):
    if TRACE:
        print("  " + (text % args if args else text), file=sys.stderr)


class Broken(BaseException):
    """An invariant failed. Not an Exception, so that no handler here swallows it."""


def check(condition, text, *args):
    if not condition:
        raise Broken(text % args if args else text)


# --- what hostile objects raise ------------------------------------------------------


class Boom(Exception):
    pass


class BaseBoom(BaseException):
    """Not an Exception: must pass through the module all the same."""


class StopSub(StopIteration):
    """Ends a cursor as StopIteration does."""


PASSING = (Exception, BaseBoom)


def outcome(fn, *args, **kwargs):
    """(True, result) or (False, exception) of fn(*args, **kwargs); a SystemError anywhere
    in the exception's chain means the module broke the C API's rules."""
    try:
        return True, fn(*args, **kwargs)
    except PASSING as exc:
        seen = set()
        cur = exc
        while cur is not None and id(cur) not in seen:
            seen.add(id(cur))
            check(not isinstance(cur, SystemError), "SystemError out of %r: %r", fn, cur)
            cur = cur.__cause__ or cur.__context__
        trace("-> %s: %s", type(exc).__name__, str(exc)[:120])
        return False, exc


# --- values: bounds, prefixes, flags, keys -------------------------------------------


class NoTruth:
    def __bool__(self):
        raise Boom("no truth value")

    def __repr__(self):
        return "NoTruth()"


class BadBool:
    def __bool__(self):
        return 2  # the host raises TypeError

    def __repr__(self):
        return "BadBool()"


class OddEq:
    """Equal to anything, unequal to nothing, or raising, by mode."""

    def __init__(self, mode, data=b""):
        self.mode = mode
        self.data = data

    def __eq__(self, other):
        if self.mode == 0:
            return True
        if self.mode == 1:
            raise Boom("eq")
        if self.mode == 2:
            return NoTruth()
        return NotImplemented

    def __ne__(self, other):
        if self.mode == 0:
            return False
        if self.mode == 1:
            raise Boom("ne")
        if self.mode == 2:
            return NoTruth()
        return NotImplemented

    __hash__ = object.__hash__

    def __len__(self):
        return len(self.data)

    def __getitem__(self, index):
        return self.data[index]

    def __bytes__(self):
        return bytes(self.data)

    def __repr__(self):
        return "OddEq(%d, %r)" % (self.mode, self.data)


class OddBytes:
    """bytes() of it: the data, a str (TypeError), or Boom."""

    def __init__(self, mode, data):
        self.mode = mode
        self.data = data

    def __bytes__(self):
        if self.mode == 0:
            return self.data
        if self.mode == 1:
            return "not bytes"
        raise Boom("bytes")

    def __repr__(self):
        return "OddBytes(%d, %r)" % (self.mode, self.data)


class BytesSub(bytes):
    pass


class ByteArraySub(bytearray):
    pass


class Seq:
    """A sequence of ints with a length and items of its own choosing."""

    def __init__(self, items, length=None, fail_at=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length
        self.fail_at = fail_at

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if isinstance(index, slice):
            return bytes(x & 0xFF for x in self.items[index] if isinstance(x, int))
        if index == self.fail_at:
            raise Boom("item %d" % index)
        return self.items[index]

    def __repr__(self):
        return "Seq(%r, %r, %r)" % (self.items, self.length, self.fail_at)


def small_bytes(fdp, limit=4):
    # Few distinct keys, so that bounds and prefixes often meet the store's keys.
    return bytes(fdp.PickValueInList([0, 1, 0x61, 0x62, 0xFE, 0xFF]) for _ in range(fdp.ConsumeIntInRange(0, limit)))


def key_value(fdp):
    """A bound or a prefix: mostly byte strings, else anything. (value, plain)"""
    kind = fdp.ConsumeIntInRange(0, 19)
    if kind <= 6:
        return small_bytes(fdp), True
    if kind == 7:
        return None, True
    if kind == 8:
        return bytearray(small_bytes(fdp)), True
    if kind == 9:
        return BytesSub(small_bytes(fdp)), False
    if kind == 10:
        return memoryview(small_bytes(fdp)), False
    if kind == 11:
        return small_bytes(fdp).decode("latin-1"), False
    if kind == 12:
        return fdp.PickValueInList([0, 1, -1, 255, 256, 1 << 70, -(1 << 70)]), False
    if kind == 13:
        return [fdp.PickValueInList([0, 97, 254, 255, 256, -1, 1 << 64]) for _ in range(fdp.ConsumeIntInRange(0, 3))], False
    if kind == 14:
        return tuple(small_bytes(fdp)), False
    if kind == 15:
        return OddEq(fdp.ConsumeIntInRange(0, 3), small_bytes(fdp)), False
    if kind == 16:
        return collections.deque(small_bytes(fdp)), False
    if kind == 17:
        data = list(small_bytes(fdp))
        return Seq(data, fdp.PickValueInList([None, 0, len(data) + 2, -1]), fdp.PickValueInList([None, 0, 1])), False
    if kind == 18:
        return ByteArraySub(small_bytes(fdp)), False
    return fdp.PickValueInList([1.5, object(), NoTruth(), b"a" * 300]), False


def flag_value(fdp):
    """A flag: (value, plain). Each is truth-tested the same way by pymodel."""
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind <= 3:
        return kind % 2 == 0, True
    return [0, 1, None, "", [0], NoTruth(), BadBool(), OddEq(2)][kind - 4], True


# --- stores, cursors, entries ----------------------------------------------------------


class MemoryStore:
    """The classic binding's RangeIter over a sorted list (as in tests/conftest.py)."""

    def __init__(self, items):
        self.items = sorted(dict(items).items())

    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        rows = [(k, v) for k, v in self.items
                if (key_from is None or k >= key_from) and (key_to is None or k <= key_to)]
        if reverse:
            rows.reverse()
        return iter(rows if include_value else [k for k, _ in rows])


class CursorStore:
    """RangeIter hands out a cursor made by `make` (or raises)."""

    def __init__(self, make):
        self.make = make

    def RangeIter(self, **kwargs):
        return self.make()


class ScriptedCursor:
    """Entries in turn; an exception instance is raised, a callable is called with the cursor."""

    def __init__(self, entries):
        self.entries = list(entries)
        self.scan = None

    def __iter__(self):
        return self

    def __next__(self):
        if not self.entries:
            raise StopIteration
        entry = self.entries.pop(0)
        if isinstance(entry, BaseException):
            raise entry
        if callable(entry) and not isinstance(entry, (bytes, bytearray, tuple, list, type)):
            return entry(self)
        return entry


class EntryObj:
    """An entry of no sequence type: items, __eq__ with None, by mode."""

    def __init__(self, mode, key, value):
        self.mode = mode
        self.key = key
        self.value = value

    def __getitem__(self, index):
        if self.mode == 1:
            raise Boom("getitem")
        if self.mode == 2 and index == 1:
            raise IndexError("no value")
        return (self.key, self.value)[index]

    def __eq__(self, other):
        if self.mode == 3:
            return True  # looks like the end
        if self.mode == 4:
            raise Boom("entry eq")
        if self.mode == 5:
            return NoTruth()
        return NotImplemented

    __hash__ = object.__hash__


def entry_recipe(fdp):
    """A description of one entry: pure data, made into objects by make_entry (twice, for
    the model's twin). The last element says whether pymodel sees the same entry."""
    kind = fdp.ConsumeIntInRange(0, 20)
    k, v = small_bytes(fdp, 3), small_bytes(fdp, 2)
    if kind <= 6:
        return ("tuple", k, v)
    if kind == 7:
        return ("list", k, v)
    if kind == 8:
        return ("bytes", k)
    if kind == 9:
        return ("bytearray", k)
    if kind == 10:
        return ("short", k)
    if kind == 11:
        return ("empty",)
    if kind == 12:
        return ("none",)
    if kind == 13:
        return ("raise", fdp.ConsumeIntInRange(0, 3))
    if kind == 14:
        return ("obj", fdp.ConsumeIntInRange(0, 5), k, v)
    if kind == 15:
        return ("oddbytes", fdp.ConsumeIntInRange(0, 2), k, v)
    if kind == 16:
        return ("bytessub", k)
    if kind == 17:
        return ("intkey", fdp.ConsumeIntInRange(0, 4), v)
    if kind == 18:
        return ("long", k, v)
    if kind == 19:
        return ("tamper", fdp.ConsumeIntInRange(0, 5), k, v)
    return ("memoryview", k, v)


def make_entry(recipe):
    kind = recipe[0]
    if kind == "tuple":
        return (recipe[1], recipe[2])
    if kind == "list":
        return [recipe[1], recipe[2]]
    if kind == "bytes":
        return recipe[1]
    if kind == "bytearray":
        return bytearray(recipe[1])
    if kind == "short":
        return (recipe[1],)
    if kind == "empty":
        return ()
    if kind == "none":
        return None
    if kind == "raise":
        return [Boom("cursor"), BaseBoom("cursor"), StopSub(), StopIteration()][recipe[1]]
    if kind == "obj":
        return EntryObj(recipe[1], recipe[2], recipe[3])
    if kind == "oddbytes":
        return (OddBytes(recipe[1], recipe[2]), OddBytes(recipe[1], recipe[3]))
    if kind == "bytessub":
        return BytesSub(recipe[1])
    if kind == "intkey":
        return (recipe[1], recipe[2])
    if kind == "long":
        return (recipe[1], recipe[2], b"extra")
    if kind == "memoryview":
        return (memoryview(recipe[1]), bytearray(recipe[2]))
    if kind == "tamper":
        return tamper_entry(recipe[1], recipe[2], recipe[3])
    raise AssertionError(kind)


def tamper_entry(mode, key, value):
    """A step of the cursor that changes the scan it feeds, then yields an entry."""

    def step(cursor):
        scan = cursor.scan
        if scan is not None:
            if mode == 0:
                scan.__dict__.pop("val_set", None)
            elif mode == 1:
                scan.iter_finish = NoTruth()
            elif mode == 2:
                scan.db_it = iter([(key, value)])
            elif mode == 3:
                scan.__dict__ = {}
            elif mode == 4:
                scan.include_value = False
            else:
                scan.cur_kv = "not a row"
        return (key, value)

    return step


PURE_ENTRIES = {"tuple", "list", "bytes", "bytearray", "short", "empty", "none", "raise", "bytessub", "intkey",
                "long", "memoryview"}


# --- classes the scans are built from --------------------------------------------------


def colliding_key(name, action, budget=3):
    """A non-str dict key with the hash of `name` whose __eq__ runs `action` (at most
    `budget` times, so that lookups it disturbs end) and then denies equality."""

    class Collider:
        left = [budget]

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if self.left[0] > 0:
                self.left[0] -= 1
                action()
            return False

        def __repr__(self):
            return "Collider(%r)" % name

    return Collider()


def make_class(fdp, base_name):
    """A class to build from: the module's own, or a subclass of it. (class, plain, label)"""
    base = KV[base_name]
    kind = fdp.ConsumeIntInRange(0, 11)
    names = FACADE_STATE if base_name == "ldb_iterator" else STATE
    if kind <= 4:
        return base, True, base_name
    if kind == 5:
        return type("Sub", (base,), {}), True, "plain subclass"
    name = fdp.PickValueInList(list(names))
    if kind == 6:
        # A property for one state name, over a private slot in the dict.
        hidden = "_p_" + name
        mode = fdp.ConsumeIntInRange(0, 2)

        def get(self):
            if mode == 1:
                raise Boom("property")
            return self.__dict__.get(hidden, NoTruth() if mode == 2 else None)

        def set_(self, value):
            self.__dict__[hidden] = value

        return type("PropSub", (base,), {name: property(get, set_)}), False, "property %s" % name
    if kind == 7:
        mode = fdp.ConsumeIntInRange(0, 2)

        def getattr_(self, attr):
            if mode == 0:
                raise AttributeError(attr)
            if mode == 1:
                return NoTruth()
            return iter([(b"g", b"g")]) if attr == "db_it" else False

        return type("GetattrSub", (base,), {"__getattr__": getattr_}), False, "__getattr__"
    if kind == 8:
        def getattribute(self, attr):
            if attr == name and self.__dict__.get("_hide"):
                raise AttributeError(attr)
            return object.__getattribute__(self, attr)

        return type("GetattributeSub", (base,), {"__getattribute__": getattribute}), False, "__getattribute__"
    if kind == 9:
        # A key in the class namespace that collides with a state name; its __eq__ changes
        # the class while the host looks the name up.
        holder = []
        mode = fdp.ConsumeIntInRange(0, 3)

        def action():
            cls = holder[0]
            if mode == 0:
                setattr(cls, "churn", getattr(cls, "churn", 0) + 1)
            elif mode == 1:
                setattr(cls, name, None)
            elif mode == 2:
                if name in cls.__dict__:
                    delattr(cls, name)
            else:
                for i in range(12):
                    setattr(cls, "grow_%d" % i, i)

        ns = {colliding_key(name, action): 1}
        cls = type("CollideSub", (base,), ns)
        holder.append(cls)
        return cls, False, "class key colliding with %s (mode %d)" % (name, mode)
    if kind == 10:
        # Python-level overrides that call back into the module's functions.
        def has_next(self):
            return super(cls, self).has_next()

        def get_next(self):
            return base.get_next(self)

        cls = type("OverrideSub", (base,), {"has_next": has_next, "get_next": get_next})
        return cls, True, "Python has_next/get_next"
    return type("SlotSub", (base,), {"__slots__": (name,)}), False, "slot %s" % name


# --- the program ---------------------------------------------------------------------------


class Tracked:
    """A scan or façade built by the program, and what the checks may assume of it."""

    def __init__(self, obj, label, kind, reliable):
        self.obj = obj
        self.label = label
        self.kind = kind  # "range", "prefix", "facade"
        self.reliable = reliable  # state and class untouched: the invariants apply
        self.twin = None  # the pymodel scan that must agree, when every part is plain
        self.finished = False
        self.rows = []  # (row, copy) handed out, which must never change


class Program:
    def __init__(self, fdp):
        self.fdp = fdp
        self.pool = []
        self.saved_names = {}

    # -- building -------------------------------------------------------------------

    def store(self):
        """(db_ref for the module, db_ref for the twin or None, cursor-scan back-link list, reliable)"""
        fdp = self.fdp
        kind = fdp.ConsumeIntInRange(0, 9)
        if kind <= 3:
            items = [(small_bytes(fdp, 3), small_bytes(fdp, 2)) for _ in range(fdp.ConsumeIntInRange(0, 6))]
            trace("store = MemoryStore(%r)", items)
            return MemoryStore(items), MemoryStore(items), [], True
        if kind <= 6:
            recipes = [entry_recipe(fdp) for _ in range(fdp.ConsumeIntInRange(0, 8))]
            trace("store = CursorStore(ScriptedCursor(%r))", recipes)
            pure = all(s[0] in PURE_ENTRIES for s in recipes)
            tampering = any(s[0] == "tamper" for s in recipes)
            made = []

            def make():
                cursor = ScriptedCursor([make_entry(s) for s in recipes])
                made.append(cursor)
                return cursor

            twin = CursorStore(lambda: ScriptedCursor([make_entry(s) for s in recipes])) if pure else None
            return CursorStore(make), twin, made, not tampering
        if kind == 7:
            odd = fdp.PickValueInList([[(b"a", b"1")], None, 3, "ab", (b"a", b"b")])
            trace("store = CursorStore(lambda: %r)  # not an iterator", odd)
            return CursorStore(lambda: odd), CursorStore(lambda: odd), [], True
        if kind == 8:
            mode = fdp.ConsumeIntInRange(0, 3)
            trace("store: RangeIter fails (mode %d)", mode)

            class Failing:
                def RangeIter(self, key_from, key_to, include_value, reverse):
                    if mode == 0:
                        raise Boom("RangeIter")
                    raise BaseBoom("RangeIter")

            if mode == 2:
                return object(), None, [], True  # no RangeIter at all
            if mode == 3:
                return type("NoKeywords", (), {"RangeIter": lambda self: iter(())})(), None, [], True
            return Failing(), None, [], True

        def gen(**kwargs):
            yield (b"a", b"1")
            yield b"b"
            raise Boom("generator")

        trace("store: RangeIter is a generator function")
        store = type("GenStore", (), {"RangeIter": staticmethod(gen)})()
        return store, store, [], True

    def build(self):
        fdp = self.fdp
        kind = fdp.PickValueInList(["range", "prefix", "facade"])
        base_name = {"range": "ldb_range_iter", "prefix": "ldb_prefix_iterator", "facade": "ldb_iterator"}[kind]
        cls, plain_class, label = make_class(fdp, base_name)
        db, twin_db, cursors, reliable = self.store()
        plain = plain_class and twin_db is not None
        if kind == "range":
            params = RANGE_PARAMS
            start, p1 = key_value(fdp)
            stop, p2 = key_value(fdp)
            flags = [flag_value(fdp) for _ in range(5)]
            values = [db, start, stop] + [f[0] for f in flags]
            plain = plain and p1 and p2 and all(f[1] for f in flags)
        elif kind == "prefix":
            params = PREFIX_PARAMS
            prefix, p1 = key_value(fdp)
            # A None prefix means the closure of None: a TypeError in both.
            flags = [flag_value(fdp) for _ in range(3)]
            values = [db, prefix] + [f[0] for f in flags]
            plain = plain and p1 and all(f[1] for f in flags)
        else:
            params = FACADE_PARAMS
            values = [db]
            for name in FACADE_PARAMS[1:]:
                if name in ("start", "stop", "prefix"):
                    v, p = key_value(fdp) if fdp.ConsumeIntInRange(0, 2) else (None, True)
                else:
                    v, p = flag_value(fdp)
                values.append(v)
                plain = plain and p
        # How to call: positional, keywords, a mix, the façade's defaults, or wrongly.
        style = fdp.ConsumeIntInRange(0, 9)
        args, kwargs, wrong = self.call_shape(params, values, style)
        trace("obj = %s(*%r, **%r)  # %s, %s", cls.__name__, args, kwargs, label, "wrong call" if wrong else "")
        patched = bool(self.saved_names)
        # Through a lambda: outcome's own parameters take only str keywords.
        ok, result = outcome(lambda: cls(*args, **kwargs))
        if wrong:
            check(not ok and isinstance(result, TypeError), "wrong call %s(*%r, **%r) gave %r", cls.__name__, args,
                  kwargs, result)
            return
        if not ok:
            if plain and not patched:
                self.compare_build(kind, cls, args, kwargs, twin_db, result)
            return
        obj = result
        for cursor in cursors:
            cursor.scan = obj
        tracked = Tracked(obj, label, kind, reliable and plain_class and not patched)
        if plain and not patched:
            tracked.twin = self.compare_build(kind, cls, args, kwargs, twin_db, None)
        if kind == "facade" and tracked.reliable:
            base = getattr(obj, "base_it", None)
            for cursor in cursors:
                cursor.scan = base
            check(type(base) in SCAN_TYPES, "façade's base_it is %r", base)
        self.pool.append(tracked)

    def call_shape(self, params, values, style):
        fdp = self.fdp
        n = len(params)
        if style <= 2:
            return values, {}, False
        if style <= 4:
            return [], dict(zip(params, values)), False
        if style == 5:
            cut = fdp.ConsumeIntInRange(0, n)
            return values[:cut], dict(zip(params[cut:], values[cut:])), False
        if style == 6 and params is FACADE_PARAMS:
            # Leave out some parameters that have defaults.
            keep = {name: value for name, value in zip(params[1:], values[1:]) if fdp.ConsumeBool()}
            for name, default in zip(params[1:], (None, None, None, True, False, True, True, False)):
                values[params.index(name)] = keep.get(name, default)
            return [values[0]], keep, False
        wrong = fdp.ConsumeIntInRange(0, 4)
        if wrong == 0:
            # Too few: the façade needs db_ref only.
            return values[: 0 if params is FACADE_PARAMS else fdp.ConsumeIntInRange(0, n - 1)], {}, True
        if wrong == 1:
            return values + [None], {}, True
        if wrong == 2:
            kwargs = dict(zip(params, values))
            kwargs[fdp.PickValueInList(["stopp", "prefx", "self", "include"])] = 1
            return [], kwargs, True
        if wrong == 3:
            cut = fdp.ConsumeIntInRange(1, n)
            return values, {params[cut - 1]: values[cut - 1]}, True
        # A keyword that is no str, through a mapping's ** expansion.
        return values[:1], {1: 2}, True

    def compare_build(self, kind, cls, args, kwargs, twin_db, error):
        """Builds the pymodel twin from the same arguments; its error must match."""
        model_cls = {"range": pymodel.ldb_range_iter, "prefix": pymodel.ldb_prefix_iterator,
                     "facade": pymodel.ldb_iterator}[kind]
        if cls is not KV[model_cls.__name__]:
            model_cls = type("Twin", (model_cls,), {})
        margs = list(args)
        if margs:
            margs[0] = twin_db
        mkwargs = dict(kwargs)
        if "db_ref" in mkwargs:
            mkwargs["db_ref"] = twin_db
        ok, result = outcome(lambda: model_cls(*margs, **mkwargs))
        if error is not None:
            check(not ok and type(result) is type(error), "build: module raised %r, model %r", error, result)
            return None
        check(ok, "build: module succeeded, model raised %r", result)
        return result

    # -- stepping ---------------------------------------------------------------------

    def pick(self):
        if not self.pool:
            return None
        return self.pool[self.fdp.ConsumeIntInRange(0, len(self.pool) - 1)]

    def step(self, tracked, which):
        obj = tracked.obj
        form = self.fdp.ConsumeIntInRange(0, 3)
        if form == 0:
            found, call = outcome(getattr, obj, which)
            if not found:
                return
            args = ()
        elif form == 1:
            call = getattr(type(obj), which, None)  # unbound, self passed
            if call is None:
                return
            args = (obj,)
        elif form == 2:
            call = getattr(KV[SCAN_CLASSES[self.fdp.ConsumeIntInRange(0, 2)]], which)
            args = (obj,)  # another class's function on this object
            tracked.reliable = tracked.reliable and type(obj).__name__ == call.__qualname__.split(".")[0]
            tracked.twin = None
        else:
            call = getattr(type(obj), which, None)
            if call is None:
                return
            args = (obj, self.fdp.PickValueInList([None, 1]))  # one too many
            trace("%s(obj, extra)", which)
            ok, result = outcome(call, *args)
            check(not ok and isinstance(result, TypeError), "%s with an extra argument gave %r", which, result)
            return
        trace("obj%d.%s()", self.pool.index(tracked), which)
        ok, result = outcome(call, *args)
        self.check_step(tracked, which, ok, result)

    def check_step(self, tracked, which, ok, result):
        if tracked.twin is not None:
            mok, mresult = outcome(getattr(tracked.twin, which))
            if ok and mok:
                check(type(result) is type(mresult) and result == mresult, "%s: module %r, model %r", which, result,
                      mresult)
            else:
                check(ok == mok and type(result) is type(mresult), "%s: module %r, model %r", which, result, mresult)
                if not ok and not isinstance(result, RecursionError):
                    check(str(result) == str(mresult), "%s: module says %r, model %r", which, str(result),
                          str(mresult))
            if tracked.kind != "facade":
                check(self.state(tracked.obj) == self.state(tracked.twin), "state: module %r, model %r",
                      self.state(tracked.obj), self.state(tracked.twin))
        if not tracked.reliable or not ok:
            return
        if which == "has_next":
            if tracked.kind != "facade" or self.plain_base(tracked):
                check(type(result) is bool, "has_next() gave %r", result)
            if result is False:
                tracked.finished = True
        else:
            if result is None:
                tracked.finished = True
            else:
                check(type(result) is list and all(type(x) is bytes for x in result) and len(result) <= 2,
                      "get_next() gave %r", result)
                check(all(result is not row for row, _ in tracked.rows), "get_next() gave a row twice: %r", result)
                tracked.rows.append((result, list(result)))
        if tracked.finished:
            self.check_finished(tracked)

    def plain_base(self, tracked):
        base = tracked.obj.__dict__.get("base_it")
        return type(base) in SCAN_TYPES

    @staticmethod
    def state(obj):
        d = obj.__dict__
        return tuple(d.get(name, "<unset>") for name in ("cur_kv", "val_set", "iter_finish"))

    def check_finished(self, tracked):
        obj = tracked.obj
        for _ in range(2):
            ok, result = outcome(obj.has_next)
            check(ok and result is False, "has_next() after the end gave %r", result)
            ok, result = outcome(obj.get_next)
            check(ok and result is None, "get_next() after the end gave %r", result)

    def drain(self, tracked):
        for _ in range(self.fdp.ConsumeIntInRange(1, MAX_STEPS)):
            which = "get_next" if self.fdp.ConsumeBool() else "has_next"
            method = getattr(type(tracked.obj), which, None)
            if method is None:
                return
            trace("obj%d.%s()  # drain", self.pool.index(tracked), which)
            ok, result = outcome(method, tracked.obj)
            self.check_step(tracked, which, ok, result)
            if tracked.finished or not ok:
                break

    # -- tampering ------------------------------------------------------------------------

    def tamper(self, tracked):
        fdp = self.fdp
        obj = tracked.obj
        tracked.reliable = False
        tracked.twin = None
        names = FACADE_STATE + STATE if tracked.kind == "facade" else STATE
        name = fdp.PickValueInList(list(names))
        kind = fdp.ConsumeIntInRange(0, 11)
        trace("tamper obj%d: kind %d on %s", self.pool.index(tracked), kind, name)
        if kind <= 3:
            value = fdp.PickValueInList([None, True, False, 0, NoTruth(), b"a", [], [b"k"], iter([]),
                                         iter([(b"a", b"1"), b"b"]), "x", BadBool()])
            trace("  obj.%s = %r", name, value)
            outcome(setattr, obj, name, value)
        elif kind == 4:
            outcome(delattr, obj, name)
        elif kind == 5:
            # The same name, as an equal str that is another object.
            d = outcome(vars, obj)
            if d[0] and name in d[1]:
                d[1][(name + "!")[:-1]] = d[1].pop(name)
        elif kind == 6:
            # A colliding key in the instance dict whose __eq__ changes that dict.
            mode = fdp.ConsumeIntInRange(0, 4)

            def action():
                d = object.__getattribute__(obj, "__dict__")
                # Not d.clear(): clearing a dict from a key's __eq__ mid-lookup breaks
                # CPython 3.8 itself (free(): invalid pointer, in pure Python too). The
                # dict replaced is kept alive: the host's own attribute store (this
                # harness's setattr) does not hold it while it inserts, and would write
                # into freed memory; the module's stores hold it themselves.
                if mode in (0, 1):
                    REPLACED_DICTS.append(d)
                if mode == 0:
                    object.__setattr__(obj, "__dict__", {})
                elif mode == 1:
                    object.__setattr__(obj, "__dict__", dict(d))
                elif mode == 2:
                    d.pop(name, None)
                elif mode == 3:
                    for i in range(40):
                        d["fill_%d" % i] = i
                else:
                    d[name] = NoTruth()

            budget = fdp.ConsumeIntInRange(1, 4)
            trace("  vars(obj)[Collider(hash=%r, mode=%d, budget=%d)] = 0", name, mode, budget)
            d = outcome(vars, obj)
            if d[0]:
                d[1][colliding_key(name, action, budget)] = 0
        elif kind == 7:
            # Another of the module's classes (or back): the layouts are the same.
            other = KV[fdp.PickValueInList(list(SCAN_CLASSES))]
            outcome(setattr, obj, "__class__", other)
        elif kind == 8:
            d = outcome(vars, obj)
            if d[0]:
                d[1].update(("filler_%d" % i, i) for i in range(fdp.PickValueInList([5, 300])))
        elif kind == 9:
            # The class changes under an instance: a property appears, or goes again.
            cls = type(obj)
            if cls.__name__ in SCAN_CLASSES:
                return
            if name in cls.__dict__:
                outcome(delattr, cls, name)
            else:
                outcome(setattr, cls, name, property(lambda self: True))
        elif kind == 10:
            # A new dict holding some of the state.
            d = outcome(vars, obj)
            if d[0]:
                outcome(setattr, obj, "__dict__", {n: v for n, v in d[1].items() if fdp.ConsumeBool()})
        else:
            # The cursor calls back into the scan.
            method = fdp.PickValueInList(["has_next", "get_next"])
            outcome(setattr, obj, "db_it", iter(getattr(obj, method), fdp.PickValueInList([None, False, []])))

    # -- cycles -----------------------------------------------------------------------------

    def cycle(self):
        """A cycle of the module's own callables with no Python frame in between."""
        fdp = self.fdp
        self.restore_names()  # the cycle is built from the module's own names
        kind = fdp.ConsumeIntInRange(0, 5)
        which = fdp.PickValueInList(["has_next", "get_next"])
        store = MemoryStore([(b"a", b"1")])
        ldb_iterator, ldb_range_iter, ldb_prefix_iterator = KV["ldb_iterator"], *SCAN_TYPES
        if kind == 0:
            head = ldb_iterator(store)
            head.base_it = head
            trace("f = ldb_iterator(store); f.base_it = f; f.%s()", which)
        elif kind == 1:
            head = ldb_iterator(store)
            chain = [ldb_iterator(store) for _ in range(fdp.ConsumeIntInRange(1, 4))]
            for a, b in zip([head] + chain, chain + [head]):
                a.base_it = b
            trace("façades in a ring of %d; f.%s()", len(chain) + 1, which)
        elif kind == 2:
            head = ldb_range_iter(store, None, None, True, False, True, True, False)
            head.db_it = iter(getattr(head, fdp.PickValueInList(["has_next", "get_next"])), object())
            trace("s = ldb_range_iter(...); s.db_it = iter(s.has_next/get_next, sentinel); s.%s()", which)
        elif kind == 3:
            # A cursor type whose __next__ is the façade's get_next: the slot calls it directly.
            cursor_cls = type("Cursor", (), {"__next__": ldb_iterator.get_next,
                                             "__iter__": lambda self: self})
            cursor = cursor_cls()
            head = ldb_prefix_iterator(store, b"a", True, True, False)
            cursor.base_it = head
            head.db_it = cursor
            trace("cursor type with __next__ = ldb_iterator.get_next, base_it = the scan it feeds; s.%s()", which)
        elif kind == 4:
            # An entry whose __eq__ (the end test) is the scan's own has_next.
            head = ldb_range_iter(store, None, None, True, False, True, True, False)
            entry_cls = type("Entry", (tuple,), {"__eq__": lambda self, other, h=head: h.has_next(),
                                                 "__hash__": tuple.__hash__})
            head.db_it = itertools.repeat(entry_cls((b"a", b"1")))
            trace("s.db_it = repeat(e) where e.__eq__ calls s.has_next(); s.%s()", which)
        else:
            # A key whose bytes() is the façade's get_next.
            head = ldb_iterator(store)
            key_cls = type("Key", (), {"__bytes__": ldb_iterator.get_next})
            key = key_cls()
            key.base_it = head
            head.base_it.db_it = itertools.repeat((key, b"v"))
            trace("key type with __bytes__ = ldb_iterator.get_next over its own façade; f.%s()", which)
        # A collection deep in the cycle may run Python code that meets the recursion limit
        # and swallows the RecursionError (a finaliser, a callback): on 3.8 the cycle then
        # goes on past the limit, and the host aborts with "Cannot recover from stack overflow".
        enabled = gc.isenabled()
        gc.disable()
        try:
            ok, result = outcome(getattr(head, which))
        finally:
            if enabled:
                gc.enable()
        check(not ok and isinstance(result, RecursionError), "cycle %d: %s() gave %r, not RecursionError", kind, which,
              result)

    # -- the module's names -----------------------------------------------------------------

    def patch_names(self):
        fdp = self.fdp
        name = fdp.PickValueInList(list(MODULE_NAMES))
        if name not in self.saved_names:
            self.saved_names[name] = kv.__dict__.get(name)
        kind = fdp.ConsumeIntInRange(0, 4)
        trace("patch kv.%s (kind %d)", name, kind)
        if kind == 0:
            kv.__dict__.pop(name, None)
        elif kind == 1:
            kv.__dict__.pop(name, None)
            setattr(builtins, name, getattr(pymodel, name))
            self.saved_names.setdefault(("builtins", name), None)
        elif kind == 2:
            setattr(kv, name, fdp.PickValueInList([None, 1, lambda *a: b"\xff", lambda *a: NoTruth()]))
        elif kind == 3:
            setattr(kv, name, getattr(pymodel, name))
        else:
            setattr(kv, name, KV[name] if name in KV else self.saved_names[name])

    def restore_names(self):
        for name, value in self.saved_names.items():
            if isinstance(name, tuple):
                if hasattr(builtins, name[1]):
                    delattr(builtins, name[1])
            elif value is not None:
                setattr(kv, name, value)
        self.saved_names.clear()

    # -- select_prefix_closure --------------------------------------------------------------

    def closure(self):
        prefix, plain = key_value(self.fdp)
        if self.fdp.ConsumeBool():
            prefix = [self.fdp.PickValueInList([0, 1, 97, 254, 255, 256, -1, True, 1 << 70, 2.0, b"a", None])
                      for _ in range(self.fdp.ConsumeIntInRange(0, 4))]
            plain = all(type(x) is int for x in prefix)
        trace("select_prefix_closure(%r)", prefix)
        ok, result = outcome(KV["select_prefix_closure"], prefix)
        if ok and isinstance(prefix, (bytes, bytearray)) and type(prefix) in (bytes, bytearray):
            check(result is None or type(result) is type(prefix), "closure of %r is %r", prefix, result)
        comparable = plain or type(prefix) in (list, tuple, str)
        if comparable and not isinstance(prefix, (collections.deque, OddEq, Seq)):
            mok, mresult = outcome(pymodel.select_prefix_closure, prefix)
            check(ok == mok and type(result) is type(mresult), "closure of %r: module %r, model %r", prefix, result,
                  mresult)
            if ok:
                check(result == mresult, "closure of %r: module %r, model %r", prefix, result, mresult)
            else:
                check(str(result) == str(mresult), "closure of %r: module says %r, model %r", prefix, str(result),
                      str(mresult))

    # -- the whole input --------------------------------------------------------------------

    def run(self):
        fdp = self.fdp
        try:
            for _ in range(fdp.ConsumeIntInRange(1, MAX_OPS)):
                if fdp.remaining_bytes() == 0:
                    break
                op = fdp.ConsumeIntInRange(0, 15)
                if op <= 3 or not self.pool:
                    if op in (12, 13):
                        self.closure()
                    elif op == 14:
                        self.cycle()
                    else:
                        self.build()
                elif op <= 7:
                    self.step(self.pick(), "has_next" if op % 2 else "get_next")
                elif op <= 9:
                    self.drain(self.pick())
                elif op == 10:
                    self.tamper(self.pick())
                elif op == 11:
                    self.patch_names()
                elif op <= 13:
                    self.closure()
                elif op == 14:
                    self.cycle()
                else:
                    self.restore_names()
        finally:
            self.restore_names()
        for tracked in self.pool:
            for row, copy in tracked.rows:
                check(row == copy, "a row handed out changed: %r, was %r", row, copy)


# The dicts that colliding keys replaced during one input (see tamper kind 6).
REPLACED_DICTS = []


def run(data):
    try:
        Program(atheris.FuzzedDataProvider(data)).run()
    finally:
        REPLACED_DICTS.clear()
