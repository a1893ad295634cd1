"""Every job of the project, as nox sessions.

    python3 noxfile.py                        # the test command (the default sessions), then the table
    python3 noxfile.py -s example -- [DIR]    # the main job: walk a real LevelDB store
    python3 noxfile.py -s tests-3.12 cpp -- tests/test_scans.py -k prefix
    python3 noxfile.py -l                     # every session, the default ones starred

Default sessions: tests-3.8 ... tests-3.13 (the suite and the stub check on each pyenv
CPython), cpp (the C++ unit tests), debug_refleaks (Debian's debug interpreter, with the
reference-leak hunt), sanitizers (ASan and UBSan).  On request: valgrind, fuzz-3.X (the large
differential run), atheris, bench-3.X, example, docs, wheels, wheels-aarch64, constraints-3.X.
Arguments after ``--`` go to pytest (to the program for example and bench; the interpreters for
wheels); test paths may be relative to the current directory or to the checkout.

Run as a script, this file first puts nox (pinned in constraints/tools.txt) into
.venv/pkg-tools, runs it, and then prints one table of every suite the run tested and, as the
last line, the total ("total: N passed, N failed, N skipped").  ``nox -s NAME`` works too, without
the table.  Debian packages, which nox cannot install, come from scripts/bootstrap-debian.sh.
Test dependencies are pinned by constraints/py<major.minor>.txt, the tools by tools.txt.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile
from contextlib import contextmanager
from pathlib import Path

REPO = Path(__file__).resolve().parent
TOOLS = REPO / "constraints" / "tools.txt"
RESULTS_VARIABLE = "KV_ITER_NOX_RESULTS"  # where sessions record their tallies for the table
CALLER_DIR_VARIABLE = "KV_ITER_CALLER_DIR"  # the directory relative test paths start from


# ---------------------------------------------------------------- run as a script
def _table(records, report):
    """The table of suites and the total; returns whether anything failed."""
    rows, recorded = [], set()
    for entry in report.get("sessions", []):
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


def _main() -> None:
    venv = REPO / ".venv" / "pkg-tools"
    stamp = venv / "constraints-tools.txt"
    if not (stamp.is_file() and stamp.read_bytes() == TOOLS.read_bytes()):
        subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
        pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "-c", str(TOOLS), "nox"]
        subprocess.run(pip, check=True, env=dict(os.environ, PIP_CONSTRAINT=str(TOOLS)))
        shutil.copyfile(TOOLS, stamp)
    with tempfile.TemporaryDirectory(prefix="kv-iter-nox.") as tmp:
        results, report = Path(tmp) / "results.jsonl", Path(tmp) / "report.json"
        env = dict(os.environ, **{RESULTS_VARIABLE: str(results), CALLER_DIR_VARIABLE: os.getcwd()})
        cmd = [str(venv / "bin" / "nox"), "-f", str(Path(__file__).resolve()), "--report", str(report)]
        rc = subprocess.call(cmd + sys.argv[1:], env=env)
        records = [json.loads(line) for line in results.read_text().splitlines()] if results.exists() else []
        failed = _table(records, json.loads(report.read_text()) if report.exists() else {})
    sys.exit(rc or int(failed))


if __name__ == "__main__":
    _main()

import nox  # noqa: E402  (after the bootstrap, which makes it importable)
from nox.command import CommandFailed  # noqa: E402

PYTHONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
BENCH_PYTHONS = ["3.8", "3.11", "3.12", "3.13"]
WHEELHOUSE = REPO / "wheelhouse"
ENVDIR = REPO / ".venv" / "nox"
BOOTSTRAP = REPO / "scripts" / "bootstrap-debian.sh"

nox.options.envdir = str(ENVDIR)
nox.options.sessions = ["tests", "tests-3.14", "tests-3.15", "public_state", "cpp", "debug_refleaks", "debug_refleaks-3.14",
                        "sanitizers"]
nox.options.default_venv_backend = "venv"  # the interpreter's own venv and pip, as users have
nox.options.reuse_venv = "yes"
nox.options.error_on_missing_interpreters = True  # a missing interpreter fails, by name
nox.options.download_python = "never"


def find_python(version):
    """pyenv's build of this minor release (the newest patch release there), or None."""
    mm = ".".join(version.split(".")[:2])
    root = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv")
    for cand in sorted((root / "versions").glob(mm + ".*/bin/python" + mm), reverse=True):
        if os.access(cand, os.X_OK) and subprocess.run([cand, "-c", "import venv"]).returncode == 0:
            return str(cand)
    return None


def _expose_pyenv():
    """Puts pyenv's interpreters on PATH as pythonX.Y, for nox to find; nothing else of theirs."""
    links = REPO / ".venv" / "nox-pythons"
    links.mkdir(parents=True, exist_ok=True)
    for mm in PYTHONS:
        py, link = find_python(mm), links / ("python" + mm)
        if link.is_symlink() or link.exists():
            link.unlink()
        if py:
            link.symlink_to(py)
    os.environ["PATH"] = str(links) + os.pathsep + os.environ.get("PATH", "")


_expose_pyenv()


# ---------------------------------------------------------------- shared steps
class Failed(Exception):
    """A step that failed, named by what it was doing."""


def step(session, what, *args, **kwargs):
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


def debian(session, *packages):
    step(session, "installing Debian packages", "bash", str(BOOTSTRAP), *packages, external=True)


def minor(session):
    return session.python if isinstance(session.python, str) else "%d.%d" % sys.version_info[:2]


def pin(session, mm=None):
    """Test dependencies pinned for this interpreter, in pip's build environments too; returns
    the constraints file."""
    cons = REPO / "constraints" / ("py%s.txt" % (mm or minor(session)))
    if not cons.is_file():
        raise Failed("no %s (the constraints session writes it)" % cons.relative_to(REPO))
    session.env.update(PIP_CONSTRAINT=str(cons), PIP_BUILD_CONSTRAINT=str(cons), PIP_DISABLE_PIP_VERSION_CHECK="1")
    return cons


def pip_install(session, what, cons, *requirements, python="python"):
    """pip install of requirements pinned by cons, into the venv of python."""
    step(session, "installing " + what, python, "-m", "pip", "install", "-q", "-c", str(cons), *requirements,
         external=True)


def install_project(session, *cmake, python="python", extra=()):
    """This checkout, built and installed (again: the version stays while the C++ changes)."""
    settings = ["--config-settings=cmake.%s" % s for s in cmake]
    step(session, "building and installing the module", python, "-m", "pip", "install", "-q",
         "--force-reinstall", "--no-deps", *settings, *extra, str(REPO), external=True)


def installed_module(session, python="python", env=None):
    """The installed extension's path, imported from outside the checkout."""
    with tempfile.TemporaryDirectory(prefix="kv-iter-import.") as tmp:
        found = subprocess.run([resolve(session, python), "-c",
                                "import lib_zad.kv_iter as m; print(m.__file__)"], cwd=tmp, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=run_env(session, env))
    where = found.stdout.strip().splitlines()[-1:] or [""]
    if not where[0].endswith(".so") or where[0].startswith(str(REPO / "lib_zad")):
        raise Failed("lib_zad.kv_iter did not import from the installed package: %r" % where[0])
    return where[0]


def pytest_args(session, default=("tests",)):
    """The session's arguments, test paths made absolute (pytest runs outside the checkout);
    the default paths when none is named.  Returns (arguments, whether a path was named)."""
    caller = Path(os.environ.get(CALLER_DIR_VARIABLE) or os.getcwd())
    out, named = [], False
    for arg in session.posargs:
        path, _, rest = arg.partition("::")
        for base in (caller, REPO):
            if not arg.startswith("-") and (base / path).exists():
                arg, named = str((base / path).resolve()) + ("::" + rest if rest else ""), True
                break
        out.append(arg)
    return out + ([] if named else [str(REPO / p) for p in default]), named


def resolve(session, python):
    """The interpreter's path as a command outside session.run finds it (the venv's first)."""
    return shutil.which(python, path=run_env(session)["PATH"]) or python


def run_env(session, env=None):
    """The environment of a command run outside session.run: the session's, its venv first on PATH."""
    out = dict(os.environ, **session.env, **(env or {}))
    out = {k: v for k, v in out.items() if v is not None}  # None: nox's way of unsetting
    if getattr(session, "bin_paths", None):
        out["PATH"] = os.pathsep.join(session.bin_paths + [out.get("PATH", "")])
    return out


def run_pytest(session, tally, what, args, python="python", env=None, module=("-m", "pytest"), junit=True):
    """pytest from an empty directory, its counts from a JUnit report (or, with junit false,
    its closing line); returns its output, which is shown as it comes."""
    with tempfile.TemporaryDirectory(prefix="kv-iter-pytest.") as tmp:
        report = Path(tmp) / "junit.xml"
        cmd = [resolve(session, python), *module, "-p", "no:cacheprovider",
               *(["--junitxml", str(report)] if junit else []), *args]
        session.log("%s: %s" % (what, " ".join(cmd)))
        proc = subprocess.Popen(cmd, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=run_env(session, env))
        chunks = []
        for chunk in iter(lambda: proc.stdout.read1(65536), b""):
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
            chunks.append(chunk)
        rc = proc.wait()
        output = b"".join(chunks).decode(errors="replace")
        if rc not in (0, 1):  # 1: tests failed, which the report counts
            tally.problems.append("%s exit %d" % (what, rc))
        if junit:
            tally.add_junit(report, what)
        else:
            tally.add_summary(output, what)
    return output


def stubtest(session, python="python"):
    with tempfile.TemporaryDirectory(prefix="kv-iter-stubtest.") as tmp, session.chdir(tmp):
        step(session, "stubtest (the stub against the module)", python, "-m", "mypy.stubtest",
             "lib_zad.kv_iter", env={"MYPY_CACHE_DIR": str(Path(tmp) / ".mypy_cache")}, external=True)


def make_venv(session, path, py, python=None):
    """A venv of our own at path from interpreter py (kept when it already runs py); returns its
    python (given as python where that is not path/bin/python as a command here: a root's)."""
    vpy = python or Path(path) / "bin" / "python"
    want = subprocess.run([py, "-c", "import sys; print(sys.version, sys.abiflags)"], capture_output=True, text=True)
    have = subprocess.run([str(vpy), "-c", "import sys; print(sys.version, sys.abiflags)"],
                          capture_output=True, text=True) if os.path.exists(vpy) else None
    if have is None or have.stdout != want.stdout:
        step(session, "making the venv", py, "-m", "venv", "--clear", str(path), external=True)
    return str(vpy)


def classic_leveldb(session, cons):
    """The classic binding, the tests' reference, where it builds (not on 3.12 on); a failed
    build is remembered in the venv so that reruns do not spend a minute on it again."""
    venv = Path(session.virtualenv.location)
    marker, log = venv / ".classic-leveldb-failed", venv / "classic-leveldb-build.log"
    stamp = cons.read_bytes()
    vpy = str(venv / "bin" / "python")
    if subprocess.run([vpy, "-c", "import leveldb"], stderr=subprocess.DEVNULL).returncode == 0:
        return "yes"
    if marker.is_file() and marker.read_bytes() == stamp:
        session.log("the classic leveldb does not build here (earlier attempt: %s); its tests skip" % log)
        return "no"
    with open(log, "w") as out:
        rc = subprocess.call([vpy, "-m", "pip", "install", "-q", "-c", str(cons), "--no-binary", "leveldb",
                              "-r", str(REPO / "requirements" / "classic.txt")],
                             stdout=out, stderr=subprocess.STDOUT, env=run_env(session))
    if rc == 0:
        marker.unlink(missing_ok=True)
        return "yes"
    marker.write_bytes(stamp)
    session.log("the classic leveldb does not build here (%s); its tests skip" % log)
    return "no"


def test_venv(session, tally, *cmake):
    """The suite's venv: Debian packages, pinned dependencies, the classic binding, the module
    (warnings are errors)."""
    # libgtest-dev for the C++ tests; libleveldb-dev: plyvel has no wheel for 3.13, so pip
    # builds it against the system LevelDB; etcd-server: the etcd handle's cluster tests.
    debian(session, "g++", "make", "libgtest-dev", "libleveldb-dev", "etcd-server", "openssl")
    cons = pin(session)
    pip_install(session, "the test dependencies", cons, "-r", str(REPO / "requirements" / "test.txt"),
                "-r", str(REPO / "requirements" / "build.txt"))
    tally.classic = classic_leveldb(session, cons)
    install_project(session, "define.KV_ITER_WERROR=ON", *cmake)
    return installed_module(session)


# ---------------------------------------------------------------- the default sessions
@nox.session(python=PYTHONS)
def tests(session):
    """The suite and the stub check on one CPython.

    The package is installed into the venv and pytest runs from outside the checkout."""
    with tallied(session, session.python) as t:
        session.log("lib_zad.kv_iter from %s" % test_venv(session, t))
        run_pytest(session, t, "pytest", pytest_args(session)[0])
        stubtest(session)


@nox.session(name="public_state", python=PYTHONS[-1])
def public_state(session):
    """The suite on the newest pyenv CPython, the state read through the host's public lookups.

    The module is built with KV_ITER_PUBLIC_STATE_ONLY, as it reads its state on a CPython whose
    dict layout it does not mirror."""
    with tallied(session, "public-" + session.python) as t:
        session.log("lib_zad.kv_iter from %s" % test_venv(session, t, "define.KV_ITER_PUBLIC_STATE_ONLY=ON"))
        run_pytest(session, t, "pytest", pytest_args(session)[0], env={"KV_ITER_PUBLIC_STATE_ONLY": "1"})


@nox.session(python=PYTHONS[0])
def cpp(session):
    """The C++ unit tests (GoogleTest through CTest), with the pinned cmake and ninja."""
    with tallied(session, "C++") as t:
        debian(session, "g++", "make", "libgtest-dev")
        cons = pin(session)
        pip_install(session, "the build tools", cons, "-r", str(REPO / "requirements" / "build.txt"))
        build = REPO / "build" / "cpp"
        step(session, "configuring", "cmake", "-S", str(REPO), "-B", str(build), "-DKV_ITER_BUILD_TESTS=ON",
             "-DPython_EXECUTABLE=" + str(Path(session.bin) / "python"))
        step(session, "building", "cmake", "--build", str(build), "-j", str(len(os.sched_getaffinity(0))))
        junit = build / "ctest-junit.xml"
        junit.unlink(missing_ok=True)
        try:
            session.run("ctest", "--test-dir", str(build), "--output-on-failure", "--output-junit", str(junit))
        except CommandFailed:
            pass  # the report counts the failures
        t.add_junit(junit, "ctest")


# Left out of the refleak hunt: test_import runs everything in child interpreters, where a
# parent's totals see nothing; test_handles, test_etcd and test_typing test no C++ of ours (the
# store clients' own extensions count references their own way); test_leaks measures growth its
# own way; test_differential draws new examples and fills Hypothesis's caches on every run;
# test_leveldb_end_to_end runs plyvel's and leveldb's C++, built from source against headers
# without Py_REF_DEBUG, whose increments and decrements the totals miss.
NOT_HUNTED = {"test_import", "test_handles", "test_etcd", "test_typing", "test_leaks", "test_differential",
              "test_leveldb_end_to_end"}
# What the instrumented runs import; mypy and the classic binding are not needed there.
INSTRUMENTED_DEPS = ["pytest", "hypothesis", "plyvel", "psutil"]
# Timings mean nothing under instrumentation: no Hypothesis deadlines, no too_slow check.
INSTRUMENTED_PYTEST = ["-p", "pytest_instrumented"]
INSTRUMENTED_ENV = {"PYTHONPATH": str(REPO / "scripts")}
# Under a sanitizer or valgrind the tests that measure memory from RSS skip themselves.
SANITIZED_ENV = dict(INSTRUMENTED_ENV, KV_ITER_SANITIZED="1")


def instrumented_deps(session, python="python", mm=None):
    cons = pin(session, mm)
    pip_install(session, "the test dependencies", cons, *INSTRUMENTED_DEPS, python=python)


@nox.session(python=False)
def debug_refleaks(session):
    """The suite under Debian's debug interpreter, then the reference-leak hunt.

    python3-dbg checks reference counts as it
    goes, freed memory poisoned, the module's own asserts live), then a reference-leak hunt in the
    manner of regrtest -R 3:3 (tests/refleak_runner.py).  Test paths among the arguments replace
    the hunt's default selection; KV_ITER_REFLEAK_R sets its runs, KV_ITER_DEBUG_PYTHON the
    interpreter."""
    with tallied(session, "debug-refleaks") as t:
        # python3-dev and python3-venv: the release headers and ensurepip, which the debug
        # interpreter's venv and build use alongside libpython3.X-dbg's headers.
        debian(session, "python3-dbg", "python3-dev", "python3-venv", "g++", "libleveldb-dev")
        py = os.path.realpath(os.environ.get("KV_ITER_DEBUG_PYTHON") or shutil.which("python3-dbg") or "")
        refleak_hunt(session, t, py, lambda mm: make_venv(session, ENVDIR / ("debug-py" + mm), py))


def refleak_hunt(session, t, py, venv, outside=Path):
    """The suite under the debug interpreter py, then the reference-leak hunt (see debug_refleaks);
    venv(major.minor) makes the venv and returns its python, outside(path) is where a path the
    interpreter names is here."""
    info = subprocess.run([py, "-c", "import sys; sys.gettotalrefcount; print('%d.%d' % sys.version_info[:2],"
                           " sys.version.replace(chr(10), ' '))"], capture_output=True, text=True)
    if info.returncode:
        raise Failed("%r is no debug build of CPython" % py)
    mm, version = info.stdout.split(" ", 1)
    session.log("debug interpreter %s: CPython %s" % (py, version.strip()))
    vpy = venv(mm)
    quiet = {"PYTHONWARNINGS": "ignore"}  # pip under a debug build reports its own unclosed files
    session.env.update(quiet)
    instrumented_deps(session, vpy, mm)
    # The build sees the debug interpreter and compiles for it; nm makes sure.
    install_project(session, "define.KV_ITER_WERROR=ON", "build-type=Debug", python=vpy)
    so = installed_module(session, vpy)
    del session.env["PYTHONWARNINGS"]
    symbols = subprocess.run(["nm", "-D", str(outside(so))], capture_output=True, text=True).stdout
    if not re.search(r"_Py_RefTotal|_Py_IncRefTotal|_Py_NegativeRefcount", symbols):
        raise Failed("%s was compiled without Py_REF_DEBUG" % so)
    args, named = pytest_args(session)
    env = INSTRUMENTED_ENV
    run_pytest(session, t, "pytest under the debug interpreter", INSTRUMENTED_PYTEST + args, vpy, env)
    if not named:
        hunted = sorted(str(p) for p in (REPO / "tests").glob("test_*.py") if p.stem not in NOT_HUNTED)
        args = [a for a in args if a.startswith("-")] + hunted
    runs = os.environ.get("KV_ITER_REFLEAK_R", "3:3")
    # No JUnit report here: it keeps what Hypothesis attaches to each test's report, which
    # the hunt would count as a leak of the test's.
    run_pytest(session, t, "the refleak hunt", ["-q"] + args, vpy, env,
               module=(str(REPO / "tests" / "refleak_runner.py"), "-R", runs), junit=False)


def asan_runtime():
    return subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()


SANITIZER_OPTIONS = {
    # allocator_may_return_null: a huge request is MemoryError, as without ASan.
    "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:"
                    "detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:abort_on_error=1:report_error_type=1",
}
SANITIZER_LINE = re.compile(r"(^|: )runtime error: |ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|"
                            r"Fatal Python error", re.M)


@nox.session(python=PYTHONS[0])
def sanitizers(session):
    """The suite against the module built with ASan and UBSan.

    Also -Werror.  The interpreter is not instrumented: ASan's runtime is preloaded and
    PYTHONMALLOC=malloc gives Python objects its redzones and quarantine; leak detection is off,
    since CPython never frees much at exit.  Any sanitizer report fails it.  KV_ITER_BUILD_TYPE
    sets the CMake build type."""
    with tallied(session, "sanitizers") as t:
        debian(session, "g++", "libleveldb-dev")
        instrumented_deps(session)
        install_project(session, "define.KV_ITER_SANITIZE=address,undefined", "define.KV_ITER_WERROR=ON",
                        "build-type=" + os.environ.get("KV_ITER_BUILD_TYPE", "RelWithDebInfo"))
        runtime = asan_runtime()
        so = installed_module(session, env={"LD_PRELOAD": runtime, "ASAN_OPTIONS": "detect_leaks=0"})
        if "libasan" not in subprocess.run(["readelf", "-d", so], capture_output=True, text=True).stdout:
            raise Failed("%s is not linked against libasan" % so)
        with tempfile.TemporaryDirectory(prefix="kv-iter-asan.") as reports:
            env = dict(SANITIZED_ENV, PYTHONMALLOC="malloc", LD_PRELOAD=runtime, **SANITIZER_OPTIONS)
            env["ASAN_OPTIONS"] += ":log_path=%s/asan" % reports
            # GCC's UBSan runtime writes to fd 2 whatever log_path says: --capture=sys leaves that
            # descriptor to the output read here instead of a capture file an abort loses.
            args = INSTRUMENTED_PYTEST + ["--capture=sys"] + pytest_args(session)[0]
            output = run_pytest(session, t, "pytest under ASan and UBSan", args, env=env)
            found = sorted(Path(reports).iterdir())
            for report in found:
                sys.stderr.write(report.read_text(errors="replace"))
            lines = len(SANITIZER_LINE.findall(output))
            if found or lines:
                t.problems.append("%d ASan report files, %d sanitizer lines" % (len(found), lines))


# ---------------------------------------------------------------- on request
@nox.session(python=PYTHONS[0])
def valgrind(session):
    """The suite under valgrind memcheck.

    The module is built with debug information.  With no
    arguments, one valgrind per test file, run in parallel (KV_ITER_VALGRIND_JOBS, default one per
    core); with arguments, one valgrind over them.  Fails on a failed test or on an invalid read or
    write, use of uninitialised memory or a bad free whose stack reaches the module without passing
    through Python code (scripts/valgrind_report.py); definite leaks under the module are printed."""
    with tallied(session, "valgrind") as t:
        debian(session, "valgrind", "g++", "libleveldb-dev")
        instrumented_deps(session)
        install_project(session, "build-type=RelWithDebInfo")
        installed_module(session)
        out = Path(tempfile.mkdtemp(prefix="kv-iter-valgrind."))
        (out / "xml").mkdir()
        if session.posargs:
            runs = {"selected": pytest_args(session)[0]}
        else:
            # Not the module's C++: the store clients, etcd over HTTP, the type checkers.
            runs = {p.stem: [str(p)] for p in sorted((REPO / "tests").glob("test_*.py"))
                    if p.stem not in {"test_handles", "test_etcd", "test_typing"}}
        jobs = int(os.environ.get("KV_ITER_VALGRIND_JOBS") or len(os.sched_getaffinity(0)))
        env = run_env(session, dict(SANITIZED_ENV, PYTHONMALLOC="malloc"))
        session.log("%d valgrind runs, %d at a time; logs and memcheck XML in %s" % (len(runs), jobs, out))
        start, pending, running = time.time(), list(runs.items()), {}
        while pending or running:
            while pending and len(running) < jobs:
                name, args = pending.pop(0)
                cmd = ["valgrind", "--tool=memcheck", "--trace-children=yes", "--num-callers=50",
                       "--error-limit=no", "--track-origins=yes", "--leak-check=full",
                       "--show-leak-kinds=definite", "--suppressions=%s" % (REPO / "scripts" / "valgrind-kv-iter.supp"),
                       "--xml=yes", "--xml-file=%s/xml/%s.%%p.xml" % (out, name),
                       str(Path(session.bin) / "python"), "-m", "pytest", "-p", "no:cacheprovider", "-q",
                       *INSTRUMENTED_PYTEST, "--junitxml", str(out / (name + ".junit.xml")), *args]
                with open(out / (name + ".log"), "w") as log:  # the child keeps its own descriptor
                    running[name] = subprocess.Popen(cmd, cwd=out, env=env, stdout=log, stderr=subprocess.STDOUT)
            time.sleep(0.5)
            for name, proc in list(running.items()):
                if proc.poll() is not None:
                    del running[name]
                    tail = (out / (name + ".log")).read_text(errors="replace").splitlines()[-60:]
                    session.log("%-32s exit %d, %s" % (name, proc.returncode, tail[-1] if tail else ""))
                    if proc.returncode not in (0, 1):
                        t.problems.append("%s exit %d" % (name, proc.returncode))
                    if proc.returncode:
                        sys.stderr.write("\n".join(tail) + "\n")
                    t.add_junit(out / (name + ".junit.xml"), name)
        session.log("valgrind runs took %d s" % (time.time() - start))
        try:
            session.run("python", str(REPO / "scripts" / "valgrind_report.py"), *map(str, (out / "xml").glob("*.xml")))
        except CommandFailed:
            t.problems.append("memcheck errors in lib_zad.kv_iter (XML in %s)" % out)
        if not (t.problems or t.failed):
            shutil.rmtree(out)


@nox.session(python=PYTHONS)
def fuzz(session):
    """The large differential fuzz run (tests/test_differential.py).

    KV_ITER_FUZZ_EXAMPLES sets the examples (default 17,000 on each interpreter, over 100,000 over all six)."""
    with tallied(session, "fuzz-" + session.python) as t:
        test_venv(session, t)
        env = {"KV_ITER_FUZZ_EXAMPLES": os.environ.get("KV_ITER_FUZZ_EXAMPLES", "17000")}
        run_pytest(session, t, "the differential fuzz", pytest_args(session, ["tests/test_differential.py"])[0],
                   env=env)


# Everything the atheris session installs, pinned by constraints/atheris-py<major.minor>.txt.
ATHERIS_DEPS = ["atheris", "scikit-build-core", "cmake", "ninja"]


@nox.session(python=PYTHONS[0])
def atheris(session):
    """Coverage-guided fuzzing of the native code with atheris (fuzz/fuzz_kv_iter.py).

    The module
    built by clang with ASan, UBSan and libFuzzer coverage, atheris's runtime preloaded into the
    uninstrumented interpreter.  One argument: the seconds to fuzz (default KV_ITER_ATHERIS_SECONDS,
    else 60); KV_ITER_ATHERIS_ARGS adds libFuzzer options.  The corpus grows from fuzz/corpus/ in a
    temporary directory, kept with the crash files and the log when anything is found; any crash,
    sanitizer report or broken invariant fails it."""
    seconds = session.posargs[0] if session.posargs else os.environ.get("KV_ITER_ATHERIS_SECONDS", "60")
    if len(session.posargs) > 1 or not re.fullmatch(r"[1-9][0-9]*", seconds):
        session.error("atheris takes one argument, a positive number of seconds, not %r" % session.posargs)
    cons = REPO / "constraints" / ("atheris-py%s.txt" % session.python)
    if not cons.is_file():
        session.error("no %s: pin atheris and the build backend there first" % cons.relative_to(REPO))
    # clang builds the instrumented module; libclang-rt-14-dev has the static part of ASan that
    # clang links into a shared object; nm comes with binutils.
    debian(session, "clang", "libclang-rt-14-dev", "binutils")
    session.env.update(PIP_CONSTRAINT=str(cons), PIP_DISABLE_PIP_VERSION_CHECK="1")
    # --only-binary atheris: its source build would look for a libFuzzer of its own.
    session.install("-q", "-c", str(cons), "--only-binary", "atheris", *ATHERIS_DEPS)
    # No build isolation: the venv's pinned backend builds; the build tree is kept between runs.
    session.env.update(CC="clang", CXX="clang++")
    install_project(session, "define.CMAKE_CXX_COMPILER=clang++", "define.KV_ITER_SANITIZE=address,undefined",
                    "define.KV_ITER_FUZZ=ON", "build-type=" + os.environ.get("KV_ITER_BUILD_TYPE", "RelWithDebInfo"),
                    extra=["--no-build-isolation", "--config-settings=build-dir=%s" % (REPO / "build" / "atheris")])
    runtime = session.run("python", "-c", "import atheris, os; print(os.path.join(atheris.path(), "
                          "'asan_with_fuzzer.so'))", silent=True).strip()
    so = installed_module(session, env={"LD_PRELOAD": runtime, "ASAN_OPTIONS": "detect_leaks=0"})
    # The module must be instrumented, and the preloaded runtime must define every sanitizer
    # entry point it calls: one missing there fails the import.
    undefined = set(re.findall(r"^\s+U (\S+)$", subprocess.run(["nm", "-u", so], capture_output=True,
                                                                text=True).stdout, re.M))
    if not {"__sanitizer_cov_8bit_counters_init", "__asan_init"} <= undefined:
        session.error("%s is not built with ASan and libFuzzer coverage" % so)
    defined = set(subprocess.run(["nm", "-D", "--defined-only", runtime], capture_output=True,
                                 text=True).stdout.split())
    missing = sorted(s for s in undefined if re.match(r"__(asan|ubsan|sanitizer)", s) and s not in defined)
    if missing:
        session.error("%s lacks what %s calls: %s" % (runtime, so, " ".join(missing)))
    out = Path(tempfile.mkdtemp(prefix="kv-iter-atheris."))
    (out / "corpus").mkdir()
    session.log("fuzzing for %s s (corpus, crashes and log in %s)" % (seconds, out))
    env = dict(PYTHONMALLOC="malloc", PYTHONHASHSEED="0", LD_PRELOAD=runtime, **SANITIZER_OPTIONS)
    # A bound on the whole run besides libFuzzer's own -timeout per input.
    cmd = ["timeout", "--kill-after=10", str(int(seconds) + 120), str(Path(session.bin) / "python"),
           str(REPO / "fuzz" / "fuzz_kv_iter.py"), "-max_total_time=" + seconds, "-timeout=20",
           "-rss_limit_mb=6144", "-print_final_stats=1", "-artifact_prefix=%s/" % out,
           *os.environ.get("KV_ITER_ATHERIS_ARGS", "").split(), str(out / "corpus"), str(REPO / "fuzz" / "corpus")]
    with open(out / "fuzz.log", "wb") as log:
        rc = subprocess.call(cmd, cwd=out, env=run_env(session, env), stdout=log, stderr=subprocess.STDOUT)
    text = (out / "fuzz.log").read_text(errors="replace")
    crashes = sorted(p.name for p in out.iterdir() if re.match(r"(crash|timeout|oom|leak)-", p.name))
    reports = len(SANITIZER_LINE.findall(text))
    runs = (re.findall(r"^Done (\d+) runs", text, re.M) or ["0"])[-1]
    if rc or crashes or reports:
        noise = re.compile(r"^#\d+\s+(NEW|REDUCE|pulse)|^\s+NEW_FUNC")
        sys.stderr.write("\n".join([ln for ln in text.splitlines() if not noise.match(ln)][-80:]) + "\n")
        session.log("replay a crash file with its operations printed: cd %s && KV_ITER_FUZZ_TRACE=1 "
                    "PYTHONMALLOC=malloc PYTHONHASHSEED=0 LD_PRELOAD=%s ASAN_OPTIONS=detect_leaks=0 %s %s CRASH_FILE"
                    % (out, runtime, Path(session.bin) / "python", REPO / "fuzz" / "fuzz_kv_iter.py"))
        session.error("atheris exit %d after %s runs, %d crash files, %d sanitizer/fatal lines (all in %s)"
                      % (rc, runs, len(crashes), reports, out))
    shutil.rmtree(out)
    session.log("atheris ran %s inputs in %s s, no crash or sanitizer report" % (runs, seconds))


@nox.session(python=BENCH_PYTHONS)
def bench(session):
    """The benchmarks, printing their figures.

    bench/bench_scans.py (rows against the hand loop,
    the pure-Python model, each store's own iteration, the protocol floor; arguments go to it,
    e.g. --quick or --stores memory,plyvel) and bench/bench_costs.py (construction, short scans,
    rows against the plainest pure-Python classes, with the goals).  The module is rebuilt every
    run, so the figures are those of the C++ as it is."""
    debian(session, "g++", "libleveldb-dev")
    cons = pin(session)
    session.install("-q", "-c", str(cons), *BENCH_CLIENTS)
    classic_leveldb(session, cons)
    run_benchmarks(session)


# The store clients the benchmarks read through.
BENCH_CLIENTS = ["plyvel", "rocksdict; python_version < '3.15'", "lmdb<2; python_version < '3.9'", "lmdb; python_version >= '3.9'"]


def run_benchmarks(session, python="python", costs=()):
    """The module built anew for python, then both benchmarks from an empty directory."""
    install_project(session, python=python)
    with tempfile.TemporaryDirectory(prefix="kv-iter-bench.") as tmp, session.chdir(tmp):
        session.run(python, str(REPO / "bench" / "bench_scans.py"), *session.posargs, external=True)
        session.run(python, str(REPO / "bench" / "bench_costs.py"), *costs, external=True)


@nox.session(python=PYTHONS[0])
def example(session):
    """The main job: builds the module and walks a real LevelDB store with it.

    The store is a sample one in a temporary directory, or the one named; arguments go to examples/walk_store.py."""
    debian(session, "g++", "libleveldb-dev")
    session.install("-q", "-c", str(pin(session)), "plyvel")
    install_project(session)
    with tempfile.TemporaryDirectory(prefix="kv-iter-example.") as tmp, session.chdir(tmp):
        args = [str(Path(os.environ.get(CALLER_DIR_VARIABLE, ".")) / a) if not a.startswith("-")
                and (Path(os.environ.get(CALLER_DIR_VARIABLE, ".")) / a).exists() else a for a in session.posargs]
        session.run("python", str(REPO / "examples" / "walk_store.py"), *args)


@nox.session(python=PYTHONS)
def constraints(session):
    """Writes constraints/py<major.minor>.txt anew.

    requirements/*.txt are installed unpinned into a
    throwaway venv and frozen.  Run it when a pin should move."""
    py = str(Path(session.bin) / "python")
    write_constraints(session, session.python, lambda venv: make_venv(session, venv, py))


# pip's arguments that install what the suite and the build need (requirements/test.txt's markers
# leave out the store clients that have no build for an interpreter, whose handle kinds then skip).
TEST_REQUIREMENTS = ["-r", str(REPO / "requirements" / "test.txt"), "-r", str(REPO / "requirements" / "build.txt")]


def write_constraints(session, mm, make_venv_at):
    """constraints/py<mm>.txt anew, from a throwaway venv that make_venv_at(path) makes."""
    with tempfile.TemporaryDirectory(prefix="kv-iter-pins.") as tmp:
        vpy = make_venv_at(Path(tmp) / "venv")
        step(session, "installing", vpy, "-m", "pip", "install", "-q", "-U", *TEST_REQUIREMENTS, external=True,
             env={"PIP_CONSTRAINT": ""})
        try:
            session.run(vpy, "-m", "pip", "install", "-q", "--no-binary", "leveldb", "-r",
                        str(REPO / "requirements" / "classic.txt"), external=True, silent=True)
        except CommandFailed:
            session.log("py%s: the classic leveldb does not build here; not pinned" % mm)
        frozen = session.run(vpy, "-m", "pip", "freeze", "--all", external=True, silent=True)
    # --all keeps setuptools and wheel (they build the classic sdist); pip stays the venv's own,
    # and the project is never pinned.
    pins = sorted((ln for ln in frozen.splitlines()
                   if ln and not re.match(r"(pip|lib[-_]zad[-_]kv[-_]iter)(==| @)", ln, re.I)), key=str.lower)
    out = REPO / "constraints" / ("py%s.txt" % mm)
    out.write_text("# pip freeze of requirements/{test,build,classic}.txt on CPython %s;\n"
                   "# regenerate with: python3 noxfile.py -s constraints-%s\n%s\n"
                   % (mm, mm, "\n".join(pins)))
    session.log("wrote %s (%d pins)" % (out.relative_to(REPO), len(pins)))


# Attributes through which a page loads or links to something, and CSS's own references.
URL_ATTRIBUTES = {"src", "href", "srcset", "poster", "action", "formaction", "data", "xlink:href"}
CSS_URL = re.compile(r"""url\(\s*['"]?([^'")\s]+)|@import\s+['"]([^'"]+)""")


def other_host(url):
    """Whether url names a host (a scheme or //), as opposed to a path in the site or data:."""
    url = url.strip()
    return bool(re.match(r"(//|[a-z][a-z0-9+.-]*:)", url, re.I)) and not url.lower().startswith(("data:", "#"))


def references_elsewhere(site):
    """Every reference of the built site to another host, as 'page: reference'."""
    from html.parser import HTMLParser

    found = []

    class Page(HTMLParser):
        def handle_starttag(self, tag, attrs):
            for name, value in attrs:
                urls = [u.split()[0] for u in (value or "").split(",") if u.strip()] if name == "srcset" else [value or ""]
                if name in URL_ATTRIBUTES:
                    found.extend("%s: <%s %s=%s>" % (page, tag, name, u) for u in urls if other_host(u))
                elif name == "style":
                    found.extend("%s: <%s style> %s" % (page, tag, u) for m in CSS_URL.finditer(value or "")
                                 for u in m.groups() if u and other_host(u))

    for path in sorted(site.rglob("*")):
        page = path.relative_to(site)
        if path.suffix == ".html":
            Page().feed(path.read_text(encoding="utf-8"))
        elif path.suffix == ".css":
            found.extend("%s: %s" % (page, u) for m in CSS_URL.finditer(path.read_text(encoding="utf-8"))
                         for u in m.groups() if u and other_host(u))
    return found


@nox.session
def docs(session):
    """The documentation site (mkdocs) into site/.

    The API reference comes from lib_zad/kv_iter.pyi and the handles' sources; any warning, a broken reference
    among them, fails the build, and so does a page that refers to another host (the site is read offline)."""
    session.install("-c", str(TOOLS), "mkdocs", "mkdocstrings[python]", "ruff", "pymdown-extensions", "pygments")
    site = REPO / "site"
    session.run("mkdocs", "build", "--strict", "--clean", "--config-file", str(REPO / "mkdocs.yml"),
                "--site-dir", str(site))
    elsewhere = references_elsewhere(site)
    if elsewhere:
        session.error("the site refers to other hosts:\n  " + "\n  ".join(elsewhere[:30]))
    session.log("%s: %d pages, none refers to another host" % (site, len(list(site.rglob("*.html")))))


# ---------------------------------------------------------------- Debian's interpreters
# The interpreters users have, built as distributions build them (optimised, libpython linked
# in): each in a Debian root file system that scripts/debian-root.sh makes with debootstrap
# under .cache/hosts/<suite> and keeps, and that scripts/in-debian-root.sh runs commands in.
HOSTS = REPO / ".cache" / "hosts"
ROOT_BUILD = ["g++", "cmake", "make", "libleveldb-dev"]
# What each root holds; "?": only when the suite has it (the etcd tests skip without it).  patch:
# lmdb has no wheel for 3.15, and its sdist patches the liblmdb it bundles.
ROOT_PACKAGES = {
    "sid": ["python3.14-dev", "python3.14-venv", "python3.14-dbg", "python3.15-dev", "python3.15-venv",
            *ROOT_BUILD, "patch", "openssl", "etcd-server?"],
    "trixie": ["python3.13-dev", "python3.13-venv", *ROOT_BUILD],
    "bookworm": ["python3.11-dev", "python3.11-venv", *ROOT_BUILD],
}
# Debian's CPython by major.minor, and the suite that has it.
DEBIAN_PYTHONS = {"3.11": "bookworm", "3.13": "trixie", "3.14": "sid", "3.15": "sid"}
DEBIAN_TESTED = ["3.14", "3.15"]  # the ones pyenv lacks here, tested in the test command
DEBIAN_RELEASES = {"bookworm": "12", "trixie": "13"}  # what /etc/debian_version begins with
# Not copied into a root with the checkout: what builds, runs and git leave.
NOT_COPIED = shutil.ignore_patterns(".git", ".venv", ".cache", ".nox", "build", "_skbuild", "dist", "wheelhouse",
                                    "site", "__pycache__", ".mypy_cache", ".pytest_cache", ".hypothesis", "*.so",
                                    "*.egg-info")


class DebianRoot:
    """A Debian root file system (made on first use, cached), with a copy of this checkout at /src.

    Inside, this checkout's path leads to the copy and the root's own tmp/ under it to /tmp, so
    the paths the shared steps pass (tests, constraints, reports in tmp()) mean the same there."""

    def __init__(self, session, suite):
        self.path = HOSTS / suite
        step(session, "making the Debian %s root (debootstrap)" % suite, "bash",
             str(REPO / "scripts" / "debian-root.sh"), suite, str(self.path), *ROOT_PACKAGES[suite], external=True)
        self.commands = HOSTS / (suite + "-commands")  # made on demand, by command()
        shutil.rmtree(self.commands, ignore_errors=True)
        self.commands.mkdir()
        src = self.path / "src"
        shutil.rmtree(src, ignore_errors=True)
        shutil.copytree(REPO, src, symlinks=True, ignore=NOT_COPIED)
        for link, target in ((self.outside(REPO), "/src"), (src / (self.path / "tmp").relative_to(REPO), "/tmp")):
            if link.is_symlink():
                link.unlink()
            elif link.exists():
                raise Failed("%s is in the way of the checkout's path in the %s root" % (link, suite))
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(target)

    def outside(self, inner):
        """Where a path in the tree is here."""
        return self.path / str(inner).lstrip("/")

    def inside(self, path):
        """Where a path here, under the tree, is in it."""
        return "/" + str(Path(path).relative_to(self.path))

    def command(self, program):
        """A command here that runs the tree's program (its path in there) with the arguments given."""
        cmd = self.commands / program.strip("/").replace("/", "_")
        text = '#!/bin/sh\nexec bash "%s" "%s" "%s" "$@"\n' % (REPO / "scripts" / "in-debian-root.sh", self.path, program)
        if not (cmd.is_file() and cmd.read_text() == text):
            cmd.write_text(text)
            cmd.chmod(0o755)
        return str(cmd)

    def venv(self, session, inner, python):
        """The venv at inner in the tree from its interpreter python; returns its python as a command here."""
        return make_venv(session, inner, self.command(python), self.command(inner + "/bin/python"))

    @contextmanager
    def tmp(self):
        """Temporary directories in the tree's /tmp while the block runs, where both sides reach them."""
        saved, tempfile.tempdir = tempfile.tempdir, str(self.path / "tmp")
        try:
            yield
        finally:
            tempfile.tempdir = saved


def own_release(suite):
    """Whether this machine is Debian's release suite."""
    try:
        return Path("/etc/debian_version").read_text().startswith(DEBIAN_RELEASES.get(suite, "-") + ".")
    except OSError:
        return False


@contextmanager
def debian_venv(session, mm, name):
    """A venv called name from Debian's CPython mm, its python as a command here, for the block:
    from this machine's own interpreter where it is that release, else in the suite's root."""
    if own_release(DEBIAN_PYTHONS[mm]):
        debian(session, "python%s-dev" % mm, "python%s-venv" % mm, *ROOT_BUILD)
        yield make_venv(session, ENVDIR / name, "/usr/bin/python" + mm)
        return
    root = DebianRoot(session, DEBIAN_PYTHONS[mm])
    with root.tmp():
        yield root.venv(session, "/venv/" + name, "/usr/bin/python" + mm)


def debian_session(name, doc):
    """Registers the function it decorates as the session name (python=False), documented by doc."""
    def register(func):
        func.__doc__ = doc
        return nox.session(name=name, python=False)(func)
    return register


def debian_tests(mm):
    @debian_session("tests-" + mm, "The suite and the stub check on Debian %s's CPython %s, in its root.\n\n"
                    "The root is made on first use and kept under .cache/hosts/; the package is built from a\n"
                    "copy of this checkout and installed into a venv there." % (DEBIAN_PYTHONS[mm], mm))
    def tests_debian(session):
        with tallied(session, mm) as t, debian_venv(session, mm, "tests-py" + mm) as vpy:
            pip_install(session, "the test dependencies", pin(session, mm), *TEST_REQUIREMENTS, python=vpy)
            t.classic = "no"  # the classic leveldb does not build from 3.12 on
            install_project(session, "define.KV_ITER_WERROR=ON", python=vpy)
            session.log("lib_zad.kv_iter from %s" % installed_module(session, vpy))
            run_pytest(session, t, "pytest", pytest_args(session)[0], vpy)
            stubtest(session, vpy)


def debian_refleaks(mm):
    @debian_session("debug_refleaks-" + mm, "debug_refleaks under Debian %s's debug CPython %s (python%s-dbg), "
                    "in its root." % (DEBIAN_PYTHONS[mm], mm, mm))
    def debug_refleaks_debian(session):
        with tallied(session, "refleaks-" + mm) as t:  # fits the table's column
            root = DebianRoot(session, DEBIAN_PYTHONS[mm])
            py = "/usr/bin/python%s-dbg" % mm
            with root.tmp():
                refleak_hunt(session, t, root.command(py), lambda _: root.venv(session, "/venv/debug-py" + mm, py),
                             root.outside)


def debian_constraints(mm):
    @debian_session("constraints-" + mm, "Writes constraints/py%s.txt anew, on Debian %s's CPython %s."
                    % (mm, DEBIAN_PYTHONS[mm], mm))
    def constraints_debian(session):
        root = DebianRoot(session, DEBIAN_PYTHONS[mm])
        with root.tmp():
            write_constraints(session, mm, lambda venv: root.venv(session, root.inside(venv), "/usr/bin/python" + mm))


def debian_bench(mm):
    @debian_session("bench-debian-" + mm, "bench on Debian %s's CPython %s (-- --quick for a short run)."
                    % (DEBIAN_PYTHONS[mm], mm))
    def bench_debian(session):
        with debian_venv(session, mm, "bench-py" + mm) as vpy:
            pip_install(session, "the store clients", pin(session, mm), *BENCH_CLIENTS, python=vpy)
            run_benchmarks(session, vpy, costs=["--optimised-host"])


for _mm in DEBIAN_TESTED:
    debian_tests(_mm)
    debian_constraints(_mm)
debian_refleaks("3.14")
for _mm in DEBIAN_PYTHONS:
    debian_bench(_mm)


# ---------------------------------------------------------------- release wheels
# Paths that never belong in the sdist (first path component, or anywhere for the last ones).
STRAY_TOP = {".venv", "venv", "build", "wheelhouse", ".ci", ".nox", ".git", "site", "dist"}
STRAY_ANYWHERE = {"__pycache__", ".mypy_cache", ".pytest_cache", ".hypothesis"}


def check_sdist(session, sdist):
    with tarfile.open(sdist) as tar:
        names = [m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name]
    stray = [n for n in names if n.split("/")[0] in STRAY_TOP or STRAY_ANYWHERE & set(n.split("/"))
             or n.endswith((".so", ".pyc"))]
    if stray:
        session.error("stray files in %s: %s" % (sdist.name, ", ".join(sorted(stray)[:20])))
    for needed in ("LICENSE", "CHANGELOG.md", "DEVELOPMENT.md"):
        if needed not in names:
            session.error("%s has no %s" % (sdist.name, needed))
    session.log("%s: %d files, none stray" % (sdist.name, len(names)))


# What every wheel promises: glibc 2.17 and GCC 4.8's libstdc++ (manylinux2014), which
# every mainstream Linux of the last decade has.  The repair names it, so a module that needs
# more fails the session instead of quietly getting a newer tag; the wheel carries that tag
# and its legacy alias only, even where the module would pass an older policy.
WHEEL_PLATFORM = "manylinux_2_17_x86_64"
# pyenv's CPythons, then Debian's where pyenv has none (built with the root's newer GCC and
# glibc, against the same floor).
WHEEL_PYTHONS = PYTHONS + DEBIAN_TESTED
AARCH64_PLATFORM = "manylinux_2_17_aarch64"


def check_wheel_platform(session, wheel, platform):
    """Fails unless the wheel's tags are the platform's and auditwheel finds its module
    within that policy."""
    arch = platform.split("_", 3)[-1]
    tags = set(wheel.name[:-len(".whl")].split("-")[-1].split("."))
    if tags != {platform, "manylinux2014_" + arch}:
        raise Failed("%s: platform tags %s, not %s" % (wheel.name, ".".join(sorted(tags)), platform))
    shown = step(session, "auditwheel show", "auditwheel", "show", str(wheel), silent=True)
    floor = re.search(r'consistent with the following platform tag:\s+"manylinux_2_(\d+)_%s"' % arch, shown)
    if floor is None or int(floor.group(1)) > 17:
        raise Failed("auditwheel show finds %s beyond %s:\n%s" % (wheel.name, platform, shown))
    session.log("%s: %s bytes; auditwheel show: consistent with manylinux_2_%s_%s"
                % (wheel.name, format(wheel.stat().st_size, ","), floor.group(1), arch))


def repair(session, raw, platform, outdir=WHEELHOUSE, auditwheel=("auditwheel",), path=str):
    """The one wheel built into raw, repaired into outdir and checked; returns its path.
    auditwheel is the command that runs it, path what a host path is called there."""
    built = list(raw.glob("*.whl"))
    if len(built) != 1:
        raise Failed("the build left %d wheels" % len(built))
    outdir.mkdir(exist_ok=True)
    before = set(outdir.glob("*.whl"))
    step(session, "auditwheel repair to " + platform, *auditwheel, "repair", "--plat", platform, "--only-plat",
         "-w", path(outdir), path(built[0]), external=True)
    repaired = list(set(outdir.glob("*.whl")) - before)
    if len(repaired) != 1:
        raise Failed("auditwheel left %d wheels: %s" % (len(repaired), [w.name for w in repaired]))
    wheel = repaired[0]
    check_wheel_platform(session, wheel, platform)
    if not wheel_has_license(wheel):
        raise Failed("%s has no LICENSE" % wheel.name)
    check_long_description(wheel)
    return wheel


def wheel_has_license(wheel):
    with zipfile.ZipFile(wheel) as zf:
        return any(n.endswith(".dist-info/licenses/LICENSE") for n in zf.namelist())


# The long description is the README's part for users: these headings in, the maintainers' out
# (the README's commands; the rest of their part is DEVELOPMENT.md, in the sdist only).
USER_HEADINGS = ("## Install", "## Example", "## Errors a caller can meet")
MAINTAINER_HEADINGS = ("## Commands",)


def check_long_description(wheel):
    with zipfile.ZipFile(wheel) as zf:
        (meta,) = [n for n in zf.namelist() if n.endswith(".dist-info/METADATA")]
        text = zf.read(meta).decode("utf-8")
    lines = set(text.splitlines())
    missing = [h for h in USER_HEADINGS if h not in lines]
    stray = [h for h in MAINTAINER_HEADINGS if h in lines]
    if missing or stray or "Description-Content-Type: text/markdown" not in lines:
        raise Failed("%s: the long description lacks %s, has %s" % (wheel.name, missing, stray))


@contextmanager
def wheel_python(session, mm):
    """For the block: the interpreter that builds mm's wheel, as a command here; where its fresh
    venv goes, as that interpreter names the path; and what makes a command here of a program
    there.  pyenv's CPython, or (for the ones pyenv lacks) Debian's in its root, whose tmp() holds
    the block's temporary directories so that both sides reach them."""
    if mm in PYTHONS:
        py = find_python(mm)
        if py is None:
            raise Failed("CPython %s not found under pyenv" % mm)
        yield py, str(ENVDIR / ("wheels-py" + mm)), str
        return
    root = DebianRoot(session, DEBIAN_PYTHONS[mm])
    with root.tmp():
        yield root.command("/usr/bin/python" + mm), "/venv/wheels-py" + mm, root.command


def build_and_test(session, tally, mm, sdist):
    """Builds, repairs, installs and tests one wheel; returns its file name."""
    cons = REPO / "constraints" / ("py%s.txt" % mm)
    env = {"PIP_CONSTRAINT": str(cons), "PIP_BUILD_CONSTRAINT": str(cons)}
    with wheel_python(session, mm) as (py, venv, command), tempfile.TemporaryDirectory() as tmp:
        session.log("py%s: fresh venv %s from %s" % (mm, venv, py))
        step(session, "making the venv", py, "-m", "venv", "--clear", venv, external=True)
        vpy = command(venv + "/bin/python")
        # The build and the install read their files from tmp, which a root's interpreter reaches too.
        src = Path(shutil.copy(sdist, tmp))
        step(session, "building the wheel", vpy, "-m", "pip", "wheel", "-q", "--no-deps",
             "-w", str(Path(tmp) / "raw"), str(src), env=env, external=True)
        built = repair(session, Path(tmp) / "raw", WHEEL_PLATFORM, Path(tmp) / "repaired")
        wheel = Path(shutil.copy(built, WHEELHOUSE / built.name))
        step(session, "installing the wheel and the test dependencies", vpy, "-m", "pip", "install",
             "-q", "-c", str(cons), "-r", str(REPO / "requirements" / "test.txt"), str(built),
             env=env, external=True)
        where = installed_module(session, vpy)
        if not where.startswith(venv + os.sep):
            raise Failed("lib_zad.kv_iter did not import from the wheel: %r" % where)
        run_pytest(session, tally, "the suite against the wheel", ["-q", str(REPO / "tests")], vpy)
        stubtest(session, vpy)
    return wheel


def clear_wheelhouse(*patterns):
    """Removes the artifacts a session makes anew (another session's stay)."""
    WHEELHOUSE.mkdir(exist_ok=True)
    for pattern in patterns:
        for old in WHEELHOUSE.glob(pattern):
            old.unlink()


def build_sdist(session, outdir):
    session.run("python", "-m", "build", "--sdist", "--outdir", str(outdir), str(REPO),
                env={"PIP_CONSTRAINT": str(TOOLS), "PIP_BUILD_CONSTRAINT": str(TOOLS)})
    (sdist,) = Path(outdir).glob("*.tar.gz")
    check_sdist(session, sdist)
    return sdist


def wheel_versions(session, known):
    """The release tools in the session's venv; the interpreters among known that the arguments
    name, all of them when none is named."""
    session.install("-c", str(TOOLS), "build", "auditwheel", "patchelf", "twine", "readme_renderer[md]")
    unknown = [a for a in session.posargs if a not in known]
    if unknown:
        session.error("not among %s: %s" % (" ".join(known), " ".join(unknown)))
    return [v for v in known if v in session.posargs] or list(known)


def build_wheels(session, row, versions, build, sdist, *checked):
    """build(session, tally, mm, sdist) for each version, each a row of the table; then twine
    check of the wheels it returned and checked.  Fails naming the versions with no tested wheel."""
    wheels, failed = [], []
    for mm in versions:
        with tallied(session, row + mm, fail=False) as t:
            wheels.append(build(session, t, mm, sdist))
            session.log("py%s: %s" % (mm, wheels[-1].name))
        if not t.ok:
            failed.append(mm)
    if wheels or checked:
        session.run("twine", "check", "--strict", *map(str, [*checked, *wheels]))
    if failed:
        session.error("no tested wheel: " + ", ".join(row + mm for mm in failed))  # the table's rows


@nox.session
def wheels(session):
    """The sdist and a repaired manylinux wheel per CPython in wheelhouse/, each tested.

    pyenv's CPython 3.8 to 3.13 and, in the Debian sid root, Debian's 3.14 and 3.15.  Each wheel
    is installed into a fresh venv beside its interpreter and tested there, then twine check;
    arguments name interpreters (-- 3.8 3.14).  A missing interpreter, a failed build or a wheel
    that does not repair fails it, by name."""
    versions = wheel_versions(session, WHEEL_PYTHONS)
    debian(session, "g++", "libleveldb-dev", "etcd-server")
    clear_wheelhouse("*.tar.gz", "*_x86_64.whl")
    sdist = build_sdist(session, WHEELHOUSE)
    build_wheels(session, "wheel-", versions, build_and_test, sdist, sdist)


# ---------------------------------------------------------------- aarch64 wheels
# An arm64 Debian root file system per suite of DEBIAN_PYTHONS (bookworm's 3.11, trixie's 3.13,
# sid's 3.14 and 3.15), run under qemu-user-static: its python3.X builds the wheel from the sdist
# (as pip on an arm64 machine would) and a fresh venv there tests it.
ARM64_PYTHONS = list(DEBIAN_PYTHONS)
# g++ and the headers build the module; libleveldb-dev builds plyvel, which has no arm64 wheel;
# patch: lmdb's sdist patches the liblmdb it bundles; ca-certificates lets pip check the index's
# certificate.
ARM64_BUILD = ["g++", "libleveldb-dev", "patch", "ca-certificates"]
# What debootstrap's resolver leaves out: bookworm's python3.11-venv needs python3.11-distutils,
# which python3-distutils provides.
ARM64_MISSED = {"bookworm": ["python3-distutils"]}
# The test files run against an aarch64 wheel: the module's frame, scans and handles with plain
# stores; emulation makes the leak-growth, differential, typing (mypy) and etcd files too slow.
ARM64_TESTS = ["test_binding.py", "test_functions.py", "test_traceback.py", "test_range_scan.py",
               "test_prefix_scan.py", "test_facade.py", "test_prefix_closure.py", "test_state_dict.py",
               "test_recursion.py", "test_store.py", "test_import.py", "test_handles.py",
               "test_leveldb_end_to_end.py"]
ARM64_UNUSED = {"mypy", "basedpyright", "psutil"}  # test dependencies only the files left out import
ARM64_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
             "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_CERT": "/etc/ssl/certs/host-ca-certificates.crt"}


class Arm64Root:
    """The arm64 root of the suite that has CPython mm, under .venv/, made once (debootstrap from
    Debian's archive) and kept while its package list stays; arm64 binaries run through
    binfmt_misc and qemu-aarch64.  Its commands run with its own environment only."""

    def __init__(self, session, mm):
        suite = DEBIAN_PYTHONS[mm]
        self.path = REPO / ".venv" / ("arm64-" + suite)
        cons = "/kv-iter/constraints/py%s.txt" % mm
        self.env = dict(ARM64_ENV, PIP_CONSTRAINT=cons, PIP_BUILD_CONSTRAINT=cons)
        binfmt = Path("/proc/sys/fs/binfmt_misc")
        if not (binfmt / "register").exists():
            step(session, "mounting binfmt_misc", "mount", "-t", "binfmt_misc", "binfmt_misc", str(binfmt),
                 external=True)
        step(session, "enabling qemu-aarch64", "update-binfmts", "--enable", "qemu-aarch64", external=True)
        packages = [p % v for v, s in DEBIAN_PYTHONS.items() if s == suite
                    for p in ("python%s-dev", "python%s-venv")] + ARM64_MISSED.get(suite, []) + ARM64_BUILD
        stamp, wanted = self.path / ".kv-iter-packages", " ".join(packages)
        if not (stamp.is_file() and stamp.read_text() == wanted):
            shutil.rmtree(self.path, ignore_errors=True)
            step(session, "debootstrap of the arm64 %s root" % suite, "debootstrap", "--arch=arm64",
                 "--variant=minbase", "--include=" + ",".join(packages), suite, str(self.path), external=True)
            stamp.write_text(wanted)
        # pip there looks names up and checks certificates as the host's pip does.
        shutil.copyfile("/etc/resolv.conf", self.path / "etc" / "resolv.conf")
        shutil.copyfile(os.environ.get("PIP_CERT") or "/etc/ssl/certs/ca-certificates.crt",
                        self.path / ARM64_ENV["PIP_CERT"].lstrip("/"))

    def command(self, *cmd):
        """A command line that runs cmd in the root."""
        env = ["%s=%s" % kv for kv in self.env.items()]
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"  # env -i leaves no PATH to find it on
        return ["env", "-i", *env, chroot, str(self.path), *cmd]

    def run(self, session, what, *cmd, **kwargs):
        return step(session, what, *self.command(*cmd), external=True, **kwargs)


@contextmanager
def mounted_proc(root):
    subprocess.run(["mount", "-t", "proc", "proc", str(root / "proc")], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "-l", str(root / "proc")], check=False)


def build_and_test_aarch64(session, tally, mm, sdist):
    """Builds, repairs, installs and tests mm's aarch64 wheel in its root; returns its path."""
    root = Arm64Root(session, mm)
    work = root.path / "kv-iter"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    for part in ("tests", "constraints", "requirements"):
        shutil.copytree(REPO / part, work / part, ignore=shutil.ignore_patterns("__pycache__", ".mypy_cache"))
    test_txt = work / "requirements" / "test.txt"
    test_txt.write_text("".join(line for line in test_txt.read_text().splitlines(True)
                                if re.match(r"[\w.-]*", line).group() not in ARM64_UNUSED))
    shutil.copy(sdist, work)
    python = "/usr/bin/python" + mm
    root.run(session, "making the build venv", python, "-m", "venv", "--clear", "/kv-iter/build-venv")
    root.run(session, "building the wheel", "/kv-iter/build-venv/bin/python", "-m", "pip", "wheel", "-q",
             "--no-deps", "-w", "/kv-iter/raw", "/kv-iter/" + sdist.name)
    # auditwheel repairs for the machine it runs on: there, from the tools' pins.
    root.run(session, "installing auditwheel", "/kv-iter/build-venv/bin/python", "-m", "pip", "install", "-q",
             "-c", "/kv-iter/constraints/tools.txt", "auditwheel", "patchelf")
    built = repair(session, work / "raw", AARCH64_PLATFORM, work / "repaired",
                   root.command("/usr/bin/env", "PATH=/kv-iter/build-venv/bin:" + ARM64_ENV["PATH"], "auditwheel"),
                   lambda p: "/" + str(p.relative_to(root.path)))  # its patchelf is the venv's
    wheel = Path(shutil.copy(built, WHEELHOUSE / built.name))
    root.run(session, "making the test venv", python, "-m", "venv", "--clear", "/kv-iter/venv")
    root.run(session, "installing the wheel and the test dependencies", "/kv-iter/venv/bin/python", "-m", "pip",
             "install", "-q", "-r", "/kv-iter/requirements/test.txt", "/kv-iter/repaired/" + wheel.name)
    found = root.run(session, "importing the module", "/kv-iter/venv/bin/python", "-c",
                     "import lib_zad.kv_iter as m; print(m.__file__)", silent=True).strip()
    if not found.startswith("/kv-iter/venv/"):
        raise Failed("lib_zad.kv_iter did not import from the wheel: %r" % found)
    suite = root.command("/kv-iter/venv/bin/python", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                         "--junitxml", "/kv-iter/junit.xml", *("/kv-iter/tests/" + t for t in ARM64_TESTS))
    session.log("the suite against the wheel: " + " ".join(suite))
    with mounted_proc(root.path):
        rc = subprocess.call(suite)
    if rc not in (0, 1):  # 1: tests failed, which the report counts
        tally.problems.append("the suite against the aarch64 wheel exit %d" % rc)
    tally.add_junit(work / "junit.xml", "the suite against the aarch64 wheel")
    session.log("%s: %s" % (wheel.name, tally.counts()))
    return wheel


@nox.session(name="wheels-aarch64")
def wheels_aarch64(session):
    """The aarch64 wheels, manylinux_2_17_aarch64, each built and tested in an arm64 Debian root.

    Debian's CPython 3.11 (bookworm), 3.13 (trixie), 3.14 and 3.15 (sid); arguments name some
    (-- 3.13).  Each root (debootstrap, kept in .venv/) runs under qemu-user-static; its
    python3.X builds the wheel from the sdist, auditwheel repairs it to manylinux_2_17_aarch64
    and checks it, and a fresh venv in the root installs it with the test dependencies and runs
    the test files of ARM64_TESTS."""
    versions = wheel_versions(session, ARM64_PYTHONS)
    debian(session, "qemu-user-static", "binfmt-support", "debootstrap")
    clear_wheelhouse(*("*-cp%s-*_aarch64.whl" % mm.replace(".", "") for mm in versions))
    with tempfile.TemporaryDirectory(prefix="kv-iter-sdist.") as tmp:
        build_wheels(session, "wheel-aarch64-", versions, build_and_test_aarch64, build_sdist(session, tmp))
