"""The store cursor as both scans use it: next-with-default, entries, hostile cursors."""
import collections
import sys
import weakref

import pytest

import lib_zad.kv_iter as kv
from conftest import CursorStore, NoTruth, ScriptedCursor, drain, kv_frames, state

SCANS = {
    # Neither bounds nor prefix drop anything here: only the cursor and its entries matter.
    "range": lambda db, include_key, include_value: kv.ldb_range_iter(
        db, None, None, True, True, include_key, include_value, False),
    "prefix": lambda db, include_key, include_value: kv.ldb_prefix_iterator(db, b"", include_key, include_value, False),
}
BARE_KEY = ("store cursor entry is a bare key of type '{}', but values were asked for: "
            "entries must be (key, value) pairs when include_value is true")


@pytest.fixture(params=sorted(SCANS))
def open_scan(request):
    """Makes a scan of each kind over a given cursor."""

    def make(cursor, include_key=True, include_value=True, handle=CursorStore):
        return SCANS[request.param](handle(cursor), include_key, include_value)

    return make


def has_next_frame(scan):
    return "lib_zad.kv_iter.%s.has_next" % type(scan).__name__


class HandOver:
    """A handle that hands its cursor to the scan and keeps no reference to it."""

    def __init__(self, cursor):
        self.cursors = [cursor]

    def RangeIter(self, **kwargs):
        return self.cursors.pop()


class Iterable:
    """Iterable but not an iterator: the scan never calls iter()."""

    def __iter__(self):
        return iter([(b"a", b"1")])


class Pretender:
    """__next__ on the instance does not make an iterator."""

    def __init__(self):
        self.__next__ = lambda: (b"a", b"1")


class Exhausted(StopIteration):
    pass


class Subscriptable:
    """An entry that is read only through subscription; records the indexes asked for."""

    def __init__(self, *items):
        self.items = items
        self.asked = []

    def __getitem__(self, index):
        self.asked.append(index)
        return self.items[index]


class MappedTuple(tuple):
    """A tuple subclass whose own subscription is what the scan must use."""

    def __getitem__(self, index):
        return b"<%d>" % index


class EqualsNone(Subscriptable):
    """An entry whose equality with None answers `answer`."""

    __hash__ = None

    def __init__(self, answer, *items):
        super().__init__(*items)
        self.answer = answer
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return self.answer


class HasBytes:
    def __bytes__(self):
        return b"via __bytes__"


class BytesKey(bytes):
    pass


class OddArray(bytearray):
    """A bytearray whose own conversion the host's bytes() prefers to its buffer."""

    def __bytes__(self):
        return b"odd"


# --- next-with-default ----------------------------------------------------------------


@pytest.mark.parametrize(
    "cursor, type_name",
    [
        ([], "list"),
        ((), "tuple"),
        (b"ab", "bytes"),
        (object(), "object"),
        (collections.deque(), "collections.deque"),
        (Iterable(), "Iterable"),
        (Pretender(), "Pretender"),
    ],
)
def test_cursor_that_is_not_an_iterator(open_scan, cursor, type_name):
    scan = open_scan(cursor)
    assert scan.db_it is cursor  # stored as returned, never asked for an iterator
    for operation in (scan.has_next, scan.get_next):
        with pytest.raises(TypeError) as excinfo:
            operation()
        assert str(excinfo.value) == "%s object is not an iterator" % type_name
    assert kv_frames(excinfo.value) == [has_next_frame(scan).replace("has_next", "get_next"), has_next_frame(scan)]
    assert state(scan) == ([], False, False)


# Made anew for each run: an instance raised again keeps a traceback that grows at every raise.
@pytest.mark.parametrize(
    "make_end", [StopIteration, lambda: StopIteration("value"), Exhausted], ids=["bare", "value", "subclass"]
)
def test_stop_iteration_and_its_subclasses_end_the_scan(open_scan, make_end):
    cursor = ScriptedCursor([(b"a", b"1"), make_end(), (b"b", b"2")])
    scan = open_scan(cursor)
    assert drain(scan) == [[b"a", b"1"]]
    assert state(scan) == ([b"a", b"1"], False, True)
    assert cursor.advanced == 2 and cursor.entries == [(b"b", b"2")]


def test_generator_cursor(open_scan):
    def entries():
        yield b"a", b"1"
        return "returned value"

    assert drain(open_scan(entries())) == [[b"a", b"1"]]


@pytest.mark.parametrize("error_type", [ValueError, KeyboardInterrupt, GeneratorExit, StopAsyncIteration])
def test_other_cursor_exceptions_pass_and_the_scan_stays_open(open_scan, error_type):
    error = error_type("cursor broke")
    cursor = ScriptedCursor([(b"a", b"1"), error, (b"b", b"2")])
    scan = open_scan(cursor)
    assert scan.get_next() == [b"a", b"1"]
    with pytest.raises(error_type) as excinfo:
        scan.has_next()
    assert excinfo.value is error
    assert kv_frames(excinfo.value) == [has_next_frame(scan)]
    assert state(scan) == ([b"a", b"1"], False, False)
    assert scan.get_next() == [b"b", b"2"]
    assert cursor.advanced == 3


def test_entries_dropped_before_a_cursor_error_are_not_offered_again():
    error = ValueError("cursor broke")
    cursor = ScriptedCursor([(b"s", b"1"), error, (b"t", b"2")])
    scan = kv.ldb_range_iter(CursorStore(cursor), b"s", None, False, True, True, True, False)
    with pytest.raises(ValueError) as excinfo:
        scan.get_next()
    assert excinfo.value is error
    assert state(scan) == ([], False, False)
    assert drain(scan) == [[b"t", b"2"]]


# --- entries --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "entry, include_value, row",
    [
        ((b"k", b"v"), True, [b"k", b"v"]),
        ([b"k", b"v"], True, [b"k", b"v"]),
        ((b"k", b"v", b"extra"), True, [b"k", b"v"]),
        ((b"k",), False, [b"k"]),  # the value is not read, so it need not exist
        ([b"k", "not read"], False, [b"k"]),
        ({0: b"k", 1: b"v"}, True, [b"k", b"v"]),
        (MappedTuple((b"k", b"v")), True, [b"<0>", b"<1>"]),
    ],
)
def test_entries_are_indexed_by_position(open_scan, entry, include_value, row):
    scan = open_scan(ScriptedCursor([entry]), include_value=include_value)
    assert scan.get_next() == row


@pytest.mark.parametrize("include_value, asked", [(True, [0, 1]), (False, [0])])
def test_other_entries_are_read_by_subscription(open_scan, include_value, asked):
    entry = Subscriptable(b"k", b"v")
    scan = open_scan(ScriptedCursor([entry]), include_value=include_value)
    assert scan.get_next() == [b"k", b"v"][: len(asked)]
    assert entry.asked == asked and all(type(index) is int for index in entry.asked)


@pytest.mark.parametrize(
    "entry, include_value, message",
    [
        ((b"k",), True, "tuple index out of range"),
        ([b"k"], True, "list index out of range"),
        ((), False, "tuple index out of range"),
        ([], False, "list index out of range"),
        (Subscriptable, True, "tuple index out of range"),  # made in the test: it records
    ],
)
def test_too_short_entry_raises_the_host_index_error(open_scan, entry, include_value, message):
    if entry is Subscriptable:
        entry = Subscriptable(b"k")
    cursor = ScriptedCursor([entry, (b"b", b"2")])
    scan = open_scan(cursor, include_value=include_value)
    with pytest.raises(IndexError) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == message
    assert kv_frames(excinfo.value) == [has_next_frame(scan)]
    assert state(scan) == ([], False, False)
    assert scan.get_next() == ([b"b", b"2"] if include_value else [b"b"])


def test_entry_subscription_error_passes_unchanged(open_scan):
    error = KeyError(0)

    class Broken:
        def __getitem__(self, index):
            raise error

    scan = open_scan(ScriptedCursor([Broken()]))
    with pytest.raises(KeyError) as excinfo:
        scan.has_next()
    assert excinfo.value is error and state(scan) == ([], False, False)


@pytest.mark.parametrize("answer", [None, True, 1], ids=["None-itself", "True", "truthy"])
def test_entry_equal_to_none_ends_the_scan_like_the_cursor_end(open_scan, answer):
    entry = None if answer is None else EqualsNone(answer)
    cursor = ScriptedCursor([(b"a", b"1"), entry, (b"b", b"2")])
    scan = open_scan(cursor)
    assert drain(scan) == [[b"a", b"1"]]
    assert state(scan) == ([b"a", b"1"], False, True)
    assert scan.get_next() is None
    assert cursor.advanced == 2 and cursor.entries == [(b"b", b"2")]
    if entry is not None:
        assert entry.compared == [None]  # the entry is the left operand


class NoneLikeTuple(tuple):
    __hash__ = tuple.__hash__

    def __eq__(self, other):
        return other is None


class NoneLikeKey(bytes):
    __hash__ = bytes.__hash__

    def __eq__(self, other):
        return other is None


@pytest.mark.parametrize("entry", [NoneLikeTuple((b"k", b"v")), NoneLikeKey(b"k")], ids=["tuple", "bare-key"])
def test_subclass_entry_equal_to_none_ends_the_scan(open_scan, entry):
    cursor = ScriptedCursor([entry, (b"b", b"2")])
    scan = open_scan(cursor, include_value=False)
    assert scan.has_next() is False
    assert state(scan) == ([], False, True) and cursor.entries == [(b"b", b"2")]


@pytest.mark.parametrize("answer", [False, 0, NotImplemented], ids=["False", "zero", "NotImplemented"])
def test_entry_not_equal_to_none_is_read(open_scan, answer):
    entry = EqualsNone(answer, b"k", b"v")
    scan = open_scan(ScriptedCursor([entry]))
    assert drain(scan) == [[b"k", b"v"]]
    assert entry.compared == [None] and entry.asked == [0, 1]


def test_entry_whose_equality_raises(open_scan):
    error = ZeroDivisionError("no equality")

    class Hostile:
        __hash__ = None

        def __eq__(self, other):
            raise error

    cursor = ScriptedCursor([Hostile(), (b"b", b"2")])
    scan = open_scan(cursor)
    with pytest.raises(ZeroDivisionError) as excinfo:
        scan.has_next()
    assert excinfo.value is error
    assert kv_frames(excinfo.value) == [has_next_frame(scan)]
    assert state(scan) == ([], False, False)
    assert drain(scan) == [[b"b", b"2"]]


def test_entry_whose_equality_result_refuses_a_truth_test(open_scan):
    result = NoTruth()
    entry = EqualsNone(result, b"k", b"v")
    scan = open_scan(ScriptedCursor([entry]))
    with pytest.raises(RuntimeError) as excinfo:
        scan.has_next()
    assert excinfo.value is result.error and state(scan) == ([], False, False)


@pytest.mark.parametrize(
    "entry, include_value, error, message",
    [
        (("k", b"v"), False, TypeError, "string argument without an encoding"),
        ((b"k", "v"), True, TypeError, "string argument without an encoding"),
        ((None, "v"), True, TypeError, "cannot convert 'NoneType' object to bytes"),  # the key first
        ((b"k", 1.5), True, TypeError, "cannot convert 'float' object to bytes"),
        ((-1, b"v"), False, ValueError, "negative count"),
        ("ab", False, TypeError, "string argument without an encoding"),  # text is no bare key
    ],
)
def test_key_or_value_refused_by_bytes(open_scan, entry, include_value, error, message):
    cursor = ScriptedCursor([entry, (b"b", b"2")])
    scan = open_scan(cursor, include_value=include_value)
    with pytest.raises(error) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == message
    assert kv_frames(excinfo.value) == [has_next_frame(scan)]
    assert state(scan) == ([], False, False)
    assert scan.get_next() == ([b"b", b"2"] if include_value else [b"b"])


@pytest.mark.parametrize(
    "raw, converted",
    [
        (bytearray(b"ba"), b"ba"),
        (memoryview(b"mv"), b"mv"),
        ([104, 105], b"hi"),
        (3, b"\x00\x00\x00"),
        (HasBytes(), b"via __bytes__"),
        (BytesKey(b"sub"), b"sub"),
        (OddArray(b"array"), b"odd"),
    ],
    ids=["bytearray", "memoryview", "list", "int", "__bytes__", "bytes-subclass", "bytearray-subclass"],
)
def test_key_and_value_go_through_bytes(open_scan, raw, converted):
    row = open_scan(ScriptedCursor([(raw, raw)])).get_next()
    assert row == [converted, converted]
    assert type(row[0]) is bytes and type(row[1]) is bytes


def test_key_is_what_the_bytes_constructor_returns(open_scan):
    made = BytesKey(b"k")

    class Converts:
        def __bytes__(self):
            return made

    row = open_scan(ScriptedCursor([(Converts(), b"v")])).get_next()
    assert row[0] is made


def test_exact_bytes_are_not_copied(open_scan):
    key, value = bytes(bytearray(b"key")), bytes(bytearray(b"value"))
    row = open_scan(ScriptedCursor([(key, value)])).get_next()
    assert row[0] is key and row[1] is value


@pytest.mark.parametrize("include_key, row", [(True, [b"key"]), (False, [])])
@pytest.mark.parametrize("entry", [b"key", bytearray(b"key"), BytesKey(b"key")], ids=["bytes", "bytearray", "subclass"])
def test_bare_key_entries_without_values(open_scan, entry, include_key, row):
    scan = open_scan(ScriptedCursor([entry]), include_key=include_key, include_value=False)
    got = scan.get_next()
    assert got == row and all(type(item) is bytes for item in got)
    if include_key and type(entry) is bytes:
        assert got[0] is entry


def test_bare_key_goes_through_bytes(open_scan):
    assert drain(open_scan(ScriptedCursor([OddArray(b"array")]), include_value=False)) == [[b"odd"]]


def test_empty_bare_key(open_scan):
    assert drain(open_scan(ScriptedCursor([b""]), include_value=False)) == [[b""]]


@pytest.mark.parametrize(
    "entry", [b"key", bytearray(b"key"), BytesKey(b"key"), OddArray(b"key")],
    ids=["bytes", "bytearray", "bytes-subclass", "bytearray-subclass"])
def test_bare_key_entries_when_values_are_asked_for(open_scan, entry):
    cursor = ScriptedCursor([entry, (b"b", b"2")])
    scan = open_scan(cursor)
    with pytest.raises(TypeError) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == BARE_KEY.format(type(entry).__name__)
    assert kv_frames(excinfo.value) == [has_next_frame(scan)]
    assert state(scan) == ([], False, False)
    assert scan.get_next() == [b"b", b"2"]


# --- hostile cursors ------------------------------------------------------------------


@pytest.mark.parametrize(
    "reenter, inner",
    [("has_next", (True, [b"b", b"2"], True)), ("get_next", ([b"b", b"2"], [b"b", b"2"], False))],
)
def test_cursor_reentering_the_scan(open_scan, reenter, inner):
    seen = []

    def reentering(cursor):
        seen.append((getattr(scan, reenter)(), list(scan.cur_kv), scan.val_set))
        return b"a", b"1"

    scan = open_scan(ScriptedCursor([reentering, (b"b", b"2"), (b"c", b"3")]))
    assert scan.has_next() is True
    assert seen == [inner]
    # The outer call goes on with its own entry and replaces the inner row.
    assert state(scan) == ([b"a", b"1"], True, False)
    assert drain(scan) == [[b"a", b"1"], [b"c", b"3"]]


def test_cursor_reentering_at_its_end(open_scan):
    seen = []

    def reentering(cursor):
        seen.append(scan.has_next())
        return b"a", b"1"

    scan = open_scan(ScriptedCursor([reentering]))
    assert scan.has_next() is True
    assert seen == [False]
    # The inner call finished the scan, the outer one then made its row: Finished wins.
    assert state(scan) == ([b"a", b"1"], True, True)
    assert scan.has_next() is False and scan.get_next() is None


def test_cursor_reentering_without_end(open_scan):
    class Recursing:
        def __next__(self):
            scan.has_next()
            return b"a", b"1"

    scan = open_scan(Recursing())
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        with pytest.raises(RecursionError) as excinfo:
            scan.has_next()
    finally:
        sys.setrecursionlimit(limit)
    assert str(excinfo.value) == "maximum recursion depth exceeded"
    assert state(scan) == ([], False, False)


def _delete(*names):
    def act(scan):
        for name in names:
            delattr(scan, name)

    return act


def _assign(**values):
    def act(scan):
        for name, value in values.items():
            setattr(scan, name, value)

    return act


@pytest.mark.parametrize(
    "act, first, after",
    [
        # include_value was tested before the fetch and holds for this call; include_key
        # is read after the fetch.
        (_assign(include_value=False), [b"a", b"1"], [[b"a", b"1"], [b"b"]]),
        (_assign(include_key=False), [b"1"], [[b"1"], [b"2"]]),
        (lambda scan: setattr(scan, "db_it", iter([(b"x", b"9")])), [b"a", b"1"], [[b"a", b"1"], [b"x", b"9"]]),
        (_assign(iter_finish=True), [b"a", b"1"], [None, None]),
        (_delete("cur_kv", "val_set"), [b"a", b"1"], [[b"a", b"1"], [b"b", b"2"]]),
        (_delete("include_key"), AttributeError("include_key"), [[b"b", b"2"], None]),
        (_delete("db_it"), [b"a", b"1"], [[b"a", b"1"], AttributeError("db_it")]),
        (_delete("iter_finish"), [b"a", b"1"], [AttributeError("iter_finish")]),
        (lambda scan: setattr(scan, "__dict__", dict(vars(scan), include_key=False)), [b"1"], [[b"1"], [b"2"]]),
        (lambda scan: setattr(scan, "__dict__", {k: v for k, v in vars(scan).items() if k != "include_key"}),
         AttributeError("include_key"), [[b"b", b"2"], None]),
    ],
    ids=["include_value", "include_key", "db_it", "iter_finish", "del-row-state", "del-include_key", "del-db_it",
         "del-iter_finish", "new-dict", "new-dict-without-include_key"],
)
def test_cursor_changing_the_scan_mid_fetch(open_scan, act, first, after):
    def hostile(cursor):
        act(scan)
        return b"a", b"1"

    scan = open_scan(ScriptedCursor([hostile, (b"b", b"2")]))
    missing = "'%s' object has no attribute '%s'"
    if isinstance(first, AttributeError):
        with pytest.raises(AttributeError) as excinfo:
            scan.has_next()
        assert str(excinfo.value) == missing % (type(scan).__name__, first.args[0])
        assert state(scan) == ([], False, False)
        setattr(scan, first.args[0], True)
    else:
        assert scan.has_next() is True
        assert scan.cur_kv == first and scan.val_set is True
    for expected in after:
        if isinstance(expected, AttributeError):
            with pytest.raises(AttributeError) as excinfo:
                scan.get_next()
            assert str(excinfo.value) == missing % (type(scan).__name__, expected.args[0])
            break
        assert scan.get_next() == expected


def test_cursor_rebinding_the_range_bounds_mid_fetch():
    def hostile(cursor):
        scan.start, scan.include_start = b"a", False
        return b"a", b"1"

    cursor = ScriptedCursor([hostile, (b"b", b"2")])
    scan = kv.ldb_range_iter(CursorStore(cursor), None, None, True, True, True, True, False)
    assert drain(scan) == [[b"b", b"2"]]


def test_cursor_rebinding_the_prefix_mid_fetch():
    def hostile(cursor):
        scan.start = b"b"
        return b"a", b"1"

    cursor = ScriptedCursor([hostile, (b"b", b"2")])
    scan = kv.ldb_prefix_iterator(CursorStore(cursor), b"a", True, True, False)
    assert drain(scan) == [[b"b", b"2"]]


@pytest.mark.parametrize("operation, answer", [("has_next", True), ("get_next", [b"a", b"1"])])
def test_cursor_dropping_the_last_reference_to_the_scan(open_scan, operation, answer):
    holder = []

    def dropping(cursor):
        holder.clear()
        return b"a", b"1"

    cursor = ScriptedCursor([dropping, (b"b", b"2")])
    holder.append(open_scan(cursor))
    alive = weakref.ref(holder[0])
    assert getattr(holder[0], operation)() == answer
    assert alive() is None
    assert cursor.entries == [(b"b", b"2")]


@pytest.mark.parametrize("operation, answer", [("has_next", True), ("get_next", [b"a", b"1"])])
@pytest.mark.parametrize("prefix", [None, b"a"])
def test_cursor_dropping_the_facade_scan(operation, answer, prefix):
    def dropping(cursor):
        del facade.base_it
        return b"a", b"1"

    facade = kv.ldb_iterator(CursorStore(ScriptedCursor([dropping, (b"b", b"2")])), prefix=prefix)
    alive = weakref.ref(facade.base_it)
    assert getattr(facade, operation)() == answer
    assert alive() is None and vars(facade) == {}
    with pytest.raises(AttributeError) as excinfo:
        facade.has_next()
    assert str(excinfo.value) == "'ldb_iterator' object has no attribute 'base_it'"


def test_cursor_dropping_the_last_reference_to_itself(open_scan):
    def dropping(cursor):
        scan.db_it = None
        return b"a", b"1"

    cursor = ScriptedCursor([dropping, (b"b", b"2")])
    alive = weakref.ref(cursor)
    scan = open_scan(cursor, handle=HandOver)
    del cursor
    assert scan.has_next() is True
    assert alive() is None
    assert scan.get_next() == [b"a", b"1"]
    with pytest.raises(TypeError) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == "NoneType object is not an iterator"
