"""Walk a real LevelDB store with lib_zad.kv_iter.

    python examples/walk_store.py            # a new sample store in a temporary directory
    python examples/walk_store.py DIR        # DIR's store (filled with the sample if new)

Shows a prefix scan, a descending range scan that leaves out its upper bound, and a
key-only scan, each through the façade ``ldb_iterator``, with row counts and time per row.
"""
import os
import sys
import tempfile
import time

from lib_zad.kv_iter import ldb_iterator
from lib_zad.plyvel_handle import open_store

PREFIXES = [b"user:", b"order:", b"item:", b"log:\xff"]  # the last one ends in 0xFF
ROWS_PER_PREFIX = 50_000


def fill_sample(handle):
    """Some hundred thousand keys under several prefixes, keys ending in 0xFF among them."""
    for prefix in PREFIXES:
        handle.write_batch(
            (prefix + b"%08d" % i + (b"\xff" if i % 10 == 0 else b""), b"value-%d" % i)
            for i in range(ROWS_PER_PREFIX)
        )
    handle.put(b"log;", b"sorts between b'log:\\xff...' keys and their prefix closure")


def walk(title, scan):
    """Drain a scan with the has_next/get_next loop; print the count and the cost per row."""
    started = time.perf_counter()
    rows = []
    while scan.has_next():
        rows.append(scan.get_next())
    elapsed = time.perf_counter() - started
    per_row = elapsed / len(rows) * 1e9 if rows else 0.0
    print(f"{title}: {len(rows)} rows, {per_row:.0f} ns per row")
    print(f"    first {rows[:1]}, last {rows[-1:]}")
    return rows


def main(directory):
    with open_store(directory) as handle:
        if next(handle.RangeIter(include_value=False), None) is None:
            fill_sample(handle)
        walk("prefix scan b'order:'", ldb_iterator(handle, prefix=b"order:"))
        walk("prefix scan b'log:\\xff'", ldb_iterator(handle, prefix=b"log:\xff"))
        walk(
            "range b'item:00010001' .. b'item:00020001' descending, upper bound left out",
            ldb_iterator(handle, start=b"item:00010001", stop=b"item:00020001", reverse=True),
        )
        walk("key-only scan of the whole store", ldb_iterator(handle, include_value=False))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(os.path.join(tmp, "sample.ldb"))
