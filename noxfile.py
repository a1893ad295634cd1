"""Every job of the project, as nox sessions; the machinery is in noxsupport/.

    python3 noxfile.py                        # the test command (the default sessions), then the table
    python3 noxfile.py -s example -- [DIR]    # the main job: walk a real LevelDB store
    python3 noxfile.py -s tests-3.12 cpp -- tests/test_range_scan.py -k prefix
    python3 noxfile.py -l                     # every session, the default ones starred

Default sessions: tests-3.8 ... tests-3.13 (the suite and the stub check on each pyenv CPython),
tests-3.14 and tests-3.15 (Debian unstable's CPython, in its root), public_state (the suite with
the state read through the host's public dict functions), cpp (the C++ unit tests),
debug_refleaks and debug_refleaks-3.14 (Debian's debug interpreters, with the reference-leak
hunt), sanitizers (ASan and UBSan).  On request: valgrind, fuzz-3.X (the large differential run),
atheris, bench-3.X, bench-debian-3.X, example, docs, wheels, wheels-aarch64, constraints-3.X.
Arguments after ``--`` go to pytest (to the program for example and bench; the interpreters for
wheels); test paths may be relative to the current directory or to the checkout.

Run as a script, this file first puts nox (pinned in constraints/tools.txt) into
.venv/pkg-tools; sessions named together (or the default ones) then run side by side, one nox
each, with their logs printed whole as each ends, and one table of every suite comes last with
the total as the last line ("total: N passed, N failed, N skipped").  ``nox -s NAME`` works too,
without the table.  Debian packages, which nox cannot install, come from
scripts/bootstrap-debian.sh.  Test dependencies are pinned by constraints/py<major.minor>.txt,
the tools by tools.txt.
"""
import os
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

if __name__ == "__main__":
    from noxsupport import driver

    driver.main(str(Path(__file__).resolve()))

import nox  # noqa: E402  (after the bootstrap, which makes it importable)

from noxsupport import suites, wheels as release  # noqa: E402
from noxsupport.envs import (debian, install_project, installed_module, make_venv, pin, pip_install,  # noqa: E402
                             TEST_REQUIREMENTS, classic_leveldb, test_venv, write_constraints)
from noxsupport.paths import BENCH_PYTHONS, CALLER_DIR_VARIABLE, ENVDIR, PYTHONS, REPO, TOOLS, expose_pyenv, session_jobs  # noqa: E402
from noxsupport.roots import ARM64_PYTHONS, DEBIAN_PYTHONS, DEBIAN_TESTED, DebianRoot, debian_venv, root_venv  # noqa: E402
from noxsupport.site import references_elsewhere  # noqa: E402
from noxsupport.suites import pytest_args, run_pytest, stubtest  # noqa: E402
from noxsupport.tally import tallied  # noqa: E402

nox.options.envdir = str(ENVDIR)
nox.options.sessions = ["tests", "tests-3.14", "tests-3.15", "public_state", "cpp", "debug_refleaks",
                        "debug_refleaks-3.14", "sanitizers"]
nox.options.default_venv_backend = "venv"  # the interpreter's own venv and pip, as users have
nox.options.reuse_venv = "yes"
nox.options.error_on_missing_interpreters = True  # a missing interpreter fails, by name
nox.options.download_python = "never"

expose_pyenv()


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
        # libleveldb-dev: the project's CMake builds the native LevelDB handle too.
        debian(session, "g++", "make", "libgtest-dev", "libleveldb-dev")
        pip_install(session, "the build tools", pin(session), "-r", str(REPO / "requirements" / "build.txt"))
        suites.cpp_tests(session, t, REPO / "build" / "cpp")


# Tagged "long": the sessions that take longest, which the driver starts first.
@nox.session(python=False, tags=["long"])
def debug_refleaks(session):
    """The suite under Debian's debug interpreter, then the reference-leak hunt.

    python3-dbg checks reference counts as it goes, freed memory poisoned, the module's own
    asserts live; then a reference-leak hunt in the manner of regrtest -R 3:3
    (tests/refleak_runner.py), one test file per process, side by side.  Test paths among the
    arguments replace the hunt's default selection; KV_ITER_REFLEAK_R sets its runs,
    KV_ITER_DEBUG_PYTHON the interpreter."""
    with tallied(session, "debug-refleaks") as t:
        # python3-dev and python3-venv: the release headers and ensurepip, which the debug
        # interpreter's venv and build use alongside libpython3.X-dbg's headers.
        debian(session, "python3-dbg", "python3-dev", "python3-venv", "g++", "libleveldb-dev")
        py = os.path.realpath(os.environ.get("KV_ITER_DEBUG_PYTHON") or shutil.which("python3-dbg") or "")
        suites.refleak_hunt(session, t, py, lambda mm: make_venv(session, ENVDIR / ("debug-py" + mm), py))


@nox.session(python=PYTHONS[0], tags=["long"])
def sanitizers(session):
    """The suite against the module built with ASan and UBSan.

    Also -Werror.  The interpreter is not instrumented: ASan's runtime is preloaded and
    PYTHONMALLOC=malloc gives Python objects its redzones and quarantine; leak detection is off,
    since CPython never frees much at exit.  Any sanitizer report fails it.  KV_ITER_BUILD_TYPE
    sets the CMake build type."""
    with tallied(session, "sanitizers") as t:
        suites.sanitized_suite(session, t)


# ---------------------------------------------------------------- Debian's interpreters
def debian_session(name, doc, tags=()):
    """Registers the function it decorates as the session name (python=False), documented by doc."""
    def register(func):
        func.__doc__ = doc
        return nox.session(name=name, python=False, tags=list(tags))(func)
    return register


def debian_tests(mm):
    @debian_session("tests-" + mm, "The suite and the stub check on Debian %s's CPython %s, in its root.\n\n"
                    "The root is made on first use and kept in the host cache; the package is built from a\n"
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
                    "in its root." % (DEBIAN_PYTHONS[mm], mm, mm), tags=["long"])
    def debug_refleaks_debian(session):
        with tallied(session, "refleaks-" + mm) as t:  # fits the table's column
            root = DebianRoot(session, DEBIAN_PYTHONS[mm])
            py = "/usr/bin/python%s-dbg" % mm
            with root.tmp():
                suites.refleak_hunt(session, t, root.command(py),
                                    lambda _: root.venv(session, root_venv("debug-py" + mm), py), root.outside)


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
            pip_install(session, "the store clients", pin(session, mm), *suites.BENCH_CLIENTS, python=vpy)
            suites.run_benchmarks(session, vpy, costs=["--optimised-host"])


for _mm in DEBIAN_TESTED:
    debian_tests(_mm)
    debian_constraints(_mm)
debian_refleaks("3.14")
for _mm in DEBIAN_PYTHONS:
    debian_bench(_mm)


# ---------------------------------------------------------------- on request
@nox.session(python=PYTHONS[0])
def valgrind(session):
    """The suite under valgrind memcheck.

    The module is built with debug information.  With no arguments, one valgrind per test file,
    side by side (KV_ITER_VALGRIND_JOBS at a time, default one per core); with arguments, one
    valgrind over them.  Fails on a failed test or on an invalid read or write, use of
    uninitialised memory or a bad free whose stack reaches the module without passing through
    Python code (scripts/valgrind_report.py); definite leaks under the module are printed."""
    with tallied(session, "valgrind") as t:
        suites.memcheck_suite(session, t)


@nox.session(python=PYTHONS)
def fuzz(session):
    """The large differential fuzz run (tests/test_differential.py).

    KV_ITER_FUZZ_EXAMPLES sets the examples (default 17,000 on each interpreter, over 100,000 over all six),
    drawn in as many shards as the session has cores, side by side."""
    with tallied(session, "fuzz-" + session.python) as t:
        test_venv(session, t)
        env = {"KV_ITER_FUZZ_EXAMPLES": os.environ.get("KV_ITER_FUZZ_EXAMPLES", "17000"),
               "KV_ITER_FUZZ_SHARDS": str(session_jobs())}
        run_pytest(session, t, "the differential fuzz", pytest_args(session, ["tests/test_differential.py"])[0],
                   env=env)


@nox.session(python=PYTHONS[0])
def atheris(session):
    """Coverage-guided fuzzing of the native code with atheris (fuzz/fuzz_kv_iter.py).

    The module built by clang with ASan, UBSan and libFuzzer coverage, atheris's runtime preloaded
    into the uninstrumented interpreter.  One argument: the seconds to fuzz (default
    KV_ITER_ATHERIS_SECONDS, else 60); KV_ITER_ATHERIS_ARGS adds libFuzzer options.  The corpus
    grows from fuzz/corpus/ in a temporary directory, kept with the crash files and the log when
    anything is found; any crash, sanitizer report or broken invariant fails it."""
    suites.fuzz_native(session)


@nox.session(python=BENCH_PYTHONS)
def bench(session):
    """The benchmarks, printing their figures.

    bench/bench_scans.py (rows against the hand loop, the pure-Python model, each store's own
    iteration, the protocol floor; arguments go to it, e.g. --quick or --stores memory,plyvel) and
    bench/bench_costs.py (construction, short scans, rows against the plainest pure-Python
    classes, with the goals).  The module is rebuilt every run, so the figures are those of the
    C++ as it is."""
    debian(session, "g++", "libleveldb-dev")
    cons = pin(session)
    session.install("-q", "-c", str(cons), *suites.BENCH_CLIENTS)
    classic_leveldb(session, cons)
    suites.run_benchmarks(session)


@nox.session(python=PYTHONS[0])
def example(session):
    """The main job: builds the module and walks a real LevelDB store with it.

    The store is a sample one in a temporary directory, or the one named; arguments go to examples/walk_store.py.
    LevelDB's handle is the package's own C++: no store client is installed."""
    debian(session, "g++", "libleveldb-dev")
    install_project(session)
    caller = Path(os.environ.get(CALLER_DIR_VARIABLE, "."))
    with suites.empty_directory(session):
        args = [str(caller / a) if not a.startswith("-") and (caller / a).exists() else a for a in session.posargs]
        session.run("python", str(REPO / "examples" / "walk_store.py"), *args)


@nox.session(python=PYTHONS)
def constraints(session):
    """Writes constraints/py<major.minor>.txt anew.

    requirements/*.txt are installed unpinned into a throwaway venv and frozen.  Run it when a
    pin should move."""
    py = str(Path(session.bin) / "python")
    write_constraints(session, session.python, lambda venv: make_venv(session, venv, py))


@nox.session
def docs(session):
    """The documentation site (mkdocs) into site/.

    The API reference comes from lib_zad/kv_iter.pyi and the handles' sources; any warning, a
    broken reference among them, fails the build, and so does a page that refers to another host
    (the site is read offline)."""
    session.install("-c", str(TOOLS), "mkdocs", "mkdocstrings[python]", "ruff", "pymdown-extensions", "pygments")
    site = REPO / "site"
    session.run("mkdocs", "build", "--strict", "--clean", "--config-file", str(REPO / "mkdocs.yml"),
                "--site-dir", str(site))
    elsewhere = references_elsewhere(site)
    if elsewhere:
        session.error("the site refers to other hosts:\n  " + "\n  ".join(elsewhere[:30]))
    session.log("%s: %d pages, none refers to another host" % (site, len(list(site.rglob("*.html")))))


# ---------------------------------------------------------------- release wheels
@nox.session
def wheels(session):
    """The sdist and a repaired manylinux wheel per CPython in wheelhouse/, each tested.

    pyenv's CPython 3.8 to 3.13 and, in the Debian sid root, Debian's 3.14 and 3.15.  Each wheel
    is compiled by Debian bullseye's GCC against its glibc (the bullseye root as sysroot), with
    LevelDB and snappy linked in statically (scripts/static-leveldb.sh); it is installed into a
    fresh venv in a root with no compiler and no libleveldb-dev (bookworm's for pyenv's CPythons,
    sid's for Debian's) and tested there, then twine check; arguments name interpreters (-- 3.8
    3.14).  A missing interpreter, a failed build or a wheel that does not repair fails it, by name."""
    versions = release.wheel_versions(session, release.WHEEL_PYTHONS)
    # g++: the assembler, the linker and the compiler's libraries beside the sysroot's GCC;
    # libleveldb-dev: plyvel's build, where PyPI has no wheel of it for the tests.
    debian(session, "g++", "libleveldb-dev")
    release.clear_wheelhouse("*.tar.gz", "*_x86_64.whl")
    sdist = release.build_sdist(session, release.WHEELHOUSE)
    release.build_wheels(session, "wheel-", versions, release.build_and_test, sdist, sdist)


@nox.session(name="wheels-aarch64")
def wheels_aarch64(session):
    """The aarch64 wheels, manylinux_2_17_aarch64, each built and tested in an arm64 Debian root.

    Debian's CPython 3.11 (bookworm), 3.13 (trixie), 3.14 and 3.15 (sid); arguments name some
    (-- 3.13).  Each root (debootstrap, kept in the host cache) runs under qemu-user-static; its
    python3.X builds the wheel from the sdist, auditwheel repairs it to manylinux_2_17_aarch64
    and checks it, and a fresh venv in the root installs it with the test dependencies and runs
    the test files of ARM64_TESTS (noxsupport/roots.py)."""
    versions = release.wheel_versions(session, ARM64_PYTHONS)
    debian(session, "qemu-user-static", "binfmt-support", "debootstrap")
    release.clear_wheelhouse(*("*-cp%s-*_aarch64.whl" % mm.replace(".", "") for mm in versions))
    with suites.empty_directory(session, chdir=False) as tmp:
        sdist = release.build_sdist(session, tmp)
        release.build_wheels(session, "wheel-aarch64-", versions, release.build_and_test_aarch64, sdist)
