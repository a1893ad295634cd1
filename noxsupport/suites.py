"""pytest runs (in parallel where the tests allow it), the stub check, the refleak hunt, the
sanitizers, valgrind, atheris and the benchmarks: what the sessions run once their venv is made."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

from nox.command import CommandFailed

from .envs import debian, install_project, installed_module, instrumented_deps, resolve, run_env
from .parallel import side_by_side
from .paths import CALLER_DIR_VARIABLE, REPO, session_jobs
from .tally import Failed, step

# Timings mean nothing under instrumentation: no Hypothesis deadlines, no too_slow check.
INSTRUMENTED_PYTEST = ["-p", "pytest_instrumented"]
INSTRUMENTED_ENV = {"PYTHONPATH": str(REPO / "scripts")}
# Under a sanitizer or valgrind the tests that measure memory from RSS skip themselves.
SANITIZED_ENV = dict(INSTRUMENTED_ENV, KV_ITER_SANITIZED="1")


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


@contextmanager
def empty_directory(session, chdir=True):
    """A temporary directory for the block, its working directory unless chdir is false."""
    with tempfile.TemporaryDirectory(prefix="kv-iter-%s." % session.name) as tmp:
        if chdir:
            with session.chdir(tmp):
                yield tmp
        else:
            yield tmp


def workers(args, jobs=None):
    """pytest-xdist's options for a run on jobs cores (the session's share by default): tests go
    to the workers one by one, except where the arguments already say (-n, -p no:xdist)."""
    jobs = session_jobs() if jobs is None else jobs
    if jobs < 2 or any(a == "-n" or a.startswith(("-n", "--numprocesses")) or a == "no:xdist" for a in args):
        return []
    return ["-n", str(jobs), "--dist", "load"]


def run_pytest(session, tally, what, args, python="python", env=None, module=("-m", "pytest"), junit=True,
               parallel=True):
    """pytest from an empty directory, over the session's share of the cores unless parallel is
    false, its counts from a JUnit report (or, with junit false, its closing line); returns its
    output, which is shown as it comes."""
    with tempfile.TemporaryDirectory(prefix="kv-iter-pytest.") as tmp:
        report = Path(tmp) / "junit.xml"
        cmd = [resolve(session, python), *module, "-p", "no:cacheprovider",
               *(["--junitxml", str(report)] if junit else []), *(workers(args) if parallel else []), *args]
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
        check_exit(tally, what, rc)
        if junit:
            tally.add_junit(report, what)
        else:
            tally.add_summary(output, what)
    return output


def check_exit(tally, what, rc):
    if rc not in (0, 1):  # 1: tests failed, which the report counts
        tally.problems.append("%s exit %d" % (what, rc))


def run_side_by_side(session, tally, what, runs, env, jobs=None, on_log=None):
    """runs, a dict of name to command line, at most jobs (the session's share of the cores) at a
    time from an empty directory each; each one's log is shown when it ends, and on_log(name,
    log text, exit code) counts it (its closing line by default)."""
    jobs = session_jobs() if jobs is None else jobs
    out = Path(tempfile.mkdtemp(prefix="kv-iter-runs."))
    session.log("%s: %d runs, %d at a time; logs in %s" % (what, len(runs), jobs, out))
    for name in runs:
        (out / name).mkdir()

    def ended(name, rc, seconds, still):
        text = (out / name / "log").read_text(errors="replace")
        sys.stdout.write(text)
        session.log("%s: %s exit %d in %d s" % (what, name, rc, seconds))
        check_exit(tally, "%s (%s)" % (what, name), rc)
        (on_log or (lambda n, t, r: tally.add_summary(t, "%s (%s)" % (what, n))))(name, text, rc)

    commands = [(name, cmd, out / name / "log", None) for name, cmd in runs.items()]
    side_by_side(commands, jobs, ended, env=env, cwd=str(out))
    return out


def stubtest(session, python="python"):
    with empty_directory(session) as tmp:
        step(session, "stubtest (the stub against the module)", python, "-m", "mypy.stubtest",
             "lib_zad.kv_iter", env={"MYPY_CACHE_DIR": str(Path(tmp) / ".mypy_cache")}, external=True)


def cpp_tests(session, t, build):
    """The C++ unit tests, configured and built in build with the venv's cmake, run by CTest."""
    step(session, "configuring", "cmake", "-S", str(REPO), "-B", str(build), "-DKV_ITER_BUILD_TESTS=ON",
         "-DPython_EXECUTABLE=" + str(Path(session.bin) / "python"))
    step(session, "building", "cmake", "--build", str(build), "-j", str(session_jobs()))
    junit = build / "ctest-junit.xml"
    junit.unlink(missing_ok=True)
    try:
        session.run("ctest", "--test-dir", str(build), "--output-on-failure", "--output-junit", str(junit),
                    "-j", str(session_jobs()))
    except CommandFailed:
        pass  # the report counts the failures
    t.add_junit(junit, "ctest")


# Left out of the refleak hunt: test_import runs everything in child interpreters, where a
# parent's totals see nothing; test_handles, test_etcd and test_typing test the store clients'
# extensions, which count references their own way, more than any C++ of ours; test_leaks measures growth its
# own way; test_differential draws new examples and fills Hypothesis's caches on every run;
# test_leveldb_end_to_end and test_leveldb_interop run plyvel's and leveldb's C++, built from
# source against headers without Py_REF_DEBUG, whose increments and decrements the totals miss
# (test_leveldb_native, the native handle's own C++ alone, is hunted).
NOT_HUNTED = {"test_import", "test_handles", "test_etcd", "test_typing", "test_leaks", "test_differential",
              "test_leveldb_end_to_end", "test_leveldb_interop", "test_doc_examples"}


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
    # One hunt per test file, side by side: each test is measured in its own process as before,
    # so the verdicts are the same as in one run.  No JUnit report here: it keeps what Hypothesis
    # attaches to each test's report, which the hunt would count as a leak of the test's.
    options = [a for a in args if a.startswith("-")]
    files = [a for a in args if not a.startswith("-")]
    hunt = [resolve(session, vpy), str(REPO / "tests" / "refleak_runner.py"), "-R", runs, "-p", "no:cacheprovider",
            "-q", *options]
    run_side_by_side(session, t, "the refleak hunt", {Path(f.split("::")[0]).stem + ("" if "::" not in f else "-%d" % i):
                                                      hunt + [f] for i, f in enumerate(files)},
                     run_env(session, env))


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


def sanitized_suite(session, t):
    """The suite against the module built with ASan and UBSan (see the sanitizers session)."""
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


def memcheck_suite(session, t):
    """The suite under valgrind memcheck (see the valgrind session): one valgrind per test file
    side by side, or one over the paths given."""
    debian(session, "valgrind", "g++", "libleveldb-dev")
    instrumented_deps(session)
    install_project(session, "build-type=RelWithDebInfo")
    installed_module(session)
    xml = Path(tempfile.mkdtemp(prefix="kv-iter-memcheck."))
    if session.posargs:
        selection = {"selected": pytest_args(session)[0]}
    else:
        # Not the module's C++: the store clients, etcd over HTTP, the type checkers.
        selection = {p.stem: [str(p)] for p in sorted((REPO / "tests").glob("test_*.py"))
                     if p.stem not in {"test_handles", "test_etcd", "test_typing", "test_doc_examples"}}
    runs = {name: ["valgrind", "--tool=memcheck", "--trace-children=yes", "--num-callers=50", "--error-limit=no",
                   "--track-origins=yes", "--leak-check=full", "--show-leak-kinds=definite",
                   "--suppressions=%s" % (REPO / "scripts" / "valgrind-kv-iter.supp"), "--xml=yes",
                   "--xml-file=%s/%s.%%p.xml" % (xml, name), str(Path(session.bin) / "python"), "-m", "pytest",
                   "-p", "no:cacheprovider", "-q", *INSTRUMENTED_PYTEST, "--junitxml", str(xml / (name + ".junit.xml")),
                   *args] for name, args in selection.items()}
    jobs = int(os.environ.get("KV_ITER_VALGRIND_JOBS") or session_jobs())
    out = run_side_by_side(session, t, "valgrind", runs, run_env(session, dict(SANITIZED_ENV, PYTHONMALLOC="malloc")),
                           jobs, lambda name, text, rc: t.add_junit(xml / (name + ".junit.xml"), name))
    try:
        session.run("python", str(REPO / "scripts" / "valgrind_report.py"), *map(str, xml.glob("*.xml")))
    except CommandFailed:
        t.problems.append("memcheck errors in lib_zad.kv_iter (XML in %s)" % xml)
    if not (t.problems or t.failed):
        shutil.rmtree(xml)
        shutil.rmtree(out)


ATHERIS_DEPS = ["atheris", "scikit-build-core", "cmake", "ninja"]


def fuzz_native(session):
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
    # clang links into a shared object; nm comes with binutils; the native LevelDB handle
    # builds against libleveldb-dev.
    debian(session, "clang", "libclang-rt-14-dev", "binutils", "libleveldb-dev")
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


# The store clients the benchmarks read through.
BENCH_CLIENTS = ["plyvel", "rocksdict; python_version < '3.15'", "lmdb<2; python_version < '3.9'", "lmdb; python_version >= '3.9'"]


def run_benchmarks(session, python="python", costs=()):
    """The module built anew for python, then both benchmarks from an empty directory."""
    install_project(session, python=python)
    with empty_directory(session):
        session.run(python, str(REPO / "bench" / "bench_scans.py"), *session.posargs, external=True)
        session.run(python, str(REPO / "bench" / "bench_costs.py"), *costs, external=True)

