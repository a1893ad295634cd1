"""Where the checkout, its venvs and the host cache are, and pyenv's interpreters."""
import hashlib
import os
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TOOLS = REPO / "constraints" / "tools.txt"
RESULTS_VARIABLE = "KV_ITER_NOX_RESULTS"  # where sessions record their tallies for the table
CALLER_DIR_VARIABLE = "KV_ITER_CALLER_DIR"  # the directory relative test paths start from
RUN_VARIABLE = "KV_ITER_RUN"  # one value per run of the driver: what sessions side by side share once
JOBS_VARIABLE = "KV_ITER_JOBS"  # the cores a session's own parallel steps may use
RUNNING_VARIABLE = "KV_ITER_RUNNING"  # a file that holds how many sessions run side by side now

PYTHONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
BENCH_PYTHONS = ["3.8", "3.11", "3.12", "3.13"]
WHEELHOUSE = REPO / "wheelhouse"
BOOTSTRAP = REPO / "scripts" / "bootstrap-debian.sh"


def cache_dir():
    """Where the Debian and arm64 roots live: outside the checkout, so that no build of the
    package (the sdist walks the whole tree) ever reads them.  KV_ITER_CACHE moves it."""
    base = os.environ.get("KV_ITER_CACHE")
    if base:
        return Path(base).resolve()
    xdg = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(xdg).resolve() / "lib_zad_kv_iter"


def checkout_key():
    """A short name for this checkout, for what several checkouts keep apart in a shared root."""
    return hashlib.sha256(str(REPO).encode()).hexdigest()[:10]


# The sessions' venvs, several GB: in the host cache, one directory a checkout, since the
# sdist's build walks every directory of the checkout (its ignore files and excludes only
# decide what it takes).
ENVDIR = cache_dir() / "venvs" / checkout_key()


def cores():
    return len(os.sched_getaffinity(0))


def session_jobs():
    """The cores a parallel step starting now may use: KV_ITER_JOBS if set; else, beside the
    other sessions of the driver's run, this one's share of the cores (more as they end); else all."""
    for read in (lambda: int(os.environ[JOBS_VARIABLE]),
                 lambda: cores() // int(Path(os.environ[RUNNING_VARIABLE]).read_text())):
        try:
            return max(1, read())
        except (KeyError, ValueError, OSError, ZeroDivisionError):
            pass
    return cores()


def find_python(version):
    """pyenv's build of this minor release (the newest patch release there), or None."""
    mm = ".".join(version.split(".")[:2])
    root = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv")
    for cand in sorted((root / "versions").glob(mm + ".*/bin/python" + mm), reverse=True):
        if os.access(cand, os.X_OK) and subprocess.run([cand, "-c", "import venv"]).returncode == 0:
            return str(cand)
    return None


def expose_pyenv():
    """Puts pyenv's interpreters on PATH as pythonX.Y, for nox to find; nothing else of theirs."""
    links = REPO / ".venv" / "nox-pythons"
    links.mkdir(parents=True, exist_ok=True)
    for mm in PYTHONS:
        py, link = find_python(mm), links / ("python" + mm)
        want = Path(py) if py else None
        if link.is_symlink() and want and Path(os.readlink(link)) == want:
            continue  # sessions side by side each run this: leave a right link alone
        tmp = links / (".python%s.%d" % (mm, os.getpid()))
        if want:
            tmp.unlink(missing_ok=True)
            tmp.symlink_to(want)
            os.replace(tmp, link)
        elif link.is_symlink() or link.exists():
            link.unlink(missing_ok=True)
    os.environ["PATH"] = str(links) + os.pathsep + os.environ.get("PATH", "")
