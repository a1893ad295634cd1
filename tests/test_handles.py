"""Every database handle against one table: the classic binding's RangeIter
contract, the rest of the handle surface, and the module's scans on top.

The kinds come from tests/handle_kinds.py; each test below runs once per kind
(a kind whose store or client is missing here skips)."""

from __future__ import annotations

import gc
import itertools
import json
import os
import subprocess
import sys
import types
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import handle_kinds
import lib_zad.kv_iter as kv
import pymodel
from conftest import (MemoryStore, close_while_stepping, drain, failures, in_forked_child, parent_goes_on,
                      threads_switch_often)
from handle_kinds import Kind
from lib_zad.handles import ForkedHandleError, HandleClosedError

# Keys ending in 0xff and prefixes of each other are where bound handling goes wrong.
KEYS = [b"", b"\x00", b"a", b"a\x00", b"a\xff", b"a\xff\xff", b"b", b"ba", b"c\xff", b"\xff", b"\xff\xff"]
ABSENT = [b"0", b"a\x01", b"a\xff\x00", b"a\xff\xff\x00", b"bb", b"c", b"c\xff\x00", b"\xfe", b"\xff\x00",
          b"\xff\xff\xff"]
BOUNDS: List[Optional[bytes]] = [None, *KEYS, *ABSENT]
VALUES = {k: b"v%d" % i for i, k in enumerate(KEYS)}


def stored(kind: Kind) -> Dict[bytes, bytes]:
    """What each handle is filled with: VALUES, less the empty key where the store refuses it."""
    return {k: v for k, v in VALUES.items() if k or kind.empty_key}


def expected(data: Dict[bytes, bytes], lo: Optional[bytes], hi: Optional[bytes], include_value: bool,
             reverse: bool) -> List[Any]:
    keys = sorted(k for k in data if (lo is None or k >= lo) and (hi is None or k <= hi))
    if reverse:
        keys.reverse()
    return [(k, data[k]) for k in keys] if include_value else keys


@pytest.fixture(params=sorted(handle_kinds.KINDS))
def kind(request: pytest.FixtureRequest) -> Kind:
    return handle_kinds.KINDS[request.param]


@pytest.fixture
def empty(kind: Kind, request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Any]:
    with kind.open_empty(request, tmp_path) as handle:
        yield handle


@pytest.fixture
def handle(kind: Kind, empty: Any) -> Any:
    empty.put_many(stored(kind).items())
    return empty


def rows_of(cursor: Any, kind: Kind) -> List[Any]:
    rows = list(cursor)
    if kind.ours:
        for row in rows:
            if type(row) is tuple:
                assert len(row) == 2 and type(row[0]) is bytes and type(row[1]) is bytes, row
            else:
                assert type(row) is bytes, row
    return rows


def scan(source: Any, lo: Optional[bytes] = None, hi: Optional[bytes] = None, include_value: bool = True,
         reverse: bool = False) -> Any:
    # By keyword, as the module calls it: the classic binding's positional
    # parameters after key_to are others.
    return source.RangeIter(key_from=lo, key_to=hi, include_value=include_value, reverse=reverse)


# ---------------------------------------------------------------- RangeIter: the table

# (id, key_from, key_to, reverse, keys in order); values follow from VALUES.
RANGES = [
    ("both bounds keys", b"a", b"b", False, [b"a", b"a\x00", b"a\xff", b"a\xff\xff", b"b"]),
    ("both bounds keys, descending", b"a", b"b", True, [b"b", b"a\xff\xff", b"a\xff", b"a\x00", b"a"]),
    ("bounds between keys", b"a0", b"b0", False, [b"a\xff", b"a\xff\xff", b"b"]),
    ("bounds between keys, descending", b"a0", b"b0", True, [b"b", b"a\xff\xff", b"a\xff"]),
    ("bounds absent, nothing between", b"bb", b"c", False, []),
    ("equal bounds, a key", b"ba", b"ba", False, [b"ba"]),
    ("equal bounds, a key, descending", b"ba", b"ba", True, [b"ba"]),
    ("equal bounds, absent", b"a\x01", b"a\x01", True, []),
    ("inverted", b"b", b"a", False, []),
    ("inverted, descending", b"b", b"a", True, []),
    ("no start", None, b"\x00\x00", False, [b"", b"\x00"]),
    ("no start, descending", None, b"\x00\x00", True, [b"\x00", b""]),
    ("no end", b"c\xff", None, False, [b"c\xff", b"\xff", b"\xff\xff"]),
    ("no end, descending from the last key", b"\xff\xff", None, True, [b"\xff\xff"]),
    ("keys of 0xff bytes", b"a\xff", b"a\xff\xff", False, [b"a\xff", b"a\xff\xff"]),
    ("stop after 0xff keys, descending", b"\xff", b"\xff\xff\x00", True, [b"\xff\xff", b"\xff"]),
    ("beyond the last key", b"\xff\xff\xff", None, False, []),
    ("beyond the last key, descending", b"\xff\xff\xff", None, True, []),
    ("before the first key, descending", None, b"", True, [b""]),
    ("empty key bounds", b"", b"", False, [b""]),
    ("no bounds", None, None, False, sorted(KEYS)),
    ("no bounds, descending", None, None, True, sorted(KEYS, reverse=True)),
]


@pytest.mark.parametrize("include_value", [True, False], ids=["kv", "keys"])
@pytest.mark.parametrize("lo, hi, reverse, keys", [r[1:] for r in RANGES], ids=[r[0] for r in RANGES])
def test_range(kind: Kind, handle: Any, lo: Optional[bytes], hi: Optional[bytes], reverse: bool,
               keys: List[bytes], include_value: bool) -> None:
    data = stored(kind)
    keys = [k for k in keys if k in data]
    want = [(k, data[k]) for k in keys] if include_value else keys
    assert rows_of(scan(handle, lo, hi, include_value, reverse), kind) == want


@pytest.mark.parametrize("reverse", [False, True], ids=["asc", "desc"])
@pytest.mark.parametrize("include_value", [True, False], ids=["kv", "keys"])
def test_every_pair_of_bounds(kind: Kind, handle: Any, include_value: bool, reverse: bool) -> None:
    data = stored(kind)
    for lo, hi in itertools.product(BOUNDS, BOUNDS):
        cursor = scan(handle, lo, hi, include_value, reverse)
        if kind.native_cursor:
            # A generator in between would cost a Python frame per row.
            assert not isinstance(cursor, types.GeneratorType), (lo, hi)
        assert rows_of(cursor, kind) == expected(data, lo, hi, include_value, reverse), (lo, hi)


def test_flags_are_truth_values_and_bounds_any_buffer(kind: Kind, handle: Any) -> None:
    if not kind.ours:
        pytest.skip("the classic binding takes bool flags only")
    assert list(handle.RangeIter(bytearray(b"a"), memoryview(b"a\x00"), 0, 1)) == [b"a\x00", b"a"]
    assert list(handle.RangeIter(key_from=b"\xff", include_value=[], reverse=())) == [b"\xff", b"\xff\xff"]
    assert list(handle.RangeIter(b"b", b"ba", "yes", None)) == [(b"b", b"v6"), (b"ba", b"v7")]


@pytest.mark.parametrize("bound", ["a", 3, [97]], ids=["str", "int", "list"])
@pytest.mark.parametrize("which", ["key_from", "key_to"])
def test_bounds_that_are_not_bytes(kind: Kind, handle: Any, which: str, bound: Any) -> None:
    if not kind.ours:
        pytest.skip("the classic binding has messages of its own")
    for source in (handle, handle.snapshot()):
        with pytest.raises(TypeError) as info:
            source.RangeIter(**{which: bound})
        assert str(info.value) == "%s must be bytes, bytearray, memoryview or None, not %r" % (
            which, type(bound).__name__)


# Few distinct bytes, so that bounds often hit keys, prefixes and 0xff runs.
small_keys = st.lists(st.sampled_from([0x00, 0x01, 0x61, 0xFE, 0xFF]), max_size=3).map(bytes)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(keys=st.sets(small_keys, max_size=12), lo=st.none() | small_keys, hi=st.none() | small_keys,
       include_value=st.booleans(), reverse=st.booleans())
def test_random_ranges(kind: Kind, empty: Any, keys: Set[bytes], lo: Optional[bytes], hi: Optional[bytes],
                       include_value: bool, reverse: bool) -> None:
    # One store for all examples: each starts by emptying it.
    for key in list(empty.RangeIter(include_value=False)):
        empty.delete(bytes(key))
    data = {k: k + b"!" for k in keys if k or kind.empty_key}
    empty.put_many(data.items())
    assert list(scan(empty, lo, hi, include_value, reverse)) == expected(data, lo, hi, include_value, reverse)


# ---------------------------------------------------------------- what a cursor sees


@pytest.mark.parametrize("reverse", [False, True], ids=["asc", "desc"])
@pytest.mark.parametrize("include_value", [True, False], ids=["kv", "keys"])
def test_writes_after_rangeiter_are_not_seen(kind: Kind, handle: Any, include_value: bool, reverse: bool) -> None:
    data = stored(kind)
    before = expected(data, b"a\x00", b"ba", include_value, reverse)
    untouched = scan(handle, b"a\x00", b"ba", include_value, reverse)  # not advanced before the writes
    started = scan(handle, b"a\x00", b"ba", include_value, reverse)
    first = next(started)
    # One row, which is key_from: plyvel's handle takes another path for it.
    single = scan(handle, b"ba", b"bb", include_value, reverse)
    handle.put(b"a\x01", b"new")   # inside the range
    handle.put(b"b", b"changed")
    handle.delete(b"a\xff")
    handle.put_many([(b"a\xff\x00", b"new"), (b"ba", b"changed")])
    assert list(untouched) == before
    assert [first, *started] == before
    assert list(single) == expected(stored(kind), b"ba", b"ba", include_value, reverse)
    data.update({b"a\x01": b"new", b"b": b"changed", b"a\xff\x00": b"new", b"ba": b"changed"})
    del data[b"a\xff"]
    assert list(scan(handle, b"a\x00", b"ba", include_value, reverse)) == expected(
        data, b"a\x00", b"ba", include_value, reverse)


def test_snapshot_kept_across_writes(kind: Kind, handle: Any) -> None:
    data = stored(kind)
    snap = handle.snapshot()
    handle.put(b"a\x01", b"new")
    handle.delete(b"b")
    handle.put_many([(b"a", b"changed"), (b"\xff\x00", b"new")])
    for lo, hi, iv, rev in itertools.product([None, b"a", b"a0"], [None, b"b", b"\xff\x00"], [True, False],
                                             [False, True]):
        assert list(scan(snap, lo, hi, iv, rev)) == expected(data, lo, hi, iv, rev), (lo, hi, iv, rev)
    # Two cursors of one snapshot, stepped in turn, and reads in between.
    up, down = scan(snap, b"a", None), scan(snap, None, b"b", False, True)
    steps = []
    for a, b in zip(up, down):
        steps.append((a, b))
        if kind.ours:
            assert snap.get(b"b") == data[b"b"] and snap.get(b"a\x01") is None
    assert steps == list(zip(expected(data, b"a", None, True, False), expected(data, None, b"b", False, True)))
    now = dict(data)
    now.update({b"a\x01": b"new", b"a": b"changed", b"\xff\x00": b"new"})
    del now[b"b"]
    assert list(handle.RangeIter()) == expected(now, None, None, True, False)
    if kind.ours:
        assert handle.get(b"b") is None and handle.get(b"a") == b"changed"
        cursor = snap.RangeIter()
        assert next(cursor) == expected(data, None, None, True, False)[0]
        shown = repr(snap)
        assert shown.startswith("<%s " % type(snap).__name__) and not shown.endswith(" closed>")
        snap.close()
        snap.close()  # idempotent
        assert snap.closed and repr(snap) == shown[:-1] + " closed>"
        with pytest.raises(HandleClosedError) as info:
            snap.RangeIter()
        assert str(info.value) == shown + " is closed"
        with pytest.raises(HandleClosedError) as stale:
            next(cursor)
        assert str(stale.value) == shown + " is closed"
        assert handle.get(b"a") == b"changed"  # the handle is still open


@pytest.mark.parametrize("reverse", [False, True], ids=["asc", "desc"])
@pytest.mark.parametrize("include_value", [True, False], ids=["kv", "keys"])
def test_close_during_a_scan(kind: Kind, handle: Any, include_value: bool, reverse: bool) -> None:
    if not kind.closes:
        pytest.skip("this kind cannot be closed")
    rows = expected(stored(kind), b"a", b"c", include_value, reverse)
    cursor = scan(handle, b"a", b"c", include_value, reverse)
    snap = handle.snapshot()
    snap_cursor = scan(snap, b"a", b"c", include_value, reverse)
    assert next(cursor) == rows[0] and next(snap_cursor) == rows[0]
    shown = repr(handle)
    assert not shown.endswith(" closed>")
    handle.close()
    for stale in (cursor, cursor, snap_cursor, snap_cursor):  # twice: still an error, not a crash or the end
        with pytest.raises(HandleClosedError) as info:
            next(stale)
        assert str(info.value) == shown + " is closed"
    handle.close()  # idempotent
    assert handle.closed
    assert repr(handle) == shown[:-1] + " closed>"
    for call in (lambda: handle.RangeIter(), lambda: handle.get(b"a"), lambda: handle.put(b"a", b"1"),
                 lambda: handle.delete(b"a"), lambda: handle.put_many([]), lambda: handle.snapshot(),
                 lambda: snap.RangeIter()):
        with pytest.raises(HandleClosedError) as closed:
            call()
        assert str(closed.value) == shown + " is closed"
    snap.close()  # after its handle: no error


def test_close_as_context_manager(kind: Kind, empty: Any) -> None:
    if not kind.closes:
        pytest.skip("this kind cannot be closed")
    with empty as same:
        assert same is empty and not empty.closed
    assert empty.closed


@pytest.mark.parametrize("opener", ["leveldb", "plyvel", "rocksdict", "lmdb"])
def test_close_releases_the_store_while_scans_live(tmp_path: Path, opener: str) -> None:
    cls = handle_class(opener)
    path = tmp_path / "store"
    handle = cls(path, create_if_missing=True)
    handle.put_many([(b"a", b"1"), (b"b", b"2"), (b"c", b"3")])
    snap = handle.snapshot()
    cursors = [handle.RangeIter(), handle.RangeIter(b"a", b"b", False, True), snap.RangeIter(),
               snap.RangeIter(None, b"c", True, True)]
    scans = [kv.ldb_iterator(handle, prefix=b""), kv.ldb_range_iter(snap, b"b", None, True, False, True, True, False)]
    assert [next(c) for c in cursors] == [(b"a", b"1"), b"b", (b"a", b"1"), (b"c", b"3")]
    assert [s.get_next() for s in scans] == [[b"a", b"1"], [b"b", b"2"]]
    shown = repr(handle)
    handle.close()
    # Every scan above is still referenced, its store cursor mid-way.
    with cls(path) as again:
        again.put(b"d", b"4")
        assert list(again.RangeIter()) == [(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")]
    for step in [c.__next__ for c in cursors] + [s.get_next for s in scans] + [s.has_next for s in scans]:
        with pytest.raises(HandleClosedError) as info:
            step()
        assert str(info.value) == shown + " is closed"
    assert snap.closed and repr(snap) == "<%s of %r closed>" % (type(snap).__name__, handle)


# ---------------------------------------------------------------- threads and processes

THREAD_ROWS = [(b"k%05d" % i, b"v" * 100) for i in range(400)]
# Options that spare the many small stores of a test a disk flush at each write.
UNSYNCED: Dict[str, Dict[str, Any]] = {"leveldb": {}, "plyvel": {}, "rocksdict": {}, "lmdb": {"sync": False}}


class Flaky:
    """A store cursor of `count` rows that raises instead at the rows in `bad`, and goes on after."""

    def __init__(self, count: int, bad: Set[int]) -> None:
        self.at, self.count, self.bad = 0, count, bad

    def __iter__(self) -> "Flaky":
        return self

    def __next__(self) -> int:
        at, self.at = self.at, self.at + 1
        if at in self.bad:
            raise OSError("row %d unreadable" % at)
        if at >= self.count:
            raise StopIteration
        return at


def test_a_store_error_mid_scan_comes_in_its_row_s_place() -> None:
    # Every handle's cursor goes through this guard, which reads rows ahead under the lock.
    from lib_zad.handles._base import _Closable

    class Guarding(_Closable):
        def _describe(self) -> str:
            return "guarding"

    owner = Guarding()
    cursor = owner._guard(Flaky(150, {3, 70, 71, 149}))
    seen: List[Any] = []
    for _ in range(200):
        try:
            seen.append(next(cursor))
        except OSError as e:
            seen.append(str(e))
        except StopIteration:
            seen.append("end")
    assert seen == ([0, 1, 2, "row 3 unreadable", *range(4, 70), "row 70 unreadable", "row 71 unreadable",
                     *range(72, 149), "row 149 unreadable"] + ["end"] * 50)
    cursor = owner._guard(Flaky(150, set()))
    assert next(cursor) == 0
    owner.close()
    for _ in range(2):  # rows read ahead are not handed out after close
        with pytest.raises(HandleClosedError) as info:
            next(cursor)
        assert str(info.value) == "<Guarding guarding> is closed"


@pytest.mark.parametrize("opener", ["leveldb", "plyvel", "rocksdict", "lmdb"])
def test_close_from_another_thread_mid_scan(tmp_path: Path, opener: str) -> None:
    cls = handle_class(opener)
    with threads_switch_often():
        for round in range(200):
            handle = cls(tmp_path / str(round), create_if_missing=True, **UNSYNCED[opener])
            handle.put_many(THREAD_ROWS)
            snap = handle.snapshot()
            steps: List[Any] = [
                handle.RangeIter().__next__, snap.RangeIter().__next__, handle.RangeIter(reverse=True).__next__,
                snap.RangeIter(include_value=False, reverse=True).__next__, lambda: handle.get(b"k00001"),
                lambda: snap.get(b"k00002"), lambda: handle.put(b"k00003", b"w"),
            ]
            close_while_stepping(handle, steps, round)
    with cls(tmp_path / "0") as again:  # the store was released whole
        assert again.get(b"k00399") == b"v" * 100


def files_of(path: Path) -> List[Tuple[str, int, int]]:
    return sorted((str(p.relative_to(path)), p.stat().st_size, p.stat().st_mtime_ns) for p in path.rglob("*"))


@pytest.mark.parametrize("opener", ["leveldb", "plyvel", "rocksdict", "lmdb"])
def test_a_forked_child_never_touches_its_parents_store(tmp_path: Path, opener: str) -> None:
    cls = handle_class(opener)
    path = tmp_path / "store"
    handle = cls(path, create_if_missing=True)
    old = [(b"k%04d" % i, b"old" * 50) for i in range(2000)]
    handle.put_many(old)
    snap = handle.snapshot()
    cursor, snap_cursor = handle.RangeIter(), snap.RangeIter(reverse=True)
    assert next(cursor) == old[0] and next(snap_cursor) == old[-1]
    shown = repr(handle)
    before = files_of(path)
    parent = os.getpid()

    def child() -> Any:
        nonlocal handle, snap, cursor, snap_cursor
        calls = {
            "put": lambda: handle.put(b"c", b"child"), "get": lambda: handle.get(b"k0001"),
            "delete": lambda: handle.delete(b"k0001"), "put_many": lambda: handle.put_many([(b"c", b"child")]),
            "RangeIter": lambda: handle.RangeIter(), "snapshot": lambda: handle.snapshot(),
            "cursor": lambda: next(cursor), "snapshot get": lambda: snap.get(b"k0001"),
            "snapshot RangeIter": lambda: snap.RangeIter(), "snapshot cursor": lambda: next(snap_cursor),
            "close": handle.close, "get after close": lambda: handle.get(b"k0001"),
        }
        seen = failures(calls)
        # Dropped and collected here, as at the child's exit: no store object may be freed.
        handle = snap = cursor = snap_cursor = None
        gc.collect()
        return seen

    refused = ["ForkedHandleError", "%s belongs to process %d, which this process was forked from: open the store "
                                    "again in this process" % (shown, parent)]
    assert in_forked_child(child) == {name: (["no error", ""] if name == "close" else refused) for name in [
        "put", "get", "delete", "put_many", "RangeIter", "snapshot", "cursor", "snapshot get", "snapshot RangeIter",
        "snapshot cursor", "close", "get after close"]}
    assert issubclass(ForkedHandleError, HandleClosedError)
    assert files_of(path) == before
    parent_goes_on(handle, snap, cursor, snap_cursor, old, lambda: cls(path))


# ---------------------------------------------------------------- writes


def test_put_get_delete(kind: Kind, handle: Any) -> None:
    assert handle.get(b"a\xff") == VALUES[b"a\xff"]
    assert handle.get(b"a\x01") is None
    handle.put(b"a\x01", b"x")
    handle.put(b"a\xff", b"y")
    handle.delete(b"ba")
    handle.delete(b"not there")  # deleting an absent key is no error
    assert [handle.get(k) for k in (b"a\x01", b"a\xff", b"ba")] == [b"x", b"y", None]


def test_put_many_is_atomic(kind: Kind, handle: Any) -> None:
    def pairs() -> Iterator[Tuple[bytes, bytes]]:
        yield (b"x1", b"1")
        yield (b"a", b"overwritten")
        raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        handle.put_many(pairs())
    assert handle.get(b"x1") is None and handle.get(b"a") == VALUES[b"a"]
    handle.put_many(iter([(b"x1", b"1"), (b"x2", b"2")]))
    assert list(scan(handle, b"x", b"y")) == [(b"x1", b"1"), (b"x2", b"2")]


def test_keys_and_values_any_buffer(kind: Kind, handle: Any) -> None:
    if not kind.ours:
        pytest.skip("the classic binding's own methods")
    for buffer in (bytearray, memoryview):
        handle.put(buffer(b"x1"), buffer(b"1"))
        handle.put_many([(buffer(b"x2"), buffer(b"2"))])
        handle.delete(buffer(b"a"))
        got = handle.get(buffer(b"x1"))
        assert type(got) is bytes and got == b"1"
        assert handle.snapshot().get(buffer(b"x2")) == b"2"
    assert list(scan(handle, b"a", b"y")) == expected(
        {**stored(kind), b"x1": b"1", b"x2": b"2"}, b"a\x00", b"y", True, False)


# (id, the call with one argument replaced, the argument's name)
NOT_BYTES = [
    ("put key", lambda h, bad: h.put(bad, b"v"), "key"),
    ("put value", lambda h, bad: h.put(b"x", bad), "value"),
    ("get", lambda h, bad: h.get(bad), "key"),
    ("delete", lambda h, bad: h.delete(bad), "key"),
    ("snapshot get", lambda h, bad: h.snapshot().get(bad), "key"),
    ("put_many key, first pair", lambda h, bad: h.put_many([(bad, b"v"), (b"x", b"1")]), "key"),
    ("put_many key, middle pair", lambda h, bad: h.put_many([(b"x", b"1"), (bad, b"v"), (b"y", b"2")]), "key"),
    ("put_many value, last pair", lambda h, bad: h.put_many([(b"x", b"1"), (b"y", b"2"), (b"z", bad)]), "value"),
]


@pytest.mark.parametrize("bad", ["k", None, 3], ids=["str", "None", "int"])
@pytest.mark.parametrize("call, name", [c[1:] for c in NOT_BYTES], ids=[c[0] for c in NOT_BYTES])
def test_keys_and_values_that_are_not_bytes(kind: Kind, handle: Any, call: Any, name: str, bad: Any) -> None:
    if not kind.ours:
        pytest.skip("the classic binding has messages of its own")
    with pytest.raises(TypeError) as info:
        call(handle, bad)
    assert str(info.value) == "%s must be bytes, bytearray or memoryview, not %r" % (name, type(bad).__name__)
    assert list(handle.RangeIter()) == expected(stored(kind), None, None, True, False)  # nothing written


# ---------------------------------------------------------------- the module's scans on each handle

SCANS: List[Dict[str, Any]] = [
    dict(),
    dict(reverse=True),
    dict(start=b"a", stop=b"b"),
    dict(start=b"a", stop=b"b", reverse=True),
    dict(start=b"a", stop=b"b", include_start=False, include_stop=True),
    dict(start=b"a", stop=b"b", include_start=False, include_stop=True, reverse=True),
    dict(start=b"a0", stop=b"\xff", include_value=False),
    dict(start=b"a0", stop=b"\xff", include_key=False, reverse=True),
    dict(start=b"\xff", include_stop=True, include_key=False, include_value=False),
    dict(stop=b"a\xff", include_value=False, reverse=True),
    dict(start=b"b", stop=b"a"),
    dict(prefix=b"a"),
    dict(prefix=b"a", reverse=True),
    dict(prefix=b"a\xff", include_value=False),
    dict(prefix=b"a\xff", include_value=False, reverse=True),
    dict(prefix=b"\xff"),
    dict(prefix=b"\xff", reverse=True, include_key=False),
    dict(prefix=b""),
    dict(prefix=b"", reverse=True),
    dict(prefix=b"c", reverse=True),
    dict(prefix=b"bb"),
]


@pytest.mark.parametrize("options", SCANS, ids=[",".join("%s=%r" % kv for kv in o.items()) or "all"
                                                for o in SCANS])
def test_module_scans_match_the_model(kind: Kind, handle: Any, options: Dict[str, Any]) -> None:
    model = MemoryStore(stored(kind).items())
    want = drain(pymodel.ldb_iterator(model, **options))
    assert drain(kv.ldb_iterator(handle, **options)) == want
    direct = (kv.ldb_prefix_iterator(handle, options["prefix"], options.get("include_key", True),
                                     options.get("include_value", True), options.get("reverse", False))
              if "prefix" in options else
              kv.ldb_range_iter(handle, options.get("start"), options.get("stop"),
                                options.get("include_start", True), options.get("include_stop", False),
                                options.get("include_key", True), options.get("include_value", True),
                                options.get("reverse", False)))
    assert drain(direct) == want


# ---------------------------------------------------------------- opening stores

EMBEDDED = {"leveldb": ("LevelDB", "LevelDBHandle"), "plyvel": ("LevelDB", "PlyvelHandle"),
            "rocksdict": ("RocksDB", "RocksDictHandle"), "lmdb": ("LMDB", "LmdbHandle")}
DESCRIBED = {"LevelDB": "a LevelDB store", "RocksDB": "a RocksDB store", "LMDB": "an LMDB environment"}


def handle_class(kind_name: str) -> Any:
    client = {"leveldb": "lib_zad.handles._leveldb", "plyvel": "plyvel", "rocksdict": "rocksdict",
              "lmdb": "lmdb"}[kind_name]
    if client is not None:
        pytest.importorskip(client)
    import lib_zad.handles

    return getattr(lib_zad.handles, EMBEDDED[kind_name][1])


def tree(path: Path) -> List[Tuple[str, int]]:
    return sorted((str(p.relative_to(path)), p.stat().st_size if p.is_file() else -1) for p in path.rglob("*"))


@pytest.mark.parametrize("opener, other", [(a, b) for a in sorted(EMBEDDED) for b in sorted(EMBEDDED)
                                           if EMBEDDED[a][0] != EMBEDDED[b][0]])
def test_a_store_of_another_kind_is_refused_untouched(tmp_path: Path, opener: str, other: str) -> None:
    cls, other_cls = handle_class(opener), handle_class(other)
    path = tmp_path / "store"
    with other_cls(path, create_if_missing=True) as h:
        h.put(b"k", b"v")
    before = tree(path)
    for create in (False, True):
        with pytest.raises(ValueError) as info:
            cls(path, create_if_missing=create)
        assert str(info.value) == "%r is not a %s store: it holds %s" % (
            str(path), EMBEDDED[opener][0], DESCRIBED[EMBEDDED[other][0]])
    assert tree(path) == before
    with other_cls(path) as again:
        assert list(again.RangeIter()) == [(b"k", b"v")]


@pytest.mark.parametrize("opener", sorted(EMBEDDED))
def test_missing_store_and_other_paths(tmp_path: Path, opener: str) -> None:
    cls, name = handle_class(opener), EMBEDDED[opener][0]
    missing = tmp_path / "missing"
    for path in (missing, tmp_path / "empty"):
        (tmp_path / "empty").mkdir(exist_ok=True)
        with pytest.raises(FileNotFoundError) as info:
            cls(path)  # create_if_missing is false by default
        assert str(info.value) == "[Errno 2] no %s store here (create_if_missing=True makes one): %r" % (
            name, str(path))
    assert not missing.exists()
    (tmp_path / "file").write_bytes(b"not a store")
    (tmp_path / "junk").mkdir()
    (tmp_path / "junk" / "notes.txt").write_text("hello")
    for path, what in ((tmp_path / "file", "a file"), (tmp_path / "junk", "files of no store this package knows")):
        with pytest.raises(ValueError) as refused:
            cls(path, create_if_missing=True)
        assert str(refused.value) == "%r is not a %s store: it holds %s" % (str(path), name, what)
    assert sorted(os.listdir(tmp_path / "junk")) == ["notes.txt"]
    with cls(missing, create_if_missing=True) as made:
        made.put(b"k", b"v")
        assert repr(made) == "<%s path=%r>" % (EMBEDDED[opener][1], str(missing))
        assert repr(made.snapshot()) == "<%s of %r>" % (EMBEDDED[opener][1].replace("Handle", "Snapshot"), made)
    with cls(missing) as reopened:
        assert reopened.get(b"k") == b"v"


class FsPath:
    """An os.PathLike that is not a pathlib path, giving bytes or str."""

    def __init__(self, path: Any) -> None:
        self.path = path

    def __fspath__(self) -> Any:
        return self.path


PATH_FORMS = [("str", str), ("bytes", os.fsencode), ("pathlib", Path), ("PathLike of bytes",
              lambda p: FsPath(os.fsencode(p)))]


@pytest.mark.parametrize("form", [f[1] for f in PATH_FORMS], ids=[f[0] for f in PATH_FORMS])
@pytest.mark.parametrize("opener", sorted(EMBEDDED))
def test_paths_of_every_form(tmp_path: Path, opener: str, form: Any) -> None:
    cls = handle_class(opener)
    path = tmp_path / "store"
    with cls(form(path), create_if_missing=True) as made:
        made.put(b"k", b"v")
        assert made.path == str(path)
    with cls(form(path)) as again:  # an existing store of the right kind
        assert list(again.RangeIter()) == [(b"k", b"v")]
    with pytest.raises(TypeError) as info:
        cls(3)
    assert str(info.value) == "path must be str, bytes or os.PathLike, not 'int'"


@pytest.mark.parametrize("opener", sorted(EMBEDDED))
def test_a_dangling_link_is_named(tmp_path: Path, opener: str) -> None:
    cls = handle_class(opener)
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "nowhere")
    for create in (False, True):
        with pytest.raises(ValueError) as info:
            cls(link, create_if_missing=create)
        assert str(info.value) == "%r is not a %s store: it is a symbolic link to %r, which does not exist" % (
            str(link), EMBEDDED[opener][0], str(tmp_path / "nowhere"))
    assert sorted(os.listdir(tmp_path)) == ["link"]


FLAGS = [("leveldb", "create_if_missing"), ("leveldb", "error_if_exists"), ("leveldb", "paranoid_checks"),
         ("plyvel", "create_if_missing"), ("plyvel", "error_if_exists"), ("plyvel", "paranoid_checks"),
         ("rocksdict", "create_if_missing"), ("rocksdict", "read_only"),
         ("lmdb", "create_if_missing"), ("lmdb", "subdir"), ("lmdb", "readonly"), ("lmdb", "lock")]


@pytest.mark.parametrize("value", ["no", 0, None], ids=["str", "int", "None"])
@pytest.mark.parametrize("opener, flag", FLAGS, ids=["%s-%s" % f for f in FLAGS])
def test_flags_are_true_or_false(tmp_path: Path, opener: str, flag: str, value: Any) -> None:
    cls = handle_class(opener)
    with pytest.raises(TypeError) as info:
        cls(tmp_path / "store", **{flag: value})
    assert str(info.value) == "%s must be True or False, not %r" % (flag, type(value).__name__)
    assert os.listdir(tmp_path) == []  # checked before anything was made


def test_plyvel_options_reach_plyvel(tmp_path: Path) -> None:
    plyvel = pytest.importorskip("plyvel")
    from lib_zad.handles.plyvel import open_store

    with open_store(tmp_path / "db", create_if_missing=True, error_if_exists=True) as h:
        h.put(b"k", b"v")
    with pytest.raises(plyvel.Error):
        open_store(tmp_path / "db", error_if_exists=True)
    with open_store(tmp_path / "db") as h:
        for call, given in ((lambda: h.put(b"k", b"x", sync="yes"), "str"), (lambda: h.delete(b"k", sync=1), "int"),
                            (lambda: h.put_many([(b"k", b"x")], sync=None), "NoneType")):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == "sync must be True or False, not %r" % given
        assert h.get(b"k") == b"v"
    with open_store(tmp_path / "db", lru_cache_size=1 << 20) as h:
        assert h.db.get(b"k") == b"v" and h.snapshot().get(b"k") == b"v"


def test_rocksdict_options_and_pickled_stores(tmp_path: Path) -> None:
    rocksdict = pytest.importorskip("rocksdict")
    from lib_zad.handles import RocksDictHandle

    with RocksDictHandle(tmp_path / "db", True, max_open_files=64, write_buffer_size=1 << 20) as h:
        h.put(b"k", b"v")
    with pytest.raises(TypeError) as info:
        RocksDictHandle(tmp_path / "db", no_such_option=1)
    assert str(info.value) == ("RocksDictHandle() got an unexpected keyword argument 'no_such_option' "
                               "(rocksdict.Options has no set_no_such_option)")
    with RocksDictHandle(tmp_path / "db", read_only=True) as ro:
        assert ro.get(b"k") == b"v"
    pickled = tmp_path / "pickled"
    db = rocksdict.Rdict(str(pickled))  # rocksdict's default mode: type-tagged keys
    db[b"k"] = b"v"
    db.close()
    assert json.loads((pickled / "rocksdict-config.json").read_text())["raw_mode"] is False
    with pytest.raises(ValueError) as refused:
        RocksDictHandle(pickled)
    assert str(refused.value) == ("%r holds rocksdict's pickled keys (made without raw_mode); "
                                  "RocksDictHandle reads stores of plain byte keys" % str(pickled))


def test_lmdb_named_and_main_databases(tmp_path: Path) -> None:
    pytest.importorskip("lmdb")
    from lib_zad.handles import LmdbHandle

    path = tmp_path / "env"
    with LmdbHandle(path, create_if_missing=True, db="rows") as h:
        h.put_many([(b"a", b"1"), (b"b", b"2")])
        assert repr(h) == "<LmdbHandle path=%r db=b'rows'>" % str(path)
    with LmdbHandle(path) as main:
        # The main database holds one record per named database.
        assert list(main.RangeIter(include_value=False)) == [b"rows"]
    with pytest.raises(TypeError) as wrong:
        LmdbHandle(path, db=3)
    assert str(wrong.value) == "db must be str, bytes or None, not 'int'"
    with pytest.raises(KeyError) as info:
        LmdbHandle(path, db=b"other")
    assert info.value.args[0] == "%r has no database named b'other' (create_if_missing=True makes one)" % str(path)
    with LmdbHandle(path, db=b"rows", readonly=True) as ro:
        assert list(ro.RangeIter(b"b")) == [(b"b", b"2")]
    # A long bound is a bound like any other, though LMDB keys are at most 511 bytes.
    with LmdbHandle(path, db="rows") as h:
        assert list(h.RangeIter(b"a" * 600, None, False)) == [b"b"]
        assert list(h.RangeIter(None, b"a" * 600, False, True)) == [b"a"]
    single = tmp_path / "single.mdb"
    with pytest.raises(FileNotFoundError):
        LmdbHandle(single, subdir=False)
    with LmdbHandle(single, True, subdir=False) as one:
        one.put(b"k", b"v")
    with LmdbHandle(single, subdir=False) as one:
        assert one.get(b"k") == b"v"


# (flags of a database another program made, what the refusal says of them)
ODD_DATABASES = [
    (dict(reverse_key=True), "reverse_key=True (keys compared from their last byte)"),
    (dict(integerkey=True), "integerkey=True (keys compared as native integers)"),
    (dict(dupsort=True), "dupsort=True (several values per key)"),
    (dict(dupsort=True, integerdup=True),
     "dupsort=True (several values per key), integerdup=True (the values of a key compared as native integers)"),
]


@pytest.mark.parametrize("flags, said", ODD_DATABASES, ids=[",".join(f) for f, _ in ODD_DATABASES])
def test_lmdb_refuses_databases_out_of_bytewise_order(tmp_path: Path, flags: Dict[str, bool], said: str) -> None:
    lmdb = pytest.importorskip("lmdb")
    from lib_zad.handles import LmdbHandle

    path = tmp_path / "env"
    env = lmdb.open(str(path), max_dbs=2)  # made by another program, with its own flags
    odd = env.open_db(b"odd", **flags)
    with env.begin(write=True, db=odd) as txn:
        for n in (1, 2, 256, 65536):  # native integers of 8 bytes, which every flag takes as keys and values
            txn.put(n.to_bytes(8, sys.byteorder), (n + 1).to_bytes(8, sys.byteorder))
    env.close()
    for create in (False, True):
        with pytest.raises(ValueError) as info:
            LmdbHandle(path, create_if_missing=create, db="odd")
        assert str(info.value) == ("the database b'odd' of %r was made with %s: LmdbHandle reads only databases "
                                   "of unique keys in bytewise order" % (str(path), said))
    with LmdbHandle(path) as main:  # the refusals left nothing open
        assert list(main.RangeIter(include_value=False)) == [b"odd"]


SECOND_OPEN = ("%r is already open in this process, by %s: a second LMDB environment on the same file would drop "
               "the reader locks of the first when it is closed, letting writers reuse pages that its readers "
               "still read; use that handle or close it first")


def test_lmdb_refuses_a_second_environment_on_one_file(tmp_path: Path) -> None:
    pytest.importorskip("lmdb")
    from lib_zad.handles import LmdbHandle

    path, link = tmp_path / "env", tmp_path / "link"
    first = LmdbHandle(path, create_if_missing=True, db="rows")
    link.symlink_to(path)
    for other, options in ((path, {"db": "rows"}), (link, {}), (str(path) + "/", {"readonly": True}),
                           (path, {"db": "other", "create_if_missing": True})):
        with pytest.raises(ValueError) as info:
            LmdbHandle(other, **options)
        assert str(info.value) == SECOND_OPEN % (str(other), repr(first))
    first.put(b"k", b"v")  # the refusals touched nothing of the first
    cursor = first.RangeIter()
    shown = repr(first)
    del first  # unclosed, its environment kept open by the cursor's transaction
    with pytest.raises(ValueError) as info:
        LmdbHandle(link, db="rows")
    assert str(info.value) == SECOND_OPEN % (str(link), shown)
    assert next(cursor) == (b"k", b"v")
    del cursor
    with LmdbHandle(link, db="rows") as second:
        assert second.get(b"k") == b"v"
    with LmdbHandle(path, db="rows") as third:  # after close()
        assert third.get(b"k") == b"v"
    # One file of an environment without a directory, reached by another name.
    single, hard = tmp_path / "single.mdb", tmp_path / "hard.mdb"
    with LmdbHandle(single, True, subdir=False) as one:
        os.link(single, hard)
        with pytest.raises(ValueError) as info:
            LmdbHandle(hard, subdir=False)
        assert str(info.value) == SECOND_OPEN % (str(hard), repr(one))
    dangling = tmp_path / "dangling.mdb"
    dangling.symlink_to(tmp_path / "nowhere.mdb")
    with pytest.raises(ValueError) as refused:
        LmdbHandle(dangling, True, subdir=False)
    assert str(refused.value) == "%r is not a LMDB store: it is a symbolic link to %r, which does not exist" % (
        str(dangling), str(tmp_path / "nowhere.mdb"))


# A scan of one handle, a second handle on the same environment closed
# (dropping the process's reader locks), a writer in another process that
# reuses the pages the scan still reads: on CPython 3.8 with lmdb 1.x that
# aborted the interpreter; the refused second handle is what keeps the scan
# sound.  In a child, so that an abort fails this test only.
SECOND_HANDLE_CHILD = """
import subprocess, sys
from lib_zad.handles import LmdbHandle
path, writer = sys.argv[1], sys.argv[2]
handle = LmdbHandle(path)
cursor = handle.RangeIter()
rows = [next(cursor)]
try:
    second = LmdbHandle(path)
except ValueError as e:
    print("refused:", str(e).partition(">: ")[2])
else:
    second.close()
subprocess.run([sys.executable, "-c", writer, path], check=True)
rows += cursor
print(len(rows), sorted(set(v for k, v in rows)))
"""
WRITER_CHILD = """
import sys, lmdb
env = lmdb.open(sys.argv[1], map_size=1 << 26)
env.reader_check()
for round in range(8):  # every page rewritten, again and again: freed pages are taken up
    with env.begin(write=True) as txn:
        for i in range(3000):
            txn.put(b"key%05d" % i, bytes([round + 2]) * 200)
env.close()
"""


def test_lmdb_second_handle_cannot_break_a_scan(tmp_path: Path) -> None:
    pytest.importorskip("lmdb")
    from lib_zad.handles import LmdbHandle

    path = tmp_path / "env"
    with LmdbHandle(path, create_if_missing=True, map_size=1 << 26) as h:
        h.put_many((b"key%05d" % i, b"\x01" * 200) for i in range(3000))
    out = subprocess.run([sys.executable, "-c", SECOND_HANDLE_CHILD, str(path), WRITER_CHILD],
                         capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == ["refused: a second LMDB environment on the same file would drop the reader "
                                       "locks of the first when it is closed, letting writers reuse pages that its "
                                       "readers still read; use that handle or close it first",
                                       "3000 [%r]" % (b"\x01" * 200)]


# ---------------------------------------------------------------- the package without clients

NO_CLIENTS = """
import sys
for name in ("plyvel", "rocksdict", "lmdb", "etcd3gw"):
    sys.modules[name] = None  # as if not installed
import lib_zad.handles as h
import lib_zad.plyvel_handle
for cls, args in ((h.PlyvelHandle, ("x",)), (h.RocksDictHandle, ("x",)), (h.LmdbHandle, ("x",))):
    try:
        cls(*args)
    except ImportError as e:
        print(cls.__name__, e.name, e)
from lib_zad.handles import EtcdCompactedError, EtcdError, EtcdOutcomeUnknownError, EtcdSnapshot, EtcdUnavailableError
print([(c.__module__, c.__name__) for c in (EtcdError, EtcdUnavailableError, EtcdOutcomeUnknownError,
                                            EtcdCompactedError, EtcdSnapshot)])
print(sorted(n for n in ("plyvel", "rocksdict", "lmdb", "etcd3gw") if sys.modules[n] is not None))
"""


def test_package_imports_without_any_client(tmp_path: Path) -> None:
    out = subprocess.run([sys.executable, "-c", NO_CLIENTS], capture_output=True, text=True, check=True,
                         cwd=str(tmp_path))
    assert out.stdout.splitlines() == [
        "PlyvelHandle plyvel PlyvelHandle needs the 'plyvel' package: pip install 'lib-zad-kv-iter[plyvel]'",
        "RocksDictHandle rocksdict RocksDictHandle needs the 'rocksdict' package: "
        "pip install 'lib-zad-kv-iter[rocksdb]'",
        "LmdbHandle lmdb LmdbHandle needs the 'lmdb' package: pip install 'lib-zad-kv-iter[lmdb]'",
        "[('lib_zad.handles.etcd', 'EtcdError'), ('lib_zad.handles.etcd', 'EtcdUnavailableError'), "
        "('lib_zad.handles.etcd', 'EtcdOutcomeUnknownError'), ('lib_zad.handles.etcd', 'EtcdCompactedError'), "
        "('lib_zad.handles.etcd', 'EtcdSnapshot')]",
        "[]",
    ]
    assert not (tmp_path / "x").exists()


def test_unknown_names_and_dir() -> None:
    import lib_zad.handles

    with pytest.raises(AttributeError) as info:
        lib_zad.handles.NoSuchHandle  # noqa: B018
    assert str(info.value) == "module 'lib_zad.handles' has no attribute 'NoSuchHandle'"
    assert {"PlyvelHandle", "RocksDictHandle", "LmdbHandle", "EtcdHandle", "HandleClosedError"} <= set(
        dir(lib_zad.handles))
    from lib_zad.handles import etcd

    for name in ("EtcdError", "EtcdUnavailableError", "EtcdOutcomeUnknownError", "EtcdCompactedError",
                 "EtcdSnapshot", "EtcdHandle"):
        assert getattr(lib_zad.handles, name) is getattr(etcd, name) and name in lib_zad.handles.__all__
    assert issubclass(lib_zad.handles.EtcdOutcomeUnknownError, lib_zad.handles.EtcdUnavailableError)


def test_former_plyvel_module_keeps_its_defaults(tmp_path: Path) -> None:
    pytest.importorskip("plyvel")
    import lib_zad.handles
    from lib_zad import plyvel_handle

    with plyvel_handle.open_store(tmp_path / "db") as old:  # still creates by default
        assert isinstance(old, lib_zad.handles.PlyvelHandle)
        old.write_batch([(b"k", b"v")])
        assert old.get(b"k") == b"v" and old.get(b"x", b"dflt") == b"dflt" and old.get(b"x") is None
    with plyvel_handle.PlyvelHandle(tmp_path / "db", create_if_missing=False) as again:
        assert list(again.RangeIter()) == [(b"k", b"v")]
    assert not hasattr(lib_zad.handles.PlyvelHandle, "write_batch")
