"""Argument binding of every public callable: by position or keyword, the four TypeErrors,
which of them wins, and that a refused call runs nothing of the callable."""
import sys
import types

import pytest

import lib_zad.kv_iter as kv
from conftest import drain

# 3.9+ refuses a non-string key in a ** mapping itself, before the callee runs, with its
# own message; 3.8 hands the key on and the callable reports it.
HOST_CHECKS_KEYWORD_KEYS = sys.version_info >= (3, 9)


def non_string_key(message_on_38):
    return "keywords must be strings" if HOST_CHECKS_KEYWORD_KEYS else message_on_38


# ---------------------------------------------------------------- objects that notice use


def _note(obj, *what):
    object.__getattribute__(obj, "_journal").append((object.__getattribute__(obj, "_name"),) + what)


class Probe:
    """An argument that journals every attribute access and every protocol use."""

    def __init__(self, journal, name):
        object.__setattr__(self, "_journal", journal)
        object.__setattr__(self, "_name", name)

    def __getattribute__(self, attr):
        _note(self, "get", attr)
        return object.__getattribute__(self, attr)

    def __setattr__(self, attr, value):
        _note(self, "set", attr)

    def __delattr__(self, attr):
        _note(self, "del", attr)

    def __eq__(self, other):
        _note(self, "==")
        return NotImplemented

    def __ne__(self, other):
        _note(self, "!=")
        return NotImplemented

    __hash__ = object.__hash__

    def __bool__(self):
        _note(self, "bool")
        return True

    def __len__(self):
        _note(self, "len")
        return 0

    def __index__(self):
        _note(self, "index")
        return 0

    def __bytes__(self):
        _note(self, "bytes")
        return b""

    def __getitem__(self, item):
        _note(self, "getitem")
        raise IndexError(item)

    def __iter__(self):
        _note(self, "iter")
        return iter(())

    def __call__(self, *args, **kwargs):
        _note(self, "call")


def _journalled_subclass(cls):
    """A subclass whose instances journal attribute access into `Journalled.journal`."""

    class Journalled(cls):
        journal = []

        def __getattribute__(self, attr):
            type(self).journal.append(("self", "get", attr))
            return super().__getattribute__(attr)

        def __setattr__(self, attr, value):
            type(self).journal.append(("self", "set", attr))
            super().__setattr__(attr, value)

        def __delattr__(self, attr):
            type(self).journal.append(("self", "del", attr))
            super().__delattr__(attr)

    return Journalled


CLASSES = {name: getattr(kv, name) for name in ("ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator")}
JOURNALLED = {name: _journalled_subclass(cls) for name, cls in CLASSES.items()}


# ---------------------------------------------------------------- ways of calling
#
# "module":   select_prefix_closure(*args, **kw)
# "class":    ldb_x(*args, **kw)                     the new instance is self
# "instance": instance.method(*args, **kw)           the bound method passes the instance
# "function": ldb_x.method(self, *args, **kw)        self passed explicitly by position
# "unbound":  ldb_x.method(*args, **kw)              no self by position at all
#
# In every way but "unbound" the positional count the messages print is len(args) + 1
# for a class's function, len(args) for select_prefix_closure.


def ways_of_calling(callable_name):
    if callable_name == "select_prefix_closure":
        return ["module"]
    if callable_name.endswith(".__init__"):
        return ["class", "instance", "function"]
    return ["instance", "function"]


def call(callable_name, way, positional, keys, journal):
    """Calls the callable the given way with `positional` probes after self and one probe
    per key, in the order given; returns what it returned."""
    args = [Probe(journal, "arg%d" % i) for i in range(positional)]
    kwargs = {key: Probe(journal, "kw %r" % (key,)) for key in keys}
    if way == "module":
        return kv.select_prefix_closure(*args, **kwargs)
    class_name, method = callable_name.split(".")
    if way == "class":
        cls = JOURNALLED[class_name]
        cls.journal = journal
        return cls(*args, **kwargs)
    if way == "instance":
        cls = JOURNALLED[class_name]
        instance = cls.__new__(cls)
        bound = getattr(instance, method)
        cls.journal = journal  # from here on the instance reports what the callee does to it
        return bound(*args, **kwargs)
    function = getattr(CLASSES[class_name], method)
    if way == "function":
        return function(Probe(journal, "self"), *args, **kwargs)
    assert way == "unbound"
    return function(*args, **kwargs)


RANGE_INIT = "ldb_range_iter.__init__"
PREFIX_INIT = "ldb_prefix_iterator.__init__"
FACADE_INIT = "ldb_iterator.__init__"
NEXT_METHODS = [
    cls + "." + method
    for cls in ("ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator")
    for method in ("has_next", "get_next")
]
RANGE_KEYWORDS = ["db_ref", "start", "stop", "include_start", "include_stop", "include_key", "include_value", "reverse"]


class Twin(str):
    """A key equal to a parameter's name that a ** mapping keeps apart from the name itself
    (another hash), so the callee is given that parameter twice."""

    def __hash__(self):
        return hash(str(self)) ^ 1

    def __repr__(self):
        return "Twin(%s)" % str.__repr__(self)


# (callable, positional arguments after self, keyword keys in the caller's order, message).
# Every row runs in each way of calling that the callable has.
ROWS = [
    # too many positional arguments: reported first, whatever the keywords
    (RANGE_INIT, 9, [], "__init__() takes exactly 9 positional arguments (10 given)"),
    (RANGE_INIT, 9, ["bogus"], "__init__() takes exactly 9 positional arguments (10 given)"),
    (PREFIX_INIT, 6, ["prefix"], "__init__() takes exactly 6 positional arguments (7 given)"),
    (FACADE_INIT, 10, [], "__init__() takes at most 10 positional arguments (11 given)"),
    (FACADE_INIT, 10, ["db_ref", "bogus"], "__init__() takes at most 10 positional arguments (11 given)"),
    (FACADE_INIT, 10, [1], non_string_key("__init__() takes at most 10 positional arguments (11 given)")),
    (FACADE_INIT, 11, [], "__init__() takes at most 10 positional arguments (12 given)"),
    ("select_prefix_closure", 2, [], "select_prefix_closure() takes exactly 1 positional argument (2 given)"),
    ("select_prefix_closure", 2, ["prefix"], "select_prefix_closure() takes exactly 1 positional argument (2 given)"),
]
for _name in NEXT_METHODS:
    _plain = _name.split(".")[1]
    ROWS += [
        (_name, 1, [], "%s() takes exactly 1 positional argument (2 given)" % _plain),
        (_name, 1, ["self"], "%s() takes exactly 1 positional argument (2 given)" % _plain),
        (_name, 0, ["self"], "%s() got multiple values for keyword argument 'self'" % _plain),
        (_name, 0, ["x"], "%s() got an unexpected keyword argument 'x'" % _plain),
        (_name, 0, [(1, 2)], non_string_key("%s() keywords must be strings" % _plain)),
        (_name, 0, ["self", Twin("self")], "%s() got multiple values for keyword argument 'self'" % _plain),
    ]
ROWS += [
    # a required parameter missing: the first in parameter order, counting those before it
    (RANGE_INIT, 0, [], "__init__() takes exactly 9 positional arguments (1 given)"),
    (RANGE_INIT, 4, [], "__init__() takes exactly 9 positional arguments (5 given)"),
    (RANGE_INIT, 0, RANGE_KEYWORDS[:-1], "__init__() takes exactly 9 positional arguments (8 given)"),
    (RANGE_INIT, 3, RANGE_KEYWORDS[3:-1], "__init__() takes exactly 9 positional arguments (8 given)"),
    (RANGE_INIT, 0, RANGE_KEYWORDS[5:] + RANGE_KEYWORDS[:2], "__init__() takes exactly 9 positional arguments (3 given)"),
    # a misspelt keyword causes the gap, but the gap is what is reported
    (RANGE_INIT, 0, ["db_ref", "start", "stpo"] + RANGE_KEYWORDS[3:], "__init__() takes exactly 9 positional arguments (3 given)"),
    (RANGE_INIT, 0, ["stpo"] + RANGE_KEYWORDS, "__init__() got an unexpected keyword argument 'stpo'"),
    (RANGE_INIT, 8, ["bogus", "reverse"], "__init__() got an unexpected keyword argument 'bogus'"),
    (RANGE_INIT, 8, ["reverse", "bogus"], "__init__() got multiple values for keyword argument 'reverse'"),
    (RANGE_INIT, 1, RANGE_KEYWORDS[1:] + ["db_ref"], "__init__() got multiple values for keyword argument 'db_ref'"),
    (RANGE_INIT, 0, RANGE_KEYWORDS + ["self"], "__init__() got multiple values for keyword argument 'self'"),
    (RANGE_INIT, 0, RANGE_KEYWORDS + ["prefix"], "__init__() got an unexpected keyword argument 'prefix'"),
    (PREFIX_INIT, 0, [], "__init__() takes exactly 6 positional arguments (1 given)"),
    (PREFIX_INIT, 1, ["prefx", "include_key", "include_value", "reverse"], "__init__() takes exactly 6 positional arguments (2 given)"),
    (PREFIX_INIT, 2, ["include_value", "reverse"], "__init__() takes exactly 6 positional arguments (3 given)"),
    (PREFIX_INIT, 5, ["db_ref"], "__init__() got multiple values for keyword argument 'db_ref'"),
    (PREFIX_INIT, 5, ["include_start"], "__init__() got an unexpected keyword argument 'include_start'"),
    (FACADE_INIT, 0, [], "__init__() takes at least 2 positional arguments (1 given)"),
    (FACADE_INIT, 0, ["db_rf"], "__init__() takes at least 2 positional arguments (1 given)"),
    (FACADE_INIT, 0, ["start", "stop", "prefix", "reverse"], "__init__() takes at least 2 positional arguments (1 given)"),
    (FACADE_INIT, 0, [1], non_string_key("__init__() takes at least 2 positional arguments (1 given)")),
    (FACADE_INIT, 2, ["start"], "__init__() got multiple values for keyword argument 'start'"),
    (FACADE_INIT, 1, ["db_ref"], "__init__() got multiple values for keyword argument 'db_ref'"),
    (FACADE_INIT, 0, ["db_ref", "self"], "__init__() got multiple values for keyword argument 'self'"),
    (FACADE_INIT, 9, ["reverse"], "__init__() got multiple values for keyword argument 'reverse'"),
    (FACADE_INIT, 1, ["bogus"], "__init__() got an unexpected keyword argument 'bogus'"),
    (FACADE_INIT, 1, ["ключ"], "__init__() got an unexpected keyword argument 'ключ'"),
    (FACADE_INIT, 1, ["Start"], "__init__() got an unexpected keyword argument 'Start'"),
    (FACADE_INIT, 1, ["first", "second"], "__init__() got an unexpected keyword argument 'first'"),
    (FACADE_INIT, 1, ["second", "first"], "__init__() got an unexpected keyword argument 'second'"),
    (FACADE_INIT, 1, ["reverse", "prefix", "bogus", "start"], "__init__() got an unexpected keyword argument 'bogus'"),
    (FACADE_INIT, 2, ["bogus", "start"], "__init__() got an unexpected keyword argument 'bogus'"),
    (FACADE_INIT, 2, ["start", "bogus"], "__init__() got multiple values for keyword argument 'start'"),
    (FACADE_INIT, 0, ["bogus", "db_ref"], "__init__() got an unexpected keyword argument 'bogus'"),
    (FACADE_INIT, 1, [1], non_string_key("__init__() keywords must be strings")),
    (FACADE_INIT, 1, ["include_key", 1, "bogus"], non_string_key("__init__() keywords must be strings")),
    (FACADE_INIT, 1, ["bogus", 1], non_string_key("__init__() got an unexpected keyword argument 'bogus'")),
    (FACADE_INIT, 2, ["start", 1], non_string_key("__init__() got multiple values for keyword argument 'start'")),
    ("select_prefix_closure", 0, [], "select_prefix_closure() takes exactly 1 positional argument (0 given)"),
    ("select_prefix_closure", 0, ["prefx"], "select_prefix_closure() takes exactly 1 positional argument (0 given)"),
    ("select_prefix_closure", 0, [b"prefix"], non_string_key("select_prefix_closure() takes exactly 1 positional argument (0 given)")),
    ("select_prefix_closure", 1, [b"prefix"], non_string_key("select_prefix_closure() keywords must be strings")),
    ("select_prefix_closure", 1, ["prefix"], "select_prefix_closure() got multiple values for keyword argument 'prefix'"),
    ("select_prefix_closure", 1, ["prefixx"], "select_prefix_closure() got an unexpected keyword argument 'prefixx'"),
    ("select_prefix_closure", 0, ["prefix", "bogus"], "select_prefix_closure() got an unexpected keyword argument 'bogus'"),
    # one parameter named by two keys: the second is refused, like a parameter bound twice
    ("select_prefix_closure", 0, ["prefix", Twin("prefix")], "select_prefix_closure() got multiple values for keyword argument 'prefix'"),
    (RANGE_INIT, 0, RANGE_KEYWORDS + [Twin("reverse")], "__init__() got multiple values for keyword argument 'reverse'"),
    (RANGE_INIT, 0, [Twin("db_ref")] + RANGE_KEYWORDS, "__init__() got multiple values for keyword argument 'db_ref'"),
    (FACADE_INIT, 1, ["start", Twin("start"), "bogus"], "__init__() got multiple values for keyword argument 'start'"),
    (FACADE_INIT, 1, ["start", "bogus", Twin("start")], "__init__() got an unexpected keyword argument 'bogus'"),
]

# (callable, positional arguments, keyword keys, message), called through the class with
# no self by position: self is then an ordinary parameter, missing or passed as a keyword.
UNBOUND_ROWS = [
    (FACADE_INIT, 0, [], "__init__() takes at least 2 positional arguments (0 given)"),
    (FACADE_INIT, 0, ["db_ref"], "__init__() takes at least 2 positional arguments (0 given)"),
    (FACADE_INIT, 0, ["self"], "__init__() takes at least 2 positional arguments (1 given)"),
    (FACADE_INIT, 0, ["self", "db_ref", "bogus"], "__init__() got an unexpected keyword argument 'bogus'"),
    (FACADE_INIT, 11, [], "__init__() takes at most 10 positional arguments (11 given)"),
    (RANGE_INIT, 0, [], "__init__() takes exactly 9 positional arguments (0 given)"),
    (RANGE_INIT, 0, ["self"] + RANGE_KEYWORDS[:-1], "__init__() takes exactly 9 positional arguments (8 given)"),
    (PREFIX_INIT, 1, ["self", "db_ref", "prefix", "include_key", "include_value", "reverse"],
     "__init__() got multiple values for keyword argument 'self'"),
]
for _name in NEXT_METHODS:
    _plain = _name.split(".")[1]
    UNBOUND_ROWS += [
        (_name, 0, [], "%s() takes exactly 1 positional argument (0 given)" % _plain),
        (_name, 0, ["slef"], "%s() takes exactly 1 positional argument (0 given)" % _plain),
        (_name, 0, ["self", "extra"], "%s() got an unexpected keyword argument 'extra'" % _plain),
    ]

CASES = [
    pytest.param(name, way, positional, keys, message, id="%s-%s-%d-%s" % (name, way, positional, keys))
    for name, positional, keys, message in ROWS
    for way in ways_of_calling(name)
] + [
    pytest.param(name, "unbound", positional, keys, message, id="%s-unbound-%d-%s" % (name, positional, keys))
    for name, positional, keys, message in UNBOUND_ROWS
]


@pytest.mark.parametrize("callable_name, way, positional, keys, message", CASES)
def test_binding_error(callable_name, way, positional, keys, message):
    journal = []
    with pytest.raises(TypeError) as excinfo:
        call(callable_name, way, positional, keys, journal)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message
    # Refused before the body: no argument, no database handle and no self was touched.
    assert journal == []


# ---------------------------------------------------------------- bindings that succeed


def _range_arguments(store):
    # Distinct flag objects, so that a value bound to the wrong parameter shows.
    return dict(
        db_ref=store,
        start=b"ab",
        stop=b"b",
        include_start=types.SimpleNamespace(flag="include_start"),
        include_stop=0,
        include_key=types.SimpleNamespace(flag="include_key"),
        include_value=types.SimpleNamespace(flag="include_value"),
        reverse=(),
    )


def _split(arguments, positional):
    """The first `positional` arguments by position, the rest as keywords in reverse order."""
    names = list(arguments)
    args = [arguments[name] for name in names[:positional]]
    kwargs = {name: arguments[name] for name in reversed(names[positional:])}
    return args, kwargs


@pytest.mark.parametrize("positional", range(9))
def test_range_scan_binds_any_split_of_positional_and_keyword_arguments(store, positional):
    arguments = _range_arguments(store)
    args, kwargs = _split(arguments, positional)
    scan = kv.ldb_range_iter(*args, **kwargs)
    assert store.calls == [dict(key_from=b"ab", key_to=b"b", include_value=arguments["include_value"], reverse=())]
    for name in ("start", "stop", "include_start", "include_stop", "include_key", "include_value", "reverse"):
        assert getattr(scan, name) is arguments[name], name


def test_range_scan_with_all_eight_arguments_as_keywords_scans(store):
    scan = kv.ldb_range_iter(
        reverse=False,
        include_value=True,
        include_key=True,
        include_stop=False,
        include_start=True,
        stop=b"b",
        start=b"ab",
        db_ref=store,
    )
    assert store.calls == [dict(key_from=b"ab", key_to=b"b", include_value=True, reverse=False)]
    assert drain(scan) == [[b"ab", b"2"], [b"ab\xff", b"3"], [b"ac", b"4"]]


@pytest.mark.parametrize("positional", range(6))
def test_prefix_scan_binds_any_split_of_positional_and_keyword_arguments(store, positional):
    include_key = types.SimpleNamespace(flag="include_key")
    arguments = dict(db_ref=store, prefix=b"ab", include_key=include_key, include_value=0, reverse=None)
    args, kwargs = _split(arguments, positional)
    scan = kv.ldb_prefix_iterator(*args, **kwargs)
    assert store.calls == [dict(key_from=b"ab", key_to=b"ac", include_value=0, reverse=None)]
    assert (scan.start, scan.stop, scan.include_key, scan.include_value, scan.reverse) == (b"ab", b"ac", include_key, 0, None)
    assert scan.include_key is include_key
    assert drain(scan) == [[b"ab"], [b"ab\xff"]]


@pytest.mark.parametrize("positional", range(10))
def test_facade_binds_any_split_of_positional_and_keyword_arguments(store, positional):
    scan_arguments = _range_arguments(store)
    arguments = {name: scan_arguments[name] for name in ("db_ref", "start", "stop")}
    arguments["prefix"] = None
    arguments.update((name, scan_arguments[name]) for name in RANGE_KEYWORDS[3:])
    args, kwargs = _split(arguments, positional)
    facade = kv.ldb_iterator(*args, **kwargs)
    scan = facade.base_it
    assert type(scan) is kv.ldb_range_iter
    assert store.calls == [dict(key_from=b"ab", key_to=b"b", include_value=arguments["include_value"], reverse=())]
    for name in ("start", "stop", "include_start", "include_stop", "include_key", "include_value", "reverse"):
        assert getattr(scan, name) is arguments[name], name


def test_facade_with_only_the_handle_as_keyword_takes_every_default(store):
    facade = kv.ldb_iterator(db_ref=store)
    scan = facade.base_it
    assert type(scan) is kv.ldb_range_iter
    assert store.calls == [dict(key_from=None, key_to=None, include_value=True, reverse=False)]
    assert scan.start is None and scan.stop is None
    assert [scan.include_start, scan.include_stop, scan.include_key, scan.include_value, scan.reverse] == [True, False, True, True, False]
    assert all(type(flag) is bool for flag in (scan.include_start, scan.include_stop, scan.include_key, scan.include_value, scan.reverse))


def test_facade_prefix_as_keyword_after_the_handle_by_position(store):
    facade = kv.ldb_iterator(store, include_value=False, prefix=b"a")
    assert type(facade.base_it) is kv.ldb_prefix_iterator
    assert store.calls == [dict(key_from=b"a", key_to=b"b", include_value=False, reverse=False)]
    assert drain(facade) == [[b"a"], [b"ab"], [b"ab\xff"], [b"ac"]]


def test_self_as_keyword_through_the_class(store):
    holder = types.SimpleNamespace()
    result = kv.ldb_range_iter.__init__(
        reverse=False, self=holder, db_ref=store, start=b"ab", stop=b"b",
        include_start=False, include_stop=False, include_key=True, include_value=False,
    )
    assert result is None
    assert store.calls == [dict(key_from=b"ab", key_to=b"b", include_value=False, reverse=False)]
    assert kv.ldb_range_iter.has_next(self=holder) is True
    assert holder.cur_kv == [b"ab\xff"]

    answer = object()
    facade_like = types.SimpleNamespace(base_it=types.SimpleNamespace(has_next=lambda: answer, get_next=lambda: answer))
    assert kv.ldb_iterator.has_next(self=facade_like) is answer
    assert kv.ldb_iterator.get_next(self=facade_like) is answer

    facade_holder = types.SimpleNamespace()
    assert kv.ldb_iterator.__init__(db_ref=store, self=facade_holder, prefix=b"b") is None
    assert type(facade_holder.base_it) is kv.ldb_prefix_iterator
    assert store.calls[-1] == dict(key_from=b"b", key_to=b"c", include_value=True, reverse=False)


def test_prefix_closure_binds_its_argument_by_keyword():
    assert kv.select_prefix_closure(prefix=b"ab") == b"ac"
    assert kv.select_prefix_closure(b"ab") == b"ac"
