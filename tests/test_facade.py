"""ldb_iterator: which scan it builds, with what, and how it forwards to it."""
import builtins
import weakref

import pytest

import lib_zad.kv_iter as kv
import pymodel
from conftest import CursorStore, MemoryStore, NoTruth, answer_false_on_the_instance, cursor_changing_at, drain, kv_frames

INIT = "lib_zad.kv_iter.ldb_iterator.__init__"


class Recorder:
    """Stands in for a scan class: records each call and returns a new token."""

    def __init__(self):
        self.calls = []
        self.made = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.made.append(object())
        return self.made[-1]


class Recorders:
    def __init__(self, monkeypatch):
        self.range = Recorder()
        self.prefix = Recorder()
        monkeypatch.setattr(kv, "ldb_range_iter", self.range)
        monkeypatch.setattr(kv, "ldb_prefix_iterator", self.prefix)


@pytest.fixture
def recorders(monkeypatch):
    return Recorders(monkeypatch)


def called_with(recorder, *expected):
    """The recorder was called once, with exactly these objects by position and no keywords."""
    (args, kwargs), = recorder.calls
    return kwargs == {} and len(args) == len(expected) and all(a is e for a, e in zip(args, expected))


class Prefix:
    """A prefix whose comparison with None answers `answer`; records what it was compared with."""

    def __init__(self, answer):
        self.answer = answer
        self.compared = []

    def __ne__(self, other):
        self.compared.append(other)
        return self.answer


class Scan:
    """Any object with has_next and get_next can stand behind a façade."""

    def __init__(self, has_next, get_next):
        self.answers = (has_next, get_next)

    def has_next(self):
        return self.answers[0]

    def get_next(self):
        return self.answers[1]


# --- the choice of scan and what it is given ------------------------------------------


def test_only_a_handle_builds_a_range_scan_with_every_default(recorders):
    db = object()
    facade = kv.ldb_iterator(db)
    assert called_with(recorders.range, db, None, None, True, False, True, True, False)
    assert recorders.prefix.calls == []
    assert vars(facade) == {"base_it": recorders.range.made[0]}


def test_explicit_none_prefix_builds_a_range_scan_over_the_bounds(recorders):
    db, start, stop = object(), object(), object()
    facade = kv.ldb_iterator(db, start, stop, None)
    assert called_with(recorders.range, db, start, stop, True, False, True, True, False)
    assert recorders.prefix.calls == [] and facade.base_it is recorders.range.made[0]


def test_range_scan_gets_the_eight_arguments_in_its_order(recorders):
    db, start, stop, i_start, i_stop, i_key, i_value, rev = (object() for _ in range(8))
    kv.ldb_iterator(reverse=rev, include_value=i_value, include_key=i_key, include_stop=i_stop,
                    include_start=i_start, stop=stop, start=start, db_ref=db)
    assert called_with(recorders.range, db, start, stop, i_start, i_stop, i_key, i_value, rev)
    assert recorders.prefix.calls == []


@pytest.mark.parametrize(
    "prefix", [b"", b"ab", bytearray(b"ab"), "text", object()], ids=["empty", "bytes", "bytearray", "text", "object"])
def test_a_prefix_builds_a_prefix_scan(recorders, prefix):
    db = object()
    facade = kv.ldb_iterator(db, prefix=prefix)
    assert called_with(recorders.prefix, db, prefix, True, True, False)
    assert recorders.range.calls == [] and facade.base_it is recorders.prefix.made[0]


def test_prefix_scan_gets_five_arguments_and_the_bounds_are_ignored(recorders):
    db, prefix, i_key, i_value, rev = b"db", b"ab", object(), object(), object()
    # Ignored arguments are not even truth-tested.
    kv.ldb_iterator(db, NoTruth(), NoTruth(), prefix, NoTruth(), NoTruth(), i_key, i_value, rev)
    assert called_with(recorders.prefix, db, prefix, i_key, i_value, rev)
    assert recorders.range.calls == []


@pytest.mark.parametrize(
    "answer, scan",
    [(False, "range"), (0, "range"), ("", "range"), (None, "range"), (True, "prefix"), (1, "prefix"),
     ([0], "prefix"), (NotImplemented, "prefix")],
    ids=repr,
)
def test_the_prefix_inequality_with_none_chooses(recorders, answer, scan):
    # NotImplemented: the host falls back to identity, and the object is not None.
    prefix = Prefix(answer)
    facade = kv.ldb_iterator(b"db", prefix=prefix)
    chosen, other = (recorders.range, recorders.prefix) if scan == "range" else (recorders.prefix, recorders.range)
    assert len(chosen.calls) == 1 and other.calls == [] and facade.base_it is chosen.made[0]
    assert prefix.compared == [None]
    if scan == "range":
        assert called_with(chosen, b"db", None, None, True, False, True, True, False)
    else:
        assert called_with(chosen, b"db", prefix, True, True, False)


def test_an_object_equal_to_none_builds_a_range_scan(recorders):
    class EqualsNone:
        __hash__ = None

        def __eq__(self, other):
            return other is None

    kv.ldb_iterator(b"db", prefix=EqualsNone())
    assert len(recorders.range.calls) == 1 and recorders.prefix.calls == []


def test_a_comparison_that_raises_builds_nothing(recorders):
    error = ArithmeticError("no comparison")

    class Hostile:
        def __ne__(self, other):
            raise error

    facade = kv.ldb_iterator.__new__(kv.ldb_iterator)
    with pytest.raises(ArithmeticError) as excinfo:
        kv.ldb_iterator.__init__(facade, b"db", prefix=Hostile())
    assert excinfo.value is error and kv_frames(excinfo.value) == [INIT]
    assert recorders.range.calls == recorders.prefix.calls == [] and vars(facade) == {}


def test_a_comparison_result_that_refuses_a_truth_test_builds_nothing(recorders):
    result = NoTruth()
    with pytest.raises(RuntimeError) as excinfo:
        kv.ldb_iterator(b"db", prefix=Prefix(result))
    assert excinfo.value is result.error and kv_frames(excinfo.value) == [INIT]
    assert recorders.range.calls == recorders.prefix.calls == []


def test_base_it_is_stored_by_ordinary_attribute_assignment(recorders):
    stored = []

    class Watched(kv.ldb_iterator):
        def __setattr__(self, name, value):
            stored.append((name, value))
            super().__setattr__(name, value)

    facade = Watched(b"db")
    assert stored == [("base_it", recorders.range.made[0])] and facade.base_it is recorders.range.made[0]


def test_a_failing_attribute_store_passes(recorders):
    error = PermissionError("read-only")

    class ReadOnly(kv.ldb_iterator):
        def __setattr__(self, name, value):
            raise error

    with pytest.raises(PermissionError) as excinfo:
        ReadOnly(b"db")
    assert excinfo.value is error and len(recorders.range.calls) == 1


# --- with the real scans ------------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, scan_type, keys",
    [
        ({}, kv.ldb_range_iter, [b"a", b"ab", b"ab\xff", b"ac", b"b", b"b\x00"]),
        ({"start": b"ab", "stop": b"b"}, kv.ldb_range_iter, [b"ab", b"ab\xff", b"ac"]),  # stop left out
        ({"prefix": b"ab"}, kv.ldb_prefix_iterator, [b"ab", b"ab\xff"]),
        ({"prefix": b"ab", "start": b"b", "stop": b"c"}, kv.ldb_prefix_iterator, [b"ab", b"ab\xff"]),
        ({"prefix": b""}, kv.ldb_prefix_iterator, [b"a", b"ab", b"ab\xff", b"ac", b"b", b"b\x00"]),
        ({"prefix": b"ab", "reverse": True, "include_value": False}, kv.ldb_prefix_iterator, [b"ab\xff", b"ab"]),
    ],
)
def test_real_scans(store, arguments, scan_type, keys):
    facade = kv.ldb_iterator(store, **arguments)
    assert type(facade.base_it) is scan_type
    values = dict(store.items)
    rows = [[k] if arguments.get("include_value") is False else [k, values[k]] for k in keys]
    assert drain(facade) == rows
    assert facade.get_next() is None and facade.get_next() is None and facade.has_next() is False
    assert len(store.calls) == 1


def test_forwarded_answers_are_the_scan_objects_own(store):
    facade = kv.ldb_iterator(store)
    scan = facade.base_it
    assert facade.has_next() is True
    row = facade.get_next()
    assert row is scan.cur_kv and row == [b"a", b"1"]


def test_a_subclass_assigned_to_the_module_is_built(monkeypatch, store):
    original = kv.ldb_range_iter

    class Scan(original):
        pass

    before = kv.ldb_iterator(store)
    monkeypatch.setattr(kv, "ldb_range_iter", Scan)
    after = kv.ldb_iterator(store, b"ab", b"ac")
    assert type(after.base_it) is Scan and type(before.base_it) is original
    assert drain(after) == [[b"ab", b"2"], [b"ab\xff", b"3"]]


# --- forwarding ---------------------------------------------------------------------


def test_forwarding_returns_the_very_objects_and_reads_base_it_anew(store):
    facade = kv.ldb_iterator(store)
    answer, row = object(), object()
    facade.base_it = Scan(answer, row)
    assert facade.has_next() is answer and facade.get_next() is row
    replacement = type("AnyObject", (), {})()
    replacement.has_next = lambda: "instance attribute"
    replacement.get_next = lambda: None
    facade.base_it = replacement
    assert facade.has_next() == "instance attribute" and facade.get_next() is None


def test_base_it_behind_a_property_of_a_subclass(store):
    stub = Scan("answer", "row")
    stored = []

    class Facade(kv.ldb_iterator):
        base_it = property(lambda self: stub, lambda self, value: stored.append(value))

    facade = Facade(store)
    assert type(stored[0]) is kv.ldb_range_iter and "base_it" not in vars(facade)
    assert facade.has_next() == "answer" and facade.get_next() == "row"


@pytest.mark.parametrize("operation", ["has_next", "get_next"])
def test_base_it_without_the_operation(store, operation):
    facade = kv.ldb_iterator(store)
    facade.base_it = object()
    with pytest.raises(AttributeError) as excinfo:
        getattr(facade, operation)()
    assert str(excinfo.value) == "'object' object has no attribute '%s'" % operation
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_iterator.%s" % operation]


@pytest.mark.parametrize("operation", ["has_next", "get_next"])
def test_forwarded_exception_passes(store, operation):
    error = ValueError("from the scan")

    class Failing:
        def has_next(self):
            raise error

        get_next = has_next

    facade = kv.ldb_iterator(store)
    facade.base_it = Failing()
    with pytest.raises(ValueError) as excinfo:
        getattr(facade, operation)()
    assert excinfo.value is error
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_iterator.%s" % operation]


def test_real_scan_failure_shows_each_callable():
    facade = kv.ldb_iterator(CursorStore([]))
    with pytest.raises(TypeError) as excinfo:
        facade.get_next()
    assert str(excinfo.value) == "list object is not an iterator"
    assert kv_frames(excinfo.value) == [
        "lib_zad.kv_iter.ldb_iterator.get_next",
        "lib_zad.kv_iter.ldb_range_iter.get_next",
        "lib_zad.kv_iter.ldb_range_iter.has_next",
    ]


@pytest.mark.parametrize("operation", ["has_next", "get_next"])
def test_no_base_it(operation):
    facade = kv.ldb_iterator.__new__(kv.ldb_iterator)
    with pytest.raises(AttributeError) as excinfo:
        getattr(facade, operation)()
    assert str(excinfo.value) == "'ldb_iterator' object has no attribute 'base_it'"
    assert kv_frames(excinfo.value) == ["lib_zad.kv_iter.ldb_iterator.%s" % operation]


# --- construction again, and construction failures ------------------------------------


def test_running_init_again_replaces_base_it():
    first_db, second_db = MemoryStore([(b"a", b"1")]), MemoryStore([(b"ab", b"2")])
    facade = kv.ldb_iterator(first_db)
    old = weakref.ref(facade.base_it)
    assert facade.__init__(second_db, prefix=b"ab") is None
    assert old() is None and type(facade.base_it) is kv.ldb_prefix_iterator
    assert drain(facade) == [[b"ab", b"2"]]
    assert len(first_db.calls) == 1 and len(second_db.calls) == 1


@pytest.mark.parametrize(
    "arguments, error, message, frames",
    [
        ((object(),), AttributeError, "'object' object has no attribute 'RangeIter'",
         [INIT, "lib_zad.kv_iter.ldb_range_iter.__init__"]),
        ((MemoryStore(), None, None, "text"), TypeError, 'can only concatenate str (not "int") to str',
         [INIT, "lib_zad.kv_iter.ldb_prefix_iterator.__init__", "lib_zad.kv_iter.select_prefix_closure"]),
    ],
    ids=["range", "prefix"],
)
def test_failing_constructor_keeps_the_previous_base_it(store, arguments, error, message, frames):
    facade = kv.ldb_iterator(store)
    previous = facade.base_it
    with pytest.raises(error) as excinfo:
        facade.__init__(*arguments)
    assert str(excinfo.value) == message and kv_frames(excinfo.value) == frames
    assert facade.base_it is previous
    fresh = kv.ldb_iterator.__new__(kv.ldb_iterator)
    with pytest.raises(error):
        kv.ldb_iterator.__init__(fresh, *arguments)
    assert vars(fresh) == {}


@pytest.mark.parametrize("name, arguments", [("ldb_range_iter", {}), ("ldb_prefix_iterator", {"prefix": b"a"})])
def test_scan_class_names_fall_back_to_builtins_then_fail(monkeypatch, name, arguments):
    stand_in = Recorder()
    monkeypatch.delattr(kv, name)
    monkeypatch.setattr(builtins, name, stand_in, raising=False)
    assert kv.ldb_iterator(b"db", **arguments).base_it is stand_in.made[0]
    monkeypatch.delattr(builtins, name)
    db = MemoryStore()
    with pytest.raises(NameError) as excinfo:
        kv.ldb_iterator(db, **arguments)
    assert str(excinfo.value) == "name '%s' is not defined" % name
    assert kv_frames(excinfo.value) == [INIT]
    assert db.calls == []


@pytest.mark.parametrize(
    "missing, arguments, keys",
    [("ldb_prefix_iterator", {"stop": b"ab"}, [b"a"]), ("ldb_range_iter", {"prefix": b"ab"}, [b"ab", b"ab\xff"])],
)
def test_only_the_chosen_name_is_resolved(monkeypatch, store, missing, arguments, keys):
    monkeypatch.delattr(kv, missing)
    values = dict(store.items)
    assert drain(kv.ldb_iterator(store, **arguments)) == [[k, values[k]] for k in keys]


PAIRS = [(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")]


def scan_class_answering_none(scan):
    type(scan).get_next = lambda self: None


def other_base(facade_box, module):
    def change(scan):
        facade_box[0].base_it = module.ldb_range_iter(CursorStore(iter([(b"z", b"9")])), None, None, True, True,
                                                      True, True, False)
    return change


# (case id, the entry whose fetch makes the change, or "between" the first row and the
# second, change(scan, facade box, module)); the façade is walked by the usual loop.
FORWARD_CHANGES = [
    ("has-next-on-the-scan-between", "between", lambda scan, box, m: answer_false_on_the_instance(scan)),
    ("has-next-on-the-scan-during", 1, lambda scan, box, m: answer_false_on_the_instance(scan)),
    ("get-next-of-the-scan-class-between", "between", lambda scan, box, m: scan_class_answering_none(scan)),
    ("get-next-of-the-scan-class-during", 2, lambda scan, box, m: scan_class_answering_none(scan)),
    ("base-it-replaced-during", 1, lambda scan, box, m: other_base(box, m)(scan)),
    ("scan-state-rebound-during", 1, lambda scan, box, m: setattr(scan, "include_value", False)),
]


def walk_facade_with_change(module, when, change):
    """The rows of a façade over a range scan of a fresh subclass of `module`'s, with
    change(scan, box, module) made at `when`, and the scan's state after."""
    cls = type("Scan", (module.ldb_range_iter,), {})
    box = []
    if when == "between":
        cursor = iter(PAIRS)
    else:
        cursor = cursor_changing_at(PAIRS, when, lambda: change(box[0].base_it, box, module))
    scan = cls(CursorStore(cursor), None, None, True, True, True, True, False)
    facade = module.ldb_iterator(MemoryStore())
    facade.base_it = scan
    box.append(facade)
    rows = []
    for i in range(len(PAIRS) + 1):
        if when == "between" and i == 1:
            change(scan, box, module)
        rows.append(facade.get_next() if facade.has_next() else "no row")
    return rows, {name: value for name, value in vars(scan).items() if name != "db_it"}


@pytest.mark.parametrize("when, change", [c[1:] for c in FORWARD_CHANGES], ids=[c[0] for c in FORWARD_CHANGES])
def test_forwards_see_changes_between_and_during_calls_as_the_model(when, change):
    expected = walk_facade_with_change(pymodel, when, change)
    assert walk_facade_with_change(kv, when, change) == expected
    assert expected[0][0] == [b"a", b"1"]

