"""The kinds of database handle that tests/test_handles.py holds to one table.

A kind is a :class:`Kind` in ``KINDS``, under its name (the pytest id).  Its
``open_empty`` is the factory::

    open_empty(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> ContextManager[handle]

called once per test: entering it gives a handle over an empty store, leaving
it closes the handle (if the test has not) and stops or removes whatever it
started; it calls ``pytest.skip`` when its store or client is not available
here.  It may take session fixtures with ``request.getfixturevalue(name)``
(a cluster, say) and must then make the store empty itself.  The handle needs:

- ``RangeIter(key_from=None, key_to=None, include_value=True, reverse=False)``
  (the method under test);
- ``put(key, value)``, ``get(key)`` (None when absent), ``delete(key)``,
  ``put_many(pairs)``;
- ``snapshot()``: an object with ``RangeIter``, and ``get`` and ``close()``
  for kinds with ``ours``;
- ``close()`` when ``closes``.

The other fields say what the table may expect of the kind (see each field).
A new kind is one more ``register(Kind(...))`` at the end of this file, with
its client imported inside its factory.
"""

from __future__ import annotations

import contextlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, ContextManager, Dict, Iterable, Iterator, Optional, Tuple

import pytest

Factory = Callable[[pytest.FixtureRequest, Path], ContextManager[Any]]


@dataclass(frozen=True)
class Kind:
    name: str
    open_empty: Factory
    # b"" is a key the store takes (LMDB and etcd refuse it).
    empty_key: bool = True
    # One of lib_zad.handles: rows are exactly bytes and tuples, the error
    # messages are this package's, and snapshots have get() and close().
    ours: bool = True
    # The handle has close(), after which it, its snapshots and every cursor
    # of either raise HandleClosedError("<repr while open> is closed") naming
    # what was closed.
    closes: bool = True
    # RangeIter returns the store's own iterator or C iterators around it
    # (with a plain call per rows read ahead), never a Python generator (a
    # paging client may need one).
    native_cursor: bool = True


KINDS: Dict[str, Kind] = {}


def register(kind: Kind) -> None:
    assert kind.name not in KINDS, kind.name
    KINDS[kind.name] = kind


@contextlib.contextmanager
def _closing(handle: Any) -> Iterator[Any]:
    try:
        yield handle
    finally:
        handle.close()


# ---------------------------------------------------------------- lib_zad.handles' embedded stores


# The release wheels are built without the native LevelDB handle for now.
NOT_BUILT = "this build has no native LevelDB handle (lib_zad.handles._leveldb)"


def _leveldb(request: pytest.FixtureRequest, tmp_path: Path) -> ContextManager[Any]:
    from lib_zad.handles import LevelDBHandle  # the package's own C++, where it is built

    pytest.importorskip("lib_zad.handles._leveldb", reason=NOT_BUILT)
    return _closing(LevelDBHandle(tmp_path / "leveldb", create_if_missing=True))


def _plyvel(request: pytest.FixtureRequest, tmp_path: Path) -> ContextManager[Any]:
    pytest.importorskip("plyvel")
    from lib_zad.handles import PlyvelHandle

    return _closing(PlyvelHandle(tmp_path / "leveldb", create_if_missing=True))


def _rocksdict(request: pytest.FixtureRequest, tmp_path: Path) -> ContextManager[Any]:
    pytest.importorskip("rocksdict")
    from lib_zad.handles import RocksDictHandle

    return _closing(RocksDictHandle(tmp_path / "rocksdb", create_if_missing=True))


def _lmdb(request: pytest.FixtureRequest, tmp_path: Path) -> ContextManager[Any]:
    pytest.importorskip("lmdb")
    from lib_zad.handles import LmdbHandle

    # A named database, so that the main one's extra record shows if it leaks in.
    return _closing(LmdbHandle(tmp_path / "lmdb", create_if_missing=True, db="rows", map_size=1 << 24))


register(Kind("leveldb", _leveldb))
register(Kind("plyvel", _plyvel))
register(Kind("rocksdict", _rocksdict))
register(Kind("lmdb", _lmdb, empty_key=False))


# ---------------------------------------------------------------- the classic leveldb binding


class ClassicHandle:
    """The classic binding's ``leveldb.LevelDB`` with the writes the table
    needs; ``RangeIter`` is the binding's own bound method, untouched.  It
    cannot be closed (the binding closes a store when the object goes)."""

    def __init__(self, path: Path) -> None:
        import leveldb

        self._leveldb = leveldb
        self.db = leveldb.LevelDB(str(path))
        self.RangeIter = self.db.RangeIter

    def put(self, key: bytes, value: bytes) -> None:
        self.db.Put(key, value)

    def get(self, key: bytes) -> Optional[bytes]:
        try:
            return bytes(self.db.Get(key))
        except KeyError:
            return None

    def delete(self, key: bytes) -> None:
        self.db.Delete(key)

    def put_many(self, pairs: Iterable[Tuple[bytes, bytes]]) -> None:
        batch = self._leveldb.WriteBatch()
        for key, value in pairs:
            batch.Put(key, value)
        self.db.Write(batch)

    def snapshot(self) -> Any:
        return self.db.CreateSnapshot()


@contextlib.contextmanager
def _classic(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Any]:
    pytest.importorskip("leveldb")  # the classic binding does not build on 3.12+
    yield ClassicHandle(tmp_path / "classic")


register(Kind("classic", _classic, ours=False, closes=False))


# ---------------------------------------------------------------- etcd
# The etcd kind registers here, with its factory built on tests/etcd_cluster.py.


@contextlib.contextmanager
def _etcd(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Any]:
    from etcd_cluster import shared_cluster
    from lib_zad.handles import EtcdHandle

    cluster = shared_cluster(request.config)  # one per test process, killed when pytest ends
    cluster.wipe()
    # Three keys a page, so that the table's small ranges take several pages.
    with _closing(EtcdHandle(cluster.endpoints, page_size=3)) as handle:
        yield handle


register(Kind("etcd", _etcd, empty_key=False, native_cursor=False))
