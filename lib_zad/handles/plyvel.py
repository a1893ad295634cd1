"""LevelDB through plyvel, with the classic ``leveldb`` binding's RangeIter.

plyvel is imported when a store is opened (``pip install 'lib-zad-kv-iter[plyvel]'``),
so importing this module works without it.  Keys and values are ``bytes``; the
classic binding yields ``bytearray`` for the same rows, in the same order.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, Iterator, Optional, Tuple

from ._base import (
    BytesLike,
    Row,
    StrPath,
    _PathStore,
    _Snapshot,
    check_bytes,
    check_flag,
    check_flag_options,
    check_pairs,
    check_path,
    check_store_path,
    import_client,
)

__all__ = ["PlyvelHandle", "PlyvelSnapshot", "open_store"]

# plyvel.DB's options that are flags.
_FLAG_OPTIONS = ("error_if_exists", "paranoid_checks")


def _range(
    source: Any,
    take_snapshot: Callable[[], Any],
    release: bool,
    start: Optional[bytes],
    stop: Optional[bytes],
    with_value: bool,
    reverse: bool,
) -> Iterator[Row]:
    # plyvel's own iterator is returned as is: a generator in between would
    # cost a Python frame switch per row.  include_stop=True makes key_to
    # inclusive as in the classic binding; plyvel's reverse already walks
    # down from stop to start.
    if not reverse:
        return source.iterator(  # type: ignore[no-any-return]
            start=start, stop=stop, include_stop=True, include_value=with_value
        )
    if start is None:
        return source.iterator(  # type: ignore[no-any-return]
            stop=stop, include_stop=True, include_value=with_value, reverse=True
        )
    # plyvel 1.5.1's reverse iterator yields nothing when the highest key in
    # range equals `start` (its first step treats start as exclusive).  Then
    # that key is the only row, which a forward iterator yields correctly.  One
    # snapshot serves the probe and the result, so a concurrent write cannot
    # slip in between.
    snap = take_snapshot()
    try:
        probe = snap.iterator(stop=stop, include_stop=True, include_value=False, reverse=True)
        if next(probe, None) == start:
            return snap.iterator(  # type: ignore[no-any-return]
                start=start, stop=start, include_stop=True, include_value=with_value
            )
        return snap.iterator(  # type: ignore[no-any-return]
            start=start, stop=stop, include_stop=True, include_value=with_value, reverse=True
        )
    finally:
        # Safe: a LevelDB iterator keeps the snapshot's sequence number.
        if release:
            snap.close()


class PlyvelHandle(_PathStore):
    """One LevelDB store, through a ``plyvel.DB`` that this handle owns.

    ``PlyvelHandle(path, create_if_missing=False, **store_options)``: the
    options go to ``plyvel.DB`` as they are (``error_if_exists``,
    ``lru_cache_size``, ``compression``, ...).  A missing store is an error
    unless ``create_if_missing``; a directory that holds another kind of store
    is refused, so that LevelDB never writes into it.  Close with
    :meth:`close` or a ``with`` block.

    Raises TypeError for a path that is not a str, bytes or os.PathLike, or a
    flag that is not a bool; ImportError naming the extra when plyvel is not
    installed; FileNotFoundError for a missing store; ValueError for a path
    that holds anything else (another kind of store, a file, a dangling
    symbolic link).  plyvel's own errors pass through, such as
    ``plyvel.IOError`` for a store that another process has open.
    """

    __slots__ = ("_db",)

    def __init__(self, path: StrPath, create_if_missing: bool = False, **store_options: Any) -> None:
        super().__init__()
        self._path = check_path(path)
        create_if_missing = check_flag("create_if_missing", create_if_missing)
        check_flag_options(store_options, _FLAG_OPTIONS)
        plyvel = import_client("plyvel", "plyvel", "PlyvelHandle")
        check_store_path(self._path, "LevelDB", create_if_missing)
        self._db: Any = plyvel.DB(self._path, create_if_missing=create_if_missing, **store_options)

    @property
    def db(self) -> Any:
        """The wrapped ``plyvel.DB``, for anything this class does not cover."""
        return self._db

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        # plyvel's cursors raise RuntimeError once the store is closed.
        return self._guard(_range(self._db, self._db.snapshot, True, lo, hi, with_value, reverse))

    def put(self, key: BytesLike, value: BytesLike, sync: bool = False) -> None:
        """Set ``key`` to ``value``.  ``sync=True`` has LevelDB flush the write to
        disk (fsync) before it returns; without it the write survives a crash of
        this process, but maybe not one of the machine."""
        key, value, sync = check_bytes("key", key), check_bytes("value", value), check_flag("sync", sync)
        with self._lock:
            self._check_open()
            self._db.put(key, value, sync=sync)

    def get(self, key: BytesLike) -> Optional[bytes]:
        """The value of ``key``, or None when it is absent."""
        key = check_bytes("key", key)
        with self._lock:
            self._check_open()
            return self._db.get(key)  # type: ignore[no-any-return]

    def delete(self, key: BytesLike, sync: bool = False) -> None:
        """Delete ``key``; nothing happens when it is absent.  ``sync`` as for :meth:`put`."""
        key, sync = check_bytes("key", key), check_flag("sync", sync)
        with self._lock:
            self._check_open()
            self._db.delete(key, sync=sync)

    def put_many(self, pairs: Iterable[Tuple[BytesLike, BytesLike]], sync: bool = False) -> None:
        """Put all ``(key, value)`` pairs atomically, in one LevelDB write;
        ``sync`` as for :meth:`put`."""
        sync = check_flag("sync", sync)
        self._check_open()
        # Read and checked first, so that no code of the caller's runs with the lock held.
        checked = list(check_pairs(pairs))
        with self._lock:
            self._check_open()
            with self._db.write_batch(transaction=True, sync=sync) as batch:
                for key, value in checked:
                    batch.put(key, value)

    def snapshot(self) -> PlyvelSnapshot:
        """The store as it is now, readable until the snapshot or the handle is closed."""
        with self._lock:
            self._check_open()
            return PlyvelSnapshot(self)

    def _let_go(self) -> None:
        self._db.close()


class PlyvelSnapshot(_Snapshot):
    """A LevelDB snapshot: its ``RangeIter`` and ``get`` read the store as it
    was when :meth:`PlyvelHandle.snapshot` was called."""

    __slots__ = ("_snap",)

    def __init__(self, handle: PlyvelHandle) -> None:
        super().__init__(handle)
        self._snap: Any = handle.db.snapshot()

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        snap = self._snap
        # plyvel's snapshot cursors go on after the snapshot is closed.
        return self._guard(_range(snap, lambda: snap, False, lo, hi, with_value, reverse))

    def get(self, key: BytesLike) -> Optional[bytes]:
        key = check_bytes("key", key)
        with self._lock:
            self._check_open()
            return self._snap.get(key)  # type: ignore[no-any-return]

    def _let_go(self) -> None:
        self._snap.close()


def open_store(path: StrPath, create_if_missing: bool = False, **store_options: Any) -> PlyvelHandle:
    """``PlyvelHandle(path, create_if_missing, **store_options)``."""
    return PlyvelHandle(path, create_if_missing=create_if_missing, **store_options)
