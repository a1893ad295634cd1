"""The scans' state read back from instance dicts in every shape the host gives them:
shared-key tables, tables grown past small index slots, entries deleted and re-added,
names that are equal strings but other objects, several layouts in one loop."""
import ctypes
import gc
import os
import sys
import textwrap

import pytest

import lib_zad.kv_iter as kv
import pymodel
from conftest import (Colliding, CursorStore, MemoryStore, ReleaseHook, answer_false_on_the_instance,
                      cursor_changing_at, drain, keyed_type, run_in_child, state)

ITEMS = [(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")]


def range_scan(**flags):
    options = dict(start=None, stop=None, include_start=False, include_stop=False, include_key=True,
                   include_value=True, reverse=False)
    options.update(flags)
    return kv.ldb_range_iter(MemoryStore(ITEMS), **options)


def distinct_copy(name):
    """An str equal to name that is not the interned name object."""
    copy = (name + "!")[:-1]
    assert copy == name and copy is not sys.intern(name)
    return copy


# (state changed, its new value, rows of a fresh scan after the change)
CHANGES = [
    ("include_key", lambda: False, [[b"1"], [b"2"], [b"3"], [b"4"]]),
    ("include_value", lambda: False, [[b"a"], [b"b"], [b"c"], [b"d"]]),
    ("start", lambda: b"b", [[b"a", b"1"], [b"c", b"3"], [b"d", b"4"]]),
    ("stop", lambda: b"c", [[b"a", b"1"], [b"b", b"2"], [b"d", b"4"]]),
    ("db_it", lambda: iter([(b"x", b"9")]), [[b"x", b"9"]]),
    ("iter_finish", lambda: True, []),
]


@pytest.mark.parametrize("name, make_value, rows", CHANGES, ids=[c[0] for c in CHANGES])
def test_state_stored_under_an_equal_name_that_is_another_object(name, make_value, rows):
    scan = range_scan()
    state = vars(scan)
    del state[name]
    state[distinct_copy(name)] = make_value()
    assert drain(scan) == rows


def test_excluded_stop_stored_under_an_equal_name_drops_its_key():
    scan = range_scan(stop=b"c", include_stop=True)
    state = vars(scan)
    del state["include_stop"]
    state[distinct_copy("include_stop")] = False
    assert drain(scan) == [[b"a", b"1"], [b"b", b"2"]]


@pytest.mark.parametrize("extra", [300, 70000], ids=["2-byte-slots", "4-byte-slots"])
def test_state_read_after_the_dict_grew_large(extra):
    scan = range_scan(stop=b"c", include_stop=True)
    assert scan.has_next() is True and scan.get_next() == [b"a", b"1"]
    vars(scan).update(("filler_%d" % i, i) for i in range(extra))
    scan.include_value = False
    scan.include_stop = False
    assert drain(scan) == [[b"b"]]
    assert len(vars(scan)) == 11 + extra


def test_state_deleted_and_set_again_many_times():
    scan = range_scan()
    rows = []
    for cycle in range(40):
        # Every cycle moves include_key to a new entry and leaves a deleted one behind.
        del scan.include_key
        scan.include_key = cycle % 2 == 0
        vars(scan)["churn_%d" % cycle] = cycle
        if cycle % 10 == 9:
            scan.db_it = iter([(b"k%d" % cycle, b"v")])
            rows.append(scan.get_next())
    assert rows == [[b"v"], [b"v"], [b"v"], [b"v"]]
    scan.include_key = True
    scan.db_it = iter(ITEMS)
    assert drain(scan) == [[key, value] for key, value in ITEMS]


def test_instance_dict_made_and_replaced_mid_scan():
    scan = range_scan()
    assert scan.get_next() == [b"a", b"1"]
    vars(scan)["include_key"] = False  # the first request for the instance's dict
    assert scan.get_next() == [b"2"]
    scan.__dict__ = dict(vars(scan), include_key=True, include_value=False)
    assert scan.get_next() == [b"c"]
    scan.include_value = True
    assert drain(scan) == [[b"d", b"4"]] and scan.iter_finish is True


class Prepended(kv.ldb_range_iter):
    """Instances whose dicts hold other attributes before the scan's state."""

    def __init__(self, *args):
        self.first = 1
        self.second = 2
        super().__init__(*args)


def test_scans_of_different_layouts_stepped_in_turn():
    store = MemoryStore(ITEMS + [(b"pa", b"5"), (b"pb", b"6")])
    scans = [
        kv.ldb_range_iter(store, b"b", b"d", False, True, True, True, False),
        kv.ldb_prefix_iterator(store, b"p", True, False, True),
        Prepended(store, None, b"c", True, False, False, True, False),
        kv.ldb_iterator(store, prefix=b"p", include_key=False),
    ]
    expected = [drain(kv.ldb_range_iter(store, b"b", b"d", False, True, True, True, False)),
                [[b"pb"], [b"pa"]], [[b"1"], [b"2"]], [[b"5"], [b"6"]]]
    got = [[] for _ in scans]
    while any(scan.has_next() for scan in scans):
        for scan, rows in zip(scans, got):
            row = scan.get_next()
            if row is not None:
                rows.append(row)
    assert got == expected
    assert expected[0] == [[b"c", b"3"], [b"d", b"4"]]


@pytest.mark.parametrize("classes", [2, 9, 17])
def test_scans_of_many_classes_stepped_in_turn_one_class_changed_between_rows(classes):
    """More classes than the module keeps verdicts for (each row's first look is then at
    another class's, or at an entry given to another class meanwhile); after a row, the
    class of the last scan gets a state property, which only that scan then reads."""
    def run(module):
        bases = [module.ldb_range_iter, module.ldb_prefix_iterator]
        scans = []
        for i in range(classes):
            cls = type("Scan%d" % i, (bases[i % 2],), {})
            store = MemoryStore(PAIRS)
            scans.append(cls(store, None, None, True, True, True, True, False) if i % 2 == 0 else
                         cls(store, b"", True, True, False))
        rows = [[] for _ in scans]
        for step in range(len(PAIRS) + 1):
            if step == 1:
                type(scans[-1]).include_key = property(lambda self: False)
            for scan, got in zip(scans, rows):
                got.append(scan.get_next())
        return rows

    got = run(kv)
    assert got == run(pymodel)
    assert got[0] == [[b"a", b"1"], [b"b", b"2"], [b"c", b"3"], [b"d", b"4"], None]
    assert got[-1][:2] == [[b"a", b"1"], [b"2"]]


class Recording(dict):
    """A dict whose own lookup methods would say otherwise: attribute access ignores them."""

    def __getitem__(self, key):
        raise AssertionError("__getitem__ called")

    def get(self, key, default=None):
        raise AssertionError("get called")


def test_dict_subclass_as_the_instance_dict():
    scan = range_scan(start=b"b")
    scan.__dict__ = Recording(vars(scan))
    assert type(vars(scan)) is Recording
    scan.include_value = False
    assert drain(scan) == [[b"c"], [b"d"]]


@pytest.mark.parametrize("extra", [0, 300], ids=["small-dict", "grown-dict"])
@pytest.mark.parametrize("stored_as", ["setattr", "same-name", "equal-name"])
def test_method_put_on_the_instance_is_found_by_get_next_and_the_facade(stored_as, extra):
    scan = range_scan()
    facade = kv.ldb_iterator(MemoryStore(ITEMS))
    answers = []

    def has_next():
        answers.append("instance has_next")
        return False

    for obj in (scan, facade.base_it):
        if stored_as == "setattr":  # never asking for the instance's __dict__
            for i in range(extra):
                setattr(obj, "filler_%d" % i, i)
            obj.has_next = has_next
            continue
        vars(obj).update(("filler_%d" % i, i) for i in range(extra))
        vars(obj)["has_next" if stored_as == "same-name" else distinct_copy("has_next")] = has_next
    assert scan.get_next() is None
    assert facade.has_next() is False and facade.get_next() is None
    assert answers == ["instance has_next"] * 3
    assert facade.base_it.db_it.__length_hint__() == 4  # the cursor was never touched


def has_dict_object(obj):
    """Whether obj (of a class with a managed dict) has made its dict object: the word the
    host keeps before the object (on 3.12 tagged, its low bit set while values are kept)."""
    word = ctypes.c_size_t.from_address(id(obj) - 3 * ctypes.sizeof(ctypes.c_void_p)).value
    if sys.version_info[:2] == (3, 12):
        return word & 1 == 0 and word != 0
    return word != 0


@pytest.mark.skipif(sys.version_info < (3, 11), reason="3.11 on keeps an instance's values without a dict object")
@pytest.mark.xfail(
    sys.version_info >= (3, 16) or os.environ.get("KV_ITER_PUBLIC_STATE_ONLY") == "1",
    strict=True,
    reason="without a mirrored layout the state is read from the instance dict the host gives out, made on first use",
)
def test_scanning_makes_no_instance_dict():
    facade = kv.ldb_iterator(MemoryStore(ITEMS), include_key=False)
    assert drain(facade) == [[b"1"], [b"2"], [b"3"], [b"4"]]
    assert not has_dict_object(facade) and not has_dict_object(facade.base_it)
    vars(facade.base_it)  # the host makes the dict when asked for it
    assert has_dict_object(facade.base_it) and not has_dict_object(facade)


def colliding_scan(name, base=kv.ldb_range_iter):
    """A scan of a new subclass whose namespace holds a Colliding key for `name`."""
    key = Colliding(name)
    cls = keyed_type("X", (base,), {key: 1})
    if base is kv.ldb_iterator:
        scan = cls(MemoryStore(ITEMS))
    else:
        scan = cls(MemoryStore(ITEMS), None, None, True, True, True, True, False)
    return cls, key, scan


def replace_the_dict(scan, **changes):
    def act():
        scan.__dict__ = dict(vars(scan), **changes)  # frees the values the instance held
    return act


# The class is checked again at its next read after `touch`, with the key's __eq__ armed:
# include_value is read before db_it and include_key, so the dict is replaced after it
# was read for this row when the key collides with one of them.
@pytest.mark.parametrize("name, row", [("iter_finish", [b"b"]), ("db_it", [b"b", b"2"]),
                                       ("include_key", [b"b", b"2"])])
def test_class_check_replacing_the_instance_dict(name, row):
    cls, key, scan = colliding_scan(name)
    assert scan.get_next() == [b"a", b"1"]
    cls.touch = 1
    key.act = replace_the_dict(scan, include_value=False)
    assert scan.get_next() == row
    assert key.act is None  # the check ran the key's __eq__
    assert drain(scan) == [[b"c"], [b"d"]]


@pytest.mark.parametrize("name", ["iter_finish", "val_set", "db_it", "include_value"])
def test_class_check_giving_the_class_a_property(name):
    cls, key, scan = colliding_scan(name)
    assert scan.get_next() == [b"a", b"1"]
    cls.touch = 1

    def act():
        cls.db_it = property(lambda self: iter([(b"p", b"9")]))

    key.act = act
    assert scan.get_next() == [b"p", b"9"]  # read through the property, as getattr would
    assert key.act is None
    del cls.db_it  # the instance's own cursor again
    assert scan.get_next() == [b"b", b"2"]


def test_class_check_on_the_facade_giving_its_class_a_base_it_property():
    cls, key, facade = colliding_scan("base_it", kv.ldb_iterator)
    assert facade.get_next() == [b"a", b"1"]
    cls.touch = 1
    other = range_scan(include_value=False)

    def act():
        cls.base_it = property(lambda self: other)

    key.act = act
    assert facade.get_next() == [b"a"]
    assert facade.get_next() == [b"b"]
    assert vars(facade)["base_it"].get_next() == [b"b", b"2"]


def test_class_check_moving_the_instance_to_another_class():
    cls, key, scan = colliding_scan("iter_finish")
    cls.touch = 1
    store = MemoryStore([(b"z", b"0")])

    class Other(kv.ldb_range_iter):
        db_it = property(lambda self: store.RangeIter())

    def act():
        scan.__class__ = Other

    key.act = act
    del cls, key  # the instance holds the only reference to its class
    gc.collect()
    assert scan.get_next() == [b"z", b"0"]
    assert type(scan) is Other


def test_class_modified_at_every_check_is_read_the_generic_way():
    cls, key, scan = colliding_scan("val_set")
    rows = []
    for i in range(4):
        cls.touch = i

        def act():
            cls.other = i  # moves the version tag again while the check runs
            key.act = act

        key.act = act
        rows.append(scan.get_next())
    assert rows == [[b"a", b"1"], [b"b", b"2"], [b"c", b"3"], [b"d", b"4"]]


def test_store_into_a_dict_replaced_by_its_own_key():
    # Re-initialising stores every attribute the generic way; the key that hashes like
    # "stop" replaces the instance's dict while "stop" is being stored into it.
    scan = range_scan()
    key = Colliding("stop")
    state = vars(scan)
    del state["stop"]  # so that storing "stop" compares with the key first
    state[key] = 0

    def act():
        scan.__dict__ = {"replaced": True}
        [bytearray(64) for _ in range(100)]  # reuse the memory of the dict just dropped

    key.act = act
    scan.__init__(MemoryStore(ITEMS), None, b"c", True, False, True, True, False)
    assert key.act is None
    # "stop" went into the dict it was being stored into, the one the key dropped.
    assert sorted(k for k in vars(scan)) == ["cur_kv", "include_key", "include_start", "include_stop",
                                             "include_value", "iter_finish", "replaced", "reverse", "val_set"]
    gc.collect()


RANGE_ORDER = ["db_it", "start", "stop", "include_start", "include_stop", "include_key", "include_value",
               "reverse", "cur_kv", "val_set", "iter_finish"]
PREFIX_ORDER = ["db_it", "start", "stop", "include_key", "include_value", "reverse", "cur_kv", "val_set",
                "iter_finish"]


@pytest.mark.parametrize("make, order", [
    (lambda: range_scan(start=b"b"), RANGE_ORDER),
    (lambda: kv.ldb_prefix_iterator(MemoryStore(ITEMS), b"b", True, True, False), PREFIX_ORDER),
    (lambda: kv.ldb_iterator(MemoryStore(ITEMS)), ["base_it"]),
], ids=["range", "prefix", "facade"])
def test_constructed_state_in_order_with_its_values(make, order):
    # The first instances of a class give it its shared keys; later ones are written into
    # the values they keep in themselves, which must read back as the host's own stores.
    scans = [make() for _ in range(3)]
    for scan in scans:
        assert list(vars(scan)) == order
    scan = scans[-1]
    if order is RANGE_ORDER:
        assert (scan.start, scan.include_start, scan.cur_kv, scan.val_set) == (b"b", False, [], False)
        assert drain(scan) == [[b"c", b"3"], [b"d", b"4"]]
    elif order is PREFIX_ORDER:
        assert (scan.start, scan.stop, scan.reverse) == (b"b", b"c", False)
        assert drain(scan) == [[b"b", b"2"]]
    else:
        assert type(scan.base_it) is kv.ldb_range_iter and drain(scan) == [[k, v] for k, v in ITEMS]


# ---------------------------------------------------------------- version tags handed out again
# 3.8 to 3.10 restart their type-tag counter on sys._clear_type_cache() (and when it wraps),
# and a class may get back the tag it had when the module remembered something about it.
# Each case runs in a child, where a freed method called is a crash.

TAGS_PRELUDE = """
import gc, itertools, sys
import lib_zad.kv_iter as kv

class Store:
    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        return iter([(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")])

def restart_tags():
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    (0).real  # int takes the restarted counter's first tag, which the host leaves invalid

def range_scan(cls):
    return cls(Store(), None, None, True, False, True, True, False)

def walk_module_classes():
    # What a tool that walks every class does to each: a name looked up, a subclass tried.
    for cls in object.__subclasses__():
        if cls.__module__ == "lib_zad.kv_iter":
            type.__getattribute__(cls, "__init__")
            try:
                type("Sub", (cls,), {})
            except TypeError:
                pass
"""

SUBCLASS_HAS_NEXT = """
class Scan(kv.ldb_range_iter):
    def has_next(self):
        return kv.ldb_range_iter.has_next(self)
scan = range_scan(Scan)
restart_tags()
print(scan.get_next(), scan.get_next())  # get_next remembers Scan.has_next
restart_tags()
Scan.has_next = lambda self: print("replaced") or False
gc.collect()
restart_tags()
%s
print(scan.get_next())
"""

TAG_CASES = {
    "subclass-has-next": (SUBCLASS_HAS_NEXT % "", "[b'a', b'1'] [b'b', b'2']\nreplaced\nNone\n"),
    # The module's own classes walked just after the restart.
    "every-class-walked": (SUBCLASS_HAS_NEXT % "walk_module_classes()",
                           "[b'a', b'1'] [b'b', b'2']\nreplaced\nNone\n"),
    "handle-range-iter": ("""
        class Handle:
            def RangeIter(self, **options):
                return Store().RangeIter(**options)
        handle = Handle()
        restart_tags()
        handle.__class__  # gives Handle its tag before the constructor looks RangeIter up
        print(kv.ldb_iterator(handle).get_next())
        restart_tags()
        Handle.RangeIter = lambda self, **options: iter([(b"z", b"9")])
        gc.collect()
        restart_tags()
        handle.__class__
        print(kv.ldb_iterator(handle).get_next())
        """, "[b'a', b'1']\n[b'z', b'9']\n"),
    "properties-after-the-verdict": ("""
        class Scan(kv.ldb_range_iter):
            pass
        scan = range_scan(Scan)
        restart_tags()
        print(scan.get_next(), scan.get_next())  # db_it and val_set found plain instance attributes
        restart_tags()
        stored = []
        def store_val_set(self, value):
            stored.append(value)
            self.__dict__["val_set"] = value
        Scan.db_it = property(lambda self: itertools.repeat((b"p", b"9")))
        Scan.val_set = property(lambda self: self.__dict__["val_set"], store_val_set)
        restart_tags()
        print(scan.get_next(), scan.get_next(), stored)
        """, "[b'a', b'1'] [b'b', b'2']\n[b'p', b'9'] [b'p', b'9'] [True, False, True, False]\n"),
    # A test run again and again (regrtest -R, the refleak runner) redefines its class,
    # which lands where the last one was, with its tag. Each run's has_next is kept, so
    # that one called in another run shows as that run's number rather than as a crash.
    "class-redefined-each-run": ("""
        called, kept = [], []
        def run(number):
            class Scan(kv.ldb_range_iter):
                def has_next(self):
                    called.append(number)
                    return kv.ldb_range_iter.has_next(self)
            kept.append(Scan.has_next)
            return range_scan(Scan).get_next()
        rows = []
        for number in range(5):
            restart_tags()
            rows.append(run(number))
            gc.collect()
        print(rows, called)
        """, "[[b'a', b'1'], [b'a', b'1'], [b'a', b'1'], [b'a', b'1'], [b'a', b'1']] [0, 1, 2, 3, 4]\n"),
}


@pytest.mark.parametrize("case", list(TAG_CASES))
def test_class_changed_while_the_type_cache_restarted(case):
    code, out = TAG_CASES[case]
    assert run_in_child(TAGS_PRELUDE + textwrap.dedent(code)) == (out, "", 0)


# The counter's wrap after 2**32 tags restarts it as the clear does. Handing out that many
# takes minutes, so this runs only when asked for (KV_ITER_SLOW_TESTS=1).
TAG_WRAP = """
import ctypes

# tp_version_tag's offset in 3.8 to 3.10's type object (two more header words under
# Py_TRACE_REFS, whose builds have sys.getobjects).
OFFSET = 384 + (16 if hasattr(sys, "getobjects") else 0)

def tag(cls):
    return ctypes.c_uint.from_address(id(cls) + OFFSET).value

class Scan(kv.ldb_range_iter):
    def has_next(self):
        return kv.ldb_range_iter.has_next(self)
scan = range_scan(Scan)
print(scan.get_next(), scan.get_next())  # get_next remembers Scan.has_next at Scan's tag
remembered = tag(Scan)
Scan.has_next = lambda self: print("replaced") or False
gc.collect()

class Burn:
    pass

def burn(count):
    for i in range(count):
        Burn.x = i
        Burn.x  # Burn takes the counter's next tag

burn(1)
burn((remembered - tag(Burn) - 1000) % 2**32)  # around the wrap, close to the remembered tag
while (tag(Burn) + 1) % 2**32 != remembered:
    burn(1)
print(scan.get_next())  # Scan takes the remembered tag again
"""


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="3.11 on never hand a tag out again")
@pytest.mark.skipif(os.environ.get("KV_ITER_SLOW_TESTS") != "1", reason="minutes long: KV_ITER_SLOW_TESTS=1")
def test_a_method_replaced_before_the_tag_counter_wraps_is_not_called():
    assert run_in_child(TAGS_PRELUDE + TAG_WRAP, timeout=3600) == (
        "[b'a', b'1'] [b'b', b'2']\nreplaced\nNone\n", "", 0)


def test_dicts_written_by_two_copies_of_the_module_never_share_a_version_tag():
    # A second copy of the shared object (vendored under another name) writes scans' state
    # in place too. The interpreter's global-lookup cache takes a dict with the version tag
    # of the dict it last read for that one: the two scans' dicts, each used as a
    # function's globals, must give each its own row.
    code = """
        import builtins, importlib.util, os, shutil, sys, tempfile, types
        import lib_zad.kv_iter as first

        class Store:
            def __init__(self, key):
                self.key = key
            def RangeIter(self, **options):
                return iter([(self.key, b"1")])

        with tempfile.TemporaryDirectory() as tmp:
            path = shutil.copy(first.__file__, os.path.join(tmp, os.path.basename(first.__file__)))
            spec = importlib.util.spec_from_file_location("vendored.kv_iter", path)
            second = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(second)
        assert second.ldb_range_iter is not first.ldb_range_iter

        def scan(module, key):
            it = module.ldb_range_iter(Store(key), None, None, True, False, True, True, False)
            it.__builtins__ = builtins.__dict__  # the same builtins (and tag) for both
            it.get_next()  # writes its state in place
            return it

        scans = [scan(first, b"first"), scan(second, b"second")]
        read_row = compile("def read_row(): return cur_kv", "<row>", "exec").co_consts[0]
        seen = [types.FunctionType(read_row, vars(it))() for it in scans[:1] * 2000 + scans]
        print(seen[-2:])
        """
    assert run_in_child(code) == ("[[b'first', b'1'], [b'second', b'1']]\n", "", 0)


# What a scan relies on within one call, each changed between two rows or while a call
# runs (by the cursor's __next__, or by the release of the row replaced): the class, the
# instance dict, has_next on the instance, the state itself. The module and the pure-Python
# model must give the same rows and leave the same state.
PAIRS = [(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")]


def replace_dict(**changes):
    def change(scan):
        scan.__dict__ = dict(vars(scan), **changes)
    return change


def set_attrs(**changes):
    def change(scan):
        for name, value in changes.items():
            setattr(scan, name, value() if callable(value) else value)
    return change


def give_class_has_next(scan):
    type(scan).has_next = lambda self: False


def restore_class_has_next(scan):
    del type(scan).has_next


def give_class_attribute(scan):
    type(scan).extra = 1  # a new version tag, the same namespace for the state's names


def give_class_state_property(scan):
    type(scan).include_key = property(lambda self: False)


def move_to_sibling_class(scan):
    """The instance moved to a new class of the same base and layout, whose shared keys
    are its own (the host then makes the instance a dict of its values)."""
    scan.__class__ = type("Sibling", type(scan).__bases__, {})


def readd_in_reverse(*names):
    """The names deleted and given back in the reverse order: where the values stood moves."""
    def change(scan):
        values = [getattr(scan, name) for name in names]
        for name in names:
            delattr(scan, name)
        for name, value in reversed(list(zip(names, values))):
            setattr(scan, name, value)
    return change


def materialise_dict(scan):
    vars(scan)  # the host makes the instance a dict object of the values it kept


def materialise_and_rebind(scan):
    vars(scan)
    scan.include_value = False


# (case id, scan kind, when: "between" (after the first row) or the entry whose fetch
# runs the change, change, how the scan is walked: "loop" or "get_next")
MID_SCAN_CHANGES = [
    ("class-attribute-between", "range", "between", give_class_attribute, "loop"),
    ("class-attribute-during", "prefix", 1, give_class_attribute, "get_next"),
    ("class-state-property-between", "range", "between", give_class_state_property, "get_next"),
    ("class-state-property-during", "range", 2, give_class_state_property, "loop"),
    ("class-moved-between", "range", "between", move_to_sibling_class, "loop"),
    ("class-moved-during", "prefix", 2, move_to_sibling_class, "get_next"),
    ("class-moved-during-loop", "range", 1, move_to_sibling_class, "loop"),
    ("readded-between", "range", "between", readd_in_reverse("include_key", "db_it", "start", "val_set"), "loop"),
    ("readded-during", "range", 1, readd_in_reverse("stop", "include_value", "cur_kv", "iter_finish"), "get_next"),
    ("readded-during-loop", "prefix", 2, readd_in_reverse("start", "include_key", "val_set"), "loop"),
    ("dict-materialised-between", "range", "between", materialise_dict, "get_next"),
    ("dict-materialised-during", "prefix", 1, materialise_and_rebind, "loop"),
    ("cursor-deletes-bound", "range", 2, lambda scan: delattr(scan, "stop"), "loop"),
    ("cursor-deletes-cursor", "prefix", 1, lambda scan: delattr(scan, "db_it"), "get_next"),
    ("dict-replaced-between", "range", "between", replace_dict(include_value=False), "loop"),
    ("dict-replaced-during", "range", 2, replace_dict(include_key=False, stop=b"d"), "loop"),
    ("dict-replaced-during-get-next", "prefix", 1, replace_dict(include_value=False), "get_next"),
    ("has-next-on-instance-between", "range", "between", answer_false_on_the_instance, "get_next"),
    ("has-next-on-instance-during", "range", 1, answer_false_on_the_instance, "get_next"),
    ("has-next-on-instance-during-loop", "prefix", 2, answer_false_on_the_instance, "loop"),
    ("class-has-next-between", "range", "between", give_class_has_next, "get_next"),
    ("class-has-next-during", "prefix", 1, give_class_has_next, "get_next"),
    ("class-has-next-restored", "range", "between",
     lambda scan: (give_class_has_next(scan), restore_class_has_next(scan)), "get_next"),
    ("cursor-sets-pending", "range", 1, set_attrs(val_set=True, cur_kv=lambda: [b"x"]), "get_next"),
    ("cursor-sets-finished", "prefix", 2, set_attrs(iter_finish=True), "get_next"),
    ("cursor-replaces-cursor", "range", 1, set_attrs(db_it=lambda: iter([(b"z", b"9")])), "get_next"),
    ("cursor-rebinds-bounds", "range", 1, set_attrs(start=b"c", include_start=False, stop=b"b"), "loop"),
    ("cursor-rebinds-prefix", "prefix", 1, set_attrs(start=b"c", include_key=False), "get_next"),
    ("cursor-deletes-flag", "range", 1, lambda scan: delattr(scan, "include_key"), "get_next"),
]


def walk_with_change(module, kind, when, change, walk):
    """(rows, or the exception's type and message, and the state after) of a scan of
    `module`'s classes, a fresh subclass each, with `change` made at `when`."""
    base = module.ldb_range_iter if kind == "range" else module.ldb_prefix_iterator
    cls = type("Scan", (base,), {})
    box = []
    if when == "between":
        cursor = iter(PAIRS)
    else:
        cursor = cursor_changing_at(PAIRS, when, lambda: change(box[0]))
    handle = CursorStore(cursor)
    if kind == "range":
        scan = cls(handle, b"a", b"d", True, True, True, True, False)
    else:
        scan = cls(handle, b"", True, True, False)
    box.append(scan)
    rows = []
    step = (lambda: scan.get_next()) if walk == "get_next" else (lambda: scan.get_next() if scan.has_next() else None)
    try:
        for i in range(len(PAIRS) + 2):
            if when == "between" and i == 1:
                change(scan)
            rows.append(step())
    except Exception as exc:  # the same error from both, compared below
        rows.append((type(exc), str(exc)))
    return rows, {name: value for name, value in vars(scan).items() if name != "db_it"}


@pytest.mark.parametrize("kind, when, change, walk", [c[1:] for c in MID_SCAN_CHANGES],
                         ids=[c[0] for c in MID_SCAN_CHANGES])
def test_changes_between_and_during_calls_as_the_model(kind, when, change, walk):
    expected = walk_with_change(pymodel, kind, when, change, walk)
    assert walk_with_change(kv, kind, when, change, walk) == expected
    assert any(isinstance(row, list) for row in expected[0])  # rows were handed out


@pytest.mark.parametrize("walk", ["get_next", "loop"])
@pytest.mark.parametrize("sibling_first", [False, True], ids=["name-new-to-the-class", "name-a-sibling-has"])
def test_has_next_set_on_the_instance_after_rows_as_the_model(sibling_first, walk):
    """has_next given to the scan after some rows, where no instance of its class had one
    (the class's keys gain the name) or where a sibling instance already had one (the
    class's keys hold the name, and only the scan's value changes)."""
    def run(module):
        cls = type("Scan", (module.ldb_range_iter,), {})
        if sibling_first:
            answer_false_on_the_instance(cls(MemoryStore(PAIRS), None, None, True, True, True, True, False))
        scan = cls(MemoryStore(PAIRS), None, None, True, True, True, True, False)
        step = (lambda: scan.get_next()) if walk == "get_next" else (lambda: scan.get_next() if scan.has_next() else None)
        rows = [step(), step()]
        answer_false_on_the_instance(scan)
        return rows + [step(), step()], scan.val_set, scan.iter_finish

    assert run(kv) == run(pymodel) == ([[b"a", b"1"], [b"b", b"2"], None, None], False, False)


def give_facade_another_scan(facade, module):
    facade.base_it = module.ldb_range_iter(MemoryStore([(b"z", b"9")]), None, None, True, True, True, True, False)


def give_facade_class_a_base_property(facade, module):
    other = module.ldb_prefix_iterator(MemoryStore(PAIRS), b"c", False, True, False)
    type(facade).base_it = property(lambda self: other)


# What the façade reads at each call (base_it), changed between two rows or while the
# scan's cursor runs: the module and the pure-Python model give the same rows and state.
FACADE_CHANGES = {
    "base-replaced": give_facade_another_scan,
    "base-deleted": lambda facade, module: delattr(facade, "base_it"),
    "dict-materialised": lambda facade, module: vars(facade),
    "dict-materialised-and-base-replaced": lambda facade, module: (vars(facade),
                                                                  give_facade_another_scan(facade, module)),
    "dict-replaced": lambda facade, module: setattr(facade, "__dict__", dict(vars(facade))),
    "class-moved": lambda facade, module: move_to_sibling_class(facade),
    "class-attribute": lambda facade, module: give_class_attribute(facade),
    "class-base-property": give_facade_class_a_base_property,
}


@pytest.mark.parametrize("when", ["between", 1], ids=["between", "during"])
@pytest.mark.parametrize("change", list(FACADE_CHANGES))
def test_facade_base_changed_between_and_during_calls_as_the_model(change, when):
    def run(module):
        cls = type("Facade", (module.ldb_iterator,), {})
        box = []
        cursor = iter(PAIRS) if when == "between" else cursor_changing_at(
            PAIRS, when, lambda: FACADE_CHANGES[change](box[0], module))
        facade = cls(CursorStore(cursor))
        box.append(facade)
        rows = []
        try:
            for i in range(len(PAIRS) + 1):
                if when == "between" and i == 1:
                    FACADE_CHANGES[change](facade, module)
                rows.append(facade.get_next() if facade.has_next() else None)
        except Exception as exc:  # the same error from both, compared below
            rows.append((type(exc), str(exc)))
        return rows, sorted(vars(facade))

    expected = run(pymodel)
    assert run(kv) == expected
    assert expected[0][0] == [b"a", b"1"]


# What the release of the row replaced does (as has_next stores the next one), and what
# three calls of get_next then give: rows, val_set, iter_finish, include_value.
RELEASE_CHANGES = [
    # val_set is then set in the new dict, and get_next hands out the row from there.
    ("replaces-the-dict", lambda scan: setattr(scan, "__dict__", dict(vars(scan), include_value=False)),
     ([[b"a", b"1"], [b"b"], [b"c"]], False, False, False)),
    ("rebinds-a-flag", lambda scan: setattr(scan, "include_value", False),
     ([[b"a", b"1"], [b"b"], [b"c"]], False, False, False)),
    ("deletes-and-readds", readd_in_reverse("include_value", "val_set", "db_it"),
     ([[b"a", b"1"], [b"b", b"2"], [b"c", b"3"]], False, False, True)),
    ("moves-the-class", move_to_sibling_class, ([[b"a", b"1"], [b"b", b"2"], [b"c", b"3"]], False, False, True)),
    ("materialises-the-dict", materialise_and_rebind, ([[b"a", b"1"], [b"b"], [b"c"]], False, False, False)),
    ("changes-the-class", give_class_attribute, ([[b"a", b"1"], [b"b", b"2"], [b"c", b"3"]], False, False, True)),
    # get_next then reads the row from the new dict, which lacks it.
    ("replaces-the-dict-without-the-row",
     lambda scan: setattr(scan, "__dict__", {k: v for k, v in vars(scan).items() if k != "cur_kv"}),
     ([(AttributeError, "'Scan' object has no attribute 'cur_kv'")], False, False, True)),
]


def get_next_calls(scan, count):
    """The rows of `count` calls of get_next, then the type and message of the exception
    that ended them, if any (the same error from the module and the model)."""
    rows = []
    try:
        for _ in range(count):
            rows.append(scan.get_next())
    except Exception as exc:
        rows.append((type(exc), str(exc)))
    return rows


class HookBytes(bytes):
    """Bytes, but of a subclass whose release runs `hook`."""

    def __new__(cls, hook):
        obj = super().__new__(cls, b"k")
        obj.hook = hook
        return obj

    def __del__(self):
        self.hook()


# How the value whose release runs the change is held in the row replaced: the releases
# of exact bytes and of exact lists and tuples of them run no code, these do.
ROW_HOLDERS = {
    "itself": ReleaseHook,
    "in-a-list": lambda hook: [b"k", ReleaseHook(hook)],
    "in-a-tuple": lambda hook: (b"k", ReleaseHook(hook)),
    "in-a-nested-list": lambda hook: [b"k", [b"v", ReleaseHook(hook)]],
    "bytes-subclass-in-a-list": lambda hook: [HookBytes(hook)],
}


@pytest.mark.parametrize("holder", list(ROW_HOLDERS))
@pytest.mark.parametrize("change, expected", [c[1:] for c in RELEASE_CHANGES], ids=[c[0] for c in RELEASE_CHANGES])
def test_row_released_by_the_store_changes_the_scan_mid_call(change, expected, holder):
    def run(module):
        cls = type("Scan", (module.ldb_range_iter,), {})
        scan = cls(CursorStore(iter(PAIRS)), None, None, True, True, True, True, False)
        scan.cur_kv = ROW_HOLDERS[holder](lambda: change(scan))
        return get_next_calls(scan, 3), scan.val_set, scan.iter_finish, scan.include_value

    assert run(kv) == run(pymodel) == expected


@pytest.mark.parametrize("others", [0, 3, 25, 40], ids=lambda n: "%d-before" % n)
def test_state_after_other_attributes_in_the_class_keys(others):
    """The class's first instance puts other names in its shared keys before the state's
    (40: more than the shared keys take, so that the state lives in a dict); a later
    instance with other attributes of its own is stepped in turn with the first."""
    def run(module):
        class Scan(module.ldb_range_iter):
            def __init__(self, count, *args):
                for i in range(count):
                    setattr(self, "other_%d" % i, i)
                super().__init__(*args)

        store = MemoryStore(PAIRS)
        scans = [Scan(others, store, b"a", b"d", False, True, True, True, False),
                 Scan(2, store, None, b"c", True, False, True, False, False)]
        scans[1].late = True
        rows = [[], []]
        while any([scan.has_next() for scan in scans]):
            for scan, got in zip(scans, rows):
                row = scan.get_next()
                if row is not None:
                    got.append(row)
        return rows

    assert run(kv) == run(pymodel) == [[[b"b", b"2"], [b"c", b"3"], [b"d", b"4"]], [[b"a"], [b"b"]]]


# What the release of the cursor's list does, when its iterator reaches the end and lets
# go of it (the list's last entry holds the value whose release runs the change), and
# what four calls of get_next then give, with the state left.
END_RELEASE_CHANGES = [
    ("deletes-the-cursor", lambda scan: delattr(scan, "db_it")),
    ("replaces-the-dict", replace_dict(include_value=False, cur_kv=[b"x"])),
    ("rebinds-the-state", set_attrs(val_set=True, cur_kv=lambda: [b"y"])),
    ("gives-a-new-cursor", set_attrs(db_it=lambda: iter([(b"z", b"9")]))),
    ("moves-the-class", move_to_sibling_class),
]


@pytest.mark.parametrize("change", [c[1] for c in END_RELEASE_CHANGES], ids=[c[0] for c in END_RELEASE_CHANGES])
def test_list_released_by_its_iterator_at_the_end_changes_the_scan(change):
    def run(module):
        cls = type("Scan", (module.ldb_range_iter,), {})
        box = []
        entries = [(b"a", b"1"), (b"b", b"2", ReleaseHook(lambda: change(box[0])))]
        scan = cls(CursorStore(iter(entries)), None, None, True, True, True, True, False)
        del entries  # the iterator's list only
        box.append(scan)
        return get_next_calls(scan, 4), {name: value for name, value in vars(scan).items() if name != "db_it"}

    expected = run(pymodel)
    assert run(kv) == expected
    assert expected[0][:2] == [[b"a", b"1"], [b"b", b"2"]]


# A scan over a list cursor of plain pairs takes its rows the fast way once its first rows
# have gone the whole way. What that way reads, changed between two rows after it took over
# (the cursor's list, its next entry, the kind of a state value, the methods found), must
# give the same rows and state as the model, however the scan is walked.
FAST_ENTRIES = [(b"ka", b"1"), (b"kb", b"2"), (b"kc", b"3"), (b"kd", b"4"), (b"xe", b"5"), (b"kf", b"6")]


class OwnBytes(bytes):
    pass


def own_get_next():
    return [b"own"]


def at_entry(index, entry):
    def change(scan, entries):
        entries[index] = entry
    return change


def on_scan(change):
    return lambda scan, entries: change(scan)


def set_on_scan(**changes):
    return on_scan(set_attrs(**changes))


FAST_WAY_CHANGES = {
    "entries-appended": lambda scan, entries: entries.append((b"kg", b"7")),
    "entries-cleared": lambda scan, entries: entries.clear(),
    "entry-a-list": at_entry(3, [b"kd", b"4"]),
    "entry-a-bytearray-key": at_entry(3, (bytearray(b"kd"), b"4")),
    "entry-a-bytes-subclass-value": at_entry(3, (b"kd", OwnBytes(b"4"))),
    "entry-too-short": at_entry(3, (b"kd",)),
    "entry-none": at_entry(3, None),
    "entry-a-bare-key": at_entry(3, b"kd"),
    "stop-a-bytearray": set_on_scan(stop=lambda: bytearray(b"kd")),
    "start-none": set_on_scan(start=None),
    "include-stop-an-int": set_on_scan(include_stop=0, stop=b"kd"),
    "include-key-an-int": set_on_scan(include_key=1),
    "include-value-false": set_on_scan(include_value=False),
    "val-set-an-int": set_on_scan(val_set=1, cur_kv=lambda: [b"pending"]),
    "iter-finish-an-int": set_on_scan(iter_finish=0),
    "cursor-a-tuple-iterator": set_on_scan(db_it=lambda: iter(tuple(FAST_ENTRIES[3:]))),
    "cursor-a-generator": set_on_scan(db_it=lambda: (entry for entry in FAST_ENTRIES[3:])),
    "cur-kv-deleted": on_scan(lambda scan: delattr(scan, "cur_kv")),
    "iter-finish-deleted": on_scan(lambda scan: delattr(scan, "iter_finish")),
    "row-released-runs-code": set_on_scan(cur_kv=lambda: [b"k", ReleaseHook(lambda: None)]),
    "has-next-on-the-instance": on_scan(answer_false_on_the_instance),
    "get-next-on-the-instance": set_on_scan(get_next=lambda: own_get_next),
    "class-get-next": on_scan(lambda scan: setattr(type(scan), "get_next", lambda self: [b"class"])),
    "class-has-next": on_scan(give_class_has_next),
    "class-attribute": on_scan(give_class_attribute),
    "dict-materialised": on_scan(materialise_dict),
    "dict-replaced": on_scan(replace_dict(include_value=False)),
    "class-moved": on_scan(move_to_sibling_class),
}


def walk_fast_way(module, kind, change, walk):
    """(rows, or the exception's type and message, and the state after) of a scan of a list
    cursor, walked directly or through a façade, with `change` made after its third row."""
    entries = list(FAST_ENTRIES)
    handle = CursorStore(iter(entries))
    base = module.ldb_range_iter if kind == "range" else module.ldb_prefix_iterator
    cls = type("Scan", (base,), {})
    if kind == "range":
        scan = cls(handle, b"kz", b"kf", False, False, True, True, False)
    else:
        scan = cls(handle, b"k", True, True, False)
    walked = scan
    if walk.startswith("facade"):
        walked = module.ldb_iterator(MemoryStore())
        walked.base_it = scan
    if walk.endswith("get_next"):
        def step():
            return walked.get_next()
    else:
        def step():
            return walked.get_next() if walked.has_next() else None
    rows = []
    try:
        for i in range(len(FAST_ENTRIES) + 2):
            if i == 3:
                change(scan, entries)
            rows.append(step())
    except Exception as exc:  # the same error from both, compared below
        rows.append((type(exc), str(exc)))
    return rows, {name: value for name, value in vars(scan).items() if name != "db_it"}


@pytest.mark.parametrize("walk", ["loop", "get_next", "facade-loop", "facade-get_next"])
@pytest.mark.parametrize("kind", ["range", "prefix"])
@pytest.mark.parametrize("change", list(FAST_WAY_CHANGES))
def test_fast_way_changes_between_rows_as_the_model(change, kind, walk):
    expected = walk_fast_way(pymodel, kind, FAST_WAY_CHANGES[change], walk)
    assert walk_fast_way(kv, kind, FAST_WAY_CHANGES[change], walk) == expected
    assert expected[0][:3] == [[b"ka", b"1"], [b"kb", b"2"], [b"kc", b"3"]]


@pytest.mark.parametrize("include_key, include_value, rows", [
    (True, True, [[b"ka", b"1"], [b"kc", b"3"], [b"kd", b"4"], [b"xe", b"5"]]),
    (True, False, [[b"ka"], [b"kc"], [b"kd"], [b"xe"]]),
    (False, True, [[b"1"], [b"3"], [b"4"], [b"5"]]),
    (False, False, [[], [], [], []]),
])
@pytest.mark.parametrize("cursor", [list, tuple, "bare-keys"])
def test_fast_way_rows_hold_the_entries_own_objects(cursor, include_key, include_value, rows):
    """Every row shape, from list and tuple cursors and from bare keys, the excluded bounds
    dropped: the rows hold the very key and value objects of the entries, and the scan
    ends as the model's."""
    if cursor == "bare-keys":
        if include_value:
            pytest.skip("bare keys carry no values")
        entries = [key for key, _ in FAST_ENTRIES]
    else:
        entries = cursor(FAST_ENTRIES)
    scan = kv.ldb_range_iter(CursorStore(iter(entries)), b"kb", b"kf", False, False, include_key, include_value,
                             False)
    got = drain(scan)
    assert got == rows
    assert state(scan) == (got[-1], False, True)
    flat = [item for entry in entries for item in (entry if isinstance(entry, tuple) else (entry,))]
    assert all(any(item is obj for obj in flat) for row in got for item in row)
