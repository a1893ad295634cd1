"""LMDB through the ``lmdb`` package, with the classic ``leveldb`` binding's RangeIter.

lmdb is imported when an environment is opened (``pip install 'lib-zad-kv-iter[lmdb]'``;
CPython 3.8 gets lmdb 1.x, whose C extension loads there).  A handle reads and
writes one database of the environment: the main one, or one named database.
"""

from __future__ import annotations

import itertools
import os
import threading
import weakref
from typing import Any, Callable, Dict, Iterable, Iterator, Optional, Tuple, TypeVar, Union, cast

from ._base import (
    BytesLike,
    Row,
    row_test,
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
    refuse_path,
    successor,
    what_is_at,
)

__all__ = ["LmdbHandle", "LmdbSnapshot"]

_T = TypeVar("_T")

# lmdb's own default of 10 MiB fills up after some ten thousand rows; the map
# is address space, not disk, on the 64-bit hosts this package supports.
DEFAULT_MAP_SIZE = 1 << 30

# lmdb.open's options that are flags.
_FLAG_OPTIONS = ("subdir", "readonly", "metasync", "sync", "map_async", "readahead", "writemap", "meminit", "lock")

# Database flags under which LMDB's order is not the bytewise order of unique
# keys that RangeIter's bounds and rows stand for, with what each does.
_REFUSED_FLAGS = {
    "reverse_key": "keys compared from their last byte",
    "integerkey": "keys compared as native integers",
    "dupsort": "several values per key",
    "integerdup": "the values of a key compared as native integers",
}

# The environments open in this process, by the (st_dev, st_ino) of their data
# file: the environment, weakly, and the handle's repr for the error.
_OPEN: Dict[Tuple[int, int], Tuple["weakref.ref[Any]", str]] = {}
_OPEN_LOCK = threading.Lock()


def _forget_after_fork() -> None:
    # A child's environments are its own: those it inherited it never uses
    # (their handles refuse it), so it may open any of them anew.
    global _OPEN_LOCK
    _OPEN_LOCK = threading.Lock()
    _OPEN.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)



def _file_id(path: str) -> Optional[Tuple[int, int]]:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


def _data_file(path: str, subdir: bool, create: bool) -> str:
    """The data file of the environment at ``path``, once ``path`` is found to
    hold one (or to be free for one, when ``create``)."""
    if subdir:
        check_store_path(path, "LMDB", create)
        return os.path.join(path, "data.mdb")
    found = what_is_at(path)
    if found == "a dangling link" or (found == "missing" and not create):
        refuse_path(path, "LMDB", found)
    if os.path.isdir(path):
        raise ValueError("%r is not an LMDB file: it is a directory (subdir=False)" % path)
    return path


def _open_by(file_id: Optional[Tuple[int, int]], closed_error: Any) -> Optional[str]:
    """The handle that has the environment of this data file open, if any."""
    entry = _OPEN.get(file_id) if file_id is not None else None
    if entry is None:
        return None
    env = entry[0]()
    try:
        if env is not None:
            env.path()
            return entry[1]
    except closed_error:  # closed behind its handle's back, through .env
        pass
    del _OPEN[file_id]  # type: ignore[arg-type]
    return None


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
    of its own until it is dropped or the handle closed, so at most
    ``max_readers`` (126 by default) can be alive at once.  A missing
    environment or database is an error unless ``create_if_missing``; a
    directory that holds another kind of store is refused, and so is a
    database whose flags change the key order or allow duplicate keys.

    One environment per data file may be open in a process: LMDB's reader
    locks belong to the process, and closing a second environment on the same
    file would drop the first one's, letting a writer elsewhere reuse pages its
    readers still read.  So a second handle on an environment that a handle
    has open here is refused, whatever the path it is reached by.

    Raises TypeError for a path that is not a str, bytes or os.PathLike, a
    flag that is not a bool, or a ``db`` that is not a str, bytes or None;
    ImportError naming the extra when lmdb is not installed;
    FileNotFoundError for a missing environment; KeyError for a missing named
    database; ValueError for a path that holds anything else (another kind of
    store, a file, a dangling symbolic link, a directory with
    ``subdir=False``), an environment that this process already has open, or
    a database whose flags are refused.  lmdb's own errors pass through.
    """

    __slots__ = ("_env", "_dbi", "_name", "_file_id")

    def __init__(
        self,
        path: StrPath,
        create_if_missing: bool = False,
        db: Union[str, bytes, None] = None,
        **store_options: Any,
    ) -> None:
        super().__init__()
        self._path = check_path(path)
        create_if_missing = check_flag("create_if_missing", create_if_missing)
        if db is not None and not isinstance(db, (str, bytes)):
            raise TypeError("db must be str, bytes or None, not %r" % type(db).__name__)
        self._name = db.encode() if isinstance(db, str) else db
        check_flag_options(store_options, _FLAG_OPTIONS)
        lmdb = import_client("lmdb", "lmdb", "LmdbHandle")
        options = dict(store_options)
        options.setdefault("map_size", DEFAULT_MAP_SIZE)
        if self._name is not None:
            options.setdefault("max_dbs", 1)
        data_file = _data_file(self._path, options.get("subdir", True), create_if_missing)
        with _OPEN_LOCK:
            # Looked up before lmdb.open: opening a second environment, even
            # one that then fails, and closing it drops the first one's locks.
            holder = _open_by(_file_id(data_file), lmdb.Error)
            if holder is not None:
                raise ValueError(
                    "%r is already open in this process, by %s: a second LMDB environment on the same file "
                    "would drop the reader locks of the first when it is closed, letting writers reuse "
                    "pages that its readers still read; use that handle or close it first" % (self._path, holder)
                )
            self._env: Any = lmdb.open(self._path, create=create_if_missing, **options)
            try:
                self._dbi: Any = self._open_db(lmdb, create_if_missing)
            except BaseException:
                self._env.close()
                raise
            self._file_id = _file_id(data_file)
            if self._file_id is not None:
                _OPEN[self._file_id] = (weakref.ref(self._env), repr(self))

    def _open_db(self, lmdb: Any, create: bool) -> Any:
        """The database this handle reads (None: the main one), once its flags are checked."""
        try:
            dbi = self._env.open_db(self._name, create=create)
        except lmdb.NotFoundError:
            raise KeyError(
                "%r has no database named %r (create_if_missing=True makes one)" % (self._path, self._name)
            ) from None
        with self._env.begin(db=dbi) as txn:
            flags = dbi.flags(txn)
        refused = ["%s=True (%s)" % (f, why) for f, why in _REFUSED_FLAGS.items() if flags.get(f)]
        if refused:
            which = "the main database" if self._name is None else "the database %r" % self._name
            raise ValueError(
                "%s of %r was made with %s: LmdbHandle reads only databases of unique keys in bytewise order"
                % (which, self._path, ", ".join(refused))
            )
        return None if self._name is None else dbi

    @property
    def env(self) -> Any:
        """The wrapped ``lmdb.Environment``, for anything this class does not cover."""
        return self._env

    def _describe(self) -> str:
        if self._name is None:
            return "path=%r" % self._path
        return "path=%r db=%r" % (self._path, self._name)

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        # The cursor has a read transaction of its own, begun here; lmdb's
        # cursors raise lmdb.Error once the environment is closed.
        txn = self._env.begin(db=self._dbi, buffers=False)
        return self._guard(_cursor_range(txn.cursor(), lo, hi, with_value, reverse))

    def _transact(self, write: bool, work: Callable[[Any], _T]) -> _T:
        """``work(txn)`` in a transaction of its own, committed when it returns
        and aborted when it raises, begun and freed with the lock held."""
        with self._lock:
            self._check_open()
            txn = self._env.begin(db=self._dbi, write=write)
            try:
                with txn:
                    return work(txn)
            finally:
                # Freed here: freeing it while another thread closes the
                # environment crashes lmdb 1.x.
                txn = None

    def put(self, key: BytesLike, value: BytesLike) -> None:
        """Set ``key`` to ``value``, in a write transaction of its own."""
        key, value = check_bytes("key", key), check_bytes("value", value)
        self._transact(True, lambda txn: txn.put(key, value))

    def get(self, key: BytesLike) -> Optional[bytes]:
        """The value of ``key``, or None when it is absent."""
        key = check_bytes("key", key)
        return self._transact(False, lambda txn: txn.get(key))  # type: ignore[no-any-return]

    def delete(self, key: BytesLike) -> None:
        """Delete ``key``, in a write transaction of its own; nothing happens when it is absent."""
        key = check_bytes("key", key)
        self._transact(True, lambda txn: txn.delete(key))

    def put_many(self, pairs: Iterable[Tuple[BytesLike, BytesLike]]) -> None:
        """Put all ``(key, value)`` pairs atomically, in one write transaction."""
        self._check_open()
        # Read and checked first, so that no code of the caller's runs with the lock held.
        checked = list(check_pairs(pairs))
        def write(txn: Any) -> None:
            for key, value in checked:
                txn.put(key, value)

        self._transact(True, write)

    def snapshot(self) -> LmdbSnapshot:
        """The database as it is now (a read transaction), readable until the
        snapshot or the handle is closed."""
        with self._lock:
            self._check_open()
            return LmdbSnapshot(self)

    def _let_go(self) -> None:
        with _OPEN_LOCK:
            entry = _OPEN.get(self._file_id) if self._file_id is not None else None
            if entry is not None and entry[0]() is self._env:
                del _OPEN[self._file_id]  # type: ignore[arg-type]
            self._env.close()


class LmdbSnapshot(_Snapshot):
    """One read transaction: its ``RangeIter`` and ``get`` read the database
    as it was when :meth:`LmdbHandle.snapshot` was called; each cursor is a
    cursor of that transaction."""

    __slots__ = ("_txn",)

    def __init__(self, handle: LmdbHandle) -> None:
        super().__init__(handle)
        self._txn: Any = handle.env.begin(db=handle._dbi, buffers=False)

    def _cursor(self, lo: Optional[bytes], hi: Optional[bytes], with_value: bool, reverse: bool) -> Iterator[Row]:
        return self._guard(_cursor_range(self._txn.cursor(), lo, hi, with_value, reverse))

    def get(self, key: BytesLike) -> Optional[bytes]:
        key = check_bytes("key", key)
        with self._lock:
            self._check_open()
            return self._txn.get(key)  # type: ignore[no-any-return]

    def _let_go(self) -> None:
        # Before the environment, when its handle closes.
        self._txn.abort()
