"""LevelDBHandle's own C++ beyond the shared table of tests/test_handles.py: LevelDB's
errors, its options, the lifetime of stores, snapshots and cursors, close() from another
thread and from code run mid-step, and os.fork().  Stores shared with plyvel are in
tests/test_leveldb_interop.py."""

from __future__ import annotations

import contextlib
import gc
import itertools
import os
import subprocess
import sys
import tempfile
import textwrap
import traceback
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

from handle_kinds import NOT_BUILT

pytest.importorskip("lib_zad.handles._leveldb", reason=NOT_BUILT)

import lib_zad.kv_iter as kv  # noqa: E402  (once the module is known to be there)
from conftest import (Colliding, close_while_stepping, failures, in_forked_child, parent_goes_on,  # noqa: E402
                      state, threads_switch_often)
from lib_zad.handles import ForkedHandleError, HandleClosedError, LevelDBHandle  # noqa: E402
from lib_zad.handles.leveldb import (  # noqa: E402
    LevelDBCorruptionError, LevelDBError, LevelDBIOError, LevelDBLockedError)

ROWS = [(b"k%05d" % i, b"v" * 100) for i in range(400)]


@pytest.fixture
def tmp_path() -> Iterator[Path]:
    """A directory of the test's own, removed after it.  (pytest's own keeps a record of
    each, which the refleak hunt would count as the test's leak.)"""
    with tempfile.TemporaryDirectory(prefix="kv-iter-leveldb.") as tmp:
        yield Path(tmp)


def made(path: Path, rows: List[Tuple[bytes, bytes]] = ROWS, **options: Any) -> Path:
    with LevelDBHandle(path, create_if_missing=True, **options) as handle:
        handle.put_many(rows)
    return path


def files_of(path: Path) -> List[Tuple[str, int, int]]:
    return sorted((str(p.relative_to(path)), p.stat().st_size, p.stat().st_mtime_ns) for p in path.rglob("*"))


# ---------------------------------------------------------------- LevelDB's errors


def test_a_store_open_in_this_process_is_locked(tmp_path: Path) -> None:
    path = made(tmp_path / "db")
    with LevelDBHandle(path) as first:
        with pytest.raises(LevelDBLockedError) as info:
            LevelDBHandle(path)
        assert str(info.value) == ("the store is open in another handle or process (IO error: lock %s/LOCK: "
                                   "already held by process)" % path)
        assert first.get(b"k00001") == b"v" * 100  # the first handle is untouched
    with LevelDBHandle(path) as again:  # closed: the LOCK is free at once
        assert again.get(b"k00399") == b"v" * 100
    assert issubclass(LevelDBLockedError, LevelDBIOError) and issubclass(LevelDBIOError, OSError)
    assert issubclass(LevelDBIOError, LevelDBError)


HOLDER = """
import sys
from lib_zad.handles import LevelDBHandle
handle = LevelDBHandle(sys.argv[1])
print("open", flush=True)
sys.stdin.read()
handle.close()
"""


def test_a_store_open_in_another_process_is_locked(tmp_path: Path) -> None:
    path = made(tmp_path / "db")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, cwd=str(tmp_path))
    try:
        assert holder.stdout is not None and holder.stdout.readline() == "open\n"
        with pytest.raises(LevelDBLockedError) as info:
            LevelDBHandle(path)
        assert str(info.value) == ("the store is open in another handle or process (IO error: lock %s/LOCK: "
                                   "Resource temporarily unavailable)" % path)
    finally:
        holder.communicate("", timeout=60)
    assert holder.returncode == 0
    with LevelDBHandle(path) as again:
        assert again.get(b"k00000") == b"v" * 100


def test_a_current_file_without_its_newline_is_corruption(tmp_path: Path) -> None:
    path = made(tmp_path / "db")
    current = path / "CURRENT"
    current.write_bytes(current.read_bytes().rstrip(b"\n"))
    with pytest.raises(LevelDBCorruptionError) as info:
        LevelDBHandle(path)
    assert str(info.value) == "Corruption: CURRENT file does not end with newline"


def damaged(path: Path) -> List[Tuple[bytes, bytes]]:
    """A store at `path` whose first data block fails its checksum; the rows written."""
    rows = [(b"k%05d" % i, os.urandom(100)) for i in range(3000)]
    made(path, rows)
    LevelDBHandle(path).close()  # the rows out of the log, into a table
    (table,) = path.glob("*.ldb")
    data = bytearray(table.read_bytes())
    data[20] ^= 0xFF  # inside the first data block
    table.write_bytes(bytes(data))
    return rows


def test_a_damaged_table_is_corruption(tmp_path: Path) -> None:
    path = tmp_path / "db"
    rows = damaged(path)
    with LevelDBHandle(path, paranoid_checks=True) as handle:
        # Every block's checksum checked, and the error raised at once, where rows are lost
        # (LevelDB's iterator itself would walk on past the block, keeping the error for its end).
        cursor = handle.RangeIter()
        with pytest.raises(LevelDBCorruptionError) as at_once:
            next(cursor)
        assert str(at_once.value) == "Corruption: block checksum mismatch"
        with pytest.raises(StopIteration):  # the cursor ended at the error
            next(cursor)
        with pytest.raises(LevelDBCorruptionError) as read:
            handle.get(b"k00000")
        assert str(read.value) == "Corruption: block checksum mismatch"
        assert handle.get(b"k02999") == rows[-1][1]  # a block that is whole


def test_options_reach_leveldb(tmp_path: Path) -> None:
    rows = [(b"k%05d" % i, b"compressible " * 40) for i in range(2000)]
    sizes = {}
    for compression in ("snappy", None):
        options = dict(compression=compression, write_buffer_size=1 << 16, lru_cache_size=1 << 20,
                       bloom_filter_bits=10, block_size=1024, max_open_files=64, block_restart_interval=8,
                       max_file_size=1 << 20)
        path = made(tmp_path / str(compression), rows, **options)
        LevelDBHandle(path, **options).close()  # the rows out of the log, into tables
        sizes[compression] = sum(p.stat().st_size for p in path.glob("*.ldb"))
        with LevelDBHandle(path, paranoid_checks=True) as handle:
            assert list(handle.RangeIter()) == rows
    raw = sum(len(k) + len(v) for k, v in rows)
    assert sizes["snappy"] * 5 < raw and sizes[None] * 10 > raw * 9
    with pytest.raises(LevelDBError) as exists:
        LevelDBHandle(tmp_path / "None", error_if_exists=True)
    assert str(exists.value) == "Invalid argument: %s: exists (error_if_exists is true)" % (tmp_path / "None")


# (id, options, error type, message)
BAD_OPTIONS = [
    ("unknown", {"cache": 1}, TypeError, "LevelDBHandle() got an unexpected keyword argument 'cache'"),
    ("compression", {"compression": "zlib"}, ValueError, "compression must be 'snappy' or None, not 'zlib'"),
    ("negative size", {"block_size": -2}, ValueError, "block_size must not be negative, not -2"),
]


@pytest.mark.parametrize("options, error, message", [c[1:] for c in BAD_OPTIONS], ids=[c[0] for c in BAD_OPTIONS])
def test_bad_options_open_nothing(tmp_path: Path, options: Dict[str, Any], error: type, message: str) -> None:
    with pytest.raises(error) as info:
        LevelDBHandle(tmp_path / "db", create_if_missing=True, **options)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- lifetime


def test_a_cursor_outlives_its_dropped_handle(tmp_path: Path) -> None:
    path = made(tmp_path / "db")
    other = made(tmp_path / "other")
    cursor = LevelDBHandle(path).RangeIter(b"k00398")  # the handle is dropped here
    snap_cursor = LevelDBHandle(other).snapshot().RangeIter(b"k00399")  # and here, with its snapshot
    for held in (path, other):  # the cursors' stores are still open
        with pytest.raises(LevelDBLockedError):
            LevelDBHandle(held)
    assert next(cursor) == ROWS[398] and list(cursor) == [ROWS[399]] and list(snap_cursor) == [ROWS[399]]
    del cursor, snap_cursor
    for held in (path, other):  # the last cursor gone, the store is released
        with LevelDBHandle(held) as again:
            assert again.get(b"k00000") == ROWS[0][1]


def test_rows_are_new_objects(tmp_path: Path) -> None:
    with LevelDBHandle(made(tmp_path / "db"), paranoid_checks=False) as handle:
        first, second = next(handle.RangeIter()), next(handle.RangeIter())
        assert first == second and first is not second and first[0] is not second[0] and first[1] is not second[1]
        key = next(handle.RangeIter(include_value=False))
        assert type(key) is bytes and key == ROWS[0][0] and key is not first[0]


class CloseWhenCollected:
    """Garbage whose finalizer closes the handle: a collection run by an allocation inside
    a cursor's step runs it there."""

    def __init__(self, handle: LevelDBHandle) -> None:
        self.handle = handle
        self.cycle = self

    def __del__(self) -> None:
        self.handle.close()


@contextlib.contextmanager
def collecting_at_every_allocation() -> Iterator[None]:
    thresholds = gc.get_threshold()
    enabled = gc.isenabled()
    gc.set_threshold(1)
    gc.enable()
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)
        if not enabled:
            gc.disable()


@pytest.mark.parametrize("include_value, reverse", list(itertools.product([True, False], repeat=2)))
@pytest.mark.parametrize("of_snapshot", [False, True], ids=["handle", "snapshot"])
def test_close_by_code_run_mid_step(tmp_path: Path, of_snapshot: bool, include_value: bool, reverse: bool) -> None:
    handle = LevelDBHandle(made(tmp_path / "db"))
    shown = repr(handle)
    want = [row if include_value else row[0] for row in (ROWS[::-1] if reverse else ROWS)]
    cursor = (handle.snapshot() if of_snapshot else handle).RangeIter(include_value=include_value, reverse=reverse)
    assert next(cursor) == want[0]
    gc.disable()
    CloseWhenCollected(handle)  # garbage, collected at the next allocation the collector counts
    got: List[Any] = []
    with collecting_at_every_allocation(), pytest.raises(HandleClosedError) as info:
        for row in cursor:  # a (key, value) row is such an allocation, made inside the step
            got.append([row])  # and so is this, between steps
    assert str(info.value) == shown + " is closed"
    assert [r[0] for r in got] == want[1:1 + len(got)] and handle.closed


# ---------------------------------------------------------------- threads

def test_close_from_another_thread_mid_scan(tmp_path: Path) -> None:
    batch = [(b"w%05d" % i, b"w" * 100) for i in range(500)]  # a write that releases the GIL a while
    with threads_switch_often():
        for round in range(40):
            handle = LevelDBHandle(tmp_path / str(round), create_if_missing=True)
            handle.put_many(ROWS)
            snap = handle.snapshot()
            steps: List[Callable[[], Any]] = [
                handle.RangeIter().__next__, snap.RangeIter().__next__, handle.RangeIter(reverse=True).__next__,
                snap.RangeIter(include_value=False, reverse=True).__next__, lambda: handle.get(b"k00001"),
                lambda: snap.get(b"k00002"), lambda: handle.put(b"k00003", b"w"), lambda: handle.put_many(batch),
                lambda: handle.snapshot().RangeIter(b"k00100"),
            ]
            close_while_stepping(handle, steps, round)
            with LevelDBHandle(tmp_path / str(round)) as again:  # released whole, every write whole or absent
                rows = dict(again.RangeIter())
                assert rows[b"k00399"] == b"v" * 100 and len(rows) in (len(ROWS), len(ROWS) + len(batch))


# ---------------------------------------------------------------- fork


def test_a_forked_child_never_touches_its_parents_store(tmp_path: Path) -> None:
    path = tmp_path / "store"
    handle = LevelDBHandle(path, create_if_missing=True)
    old = [(b"k%04d" % i, b"old" * 50) for i in range(2000)]
    handle.put_many(old)
    snap = handle.snapshot()
    cursor, snap_cursor = handle.RangeIter(), snap.RangeIter(reverse=True)
    closed_snap = handle.snapshot()
    closed_snap.close()
    assert next(cursor) == old[0] and next(snap_cursor) == old[-1]
    shown, shown_snap = repr(handle), repr(closed_snap)[:-len(" closed>")] + ">"
    before = files_of(path)
    parent = os.getpid()

    def child() -> Any:
        nonlocal handle, snap, cursor, snap_cursor, closed_snap
        calls = {
            "put": lambda: handle.put(b"c", b"child"), "get": lambda: handle.get(b"k0001"),
            "delete": lambda: handle.delete(b"k0001"), "put_many": lambda: handle.put_many([(b"c", b"child")]),
            "RangeIter": lambda: handle.RangeIter(), "snapshot": lambda: handle.snapshot(),
            "cursor": lambda: next(cursor), "snapshot get": lambda: snap.get(b"k0001"),
            "snapshot RangeIter": lambda: snap.RangeIter(), "snapshot cursor": lambda: next(snap_cursor),
            "closed snapshot": lambda: closed_snap.get(b"k0001"),
            "close": handle.close, "get after close": lambda: handle.get(b"k0001"),
        }
        seen = failures(calls)
        seen["closed"] = [str(handle.closed), str(snap.closed)]
        # Dropped and collected here, as at the child's exit: no store object may be freed.
        handle = snap = cursor = snap_cursor = closed_snap = None
        gc.collect()
        return seen

    refused = ["ForkedHandleError", "%s belongs to process %d, which this process was forked from: open the store "
                                    "again in this process" % (shown, parent)]
    want = {name: refused for name in ["put", "get", "delete", "put_many", "RangeIter", "snapshot", "cursor",
                                       "snapshot get", "snapshot RangeIter", "snapshot cursor"]}
    want.update({"closed snapshot": ["HandleClosedError", shown_snap + " is closed"], "close": ["no error", ""],
                 "get after close": refused, "closed": ["True", "True"]})
    assert in_forked_child(child) == want
    assert issubclass(ForkedHandleError, HandleClosedError)
    assert files_of(path) == before
    parent_goes_on(handle, snap, cursor, snap_cursor, old, lambda: LevelDBHandle(path))


EXITING_CHILD = """
import os, sys
from lib_zad.handles import LevelDBHandle
handle = LevelDBHandle(sys.argv[1])
cursor = handle.RangeIter()
next(cursor)
pid = os.fork()
if pid == 0:
    sys.exit(0)  # the interpreter's own exit: every object freed, the store left alone
_, status = os.waitpid(pid, 0)
print(os.WEXITSTATUS(status), next(cursor)[0].decode(), handle.get(b"k00399") == b"v" * 100)
"""


def test_a_forked_child_exits_without_closing_its_parents_store(tmp_path: Path) -> None:
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(EXITING_CHILD), str(made(tmp_path / "db"))],
                         capture_output=True, text=True, timeout=120, cwd=str(tmp_path))
    assert (out.returncode, out.stderr, out.stdout) == (0, "", "0 k00001 True\n")


def test_the_module_scans_read_the_native_cursor(tmp_path: Path) -> None:
    with LevelDBHandle(made(tmp_path / "db")) as handle:
        it = kv.ldb_iterator(handle, prefix=b"k0039")
        assert [it.get_next() for _ in range(11)] == [[k, v] for k, v in ROWS[390:]] + [None]
        assert type(it.base_it.db_it).__name__ == "Cursor"


# ---------------------------------------------------------------- the scans over its cursor
# The scans take this handle's rows straight from its cursor. Each test runs the same scan
# over the same cursor seen through a Python iterator too, which the scans step by next()
# like any other cursor: the two must agree call for call, in rows, states and errors.


class Through:
    """An iterator written in Python over a cursor: its next() is the cursor's."""

    def __init__(self, cursor: Any) -> None:
        self.cursor = cursor

    def __iter__(self) -> "Through":
        return self

    def __next__(self) -> Any:
        return next(self.cursor)


class ThroughHandle:
    """The handle (or snapshot) with each cursor of its RangeIter seen through Through."""

    def __init__(self, handle: Any) -> None:
        self.handle = handle

    def RangeIter(self, **kwargs: Any) -> Through:
        return Through(self.handle.RangeIter(**kwargs))


def both(handle: Any) -> List[Any]:
    """The handle itself, then the same handle stepped as any cursor."""
    return [handle, ThroughHandle(handle)]


def key(i: int) -> bytes:
    return ROWS[i][0]


def outcome(call: Callable[[], Any]) -> Any:
    """What call() answers, or its error: class, message and the module's traceback entries."""
    try:
        return call()
    except Exception as e:
        entries = [(t.name, t.lineno) for t in traceback.extract_tb(e.__traceback__) if t.filename == "lib_zad/kv_iter"]
        return [type(e).__name__, str(e), entries]


def base(scan: Any) -> Any:
    return scan.base_it if isinstance(scan, kv.ldb_iterator) else scan


def walk(scan: Any, calls: Optional[List[str]] = None) -> List[Any]:
    """Each call's answer (or error), whether a row answered is cur_kv itself, and the state
    after it: for the given method names, or else a pattern of has_next and get_next calls
    (twice in a row, alone) until the scan is finished, and three more."""
    pattern = itertools.cycle(["has_next", "has_next", "get_next", "get_next", "has_next", "get_next"])
    seen: List[Any] = []
    after_end = 3
    for name in calls if calls is not None else pattern:
        answer = outcome(getattr(scan, name))
        scanned = base(scan)
        seen.append((name, answer, isinstance(answer, list) and answer is scanned.cur_kv, state(scanned)))
        if calls is None and scanned.iter_finish:
            after_end -= 1
            if after_end == 0:
                break
    return seen


def rows_of(seen: List[Any]) -> List[Any]:
    return [answer for name, answer, _, _ in seen if name == "get_next" and answer is not None]


def shaped(rows: List[Tuple[bytes, bytes]], include_key: bool, include_value: bool) -> List[List[bytes]]:
    return [[k] * include_key + [v] * include_value for k, v in rows]


# (id, scan of (db, include_key, include_value, reverse), the rows it walks ascending)
SCANS = [
    ("range", lambda db, ik, iv, rev: kv.ldb_range_iter(db, key(10), key(20), False, True, ik, iv, rev), ROWS[11:21]),
    ("range open", lambda db, ik, iv, rev: kv.ldb_range_iter(db, None, None, True, True, ik, iv, rev), ROWS),
    ("prefix", lambda db, ik, iv, rev: kv.ldb_prefix_iterator(db, b"k0039", ik, iv, rev), ROWS[390:]),
    ("façade range", lambda db, ik, iv, rev: kv.ldb_iterator(db, key(100), key(110), include_key=ik,
                                                             include_value=iv, reverse=rev), ROWS[100:110]),
    ("façade prefix", lambda db, ik, iv, rev: kv.ldb_iterator(db, prefix=b"k0001", include_key=ik,
                                                              include_value=iv, reverse=rev), ROWS[10:20]),
]


@pytest.mark.parametrize("reverse", [False, True], ids=["asc", "desc"])
@pytest.mark.parametrize("include_key, include_value", list(itertools.product([True, False], repeat=2)),
                         ids=["kv", "key", "value", "empty"])
@pytest.mark.parametrize("scan, walked", [c[1:] for c in SCANS], ids=[c[0] for c in SCANS])
@pytest.mark.parametrize("of_snapshot", [False, True], ids=["handle", "snapshot"])
def test_scans_read_its_cursor_as_any_cursor(tmp_path: Path, of_snapshot: bool, scan: Callable[..., Any],
                                             walked: List[Tuple[bytes, bytes]], include_key: bool,
                                             include_value: bool, reverse: bool) -> None:
    with LevelDBHandle(made(tmp_path / "db")) as handle:
        db = handle.snapshot() if of_snapshot else handle
        scans = [scan(d, include_key, include_value, reverse) for d in both(db)]
        cursor = base(scans[0]).db_it
        native, generic = (walk(s) for s in scans)
        assert native == generic
        assert rows_of(native) == shaped(walked[::-1] if reverse else walked, include_key, include_value)
        assert base(scans[0]).db_it is cursor and type(cursor).__name__ == "Cursor"  # kept at its end
        with pytest.raises(StopIteration):
            next(cursor)


class Meddling(bytes):
    """A bound that, compared with the scan's `at`-th key, first runs act() (then compares)."""

    def __eq__(self, other: object) -> bool:
        self.compared += 1
        if self.compared == self.at:
            self.act()
        return bytes(self) == other

    __hash__ = bytes.__hash__


def meddling(at: int, act: Callable[[], Any], i: int) -> Meddling:
    bound = Meddling(key(i))
    bound.compared, bound.at, bound.act = 0, at, act
    return bound


# (id, the new db_it, made of the handle, and the rows it walks)
REBOUND = [
    ("its cursor", lambda h: h.RangeIter(key(300), key(304)), ROWS[300:305]),
    ("its snapshot's cursor", lambda h: h.snapshot().RangeIter(key(200), key(202), reverse=True), ROWS[200:203][::-1]),
    ("a list iterator", lambda h: iter(ROWS[50:53]), ROWS[50:53]),
    ("a Python iterator", lambda h: Through(h.RangeIter(key(60), key(61))), ROWS[60:62]),
    ("an ended cursor", lambda h: iter(()), []),
]


@pytest.mark.parametrize("rebind, rebound", [c[1:] for c in REBOUND], ids=[c[0] for c in REBOUND])
@pytest.mark.parametrize("mid_step", [False, True], ids=["between calls", "mid-step"])
def test_db_it_replaced_mid_scan_is_read_from_then_on(tmp_path: Path, mid_step: bool, rebind: Callable[[Any], Any],
                                                     rebound: List[Tuple[bytes, bytes]]) -> None:
    with LevelDBHandle(made(tmp_path / "db")) as handle:
        seen = []
        for db in both(handle):
            # Mid-step: as the third key is compared with start, whose row is still made.
            start = meddling(3 if mid_step else 0, lambda: setattr(scan, "db_it", rebind(handle)), 5)
            scan = kv.ldb_range_iter(db, start, key(9), True, False, True, True, False)
            walked = walk(scan, ["has_next", "get_next", "get_next"])
            if not mid_step:
                scan.db_it = rebind(handle)
            walked += walk(scan)
            # Back to a cursor of the handle's: the scan goes on with it.
            scan.iter_finish = False
            scan.db_it = handle.RangeIter(key(390), key(391))
            walked += walk(scan)
            seen.append(walked)
        assert seen[0] == seen[1]
        assert rows_of(seen[0]) == shaped(ROWS[5:8 if mid_step else 7] + rebound + ROWS[390:392], True, True)


def test_the_instance_dict_replaced_while_db_it_is_read(tmp_path: Path) -> None:
    """A key of the scan's dict that hashes like "db_it" replaces the dict as db_it is looked
    up: the row that read goes on to make is stored into the new dict."""
    with LevelDBHandle(made(tmp_path / "db")) as handle:
        seen = []
        for db in both(handle):
            scan = kv.ldb_range_iter(db, key(1), key(5), True, True, True, True, False)
            assert scan.get_next() == list(ROWS[1])
            state = vars(scan)
            cursor = state.pop("db_it")
            colliding = Colliding("db_it")
            state[colliding] = 0
            state["db_it"] = cursor  # after the key, which the lookup of "db_it" meets first

            def act() -> None:
                scan.__dict__ = {k: v for k, v in vars(scan).items() if k is not colliding}
                [bytearray(64) for _ in range(100)]  # reuse the memory of the dict just dropped

            colliding.act = act
            walked = walk(scan, ["has_next"])
            assert colliding.act is None  # the lookup ran the key's __eq__
            seen.append(walked + walk(scan))
        assert seen[0] == seen[1]
        assert rows_of(seen[0]) == shaped(ROWS[2:6], True, True)


@pytest.mark.parametrize("include_value, reverse", list(itertools.product([True, False], repeat=2)))
@pytest.mark.parametrize("mid_step", [False, True], ids=["between calls", "mid-step"])
def test_a_scan_meets_the_close_at_its_next_step(tmp_path: Path, mid_step: bool, include_value: bool,
                                                 reverse: bool) -> None:
    path = made(tmp_path / "db")
    seen = []
    for generic in (False, True):
        handle = LevelDBHandle(path)
        shown = repr(handle)
        db = ThroughHandle(handle) if generic else handle
        # Mid-step: closed as the second key is compared with the bound; that row is still made.
        bound = meddling(2 if mid_step else 0, handle.close, 0)
        scans = [kv.ldb_range_iter(db, bound, None, True, True, True, include_value, reverse),
                 kv.ldb_iterator(db, include_value=include_value, reverse=reverse),
                 kv.ldb_prefix_iterator(db, b"k00", True, include_value, reverse)]
        walked = [walk(s, ["get_next", "has_next"]) for s in scans]
        if not mid_step:
            handle.close()
        walked += [walk(s, ["get_next", "get_next", "has_next", "get_next"]) for s in scans]
        assert handle.closed
        seen.append(walked)
    assert seen[0] == seen[1]
    first, second = shaped(ROWS[::-1][:2] if reverse else ROWS[:2], True, include_value)
    closed = ["HandleClosedError", shown + " is closed"]
    answers = [a[:2] if isinstance(a, list) and a[:1] == closed[:1] else a for w in seen[0] for _, a, _, _ in w]
    if mid_step:
        assert answers == [first, True] + [closed] * 4 + [second] + [closed] * 11
    else:
        assert answers == [first, True] * 3 + ([second] + [closed] * 3) * 3


def stepping(scan: Any) -> Callable[[], None]:
    """A step for close_while_stepping: one row, or StopIteration at the scan's end."""

    def step() -> None:
        if scan.get_next() is None:
            raise StopIteration

    return step


def test_close_from_another_thread_mid_scan_of_its_cursor(tmp_path: Path) -> None:
    with threads_switch_often():
        for round in range(40):
            handle = LevelDBHandle(made(tmp_path / str(round)))
            snap = handle.snapshot()
            scans = [kv.ldb_iterator(handle), kv.ldb_iterator(snap, reverse=True),
                     kv.ldb_prefix_iterator(handle, b"k00", True, False, True),
                     kv.ldb_range_iter(snap, key(3), key(300), False, True, False, True, False)]
            close_while_stepping(handle, [stepping(s) for s in scans], round)
            for s in map(base, scans):  # every scan left open where the close met it, or ended
                assert (s.iter_finish, s.val_set) in ((False, False), (True, False))


def test_a_scan_raises_leveldbs_error_as_its_cursor_does(tmp_path: Path) -> None:
    path = tmp_path / "db"
    damaged(path)
    seen = []
    with LevelDBHandle(path, paranoid_checks=True) as handle:
        for db in both(handle):
            seen.append([walk(s) for s in (kv.ldb_iterator(db), kv.ldb_prefix_iterator(db, b"k0", True, False, False))])
    assert seen[0] == seen[1]
    for walked in seen[0]:  # the error at once, where rows are lost; then the cursor's end
        assert walked[0][1][:2] == ["LevelDBCorruptionError", "Corruption: block checksum mismatch"]
        assert [answer for _, answer, _, _ in walked[1:]] == [False, None, None]


@pytest.mark.parametrize("with_values, reads_values", [(True, False), (False, True)],
                         ids=["cursor with values", "cursor of bare keys"])
def test_include_value_changed_after_the_cursor_was_made(tmp_path: Path, with_values: bool,
                                                         reads_values: bool) -> None:
    with LevelDBHandle(made(tmp_path / "db")) as handle:
        seen = []
        for db in both(handle):
            walked = []
            for scan in (kv.ldb_range_iter(db, key(1), key(5), True, True, True, with_values, False),
                         kv.ldb_iterator(db, prefix=b"k0000", include_value=with_values)):
                base(scan).include_value = reads_values
                walked.append(walk(scan, ["has_next", "get_next", "has_next"]))
                base(scan).include_value = with_values
                walked.append(walk(scan))
            seen.append(walked)
    assert seen[0] == seen[1]
    (range_read, range_rest, prefix_read, prefix_rest) = seen[0]
    if reads_values:  # each call takes an entry, a bare key, and refuses it
        refused = ["TypeError", "store cursor entry is a bare key of type 'bytes', but values were asked for: "
                                "entries must be (key, value) pairs when include_value is true"]
        assert [answer[:2] for _, answer, _, _ in range_read + prefix_read] == [refused] * 6
        assert rows_of(range_rest) == [[key(4)], [key(5)]]
        assert rows_of(prefix_rest) == [[key(3)], [key(4)], [key(5)], [key(6)], [key(7)], [key(8)], [key(9)]]
    else:  # the keys alone, until values are asked for again
        assert rows_of(range_read + range_rest) == [[key(1)], [key(2)]] + shaped(ROWS[3:6], True, True)
        assert rows_of(prefix_read + prefix_rest) == [[key(0)], [key(1)]] + shaped(ROWS[2:10], True, True)


def test_a_scan_in_a_forked_child_never_steps_its_parents_cursor(tmp_path: Path) -> None:
    handle = LevelDBHandle(made(tmp_path / "db"))
    scans = [kv.ldb_iterator(db) for db in both(handle)]
    scans += [kv.ldb_prefix_iterator(db, b"k00", True, False, True) for db in both(handle)]
    for scan in scans:
        scan.get_next()
    shown, parent = repr(handle), os.getpid()

    def child() -> Any:
        return [[outcome(scan.has_next)[:2], outcome(scan.get_next)[:2], base(scan).val_set,
                 base(scan).iter_finish] for scan in scans]

    refused = ["ForkedHandleError", "%s belongs to process %d, which this process was forked from: open the store "
                                    "again in this process" % (shown, parent)]
    assert in_forked_child(child) == [[refused, refused, False, False]] * 4
    # The parent goes on where it was.
    assert [scan.get_next() for scan in scans] == [list(ROWS[1])] * 2 + [[ROWS[-2][0]]] * 2
    handle.close()
