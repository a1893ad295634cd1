"""Database handles for lib_zad.kv_iter's scans, one module per store.

Each handle has the classic ``leveldb`` binding's ``RangeIter(key_from=None,
key_to=None, include_value=True, reverse=False)``: both bounds inclusive, None
an open end, ascending, or descending from ``key_to`` when ``reverse``;
``(bytes, bytes)`` rows, or bare ``bytes`` keys without values; the cursor
reads the store as it was when ``RangeIter`` was called.  Around it the same
small surface: ``put``, ``get``, ``delete``, ``put_many``, ``snapshot()``,
``close()`` and ``with``.  Keys and values are bytes, bytearray or memoryview
on every handle, anything else a TypeError naming the argument before anything
is written; flags are True or False; a path is a str, bytes or os.PathLike.
After ``close()`` the handle, its snapshots and the cursors of both raise
:class:`HandleClosedError`, and the store's files and locks are released by
``close()`` itself, whatever scans are still alive.

- :class:`LevelDBHandle`: LevelDB through this package's own C++ (no client package)
- :class:`PlyvelHandle`: LevelDB through plyvel (``pip install 'lib-zad-kv-iter[plyvel]'``)
- :class:`RocksDictHandle`: RocksDB through rocksdict (``[rocksdb]``)
- :class:`LmdbHandle`: LMDB through lmdb (``[lmdb]``)
- :class:`EtcdHandle`: an etcd v3 cluster through its JSON gateway (no client package)

Importing this package imports no store client; each handle imports its own
when a store is opened, and names the extra to install when it is missing.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, List

from ._base import ForkedHandleError, HandleClosedError

if TYPE_CHECKING:
    from .etcd import (
        EtcdCompactedError,
        EtcdError,
        EtcdHandle,
        EtcdOutcomeUnknownError,
        EtcdSnapshot,
        EtcdUnavailableError,
    )
    from .leveldb import (
        LevelDBCorruptionError,
        LevelDBError,
        LevelDBHandle,
        LevelDBIOError,
        LevelDBLockedError,
        LevelDBSnapshot,
    )
    from .lmdb import LmdbHandle, LmdbSnapshot
    from .plyvel import PlyvelHandle, PlyvelSnapshot
    from .rocksdb import RocksDictHandle, RocksDictSnapshot

__all__ = [
    "EtcdCompactedError",
    "EtcdError",
    "EtcdHandle",
    "EtcdOutcomeUnknownError",
    "EtcdSnapshot",
    "EtcdUnavailableError",
    "ForkedHandleError",
    "HandleClosedError",
    "LevelDBCorruptionError",
    "LevelDBError",
    "LevelDBHandle",
    "LevelDBIOError",
    "LevelDBLockedError",
    "LevelDBSnapshot",
    "LmdbHandle",
    "LmdbSnapshot",
    "PlyvelHandle",
    "PlyvelSnapshot",
    "RocksDictHandle",
    "RocksDictSnapshot",
]

# Name -> submodule, imported on first access (PEP 562).
_LAZY = {
    "EtcdCompactedError": "etcd",
    "EtcdError": "etcd",
    "EtcdHandle": "etcd",
    "EtcdOutcomeUnknownError": "etcd",
    "EtcdSnapshot": "etcd",
    "EtcdUnavailableError": "etcd",
    "LevelDBCorruptionError": "leveldb",
    "LevelDBError": "leveldb",
    "LevelDBHandle": "leveldb",
    "LevelDBIOError": "leveldb",
    "LevelDBLockedError": "leveldb",
    "LevelDBSnapshot": "leveldb",
    "LmdbHandle": "lmdb",
    "LmdbSnapshot": "lmdb",
    "PlyvelHandle": "plyvel",
    "PlyvelSnapshot": "plyvel",
    "RocksDictHandle": "rocksdb",
    "RocksDictSnapshot": "rocksdb",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
