"""Steps that fail by name, the row each suite adds to the closing table, and the table."""
import json
import os
import re
import xml.etree.ElementTree as ET
from contextlib import contextmanager

from .paths import RESULTS_VARIABLE


class Failed(Exception):
    """A step that failed, named by what it was doing."""


def step(session, what, *args, **kwargs):
    from nox.command import CommandFailed  # importable once a session runs

    try:
        return session.run(*args, **kwargs)
    except CommandFailed:
        raise Failed(what + " failed") from None


class Tally:
    """One row of the table: a suite's counts and whatever went wrong besides failed tests."""

    def __init__(self):
        self.classic = "-"
        self.passed = self.failed = self.skipped = 0
        self.problems = []

    def add_junit(self, path, what):
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            self.problems.append("%s wrote no report (it crashed or was stopped)" % what)
            return
        for suite in [root] if root.tag == "testsuite" else root.iter("testsuite"):
            n, skipped = int(suite.get("tests", 0)), int(suite.get("skipped", 0))
            failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
            self.passed += n - failed - skipped
            self.failed += failed
            self.skipped += skipped

    def add_summary(self, output, what):
        """The counts of pytest's closing line, for runs that keep no report (see run_pytest)."""
        lines = re.findall(r"^=*\s*((?:\d+ \w+(?:, )?)+) in [\d.]+s", output, re.M)
        if not lines:
            self.problems.append("%s printed no summary (it crashed or was stopped)" % what)
            return
        for n, kind in re.findall(r"(\d+) (\w+)", lines[-1]):
            if kind in ("passed", "xpassed"):
                self.passed += int(n)
            elif kind in ("failed", "error", "errors"):
                self.failed += int(n)
            elif kind in ("skipped", "xfailed"):
                self.skipped += int(n)

    def counts(self):
        return "%d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped)


@contextmanager
def tallied(session, row, fail=True):
    """Records the suite's row for the table when the block ends, and (unless fail is false;
    then see the tally's ok) fails the session when a test or any step failed."""
    t = Tally()
    try:
        yield t
    except Failed as exc:
        t.problems.append(str(exc))
    t.ok = ok = not (t.problems or t.failed)
    path = os.environ.get(RESULTS_VARIABLE)
    if path:
        detail = "; ".join(t.problems + [t.counts()])
        with open(path, "a") as f:
            f.write(json.dumps({"session": session.name, "row": row, "result": "passed" if ok else "failed",
                                "classic": t.classic, "detail": detail, "passed": t.passed,
                                # a failure that is not a test's (a build, a crash) counts once
                                "failed": t.failed or (0 if ok else 1), "skipped": t.skipped}) + "\n")
    if fail and not ok:
        session.error("; ".join(t.problems) or "%d tests failed" % t.failed)


def table(records, sessions):
    """The table of suites and the total, from the rows the sessions recorded and nox's report
    entries of the sessions run (in their order); returns whether anything failed."""
    rows, recorded = [], set()
    for entry in sessions:
        name = (entry["signatures"] or [entry["name"]])[0]
        rows += [r for r in records if r["session"] == name]
        recorded.add(name)
        # A session that stopped before it could record (no interpreter, no venv) counts once.
        if not any(r["session"] == name for r in records) and entry["result"] not in ("success", "skipped"):
            rows.append({"row": name, "result": "failed", "classic": "-", "passed": 0, "failed": 1,
                         "skipped": 0, "detail": entry.get("reason") or "the session failed; its log is above"})
    rows += [r for r in records if r["session"] not in recorded]
    if not rows:
        return False
    width = max(len(r["row"]) for r in rows + [{"row": "suite"}])  # one column, as wide as its longest name
    print("\n%-*s %-8s %-8s %s" % (width, "suite", "result", "classic", "details"))
    for r in rows:
        print("%-*s %-8s %-8s %s" % (width, r["row"], r["result"], r["classic"], r["detail"]))
    failed = any(r["result"] != "passed" for r in rows)
    if failed:
        print("FAILED: see the table above")
    total = {k: sum(r[k] for r in rows) for k in ("passed", "failed", "skipped")}
    print("total: %(passed)d passed, %(failed)d failed, %(skipped)d skipped" % total)
    return failed
