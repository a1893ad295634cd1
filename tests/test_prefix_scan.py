"""ldb_prefix_iterator: the closure as upper key, the prefix test, how the closure is found."""
import builtins

import pytest

import lib_zad.kv_iter as kv
from conftest import CursorStore, MemoryStore, NoTruth, ReleaseHook, ScriptedCursor, drain, journalled, kv_frames, state

INIT = "lib_zad.kv_iter.ldb_prefix_iterator.__init__"
CLOSURE = "lib_zad.kv_iter.select_prefix_closure"


def prefix_scan(db, prefix, include_key=True, include_value=True, reverse=False):
    return kv.ldb_prefix_iterator(db, prefix, include_key, include_value, reverse)


def keys_of(scan):
    return [row[0] for row in drain(scan)]


def keyed_store(*keys):
    return MemoryStore((key, b"v" + key) for key in keys)


def scripted(keys, prefix, **options):
    cursor = ScriptedCursor([(key,) for key in keys])
    return prefix_scan(CursorStore(cursor), prefix, include_value=False, **options), cursor


class Untouchable:
    """A database handle that records any attribute access in `touched`."""

    def __init__(self, touched):
        object.__setattr__(self, "_touched", touched)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_touched").append(name)
        return object.__getattribute__(self, name)


# --- which entries become rows ----------------------------------------------------------


@pytest.mark.parametrize("reverse", [False, True])
def test_empty_prefix_takes_every_entry(store, reverse):
    prefix = b""
    scan = prefix_scan(store, prefix, reverse=reverse)
    rows = [[k, v] for k, v in store.items]
    assert drain(scan) == (rows[::-1] if reverse else rows)
    assert store.calls == [dict(key_from=b"", key_to=None, include_value=True, reverse=reverse)]
    assert scan.start is prefix and scan.stop is None


@pytest.mark.parametrize(
    "prefix, keys",
    [
        (b"\xff", [b"\xff", b"\xff\x00", b"\xff\xff", b"\xff\xff\x01"]),
        (b"\xff\xff", [b"\xff\xff", b"\xff\xff\x01"]),
    ],
)
@pytest.mark.parametrize("reverse", [False, True])
def test_all_ff_prefix_has_no_upper_key(prefix, keys, reverse):
    db = keyed_store(b"\xfe", b"\xfe\xff", *keys)
    scan = prefix_scan(db, prefix, include_value=False, reverse=reverse)
    assert keys_of(scan) == (keys[::-1] if reverse else keys)
    assert db.calls == [dict(key_from=prefix, key_to=None, include_value=False, reverse=reverse)]
    assert scan.stop is None


def test_all_ff_prefix_test_alone_decides():
    scan, _ = scripted([b"\xfe", b"\xff\xff", b"\x00", b"\xff\xff\x00", b"\xff"], b"\xff\xff")
    assert keys_of(scan) == [b"\xff\xff", b"\xff\xff\x00"]


@pytest.mark.parametrize(
    "prefix, closure, between, matching",
    [
        (b"a\xff", b"b\x00", [b"b"], [b"a\xff", b"a\xff\x00", b"a\xff\xff"]),
        (b"\x01\xff\xff", b"\x02\x00\x00", [b"\x02", b"\x02\x00"], [b"\x01\xff\xff", b"\x01\xff\xff\x07"]),
    ],
)
@pytest.mark.parametrize("reverse", [False, True])
def test_prefix_ending_in_ff_drops_the_shorter_keys_before_its_closure(prefix, closure, between, matching,
                                                                     reverse):
    db = keyed_store(b"a", b"\x01\xff", *matching, *between, closure, closure + b"\x00", b"c")
    scan = prefix_scan(db, prefix, include_value=False, reverse=reverse)
    assert keys_of(scan) == (matching[::-1] if reverse else matching)
    assert db.calls == [dict(key_from=prefix, key_to=closure, include_value=False, reverse=reverse)]
    assert scan.stop == closure


@pytest.mark.parametrize("reverse", [False, True])
def test_closure_key_at_either_end_of_the_walk(reverse):
    db = keyed_store(b"a", b"ab", b"ab\x00", b"ab\xff", b"ac", b"ac\x00", b"b")
    scan = prefix_scan(db, b"ab", reverse=reverse)
    keys = [b"ab", b"ab\x00", b"ab\xff"]
    # The cursor yields b"ac" first (descending) or last (ascending); it is dropped either way.
    assert drain(scan) == [[k, b"v" + k] for k in (keys[::-1] if reverse else keys)]
    assert state(scan)[1:] == (False, True)
    assert db.calls == [dict(key_from=b"ab", key_to=b"ac", include_value=True, reverse=reverse)]


def test_closure_key_at_the_end_then_the_cursor_ends():
    scan, cursor = scripted([b"ab", b"ac"], b"ab")
    assert scan.get_next() == [b"ab"]
    assert scan.has_next() is False
    assert state(scan) == ([b"ab"], False, True) and cursor.advanced == 3


def test_keys_shorter_than_the_prefix_are_dropped():
    scan, _ = scripted([b"", b"a", b"ab", b"abc", b"b"], b"ab")
    assert keys_of(scan) == [b"ab", b"abc"]


def test_no_matching_entry():
    scan, cursor = scripted([b"a", b"b"], b"ab")
    assert scan.has_next() is False
    assert state(scan) == ([], False, True)
    assert scan.get_next() is None and scan.has_next() is False
    assert cursor.advanced == 3


def test_no_entry_in_the_store_range(store):
    scan = prefix_scan(store, b"x")
    assert scan.has_next() is False and scan.get_next() is None
    assert state(scan) == ([], False, True)


def test_both_flags_false_give_an_empty_row_per_matching_entry():
    scan, _ = scripted([b"ab", b"x", b"abc", b"abd"], b"ab", include_key=False)
    rows = drain(scan)
    assert rows == [[], [], []]
    assert len({id(row) for row in rows}) == 3


def test_non_matching_keys_between_matching_ones():
    scan, cursor = scripted([b"ab1", b"zz", b"ab2", b"a", b"b", b"ab3", b"q"], b"ab")
    assert keys_of(scan) == [b"ab1", b"ab2", b"ab3"]
    assert scan.iter_finish is True and cursor.advanced == 8


@pytest.mark.parametrize(
    "include_key, include_value, row",
    [(True, True, [b"abc", b"v"]), (True, False, [b"abc"]), (False, True, [b"v"]), (False, False, [])],
)
def test_row_shapes(include_key, include_value, row):
    scan = prefix_scan(CursorStore(iter([(b"abc", b"v")])), b"ab", include_key, include_value)
    assert drain(scan) == [row]


def test_value_is_converted_before_the_prefix_test():
    scan = prefix_scan(CursorStore(iter([(b"zz", "text")])), b"ab")
    with pytest.raises(TypeError) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == "string argument without an encoding"
    assert state(scan) == ([], False, False)


def test_bytearray_prefix():
    prefix = bytearray(b"ab")
    db = CursorStore(ScriptedCursor([(b"ab",), (b"abc",), (b"b",)]))
    scan = prefix_scan(db, prefix, include_value=False)
    assert keys_of(scan) == [b"ab", b"abc"]
    assert scan.start is prefix and type(scan.stop) is bytearray and scan.stop == b"ac"
    assert db.calls[0]["key_from"] is prefix and db.calls[0]["key_to"] is scan.stop


@pytest.mark.parametrize("prefix", ["", []], ids=["text", "list"])
def test_empty_prefix_that_is_not_a_byte_string_matches_nothing(prefix):
    # Its closure is None, but it differs from every key's empty head b"".
    scan, cursor = scripted([b"", b"a"], prefix)
    assert drain(scan) == [] and cursor.advanced == 3


# --- the prefix test --------------------------------------------------------------------


def test_prefix_test_is_the_prefix_inequality_with_the_key_head(monkeypatch):
    monkeypatch.setattr(kv, "select_prefix_closure", lambda prefix: None)
    compared = []

    class Prefix:
        def __len__(self):
            return 2

        def __ne__(self, other):
            compared.append(other)
            return other != b"ab"

    scan, _ = scripted([b"abc", b"a", b"xyz", b"ab"], Prefix())
    assert keys_of(scan) == [b"abc", b"ab"]
    assert compared == [b"ab", b"a", b"xy", b"ab"]


def test_prefix_test_that_raises_leaves_the_scan_open(monkeypatch):
    monkeypatch.setattr(kv, "select_prefix_closure", lambda prefix: None)
    error = ArithmeticError("cannot compare")

    class Prefix:
        def __len__(self):
            return 1

        def __ne__(self, other):
            if other == b"b":
                raise error
            return other != b"a"

    scan, cursor = scripted([b"a", b"b", b"a2"], Prefix())
    assert scan.get_next() == [b"a"]
    with pytest.raises(ArithmeticError) as excinfo:
        scan.has_next()
    assert excinfo.value is error
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_prefix_iterator.has_next"]
    assert state(scan) == ([b"a"], False, False)
    assert scan.get_next() == [b"a2"] and cursor.advanced == 3


def test_prefix_test_result_that_refuses_a_truth_test(monkeypatch):
    monkeypatch.setattr(kv, "select_prefix_closure", lambda prefix: None)
    answer = NoTruth()

    class Prefix:
        def __len__(self):
            return 1

        def __ne__(self, other):
            return answer

    scan, _ = scripted([b"a"], Prefix())
    with pytest.raises(RuntimeError) as excinfo:
        scan.has_next()
    assert excinfo.value is answer.error and state(scan) == ([], False, False)


@pytest.mark.parametrize(
    "attribute, value, rows",
    [
        (None, None, [[b"ab2", b"v"]]),
        ("start", b"x", [[b"x1", b"v"]]),
        ("stop", b"ab", [[b"ab2", b"v"]]),  # never read by the scan
        ("reverse", True, [[b"ab2", b"v"]]),
        ("include_key", False, [[b"v"]]),
    ],
)
def test_rebinding_an_attribute_between_calls(attribute, value, rows):
    entries = [(b"ab1", b"v"), (b"x1", b"v"), (b"ab2", b"v")]
    scan = prefix_scan(CursorStore(ScriptedCursor(entries)), b"ab")
    assert scan.get_next() == [b"ab1", b"v"]
    if attribute is not None:
        setattr(scan, attribute, value)
    assert drain(scan) == rows


def test_include_value_rebound_between_calls():
    scan = prefix_scan(CursorStore(ScriptedCursor([(b"ab1", b"v"), (b"ab2",)])), b"ab")
    assert scan.get_next() == [b"ab1", b"v"]
    scan.include_value = None
    assert scan.get_next() == [b"ab2"]


class SameAsAnything(bytes):
    """A bytes prefix whose own inequality says no key differs from it."""

    __hash__ = bytes.__hash__

    def __ne__(self, other):
        return False


def test_bytes_subclass_prefix_is_tested_by_its_own_inequality():
    prefix = SameAsAnything(b"ab")
    db = CursorStore(ScriptedCursor([(b"ab",), (b"zz",), (b"",)]))
    scan = prefix_scan(db, prefix, include_value=False)
    assert keys_of(scan) == [b"ab", b"zz", b""]
    assert db.calls[0]["key_from"] is prefix and type(scan.stop) is bytes and scan.stop == b"ac"


def test_code_run_by_the_release_of_a_prefix_the_scan_let_go_of_sees_and_changes_the_state():
    class Dropping(bytes):
        def __ne__(self, other):
            scan.start = b"ab"  # the scan's own reference to this prefix goes
            return bytes(self) != other

        __hash__ = bytes.__hash__

    db = CursorStore(ScriptedCursor([(b"ab1",), (b"ab2",)]))
    scan = prefix_scan(db, Dropping(b"ab"), include_value=False)
    db.calls.clear()
    scan.start.hook = ReleaseHook(lambda: setattr(scan, "__dict__", dict(scan.__dict__, include_key=False)))
    assert [scan.get_next(), scan.get_next(), scan.get_next()] == [[], [], None]


@pytest.mark.parametrize(
    "prefix, message", [(5, "object of type 'int' has no len()"), (None, "object of type 'NoneType' has no len()")]
)
def test_prefix_rebound_to_an_object_without_length(prefix, message):
    scan, cursor = scripted([b"ab", b"ab2"], b"ab")
    scan.start = prefix
    with pytest.raises(TypeError) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == message
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_prefix_iterator.has_next"]
    assert state(scan) == ([], False, False)
    scan.start = b"ab"
    assert keys_of(scan) == [b"ab2"] and cursor.advanced == 3


def test_every_step_reads_and_writes_its_attributes_in_order():
    Scan = journalled(kv.ldb_prefix_iterator)
    scan = Scan(CursorStore(ScriptedCursor([(b"a1", b"1"), (b"b", b"2"), (b"a2", b"3")])), b"a", True, True, False)
    assert Scan.journal == [("set", name) for name in ["db_it", "start", "stop", "include_key", "include_value",
                                                        "reverse", "cur_kv", "val_set", "iter_finish"]]
    # The bound methods are taken here, before the journal is cleared for each step.
    steps = [
        (scan.has_next, True,
         ["iter_finish", "val_set", "include_value", "db_it", "start", "include_key", ("set", "cur_kv"),
          ("set", "val_set")]),
        (scan.has_next, True, ["iter_finish", "val_set"]),
        (scan.get_next, [b"a1", b"1"], ["has_next", "iter_finish", "val_set", ("set", "val_set"), "cur_kv"]),
        (scan.get_next, [b"a2", b"3"],
         ["has_next", "iter_finish", "val_set", "include_value", "db_it", "start", "db_it", "start", "include_key",
          ("set", "cur_kv"), ("set", "val_set"), ("set", "val_set"), "cur_kv"]),
        (scan.has_next, False, ["iter_finish", "val_set", "include_value", "db_it", ("set", "iter_finish")]),
        (scan.has_next, False, ["iter_finish"]),
    ]
    for operation, answer, log in steps:
        Scan.journal.clear()
        assert operation() == answer
        assert Scan.journal == [entry if isinstance(entry, tuple) else ("get", entry) for entry in log]


# --- construction -----------------------------------------------------------------------


def test_range_iter_call_and_attributes():
    prefix = bytes(bytearray(b"a\xff"))
    include_key, include_value, reverse = object(), [], "yes"
    cursor = iter([])
    calls = []

    class Handle:
        def RangeIter(self, *args, **kwargs):
            calls.append((args, list(kwargs.items())))
            return cursor

    scan = kv.ldb_prefix_iterator(Handle(), prefix, include_key, include_value, reverse)
    (args, keywords), = calls
    assert args == ()
    assert [name for name, _ in keywords] == ["key_from", "key_to", "include_value", "reverse"]
    key_from, key_to, passed_value, passed_reverse = (value for _, value in keywords)
    assert key_from is prefix and key_to == b"b\x00" and type(key_to) is bytes
    assert passed_value is include_value and passed_reverse is reverse
    assert list(vars(scan)) == ["db_it", "start", "stop", "include_key", "include_value", "reverse", "cur_kv",
                                "val_set", "iter_finish"]
    assert scan.db_it is cursor and scan.start is prefix and scan.stop is key_to
    assert scan.include_key is include_key and scan.include_value is include_value and scan.reverse is reverse
    assert state(scan) == ([], False, False)
    assert not hasattr(scan, "include_start") and not hasattr(scan, "include_stop")
    assert drain(scan) == [] and len(calls) == 1


def test_closure_is_resolved_in_the_module_at_every_construction(monkeypatch):
    received = []
    upper = object()

    def recording(*args, **kwargs):
        received.append((args, kwargs))
        return upper

    prefix = b"ab"
    monkeypatch.setattr(kv, "select_prefix_closure", recording)
    db = CursorStore(iter([]))
    scan = prefix_scan(db, prefix)
    assert received == [((prefix,), {})] and received[0][0][0] is prefix
    assert scan.stop is upper and db.calls[0]["key_to"] is upper
    monkeypatch.setattr(kv, "select_prefix_closure", lambda prefix: b"other")
    assert prefix_scan(CursorStore(iter([])), prefix).stop == b"other"
    assert len(received) == 1


def test_closure_falls_back_to_builtins_then_fails_with_name_error(monkeypatch):
    monkeypatch.delattr(kv, "select_prefix_closure")
    monkeypatch.setattr(builtins, "select_prefix_closure", lambda prefix: b"from builtins", raising=False)
    assert prefix_scan(CursorStore(iter([])), b"ab").stop == b"from builtins"
    monkeypatch.delattr(builtins, "select_prefix_closure")
    touched = []
    db = Untouchable(touched)
    scan = kv.ldb_prefix_iterator.__new__(kv.ldb_prefix_iterator)
    with pytest.raises(NameError) as excinfo:
        kv.ldb_prefix_iterator.__init__(scan, db, b"ab", True, True, False)
    assert str(excinfo.value) == "name 'select_prefix_closure' is not defined"
    assert kv_frames(excinfo.value) == [INIT]
    assert touched == [] and vars(scan) == {}


def test_closure_that_raises_stops_construction(monkeypatch):
    error = LookupError("no closure")

    def failing(prefix):
        raise error

    monkeypatch.setattr(kv, "select_prefix_closure", failing)
    touched = []
    db = Untouchable(touched)
    with pytest.raises(LookupError) as excinfo:
        prefix_scan(db, b"ab")
    assert excinfo.value is error and kv_frames(excinfo.value) == [INIT]
    assert touched == []


@pytest.mark.parametrize(
    "prefix, message",
    [
        ("ab", 'can only concatenate str (not "int") to str'),
        ([97], 'can only concatenate list (not "bytes") to list'),
        (object(), "object of type 'object' has no len()"),
        (None, "object of type 'NoneType' has no len()"),
    ],
    ids=["text", "list", "object", "None"],
)
def test_hostile_prefix_fails_before_the_handle_is_touched(prefix, message):
    touched = []
    db = Untouchable(touched)
    scan = kv.ldb_prefix_iterator.__new__(kv.ldb_prefix_iterator)
    with pytest.raises(TypeError) as excinfo:
        kv.ldb_prefix_iterator.__init__(scan, db, prefix, True, True, False)
    assert str(excinfo.value) == message
    assert kv_frames(excinfo.value) == [INIT, CLOSURE]
    assert touched == [] and vars(scan) == {}


def test_handle_without_range_iter():
    touched = []
    scan = kv.ldb_prefix_iterator.__new__(kv.ldb_prefix_iterator)
    with pytest.raises(AttributeError) as excinfo:
        kv.ldb_prefix_iterator.__init__(scan, Untouchable(touched), b"ab", True, True, False)
    assert str(excinfo.value) == "'Untouchable' object has no attribute 'RangeIter'"
    assert kv_frames(excinfo.value) == [INIT] and vars(scan) == {}
    assert touched == ["RangeIter"]  # looked up once, after the closure


def test_range_iter_failure_stores_nothing():
    error = OSError("store closed")

    class Handle:
        def RangeIter(self, **kwargs):
            raise error

    scan = kv.ldb_prefix_iterator.__new__(kv.ldb_prefix_iterator)
    with pytest.raises(OSError) as excinfo:
        kv.ldb_prefix_iterator.__init__(scan, Handle(), b"ab", True, True, False)
    assert excinfo.value is error and kv_frames(excinfo.value) == [INIT] and vars(scan) == {}


# Prefix lengths around the ways the key's head is compared: bytewise below 8, two words to 16.
@pytest.mark.parametrize("size", [1, 2, 7, 8, 9, 15, 16, 17, 40])
def test_keys_whose_head_differs_from_the_prefix_in_one_byte_are_dropped(size):
    prefix = bytes(range(0x41, 0x41 + size))
    places = sorted({0, size - 1, min(7, size - 1), max(size - 8, 0)})
    near = [prefix[:i] + b"\x00" + prefix[i + 1:] + b"z" for i in places]
    keys = near + [prefix, prefix + b"z"] + near + [prefix[:-1]]
    scan = kv.ldb_prefix_iterator(CursorStore(iter(keys)), prefix, True, False, False)
    assert drain(scan) == [[prefix], [prefix + b"z"]]
