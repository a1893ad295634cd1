#!/usr/bin/env python3
"""Instructions per row under callgrind, by difference between N and 2N rows, on the
interpreter that runs it:

    python bench/callgrind_rows.py [--rows N] [--kinds range,prefix,facade,floor,leveldb,...]

Each kind runs twice in a child process under valgrind's callgrind (N rows, then 2N), so
that startup, import and construction cancel out; a row's cost is the difference divided
by N. Besides the whole row it prints the instructions spent in the module's own code
(self cost of the functions in its shared object). Counts are deterministic to a few
instructions a row, where timings on a shared machine are not.

The kinds over a real LevelDB store (one made and compacted before the runs, of 2N keys;
each run reads its first N or 2N rows): leveldb-range, leveldb-prefix and leveldb-facade
scan it through lib_zad.handles.LevelDBHandle, leveldb-for is that handle's own cursor in a
for loop, and plyvel-for is plyvel's own loop over the same store (where plyvel is there).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

KINDS = ("range", "prefix", "facade", "floor")
LEVELDB_KINDS = ("leveldb-range", "leveldb-prefix", "leveldb-facade", "leveldb-for", "plyvel-for")


class MemoryHandle:
    """RangeIter over a sorted list of pairs: both bounds inclusive, a list iterator."""

    def __init__(self, items):
        self.items = items

    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        return iter(self.items)


def make_leveldb_store(path, most):
    from lib_zad.handles import LevelDBHandle

    with LevelDBHandle(path, create_if_missing=True) as h:
        h.put_many((b"k%08d" % i, b"v%d" % i) for i in range(most))
    LevelDBHandle(path).close()  # the log into tables: no compaction left for the runs


def leveldb_child(kind, rows, path):
    last = b"k%08d" % (rows - 1)
    if kind == "plyvel-for":
        import plyvel

        db = plyvel.DB(path)
        for _ in db.iterator(stop=last, include_stop=True):
            pass
        return
    import lib_zad.kv_iter as kv
    from lib_zad.handles import LevelDBHandle

    h = LevelDBHandle(path)
    if kind == "leveldb-for":
        for _ in h.RangeIter(None, last):
            pass
        return
    if kind == "leveldb-range":
        scan = kv.ldb_range_iter(h, None, last, True, True, True, True, False)
    elif kind == "leveldb-prefix":
        # The prefix bounds the walk: key_to is the prefix's closure, past the N rows asked.
        scan = kv.ldb_prefix_iterator(h, b"k", True, True, False)
        for _ in range(rows):
            scan.get_next()
        return
    else:
        scan = kv.ldb_iterator(h, None, last, include_stop=True)
    while scan.has_next():
        scan.get_next()


def child(kind, rows, most, path=None):
    if path is not None:
        return leveldb_child(kind, rows, path)
    import lib_zad.kv_iter as kv

    # The same data in both runs, so that making it cancels out too.
    every = [(b"k%08d" % i, b"v%d" % i) for i in range(most)]
    some = every[:most // 2]
    items = every if rows == most else some
    h = MemoryHandle(items)
    first, last = items[0][0], items[-1][0]
    if kind == "floor":
        f = g = {}.__len__
        nxt = iter(items).__next__
        for _ in range(rows):
            f()
            g()
            nxt()
        return
    if kind == "range":
        scan = kv.ldb_range_iter(h, first, last, True, True, True, True, False)
    elif kind == "prefix":
        scan = kv.ldb_prefix_iterator(h, b"k", True, True, False)
    else:
        scan = kv.ldb_iterator(h, first, last)
    while scan.has_next():
        scan.get_next()


def measure(kind, rows, most, module_path, store=None):
    """(instructions in all, instructions in the module) for one run."""
    with tempfile.TemporaryDirectory(prefix="kv-iter-callgrind.") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        sys.executable, os.path.abspath(__file__), "--child", kind, str(rows), str(most)]
                       + (["--store", store] if store else []),
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", "--show-percs=no", out],
                                check=True, capture_output=True, text=True).stdout
    total = module = 0
    for line in report.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(.*)$", line)
        if not m:
            continue
        count = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in m.group(2):
            total = count
        # The module's functions, and the code inlined into them from other files (which
        # a build with debug information lists without the object's name).
        elif os.path.basename(module_path) in m.group(2) or ":kv_iter::" in m.group(2):
            module += count
    return total, module


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--store", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]), args.store)
        return
    import lib_zad.kv_iter as kv

    n = args.rows
    print("CPython %d.%d, instructions per row (callgrind, %d vs %d rows)" % (*sys.version_info[:2], n, 2 * n))
    print("%-15s %8s %8s %10s" % ("", "row", "module", "row/floor"))
    results = {}
    with tempfile.TemporaryDirectory(prefix="kv-iter-callgrind-store.") as tmp:
        store = None
        for kind in args.kinds.split(","):
            if kind in LEVELDB_KINDS and store is None:
                store = os.path.join(tmp, "leveldb")
                make_leveldb_store(store, 2 * n)
            at = store if kind in LEVELDB_KINDS else None
            one, two = measure(kind, n, 2 * n, kv.__file__, at), measure(kind, 2 * n, 2 * n, kv.__file__, at)
            results[kind] = ((two[0] - one[0]) / n, (two[1] - one[1]) / n)
    floor = results.get("floor", (0, 0))[0]
    for kind, (row, module) in results.items():
        ratio = "%9.2f×" % (row / floor) if floor and kind != "floor" else ""
        print("%-15s %8.0f %8.0f %10s" % (kind, row, module, ratio))


if __name__ == "__main__":
    main()
