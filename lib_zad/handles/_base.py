"""What every handle shares: bound checks, the lazy client import, the check of
what a path holds before a store is opened there, and the closed state."""

from __future__ import annotations

import errno
import importlib
import itertools
import operator
import os
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Type, TypeVar, Union

__all__ = ["HandleClosedError", "StrPath", "BytesLike", "Row", "RowTest"]

StrPath = Union[str, "os.PathLike[str]"]
BytesLike = Union[bytes, bytearray, memoryview]
# A row a RangeIter cursor yields: (key, value), or the bare key without values.
Row = Union[Tuple[bytes, bytes], bytes]
# A test on a row, for itertools.takewhile.
RowTest = Callable[[Any], bool]

_H = TypeVar("_H", bound="_Closable")


class HandleClosedError(RuntimeError):
    """A handle, a snapshot or a cursor was used after ``close()``."""


def import_client(module: str, extra: str, handle: str) -> Any:
    """The store's client module, imported on first use so that it stays optional."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            "%s needs the %r package: pip install lib-zad-kv-iter[%s]" % (handle, module, extra),
            name=module,
        ) from exc


def check_bound(name: str, key: Optional[BytesLike]) -> Optional[bytes]:
    """A RangeIter bound as exact bytes, or None; anything else is a TypeError."""
    if key is None or type(key) is bytes:
        return key
    # The module's prefix scan hands a bytearray closure on for a bytearray
    # prefix, so every buffer of bytes is taken; bytes(3) would be three zeros,
    # which memoryview() refuses.
    if isinstance(key, (bytes, bytearray, memoryview)):
        return bytes(memoryview(key))
    raise TypeError(
        "%s must be bytes, bytearray, memoryview or None, not %r" % (name, type(key).__name__)
    )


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
    if not os.path.lexists(path):
        return "missing"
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
    "LMDB": "an LMDB environment",
    "RocksDB": "a RocksDB store",
    "LevelDB": "a LevelDB store",
    "a file": "a file",
    "other": "files of no store this package knows",
}


def check_store_path(path: str, kind: str, create_if_missing: bool) -> None:
    """Refuse to open a path that holds no store of ``kind``: missing (unless
    it may be created) or holding something else (always)."""
    found = what_is_at(path)
    if found == kind or (create_if_missing and found in ("missing", "empty")):
        return
    if found in ("missing", "empty"):
        raise FileNotFoundError(
            errno.ENOENT,
            "no %s store here (create_if_missing=True makes one)" % kind,
            path,
        )
    raise ValueError("%r is not a %s store: it holds %s" % (path, kind, _DESCRIPTIONS[found]))


class _OpenFlag(Dict[str, Any]):
    # Cleared at close; a guarded cursor's next step then raises from here.
    # `owner`: the repr of what it belongs to, as it was while open.
    __slots__ = ("owner",)
    owner: str

    def __missing__(self, key: str) -> Any:
        raise HandleClosedError("%s is closed" % self.owner)


class _Closable:
    """The closed state, the context manager and the repr of handles and snapshots."""

    __slots__ = ("_open",)

    def __init__(self) -> None:
        self._open = _OpenFlag(tuple=(), bytes=b"")
        self._open.owner = type(self).__name__

    @property
    def closed(self) -> bool:
        return not self._open

    def _check_open(self) -> None:
        if not self._open:
            raise HandleClosedError("%s is closed" % self._open.owner)

    def _mark_closed(self) -> bool:
        """Marks this closed; False when it already was (close() is idempotent)."""
        if not self._open:
            return False
        self._open.owner = repr(self)  # named in the error of a guarded cursor
        self._open.clear()
        return True

    def _guard(self, cursor: Iterator[Any], with_value: bool) -> Iterator[Any]:
        """``cursor``'s very rows, but a step after close() raises HandleClosedError.

        For stores whose cursors go on reading after their database is closed.
        Built of C iterators only, so no Python frame runs per row: each row is
        concatenated with an empty tuple or byte string read from the open flag,
        which CPython answers with the row itself."""
        empty = self._open.__getitem__
        return map(operator.add, cursor, map(empty, itertools.repeat("tuple" if with_value else "bytes")))

    def _describe(self) -> str:
        raise NotImplementedError

    def __repr__(self) -> str:
        return "<%s %s%s>" % (type(self).__name__, self._describe(), " closed" if self.closed else "")

    def close(self) -> None:
        raise NotImplementedError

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

    def _describe(self) -> str:
        return "of %r" % self._handle

    def _check_open(self) -> None:
        self._handle._check_open()
        super()._check_open()

