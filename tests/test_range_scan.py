"""ldb_range_iter: rows, the lookahead protocol, excluded bounds and how state is read."""
import types

import pytest

import lib_zad.kv_iter as kv
import pymodel
from conftest import CursorStore, NoTruth, ReleaseHook, ScriptedCursor, drain, journalled, kv_frames, state

STORE_ROWS = [(b"a", b"1"), (b"ab", b"2"), (b"ab\xff", b"3"), (b"ac", b"4"), (b"b", b"5"), (b"b\x00", b"6")]
ABCD = [(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")]
STATE_NAMES = ["start", "stop", "include_start", "include_stop", "include_key", "include_value", "reverse"]


def range_scan(db, start=None, stop=None, include_start=True, include_stop=True, include_key=True,
               include_value=True, reverse=False):
    return kv.ldb_range_iter(db, start, stop, include_start, include_stop, include_key, include_value, reverse)


def scripted(entries, **options):
    cursor = ScriptedCursor(entries)
    return range_scan(CursorStore(cursor), **options), cursor


class CountingFlag:
    """A flag that counts its truth tests."""

    def __init__(self, value):
        self.value = value
        self.reads = 0

    def __bool__(self):
        self.reads += 1
        return self.value


class Bound:
    """A bound that is not a byte string: equal to the key `matches`, recording every key compared."""

    __hash__ = None

    def __init__(self, matches):
        self.matches = matches
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return other == self.matches


# --- rows -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "include_key, include_value, shape",
    [
        (True, True, lambda k, v: [k, v]),
        (True, False, lambda k, v: [k]),
        (False, True, lambda k, v: [v]),
        (False, False, lambda k, v: []),
    ],
)
def test_row_shapes(store, include_key, include_value, shape):
    scan = range_scan(store, include_key=include_key, include_value=include_value)
    rows = drain(scan)
    assert rows == [shape(k, v) for k, v in STORE_ROWS]
    assert all(type(row) is list and all(type(item) is bytes for item in row) for row in rows)
    assert len({id(row) for row in rows}) == len(rows)  # a new list per row, empty ones too
    assert store.calls == [dict(key_from=None, key_to=None, include_value=include_value, reverse=False)]


def test_row_handed_out_is_cur_kv_and_never_changed_afterwards():
    scan, _ = scripted([(b"a", b"1"), (b"b", b"2")])
    first = scan.get_next()
    assert first is scan.cur_kv
    assert scan.has_next() is True
    assert scan.cur_kv is not first and scan.cur_kv == [b"b", b"2"]
    assert first == [b"a", b"1"]
    second = scan.get_next()
    assert second is scan.cur_kv
    assert scan.has_next() is False
    # Finished keeps the last row handed out, untouched.
    assert scan.cur_kv is second and second == [b"b", b"2"] and first == [b"a", b"1"]


# --- the lookahead protocol -----------------------------------------------------------


def test_constructor_leaves_the_scan_open_without_touching_the_cursor():
    scan, cursor = scripted([(b"a", b"1")])
    assert state(scan) == ([], False, False)
    assert type(scan.cur_kv) is list and scan.val_set is False and scan.iter_finish is False
    assert cursor.advanced == 0
    other, _ = scripted([])
    assert other.cur_kv is not scan.cur_kv


def test_open_has_next_accepts_then_pending_has_next_takes_nothing():
    scan, cursor = scripted([(b"a", b"1"), (b"b", b"2")])
    assert scan.has_next() is True
    assert state(scan) == ([b"a", b"1"], True, False) and cursor.advanced == 1
    pending = scan.cur_kv
    assert scan.has_next() is True
    assert scan.cur_kv is pending and scan.val_set is True and cursor.advanced == 1


def test_open_has_next_at_the_end_finishes_with_the_constructor_row():
    scan, cursor = scripted([])
    initial = scan.cur_kv
    assert scan.has_next() is False
    assert state(scan) == ([], False, True) and scan.cur_kv is initial and cursor.advanced == 1
    assert scan.get_next() is None


def test_open_get_next_hands_out_at_once_and_stays_open():
    scan, cursor = scripted([(b"a", b"1"), (b"b", b"2")])
    row = scan.get_next()
    assert row == [b"a", b"1"] and row is scan.cur_kv
    assert state(scan) == ([b"a", b"1"], False, False) and cursor.advanced == 1
    assert scan.get_next() == [b"b", b"2"]
    assert scan.get_next() is None
    assert state(scan) == ([b"b", b"2"], False, True) and cursor.advanced == 3


def test_open_get_next_at_the_end_finishes():
    scan, cursor = scripted([])
    initial = scan.cur_kv
    assert scan.get_next() is None
    assert state(scan) == ([], False, True) and scan.cur_kv is initial and cursor.advanced == 1


def test_pending_get_next_hands_out_the_pending_row_without_touching_the_cursor():
    scan, cursor = scripted([(b"a", b"1"), (b"b", b"2")])
    assert scan.has_next() is True
    pending = scan.cur_kv
    assert scan.get_next() is pending
    assert state(scan) == ([b"a", b"1"], False, False) and cursor.advanced == 1


@pytest.mark.parametrize("operation", ["has_next", "get_next"])
def test_exception_in_open_leaves_the_scan_open(operation):
    error = LookupError("cursor broke")
    scan, cursor = scripted([(b"a", b"1"), error, (b"b", b"2")])
    assert scan.get_next() == [b"a", b"1"]
    with pytest.raises(LookupError) as excinfo:
        getattr(scan, operation)()
    assert excinfo.value is error
    assert kv_frames(excinfo.value) == (
        ["lib_zad.kv_iter.ldb_range_iter.has_next"]
        if operation == "has_next"
        else ["lib_zad.kv_iter.ldb_range_iter.get_next", "lib_zad.kv_iter.ldb_range_iter.has_next"]
    )
    assert state(scan) == ([b"a", b"1"], False, False)
    assert scan.get_next() == [b"b", b"2"]
    assert cursor.advanced == 3


def test_finished_is_final_and_never_advances_the_cursor_again():
    scan, cursor = scripted([(b"a", b"1"), StopIteration(), (b"b", b"2")])
    assert drain(scan) == [[b"a", b"1"]]
    for _ in range(3):
        assert scan.has_next() is False
        assert scan.get_next() is None
    assert state(scan) == ([b"a", b"1"], False, True)
    assert cursor.advanced == 2 and cursor.entries == [(b"b", b"2")]


def test_get_next_alone_walks_the_whole_range(store):
    scan = range_scan(store)
    rows = []
    row = scan.get_next()
    while row is not None:
        rows.append(row)
        row = scan.get_next()
    assert rows == [[k, v] for k, v in STORE_ROWS]
    assert scan.get_next() is None and scan.has_next() is False


def test_both_flags_set_from_outside_answer_finished():
    scan, cursor = scripted([(b"a", b"1")])
    scan.val_set = True
    scan.iter_finish = True
    assert scan.has_next() is False
    assert scan.get_next() is None
    assert state(scan) == ([], True, True) and cursor.advanced == 0


@pytest.mark.parametrize(
    "attribute, value, has_next, row, advanced",
    [
        ("val_set", 1, True, [], 0),  # a pending row is whatever cur_kv holds
        ("iter_finish", "yes", False, None, 0),
        ("cur_kv", ["rebound"], True, [b"a", b"1"], 1),  # replaced by the next row made
    ],
)
def test_state_attributes_set_from_outside_are_read_anew(attribute, value, has_next, row, advanced):
    scan, cursor = scripted([(b"a", b"1")])
    setattr(scan, attribute, value)
    assert scan.has_next() is has_next
    assert scan.get_next() == row
    assert cursor.advanced == advanced


def test_get_next_hands_out_whatever_cur_kv_holds():
    scan, _ = scripted([(b"a", b"1")])
    assert scan.has_next() is True
    replacement = object()
    scan.cur_kv = replacement
    assert scan.get_next() is replacement
    assert scan.val_set is False


def test_finished_left_from_outside_fetches_again():
    scan, cursor = scripted([StopIteration(), (b"a", b"1")])
    assert scan.has_next() is False
    scan.iter_finish = False
    assert scan.get_next() == [b"a", b"1"]
    assert cursor.advanced == 2


def test_get_next_looks_has_next_up_on_the_instance():
    scan, cursor = scripted([(b"a", b"1")])
    initial = scan.cur_kv
    scan.has_next = lambda: 1  # any true answer
    assert scan.get_next() is initial
    assert scan.val_set is False and cursor.advanced == 0
    marker = object()
    scan.val_set = marker
    scan.has_next = lambda: ""
    assert scan.get_next() is None
    assert scan.val_set is marker  # nothing is written on a false answer


def test_get_next_calls_a_subclass_has_next():
    asked = []

    class Counting(kv.ldb_range_iter):
        def has_next(self):
            asked.append(self)
            return super().has_next()

    cursor = ScriptedCursor([(b"a", b"1")])
    scan = Counting(CursorStore(cursor), None, None, True, True, True, True, False)
    assert scan.get_next() == [b"a", b"1"]
    assert scan.get_next() is None
    assert asked == [scan, scan]


@pytest.mark.parametrize("changed", ["class", "base"])
def test_get_next_follows_has_next_replaced_on_a_class_mid_scan(changed):
    class Base(kv.ldb_range_iter):
        pass

    class Scan(Base):
        pass

    scan = Scan(CursorStore(ScriptedCursor(ABCD)), None, None, True, True, True, True, False)
    assert [scan.get_next(), scan.get_next()] == [[b"a", b"1"], [b"b", b"2"]]
    target = Scan if changed == "class" else Base
    target.has_next = lambda self: False
    assert scan.get_next() is None
    del target.has_next
    assert scan.get_next() == [b"c", b"3"]


def test_get_next_with_a_has_next_answer_that_refuses_a_truth_test():
    scan, cursor = scripted([(b"a", b"1")])
    answer = NoTruth()
    scan.has_next = lambda: answer
    with pytest.raises(RuntimeError) as excinfo:
        scan.get_next()
    assert excinfo.value is answer.error
    assert state(scan) == ([], False, False) and cursor.advanced == 0


# --- construction and RangeIter -------------------------------------------------------


def test_range_iter_gets_the_values_unchanged_as_four_keywords():
    start, stop = bytearray(b"s"), object()
    include_value, reverse = [], "no"  # not booleans: passed on as they are
    cursor = iter([])
    calls = []

    class Handle:
        def RangeIter(self, *args, **kwargs):
            calls.append((args, list(kwargs.items())))
            return cursor

    scan = range_scan(Handle(), start, stop, include_value=include_value, reverse=reverse)
    assert len(calls) == 1
    args, keywords = calls[0]
    assert args == ()
    assert [name for name, _ in keywords] == ["key_from", "key_to", "include_value", "reverse"]
    assert all(value is expected for (_, value), expected in zip(keywords, [start, stop, include_value, reverse]))
    assert scan.db_it is cursor
    assert drain(scan) == [] and len(calls) == 1  # only the constructor opens a cursor


def test_attributes_are_the_arguments_themselves_in_order():
    arguments = [object() for _ in STATE_NAMES]
    cursor = iter([])
    scan = kv.ldb_range_iter(CursorStore(cursor), *arguments)
    assert list(vars(scan)) == ["db_it", *STATE_NAMES, "cur_kv", "val_set", "iter_finish"]
    assert scan.db_it is cursor
    assert all(getattr(scan, name) is value for name, value in zip(STATE_NAMES, arguments))


def test_handle_without_range_iter_stores_nothing():
    scan = kv.ldb_range_iter.__new__(kv.ldb_range_iter)
    with pytest.raises(AttributeError) as excinfo:
        kv.ldb_range_iter.__init__(scan, object(), None, None, True, True, True, True, False)
    assert str(excinfo.value) == "'object' object has no attribute 'RangeIter'"
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_range_iter.__init__"]
    assert vars(scan) == {}


def test_range_iter_failure_passes_and_stores_nothing():
    error = OSError("store closed")

    class Handle:
        def RangeIter(self, **kwargs):
            raise error

    scan = kv.ldb_range_iter.__new__(kv.ldb_range_iter)
    with pytest.raises(OSError) as excinfo:
        kv.ldb_range_iter.__init__(scan, Handle(), b"a", b"b", True, True, True, True, False)
    assert excinfo.value is error
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_range_iter.__init__"]
    assert vars(scan) == {}


# --- bounds ---------------------------------------------------------------------------


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize(
    "include_start, include_stop, keys",
    [
        (True, True, [b"ab", b"ab\xff", b"ac", b"b"]),
        (False, True, [b"ab\xff", b"ac", b"b"]),
        (True, False, [b"ab", b"ab\xff", b"ac"]),
        (False, False, [b"ab\xff", b"ac"]),
    ],
)
def test_excluded_bounds_in_both_directions(store, include_start, include_stop, keys, reverse):
    scan = range_scan(store, b"ab", b"b", include_start, include_stop, reverse=reverse)
    values = dict(STORE_ROWS)
    assert drain(scan) == [[k, values[k]] for k in (keys[::-1] if reverse else keys)]
    assert store.calls == [dict(key_from=b"ab", key_to=b"b", include_value=True, reverse=reverse)]


def test_dropped_stop_key_does_not_end_the_scan():
    scan, cursor = scripted([(b"a", b"1"), (b"s", b"2"), (b"z", b"3")], stop=b"s", include_stop=False)
    assert drain(scan) == [[b"a", b"1"], [b"z", b"3"]]
    assert cursor.advanced == 4


def test_dropped_last_entry_then_the_cursor_ends():
    scan, cursor = scripted([(b"a", b"1"), (b"s", b"2")], start=b"s", include_start=False)
    assert scan.get_next() == [b"a", b"1"]
    assert scan.has_next() is False
    assert state(scan) == ([b"a", b"1"], False, True) and cursor.advanced == 3


@pytest.mark.parametrize(
    "include_start, include_stop, keys",
    [(True, True, [b"a", b"k", b"z"]), (True, False, [b"a", b"z"]), (False, True, [b"a", b"z"]),
     (False, False, [b"a", b"z"])],
)
def test_start_equal_to_stop(include_start, include_stop, keys):
    scan, _ = scripted([(b"a",), (b"k",), (b"z",)], start=b"k", stop=b"k", include_start=include_start,
                       include_stop=include_stop, include_value=False)
    assert drain(scan) == [[k] for k in keys]


def test_none_bounds_drop_nothing(store):
    scan = range_scan(store, None, None, False, False)
    assert drain(scan) == [[k, v] for k, v in STORE_ROWS]


def test_keys_outside_the_bounds_are_not_dropped():
    # Order is the cursor's business: the scan only tests equality with the bounds.
    scan, _ = scripted([(b"0",), (b"m",), (b"zz",)], start=b"a", stop=b"z", include_start=False,
                       include_stop=False, include_value=False)
    assert drain(scan) == [[b"0"], [b"m"], [b"zz"]]


@pytest.mark.parametrize("which", ["start", "stop"])
def test_bytearray_bound_matches_the_equal_bytes_key(which):
    bound = bytearray(b"k")
    scan, _ = scripted([(b"j",), (b"k",), (b"kk",)], include_value=False, **{which: bound, "include_" + which: False})
    assert drain(scan) == [[b"j"], [b"kk"]]
    assert getattr(scan, which) is bound and bound == bytearray(b"k")


@pytest.mark.parametrize("which", ["start", "stop"])
def test_text_bound_matches_no_byte_key(which):
    scan, _ = scripted([(b"k",)], include_value=False, **{which: "k", "include_" + which: False})
    assert drain(scan) == [[b"k"]]


def test_bounds_of_other_types_use_host_equality_with_the_key_on_the_left():
    start, stop = Bound(b"b"), Bound(b"c")
    scan, _ = scripted([(b"a",), (b"b",), (b"c",), (b"d",)], start=start, stop=stop, include_start=False,
                       include_stop=False, include_value=False)
    assert drain(scan) == [[b"a"], [b"d"]]
    # bytes.__eq__ declines, so the bound's reflected __eq__ sees each converted key;
    # the stop test is skipped for the key the start test dropped.
    assert start.compared == [b"a", b"b", b"c", b"d"]
    assert stop.compared == [b"a", b"c", b"d"]


@pytest.mark.parametrize("which", ["start", "stop"])
def test_bound_comparison_that_raises_leaves_the_scan_open(which):
    error = ArithmeticError("cannot compare")

    class Hostile:
        __hash__ = None

        def __eq__(self, other):
            if other == b"b":
                raise error
            return False

    scan, cursor = scripted(ABCD, **{which: Hostile()})
    assert scan.get_next() == [b"a", b"1"]
    with pytest.raises(ArithmeticError) as excinfo:
        scan.has_next()
    assert excinfo.value is error
    assert state(scan) == ([b"a", b"1"], False, False)
    assert scan.get_next() == [b"c", b"3"] and cursor.advanced == 3


@pytest.mark.parametrize("which", ["start", "stop"])
def test_bound_comparison_result_that_refuses_a_truth_test(which):
    answer = NoTruth()

    class Hostile:
        __hash__ = None

        def __eq__(self, other):
            return answer

    scan, cursor = scripted(ABCD, **{which: Hostile()})
    with pytest.raises(RuntimeError) as excinfo:
        scan.has_next()
    assert excinfo.value is answer.error
    assert state(scan) == ([], False, False) and cursor.advanced == 1


def test_value_is_converted_before_the_bound_test():
    scan, _ = scripted([(b"s", "text")], start=b"s", include_start=False)
    with pytest.raises(TypeError) as excinfo:
        scan.has_next()
    assert str(excinfo.value) == "string argument without an encoding"
    assert state(scan) == ([], False, False)


# --- attributes read anew, flags by truth value ---------------------------------------


@pytest.mark.parametrize(
    "attribute, value, row",
    [
        (None, None, [b"d", b"4"]),  # nothing rebound: b and c are both excluded
        ("start", None, [b"b", b"2"]),
        ("stop", None, [b"c", b"3"]),
        ("include_start", True, [b"b", b"2"]),
        ("include_stop", 1, [b"c", b"3"]),
        ("include_key", False, [b"4"]),
        ("include_value", 0, [b"d"]),
        ("reverse", True, [b"d", b"4"]),  # the cursor's business only
        ("db_it", [(b"x", b"9")], [b"x", b"9"]),  # a fresh iterator over it per run
    ],
)
def test_rebinding_an_attribute_between_calls_takes_effect(attribute, value, row):
    scan, _ = scripted(ABCD, start=b"b", stop=b"c", include_start=False, include_stop=False)
    assert scan.get_next() == [b"a", b"1"]
    if attribute is not None:
        setattr(scan, attribute, iter(value) if attribute == "db_it" else value)
    assert scan.get_next() == row


@pytest.mark.parametrize(
    "include_key, include_value, row",
    [(0, "x", [b"v"]), ([1], None, [b"k"]), ("", [], []), (object(), 2.5, [b"k", b"v"])],
)
def test_row_flags_by_truth_value(include_key, include_value, row):
    scan, _ = scripted([(b"k", b"v")], include_key=include_key, include_value=include_value)
    assert scan.get_next() == row
    assert scan.include_key is include_key and scan.include_value is include_value


@pytest.mark.parametrize("which", ["start", "stop"])
@pytest.mark.parametrize("flag, kept", [([], False), ([0], True), (None, False), ("no", True)])
def test_bound_flags_by_truth_value(which, flag, kept):
    scan, _ = scripted([(b"k",), (b"l",)], include_value=False, **{which: b"k", "include_" + which: flag})
    assert drain(scan) == ([[b"k"], [b"l"]] if kept else [[b"l"]])


@pytest.mark.parametrize(
    "flag, options, rows_before, advanced",
    [
        ("include_value", {}, 0, 0),  # tested before the fetch
        ("include_key", {}, 0, 1),
        ("include_start", {"start": b"b"}, 1, 2),
        ("include_stop", {"stop": b"b"}, 1, 2),
    ],
)
def test_flag_whose_truth_test_raises_leaves_the_scan_open(flag, options, rows_before, advanced):
    refusing = NoTruth()
    scan, cursor = scripted(ABCD, **options, **{flag: refusing})
    for _ in range(rows_before):
        scan.get_next()
    before = state(scan)
    with pytest.raises(RuntimeError) as excinfo:
        scan.has_next()
    assert excinfo.value is refusing.error
    assert state(scan) == before and before[1:] == (False, False)
    assert cursor.advanced == advanced
    setattr(scan, flag, True)
    # The entry taken by the failed call is not offered again.
    assert scan.get_next() == list(ABCD[advanced])


@pytest.mark.parametrize(
    "flag, options",
    [("include_start", {"start": None}), ("include_start", {"start": b"zz"}), ("include_stop", {"stop": None}),
     ("include_stop", {"stop": b"zz"}), ("reverse", {})],
)
def test_flags_that_are_never_needed_are_never_tested(flag, options):
    scan, _ = scripted(ABCD, **options, **{flag: NoTruth()})
    assert drain(scan) == [list(entry) for entry in ABCD]


def test_flags_are_tested_exactly_where_they_are_needed():
    flags = dict(include_start=CountingFlag(False), include_stop=CountingFlag(False), include_key=CountingFlag(True),
                 include_value=CountingFlag(True))
    scan, _ = scripted(ABCD, start=b"a", stop=b"c", **flags)
    reads = lambda: {name: flag.reads for name, flag in flags.items()}  # noqa: E731
    assert scan.has_next() is True and scan.has_next() is True
    assert reads() == dict(include_start=1, include_stop=0, include_key=1, include_value=1)
    assert scan.get_next() == [b"b", b"2"]
    assert scan.get_next() == [b"d", b"4"]
    assert reads() == dict(include_start=1, include_stop=1, include_key=2, include_value=2)
    assert scan.has_next() is False and scan.has_next() is False
    assert reads() == dict(include_start=1, include_stop=1, include_key=2, include_value=3)


class NeverEqual(bytes):
    __hash__ = bytes.__hash__

    def __eq__(self, other):
        return False


class AlwaysEqual(bytes):
    __hash__ = bytes.__hash__

    def __eq__(self, other):
        return True


@pytest.mark.parametrize("bound, keys", [(NeverEqual(b"k"), [b"j", b"k", b"l"]), (AlwaysEqual(b"k"), [])])
def test_bytes_subclass_bound_compares_by_its_own_equality(bound, keys):
    scan, _ = scripted([(b"j",), (b"k",), (b"l",)], start=bound, include_start=False, include_value=False)
    assert drain(scan) == [[k] for k in keys]


# --- where state is read and written ----------------------------------------------------


def test_every_step_reads_and_writes_its_attributes_in_order():
    Scan = journalled(kv.ldb_range_iter)
    cursor = ScriptedCursor([(b"s", b"1"), (b"t", b"2"), (b"u", b"3")])
    scan = Scan(CursorStore(cursor), b"s", b"t", True, False, True, True, False)
    assert Scan.journal == [("set", name) for name in ["db_it", *STATE_NAMES, "cur_kv", "val_set", "iter_finish"]]
    fetch = [("get", "db_it")]
    # The bound methods are taken here, before the journal is cleared for each step.
    steps = [
        (scan.has_next, True,
         ["iter_finish", "val_set", "include_value", *fetch, "start", "include_start", "stop", "include_key",
          ("set", "cur_kv"), ("set", "val_set")]),
        (scan.get_next, [b"s", b"1"], ["has_next", "iter_finish", "val_set", ("set", "val_set"), "cur_kv"]),
        (scan.has_next, True,
         ["iter_finish", "val_set", "include_value", *fetch, "start", "stop", "include_stop", *fetch, "start", "stop",
          "include_key", ("set", "cur_kv"), ("set", "val_set")]),
        (scan.has_next, True, ["iter_finish", "val_set"]),
        (scan.get_next, [b"u", b"3"], ["has_next", "iter_finish", "val_set", ("set", "val_set"), "cur_kv"]),
        (scan.has_next, False, ["iter_finish", "val_set", "include_value", *fetch, ("set", "iter_finish")]),
        (scan.get_next, None, ["has_next", "iter_finish"]),
    ]
    for operation, answer, log in steps:
        Scan.journal.clear()
        assert operation() == answer
        assert Scan.journal == [entry if isinstance(entry, tuple) else ("get", entry) for entry in log]


@pytest.mark.parametrize("held", ["entry", "bound"])
def test_code_run_by_a_release_mid_row_sees_and_changes_the_state(held):
    # A dropped entry, or a bound whose last reference a comparison took away, runs code
    # when the scan lets go of it: the scan must read its state afresh after that.
    def replace_state():
        scan.__dict__ = dict(scan.__dict__, stop=b"c")

    if held == "entry":  # the cursor's copy of the list holds the only reference
        scan, _ = scripted([(b"a", ReleaseHook(replace_state)), (b"b", b"2"), (b"c", b"3")],
                           start=b"a", include_start=False, include_stop=False)
    else:
        class Bound(bytes):
            def __eq__(self, other):
                scan.start = None  # the scan's own reference to this bound goes
                return bytes(self) == other

            __hash__ = bytes.__hash__

        entries = [(b"a", b"1"), (b"b", b"2"), (b"c", b"3")]
        scan, _ = scripted(entries, start=Bound(b"a"), include_start=False, include_stop=False)
        bound = scan.start
        bound.hook = ReleaseHook(replace_state)  # goes with the bound
        del bound
    assert scan.get_next() == [b"b", b"2"]
    assert scan.get_next() is None
    assert state(scan) == ([b"b", b"2"], False, True)


def test_state_behind_descriptors_of_a_subclass():
    reads = []

    class Scan(kv.ldb_range_iter):
        @property
        def include_key(self):
            reads.append("include_key")
            return self.__dict__["key_flag"]

        @include_key.setter
        def include_key(self, value):
            self.__dict__["key_flag"] = value

    scan = Scan(CursorStore(ScriptedCursor([(b"a", b"1"), (b"b", b"2")])), None, None, True, True, False, True, False)
    assert "include_key" not in vars(scan) and scan.__dict__["key_flag"] is False
    assert scan.get_next() == [b"1"] and reads == ["include_key"]
    scan.__dict__["key_flag"] = True
    assert scan.get_next() == [b"b", b"2"]


def test_missing_state_answered_by_a_subclass_getattr():
    class Scan(kv.ldb_range_iter):
        def __getattr__(self, name):
            return name == "include_value"

    scan = Scan(CursorStore(ScriptedCursor([(b"a", b"1")])), None, None, True, True, True, True, False)
    del scan.include_key
    assert scan.get_next() == [b"1"]


def test_class_changed_after_the_first_rows_takes_effect():
    class Scan(kv.ldb_range_iter):
        pass

    scan = Scan(CursorStore(ScriptedCursor([(b"a", b"1"), (b"b", b"2"), (b"c", b"3")])), None, None, True, True,
                True, True, False)
    assert scan.get_next() == [b"a", b"1"]
    Scan.include_key = property(lambda self: False)  # a data descriptor outranks the instance dict
    assert scan.get_next() == [b"2"]
    del Scan.include_key
    assert scan.get_next() == [b"c", b"3"]


def test_instance_moved_to_another_class_mid_scan():
    class Keyless(kv.ldb_range_iter):
        include_key = property(lambda self: False, lambda self, value: None)

    scan, _ = scripted([(b"a", b"1"), (b"b", b"2")])
    assert scan.get_next() == [b"a", b"1"]
    scan.__class__ = Keyless
    assert scan.get_next() == [b"2"]


@pytest.mark.parametrize("make_self", [types.SimpleNamespace, lambda: Slotted(), lambda: TupleSelf()],
                         ids=["namespace", "slots", "variable-size"])
def test_functions_work_on_any_object_with_the_attributes(make_self):
    scan = make_self()
    assert kv.ldb_range_iter.__init__(scan, CursorStore(ScriptedCursor([(b"a", b"1"), (b"b", b"2")])), b"a", None,
                                      False, True, True, True, False) is None
    assert kv.ldb_range_iter.has_next(scan) is True
    assert scan.cur_kv == [b"b", b"2"] and scan.val_set is True
    scan.has_next = lambda: kv.ldb_range_iter.has_next(scan)
    assert kv.ldb_range_iter.get_next(scan) == [b"b", b"2"]
    assert kv.ldb_range_iter.get_next(scan) is None
    assert scan.iter_finish is True


class TupleSelf(tuple):
    pass


class Slotted:
    __slots__ = ["db_it", *STATE_NAMES, "cur_kv", "val_set", "iter_finish", "has_next"]


def test_get_next_on_an_object_without_has_next():
    scan = types.SimpleNamespace()
    kv.ldb_range_iter.__init__(scan, CursorStore(ScriptedCursor([])), None, None, True, True, True, True, False)
    with pytest.raises(AttributeError) as excinfo:
        kv.ldb_range_iter.get_next(scan)
    assert str(excinfo.value) == "'types.SimpleNamespace' object has no attribute 'has_next'"
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_range_iter.get_next"]


def keys_differing_at(size):
    """Keys of `size` bytes: one bound, and keys that differ from it in exactly one byte,
    the first, the last, and each end of the two overlapping 8-byte words a compare may use."""
    bound = bytes(range(0x41, 0x41 + size))
    places = sorted({0, size - 1, min(7, size - 1), max(size - 8, 0)})
    return bound, [bound[:i] + b"\x00" + bound[i + 1:] for i in places]


# Sizes around the ways equal lengths are compared: bytewise below 8, two words to 16.
@pytest.mark.parametrize("size", [1, 2, 7, 8, 9, 15, 16, 17, 40])
@pytest.mark.parametrize("bound_name", ["start", "stop"])
def test_equal_length_keys_that_differ_in_one_byte_are_not_the_bound(size, bound_name):
    bound, others = keys_differing_at(size)
    entries = [(k, b"v") for k in others + [bound] + others]
    scan = kv.ldb_range_iter(CursorStore(iter(entries)), **{"start": None, "stop": None, bound_name: bound},
                             include_start=False, include_stop=False, include_key=True, include_value=False,
                             reverse=False)
    assert drain(scan) == [[k] for k in others + others]


# get_next alone, from each pairing of the flags (the scan's own bools, and other objects
# whose truth decides), as the pure-Python model: rows, answers and state.
FLAG_VALUES = [True, False, 1, 0, None, "yes"]


@pytest.mark.parametrize("iter_finish", FLAG_VALUES, ids=repr)
@pytest.mark.parametrize("val_set", FLAG_VALUES, ids=repr)
def test_get_next_from_flags_set_from_outside_as_the_model(iter_finish, val_set):
    def run(module):
        scan = module.ldb_range_iter(CursorStore(iter(ABCD)), None, None, True, True, True, True, False)
        scan.cur_kv = [b"pending"]
        scan.iter_finish, scan.val_set = iter_finish, val_set
        rows = [scan.get_next(), scan.get_next()]
        return rows, scan.cur_kv, scan.val_set, scan.iter_finish, scan.db_it.__length_hint__()

    assert run(kv) == run(pymodel)
