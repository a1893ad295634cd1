"""PlyvelHandle.RangeIter must return the rows the classic ``leveldb`` binding does."""

from __future__ import annotations

import itertools
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List, Optional, Sequence, Set, Tuple

import plyvel
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lib_zad.plyvel_handle import PlyvelHandle, open_store

# Keys ending in 0xff and prefixes of each other are where bound handling goes wrong.
KEYS = [b"", b"\x00", b"a", b"a\x00", b"a\xff", b"a\xff\xff", b"b", b"ba", b"c\xff", b"\xff", b"\xff\xff"]
ABSENT = [b"0", b"a\x01", b"a\xff\x00", b"a\xff\xff\x00", b"bb", b"c", b"c\xff\x00", b"\xfe", b"\xff\x00", b"\xff\xff\xff"]
BOUNDS: List[Optional[bytes]] = [None, *KEYS, *ABSENT]
VALUES = {k: b"v%d" % i for i, k in enumerate(KEYS)}


def expected_keys(keys: Sequence[bytes], lo: Optional[bytes], hi: Optional[bytes], reverse: bool) -> List[bytes]:
    rows = sorted(k for k in keys if (lo is None or k >= lo) and (hi is None or k <= hi))
    return rows[::-1] if reverse else rows


@pytest.fixture
def store(tmp_path: Path) -> Iterator[PlyvelHandle]:
    with open_store(tmp_path / "db") as handle:
        handle.write_batch(VALUES.items())
        yield handle


def test_literal_ranges(store: PlyvelHandle) -> None:
    assert list(store.RangeIter(b"a", b"b", include_value=False)) == [b"a", b"a\x00", b"a\xff", b"a\xff\xff", b"b"]
    assert list(store.RangeIter(b"a", b"b", include_value=False, reverse=True)) == [
        b"b", b"a\xff\xff", b"a\xff", b"a\x00", b"a"]
    assert list(store.RangeIter(b"a0", b"b0")) == [(b"a\xff", b"v4"), (b"a\xff\xff", b"v5"), (b"b", b"v6")]
    assert list(store.RangeIter(b"ba", b"c", reverse=True)) == [(b"ba", b"v7")]
    assert list(store.RangeIter(b"\xff\xff", None, reverse=True)) == [(b"\xff\xff", b"v10")]
    assert list(store.RangeIter(b"", b"", reverse=True)) == [(b"", b"v0")]
    assert list(store.RangeIter(None, b"\x00\x00", False, True)) == [b"\x00", b""]
    assert list(store.RangeIter(b"b", b"a")) == []
    assert list(store.RangeIter(b"b", b"a", reverse=True)) == []
    assert list(store.RangeIter(b"\xff\xff\xff", None, reverse=True)) == []


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("include_value", [True, False])
def test_all_bound_combinations(store: PlyvelHandle, include_value: bool, reverse: bool) -> None:
    for lo, hi in itertools.product(BOUNDS, BOUNDS):
        it = store.RangeIter(lo, hi, include_value=include_value, reverse=reverse)
        # plyvel's own iterator, not a Python generator wrapped around it.
        assert type(it) is plyvel._plyvel.Iterator
        rows = list(it)
        keys = expected_keys(KEYS, lo, hi, reverse)
        want = [(k, VALUES[k]) for k in keys] if include_value else keys
        assert rows == want, (lo, hi)
        for row in rows:
            if include_value:
                assert type(row) is tuple and type(row[0]) is bytes and type(row[1]) is bytes
            else:
                assert type(row) is bytes


def test_same_rows_as_classic_binding(store: PlyvelHandle, tmp_path: Path) -> None:
    leveldb = pytest.importorskip("leveldb")  # the classic binding does not build on 3.12+
    classic = leveldb.LevelDB(str(tmp_path / "classic"))
    for k, v in VALUES.items():
        classic.Put(k, v)
    for lo, hi, iv, rev in itertools.product(BOUNDS, BOUNDS, (True, False), (True, False)):
        ours = list(store.RangeIter(lo, hi, include_value=iv, reverse=rev))
        theirs = list(classic.RangeIter(lo, hi, include_value=iv, reverse=rev))
        # The classic binding yields bytearray; compare as bytes.
        want = [(bytes(k), bytes(v)) for k, v in theirs] if iv else [bytes(k) for k in theirs]
        assert ours == want, (lo, hi, iv, rev)


def test_flags_are_truth_values_and_bounds_bytes_like(store: PlyvelHandle) -> None:
    assert list(store.RangeIter(bytearray(b"a"), memoryview(b"a\x00"), 0, 1)) == [b"a\x00", b"a"]
    assert list(store.RangeIter(key_to=b"\x00", include_value=[])) == [b"", b"\x00"]
    with pytest.raises(TypeError):
        store.RangeIter("a")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        store.RangeIter(3)  # type: ignore[arg-type]


def test_iterator_does_not_see_later_writes(store: PlyvelHandle) -> None:
    single = store.RangeIter(b"\xff\xff", None, reverse=True)  # the snapshot path
    ranged = store.RangeIter(b"b", b"c", include_value=False, reverse=True)
    store.put(b"\xff\xff", b"new")
    store.put(b"bb", b"new")
    store.delete(b"b")
    assert list(single) == [(b"\xff\xff", b"v10")]
    assert list(ranged) == [b"ba", b"b"]
    assert list(store.RangeIter(b"b", b"c", include_value=False, reverse=True)) == [b"bb", b"ba"]
    assert store.get(b"\xff\xff") == b"new"
    assert store.get(b"b") is None


def test_write_batch_is_atomic(store: PlyvelHandle) -> None:
    def rows() -> Iterator[Tuple[bytes, bytes]]:
        yield (b"x1", b"1")
        raise ValueError("boom")

    with pytest.raises(ValueError):
        store.write_batch(rows())
    assert store.get(b"x1") is None


def test_close_and_context_manager(tmp_path: Path) -> None:
    with open_store(tmp_path / "db") as h:
        h.put(b"k", b"v")
        assert not h.closed
    assert h.closed
    h.close()  # idempotent
    with pytest.raises(RuntimeError):
        h.RangeIter()
    with pytest.raises(plyvel.Error):
        open_store(tmp_path / "missing", create_if_missing=False)
    with open_store(tmp_path / "db", create_if_missing=False) as again:
        assert list(again.RangeIter()) == [(b"k", b"v")]


def test_module_imports_without_plyvel() -> None:
    code = (
        "import sys; sys.modules['plyvel'] = None\n"
        "import lib_zad.plyvel_handle as m\n"
        "try:\n    m.open_store('unused')\nexcept ImportError:\n    print('ImportError')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "ImportError\n"


# Few distinct bytes, so that bounds often hit keys, prefixes and 0xff runs.
small_keys = st.lists(st.sampled_from([0x00, 0x01, 0x61, 0xFE, 0xFF]), max_size=3).map(bytes)


@settings(max_examples=200, deadline=None)
@given(
    keys=st.sets(small_keys, max_size=12),
    lo=st.none() | small_keys,
    hi=st.none() | small_keys,
    reverse=st.booleans(),
)
def test_random_ranges(tmp_path_factory: pytest.TempPathFactory, keys: Set[bytes], lo: Optional[bytes],
                       hi: Optional[bytes], reverse: bool) -> None:
    with open_store(tmp_path_factory.mktemp("h")) as h:
        h.write_batch((k, k + b"!") for k in keys)
        assert list(h.RangeIter(lo, hi, include_value=False, reverse=reverse)) == expected_keys(
            list(keys), lo, hi, reverse)
