#!/usr/bin/env python3
"""Per-scan and per-row cost of lib_zad.kv_iter against the plainest pure-Python classes
(bench/plain_classes.py), on the interpreter that runs it:

    python bench/bench_costs.py [--rounds N] [--rows N]

- construction of each class (the handle's RangeIter returns a ready list iterator);
- façade prefix scans of 1, 10 and 100 rows, construction included;
- rows of the range scan, the prefix scan and the façade, drained by the usual loop;
- rows of the range scan drained through bound methods, and rows of each kind drained by
  the usual loop, against the floor loop `for _ in range(n): f(); g(); nxt()` (f, g:
  bound do-nothing C methods, nxt: the cursor's __next__).
The goals are those of pyenv's builds, or with --optimised-host those of an interpreter
built as distributions build theirs (profile-guided, where plain Python runs faster).
Timing: time.perf_counter_ns around repeated runs, the garbage collector off, the two
sides of each comparison interleaved in rounds; a ratio is the median of the per-round
ratios. Figures from a shared machine vary between runs; the ratios vary less.
"""
import argparse
import bisect
import gc
import os
import statistics
import sys
import time

import lib_zad.kv_iter as kv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plain_classes as plain  # noqa: E402


class MemoryHandle:
    """RangeIter over a sorted list: both bounds inclusive, a list iterator as the cursor."""

    def __init__(self, items):
        self.items = items
        self.keys = [k for k, _ in items]

    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        lo = 0 if key_from is None else bisect.bisect_left(self.keys, key_from)
        hi = len(self.keys) if key_to is None else bisect.bisect_right(self.keys, key_to)
        rows = self.items[lo:hi] if include_value else self.keys[lo:hi]
        return iter(rows[::-1] if reverse else rows)


def make_handle(rows):
    items = [(b"k%08d" % i, b"v%d" % i) for i in range(rows)]
    # Prefix groups of 1, 10 and 100 keys after the range.
    for size in (1, 10, 100):
        items += [(b"p%03d:%04d" % (size, i), b"w") for i in range(size)]
    return MemoryHandle(sorted(items))


def timed(fn, repeat):
    start = time.perf_counter_ns()
    for _ in range(repeat):
        fn()
    return (time.perf_counter_ns() - start) / repeat


def compare(pairs, rounds, target_ns=20_000_000):
    """{name: (a_ns, b_ns, a/b)} for each (name, a, b, per): per = items per call."""
    results = {}
    for name, a, b, per in pairs:
        a()
        b()  # warm up, and let the interpreter specialise
        single = max(timed(a, 3), 1)
        repeat = max(1, int(target_ns / single))
        ratios, a_ns, b_ns = [], [], []
        for _ in range(rounds):
            ta, tb = timed(a, repeat) / per, timed(b, repeat) / per
            a_ns.append(ta)
            b_ns.append(tb)
            ratios.append(ta / tb)
        results[name] = (statistics.median(a_ns), statistics.median(b_ns), statistics.median(ratios))
    return results


def drain(scan):
    while scan.has_next():
        scan.get_next()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--optimised-host", action="store_true",
                        help="the goals of an interpreter built as distributions build theirs")
    args = parser.parse_args()
    rows = args.rows
    h = make_handle(rows)
    first, last = b"k%08d" % 0, b"k%08d" % (rows - 1)
    range_args = (h, first, last, True, True, True, True, False)
    gc.disable()

    one_row = (h, first, first, True, True, True, True, False)  # RangeIter itself stays cheap
    construction = [
        ("construct ldb_range_iter", lambda: kv.ldb_range_iter(*one_row),
         lambda: plain.plain_range_iter(*one_row), 1),
        ("construct ldb_prefix_iterator", lambda: kv.ldb_prefix_iterator(h, b"p001:", True, True, False),
         lambda: plain.plain_prefix_iterator(h, b"p001:", True, True, False), 1),
        ("construct ldb_iterator (range)", lambda: kv.ldb_iterator(h, first, first),
         lambda: plain.plain_iterator(h, first, first), 1),
        ("construct ldb_iterator (prefix)", lambda: kv.ldb_iterator(h, prefix=b"p001:"),
         lambda: plain.plain_iterator(h, prefix=b"p001:"), 1),
    ]
    short = [
        ("façade prefix scan, %d rows" % size, lambda p=p: drain(kv.ldb_iterator(h, prefix=p)),
         lambda p=p: drain(plain.plain_iterator(h, prefix=p)), 1)
        for size, p in ((1, b"p001:"), (10, b"p010:"), (100, b"p100:"))
    ]

    def bound_drain(scan):
        has_next, get_next = scan.has_next, scan.get_next
        while has_next():
            get_next()

    def floor():
        f = g = {}.__len__
        nxt = iter(h.items[:rows]).__next__
        for _ in range(rows):
            f()
            g()
            nxt()

    per_row = [
        ("rows, range scan", lambda: drain(kv.ldb_range_iter(*range_args)),
         lambda: drain(plain.plain_range_iter(*range_args)), rows),
        ("rows, prefix scan", lambda: drain(kv.ldb_prefix_iterator(h, b"k", True, True, False)),
         lambda: drain(plain.plain_prefix_iterator(h, b"k", True, True, False)), rows),
        ("rows, façade", lambda: drain(kv.ldb_iterator(h, first, last)),
         lambda: drain(plain.plain_iterator(h, first, last)), rows),
        ("rows, bound methods vs floor", lambda: bound_drain(kv.ldb_range_iter(*range_args)), floor, rows),
    ]
    # The usual loop of each kind against the floor loop.
    per_row_floor = [
        ("rows vs floor, range scan", lambda: drain(kv.ldb_range_iter(*range_args)), floor, rows),
        ("rows vs floor, prefix scan", lambda: drain(kv.ldb_prefix_iterator(h, b"k", True, True, False)), floor, rows),
        ("rows vs floor, façade", lambda: drain(kv.ldb_iterator(h, first, last)), floor, rows),
    ]
    results = compare(construction + short + per_row + per_row_floor, args.rounds)

    version = "%d.%d" % sys.version_info[:2]
    # (name, goal on module/plain or module/floor, how it reads)
    goals = [(name, 1.0) for name, *_ in construction]
    goals += [(short[0][0], 1 / 1.0), (short[1][0], 1 / 2.5), (short[2][0], 1 / 3.5)]
    # Rows: how many times faster than plain Python, and at most how many times the floor.
    faster, floor_goal = (3.5, 1.5) if args.optimised_host else (4.0, 2.0)
    goals += [(name, 1 / faster) for name, *_ in per_row[:3]]
    goals += [(per_row[3][0], floor_goal)]
    goals += [(per_row_floor[0][0], 1.25), (per_row_floor[1][0], 1.25), (per_row_floor[2][0], 1.45)]
    print("CPython %s%s, %d rows, %d rounds (ns per construction, per scan or per row)"
          % (version, ", an optimised build's goals" if args.optimised_host else "", rows, args.rounds))
    print("%-34s %10s %10s %8s %8s  %s" % ("", "module", "other", "ratio", "goal", ""))
    for name, goal in goals:
        a_ns, b_ns, ratio = results[name]
        verdict = "met" if ratio <= goal else "MISS"
        print("%-34s %10.0f %10.0f %7.2f× %7.2f×  %s" % (name, a_ns, b_ns, ratio, goal, verdict))
    print("(ratio: module ÷ plain Python, or ÷ the floor loop in the rows that say so; at most the goal is met)")


if __name__ == "__main__":
    main()
