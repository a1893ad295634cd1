"""``python3 noxfile.py``: nox from its pinned venv, the sessions side by side, one table.

Several sessions named (or none: the default ones) run as one nox process each, at most one per
core at a time, the longest first; each one's output goes to its log and is printed whole when it
ends, so that logs never interleave.  Any other nox command line (``-l``, ``-k``, one session) runs
as nox runs it.  The table of every suite and the total come last.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from .paths import CALLER_DIR_VARIABLE, REPO, RESULTS_VARIABLE, RUN_VARIABLE, RUNNING_VARIABLE, TOOLS, cores
from .parallel import TIMED_OUT, side_by_side
from .tally import table

SESSION_FLAGS = ("-s", "--session", "--sessions", "-e")
# A session still running after this long has hung: it is stopped and fails, with its log, so
# that a run always ends with its table (KV_ITER_SESSION_LIMIT, in seconds, moves it).
SESSION_LIMIT = float(os.environ.get("KV_ITER_SESSION_LIMIT") or 45 * 60)
LOGS = REPO / ".venv" / "logs"


def nox_venv():
    """nox, pinned by constraints/tools.txt, in .venv/pkg-tools (made anew when the pins change)."""
    venv = REPO / ".venv" / "pkg-tools"
    stamp = venv / "constraints-tools.txt"
    if not (stamp.is_file() and stamp.read_bytes() == TOOLS.read_bytes()):
        subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
        pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "-c", str(TOOLS), "nox"]
        subprocess.run(pip, check=True, env=dict(os.environ, PIP_CONSTRAINT=str(TOOLS)))
        stamp.write_bytes(TOOLS.read_bytes())
    return venv / "bin" / "nox"


def sessions_named(argv):
    """(session names or None for the default ones, arguments after --) when argv only names
    sessions; None for any other command line."""
    head, posargs = (argv[:argv.index("--")], argv[argv.index("--"):]) if "--" in argv else (argv, [])
    if not head:
        return None, posargs
    if head[0] not in SESSION_FLAGS or len(head) < 2 or any(a.startswith("-") for a in head[1:]):
        return None
    return head[1:], posargs


def selected(nox, noxfile, names, env):
    """The full names of the sessions nox would run, the longest first."""
    cmd = [str(nox), "-f", noxfile, "-l", "--json"] + (["-s", *names] if names else [])
    listed = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if listed.returncode:
        return None
    entries = json.loads(listed.stdout)
    # The sessions tagged "long" first, so that the shorter ones fill the cores around them.
    return [e["session"] for e in entries if "long" in e.get("tags", ())] + \
        [e["session"] for e in entries if "long" not in e.get("tags", ())]


def run_sessions(nox, noxfile, sessions, posargs, env, tmp):
    """Runs each session as its own nox process, at most one per core at a time; returns
    (exit code, nox's report entries in the sessions' order)."""
    width = min(len(sessions), cores())
    # Each session's parallel steps (pytest's workers, the refleak hunt's files) take its share
    # of the cores when they start: the cores over the sessions running then (paths.session_jobs),
    # so that the last ones get the cores the others leave, and the machine is never
    # oversubscribed, which the tests that wait on timeouts would feel.
    running = Path(tmp) / "running"
    running.write_text(str(width))
    env = dict(env, **{RUNNING_VARIABLE: str(running)})
    LOGS.mkdir(parents=True, exist_ok=True)
    print("nox > %d sessions, %d at a time (logs in %s): %s" % (len(sessions), width, LOGS, " ".join(sessions)),
          flush=True)
    done, start = {}, time.time()

    def ended(name, rc, seconds, still):
        # Those still running and those still to start (as soon as this one's place is free).
        after = running.with_name("running.new")
        after.write_text(str(max(1, min(width, len(sessions) - len(done) - 1))))
        os.replace(after, running)
        sys.stdout.buffer.write((LOGS / (name + ".log")).read_bytes())
        verdict = "passed" if rc == 0 else "FAILED (exit %d%s)" % (rc, ", stopped: it ran too long" if rc == TIMED_OUT
                                                                     else "")
        print("nox > === %s %s in %d s (%d s since the start; still running: %s)"
              % (name, verdict, seconds, time.time() - start,
                 " ".join(still) or "none"), flush=True)
        done[name] = rc

    commands = [(name, [str(nox), "-f", noxfile, "--report", str(Path(tmp) / (name + ".json")), "-s", name,
                        *posargs], LOGS / (name + ".log"), None) for name in sessions]
    side_by_side(commands, width, ended, limit=SESSION_LIMIT, env=env)
    rc = next((done[name] for name in sessions if done.get(name)), 0)
    entries = []
    for name in sessions:
        path = Path(tmp) / (name + ".json")
        report = json.loads(path.read_text()) if path.exists() else {}
        found = report.get("sessions") or [{"name": name, "signatures": [name], "result": "failed",
                                            "reason": "nox wrote no report (exit %s)" % done.get(name)}]
        entries += found
    print("nox > all sessions ended in %d s" % (time.time() - start), flush=True)
    return rc, entries


def main(noxfile):
    nox = nox_venv()
    argv = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="kv-iter-nox.") as tmp:
        results = Path(tmp) / "results.jsonl"
        env = dict(os.environ, **{RESULTS_VARIABLE: str(results), CALLER_DIR_VARIABLE: os.getcwd(),
                                  RUN_VARIABLE: uuid.uuid4().hex})
        plan = sessions_named(argv)
        sessions = selected(nox, noxfile, plan[0], env) if plan is not None else None
        if sessions and len(sessions) > 1:
            rc, entries = run_sessions(nox, noxfile, sessions, plan[1], env, tmp)
        else:
            report = Path(tmp) / "report.json"
            rc = subprocess.call([str(nox), "-f", noxfile, "--report", str(report)] + argv, env=env)
            entries = json.loads(report.read_text()).get("sessions", []) if report.exists() else []
        records = [json.loads(line) for line in results.read_text().splitlines()] if results.exists() else []
        failed = table(records, entries)
    sys.exit(rc or int(failed))
