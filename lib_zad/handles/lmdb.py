"""LMDB through the ``lmdb`` package, with the classic ``leveldb`` binding's RangeIter.

lmdb is imported when an environment is opened (``pip install lib-zad-kv-iter[lmdb]``;
CPython 3.8 gets lmdb 1.x, whose C extension loads there).  A handle reads and
writes one database of the environment: the main one, or one named database.
"""

from __future__ import annotations

import errno
import itertools
import os
from typing import Any, Iterable, Iterator, Optional, Tuple, Union, cast

from ._base import (
    Row,
    row_test,
    StrPath,
    _PathStore,
    _Snapshot,
    check_store_path,
    import_client,
    successor,
)

__all__ = ["LmdbHandle", "LmdbSnapshot"]

# lmdb's own default of 10 MiB fills up after some ten thousand rows; the map
# is address space, not disk, on the 64-bit hosts this package supports.
DEFAULT_MAP_SIZE = 1 << 30


def _cursor_range(
    cursor: Any, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool
) -> Iterator[Row]:
    """The rows of ``lo <= key <= hi`` from an lmdb cursor, positioned here and
    now: lmdb's own iterator, cut at the far bound by itertools.takewhile with
    a C predicate, so no Python frame runs per row."""
    if lo is not None and hi is not None and lo > hi:
        return iter(())
    if not reverse:
        if not (cursor.first() if lo is None else cursor.set_range(lo)):
            return iter(())  # an unpositioned cursor would start at the first key
        rows = cast(Iterator[Row], cursor.iternext(keys=True, values=with_value))
        if hi is None:
            return rows
        # A tuple (k, v) is < (hi + b"\0",) exactly when k <= hi.
        keep = row_test(with_value, (successor(hi),).__gt__, hi.__ge__)
        return itertools.takewhile(keep, rows)
    if hi is None:
        found = cursor.last()
    elif cursor.set_range(hi):
        found = cursor.key() == hi or cursor.prev()
    else:
        found = cursor.last()  # every key is below hi
    if not found:
        return iter(())
    rows = cast(Iterator[Row], cursor.iterprev(keys=True, values=with_value))
    if lo is None:
        return rows
    keep = row_test(with_value, (lo,).__le__, lo.__le__)
    return itertools.takewhile(keep, rows)


class LmdbHandle(_PathStore):
    """One database of an LMDB environment, which this handle opens and owns.

    ``LmdbHandle(path, create_if_missing=False, db=None, **store_options)``:
    ``db`` names a named database (None: the main one); the options go to
    ``lmdb.open`` as they are (``map_size``, 1 GiB by default, ``subdir``,
    ``readonly``, ``max_readers``, ...).  Every cursor holds a read transaction
    of its own until it is dropped, so at most ``max_readers`` (126 by default)
    can be alive at once.  LMDB allows one open environment per path in a
    process.  A missing environment or database is an error unless
    ``create_if_missing``; a directory that holds another kind of store is refused.
    """

    __slots__ = ("_env", "_dbi", "_name")

    def __init__(
        self,
        path: StrPath,
        create_if_missing: bool = False,
        db: Union[str, bytes, None] = None,
        **store_options: Any,
    ) -> None:
        super().__init__()
        self._path = os.fspath(path)
        self._name = db.encode() if isinstance(db, str) else db
        lmdb = import_client("lmdb", "lmdb", "LmdbHandle")
        options = dict(store_options)
        options.setdefault("map_size", DEFAULT_MAP_SIZE)
        if self._name is not None:
            options.setdefault("max_dbs", 1)
        if options.get("subdir", True):
            check_store_path(self._path, "LMDB", create_if_missing)
        elif os.path.isdir(self._path):
            raise ValueError("%r is not an LMDB file: it is a directory (subdir=False)" % self._path)
        elif not create_if_missing and not os.path.exists(self._path):
            raise FileNotFoundError(
                errno.ENOENT, "no LMDB store here (create_if_missing=True makes one)", self._path
            )
        self._env: Any = lmdb.open(self._path, create=create_if_missing, **options)
        try:
            self._dbi: Any = None
            if self._name is not None:
                self._dbi = self._env.open_db(self._name, create=create_if_missing)
        except lmdb.NotFoundError:
            self._env.close()
            raise KeyError(
                "%r has no database named %r (create_if_missing=True makes one)" % (self._path, self._name)
            ) from None
        except BaseException:
            self._env.close()
            raise

    @property
    def env(self) -> Any:
        """The wrapped ``lmdb.Environment``, for anything this class does not cover."""
        return self._env

    def _describe(self) -> str:
        if self._name is None:
            return "path=%r" % self._path
        return "path=%r db=%r" % (self._path, self._name)

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        # The cursor has a read transaction of its own, begun here.
        txn = self._env.begin(db=self._dbi, buffers=False)
        return _cursor_range(txn.cursor(), lo, hi, with_value, reverse)

    def put(self, key: bytes, value: bytes) -> None:
        self._check_open()
        with self._env.begin(db=self._dbi, write=True) as txn:
            txn.put(key, value)

    def get(self, key: bytes) -> Optional[bytes]:
        """The value of ``key``, or None when it is absent."""
        self._check_open()
        with self._env.begin(db=self._dbi) as txn:
            return txn.get(key)  # type: ignore[no-any-return]

    def delete(self, key: bytes) -> None:
        self._check_open()
        with self._env.begin(db=self._dbi, write=True) as txn:
            txn.delete(key)

    def put_many(self, pairs: Iterable[Tuple[bytes, bytes]]) -> None:
        """Put all ``(key, value)`` pairs atomically, in one write transaction."""
        self._check_open()
        # An exception aborts the transaction: nothing is written.
        with self._env.begin(db=self._dbi, write=True) as txn:
            for key, value in pairs:
                txn.put(key, value)

    def snapshot(self) -> LmdbSnapshot:
        """The database as it is now (a read transaction), readable until the
        snapshot or the handle is closed."""
        self._check_open()
        return LmdbSnapshot(self)

    def close(self) -> None:
        """Close the environment; cursors still open raise lmdb.Error from then on."""
        if self._mark_closed():
            self._env.close()


class LmdbSnapshot(_Snapshot):
    """One read transaction: its ``RangeIter`` and ``get`` read the database
    as it was when :meth:`LmdbHandle.snapshot` was called; each cursor is a
    cursor of that transaction."""

    __slots__ = ("_txn",)

    def __init__(self, handle: LmdbHandle) -> None:
        super().__init__()
        self._handle = handle
        self._txn: Any = handle.env.begin(db=handle._dbi, buffers=False)

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        return _cursor_range(self._txn.cursor(), lo, hi, with_value, reverse)

    def get(self, key: bytes) -> Optional[bytes]:
        self._check_open()
        return self._txn.get(key)  # type: ignore[no-any-return]

    def close(self) -> None:
        if self._mark_closed() and not self._handle.closed:
            self._txn.abort()
