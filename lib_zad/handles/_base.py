"""What every handle shares: argument checks, the lazy client import, the check
of what a path holds before a store is opened there, and the closed state."""

from __future__ import annotations

import errno
import importlib
import itertools
import os
import threading
import weakref
from types import TracebackType
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Type, TypeVar, Union

__all__ = [
    "HandleClosedError", "ForkedHandleError", "StrPath", "BytesLike", "Row", "RowTest",
    "check_bytes", "check_flag", "check_flag_options", "check_path", "check_pairs",
]  # fmt: skip

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
BytesLike = Union[bytes, bytearray, memoryview]
# A row a RangeIter cursor yields: (key, value), or the bare key without values.
Row = Union[Tuple[bytes, bytes], bytes]
# A test on a row, for itertools.takewhile.
RowTest = Callable[[Any], bool]

_H = TypeVar("_H", bound="_Closable")


class HandleClosedError(RuntimeError):
    """A handle, a snapshot or a cursor was used after ``close()``."""


class ForkedHandleError(HandleClosedError):
    """A handle of a local store, a snapshot or a cursor of one, was used in a
    process that did not open the store (a child after ``os.fork()``)."""


def import_client(module: str, extra: str, handle: str) -> Any:
    """The store's client module, imported on first use so that it stays optional."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            "%s needs the %r package: pip install 'lib-zad-kv-iter[%s]'" % (handle, module, extra),
            name=module,
        ) from exc


def _as_bytes(obj: object) -> Optional[bytes]:
    """``obj`` as exact bytes when it is a buffer of bytes, else None."""
    if type(obj) is bytes:
        return obj
    # Not bytes(obj) for anything else: bytes(3) would be three zeros.
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return bytes(memoryview(obj))
    return None


def check_bytes(name: str, obj: object) -> bytes:
    """A key or a value as exact bytes; anything but a buffer of bytes is a TypeError."""
    data = _as_bytes(obj)
    if data is None:
        raise TypeError("%s must be bytes, bytearray or memoryview, not %r" % (name, type(obj).__name__))
    return data


def check_bound(name: str, key: object) -> Optional[bytes]:
    """A RangeIter bound as exact bytes, or None; anything else is a TypeError."""
    if key is None:
        return None
    # The module's prefix scan hands a bytearray closure on for a bytearray
    # prefix, so every buffer of bytes is taken.
    data = _as_bytes(key)
    if data is None:
        raise TypeError(
            "%s must be bytes, bytearray, memoryview or None, not %r" % (name, type(key).__name__)
        )
    return data


def check_pairs(pairs: Iterable[Tuple[BytesLike, BytesLike]]) -> Iterator[Tuple[bytes, bytes]]:
    """The ``(key, value)`` pairs of a batch write, checked one by one as they are read.

    A bad pair raises from inside the batch, before it is written, so it is
    written whole or not at all."""
    for key, value in pairs:
        yield check_bytes("key", key), check_bytes("value", value)


def check_flag(name: str, obj: object) -> bool:
    """A flag such as ``create_if_missing``: True or False only, since a
    string such as ``"no"`` would count as true."""
    if obj is True or obj is False:
        return obj
    raise TypeError("%s must be True or False, not %r" % (name, type(obj).__name__))


def check_flag_options(options: Dict[str, Any], names: Iterable[str]) -> None:
    """check_flag on those of ``names`` that a client's keyword options give."""
    for name in names:
        if name in options:
            check_flag(name, options[name])


def check_path(path: object) -> str:
    """A store path as str: a str, bytes (decoded as the file system does) or
    an os.PathLike of either."""
    try:
        name = os.fspath(path)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError("path must be str, bytes or os.PathLike, not %r" % type(path).__name__) from None
    return os.fsdecode(name)


def row_test(with_value: bool, on_pair: RowTest, on_key: RowTest) -> RowTest:
    """The test for (key, value) rows or for bare keys, as the cursor yields."""
    return on_pair if with_value else on_key


def successor(key: bytes) -> bytes:
    """The smallest key above ``key`` in bytewise order: an inclusive upper
    bound made exclusive."""
    return key + b"\x00"


def what_is_at(path: str) -> str:
    """What ``path`` holds, as the name of a store kind or a short description.

    Each engine opens, and with its create flag even writes to, another
    engine's directory without complaint (RocksDB takes a LevelDB store over
    and rewrites it; LMDB adds its data.mdb anywhere), so the handles look first.
    """
    if not os.path.exists(path):
        # A link to nowhere: creating a store through it would make its target.
        return "a dangling link" if os.path.islink(path) else "missing"
    if not os.path.isdir(path):
        return "a file"
    names = os.listdir(path)
    if not names:
        return "empty"
    if "data.mdb" in names:
        return "LMDB"
    if "CURRENT" in names:
        # RocksDB writes an OPTIONS file beside its MANIFEST; LevelDB never does.
        if any(n.startswith("OPTIONS-") for n in names):
            return "RocksDB"
        return "LevelDB"
    return "other"


_DESCRIPTIONS = {
    "LMDB": "it holds an LMDB environment",
    "RocksDB": "it holds a RocksDB store",
    "LevelDB": "it holds a LevelDB store",
    "a file": "it holds a file",
    "other": "it holds files of no store this package knows",
}


def refuse_path(path: str, kind: str, found: str) -> None:
    """Raise the error for a path that holds ``found`` where a ``kind`` store was asked for."""
    if found in ("missing", "empty"):
        raise FileNotFoundError(
            errno.ENOENT,
            "no %s store here (create_if_missing=True makes one)" % kind,
            path,
        )
    if found == "a dangling link":
        what = "it is a symbolic link to %r, which does not exist" % os.readlink(path)
    else:
        what = _DESCRIPTIONS[found]
    raise ValueError("%r is not a %s store: %s" % (path, kind, what))


def check_store_path(path: str, kind: str, create_if_missing: bool) -> None:
    """Refuse to open a path that holds no store of ``kind``: missing (unless
    it may be created) or holding something else (always)."""
    found = what_is_at(path)
    if found == kind or (create_if_missing and found in ("missing", "empty")):
        return
    refuse_path(path, kind, found)


class _OpenFlag(Dict[str, Any]):
    """Not empty while what it belongs to is open; emptied at close, after
    which a lookup in it raises HandleClosedError.  A guarded cursor keeps its
    store cursor here and nowhere else, so that close() drops it too, and
    steps it under ``lock``, its handle's."""

    __slots__ = ("owner", "lock", "rows", "error", "forked_from", "parked", "__weakref__")
    owner: str  # the repr of what was closed, as it was while open
    lock: Any
    rows: List[Any]  # a guarded cursor's rows read ahead, emptied at close
    error: Optional[BaseException]  # what the store cursor raised after the rows read ahead
    forked_from: int  # in a forked child, the process that opened the store
    parked: Dict[str, Any]  # what a forked child must never free

    def __missing__(self, key: str) -> Any:
        raise self.failure()

    def failure(self) -> HandleClosedError:
        parent = getattr(self, "forked_from", 0)
        if parent:
            return ForkedHandleError(
                "%s belongs to process %d, which this process was forked from: "
                "open the store again in this process" % (self.owner, parent)
            )
        return HandleClosedError("%s is closed" % self.owner)

    def _release(self, owner: str) -> bool:
        self.owner = owner
        self.clear()
        self._drop_rows()
        return True

    def _drop_rows(self) -> None:
        # Emptied in place: the scan's next step finds it at its end, then the cursor gone.
        rows = getattr(self, "rows", None)
        if rows is not None:
            rows.clear()

    def __del__(self) -> None:
        # A scan dropped in one thread frees its store cursor with the lock
        # held, not while another thread closes the store.
        lock = getattr(self, "lock", None)
        if lock is not None and self:
            with lock:
                self.clear()


    def _forsake(self, owner: str, lock: Any) -> None:
        self.owner = owner
        self.lock = lock
        self.forked_from = _PARENT_PID
        self.parked = dict(self)
        self.clear()
        self._drop_rows()
        _keep_forever(self)


# Rows a guarded cursor reads at a time, so that taking the lock costs a
# fraction of a row's time.
_READ_AHEAD = 64


def _step(hold: _OpenFlag) -> List[Any]:
    """The next rows of a guarded cursor, read with its handle's lock held, so
    that close() in another thread waits for the read, and the read after it
    finds the cursor gone."""
    try:
        error = hold.error
        if error is not None:
            hold.error = None
            raise error
        rows = hold.rows
        with hold.lock:
            cursor = hold["cursor"]
            rows.clear()
            try:
                rows.extend(itertools.islice(cursor, _READ_AHEAD))
            except BaseException as e:
                if not rows:
                    raise
                hold.error = e  # after the rows read before it, as the cursor itself would
    except BaseException:
        # The chain that called this ends with the error; a new one takes the
        # scan's next step, so that an error never ends a scan in silence.
        with hold.lock:
            if "cursor" in hold:
                hold["rows"] = _rows_of(hold)
        raise
    if not rows:
        raise StopIteration  # the scan's end
    return rows


def _rows_of(hold: Any) -> Iterator[Any]:
    """The rows of a guarded cursor, through ``hold``, a weak proxy of its flag:
    the flag holds these rows, and the proxy lets a scan that is let go of
    free its store cursor at once, not at the next garbage collection."""
    return itertools.chain.from_iterable(map(_step, itertools.repeat(hold)))


# The handles open in this process, for the child's side of os.fork().
_HANDLES: "weakref.WeakSet[Any]" = weakref.WeakSet()
# The process that forked last, as its child names it.
_PARENT_PID = os.getpid()
# What a forked child keeps from its parent: never freed, since freeing a
# store's objects writes to its files or its shared lock table.
_KEPT: List[Any] = []


def _keep_forever(obj: Any) -> None:
    _KEPT.append(obj)
    try:
        import ctypes

        # Not even at interpreter exit, when the module's list goes too.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    except (ImportError, AttributeError):  # pragma: no cover - ctypes is missing from some builds
        pass


def _before_fork() -> None:
    global _PARENT_PID
    _PARENT_PID = os.getpid()


def _after_fork_in_child() -> None:
    for handle in list(_HANDLES):
        try:
            handle._after_fork()
        except Exception:  # pragma: no cover - one half made by a constructor that raised
            pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_child=_after_fork_in_child)


class _Closable:
    """The closed state, the context manager and the repr of handles and snapshots.

    What depends on one (its snapshots, the store cursors of its scans) is
    registered with ``_depend`` and let go of at close, whether or not it is
    still referenced, so that close() itself releases the store's files and
    locks and every later step raises HandleClosedError."""

    __slots__ = ("_open", "_dependents", "_prune_at", "_lock", "__weakref__")

    def __init__(self) -> None:
        self._open = _OpenFlag(open=True)
        self._open.owner = type(self).__name__
        self._dependents: List["weakref.ref[Any]"] = []
        self._prune_at = 16
        # Held around every use of the store and around close(), so that no
        # store object is used while another thread closes it.  Reentrant: a
        # finalizer or callback run mid-call may use the handle again.
        self._lock: Any = threading.RLock()

    @property
    def closed(self) -> bool:
        return not self._open

    def _check_open(self) -> None:
        if not self._open:
            raise self._open.failure()

    def _depend(self, dependent: Any) -> None:
        deps = self._dependents
        if len(deps) >= self._prune_at:
            # Dropped scans leave dead references; sweeping when the list has
            # doubled keeps registering constant time on average.
            deps[:] = [ref for ref in deps if ref() is not None]
            self._prune_at = max(16, 2 * len(deps))
        deps.append(weakref.ref(dependent))

    def _mark_closed(self) -> bool:
        """Marks this closed and lets go of what depends on it; False when it
        already was closed (close() is idempotent)."""
        return self._release(repr(self))  # named in the errors from then on

    def _release(self, owner: str) -> bool:
        if not self._open:
            return False
        self._open._release(owner)
        deps, self._dependents = self._dependents, []
        for ref in deps:
            dependent = ref()
            if dependent is not None:
                dependent._release(owner)
        self._let_go()
        return True

    def _after_fork(self) -> None:
        """In a child process after os.fork(): this handle, its snapshots and
        cursors refuse every use from now on, and none of its store objects is
        ever freed or closed here, since that would write to the parent's
        files or reset its readers.  A handle whose store lives elsewhere
        overrides this."""
        self._forsake(repr(self), threading.RLock())

    def _forsake(self, owner: str, lock: Any) -> None:
        self._lock = lock  # a lock a thread of the parent held is held for good here
        if not self._open:
            return
        deps, self._dependents = self._dependents, []
        self._open._forsake(owner, lock)
        for ref in deps:
            dependent = ref()
            if dependent is not None:
                dependent._forsake(owner, lock)
        _keep_forever(self)

    def _let_go(self) -> None:
        """Frees what this holds of the store, at close (its own, or its handle's)."""

    def _guard(self, cursor: Iterator[Any]) -> Iterator[Any]:
        """``cursor``'s very rows, until this is closed: from then on its next
        step raises HandleClosedError, and ``cursor`` itself is dropped at close.

        The rows are read a few at a time, each time with the handle's lock
        held, the cursor taken out of its own flag; C iterators hand them on,
        so no Python frame runs for most rows, and each step looks the rows up
        in the flag, which close() empties."""
        hold = _OpenFlag(cursor=cursor)
        hold.lock = self._lock
        hold.rows = []
        hold.error = None
        hold["rows"] = _rows_of(weakref.proxy(hold))
        self._depend(hold)
        # Per row: a lookup in the flag (HandleClosedError once it is emptied)
        # and a step of the chain over the rows read ahead.
        return map(next, map(hold.__getitem__, itertools.repeat("rows")))

    def _describe(self) -> str:
        raise NotImplementedError

    def __repr__(self) -> str:
        return "<%s %s%s>" % (type(self).__name__, self._describe(), " closed" if self.closed else "")

    def close(self) -> None:
        """Close this; its cursors (and a handle's snapshots) raise
        HandleClosedError from then on.  Idempotent."""
        with self._lock:  # waits for a step or call under way in another thread
            self._mark_closed()

    def __enter__(self: _H) -> _H:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()


class _Store(_Closable):
    """A handle or a snapshot of one: RangeIter checks that it is open and that the bounds
    are byte strings (or None), then has ``_cursor`` open the cursor."""

    __slots__ = ()

    def RangeIter(
        self,
        key_from: Optional[BytesLike] = None,
        key_to: Optional[BytesLike] = None,
        include_value: object = True,
        reverse: object = False,
    ) -> Iterator[Row]:
        """Rows with ``key_from <= key <= key_to`` (None: an open end) as the store is at
        this call, ascending, or descending from ``key_to`` when ``reverse``:
        ``(key, value)`` tuples, or bare keys when ``include_value`` is false."""
        self._check_open()
        lo, hi = check_bound("key_from", key_from), check_bound("key_to", key_to)
        with self._lock:
            self._check_open()
            return self._cursor(lo, hi, bool(include_value), bool(reverse))

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        raise NotImplementedError


class _PathStore(_Store):
    """A handle on a store at a path."""

    __slots__ = ("_path",)
    _path: str

    def __init__(self) -> None:
        super().__init__()
        _HANDLES.add(self)

    @property
    def path(self) -> str:
        return self._path

    def _describe(self) -> str:
        return "path=%r" % self._path


class _Snapshot(_Store):
    """A snapshot of a handle: closed with the handle, shown as of it."""

    __slots__ = ("_handle",)
    _handle: _Closable

    def __init__(self, handle: _Closable) -> None:
        super().__init__()
        self._handle = handle
        self._lock = handle._lock  # one store, one lock
        handle._depend(self)

    def _describe(self) -> str:
        return "of %r" % self._handle

    def _check_open(self) -> None:
        self._handle._check_open()
        super()._check_open()
