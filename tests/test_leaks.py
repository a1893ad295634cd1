"""Memory stays flat over long scans and over many failing calls.

On release interpreters: a 1,000,000-row scan, and 100,000 failing calls of every
kind, must not grow the process (RSS, from psutil or /proc/self/statm) nor the
memory tracemalloc sees, beyond a small constant after a warm-up; the objects a
failing call touches must keep their reference counts.

On debug interpreters (those with sys.gettotalrefcount): the same operations are
run in batches and the interpreter's total reference count must not grow from
batch to batch, as CPython's `regrtest -R 3:3` checks.
"""
import collections
import gc
import itertools
import os
import sys
import tracemalloc

import pytest

import lib_zad.kv_iter as kv
from conftest import CursorStore, MemoryStore

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# Under a sanitizer or valgrind, shadow memory and quarantines grow the process.
INSTRUMENTED = bool(os.environ.get("KV_ITER_SANITIZED"))
release_only = pytest.mark.skipif(DEBUG_BUILD or INSTRUMENTED,
                                  reason="memory figures of a debug or instrumented interpreter mean little")
debug_only = pytest.mark.skipif(not DEBUG_BUILD, reason="needs a debug interpreter (sys.gettotalrefcount)")

MIB = 1 << 20
# Objects whose counts a host of version 3.12 or later never changes (immortal).
COUNTED_SINGLETONS = (None, True, False) if sys.version_info < (3, 12) else ()


def rss():
    try:
        import psutil
    except ImportError:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return psutil.Process().memory_info().rss


class GeneratedStore:
    """A handle whose cursor makes its n entries one at a time, so that a scan that
    frees what it is done with runs in constant memory."""

    def __init__(self, n, key=bytes):
        self.n = n
        self.key = key

    def RangeIter(self, key_from, key_to, include_value, reverse):
        key = self.key
        if include_value:
            return ((key(b"a%07d" % i), b"v%d" % i) for i in range(self.n))
        return (key(b"a%07d" % i) for i in range(self.n))


def drain_count(scan):
    """The number of rows of a scan, and its last row."""
    rows, row = 0, None
    while scan.has_next():
        row = scan.get_next()
        rows += 1
    return rows, row


# Each scan yields n rows over GeneratedStore(n): bounds that no key equals, a prefix
# that every key carries, rows of every shape, bytes and bytearray keys. With the
# last row of a scan of n rows.
SCANS = {
    "range scan, excluded bounds": (
        lambda n: kv.ldb_range_iter(GeneratedStore(n), b"a", b"b", False, False, True, True, False),
        lambda n: [b"a%07d" % (n - 1), b"v%d" % (n - 1)]),
    "range scan, bytearray keys and bounds": (
        lambda n: kv.ldb_range_iter(GeneratedStore(n, bytearray), bytearray(b"a"), bytearray(b"b"), False, False,
                                    True, True, False),
        lambda n: [b"a%07d" % (n - 1), b"v%d" % (n - 1)]),
    "prefix scan, bare keys": (
        lambda n: kv.ldb_prefix_iterator(GeneratedStore(n), b"a", True, False, False),
        lambda n: [b"a%07d" % (n - 1)]),
    "façade over a prefix scan, values only": (
        lambda n: kv.ldb_iterator(GeneratedStore(n), prefix=b"a", include_key=False),
        lambda n: [b"v%d" % (n - 1)]),
}


@release_only
@pytest.mark.parametrize("make_scan, last_row", SCANS.values(), ids=SCANS.keys())
def test_a_million_rows_in_constant_memory(make_scan, last_row):
    assert drain_count(make_scan(20_000)) == (20_000, last_row(20_000))  # warm-up: caches, arenas, free lists
    gc.collect()
    rss_before = rss()
    assert drain_count(make_scan(1_000_000)) == (1_000_000, last_row(1_000_000))
    gc.collect()
    assert rss() - rss_before < MIB
    # tracemalloc slows the scan several times over: a shorter one shows the same.
    tracemalloc.start()
    try:
        assert drain_count(make_scan(100_000)) == (100_000, last_row(100_000))
        gc.collect()
        still_held, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert still_held < 64 * 1024
    assert peak < MIB


# --- Failing calls ------------------------------------------------------------------


class CursorError(Exception):
    pass


class FailingCursor:
    def __iter__(self):
        return self

    def __next__(self):
        raise CursorError("cursor failed")


class FailingStore:
    def RangeIter(self, **kwargs):
        raise CursorError("RangeIter failed")


class RaisingTruth:
    def __bool__(self):
        raise CursorError("no truth value")


class RaisingEquality:
    def __eq__(self, other):
        raise CursorError("no equality")

    __hash__ = object.__hash__


@pytest.fixture
def names_removed():
    """Deletes module names for the length of a test, then puts them back."""
    removed = {}

    def remove(names):
        for name in names:
            removed[name] = getattr(kv, name)
            delattr(kv, name)

    yield remove
    for name, value in removed.items():
        setattr(kv, name, value)


# name -> (factory, exception type, message, module names to delete first). A factory
# makes what the call needs and returns the call and the objects it touches, whose
# reference counts must hold.
FAILING_CALLS = {}


def failing(name, error, message, removed=()):
    def register(factory):
        FAILING_CALLS[name] = (factory, error, message, removed)
        return factory

    return register


@failing("count error", TypeError, "__init__() takes exactly 9 positional arguments (2 given)")
def _count_error():
    store = MemoryStore()
    return (lambda: kv.ldb_range_iter(store)), (store,)


@failing("unexpected keyword", TypeError, "__init__() got an unexpected keyword argument 'bogus'")
def _unexpected_keyword():
    store = MemoryStore()
    return (lambda: kv.ldb_iterator(store, bogus=store)), (store,)


@failing("keyword bound twice", TypeError, "__init__() got multiple values for keyword argument 'start'")
def _keyword_bound_twice():
    store = MemoryStore()
    return (lambda: kv.ldb_iterator(store, None, start=store)), (store,)


# 3.9 and later refuse a non-string keyword before the callable sees it.
@failing("non-string keyword", TypeError, "select_prefix_closure() keywords must be strings"
         if sys.version_info < (3, 9) else "keywords must be strings")
def _non_string_keyword():
    prefix = b"a"
    return (lambda: kv.select_prefix_closure(prefix, **{1: prefix})), (prefix,)


def cursor_scan(cursor, include_value=True):
    return kv.ldb_range_iter(CursorStore(cursor), None, None, True, True, True, include_value, False)


@failing("cursor raises", CursorError, "cursor failed")
def _cursor_raises():
    cursor = FailingCursor()
    scan = cursor_scan(cursor)
    return scan.has_next, (scan, cursor)


@failing("not an iterator", TypeError, "int object is not an iterator")
def _not_an_iterator():
    scan = cursor_scan(3)
    return scan.get_next, (scan,)


@failing("key refused by bytes()", TypeError, "string argument without an encoding")
def _key_refused():
    entry = ("text key", b"v")
    scan = cursor_scan(itertools.repeat(entry))
    return scan.has_next, (scan, entry, entry[0])


@failing("bare key with values", TypeError,
         "store cursor entry is a bare key of type 'bytes', but values were asked for: "
         "entries must be (key, value) pairs when include_value is true")
def _bare_key_with_values():
    key = b"bare"
    scan = cursor_scan(itertools.repeat(key))
    return scan.has_next, (scan, key)


@failing("entry too short", IndexError, "tuple index out of range")
def _entry_too_short():
    entry = (b"k",)
    scan = cursor_scan(itertools.repeat(entry))
    return scan.get_next, (scan, entry, entry[0])


@failing("end test raises", CursorError, "no equality")
def _end_test_raises():
    entry = RaisingEquality()
    scan = cursor_scan(itertools.repeat(entry))
    return scan.has_next, (scan, entry)


@failing("truth test raises", CursorError, "no truth value")
def _truth_test_raises():
    flag = RaisingTruth()
    scan = cursor_scan(itertools.repeat((b"k", b"v")), include_value=flag)
    return scan.has_next, (scan, flag)


@failing("RangeIter raises", CursorError, "RangeIter failed")
def _range_iter_raises():
    store = FailingStore()
    return (lambda: kv.ldb_iterator(store)), (store,)


@failing("no RangeIter", AttributeError, "'object' object has no attribute 'RangeIter'")
def _no_range_iter():
    handle = object()
    return (lambda: kv.ldb_prefix_iterator(handle, b"a", True, True, False)), (handle,)


@failing("façade name missing", NameError, "name 'ldb_range_iter' is not defined", removed=["ldb_range_iter"])
def _facade_name_missing():
    store = MemoryStore()
    return (lambda: kv.ldb_iterator(store)), (store,)


@failing("prefix scan name missing", NameError, "name 'select_prefix_closure' is not defined",
         removed=["select_prefix_closure"])
def _prefix_scan_name_missing():
    store = MemoryStore()
    return (lambda: kv.ldb_iterator(store, prefix=b"a")), (store,)


@failing("façade without base_it", AttributeError, "'object' object has no attribute 'base_it'")
def _facade_without_base_it():
    facade = object()
    return (lambda: kv.ldb_iterator.has_next(facade)), (facade,)


@failing("byte out of range", ValueError, "byte must be in range(0, 256)")
def _byte_out_of_range():
    prefix = [300]
    return (lambda: kv.select_prefix_closure(prefix)), (prefix, prefix[0])


@failing("byte beyond 64 bits", OverflowError, "Python int too large to convert to C ssize_t")
def _byte_beyond_64_bits():
    prefix = [2 ** 70]
    return (lambda: kv.select_prefix_closure(prefix)), (prefix, prefix[0])


@failing("unsliceable prefix", TypeError, "'collections.deque' object is unsliceable")
def _unsliceable_prefix():
    prefix = collections.deque([1])
    return (lambda: kv.select_prefix_closure(prefix)), (prefix,)


def failing_call(names_removed, name):
    """The call, checked to fail as it should, and the objects it touches."""
    factory, error, message, removed = FAILING_CALLS[name]
    call, witnesses = factory()
    names_removed(removed)
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    return call, error, witnesses


def fail_repeatedly(call, error, times):
    for _ in range(times):
        try:
            call()
        except error:
            pass


@release_only
@pytest.mark.parametrize("name", FAILING_CALLS)
def test_a_hundred_thousand_failing_calls_in_constant_memory(names_removed, name):
    call, error, witnesses = failing_call(names_removed, name)
    fail_repeatedly(call, error, 10_000)  # warm-up
    gc.collect()
    counts = [sys.getrefcount(w) for w in witnesses]
    singletons = [sys.getrefcount(s) for s in COUNTED_SINGLETONS]
    rss_before = rss()
    tracemalloc.start()
    try:
        fail_repeatedly(call, error, 90_000)
        gc.collect()
        still_held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert rss() - rss_before < MIB
    assert still_held < 64 * 1024
    assert [sys.getrefcount(w) for w in witnesses] == counts
    # The interpreter touches None, True and False too: only a steady leak counts.
    for singleton, before in zip(COUNTED_SINGLETONS, singletons):
        assert abs(sys.getrefcount(singleton) - before) < 1000, singleton


# --- Reference counts under a debug interpreter ---------------------------------------


def total_refcount_deltas(operation, batch=200, warmups=3, runs=3):
    """The growth of sys.gettotalrefcount() over each of `runs` batches of `batch`
    calls, after `warmups` batches that fill caches (regrtest's -R warmups:runs)."""
    deltas = []
    for run in range(warmups + runs):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(batch):
            operation()
        gc.collect()
        after = sys.gettotalrefcount()
        if run >= warmups:
            deltas.append(after - before)
    return deltas


class FixedStore(MemoryStore):
    """A MemoryStore that keeps no record of its calls, which would grow."""

    def RangeIter(self, **kwargs):
        cursor = super().RangeIter(**kwargs)
        self.calls.clear()
        return cursor


_SMALL_STORE = FixedStore([(b"a", b"1"), (b"ab", b"2"), (b"ab\xff", b"3"), (b"b", b"4")])
SCAN_OPERATIONS = {
    "range scan": lambda: drain_count(kv.ldb_range_iter(_SMALL_STORE, b"a", b"b", False, False, True, True, False)),
    "prefix scan": lambda: drain_count(kv.ldb_prefix_iterator(_SMALL_STORE, b"a\xff", True, False, True)),
    "façade": lambda: drain_count(kv.ldb_iterator(_SMALL_STORE, prefix=bytearray(b"ab"), include_key=False)),
    "prefix closure": lambda: kv.select_prefix_closure(b"a\xff\xff"),
}


@debug_only
@pytest.mark.parametrize("name", SCAN_OPERATIONS)
def test_scans_keep_the_total_refcount(name):
    deltas = total_refcount_deltas(SCAN_OPERATIONS[name])
    assert not all(delta > 0 for delta in deltas), deltas


@debug_only
@pytest.mark.parametrize("name", FAILING_CALLS)
def test_failing_calls_keep_the_total_refcount(names_removed, name):
    call, error, _ = failing_call(names_removed, name)
    deltas = total_refcount_deltas(lambda: fail_repeatedly(call, error, 1))
    assert not all(delta > 0 for delta in deltas), deltas
