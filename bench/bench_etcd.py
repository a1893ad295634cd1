#!/usr/bin/env python3
"""Per-row cost of lib_zad.kv_iter's scans over an etcd cluster, beside the client's own paging.

    python bench/bench_etcd.py [--quick] [--rounds N] [--keys N] [--page-size N] [--endpoints URL,...]
                               [--contention SECONDS]

Without --endpoints it starts a three-member cluster on 127.0.0.1 for the run
(tests/etcd_cluster.py: Debian's etcd-server package gives the binary) and
fills it with --keys keys (100,000; 20,000 with --quick), 16-byte keys and
100-byte values.  With --endpoints it reads what is there (every key), and
writes nothing.

Variants, each over the same rows, ascending with values, keys only, and
descending with values:
  native   etcd3gw's post() in the paging loop a user of the client writes (etcd3gw
           must be installed: pip install etcd3gw):
           limit, the revision of the first page, the next page from past the
           last key, base64 decoded, (key, value) rows in a for loop;
  handle   lib_zad.handles.EtcdHandle's RangeIter in a for loop;
  module   lib_zad.kv_iter.ldb_iterator over the handle, has_next/get_next.

Contention (on the cluster it starts, --contention seconds, 10 by default, 3
with --quick, 0 to skip): 4 and then 16 processes put one key as fast as they
can, each through its own EtcdHandle; the figures are the puts acknowledged,
the writes given up (EtcdError), transactions per put, and, uncontended, the
time of a guarded put against an unguarded one (etcd's plain put, through the
same connection), interleaved.

The variants run interleaved (native, handle, module, native, ...) after a
warm-up round that checks each scan's row count; figures are medians over the
rounds, ratios the medians of the per-round ratios.  Most of a row's cost is
etcd's: its JSON gateway, and for descending scans its sort of the rest of the
range on every page (etcd 3.4 sorts before it applies the limit).
"""

import argparse
import binascii
import multiprocessing
import os
import statistics
import sys
import time

from urllib.parse import urlsplit

from etcd3gw.client import Etcd3Client

import lib_zad.kv_iter as kv
from lib_zad.handles.etcd import EtcdError, EtcdHandle

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

VALUE_BYTES = 100
TXN_OPS = 128  # etcd's default --max-txn-ops


def b64(data):
    return binascii.b2a_base64(data, newline=False).decode("ascii")


def native_scan(client, page_size, with_value, reverse):
    """Every row of the store through the client alone, as one snapshot."""
    a2b = binascii.a2b_base64
    url = client.get_url("/kv/range")
    payload = {"key": b64(b"\x00"), "range_end": b64(b"\x00"), "limit": page_size}
    if not with_value:
        payload["keys_only"] = True
    if reverse:
        payload.update(sort_order="DESCEND", sort_target="KEY")
    count = 0
    while True:
        reply = client.post(url, json=payload)
        payload["revision"] = reply["header"]["revision"]
        kvs = reply.get("kvs", ())
        if with_value:
            for row in [(a2b(item["key"]), a2b(item.get("value", ""))) for item in kvs]:
                count += 1
        else:
            for row in [a2b(item["key"]) for item in kvs]:
                count += 1
        if not reply.get("more"):
            return count
        last = a2b(kvs[-1]["key"])
        if reverse:
            payload["range_end"] = b64(last)
        else:
            payload["key"] = b64(last + b"\x00")


def handle_scan(handle, page_size, with_value, reverse):
    count = 0
    for _ in handle.RangeIter(None, None, with_value, reverse):
        count += 1
    return count


def module_scan(handle, page_size, with_value, reverse):
    scan = kv.ldb_iterator(handle, include_value=with_value, reverse=reverse)
    count = 0
    while scan.has_next():
        scan.get_next()
        count += 1
    return count


VARIANTS = [("native", native_scan), ("handle", handle_scan), ("module", module_scan)]
CASES = [("ascending, values", True, False), ("ascending, keys only", False, False), ("descending, values", True, True)]


def fill(endpoints, keys, log):
    from concurrent.futures import ThreadPoolExecutor

    value = os.urandom(VALUE_BYTES // 2).hex().encode()
    writers = [EtcdHandle([endpoints[i % len(endpoints)]]) for i in range(8)]
    starts = range(0, keys, TXN_OPS)

    def write(n):
        lo = starts[n]
        writers[n % len(writers)].put_many(
            (b"evt:%012d" % i, value) for i in range(lo, min(lo + TXN_OPS, keys))
        )

    began = time.perf_counter()
    with ThreadPoolExecutor(len(writers)) as pool:
        list(pool.map(write, range(len(starts))))
    for w in writers:
        w.close()
    log("filled %d keys in %.1f s" % (keys, time.perf_counter() - began))


class CountingHandle(EtcdHandle):
    """An EtcdHandle that counts its transactions (a guarded write's tries)."""

    txns = 0

    def _call(self, path, payload, parse, **how):
        if path == "/kv/txn":
            self.txns += 1
        return super()._call(path, payload, parse, **how)


def unguarded_put(handle, key, value):
    """etcd's plain put, through the handle's own connections."""
    handle._transport.call("/kv/put", {"key": b64(key), "value": b64(value)}, lambda body, size: None, write=True)


def contender(args):
    endpoints, seconds, n = args
    handle = CountingHandle(endpoints)
    done = given_up = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            handle.put(b"hot", b"%d.%d" % (n, done))
            done += 1
        except EtcdError:
            given_up += 1
    handle.close()
    return done, given_up, handle.txns


def contention(endpoints, seconds, log):
    out = ["", "contention: processes putting one key for %g s each, every one through its own handle" % seconds,
           "%-10s %10s %10s %12s" % ("processes", "acked", "given up", "txns/put")]
    context = multiprocessing.get_context("fork")
    for procs in (4, 16):
        with context.Pool(procs) as pool:
            results = pool.map(contender, [(endpoints, seconds, n) for n in range(procs)])
        done = sum(r[0] for r in results)
        given_up = sum(r[1] for r in results)
        txns = sum(r[2] for r in results)
        out.append("%-10d %10d %10d %12.2f" % (procs, done, given_up, txns / max(done, 1)))
        log("contention with %d processes done" % procs)
    handle = EtcdHandle(endpoints)
    guarded, plain = [], []
    for _ in range(5):
        for kind, fn in (("guarded", handle.put), ("plain", lambda k, v: unguarded_put(handle, k, v))):
            t = time.perf_counter_ns()
            for i in range(200):
                fn(b"solo", b"%d" % i)
            (guarded if kind == "guarded" else plain).append((time.perf_counter_ns() - t) / 200)
    handle.close()
    ratio = statistics.median(g / p for g, p in zip(guarded, plain))
    out.append("uncontended: a guarded put %.0f us, an unguarded put %.0f us: %.2fx"
               % (statistics.median(guarded) / 1e3, statistics.median(plain) / 1e3, ratio))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 rounds over 20,000 keys (default: 5 over 100,000)")
    ap.add_argument("--rounds", type=int, help="timed rounds")
    ap.add_argument("--keys", type=int, help="keys to write into the cluster it starts")
    ap.add_argument("--page-size", type=int, default=1000, help="keys per range request (1,000)")
    ap.add_argument("--endpoints", help="comma-separated client URLs of a cluster to read instead")
    ap.add_argument("--contention", type=float, help="seconds of each contention run (10; 3 with --quick; 0: none)")
    args = ap.parse_args(argv)
    rounds = args.rounds or (3 if args.quick else 5)
    keys = args.keys or (20_000 if args.quick else 100_000)
    started = time.perf_counter()

    def log(msg):
        print("[%5.1fs] %s" % (time.perf_counter() - started, msg), file=sys.stderr, flush=True)

    cluster = None
    try:
        if args.endpoints:
            endpoints = args.endpoints.split(",")
        else:
            from etcd_cluster import start_cluster

            cluster = start_cluster()
            endpoints = cluster.endpoints
            log("cluster %s" % " ".join(endpoints))
            fill(endpoints, keys, log)
        handle = EtcdHandle(endpoints, page_size=args.page_size)
        first = urlsplit(handle.endpoints[0])
        client = Etcd3Client(host=first.hostname, port=first.port, protocol=first.scheme, api_path="/v3/")
        rows = handle_scan(handle, args.page_size, False, False)

        out = [
            "etcd: %d rows a scan, page size %d, %d rounds, CPython %s"
            % (rows, args.page_size, rounds, sys.version.split()[0]),
            "%-22s %12s %12s %12s %9s %9s" % ("case", "native", "handle", "module", "handle/n", "module/n"),
        ]
        for name, with_value, reverse in CASES:
            target = {"native": client, "handle": handle, "module": handle}
            for variant, fn in VARIANTS:  # warm-up, and the check
                got = fn(target[variant], args.page_size, with_value, reverse)
                if got != rows:
                    raise SystemExit("%s %s: %d rows, not %d" % (name, variant, got, rows))
            times = {v: [] for v, _ in VARIANTS}
            for _ in range(rounds):
                for variant, fn in VARIANTS:
                    t = time.perf_counter_ns()
                    fn(target[variant], args.page_size, with_value, reverse)
                    times[variant].append((time.perf_counter_ns() - t) / rows)
            per_row = {v: statistics.median(ts) for v, ts in times.items()}
            ratios = [
                statistics.median(a / b for a, b in zip(times[v], times["native"])) for v in ("handle", "module")
            ]
            out.append(
                "%-22s %9.2f us %9.2f us %9.2f us %9.3f %9.3f"
                % (name, per_row["native"] / 1e3, per_row["handle"] / 1e3, per_row["module"] / 1e3, *ratios)
            )
            log("%s done" % name)
        handle.close()
        seconds = args.contention if args.contention is not None else (3 if args.quick else 10)
        if cluster is not None and seconds > 0:
            out += contention(endpoints, seconds, log)
        print("\n".join(out), flush=True)
    finally:
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
