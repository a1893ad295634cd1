"""Debian packages, venvs, pinned dependencies, and the module built and installed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from nox.command import CommandFailed

from .paths import BOOTSTRAP, REPO
from .tally import Failed, step

# pip's arguments that install what the suite and the build need (requirements/test.txt's markers
# leave out the store clients that have no build for an interpreter, whose handle kinds then skip).
TEST_REQUIREMENTS = ["-r", str(REPO / "requirements" / "test.txt"), "-r", str(REPO / "requirements" / "build.txt")]
# What the instrumented runs import; mypy and the classic binding are not needed there.
INSTRUMENTED_DEPS = ["pytest", "pytest-xdist", "hypothesis", "plyvel", "psutil"]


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
    pip_install(session, "the test dependencies", cons, *TEST_REQUIREMENTS)
    tally.classic = classic_leveldb(session, cons)
    install_project(session, "define.KV_ITER_WERROR=ON", *cmake)
    return installed_module(session)


def instrumented_deps(session, python="python", mm=None):
    cons = pin(session, mm)
    pip_install(session, "the test dependencies", cons, *INSTRUMENTED_DEPS, python=python)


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

