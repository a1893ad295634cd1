"""RocksDB through rocksdict, with the classic ``leveldb`` binding's RangeIter.

rocksdict is imported when a store is opened (``pip install 'lib-zad-kv-iter[rocksdb]'``).
The store is opened in rocksdict's raw mode: keys and values are plain
``bytes``, byte-ordered, as any other RocksDB program writes them.
"""

from __future__ import annotations

import itertools
import json
import os
from typing import Any, Iterable, Iterator, Optional, Tuple

from ._base import (
    BytesLike,
    Row,
    row_test,
    StrPath,
    _PathStore,
    _Snapshot,
    check_bytes,
    check_flag,
    check_pairs,
    check_path,
    check_store_path,
    import_client,
    successor,
)

__all__ = ["RocksDictHandle", "RocksDictSnapshot"]


def _client() -> Any:
    return import_client("rocksdict", "rocksdb", "RocksDictHandle")


class RocksDictHandle(_PathStore):
    """One RocksDB store, through a ``rocksdict.Rdict`` in raw mode that this handle owns.

    ``RocksDictHandle(path, create_if_missing=False, *, options=None,
    read_only=False, **store_options)``: ``options`` is a ``rocksdict.Options``
    made with ``raw_mode=True`` (a new one by default); each further keyword
    calls the setter of that name on it, ``max_open_files=64`` calling
    ``options.set_max_open_files(64)``.  A missing store is an error unless
    ``create_if_missing``; a directory that holds another kind of store, or a
    store that rocksdict wrote in its pickling mode, is refused.

    Raises TypeError for a path that is not a str, bytes or os.PathLike, a
    flag that is not a bool, or a keyword that names no setter; ImportError
    naming the extra when rocksdict is not installed; FileNotFoundError for a
    missing store; ValueError for a path that holds anything else (another kind
    of store, a file, a dangling symbolic link) or a store of pickled keys.
    rocksdict's own errors pass through, such as its ``Exception`` for a
    store that another process has open.
    """

    __slots__ = ("_db", "_rocksdict")

    def __init__(
        self,
        path: StrPath,
        create_if_missing: bool = False,
        *,
        options: Any = None,
        read_only: bool = False,
        **store_options: Any,
    ) -> None:
        super().__init__()
        self._path = check_path(path)
        create_if_missing = check_flag("create_if_missing", create_if_missing)
        read_only = check_flag("read_only", read_only)
        rocksdict = self._rocksdict = _client()
        check_store_path(self._path, "RocksDB", create_if_missing)
        _check_raw_mode(self._path)
        if options is None:
            options = rocksdict.Options(raw_mode=True)
        options.create_if_missing(create_if_missing)
        for name, value in store_options.items():
            setter = getattr(options, "set_" + name, None)
            if setter is None:
                raise TypeError("RocksDictHandle() got an unexpected keyword argument %r "
                                "(rocksdict.Options has no set_%s)" % (name, name))
            setter(value)
        access = rocksdict.AccessType.read_only() if read_only else rocksdict.AccessType.read_write()
        self._db: Any = rocksdict.Rdict(self._path, options, access_type=access)

    @property
    def db(self) -> Any:
        """The wrapped ``rocksdict.Rdict``, for anything this class does not cover."""
        return self._db

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, backwards: bool) -> Iterator[Row]:
        """rocksdict's own iterator behind a guard of C iterators that raises
        HandleClosedError once the handle is closed (rocksdict's cursors would
        go on reading, and keep the store open, lock and all, while they live)."""
        if lo is not None and hi is not None and lo > hi:
            return iter(())
        db = self._db
        scan = db.items if with_value else db.keys
        # rocksdict's own cursor, which pins the store's state when it is made
        # and seeks to the first key >= key_from, or the last <= key_to when
        # backwards.  The far end is cut here by itertools.takewhile with a C
        # predicate: rocksdict 0.3.29's iterators do not keep their ReadOptions
        # alive, so an iterate_upper_bound there is read after it is freed (and
        # set_iterate_lower_bound sets the upper bound).
        if not backwards:
            rows = self._guard(scan(from_key=lo))
            if hi is None:
                return rows
            # A tuple (k, v) is < (hi + b"\0",) exactly when k <= hi.
            keep = row_test(with_value, (successor(hi),).__gt__, hi.__ge__)
            return itertools.takewhile(keep, rows)
        rows = self._guard(scan(backwards=True, from_key=hi))
        if lo is None:
            return rows
        # A tuple (k, v) is >= (lo,) exactly when k >= lo.
        keep = row_test(with_value, (lo,).__le__, lo.__le__)
        return itertools.takewhile(keep, rows)

    def put(self, key: BytesLike, value: BytesLike) -> None:
        """Set ``key`` to ``value``."""
        key, value = check_bytes("key", key), check_bytes("value", value)
        with self._lock:
            self._check_open()
            self._db.put(key, value)

    def get(self, key: BytesLike) -> Optional[bytes]:
        """The value of ``key``, or None when it is absent."""
        key = check_bytes("key", key)
        with self._lock:
            self._check_open()
            return self._db.get(key)  # type: ignore[no-any-return]

    def delete(self, key: BytesLike) -> None:
        """Delete ``key``; nothing happens when it is absent."""
        key = check_bytes("key", key)
        with self._lock:
            self._check_open()
            self._db.delete(key)

    def put_many(self, pairs: Iterable[Tuple[BytesLike, BytesLike]]) -> None:
        """Put all ``(key, value)`` pairs atomically, in one write batch."""
        self._check_open()
        batch = self._rocksdict.WriteBatch(raw_mode=True)
        for key, value in check_pairs(pairs):  # if this raises, nothing has been written
            batch.put(key, value)
        with self._lock:
            self._check_open()
            self._db.write(batch)

    def snapshot(self) -> RocksDictSnapshot:
        """The store as it is now, readable until the snapshot or the handle is closed."""
        with self._lock:
            self._check_open()
            return RocksDictSnapshot(self)

    def _let_go(self) -> None:
        # The store itself closes once its last cursor has gone, which the
        # guards of this handle's cursors and snapshots have just let go of.
        self._db.close()


def _check_raw_mode(path: str) -> None:
    # rocksdict notes the mode a store was made in; one made in its default
    # mode holds pickled, type-tagged keys, which raw mode would show as is.
    try:
        with open(os.path.join(path, "rocksdict-config.json")) as f:
            config = json.load(f)
    except (OSError, ValueError):
        return
    if isinstance(config, dict) and config.get("raw_mode") is False:
        raise ValueError(
            "%r holds rocksdict's pickled keys (made without raw_mode); "
            "RocksDictHandle reads stores of plain byte keys" % path
        )


class RocksDictSnapshot(_Snapshot):
    """A RocksDB snapshot: its ``RangeIter`` and ``get`` read the store as it
    was when :meth:`RocksDictHandle.snapshot` was called.

    rocksdict 0.3.29's own ``Snapshot.iter()`` and ``keys()`` read the live
    store instead, so this keeps one rocksdict iterator made at that moment
    (which pins the state) and shares it between its cursors, each seeking
    back to where it stopped when another cursor moved it.  Its cursors are
    Python generators, slower per row than the handle's own; their steps take
    the handle's lock, one at a time.
    """

    __slots__ = ("_raw", "_owner")

    def __init__(self, handle: RocksDictHandle) -> None:
        super().__init__(handle)
        self._raw: Any = handle.db.iter()
        self._owner: object = None  # the cursor the shared iterator is positioned for

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        # Guarded, since a generator that raised once would end the scan in silence.
        return self._guard(self._walk(lo, hi, with_value, reverse))

    def _walk(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        # The shared iterator is read from self at every step, never kept in
        # this frame, so that close() drops it (and the store with it).
        me = object()
        last: Optional[bytes] = None
        while True:
            if last is None:
                if reverse and hi is None:
                    self._raw.seek_to_last()
                elif reverse:
                    self._raw.seek_for_prev(hi)
                elif lo is None:
                    self._raw.seek_to_first()
                else:
                    self._raw.seek(lo)
            else:
                if self._owner is not me:
                    # Back to the row this cursor gave last, which the pinned
                    # state still holds, then one step on as usual.
                    if reverse:
                        self._raw.seek_for_prev(last)
                    else:
                        self._raw.seek(last)
                if reverse:
                    self._raw.prev()
                else:
                    self._raw.next()
            self._owner = me
            if not self._raw.valid():
                return
            key: bytes = self._raw.key()
            if (lo is not None and key < lo) if reverse else (hi is not None and key > hi):
                return
            last = key
            yield (key, self._raw.value()) if with_value else key

    def get(self, key: BytesLike) -> Optional[bytes]:
        """The value ``key`` had, or None when it was absent."""
        key = check_bytes("key", key)
        with self._lock:
            self._check_open()
            raw = self._raw
            self._owner = None  # the cursors must seek back after this
            raw.seek(key)
            if raw.valid() and raw.key() == key:
                return raw.value()  # type: ignore[no-any-return]
            return None

    def _let_go(self) -> None:
        self._raw = None
