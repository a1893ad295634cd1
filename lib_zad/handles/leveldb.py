"""LevelDB in this package's own C++ (``lib_zad.handles._leveldb``), with no client package.

The store, its snapshots and its cursors are C++ objects over LevelDB's own API, built
with the package; this module checks the arguments as every handle does and hands exact
bytes on.  ``RangeIter`` returns the C++ cursor itself, so no Python code runs per row.
Stores are LevelDB's on-disk format, snappy-compressed blocks included: what plyvel or
the classic binding wrote opens here, and the reverse.
"""

from __future__ import annotations

from types import TracebackType
from typing import Any, Iterable, Iterator, Optional, Tuple, Type, TypeVar

from ._base import (  # noqa: F401  (HandleClosedError and ForkedHandleError: the C++ raises them from here)
    BytesLike,
    ForkedHandleError,
    HandleClosedError,
    Row,
    StrPath,
    check_bound,
    check_bytes,
    check_flag,
    check_flag_options,
    check_pairs,
    check_path,
    check_store_path,
)

__all__ = [
    "LevelDBCorruptionError", "LevelDBError", "LevelDBHandle", "LevelDBIOError", "LevelDBLockedError",
    "LevelDBSnapshot",
]  # fmt: skip


class LevelDBError(Exception):
    """LevelDB reported an error; the message is its status (such as ``Invalid argument:
    ...: exists (error_if_exists is true)``)."""


class LevelDBCorruptionError(LevelDBError):
    """LevelDB found the store's files corrupted (``Corruption: ...``)."""


class LevelDBIOError(LevelDBError, OSError):
    """LevelDB could not read or write the store's files (``IO error: ...``)."""


class LevelDBLockedError(LevelDBIOError):
    """The store is open already, in another handle of this process or in another process
    (LevelDB's LOCK file is held): close that one first."""


# LevelDB's options that the handle takes, as plyvel names them; the flags among them.
_OPTIONS = frozenset(["error_if_exists", "paranoid_checks", "write_buffer_size", "max_open_files", "lru_cache_size",
                      "block_size", "block_restart_interval", "max_file_size", "compression", "bloom_filter_bits"])
_FLAG_OPTIONS = ("error_if_exists", "paranoid_checks")

_N = TypeVar("_N", bound="_Native")


class _Native:
    """What a handle and a snapshot share: a C++ object (``_native``) that knows whether it
    is closed, and makes the cursors."""

    __slots__ = ("_native", "__weakref__")
    _native: Any

    @property
    def closed(self) -> bool:
        return self._native is None or self._native.closed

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
        native = self._native
        native.check()
        lo, hi = check_bound("key_from", key_from), check_bound("key_to", key_to)
        return native.cursor(lo, hi, bool(include_value), bool(reverse))  # type: ignore[no-any-return]

    def get(self, key: BytesLike) -> Optional[bytes]:
        """The value of ``key``, or None when it is absent."""
        return self._native.get(check_bytes("key", key))  # type: ignore[no-any-return]

    def close(self) -> None:
        """Close this; its cursors (and a handle's snapshots) raise HandleClosedError
        from then on.  Idempotent."""
        if self._native is not None:
            self._native.close()

    def __enter__(self: _N) -> _N:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()


class LevelDBHandle(_Native):
    """One LevelDB store, opened by this package's C++ (no client package needed).

    ``LevelDBHandle(path, create_if_missing=False, **options)``; the options are
    LevelDB's, named as plyvel names them: ``error_if_exists``, ``paranoid_checks``
    (flags; the latter also has every read and scan check the checksum of each block it
    reads from the files), ``write_buffer_size``, ``max_open_files``, ``lru_cache_size``, ``block_size``,
    ``block_restart_interval``, ``max_file_size``, ``bloom_filter_bits`` (integers) and
    ``compression`` (``'snappy'``, the default, or None).  A missing store is an error
    unless ``create_if_missing``; a directory that holds another kind of store is refused,
    so that LevelDB never writes into it.  Close with :meth:`close` or a ``with`` block:
    that releases the store's files and its LOCK at once.

    Raises TypeError for a path that is not a str, bytes or os.PathLike, a flag that is
    not a bool, or an option LevelDB does not have; FileNotFoundError for a missing
    store; ValueError for a path that holds anything else; LevelDBLockedError for a store
    open already (here or in another process); LevelDBCorruptionError and LevelDBIOError
    for LevelDB's own errors.
    """

    __slots__ = ("_path",)

    def __init__(self, path: StrPath, create_if_missing: bool = False, **options: Any) -> None:
        self._native = None
        self._path = check_path(path)
        create_if_missing = check_flag("create_if_missing", create_if_missing)
        for name in options:
            if name not in _OPTIONS:
                raise TypeError("%s() got an unexpected keyword argument %r" % (type(self).__name__, name))
        check_flag_options(options, _FLAG_OPTIONS)
        check_store_path(self._path, "LevelDB", create_if_missing)
        try:
            from . import _leveldb
        except ImportError:
            raise ImportError(
                "LevelDBHandle is not in this build of lib-zad-kv-iter (it was built with KV_ITER_LEVELDB=OFF): "
                "install a wheel, or the package from its sdist, with g++, python3-dev and libleveldb-dev"
            ) from None

        self._native = _leveldb.Store(self._path, create_if_missing, self._shown(), **options)

    @property
    def path(self) -> str:
        return self._path

    def _shown(self) -> str:
        return "<%s path=%r>" % (type(self).__name__, self._path)

    def __repr__(self) -> str:
        shown = self._shown()
        return shown[:-1] + " closed>" if self.closed else shown

    def put(self, key: BytesLike, value: BytesLike, sync: bool = False) -> None:
        """Set ``key`` to ``value``.  ``sync=True`` has LevelDB flush the write to
        disk (fsync) before it returns; without it the write survives a crash of
        this process, but maybe not one of the machine."""
        key, value, sync = check_bytes("key", key), check_bytes("value", value), check_flag("sync", sync)
        self._native.put(key, value, sync)

    def delete(self, key: BytesLike, sync: bool = False) -> None:
        """Delete ``key``; nothing happens when it is absent.  ``sync`` as for :meth:`put`."""
        key, sync = check_bytes("key", key), check_flag("sync", sync)
        self._native.delete(key, sync)

    def put_many(self, pairs: Iterable[Tuple[BytesLike, BytesLike]], sync: bool = False) -> None:
        """Put all ``(key, value)`` pairs atomically, in one LevelDB write batch;
        ``sync`` as for :meth:`put`.  A bad pair anywhere writes nothing."""
        sync = check_flag("sync", sync)
        self._native.check()
        self._native.write(list(check_pairs(pairs)), sync)

    def snapshot(self) -> LevelDBSnapshot:
        """The store as it is now, readable until the snapshot or the handle is closed."""
        self._native.check()
        return LevelDBSnapshot(self)


class LevelDBSnapshot(_Native):
    """A LevelDB snapshot: its ``RangeIter`` and ``get`` read the store as it
    was when :meth:`LevelDBHandle.snapshot` was called."""

    __slots__ = ("_handle",)

    def __init__(self, handle: LevelDBHandle) -> None:
        self._handle = handle
        self._native = handle._native.snapshot("<%s of %r>" % (type(self).__name__, handle))

    def __repr__(self) -> str:
        return "<%s of %r%s>" % (type(self).__name__, self._handle, " closed" if self.closed else "")
