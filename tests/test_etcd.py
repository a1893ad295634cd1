"""EtcdHandle on a real three-member etcd cluster (tests/etcd_cluster.py).

Paging at one revision across page sizes and both directions, writes during a
scan, members failing mid-scan, compaction, bounded memory over 100,000 keys,
and the module's scans on top of the handle against tests/pymodel.py.
"""

import socket
import sys
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pytest

import lib_zad.kv_iter as kv
import pymodel
from conftest import MemoryStore, drain
from etcd_cluster import etcd_cluster  # noqa: F401  (the session fixture)
from lib_zad.handles import HandleClosedError
from lib_zad.handles.etcd import EtcdCompactedError, EtcdError, EtcdHandle, EtcdUnavailableError

# etcd's own limit on the operations of one transaction (--max-txn-ops).
TXN_OPS = 128

# Keys around the edges of bytewise order: zero bytes, 0xFF tails, prefixes
# of each other; values of every length, the empty one too.
ITEMS = sorted(
    [(b"\x00", b"zero"), (b"\x00\x00", b""), (b"a", b"1"), (b"a\x00", b"2"), (b"a\xff", b"3"), (b"a\xff\xff", b"4")]
    + [(b"ab", b""), (b"b", b"5"), (b"b\x00", b"6"), (b"\xff", b"7"), (b"\xff\xff", b"8" * 300)]
    + [(b"k%03d" % i, b"v%d" % i * (i % 5)) for i in range(50)]
)


def fill(handle, items):
    items = list(items)
    for i in range(0, len(items), TXN_OPS):
        handle.put_many(items[i : i + TXN_OPS])


@pytest.fixture
def cluster(request):
    # The client first: without it, no cluster is started for nothing.
    pytest.importorskip("etcd3gw", reason="EtcdHandle's client etcd3gw is not installed")
    cluster = request.getfixturevalue("etcd_cluster")
    cluster.wipe()
    return cluster


@pytest.fixture
def make_handle(cluster):
    """EtcdHandle(endpoints, ...) over the cluster, filled with `items`; closed at the end."""
    made = []

    def make(items=(), page_size=1000, endpoints=None, timeout=5.0):
        handle = EtcdHandle(cluster.endpoints if endpoints is None else endpoints, page_size=page_size, timeout=timeout)
        made.append(handle)
        fill(handle, items)
        return handle

    yield make
    for handle in made:
        handle.close()


def expected(items, key_from=None, key_to=None, include_value=True, reverse=False):
    return list(MemoryStore(items).RangeIter(key_from, key_to, include_value, reverse))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# -- without a cluster ------------------------------------------------------


def test_missing_client_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "etcd3gw", None)
    with pytest.raises(ImportError) as info:
        EtcdHandle("127.0.0.1:2379")
    assert str(info.value) == "EtcdHandle needs the 'etcd3gw' package: pip install lib-zad-kv-iter[etcd]"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([],), {}, ValueError, "EtcdHandle needs at least one endpoint"),
        ((["ftp://127.0.0.1:2379"],), {}, ValueError, "not an etcd endpoint (http[s]://host:port): 'ftp://127.0.0.1:2379'"),
        (("http://127.0.0.1:2379/v3",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): 'http://127.0.0.1:2379/v3'"),
        (("http://u:p@127.0.0.1:2379",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): 'http://u:p@127.0.0.1:2379'"),
        (("127.0.0.1:x",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): '127.0.0.1:x'"),
        (([b"127.0.0.1:2379"],), {}, TypeError, "an etcd endpoint must be a str such as 'http://127.0.0.1:2379', not bytes"),
        (("127.0.0.1:2379",), {"page_size": 0}, ValueError, "page_size must be a positive int, not 0"),
        (("127.0.0.1:2379",), {"page_size": True}, ValueError, "page_size must be a positive int, not True"),
        (("127.0.0.1:2379",), {"timeout": 0}, ValueError, "timeout must be a positive number of seconds, not 0"),
    ],
)
def test_bad_construction(args, kwargs, error, message):
    with pytest.raises(error) as info:
        EtcdHandle(*args, **kwargs)
    assert str(info.value) == message


def test_endpoint_forms():
    pytest.importorskip("etcd3gw", reason="EtcdHandle's client etcd3gw is not installed")
    with EtcdHandle(["127.0.0.1:1", "https://[::1]:2", "http://localhost"], page_size=7) as handle:
        assert handle.endpoints == ["http://127.0.0.1:1", "https://[::1]:2", "http://localhost:2379"]
        assert repr(handle) == "<EtcdHandle http://127.0.0.1:1 https://[::1]:2 http://localhost:2379 page_size=7>"
    assert repr(handle).endswith(" closed>")
    with EtcdHandle(" 127.0.0.1:1, http://127.0.0.1:2,") as handle:
        assert handle.endpoints == ["http://127.0.0.1:1", "http://127.0.0.1:2"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda h: h.RangeIter("a"), TypeError, "key_from must be bytes, bytearray, memoryview or None, not 'str'"),
        (lambda h: h.RangeIter(None, 5), TypeError, "key_to must be bytes, bytearray, memoryview or None, not 'int'"),
        (lambda h: h.put("k", b"v"), TypeError, "key must be bytes, bytearray or memoryview, not 'str'"),
        (lambda h: h.put(b"k", None), TypeError, "value must be bytes, bytearray or memoryview, not 'NoneType'"),
        (lambda h: h.put(b"", b"v"), ValueError, "etcd has no empty key"),
        (lambda h: h.put_many([(b"k", b"v"), (b"", b"v")]), ValueError, "etcd has no empty key"),
        (lambda h: h.get(1), TypeError, "key must be bytes, bytearray or memoryview, not 'int'"),
    ],
)
def test_bad_arguments_are_refused_before_any_request(call, error, message):
    # The endpoint does not exist: a request would raise EtcdUnavailableError.
    pytest.importorskip("etcd3gw", reason="EtcdHandle's client etcd3gw is not installed")
    with EtcdHandle("127.0.0.1:%d" % closed_port()) as handle:
        with pytest.raises(error) as info:
            call(handle)
        assert str(info.value) == message


def test_a_cluster_that_does_not_answer_is_named():
    pytest.importorskip("etcd3gw", reason="EtcdHandle's client etcd3gw is not installed")
    # One endpoint refuses connections, the other accepts them and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    refused = closed_port()
    endpoints = ["127.0.0.1:%d" % refused, "127.0.0.1:%d" % silent.getsockname()[1]]
    message = "no etcd endpoint answered: http://127.0.0.1:%d (connection refused), http://127.0.0.1:%d (no answer within 0.2 s)" % (
        refused,
        silent.getsockname()[1],
    )
    try:
        with EtcdHandle(endpoints, timeout=0.2) as handle:
            for call in (
                lambda: handle.RangeIter(),
                lambda: handle.get(b"k"),
                lambda: handle.put(b"k", b"v"),
                lambda: handle.delete(b"k"),
                lambda: handle.put_many([(b"k", b"v")]),
                lambda: handle.snapshot(),
            ):
                started = time.monotonic()
                with pytest.raises(EtcdUnavailableError) as info:
                    call()
                assert str(info.value) == message
                assert info.value.endpoints == ["http://" + e for e in endpoints]
                assert isinstance(info.value, ConnectionError)
                assert time.monotonic() - started < 10  # a safety net: never a hang
    finally:
        silent.close()


# -- paging at one revision ----------------------------------------------------

BOUNDS = [
    (None, None),
    (b"k010", b"k020"),
    (b"k010", b"k016"),  # exactly one page of 7
    (b"k010", b"k023"),  # exactly two
    (b"k0105", b"k0205"),  # between keys
    (b"k015", b"k015"),
    (b"k0155", b"k0155"),
    (b"k020", b"k010"),  # inverted
    (b"a\xff", b"b"),
    (None, b"a\xff\xff"),
    (b"\xff", None),
    (b"", None),
    (None, b""),
    (b"", b""),
    (None, b"\x00"),
    (b"\x00", b"\x00"),
]


@pytest.mark.parametrize("page_size", [1, 7, 1000])
def test_ranges_across_pages(make_handle, page_size):
    handle = make_handle(ITEMS, page_size=page_size)
    for key_from, key_to in BOUNDS:
        for reverse in (False, True):
            for include_value in (True, False):
                case = (key_from, key_to, include_value, reverse)
                assert list(handle.RangeIter(*case)) == expected(ITEMS, *case), case


def test_rows_and_flags(make_handle):
    handle = make_handle(ITEMS, page_size=7)
    rows = list(handle.RangeIter(bytearray(b"k001"), memoryview(b"k003"), include_value=1, reverse=0))
    assert rows == [(b"k001", b"v1"), (b"k002", b"v2v2"), (b"k003", b"v3v3v3")]
    assert all(type(k) is bytes and type(v) is bytes for k, v in rows)
    keys = list(handle.RangeIter(b"k001", b"k003", include_value=[], reverse="yes"))
    assert keys == [b"k003", b"k002", b"k001"] and all(type(k) is bytes for k in keys)


@pytest.mark.parametrize("reverse", [False, True])
def test_writes_during_a_scan_are_not_seen(make_handle, reverse):
    handle = make_handle(ITEMS, page_size=7)
    want = expected(ITEMS, b"a", b"k040", reverse=reverse)
    cursor = handle.RangeIter(b"a", b"k040", reverse=reverse)
    # Before the first step too: the first page was read by RangeIter.
    handle.put(b"a\x01", b"new")
    rows = [next(cursor) for _ in range(10)]
    for key in (b"k030", b"ab", b"k039"):
        handle.delete(key)
    fill(handle, [(b"k%03d" % i, b"changed") for i in range(50)] + [(b"k0305", b"new")])
    rows += list(cursor)
    assert rows == want
    assert list(cursor) == [] and next(cursor, None) is None


def test_a_snapshot_keeps_its_revision_across_writes(make_handle):
    handle = make_handle(ITEMS, page_size=7)
    with handle.snapshot() as snap:
        handle.delete(b"k001")
        handle.put(b"k002", b"changed")
        handle.put(b"k0015", b"new")
        assert snap.get(b"k001") == b"v1" and handle.get(b"k001") is None
        assert snap.get(b"k0015") is None and snap.get(b"") is None
        assert list(snap.RangeIter(b"k000", b"k003", reverse=True)) == expected(ITEMS, b"k000", b"k003", reverse=True)
        assert list(snap.RangeIter()) == ITEMS
        # A second snapshot sees the writes.
        assert handle.snapshot().get(b"k002") == b"changed"
        assert repr(snap) == "<EtcdSnapshot revision=%d of %s>" % (snap.revision, " ".join(handle.endpoints))
    with pytest.raises(HandleClosedError):
        snap.RangeIter()


def test_put_get_delete_and_atomic_batches(make_handle):
    handle = make_handle()
    assert handle.get(b"k") is None and handle.get(b"k", b"dflt") == b"dflt" and handle.get(b"") is None
    handle.put(b"k", b"")
    assert handle.get(b"k") == b""
    handle.delete(b"k")
    handle.delete(b"k")  # absent: nothing happens
    assert handle.get(b"k") is None
    # A key given twice gets its last value, as in a LevelDB batch.
    handle.put_many([(b"x", b"1"), (b"y", b"2"), (b"x", b"3")])
    assert list(handle.RangeIter()) == [(b"x", b"3"), (b"y", b"2")]

    def failing():
        yield b"p", b"1"
        raise KeyError("from the pairs")

    with pytest.raises(KeyError):
        handle.put_many(failing())
    # One transaction more than etcd allows: refused whole.
    with pytest.raises(EtcdError) as info:
        handle.put_many((b"t%03d" % i, b"v") for i in range(TXN_OPS + 1))
    assert str(info.value) == "etcdserver: too many operations in txn request (kv/txn, from %s)" % handle.endpoints[0]
    assert list(handle.RangeIter()) == [(b"x", b"3"), (b"y", b"2")]


def test_close_ends_cursors_and_snapshots(make_handle):
    handle = make_handle(ITEMS, page_size=7)
    cursor = handle.RangeIter()
    untouched = handle.RangeIter(reverse=True)
    snap = handle.snapshot()
    assert next(cursor) == ITEMS[0]
    message = "%r is closed" % handle  # named as it was while open
    handle.close()
    handle.close()
    for call in (
        lambda: next(cursor),  # mid-page
        lambda: next(untouched),  # its page never started
        lambda: snap.RangeIter(),
        lambda: snap.get(b"a"),
        lambda: handle.RangeIter(),
        lambda: handle.get(b"a"),
        lambda: handle.put(b"a", b"1"),
        lambda: handle.put_many([]),
        lambda: handle.delete(b"a"),
        lambda: handle.snapshot(),
    ):
        with pytest.raises(HandleClosedError) as info:
            call()
        assert str(info.value) == message


# -- members failing -------------------------------------------------------------


def served_by(cluster, make_handle, member, items, page_size, timeout):
    """A handle that asks `member` first, and the others after it."""
    endpoints = [cluster.endpoints[member]] + [e for i, e in enumerate(cluster.endpoints) if i != member]
    return make_handle(items, page_size=page_size, endpoints=endpoints, timeout=timeout)


@pytest.mark.parametrize("role, how", [("leader", "kill"), ("follower", "kill"), ("leader", "pause")])
def test_a_member_down_mid_scan_changes_no_row(cluster, make_handle, role, how):
    leader = cluster.leader()
    member = leader if role == "leader" else (leader + 1) % cluster.size
    # Long enough for an election: a request that waits for one must not time out.
    handle = served_by(cluster, make_handle, member, ITEMS, page_size=5, timeout=3.0)
    for reverse in (False, True):
        cursor = handle.RangeIter(reverse=reverse)
        rows = [next(cursor) for _ in range(5)]  # the whole first page
        with cluster.member_down(member, how):
            rows += list(cursor)
            assert handle.get(b"k001") == b"v1"
        assert rows == expected(ITEMS, reverse=reverse)


def test_two_of_three_down_is_a_clear_error_and_the_scan_goes_on_after(cluster, make_handle):
    handle = make_handle(ITEMS, page_size=5, timeout=0.5)
    cursor = handle.RangeIter()
    rows = [next(cursor) for _ in range(5)]
    urls = cluster.endpoints
    message = (
        "no etcd endpoint answered: %s (connection refused), %s (connection refused), %s (no answer within 0.5 s)"
        % tuple(urls)
    )
    with cluster.member_down(0), cluster.member_down(1):
        for call in (lambda: next(cursor), lambda: handle.RangeIter()):
            started = time.monotonic()
            with pytest.raises(EtcdUnavailableError) as info:
                call()
            assert str(info.value) == message
            assert time.monotonic() - started < 15  # a safety net: never a hang
    # The failed page is asked for again: the scan ends with every row, none lost.
    rows += list(cursor)
    assert rows == ITEMS


def test_compaction_mid_scan_names_the_revision(cluster, make_handle):
    handle = make_handle(ITEMS, page_size=5)
    cursor = handle.RangeIter()
    snap = handle.snapshot()
    rows = [next(cursor) for _ in range(5)]
    handle.put(b"later", b"x")
    cluster.compact(cluster.revision())
    message = (
        "etcd revision %d has been compacted away: what reads at it (a scan, a snapshot) "
        "cannot go on consistently; start anew" % cursor.revision
    )
    for call in (lambda: next(cursor), lambda: next(cursor), lambda: snap.get(b"a"), lambda: snap.RangeIter()):
        # Asked again, the same error: a compacted scan never ends as if complete.
        with pytest.raises(EtcdCompactedError) as info:
            call()
        assert str(info.value) == message
        assert info.value.revision == cursor.revision == snap.revision
    assert rows == ITEMS[:5]
    assert len(list(handle.RangeIter())) == len(ITEMS) + 1


# -- 100,000 keys in bounded memory ----------------------------------------------

MANY = 100_000


def many_key(i):
    return b"row:%06d" % i


def many_value(i):
    return b"%064d" % i


def test_a_100000_key_scan_holds_one_page(cluster, make_handle):
    # Filled by eight writers, each with its own handle and member.
    writers = [make_handle(endpoints=[cluster.endpoints[i % cluster.size]]) for i in range(8)]
    chunks = range(0, MANY, TXN_OPS)

    def write(n):
        start = chunks[n]
        writers[n % len(writers)].put_many((many_key(i), many_value(i)) for i in range(start, min(start + TXN_OPS, MANY)))

    with ThreadPoolExecutor(len(writers)) as pool:
        list(pool.map(write, range(len(chunks))))

    handle = make_handle()
    tracemalloc.start()
    try:
        scan = kv.ldb_iterator(handle, start=many_key(0), stop=None)
        count = 0
        while scan.has_next():
            key, value = scan.get_next()
            assert key == many_key(count) and value == many_value(count)
            count += 1
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == MANY
    # All rows at once would take over 15 MB (each key, value and row list is
    # an object of its own); one page of 1,000 rows, with its JSON, about 1 MB.
    assert peak < 4 * 1024 * 1024, peak


# -- the module's scans on top of the handle ------------------------------------

# Each façade call with the number of rows it reads from ITEMS.
SCANS = [
    (dict(), 61),
    (dict(start=b"k010", stop=b"k020"), 10),
    (dict(start=b"k010", stop=b"k020", include_start=False, include_stop=True), 10),
    (dict(start=b"a\xff", stop=b"b\x00", include_stop=True, include_value=False), 4),
    (dict(start=b"k0105", stop=None, include_key=False), 41),
    (dict(start=None, stop=b"a\xff\xff", include_key=False, include_value=False), 6),
    (dict(start=b"k020", stop=b"k010"), 0),
    (dict(prefix=b"k01"), 10),
    (dict(prefix=b"a\xff"), 2),
    (dict(prefix=b"\xff"), 2),
    (dict(prefix=b"", include_value=False), 61),
    (dict(prefix=b"k0", include_key=False), 50),
    (dict(prefix=b"zz"), 0),
]


@pytest.mark.parametrize("scan, count", SCANS, ids=[repr(s) for s, _ in SCANS])
def test_module_scans_match_the_model(make_handle, scan, count):
    handle = make_handle(ITEMS, page_size=3)
    for reverse in (False, True):
        rows = drain(kv.ldb_iterator(handle, reverse=reverse, **scan))
        assert rows == drain(pymodel.ldb_iterator(MemoryStore(ITEMS), reverse=reverse, **scan)), reverse
        assert len(rows) == count


def test_module_range_and_prefix_scans_directly(make_handle):
    handle = make_handle(ITEMS, page_size=2)
    model = MemoryStore(ITEMS)
    for reverse in (False, True):
        args = (b"k001", b"k009", False, True, True, True, reverse)
        assert drain(kv.ldb_range_iter(handle, *args)) == drain(pymodel.ldb_range_iter(model, *args))
        args = (b"k00", True, False, reverse)
        assert drain(kv.ldb_prefix_iterator(handle, *args)) == drain(pymodel.ldb_prefix_iterator(model, *args))
