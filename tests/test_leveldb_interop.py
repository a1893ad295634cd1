"""One LevelDB store, two clients: what plyvel writes LevelDBHandle reads, and the
reverse, snappy-compressed blocks included.  (Apart from tests/test_leveldb_native.py:
plyvel's C++ counts references its own way, which the refleak hunt cannot follow.)"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import pytest

from handle_kinds import NOT_BUILT

pytest.importorskip("lib_zad.handles._leveldb", reason=NOT_BUILT)

from lib_zad.handles import LevelDBHandle  # noqa: E402  (once the module is known to be there)

plyvel = pytest.importorskip("plyvel")

# Compressible values (snappy shrinks them), incompressible ones, empty ones and keys
# that are prefixes of each other.
ROWS = sorted([(b"row%05d" % i, (b"compressible %05d " % i) * 30) for i in range(3000)]
              + [(b"raw%04d" % i, bytes((i * 7919 + j * 104729) % 251 for j in range(300))) for i in range(300)]
              + [(b"", b"empty key"), (b"e", b""), (b"e\x00", b"\xff" * 3), (b"\xff\xff", b"last")])


def table_bytes(path: Path) -> int:
    return sum(p.stat().st_size for p in path.glob("*.ldb"))


def raw_bytes() -> int:
    return sum(len(k) + len(v) for k, v in ROWS)


def write_with_plyvel(path: Path) -> None:
    db = plyvel.DB(str(path), create_if_missing=True, write_buffer_size=1 << 16)
    with db.write_batch() as batch:
        for key, value in ROWS[: len(ROWS) // 2]:
            batch.put(key, value)
    for key, value in ROWS[len(ROWS) // 2:]:
        db.put(key, value)
    db.compact_range()  # every row into compressed table files
    db.close()


def write_natively(path: Path) -> None:
    with LevelDBHandle(path, create_if_missing=True, write_buffer_size=1 << 16) as handle:
        handle.put_many(ROWS[: len(ROWS) // 2])
        for key, value in ROWS[len(ROWS) // 2:]:
            handle.put(key, value)
    LevelDBHandle(path).close()  # the last rows out of the log, into a table


def read_with_plyvel(path: Path) -> Dict[str, Any]:
    db = plyvel.DB(str(path), paranoid_checks=True)
    try:
        return {"rows": list(db.iterator(verify_checksums=True)),
                "reverse keys": list(db.iterator(reverse=True, include_value=False, verify_checksums=True)),
                "get": [db.get(k, verify_checksums=True) for k in (b"row01234", b"e", b"absent")]}
    finally:
        db.close()


def read_natively(path: Path) -> Dict[str, Any]:
    with LevelDBHandle(path, paranoid_checks=True) as handle:
        return {"rows": list(handle.RangeIter()), "reverse keys": list(handle.RangeIter(None, None, False, True)),
                "get": [handle.get(k) for k in (b"row01234", b"e", b"absent")]}


DIRECTIONS: List[Tuple[str, Callable[[Path], None], Callable[[Path], Dict[str, Any]]]] = [
    ("plyvel writes, LevelDBHandle reads", write_with_plyvel, read_natively),
    ("LevelDBHandle writes, plyvel reads", write_natively, read_with_plyvel),
]


@pytest.mark.parametrize("write, read", [d[1:] for d in DIRECTIONS], ids=[d[0] for d in DIRECTIONS])
def test_one_store_two_clients(tmp_path: Path, write: Callable[[Path], None],
                               read: Callable[[Path], Dict[str, Any]]) -> None:
    path = tmp_path / "db"
    write(path)
    # Compressed: the tables hold far fewer bytes than the rows.
    assert 0 < table_bytes(path) * 3 < raw_bytes()
    assert read(path) == {"rows": ROWS, "reverse keys": [k for k, _ in reversed(ROWS)],
                          "get": [dict(ROWS)[b"row01234"], b"", None]}


def test_writes_of_both_in_turn(tmp_path: Path) -> None:
    path = tmp_path / "db"
    write_with_plyvel(path)
    with LevelDBHandle(path) as handle:
        handle.put_many([(b"row00001", b"native"), (b"zz", b"native")])
        handle.delete(b"e")
    db = plyvel.DB(str(path))
    try:
        assert (db.get(b"row00001"), db.get(b"zz"), db.get(b"e")) == (b"native", b"native", None)
        db.put(b"zz", b"plyvel")
    finally:
        db.close()
    with LevelDBHandle(path) as handle:
        assert list(handle.RangeIter(b"zz", b"zz")) == [(b"zz", b"plyvel")]
        assert len(list(handle.RangeIter(include_value=False))) == len(ROWS)  # one deleted, one added
