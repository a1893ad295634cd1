"""Walk a real store with lib_zad.kv_iter.

    python examples/walk_store.py                   # a new LevelDB sample store in a temporary directory
    python examples/walk_store.py DIR               # DIR's store (filled with the sample if new)
    python examples/walk_store.py --store rocksdb   # or lmdb: the same through RocksDB or LMDB
    python examples/walk_store.py --store etcd [--endpoints http://127.0.0.1:2379,...]

Shows a prefix scan, a descending range scan that leaves out its upper bound, and a
key-only scan, each through the façade ``ldb_iterator``, with row counts and time per row.
The handles come from lib_zad.handles: LevelDB's is the package's own C++ and needs
nothing more; the others need their client installed (``pip install
'lib-zad-kv-iter[rocksdb]'`` and so on).  Without ``--endpoints``,
``--store etcd`` starts a local three-member cluster for the run (Debian's etcd-server).
"""
import argparse
import contextlib
import importlib
import itertools
import os
import sys
import tempfile
import time
from typing import TYPE_CHECKING, Any, Callable, ContextManager, List, Optional, Union

from lib_zad.kv_iter import ldb_iterator

if TYPE_CHECKING:
    from lib_zad.handles import EtcdHandle, LevelDBHandle, LmdbHandle, RocksDictHandle

    Handle = Union[LevelDBHandle, RocksDictHandle, LmdbHandle, EtcdHandle]

PREFIXES = [b"user:", b"order:", b"item:", b"log:\xff"]  # the last one ends in 0xFF
ROWS_PER_PREFIX = 50_000
# Every row of etcd's sample goes over HTTP: a smaller one keeps the run short,
# written in batches within etcd's limit of operations per transaction (128).
ETCD_ROWS_PER_PREFIX = 2_500
ETCD_BATCH = 100
STORES = ("leveldb", "rocksdb", "lmdb", "etcd")


def fill_sample(handle: "Handle", rows_per_prefix: int, batch: Optional[int] = None) -> None:
    """Keys under several prefixes, keys ending in 0xFF among them; one
    put_many per prefix, or per `batch` rows."""
    for prefix in PREFIXES:
        rows = (
            (prefix + b"%08d" % i + (b"\xff" if i % 10 == 0 else b""), b"value-%d" % i)
            for i in range(rows_per_prefix)
        )
        while True:
            chunk = list(itertools.islice(rows, batch)) if batch else list(rows)
            if not chunk:
                break
            handle.put_many(chunk)
    handle.put(b"log;", b"sorts between b'log:\\xff...' keys and their prefix closure")


def walk(title: str, scan: ldb_iterator) -> List[Optional[List[bytes]]]:
    """Drain a scan with the has_next/get_next loop; print the count and the cost per row."""
    started = time.perf_counter()
    rows: List[Optional[List[bytes]]] = []  # after a true has_next(), get_next() is a row
    while scan.has_next():
        rows.append(scan.get_next())
    elapsed = time.perf_counter() - started
    per_row = elapsed / len(rows) * 1e9 if rows else 0.0
    print(f"{title}: {len(rows)} rows, {per_row:.0f} ns per row")
    print(f"    first {rows[:1]}, last {rows[-1:]}")
    return rows


def open_embedded(store: str, directory: str) -> "Handle":
    """A handle on the embedded store in `directory`, made there if it is new."""
    from lib_zad import handles

    cls = {"leveldb": handles.LevelDBHandle, "rocksdb": handles.RocksDictHandle, "lmdb": handles.LmdbHandle}[store]
    try:
        handle: Handle = cls(directory, create_if_missing=True)
        return handle
    except ImportError as exc:  # the message names the extra to install
        sys.exit(f"--store {store}: {exc}")


# ---------------------------------------------------------------- etcd
def open_etcd(endpoints: Optional[List[str]], stack: "contextlib.ExitStack[Optional[bool]]") -> "EtcdHandle":
    """A handle on an etcd cluster: the one at `endpoints`, else a local
    three-member cluster that `stack` stops again (tests/etcd_cluster.py)."""
    try:
        from lib_zad.handles.etcd import EtcdHandle
    except ImportError as exc:
        sys.exit(f"--store etcd: this lib_zad has no etcd handle ({exc})")
    if not endpoints:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
        try:
            start_cluster: Callable[[], ContextManager[Any]] = importlib.import_module("etcd_cluster").start_cluster
        except ImportError as exc:
            sys.exit(f"--store etcd: give --endpoints, or run from a checkout with tests/etcd_cluster.py ({exc})")
        cluster = stack.enter_context(start_cluster())
        endpoints = [str(url) for url in cluster.endpoints]
        print(f"started a local etcd cluster: {' '.join(endpoints)}")
    try:
        return EtcdHandle(endpoints)
    except ImportError as exc:
        sys.exit(f"--store etcd: {exc}")
# ----------------------------------------------------------------


def main(store: str, directory: Optional[str] = None, endpoints: Optional[List[str]] = None) -> None:
    handle: "Handle"
    batch: Optional[int]
    with contextlib.ExitStack() as stack:
        if store == "etcd":
            handle, rows_per_prefix, batch = open_etcd(endpoints, stack), ETCD_ROWS_PER_PREFIX, ETCD_BATCH
        else:
            if directory is None:
                directory = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "sample")
            handle, rows_per_prefix, batch = open_embedded(store, directory), ROWS_PER_PREFIX, None
        stack.enter_context(handle)
        print(f"{store}: {handle!r}")
        if next(handle.RangeIter(include_value=False), None) is None:
            fill_sample(handle, rows_per_prefix, batch)
        walk("prefix scan b'order:'", ldb_iterator(handle, prefix=b"order:"))
        walk("prefix scan b'log:\\xff'", ldb_iterator(handle, prefix=b"log:\xff"))
        start, stop = b"item:%08d" % (rows_per_prefix // 5 + 1), b"item:%08d" % (2 * rows_per_prefix // 5 + 1)
        walk(
            f"range {start!r} .. {stop!r} descending, upper bound left out",
            ldb_iterator(handle, start=start, stop=stop, reverse=True),
        )
        walk("key-only scan of the whole store", ldb_iterator(handle, include_value=False))


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    ap.add_argument("directory", nargs="?", help="the embedded store's directory (default: a temporary one)")
    ap.add_argument("--store", choices=STORES, default="leveldb", help="which store (default: leveldb)")
    ap.add_argument("--endpoints", help="etcd: comma-separated client URLs (default: start a local cluster)")
    args = ap.parse_args()
    if args.store == "etcd" and args.directory:
        ap.error("--store etcd takes --endpoints, not a directory")
    if args.endpoints and args.store != "etcd":
        ap.error("--endpoints is for --store etcd")
    main(args.store, args.directory, args.endpoints.split(",") if args.endpoints else None)
