"""Reference-leak hunt over pytest tests, in the manner of CPython's ``regrtest -R``.

    python tests/refleak_runner.py [-R WARMUP:RUNS] [--show-deltas] [pytest args...]

Needs a debug build of CPython (``sys.gettotalrefcount``). Every selected test runs
WARMUP + RUNS times in a row, silently, with its function-scoped fixtures made anew
each time; after each run the caches that fill up by themselves are cleared, a
garbage collection is done, and ``sys.gettotalrefcount()`` and
``sys.getallocatedblocks()`` are read. A test leaks when every one of the last RUNS
runs left references (or memory blocks) behind: a constant growth, not the noise of
a cache filling up once. The test then runs once more as usual and is reported as
failed with its deltas. A test that fails or skips in a repetition is reported as
that run went.

Hypothesis runs derandomized, without its example database and with fewer examples
(``--max-examples``), so that every repetition tries the same inputs.
"""
import argparse
import gc
import sys

import pytest
from _pytest.runner import runtestprotocol


def clear_caches():
    """Empties the interpreter's self-filling caches, as regrtest does between runs."""
    import linecache
    import re

    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()  # the former from 3.13
    re.purge()
    linecache.clearcache()
    typing = sys.modules.get("typing")
    for cleanup in getattr(typing, "_cleanups", ()):
        cleanup()
    # ABC caches grow whenever isinstance() meets a new class.
    import collections.abc

    for name in collections.abc.__all__:
        base = getattr(collections.abc, name)
        for cls in [base] + base.__subclasses__():
            clear = getattr(cls, "_abc_caches_clear", None)
            if clear is not None:
                clear()
    # Hypothesis keeps a ConjectureData per Random in a WeakKeyDictionary whose values
    # hold their keys, so nothing ever leaves it; it is only a cache.
    data = sys.modules.get("hypothesis.internal.conjecture.data")
    getattr(data, "_DRAW_CHOICE_DATA", {}).clear()
    gc.collect()


class RefleakPlugin:
    def __init__(self, warmup, runs, check_blocks=True, show_deltas=False):
        self.warmup = warmup
        self.runs = runs
        self.check_blocks = check_blocks
        self.show_deltas = show_deltas
        self.verdicts = {}  # nodeid -> text of the failure given to its reported run
        self.measured = []  # (nodeid, refcount deltas, block deltas)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        verdict = self._repeat(item)
        if verdict is not None:
            self.verdicts[item.nodeid] = verdict
        runtestprotocol(item, nextitem=nextitem, log=True)
        self.verdicts.pop(item.nodeid, None)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def _repeat(self, item):
        """Runs the item silently WARMUP + RUNS times; returns a failure text or None."""
        total = self.warmup + self.runs
        clear_caches()
        # What lives now is out of the collector's sight until the item is done, so
        # that the collections between runs look at the runs' own objects only.
        gc.freeze()
        try:
            return self._measure(item, total)
        finally:
            gc.unfreeze()

    def _measure(self, item, total):
        rc_deltas = [0] * total  # filled in place: a growing list would count as a leak
        block_deltas = [0] * total
        rc_before = sys.gettotalrefcount()
        blocks_before = sys.getallocatedblocks()
        for i in range(total):
            # Tearing down to the parent ends the function-scoped fixtures only.
            reports = runtestprotocol(item, nextitem=item.parent, log=False)
            bad = next((r for r in reports if not r.passed), None)
            if bad is not None:
                if bad.failed:
                    return "failed in silent repetition %d of %d (%s):\n%s" % (
                        i + 1, total, bad.when, bad.longreprtext)
                return None  # skipped or xfailed: nothing to measure
            del reports, bad
            item._report_sections = []  # captured output is kept per run
            clear_caches()
            rc_after = sys.gettotalrefcount()
            blocks_after = sys.getallocatedblocks()
            rc_deltas[i] = rc_after - rc_before
            block_deltas[i] = blocks_after - blocks_before
            rc_before, blocks_before = rc_after, blocks_after
        rc_tail, block_tail = rc_deltas[self.warmup:], block_deltas[self.warmup:]
        self.measured.append((item.nodeid, rc_tail, block_tail))
        leaks = []
        if all(d >= 1 for d in rc_tail):
            leaks.append("leaked %s references, sum=%d" % (rc_tail, sum(rc_tail)))
        if self.check_blocks and all(d >= 1 for d in block_tail):
            leaks.append("leaked %s memory blocks, sum=%d" % (block_tail, sum(block_tail)))
        return "; ".join(leaks) or None

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_makereport(self, item, call):
        report = yield
        verdict = self.verdicts.get(item.nodeid)
        if verdict is not None and report.when == "call" and report.passed:
            report.outcome = "failed"
            report.longrepr = "refleak check (-R %d:%d): %s" % (self.warmup, self.runs, verdict)
        return report

    def pytest_collection_finish(self, session):
        try:
            from hypothesis import HealthCheck, settings
        except ImportError:
            return
        current = settings.default
        settings.register_profile(
            "kv_iter_refleaks",
            settings(
                current,
                derandomize=True,
                database=None,
                deadline=None,
                max_examples=min(current.max_examples, self.max_examples),
                suppress_health_check=list(current.suppress_health_check) + [HealthCheck.too_slow],
            ),
        )
        settings.load_profile("kv_iter_refleaks")

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("refleak check -R %d:%d" % (self.warmup, self.runs))
        leaking = 0
        for nodeid, rc, blocks in self.measured:
            leak = all(d >= 1 for d in rc) or (self.check_blocks and all(d >= 1 for d in blocks))
            leaking += leak
            if leak or self.show_deltas:
                tr.write_line("%s %s refs %s blocks %s" % ("LEAK" if leak else "ok  ", nodeid, rc, blocks))
        tr.write_line("%d tests measured, %d leaking" % (len(self.measured), leaking))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        usage="%(prog)s [-R WARMUP:RUNS] [--no-blocks] [--show-deltas] [pytest args...]",
        allow_abbrev=False,
    )
    parser.add_argument("-R", dest="huntrleaks", default="3:3", metavar="WARMUP:RUNS")
    parser.add_argument("--no-blocks", action="store_true", help="judge by references only")
    parser.add_argument("--show-deltas", action="store_true", help="print the deltas of every test")
    parser.add_argument("--max-examples", type=int, default=20, help="cap on Hypothesis examples")
    options, pytest_args = parser.parse_known_args(argv)
    try:
        warmup, runs = (int(part) for part in options.huntrleaks.split(":"))
    except ValueError:
        parser.error("-R takes WARMUP:RUNS, e.g. 3:3")
    if warmup < 1 or runs < 1:
        parser.error("-R needs at least one warm-up run and one measured run")
    return options, warmup, runs, pytest_args


def main(argv):
    options, warmup, runs, pytest_args = parse_args(argv)
    if not hasattr(sys, "gettotalrefcount"):
        print("refleak_runner: %s is not a debug build (no sys.gettotalrefcount)" % sys.executable,
              file=sys.stderr)
        return 2
    plugin = RefleakPlugin(warmup, runs, check_blocks=not options.no_blocks, show_deltas=options.show_deltas)
    plugin.max_examples = options.max_examples
    return pytest.main(["-p", "no:cacheprovider"] + pytest_args, plugins=[plugin])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
