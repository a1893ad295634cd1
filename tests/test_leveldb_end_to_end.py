"""The whole surface on real LevelDB stores: through the plyvel-backed handle and through
the classic binding (where it builds), against rows computed from a sorted list of items."""
import itertools

import pytest

import lib_zad.kv_iter as kv

from conftest import drain

ITEMS = {
    key: b"value of " + key
    for key in [b"", b"\x00", b"a", b"a\x00", b"a\xff", b"a\xff\x00", b"a\xff\xff", b"ab", b"b", b"b\x00",
                b"ba", b"c\xff", b"\xff", b"\xff\xff", b"\xff\xff\x01"]
}
SORTED = sorted(ITEMS.items())
FLAGS = list(itertools.product([False, True], repeat=5))


def shaped(pairs, include_key, include_value):
    return [[k] * include_key + [v] * include_value for k, v in pairs]


def expected_range(start, stop, include_start, include_stop, include_key, include_value, reverse):
    pairs = [
        (k, v)
        for k, v in SORTED
        if (start is None or k >= start) and (stop is None or k <= stop)
        and (include_start or k != start) and (include_stop or k != stop)
    ]
    return shaped(pairs[::-1] if reverse else pairs, include_key, include_value)


def expected_prefix(prefix, include_key, include_value, reverse):
    pairs = [(k, v) for k, v in SORTED if k.startswith(prefix)]
    return shaped(pairs[::-1] if reverse else pairs, include_key, include_value)


@pytest.fixture(scope="module", params=["plyvel", "classic"])
def handle(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp(request.param))
    if request.param == "plyvel":
        from lib_zad.plyvel_handle import open_store

        store = open_store(path)
        store.write_batch(ITEMS.items())
        yield store
        store.close()
    else:
        leveldb = pytest.importorskip("leveldb", reason="the classic leveldb binding does not build here")
        store = leveldb.LevelDB(path)
        for key, value in ITEMS.items():
            store.Put(key, value)
        yield store


BOUND_PAIRS = [(None, None), (b"a", b"b"), (b"a\xff", b"ba"), (b"ab", b"ab"), (b"\x00", b"\xff\xff"),
               (b"a\x01", b"c"), (None, b"a\xff"), (b"b", None)]


@pytest.mark.parametrize("start,stop", BOUND_PAIRS)
@pytest.mark.parametrize("include_start,include_stop,include_key,include_value,reverse", FLAGS)
def test_range_scan_every_flag_combination(handle, start, stop, include_start, include_stop, include_key,
                                           include_value, reverse):
    direct = kv.ldb_range_iter(handle, start, stop, include_start, include_stop, include_key, include_value,
                               reverse)
    facade = kv.ldb_iterator(handle, start=start, stop=stop, include_start=include_start,
                             include_stop=include_stop, include_key=include_key, include_value=include_value,
                             reverse=reverse)
    want = expected_range(start, stop, include_start, include_stop, include_key, include_value, reverse)
    assert drain(direct) == want
    assert drain(facade) == want
    assert (facade.get_next(), facade.has_next()) == (None, False)


@pytest.mark.parametrize("prefix", [b"", b"a", b"a\xff", b"a\xff\xff", b"b", b"\xff", b"\xff\xff", b"z"])
@pytest.mark.parametrize("include_key,include_value,reverse", list(itertools.product([False, True], repeat=3)))
def test_prefix_scan_every_flag_combination(handle, prefix, include_key, include_value, reverse):
    want = expected_prefix(prefix, include_key, include_value, reverse)
    assert drain(kv.ldb_prefix_iterator(handle, prefix, include_key, include_value, reverse)) == want
    facade = kv.ldb_iterator(handle, start=b"ignored", stop=b"ignored", prefix=prefix, include_key=include_key,
                             include_value=include_value, reverse=reverse)
    assert drain(facade) == want


def test_rows_are_bytes_whatever_the_client_yields(handle):
    rows = drain(kv.ldb_iterator(handle, prefix=b"a"))
    assert {type(x) for row in rows for x in row} == {bytes}
    assert rows[0] == [b"a", b"value of a"]
