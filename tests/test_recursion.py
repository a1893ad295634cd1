"""Cycles that pass through no Python frame (a façade that is its own base_it, a cursor
that calls the scan it feeds through a builtin iterator) end in RecursionError, as nested
Python functions would, and leave the scans as they were and usable."""
import re
import sys

import pytest

import lib_zad.kv_iter as kv
from conftest import MemoryStore, drain, run_in_child, state

ITEMS = [(b"a", b"1"), (b"b", b"2")]
MESSAGE = "maximum recursion depth exceeded"


def range_scan():
    return kv.ldb_range_iter(MemoryStore(ITEMS), None, None, True, True, True, True, False)


def prefix_scan():
    return kv.ldb_prefix_iterator(MemoryStore(ITEMS), b"", True, True, False)


def facade_chain(length):
    """`length` façades, each the next one's base_it, the last one the first one's."""
    facades = [kv.ldb_iterator(MemoryStore(ITEMS)) for _ in range(length)]
    for facade, after in zip(facades, facades[1:] + facades[:1]):
        facade.base_it = after
    return facades


def raises_recursion(operation):
    with pytest.raises(RecursionError) as excinfo:
        operation()
    assert type(excinfo.value) is RecursionError
    assert str(excinfo.value) == MESSAGE


@pytest.mark.parametrize("length", [1, 2, 3])
@pytest.mark.parametrize("method", ["has_next", "get_next"])
def test_facade_cycle(length, method):
    facades = facade_chain(length)
    raises_recursion(getattr(facades[0], method))
    scans = [kv.ldb_iterator(MemoryStore(ITEMS)) for _ in facades]
    for facade, scan in zip(facades, scans):
        facade.base_it = scan.base_it  # the cycle broken: each façade usable again
    assert [drain(facade) for facade in facades] == [[[b"a", b"1"], [b"b", b"2"]]] * length


# Cursors over the scan's own methods: the builtins call them with no frame in between.
CURSORS = {
    "iter(has_next)": lambda scan: iter(scan.has_next, None),
    "iter(get_next)": lambda scan: iter(scan.get_next, None),
    "map over iter(get_next)": lambda scan: map(tuple, iter(scan.get_next, None)),
    "filter over iter(has_next)": lambda scan: filter(None, iter(scan.has_next, None)),
    "zip with iter(get_next)": lambda scan: zip(iter(scan.get_next, None), iter([b"v"] * 5000)),
}


@pytest.mark.parametrize("make_scan", [range_scan, prefix_scan], ids=["range", "prefix"])
@pytest.mark.parametrize("make_cursor", CURSORS.values(), ids=list(CURSORS))
@pytest.mark.parametrize("method", ["has_next", "get_next"])
def test_cursor_calling_its_own_scan(make_scan, make_cursor, method):
    scan = make_scan()
    before = state(scan)
    scan.db_it = make_cursor(scan)
    raises_recursion(getattr(scan, method))
    after = state(scan)
    assert after == before and after[0] is before[0]  # still Open, the same empty cur_kv
    scan.db_it = iter(ITEMS)
    assert drain(scan) == [[b"a", b"1"], [b"b", b"2"]]


def test_facade_over_a_scan_whose_cursor_calls_the_facade():
    facade = kv.ldb_iterator(MemoryStore(ITEMS), prefix=b"")
    facade.base_it.db_it = iter(facade.get_next, None)
    raises_recursion(facade.has_next)
    facade.base_it.db_it = iter(ITEMS[1:])
    assert drain(facade) == [[b"b", b"2"]]


def test_deep_but_finite_nesting_still_works():
    # Each scan's cursor is the next scan's rows: 50 levels of scans reading scans.
    scan = range_scan()
    for _ in range(50):
        inner = scan
        scan = kv.ldb_range_iter(MemoryStore(), None, None, True, True, True, True, False)
        scan.db_it = iter(inner.get_next, None)
    assert drain(scan) == [[b"a", b"1"], [b"b", b"2"]]


def test_cycle_on_a_thread_with_a_small_stack():
    # The host's own limit counts calls, not bytes: on a small stack our frames must stop
    # the cycle before the stack ends.  A new interpreter runs it, so that nothing an earlier
    # test left for the collector (whose finalizers may run at the cycle's deepest point) takes
    # the room that the module leaves the host, and a crash is this test's failure alone.
    out, err, status = run_in_child("""
        import threading
        import lib_zad.kv_iter as kv

        class Store:
            def RangeIter(self, **kwargs):
                return iter([(b"a", b"1")])

        outcome = []

        def run():
            facade = kv.ldb_iterator(Store())
            facade.base_it = facade
            try:
                facade.get_next()
            except RecursionError as exc:
                outcome.append((type(exc).__name__, str(exc)))

        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(outcome)
    """)
    assert (err, status) == ("", 0)
    if sys.version_info >= (3, 14):
        # From 3.14 the host measures the stack itself, and its own check stops the cycle first.
        assert re.fullmatch(r"\[\('RecursionError', 'Stack overflow \(used \d+ kB\)'\)\]\n", out), out
    else:
        assert out == "[('RecursionError', %r)]\n" % MESSAGE
