"""Every failing public callable adds exactly one traceback entry, nested calls one each,
and the exception itself passes through untouched."""
import sys
import traceback
import types

import pytest

import lib_zad.kv_iter as kv
from conftest import CursorStore, ScriptedCursor

FILE = "lib_zad/kv_iter"
HOST_CHECKS_KEYWORD_KEYS = sys.version_info >= (3, 9)


def raised(fn, *args, **kwargs):
    """The exception that fn(*args, **kwargs) raises, and the traceback entries below this
    helper's own frame as (function name, file name, line, frame)."""
    try:
        fn(*args, **kwargs)
    except BaseException as exc:  # the very object, whatever it is
        return exc, entries(exc.__traceback__.tb_next)
    raise AssertionError("%r did not raise" % (fn,))


def entries(tb):
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append((code.co_name, code.co_filename, tb.tb_lineno, tb.tb_frame))
        tb = tb.tb_next
    return found


def names(found):
    return [(name, filename) for name, filename, _, _ in found]


def ours(qualname):
    return ("lib_zad.kv_iter." + qualname, FILE)


def only_entry(found, qualname):
    """The line of the single entry, after checking it is ours and sees the module namespace."""
    assert names(found) == [ours(qualname)]
    assert found[0][3].f_globals is vars(kv)
    assert found[0][3].f_locals == {}
    return found[0][2]


QUALNAMES = [
    "select_prefix_closure",
    "ldb_range_iter.__init__",
    "ldb_range_iter.has_next",
    "ldb_range_iter.get_next",
    "ldb_prefix_iterator.__init__",
    "ldb_prefix_iterator.has_next",
    "ldb_prefix_iterator.get_next",
    "ldb_iterator.__init__",
    "ldb_iterator.has_next",
    "ldb_iterator.get_next",
]


def function(qualname):
    if "." not in qualname:
        return kv.select_prefix_closure
    class_name, name = qualname.split(".")
    return getattr(getattr(kv, class_name), name)


def too_many_arguments(qualname):
    return raised(function(qualname), *[None] * 11)


def unexpected_keyword(qualname):
    n_params = {"select_prefix_closure": 1, "ldb_range_iter.__init__": 9, "ldb_prefix_iterator.__init__": 6,
                "ldb_iterator.__init__": 2}.get(qualname, 1)
    return raised(function(qualname), *[None] * n_params, bogus=None)


def _no_handle():
    return types.SimpleNamespace()


# A failure inside each callable's body that only the host raises, so that no Python frame
# of ours or the caller's sits below the callable's entry.
BODY_FAILURES = {
    "select_prefix_closure": lambda: raised(kv.select_prefix_closure, 5),
    "ldb_range_iter.__init__": lambda: raised(kv.ldb_range_iter, _no_handle(), None, None, True, True, True, True, False),
    "ldb_range_iter.has_next": lambda: raised(kv.ldb_range_iter.has_next, types.SimpleNamespace()),
    "ldb_range_iter.get_next": lambda: raised(kv.ldb_range_iter.get_next, types.SimpleNamespace()),
    "ldb_prefix_iterator.__init__": lambda: raised(kv.ldb_prefix_iterator, _no_handle(), b"a", True, True, False),
    "ldb_prefix_iterator.has_next": lambda: raised(kv.ldb_prefix_iterator.has_next, types.SimpleNamespace()),
    "ldb_prefix_iterator.get_next": lambda: raised(kv.ldb_prefix_iterator.get_next, types.SimpleNamespace()),
    # The scan is built, then storing base_it on a self without a __dict__ fails.
    "ldb_iterator.__init__": lambda: raised(
        kv.ldb_iterator.__init__, object(), CursorStore(iter([])), None, None, None, True, False, True, True, False),
    "ldb_iterator.has_next": lambda: raised(kv.ldb_iterator.has_next, types.SimpleNamespace()),
    "ldb_iterator.get_next": lambda: raised(kv.ldb_iterator.get_next, types.SimpleNamespace()),
}


@pytest.mark.parametrize("qualname", QUALNAMES)
def test_binding_error_adds_one_entry_on_a_fixed_line(qualname):
    count_exc, count_found = too_many_arguments(qualname)
    assert type(count_exc) is TypeError
    line = only_entry(count_found, qualname)
    again_exc, again_found = too_many_arguments(qualname)
    assert again_exc is not count_exc
    assert only_entry(again_found, qualname) == line
    # Binding is one step: its keyword errors carry the same line as its count errors.
    keyword_exc, keyword_found = unexpected_keyword(qualname)
    assert str(keyword_exc) == "%s() got an unexpected keyword argument 'bogus'" % qualname.split(".")[-1]
    assert only_entry(keyword_found, qualname) == line


@pytest.mark.parametrize("qualname", QUALNAMES)
def test_body_error_adds_one_entry_on_its_own_fixed_line(qualname):
    exc, found = BODY_FAILURES[qualname]()
    assert type(exc) in (AttributeError, TypeError)
    line = only_entry(found, qualname)
    _, again = BODY_FAILURES[qualname]()
    assert only_entry(again, qualname) == line
    _, binding = too_many_arguments(qualname)
    assert only_entry(binding, qualname) != line


@pytest.mark.parametrize(
    "class_name, message",
    [
        ("ldb_range_iter", "__init__() takes exactly 9 positional arguments (1 given)"),
        ("ldb_prefix_iterator", "__init__() takes exactly 6 positional arguments (1 given)"),
        ("ldb_iterator", "__init__() takes at least 2 positional arguments (1 given)"),
    ],
)
def test_every_way_of_calling_shows_the_same_entry(class_name, message):
    cls = getattr(kv, class_name)
    instance = cls.__new__(cls)
    qualname = class_name + ".__init__"
    lines = set()
    for fn, args in ((cls, ()), (instance.__init__, ()), (cls.__init__, (instance,))):
        exc, found = raised(fn, *args)
        assert str(exc) == message
        lines.add(only_entry(found, qualname))
    for fn, args in ((instance.has_next, (1,)), (cls.has_next, (instance, 1))):
        exc, found = raised(fn, *args)
        assert str(exc) == "has_next() takes exactly 1 positional argument (2 given)"
        lines.add(only_entry(found, class_name + ".has_next"))
    assert len(lines) == 2


def test_non_string_keyword_key_entry_per_host():
    try:
        kv.ldb_iterator(CursorStore(iter([])), **{1: 2})
    except TypeError as exc:
        found = entries(exc.__traceback__.tb_next)
        message = str(exc)
    if HOST_CHECKS_KEYWORD_KEYS:
        # Refused by the host before the callable is entered: no entry of ours.
        assert message == "keywords must be strings"
        assert found == []
    else:
        assert message == "__init__() keywords must be strings"
        _, count_found = too_many_arguments("ldb_iterator.__init__")
        assert only_entry(found, "ldb_iterator.__init__") == count_found[0][2]


def test_entries_format_like_any_frame():
    exc, found = too_many_arguments("ldb_iterator.__init__")
    line = found[0][2]
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    assert '  File "lib_zad/kv_iter", line %d, in lib_zad.kv_iter.ldb_iterator.__init__\n' % line in text
    assert text.endswith("TypeError: __init__() takes at most 10 positional arguments (11 given)\n")


def test_entries_have_locals_of_their_own():
    exc, found = too_many_arguments("ldb_iterator.__init__")
    summary = traceback.TracebackException(type(exc), exc, exc.__traceback__, capture_locals=True)
    assert [(entry.name, entry.locals) for entry in summary.stack][-1] == ("lib_zad.kv_iter.ldb_iterator.__init__", None)
    frame = found[0][3]
    frame.f_locals["written_by_a_debugger"] = 1  # as pdb's "!x = 1" in that frame
    assert "written_by_a_debugger" not in vars(kv)


# ---------------------------------------------------------------- nesting and pass-through


class Refused(Exception):
    pass


class RefusingStore:
    def __init__(self, error):
        self.error = error

    def RangeIter(self, **kwargs):
        raise self.error


@pytest.mark.parametrize(
    "arguments, scan_class",
    [((), "ldb_range_iter"), ((None, None, b"ab"), "ldb_prefix_iterator")],
    ids=["range", "prefix"],
)
def test_construction_failure_shows_facade_scan_and_handle(arguments, scan_class):
    error = Refused("no cursor")
    exc, found = raised(kv.ldb_iterator, RefusingStore(error), *arguments)
    assert exc is error
    assert exc.args == ("no cursor",) and exc.__cause__ is None and exc.__context__ is None
    assert names(found) == [
        ours("ldb_iterator.__init__"),
        ours(scan_class + ".__init__"),
        ("RangeIter", __file__),
    ]
    assert all(frame.f_globals is vars(kv) for _, _, _, frame in found[:2])


def test_bad_prefix_shows_facade_scan_and_closure():
    exc, found = raised(kv.ldb_iterator, CursorStore(iter([])), prefix=5)
    assert type(exc) is TypeError
    assert names(found) == [
        ours("ldb_iterator.__init__"),
        ours("ldb_prefix_iterator.__init__"),
        ours("select_prefix_closure"),
    ]
    assert all(frame.f_globals is vars(kv) for _, _, _, frame in found)


@pytest.mark.parametrize("prefix, scan_class", [(None, "ldb_range_iter"), (b"k", "ldb_prefix_iterator")])
@pytest.mark.parametrize("operation", ["get_next", "has_next"])
def test_cursor_failure_shows_each_callable_on_the_way(prefix, scan_class, operation):
    error = Refused("disk gone")
    cursor = ScriptedCursor([error])
    facade = kv.ldb_iterator(CursorStore(cursor), prefix=prefix)
    exc, found = raised(getattr(facade, operation))
    assert exc is error
    assert exc.__context__ is None
    expected = [ours("ldb_iterator." + operation), ours(scan_class + "." + operation)]
    if operation == "get_next":
        expected.append(ours(scan_class + ".has_next"))
    expected.append(("__next__", ScriptedCursor.__next__.__code__.co_filename))
    assert names(found) == expected


def test_user_frames_sit_between_ours():
    error = Refused("late")

    class Watching(kv.ldb_range_iter):
        def has_next(self):
            return super().has_next()

    scan = Watching(CursorStore(ScriptedCursor([(b"a", b"1"), error])), None, None, True, True, True, True, False)
    assert scan.get_next() == [b"a", b"1"]
    exc, found = raised(scan.get_next)
    assert exc is error
    assert names(found) == [
        ours("ldb_range_iter.get_next"),
        ("has_next", __file__),
        ours("ldb_range_iter.has_next"),
        ("__next__", ScriptedCursor.__next__.__code__.co_filename),
    ]


# Made in the test: a raised exception keeps the traceback entries it collects.
@pytest.mark.parametrize(
    "make_error",
    [lambda: StopIteration("from RangeIter"), KeyboardInterrupt, GeneratorExit, lambda: SystemExit(3),
     lambda: MemoryError("fake")],
    ids=["StopIteration", "KeyboardInterrupt", "GeneratorExit", "SystemExit", "MemoryError"],
)
def test_any_exception_from_the_handle_passes_unchanged(make_error):
    error = make_error()
    exc, found = raised(kv.ldb_iterator, RefusingStore(error))
    assert exc is error
    assert exc.__context__ is None and exc.__cause__ is None
    assert names(found)[:2] == [ours("ldb_iterator.__init__"), ours("ldb_range_iter.__init__")]


def test_an_exception_keeps_the_entries_it_already_had():
    error = Refused("again")
    try:
        raise error
    except Refused:
        pass
    earlier = entries(error.__traceback__)
    exc, found = raised(kv.ldb_range_iter, RefusingStore(error), None, None, True, True, True, True, False)
    assert exc is error
    assert names(found)[:2] == [ours("ldb_range_iter.__init__"), ("RangeIter", __file__)]
    # The traceback grows on top of what was there; nothing is replaced.
    assert names(entries(exc.__traceback__))[-len(earlier):] == names(earlier)
