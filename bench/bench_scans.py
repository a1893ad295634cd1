#!/usr/bin/env python3
"""Per-row cost of lib_zad.kv_iter's scans, beside what a user would otherwise run.

    python3 noxfile.py -s bench -- [--quick]   # a venv each, CPython 3.8, 3.11, 3.12 and 3.13
    python bench/bench_scans.py [--quick] [--rounds N] [--rows N] [--entries N]
                                [--stores memory,plyvel,leveldb,classic,rocksdb,lmdb]

Stores: 1,000,000 (bytes, bytes) entries (--entries, or KV_BENCH_ENTRIES) in a
sorted list behind a RangeIter whose cursor is a plain list iterator (so the
module's own cost is what shows), and the same entries in real stores: LevelDB
read through lib_zad.handles.PlyvelHandle and through the classic leveldb
binding where it is installed, RocksDB through RocksDictHandle and LMDB through
LmdbHandle, each store where its client is installed.  Every scan reads
the same 35,000 rows of them (15,000 with --quick: a range in the middle, or the
prefix group at the end), in each direction, with values or keys only.

Baselines, same run and same rows: the tightest hand-written loop that makes the
same rows; the pure-Python classes of tests/pymodel.py; the store's own iterator
in a for loop; the protocol floor (two do-nothing C method calls and one step of
the cursor per row).

Timing: time.perf_counter_ns around whole scans (repeated up to >= 20 ms),
the garbage collector off; the variants of one store run interleaved in rounds
(A B C A B C ...) after a warm-up round that also checks each scan's last row.
Figures are medians over the rounds, the spread is (max - min) / median, and a
ratio is the median of the per-round ratios, so that slow drift of a busy
machine cancels out.  Also measured: the cost of constructing a scan, and the
peak RSS growth of a full 1,000,000-row scan, in a clean subprocess.
"""

import argparse
import bisect
import gc
import importlib.metadata as importlib_metadata
import itertools
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import lib_zad.kv_iter as kv

# The one pure-Python model of the scans lives with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
try:
    import pymodel
except ImportError:
    pymodel = None

try:
    from lib_zad.handles import plyvel as plyvel_handle
except ImportError:
    plyvel_handle = None

try:
    import leveldb
except ImportError:
    leveldb = None

PREFIX = b"usr:"
VALUE_BYTES = 100
STORES = ("memory", "plyvel", "leveldb", "classic", "rocksdb", "lmdb")


def make_items(n, prefixed):
    """n sorted (key, value) pairs of bytes: 16-byte keys (a 4-byte group and a
    12-digit number), 100-byte hex values.  The last `prefixed` keys are in the
    group the prefix scans read, the others in a group before it."""
    split = n - prefixed
    keys = [b"evt:%012d" % i for i in range(split)]
    keys += [PREFIX + b"%012d" % i for i in range(split, n)]
    blob = os.urandom(n * VALUE_BYTES // 2).hex().encode()
    return [(k, blob[i * VALUE_BYTES : (i + 1) * VALUE_BYTES]) for i, k in enumerate(keys)]


class Layout:
    """Where the timed scans lie in the store: a range scan of `rows` rows from
    the middle of the first group (start included, stop excluded, the stop key
    being the entry right after them), and a prefix scan of the `rows` entries of
    the last group."""

    def __init__(self, items, rows):
        self.items, self.rows = items, rows
        lo = (len(items) - rows) // 2 - rows // 2
        self.range_rows = items[lo : lo + rows]
        self.start, self.stop = items[lo][0], items[lo + rows][0]
        self.prefix_rows = items[len(items) - rows :]
        self.closure = kv.select_prefix_closure(PREFIX)

    def expected(self, case):
        """(rows the scan makes, entries its cursor yields, its last row)."""
        picked = self.range_rows if case.scan == "range" else self.prefix_rows
        last = picked[0] if case.reverse else picked[-1]
        entries = len(picked) + (case.scan == "range")  # the range cursor also yields stop
        return len(picked), entries, ([last[0], last[1]] if case.with_value else [last[0]])

    def cursor(self, handle, case):
        a, b = (self.start, self.stop) if case.scan == "range" else (PREFIX, self.closure)
        return handle.RangeIter(key_from=a, key_to=b, include_value=case.with_value, reverse=case.reverse)


class ListHandle:
    """A database handle over a sorted list of (key, value) pairs, with the classic
    binding's RangeIter: both bounds inclusive, None an open end, descending when
    reverse; the cursor is a plain list iterator of (bytes, bytes) tuples, or of
    bare keys without values, as real bindings yield.  Each slice is made once and
    kept, so that a scan pays for its iteration only."""

    def __init__(self, items):
        self.items = items
        self.keys = [k for k, _ in items]
        self._rows = {}

    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        lo = 0 if key_from is None else bisect.bisect_left(self.keys, key_from)
        hi = len(self.keys) if key_to is None else bisect.bisect_right(self.keys, key_to)
        which = (lo, hi, bool(include_value), bool(reverse))
        rows = self._rows.get(which)
        if rows is None:
            rows = self.items[lo:hi] if include_value else self.keys[lo:hi]
            if reverse:
                rows = rows[::-1]  # a list iterator, like the ascending case
            self._rows[which] = rows
        return iter(rows)


class PrebuiltHandle:
    """A handle whose RangeIter hands back the same prebuilt cursor every time."""

    def __init__(self, cursor):
        self.cursor = cursor

    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        return self.cursor


# ---------------------------------------------------------------- the timed loops
# Each returns the last row it made, which the warm-up round checks.


def drain(scan):
    row = None
    while scan.has_next():
        row = scan.get_next()
    return row


# The hand loops are specialised to the flags the cases use (start included,
# stop excluded), as a user writing one for a known scan would; bytes is bound
# locally since 3.8 looks builtins up in two dicts on every use.


def hand_range_kv(cursor, stop, bytes=bytes):
    row = None
    for k, v in cursor:
        k = bytes(k)
        v = bytes(v)
        if k != stop:
            row = [k, v]
    return row


def hand_range_key(cursor, stop, bytes=bytes):
    row = None
    for k in cursor:
        k = bytes(k)
        if k != stop:
            row = [k]
    return row


def hand_prefix_kv(cursor, prefix, bytes=bytes):
    n = len(prefix)
    row = None
    for k, v in cursor:
        k = bytes(k)
        v = bytes(v)
        if k[:n] == prefix:
            row = [k, v]
    return row


def hand_prefix_key(cursor, prefix, bytes=bytes):
    n = len(prefix)
    row = None
    for k in cursor:
        k = bytes(k)
        if k[:n] == prefix:
            row = [k]
    return row


def native_loop(cursor):
    for _ in cursor:
        pass


# Protocol floor: what a has_next/get_next loop costs if both calls did nothing.
# The for loop steps the cursor with the same C-level next that a native
# has_next uses (an explicit next() would add a third call no design pays).
# The calls go to a builtin method bound to an object (m = [].clear; m()).  The
# attribute form o.clear() is timed too, for reference only: 3.11+ specialises
# it for CPython's own method descriptors, which the scans' functions cannot be
# (they take any object as self, so they cannot be tied to a class's layout).
_FLOOR_TEMPLATES = {
    "bound": "def floor(cursor, o):\n    m = o.{name}\n    for _ in cursor:\n        m()\n        m()\n",
    "attribute": "def floor(cursor, o):\n    for _ in cursor:\n        o.{name}()\n        o.{name}()\n",
}
_FLOOR_METHODS = [
    ("[]", [], "clear"),
    ("{}", {}, "clear"),
    ("set()", set(), "clear"),
    ('""', "", "isascii"),
    ("(0)", 0, "bit_length"),
    ("(0)", 0, "__index__"),
]


def floor_candidates():
    """(label, is a floor candidate, loop, object) for every method and form."""
    out = []
    for form, template in _FLOOR_TEMPLATES.items():
        for shown, obj, name in _FLOOR_METHODS:
            if not hasattr(obj, name):
                continue
            namespace = {}
            exec(template.format(name=name), namespace)
            label = "%s.%s" % (shown, name) + ("" if form == "bound" else "()")
            out.append((label, form == "bound", namespace["floor"], obj))
    return out


# ---------------------------------------------------------------- cases


class Case:
    """One scan shape: range or prefix, key+value or key-only, asc or desc."""

    def __init__(self, scan, with_value, reverse):
        self.scan, self.with_value, self.reverse = scan, with_value, reverse

    @property
    def label(self):
        return "%-6s %-8s %-4s" % (self.scan, "k+v" if self.with_value else "key-only", "desc" if self.reverse else "asc")


def all_cases():
    return [Case(s, v, r) for s in ("range", "prefix") for v in (True, False) for r in (False, True)]


class Variant:
    def __init__(self, case, kind, fn, rows, expect=None):
        self.case, self.kind, self.fn, self.rows, self.expect = case, kind, fn, rows, expect
        self.repeat = 1  # scans per timing, so that a fast one is not timed too briefly
        self.times = []  # ns per row, one per round


def build_variants(layout, handle, floor, native=None):
    """The variants of every case over one handle, in the order they run in a
    round.  native(case) gives (cursor factory, rows) for the store's own iterator."""
    start, stop = layout.start, layout.stop
    floor_fn, floor_obj = floor
    variants = []
    for case in all_cases():
        rows, entries, expect = layout.expected(case)
        iv, rev = case.with_value, case.reverse
        if case.scan == "range":

            def direct(m, iv=iv, rev=rev):
                return lambda: drain(m.ldb_range_iter(handle, start, stop, True, False, True, iv, rev))

            def facade(m, iv=iv, rev=rev):
                return lambda: drain(m.ldb_iterator(handle, start, stop, include_value=iv, reverse=rev))

            hand_fn, bound = (hand_range_kv if iv else hand_range_key), stop
        else:

            def direct(m, iv=iv, rev=rev):
                return lambda: drain(m.ldb_prefix_iterator(handle, PREFIX, True, iv, rev))

            def facade(m, iv=iv, rev=rev):
                return lambda: drain(m.ldb_iterator(handle, prefix=PREFIX, include_value=iv, reverse=rev))

            hand_fn, bound = (hand_prefix_kv if iv else hand_prefix_key), PREFIX

        variants.append(Variant(case, "direct", direct(kv), rows, expect))
        variants.append(Variant(case, "façade", facade(kv), rows, expect))
        variants.append(Variant(case, "hand", lambda c=case, f=hand_fn, b=bound: f(layout.cursor(handle, c), b), rows, expect))
        if pymodel is not None:
            variants.append(Variant(case, "pure direct", direct(pymodel), rows, expect))
            variants.append(Variant(case, "pure façade", facade(pymodel), rows, expect))
        variants.append(Variant(case, "floor", lambda c=case: floor_fn(layout.cursor(handle, c), floor_obj), entries))
        if native is not None:
            make, native_rows = native(case)
            variants.append(Variant(case, "native", lambda make=make: native_loop(make()), native_rows))
    return variants


MIN_TIMING_NS = 20_000_000


def run_rounds(title, variants, rounds, log):
    """One warm-up round, which checks each variant's last row and sets how many
    scans make one timing of at least MIN_TIMING_NS; then `rounds` interleaved
    timed rounds."""
    gc.collect()
    gc.freeze()  # the store's million entries leave the collector's view
    gc.disable()
    try:
        log("%s: warm-up" % title)
        for v in variants:
            t0 = time.perf_counter_ns()
            got = v.fn()
            took = time.perf_counter_ns() - t0
            if v.expect is not None and got != v.expect:
                raise SystemExit("%s %s %s: last row %r, expected %r" % (title, v.case.label, v.kind, got, v.expect))
            v.repeat = max(1, min(100, -(-MIN_TIMING_NS // max(took, 1))))
        for r in range(rounds):
            log("%s: round %d/%d" % (title, r + 1, rounds))
            for v in variants:
                fn, repeat = v.fn, range(v.repeat)
                t0 = time.perf_counter_ns()
                for _ in repeat:
                    fn()
                v.times.append((time.perf_counter_ns() - t0) / (v.rows * v.repeat))
    finally:
        gc.enable()
        gc.unfreeze()


def release(variants):
    """Drops the variants' closures, and with them the store handles they hold."""
    for v in variants:
        v.fn = None


def calibrate_floor(layout, handle, rounds, log):
    """The cheapest do-nothing bound C method on this interpreter, timed over the
    cursor of the ascending key+value range scan.  Returns its label, (loop,
    object), and the median ns per row of every candidate."""
    candidates = floor_candidates()
    case = Case("range", True, False)
    entries = layout.expected(case)[1]
    times = {c[0]: [] for c in candidates}
    gc.disable()
    try:
        for r in range(rounds + 1):
            for label, _, fn, obj in candidates:
                cursor = layout.cursor(handle, case)
                t0 = time.perf_counter_ns()
                fn(cursor, obj)
                if r:  # the first round warms up
                    times[label].append((time.perf_counter_ns() - t0) / entries)
    finally:
        gc.enable()
    medians = {label: statistics.median(ts) for label, ts in times.items()}
    label, _, fn, obj = min((c for c in candidates if c[1]), key=lambda c: medians[c[0]])
    log("protocol floor: %s (%.1f ns/row)" % (label, medians[label]))
    return label, (fn, obj), [(c[0], c[1], medians[c[0]]) for c in candidates]


# ---------------------------------------------------------------- statistics


def median(xs):
    return statistics.median(xs) if xs else None


def spread(xs):
    if len(xs) < 2:
        return None
    m = statistics.median(xs)
    return (max(xs) - min(xs)) / m if m else None


def ratio(a, b):
    """Median of the per-round ratios a/b (rounds are paired by index)."""
    if a is None or b is None or not a.times or not b.times:
        return None
    return statistics.median(x / y for x, y in zip(a.times, b.times))


def fmt_ns(v):
    if v is None or not v.times:
        return "%13s" % "-"
    s = spread(v.times)
    return "%7.1f %4s" % (median(v.times), "" if s is None else "%3.0f%%" % (100 * s))


def fmt_ratio(x, width=6):
    return ("%*s" % (width, "-")) if x is None else ("%*.2f" % (width, x))


def table(title, variants, extra_note=""):
    by = {}
    for v in variants:
        by.setdefault(v.case.label, {})[v.kind] = v
    kinds = ["direct", "façade", "hand", "pure direct", "pure façade", "floor", "native"]
    heads = ["direct", "façade", "hand loop", "pure direct", "pure façade", "floor", "native"]
    lines = ["", "== %s ==" % title]
    if extra_note:
        lines.append(extra_note)
    lines.append("ns per row, median and spread over the rounds:")
    lines.append("%-20s" % "case" + "".join("%14s" % h for h in heads))
    for label, vs in by.items():
        lines.append("%-20s" % label + "".join(" " + fmt_ns(vs.get(k)) for k in kinds))
    lines.append("ratios (median of per-round ratios; ×pure is to the pure class of the same kind):")
    lines.append(
        "%-20s" % "case"
        + "  direct: ×hand  ×pure ×floor ×native"
        + "   façade: ×direct  ×hand  ×pure ×floor ×native"
    )
    for label, vs in by.items():
        d, f = vs.get("direct"), vs.get("façade")
        lines.append(
            "%-20s" % label
            + "%14s%7s%7s%8s" % (fmt_ratio(ratio(d, vs.get("hand"))), fmt_ratio(ratio(d, vs.get("pure direct"))),
                                 fmt_ratio(ratio(d, vs.get("floor"))), fmt_ratio(ratio(d, vs.get("native"))))
            + "%17s%7s%7s%7s%8s" % (fmt_ratio(ratio(f, d)), fmt_ratio(ratio(f, vs.get("hand"))),
                                    fmt_ratio(ratio(f, vs.get("pure façade"))), fmt_ratio(ratio(f, vs.get("floor"))),
                                    fmt_ratio(ratio(f, vs.get("native"))))
        )
    return lines


# ---------------------------------------------------------------- construction


def _loop_range(cls, h, a, b, reps):
    for _ in reps:
        cls(h, a, b, True, False, True, True, False)


def _loop_prefix(cls, h, p, reps):
    for _ in reps:
        cls(h, p, True, True, False)


def _loop_facade_range(cls, h, a, b, reps):
    for _ in reps:
        cls(h, a, b)


def _loop_facade_prefix(cls, h, p, reps):
    for _ in reps:
        cls(h, prefix=p)


def _loop_rangeiter(cls, h, a, b, reps):
    # What every constructor above spends in RangeIter, to be taken off.
    for _ in reps:
        h.RangeIter(key_from=a, key_to=b, include_value=True, reverse=False)


def measure_construction(layout, rounds, per_round, log):
    handle = PrebuiltHandle(iter(()))
    a, b = layout.start, layout.stop
    reps = [None] * per_round
    variants = [("RangeIter call alone", None, _loop_rangeiter, (a, b))]
    models = [("module", kv)] + ([("pure", pymodel)] if pymodel is not None else [])
    for who, m in models:
        variants += [
            ("%s ldb_range_iter(...)" % who, m.ldb_range_iter, _loop_range, (a, b)),
            ("%s ldb_prefix_iterator(...)" % who, m.ldb_prefix_iterator, _loop_prefix, (PREFIX,)),
            ("%s ldb_iterator(h, start, stop)" % who, m.ldb_iterator, _loop_facade_range, (a, b)),
            ("%s ldb_iterator(h, prefix=p)" % who, m.ldb_iterator, _loop_facade_prefix, (PREFIX,)),
        ]
    times = {s[0]: [] for s in variants}
    gc.disable()
    try:
        for r in range(rounds + 1):
            if r:
                log("construction: round %d/%d" % (r, rounds))
            for label, cls, loop, args in variants:
                t0 = time.perf_counter_ns()
                loop(cls, handle, *args, reps)
                if r:
                    times[label].append((time.perf_counter_ns() - t0) / per_round)
    finally:
        gc.enable()
    base = median(times["RangeIter call alone"])
    lines = ["", "== constructing a scan (RangeIter returns a prebuilt cursor; %d per timing) ==" % per_round]
    lines.append("the RangeIter call alone: %.0f ns (spread %.0f%%); net = gross minus that"
                 % (base, 100 * (spread(times["RangeIter call alone"]) or 0)))
    lines.append("%-32s %10s %8s %10s %8s %12s" % ("", "module ns", "net", "pure ns", "net", "pure/module"))
    for what in ("ldb_range_iter(...)", "ldb_prefix_iterator(...)", "ldb_iterator(h, start, stop)",
                 "ldb_iterator(h, prefix=p)"):
        mod = median(times["module " + what])
        pure = median(times.get("pure " + what, []))
        lines.append(
            "%-32s %10.0f %8.0f %10s %8s %12s"
            % (what, mod, mod - base, "-" if pure is None else "%.0f" % pure,
               "-" if pure is None else "%.0f" % (pure - base),
               "-" if pure is None else "%.1f×" % ((pure - base) / (mod - base)))
        )
    return lines


# ---------------------------------------------------------------- memory (child process)


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % field)


def _peak_growth_kib(run, warm):
    """Peak RSS above the RSS before `run`, after `warm` has filled every cache."""
    warm()
    gc.collect()
    rss = _status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS (Linux 4.0+)
    run()
    return _status_kib("VmHWM") - rss


def memory_child(entries, rows, store_path):
    items = make_items(entries, rows)
    handle = ListHandle(items)
    results = []

    def warm_list(iv=True, rev=False):
        return lambda: native_loop(handle.RangeIter(include_value=iv, reverse=rev))

    cases = [
        ("ldb_range_iter, in memory, k+v asc", lambda: drain(kv.ldb_range_iter(handle, None, None, True, False, True, True, False)), warm_list()),
        ("ldb_iterator, in memory, k+v desc", lambda: drain(kv.ldb_iterator(handle, reverse=True)), warm_list(rev=True)),
        ("ldb_iterator, in memory, key-only asc", lambda: drain(kv.ldb_iterator(handle, include_value=False)), warm_list(iv=False)),
        ("ldb_prefix_iterator b'', in memory, k+v asc", lambda: drain(kv.ldb_prefix_iterator(handle, b"", True, True, False)), warm_list()),
        ("hand loop, in memory, k+v asc (reference)", lambda: hand_range_kv(handle.RangeIter(), None), warm_list()),
    ]
    for label, run, warm in cases:
        results.append((label, entries, _peak_growth_kib(run, warm)))
    if store_path and plyvel_handle is not None:
        with plyvel_handle.open_store(store_path, create_if_missing=False) as h:
            warm = lambda: native_loop(h.db.iterator())  # noqa: E731 - fills the block cache and the mappings
            results.append(("plyvel's own iterator, LevelDB, k+v asc (reference)", entries, _peak_growth_kib(lambda: native_loop(h.db.iterator()), warm)))
            results.append(("ldb_iterator, LevelDB via plyvel, k+v asc", entries, _peak_growth_kib(lambda: drain(kv.ldb_iterator(h)), warm)))
    json.dump(results, sys.stdout)


def measure_memory(entries, rows, store_path, log):
    log("memory: %d-row scans in a subprocess" % entries)
    cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", "--entries", str(entries), "--rows", str(rows)]
    if store_path:
        cmd += ["--store-path", store_path]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)


# ---------------------------------------------------------------- real stores


def build_store(path, items, log):
    import plyvel

    log("LevelDB: writing %d entries to %s" % (len(items), path))
    db = plyvel.DB(path, create_if_missing=True, error_if_exists=True)
    try:
        with db.write_batch() as batch:
            for k, v in items:
                batch.put(k, v)
        db.compact_range()  # no background compaction while timing
    finally:
        db.close()


def plyvel_native(db, layout):
    def native(case):
        iv, rev = case.with_value, case.reverse
        rows = layout.expected(case)[0]
        if case.scan == "range":
            # plyvel's stop is exclusive: exactly the rows of the scan.
            return (lambda: db.iterator(start=layout.start, stop=layout.stop, include_value=iv, reverse=rev)), rows
        return (lambda: db.iterator(prefix=PREFIX, include_value=iv, reverse=rev)), rows

    return native


def build_handle_store(cls, path, items, log, **options):
    """A new store of `items` through one of lib_zad.handles, written in one batch."""
    log("%s: writing %d entries to %s" % (cls.__name__, len(items), path))
    with cls(path, create_if_missing=True, **options) as h:
        h.put_many(items)


def _first_rows(cursor, n):
    # The store's own iterator for exactly n rows: islice stops it in C, as the
    # bounds of plyvel's iterator do, so no Python-level check runs per row.
    return itertools.islice(cursor, n)


def rocksdict_native(db, layout):
    """rocksdict's own items()/keys() iterator from the scan's first row."""

    def native(case):
        rows = layout.expected(case)[0]
        scan = db.items if case.with_value else db.keys
        if case.scan == "range":
            first = layout.range_rows[-1 if case.reverse else 0][0]
        else:
            first = None if case.reverse else PREFIX  # the prefix group is the last one
        return (lambda: _first_rows(scan(backwards=case.reverse, from_key=first), rows)), rows

    return native


def lmdb_native(env, dbi, layout):
    """lmdb's own cursor iterator from the scan's first row, in a read transaction of its own."""

    def native(case):
        rows = layout.expected(case)[0]
        iv, rev = case.with_value, case.reverse
        if case.scan == "range":
            first = layout.range_rows[-1 if rev else 0][0]
        else:
            first = None if rev else PREFIX

        def cursor():
            cur = env.begin(db=dbi, buffers=False).cursor()
            if first is None:
                cur.last()
            else:
                cur.set_range(first)
            return _first_rows(cur.iterprev(values=iv) if rev else cur.iternext(values=iv), rows)

        return cursor, rows

    return native


def classic_native(db, layout):
    def native(case):
        # The classic binding's RangeIter is its own iterator (both ends inclusive).
        return (lambda: layout.cursor(db, case)), layout.expected(case)[1]

    return native


def run_native_leveldb(layout, floor, rounds, plyvel_store, path, log):
    """The cases over lib_zad.handles.LevelDBHandle, on a copy of the store plyvel wrote, beside
    plyvel's own loop over that store and the handle's own cursor in a for loop; the table's
    lines and its ratios to plyvel's loop (or a note when the handle is not built)."""
    import plyvel

    from lib_zad.handles import LevelDBHandle

    try:
        from lib_zad.handles import _leveldb  # noqa: F401  (not in a build with KV_ITER_LEVELDB=OFF)
    except ImportError as exc:
        return ["", "== LevelDB through lib_zad.handles.LevelDBHandle: not measured (%s) ==" % exc], []
    shutil.copytree(plyvel_store, path)  # two copies of LevelDB never share one store's files
    db = plyvel.DB(plyvel_store, create_if_missing=False)
    try:
        with LevelDBHandle(path) as h:
            variants = build_variants(layout, h, floor, plyvel_native(db, layout))
            for case in all_cases():
                entries = layout.expected(case)[1]
                variants.append(Variant(case, "own cursor", lambda c=case: native_loop(layout.cursor(h, c)), entries))
            run_rounds("LevelDB via LevelDBHandle", variants, rounds, log)
            release(variants)
    finally:
        db.close()
    lines = table("LevelDB through lib_zad.handles.LevelDBHandle (the package's own C++); native: plyvel %s's "
                  "db.iterator() over the same store in a for loop" % plyvel.__version__, variants)
    by = {}
    for v in variants:
        by.setdefault(v.case.label, {})[v.kind] = v
    lines.append("LevelDBHandle's own cursor (RangeIter) in a for loop, ×plyvel's loop: " + ", ".join(
        "%s %s" % (" ".join(label.split()), fmt_ratio(ratio(vs["own cursor"], vs["native"])).strip())
        for label, vs in by.items()))
    return lines, variants


GOAL_ENTRIES = 200_000


class GoalCase:
    """One of the whole-store scans the LevelDB goals are set for."""

    def __init__(self, label, headline, rows):
        self.label, self.headline, self.rows = label, headline, rows


def goal_cases(items):
    """(case, scan, plyvel's loop, the handle's cursor), each of (handle, plyvel db), over a
    store of `items` (all keys under PREFIX): the façade and prefix scans over the whole store,
    then each changed in one way: descending, key-only, bounded (the middle half)."""
    n = len(items)
    lo, hi = items[n // 4][0], items[3 * n // 4][0]  # start included, stop excluded, as plyvel's
    last = items[3 * n // 4 - 1][0]
    return [
        (GoalCase("façade k+v asc", True, n), lambda h: drain(kv.ldb_iterator(h)),
         lambda db: db.iterator(), lambda h: h.RangeIter()),
        (GoalCase("prefix k+v asc", True, n), lambda h: drain(kv.ldb_prefix_iterator(h, PREFIX, True, True, False)),
         lambda db: db.iterator(prefix=PREFIX), lambda h: h.RangeIter(PREFIX, kv.select_prefix_closure(PREFIX))),
        (GoalCase("façade k+v desc", False, n), lambda h: drain(kv.ldb_iterator(h, reverse=True)),
         lambda db: db.iterator(reverse=True), lambda h: h.RangeIter(reverse=True)),
        (GoalCase("prefix k+v desc", False, n), lambda h: drain(kv.ldb_prefix_iterator(h, PREFIX, True, True, True)),
         lambda db: db.iterator(prefix=PREFIX, reverse=True),
         lambda h: h.RangeIter(PREFIX, kv.select_prefix_closure(PREFIX), reverse=True)),
        (GoalCase("façade key-only asc", False, n), lambda h: drain(kv.ldb_iterator(h, include_value=False)),
         lambda db: db.iterator(include_value=False), lambda h: h.RangeIter(include_value=False)),
        (GoalCase("prefix key-only asc", False, n),
         lambda h: drain(kv.ldb_prefix_iterator(h, PREFIX, True, False, False)),
         lambda db: db.iterator(prefix=PREFIX, include_value=False),
         lambda h: h.RangeIter(PREFIX, kv.select_prefix_closure(PREFIX), include_value=False)),
        (GoalCase("façade k+v bounded", False, n // 2), lambda h: drain(kv.ldb_iterator(h, lo, hi)),
         lambda db: db.iterator(start=lo, stop=hi), lambda h: h.RangeIter(lo, last)),
    ]


def run_leveldb_goal_scans(rounds, tmp, log):
    """The scans the LevelDB goals are set for, over a store of GOAL_ENTRIES keys that plyvel
    wrote: through LevelDBHandle (on a copy), beside plyvel's own for loop over the store and
    the handle's own cursor in a for loop; the table's lines and the variants."""
    import plyvel

    from lib_zad.handles import LevelDBHandle

    items = make_items(GOAL_ENTRIES, GOAL_ENTRIES)
    plyvel_store, path = os.path.join(tmp, "goal-plyvel"), os.path.join(tmp, "goal-native")
    build_store(plyvel_store, items, log)
    shutil.copytree(plyvel_store, path)  # two copies of LevelDB never share one store's files
    db = plyvel.DB(plyvel_store, create_if_missing=False)
    variants = []
    try:
        with LevelDBHandle(path) as h:
            for case, scan, plyvel_loop, own in goal_cases(items):
                variants.append(Variant(case, "scan", lambda scan=scan: scan(h), case.rows))
                variants.append(Variant(case, "native", lambda f=plyvel_loop: native_loop(f(db)), case.rows))
                variants.append(Variant(case, "own cursor", lambda f=own: native_loop(f(h)), case.rows))
            run_rounds("LevelDB goal scans", variants, rounds, log)
            release(variants)
    finally:
        db.close()
    by = {}
    for v in variants:
        by.setdefault(v.case.label, {})[v.kind] = v
    lines = ["", "== LevelDB, the goals' scans: %s keys, %d-byte values, the whole store (bounded: its middle "
                 "half), through LevelDBHandle; plyvel %s's db.iterator() over the same store in a for loop =="
             % ("{:,}".format(GOAL_ENTRIES), VALUE_BYTES, plyvel.__version__),
             "ns per row, median and spread over the rounds; ratios: median of per-round ratios to plyvel's loop",
             "%-22s%14s%14s%14s%10s%12s" % ("case", "scan", "plyvel loop", "own cursor", "scan ×", "cursor ×")]
    for label, vs in by.items():
        lines.append("%-22s %s %s %s %s %s" % (label, fmt_ns(vs["scan"]), fmt_ns(vs["native"]), fmt_ns(vs["own cursor"]),
                                               fmt_ratio(ratio(vs["scan"], vs["native"]), 9),
                                               fmt_ratio(ratio(vs["own cursor"], vs["native"]), 11)))
    return lines, variants


def run_handle_store(name, layout, floor, rounds, path, log):
    """The cases over RocksDB or LMDB, each beside the store's own iterator;
    the table's lines (or a note when the client is not installed)."""
    from lib_zad import handles

    try:
        if name == "rocksdb":
            import rocksdict as client

            cls, options = handles.RocksDictHandle, {}
        else:
            import lmdb as client

            # The entries take some 200 MB in LMDB's pages.
            cls, options = handles.LmdbHandle, {"map_size": 4 << 30}
    except ImportError as exc:
        return ["", "== %s: not measured (%s) ==" % (name, exc)]
    build_handle_store(cls, path, layout.items, log, **options)
    with cls(path, **options) as h:
        if name == "rocksdb":
            h.db.compact_range(None, None)  # no background compaction while timing
            native = rocksdict_native(h.db, layout)
            what = "RocksDB through lib_zad.handles.RocksDictHandle (rocksdict %s); native: rocksdict's items()/keys()" % (
                importlib_metadata.version("rocksdict"))
        else:
            native = lmdb_native(h.env, None, layout)
            what = "LMDB through lib_zad.handles.LmdbHandle (lmdb %s); native: its cursor's iternext()/iterprev()" % (
                client.__version__)
        groups_of_store = build_variants(layout, h, floor, native)
        run_rounds(what.split(" through")[0], groups_of_store, rounds, log)
        release(groups_of_store)
    lines = table(what + " in a for loop, cut at the scan's row count by itertools.islice", groups_of_store)
    lines += native_goal_lines(name, groups_of_store)
    return lines


def native_goal_lines(name, variants):
    """One line: how the module's scans compare with the store's own loop."""
    by = {}
    for v in variants:
        by.setdefault(v.case.label, {})[v.kind] = v
    xs = sorted(ratio(vs[k], vs["native"]) for vs in by.values() for k in ("direct", "façade"))
    return ["%s: the module's scans (direct and façade, %d cases) take %.2f× to %.2f× the time per row"
            " of the store's own loop, median %.2f×" % (name, len(xs), xs[0], xs[-1], statistics.median(xs))]


# ---------------------------------------------------------------- goals


def goal_lines(groups, memory, version):
    v38 = version[:2] <= (3, 8)
    hand_goal = 0.7 if v38 else 1.0
    pure_goal = 4.0 if v38 else 3.0
    lines = ["", "== goals (ratios from this run; CPython %d.%d) ==" % version[:2]]

    def by_case(variants):
        out = {}
        for v in variants:
            out.setdefault(v.case.label, {})[v.kind] = v
        return out

    def check(desc, pairs, limit, higher_is_better=False):
        # pairs: (case label, value); value None means not measured
        vals = [(lab, x) for lab, x in pairs if x is not None]
        if not vals:
            lines.append("SKIP  %s: not measured" % desc)
            return
        worst = (min if higher_is_better else max)(vals, key=lambda p: p[1])
        ok = all((x >= limit) if higher_is_better else (x <= limit) for _, x in vals)
        lines.append("%s  %s: worst %.2f× (%s), %d cases" % ("PASS" if ok else "MISS", desc, worst[1],
                                                              " ".join(worst[0].split()), len(vals)))

    mem = by_case(groups.get("memory", []))
    if mem:
        kvs = [(lab, vs) for lab, vs in mem.items() if vs["direct"].case.with_value]
        check("in memory, direct k+v ≤%.1f× hand loop" % hand_goal, [(l, ratio(vs["direct"], vs["hand"])) for l, vs in kvs], hand_goal)
        check("in memory, direct k+v ≤1.25× protocol floor", [(l, ratio(vs["direct"], vs["floor"])) for l, vs in kvs], 1.25)
        check("in memory, façade k+v ≤1.45× protocol floor", [(l, ratio(vs["façade"], vs["floor"])) for l, vs in kvs], 1.45)
        check("in memory, façade ≤1.3× direct", [(l, ratio(vs["façade"], vs["direct"])) for l, vs in mem.items()], 1.3)
        for kind in ("direct", "façade"):
            pure = "pure " + kind
            check(
                "in memory, %s ≥%.0f× faster than pure-Python classes" % (kind, pure_goal),
                [(l, (1 / ratio(vs[kind], vs[pure])) if pure in vs else None) for l, vs in mem.items()],
                pure_goal, higher_is_better=True,
            )
    native = by_case(groups.get("leveldb goals", []))
    if native:
        for kind, what, goal in (("scan", "the façade and prefix scans", 0.8),
                                 ("own cursor", "its own cursor in a for loop", 0.7)):
            for headline, which, limit in ((True, "", goal), (False, ", descending, key-only or bounded", goal * 1.1)):
                check("LevelDB (%s keys) through LevelDBHandle, %s%s ≤%.2f× plyvel's own loop%s"
                      % ("{:,}".format(GOAL_ENTRIES), what, which, limit, "" if headline else " (within 10%)"),
                      [(l, ratio(vs[kind], vs["native"])) for l, vs in native.items()
                       if vs[kind].case.headline == headline], limit)
    else:
        lines.append("SKIP  LevelDB via LevelDBHandle ≤0.8× plyvel's own loop: not measured")
    ply = by_case(groups.get("plyvel", []))
    if ply:
        check("LevelDB via plyvel, direct and façade ≤1.5× plyvel's own loop",
              [(l + " " + k, ratio(vs[k], vs["native"])) for l, vs in ply.items() for k in ("direct", "façade")], 1.5)
    else:
        lines.append("SKIP  LevelDB via plyvel ≤1.5× plyvel's own loop: plyvel not measured")
    if memory is None:
        lines.append("SKIP  a 1,000,000-row scan adds ≤1 MiB peak RSS: not measured")
    else:
        scans = [(label, kib) for label, _, kib in memory if "reference" not in label]
        worst = max(scans, key=lambda p: p[1])
        ok = all(kib <= 1024 for _, kib in scans)
        lines.append("%s  a %s-row scan adds ≤1 MiB peak RSS: worst %d KiB (%s), %d scans"
                     % ("PASS" if ok else "MISS", "{:,}".format(memory[0][1]), worst[1], worst[0], len(scans)))
    return lines


# ---------------------------------------------------------------- main


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 rounds of 15,000-row scans (default: 7 of 35,000)")
    ap.add_argument("--rounds", type=int, help="timed rounds per store")
    ap.add_argument("--rows", type=int, help="rows of every timed scan")
    ap.add_argument("--entries", type=int, default=int(os.environ.get("KV_BENCH_ENTRIES", 1_000_000)),
                    help="entries in every store (default: KV_BENCH_ENTRIES, else 1,000,000)")
    ap.add_argument("--stores", default=",".join(STORES), help="comma-separated: %s" % ", ".join(STORES))
    ap.add_argument("--no-construction", action="store_true", help="skip the construction timings")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-RSS measurement")
    ap.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--store-path", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    rounds = args.rounds or (3 if args.quick else 7)
    rows = args.rows or (15_000 if args.quick else 35_000)
    if not 0 < 3 * rows <= args.entries:
        ap.error("--rows must be positive and at most a third of --entries")
    if args.memory_child:
        memory_child(args.entries, rows, args.store_path)
        return 0
    stores = [s.strip() for s in args.stores.split(",") if s.strip()]
    if not set(stores) <= set(STORES):
        ap.error("--stores: each of %s" % ", ".join(STORES))
    started = time.perf_counter()

    def log(msg):
        print("[%5.1fs] %s" % (time.perf_counter() - started, msg), file=sys.stderr, flush=True)

    def count(n):
        return "{:,}".format(n)

    log("making %s entries" % count(args.entries))
    layout = Layout(make_items(args.entries, rows), rows)
    handle = ListHandle(layout.items)
    floor_label, floor, floor_all = calibrate_floor(layout, handle, 5, log)
    out = [
        "kv_iter per-row benchmark, CPython %s" % sys.version.replace("\n", " "),
        "module: %s" % kv.__file__,
        "pure-Python classes: %s" % (pymodel.__file__ if pymodel else "not measured (tests/pymodel.py not found)"),
        "stores of %s entries (16-byte keys, %d-byte values); every scan makes %s rows: the range scan"
        " from %r (included) to %r (excluded), the prefix scan of %r"
        % (count(args.entries), VALUE_BYTES, count(rows), layout.start, layout.stop, PREFIX),
        "%d timed rounds after a warm-up round; garbage collector off while timing" % rounds,
        "protocol floor: a for loop over the cursor calling %s() twice per row (m = %s; m()), the cheapest"
        " do-nothing C method of (ns/row): %s"
        % (floor_label, floor_label,
           ", ".join("%s %.0f" % (lab, ns) for lab, bound, ns in sorted(floor_all, key=lambda c: c[2]) if bound)),
        "  for reference, called as attributes (not a floor for these classes): %s"
        % ", ".join("%s %.0f" % (lab, ns) for lab, bound, ns in sorted(floor_all, key=lambda c: c[2]) if not bound),
    ]

    groups = {}
    tmp = tempfile.mkdtemp(prefix="kv-iter-bench-")
    store_path = os.path.join(tmp, "store")
    memory = None
    try:
        if "memory" in stores:
            groups["memory"] = build_variants(layout, handle, floor)
            run_rounds("in memory", groups["memory"], rounds, log)
            release(groups["memory"])
            out += table("in memory: a list iterator over %s (bytes, bytes) tuples, or bare keys" % count(args.entries),
                         groups["memory"])
        have_store = False
        if plyvel_handle is None:
            out.append("\n(lib_zad.plyvel_handle is missing: no real store)")
        elif {"plyvel", "leveldb", "classic"} & set(stores) or not args.no_memory:
            try:
                import plyvel
            except ImportError:
                out.append("\n(plyvel is not installed: no real store)")
            else:
                build_store(store_path, layout.items, log)
                have_store = True
        if "plyvel" in stores and have_store:
            with plyvel_handle.open_store(store_path, create_if_missing=False) as h:
                groups["plyvel"] = build_variants(layout, h, floor, plyvel_native(h.db, layout))
                run_rounds("LevelDB via plyvel", groups["plyvel"], rounds, log)
                release(groups["plyvel"])
            out += table("LevelDB through lib_zad.handles.PlyvelHandle (plyvel %s); native: plyvel's db.iterator() in a for loop"
                         % plyvel.__version__, groups["plyvel"])
        if "leveldb" in stores and have_store:
            lines, groups["leveldb"] = run_native_leveldb(layout, floor, rounds, store_path,
                                                           os.path.join(tmp, "native"), log)
            out += lines
            if groups["leveldb"]:  # the handle is built here
                lines, groups["leveldb goals"] = run_leveldb_goal_scans(rounds, tmp, log)
                out += lines
        if "classic" in stores and have_store:
            if leveldb is None:
                out.append("\n== LevelDB through the classic leveldb binding: not installed here ==")
            else:
                db = leveldb.LevelDB(store_path, create_if_missing=False)
                groups["classic"] = build_variants(layout, db, floor, classic_native(db, layout))
                run_rounds("LevelDB via classic leveldb", groups["classic"], rounds, log)
                release(groups["classic"])
                del db  # its lock must go before the memory child opens the store
                gc.collect()
                out += table("LevelDB through the classic leveldb binding (bytearray entries); native: its RangeIter"
                             " in a for loop", groups["classic"])
        for name in ("rocksdb", "lmdb"):
            if name in stores:
                out += run_handle_store(name, layout, floor, rounds, os.path.join(tmp, name), log)
        if not args.no_construction:
            out += measure_construction(layout, rounds, 20_000 if args.quick else 50_000, log)
        if not args.no_memory:
            # The child makes its own entries; this process drops its copy meanwhile.
            del layout, handle
            gc.collect()
            memory = measure_memory(args.entries, rows, store_path if have_store else None, log)
            out += ["", "== peak RSS growth during one full scan (in a subprocess, caches warmed first) =="]
            out += ["%-58s %10s rows %6d KiB" % (label, count(n), kib) for label, n, kib in memory]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    out += goal_lines(groups, memory, sys.version_info)
    out.append("(%.0f s)" % (time.perf_counter() - started))
    print("\n".join(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
