"""What every handle shares: argument checks, the lazy client import, the check
of what a path holds before a store is opened there, and the closed state."""

from __future__ import annotations

import errno
import importlib
import itertools
import os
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
    store cursor here and nowhere else, so that close() drops it too."""

    __slots__ = ("owner", "__weakref__")
    owner: str  # the repr of what was closed, as it was while open

    def __missing__(self, key: str) -> Any:
        raise HandleClosedError("%s is closed" % self.owner)

    def _release(self, owner: str) -> bool:
        self.owner = owner
        self.clear()
        return True


class _Closable:
    """The closed state, the context manager and the repr of handles and snapshots.

    What depends on one (its snapshots, the store cursors of its scans) is
    registered with ``_depend`` and let go of at close, whether or not it is
    still referenced, so that close() itself releases the store's files and
    locks and every later step raises HandleClosedError."""

    __slots__ = ("_open", "_dependents", "_prune_at", "__weakref__")

    def __init__(self) -> None:
        self._open = _OpenFlag(open=True)
        self._open.owner = type(self).__name__
        self._dependents: List["weakref.ref[Any]"] = []
        self._prune_at = 16

    @property
    def closed(self) -> bool:
        return not self._open

    def _check_open(self) -> None:
        if not self._open:
            raise HandleClosedError("%s is closed" % self._open.owner)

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

    def _let_go(self) -> None:
        """Frees what this holds of the store, at close (its own, or its handle's)."""

    def _guard(self, cursor: Iterator[Any]) -> Iterator[Any]:
        """``cursor``'s very rows, until this is closed: from then on its next
        step raises HandleClosedError, and ``cursor`` itself is dropped at close.

        Built of C iterators only, so no Python frame runs per row: each step
        takes the cursor out of its own flag and advances it."""
        hold = _OpenFlag(cursor=cursor)
        self._depend(hold)
        return map(next, map(hold.__getitem__, itertools.repeat("cursor")))

    def _describe(self) -> str:
        raise NotImplementedError

    def __repr__(self) -> str:
        return "<%s %s%s>" % (type(self).__name__, self._describe(), " closed" if self.closed else "")

    def close(self) -> None:
        """Close this; its cursors (and a handle's snapshots) raise
        HandleClosedError from then on.  Idempotent."""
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
        return self._cursor(lo, hi, bool(include_value), bool(reverse))

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        raise NotImplementedError


class _PathStore(_Store):
    """A handle on a store at a path."""

    __slots__ = ("_path",)
    _path: str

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
        handle._depend(self)

    def _describe(self) -> str:
        return "of %r" % self._handle

    def _check_open(self) -> None:
        self._handle._check_open()
        super()._check_open()
