"""Debian root file systems: Debian's own interpreters, built as distributions build them, and
the arm64 roots that build and test the aarch64 wheels under emulation.  All of them live in the
host cache (paths.cache_dir()), outside the checkout, where no build of the package walks them."""
import fcntl
import os
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

from .envs import debian, make_venv
from .paths import ENVDIR, REPO, RUN_VARIABLE, cache_dir, checkout_key
from .tally import Failed, step

# The interpreters users have, built as distributions build them (optimised, libpython linked
# in): each in a Debian root file system that scripts/debian-root.sh makes with debootstrap
# under the host cache's hosts/<suite> and keeps, and that scripts/in-debian-root.sh runs commands in.
ROOT_BUILD = ["g++", "cmake", "make", "libleveldb-dev"]
TOOLCHAIN_PACKAGES = ["g++", "cmake", "make", "dpkg-dev", "xz-utils"]
# What each root holds; "?": only when the suite has it (the etcd tests skip without it).  patch:
# lmdb has no wheel for 3.15, and its sdist patches the liblmdb it bundles.
ROOT_PACKAGES = {
    "sid": ["python3.14-dev", "python3.14-venv", "python3.14-dbg", "python3.15-dev", "python3.15-venv",
            *ROOT_BUILD, "patch", "openssl", "etcd-server?"],
    "trixie": ["python3.13-dev", "python3.13-venv", *ROOT_BUILD],
    "bookworm": ["python3.11-dev", "python3.11-venv", *ROOT_BUILD],
    # The wheels' compiler and C library (WheelToolchain below); dpkg-dev and xz-utils unpack
    # Debian's source packages of LevelDB and snappy.
    "bullseye": TOOLCHAIN_PACKAGES,
    "bullseye-arm64": TOOLCHAIN_PACKAGES,
    # Where the x86-64 wheels are tested: no compiler, no libleveldb-dev.  libleveldb1d is the
    # system's LevelDB that plyvel's wheel, built where a compiler is, loads; the rest is what
    # pyenv's CPythons load (bookworm) or Debian's own (sid), and the etcd tests' server.
    "bookworm-wheels": ["libffi8", "libsqlite3-0", "libssl3", "libncursesw6", "libreadline8", "libuuid1",
                        "libnsl2", "libbz2-1.0", "liblzma5", "libgdbm6", "libgdbm-compat4", "libleveldb1d",
                        "openssl", "etcd-server?"],
    "sid-wheels": ["python3.14-venv", "python3.15-venv", "libleveldb1d", "openssl", "etcd-server?"],
}
# Roots whose name is not their suite's, and those of another architecture than this machine's.
ROOT_SUITES = {"bookworm-wheels": "bookworm", "sid-wheels": "sid", "bullseye-arm64": "bullseye"}
ROOT_ARCHES = {"bullseye-arm64": "arm64"}
# Debian's CPython by major.minor, and the suite that has it.
DEBIAN_PYTHONS = {"3.11": "bookworm", "3.13": "trixie", "3.14": "sid", "3.15": "sid"}
DEBIAN_TESTED = ["3.14", "3.15"]  # the ones pyenv lacks here, tested in the test command
DEBIAN_RELEASES = {"bookworm": "12", "trixie": "13"}  # what /etc/debian_version begins with
# Not copied into a root with the checkout: what builds, runs and git leave.
NOT_COPIED = shutil.ignore_patterns(".git", ".venv", ".cache", ".nox", "build", "_skbuild", "dist", "wheelhouse",
                                    "site", "__pycache__", ".mypy_cache", ".pytest_cache", ".hypothesis", "*.so",
                                    "*.egg-info")


@contextmanager
def locked(path):
    """The block holds an exclusive lock on the file path (made if missing)."""
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def replace_symlink(link, target):
    """link made a symbolic link to target, in one step (others may be reading it)."""
    link.parent.mkdir(parents=True, exist_ok=True)
    if link.is_symlink() and os.readlink(link) == target:
        return
    if link.exists() and not link.is_symlink():
        raise Failed("%s is in the way of a link to %s" % (link, target))
    tmp = link.with_name(".%s.%d" % (link.name, os.getpid()))
    tmp.unlink(missing_ok=True)
    tmp.symlink_to(target)
    os.replace(tmp, link)


def make_root(session, name):
    """The root of ROOT_PACKAGES called name, made if missing or changed; returns its path."""
    path = cache_dir() / "hosts" / name
    suite = ROOT_SUITES.get(name, name)
    step(session, "making the Debian %s root (debootstrap)" % name, "bash", str(REPO / "scripts" / "debian-root.sh"),
         suite, str(path), *ROOT_PACKAGES[name], external=True, env={"KV_ITER_ROOT_ARCH": ROOT_ARCHES.get(name, "")})
    return path


class DebianRoot:
    """A Debian root file system (made on first use, kept in the host cache), with a copy of this
    checkout at the checkout's own path in it.

    Inside, the checkout's path is the copy and the root's own path leads to its /tmp, so the
    paths the shared steps pass (tests, constraints, reports in tmp()) mean the same there.
    Sessions side by side share the root and, within one run of the driver, the copy."""

    def __init__(self, session, name):
        self.path = make_root(session, name)
        self.commands = REPO / ".venv" / "root-commands" / name  # made on demand, by command()
        self.commands.mkdir(parents=True, exist_ok=True)
        copy, run = self.outside(REPO), os.environ.get(RUN_VARIABLE)
        stamp = copy / ".kv-iter-copy"
        copy.parent.mkdir(parents=True, exist_ok=True)
        with locked(str(copy) + ".lock"):
            if not (run and stamp.is_file() and stamp.read_text() == run):
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(REPO, copy, symlinks=True, ignore=NOT_COPIED)
                stamp.write_text(run or "")
        replace_symlink(self.outside(self.path / "tmp"), "/tmp")

    def outside(self, inner):
        """Where a path in the tree is here."""
        return self.path / str(inner).lstrip("/")

    def inside(self, path):
        """Where a path here, under the tree, is in it."""
        return "/" + str(Path(path).relative_to(self.path))

    def command(self, program):
        """A command here that runs the tree's program (its path in there) with the arguments given."""
        cmd = self.commands / program.strip("/").replace("/", "_")
        write_command(cmd, '#!/bin/sh\nexec bash "%s" "%s" "%s" "$@"\n'
                      % (REPO / "scripts" / "in-debian-root.sh", self.path, program))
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


# ---------------------------------------------------------------- the wheels' toolchain
# The wheels' C++ is compiled and linked by Debian bullseye's GCC 10 against its glibc 2.31, run
# where the build runs (this machine, the sid root for Debian's 3.14 and 3.15, an arm64 root for
# the aarch64 wheels) with the bullseye root of the architecture as its sysroot: headers, C
# library, C++ runtime and crt files all come from there, the assembler, linker and the
# compiler's own shared libraries from the build's side.  Linked against them, with the C++
# runtime linked in, the native LevelDB handle needs no more than manylinux2014 allows (newer
# ones would need glibc 2.34 and GLIBCXX_3.4.30).
TOOLCHAIN_ROOTS = {"x86_64": "bullseye", "aarch64": "bullseye-arm64"}
TOOLCHAIN_TOOLS = ("g++", "gcc-ar", "gcc-ranlib", "gcc-nm")  # what CMake looks for beside the compiler


class WheelToolchain:
    """The bullseye root of the architecture (made on first use, kept in the host cache) as the
    wheels' sysroot, with LevelDB and snappy built there as static archives
    (scripts/static-leveldb.sh, once per pin of their sources), and the compiler commands that use
    it in the root's /opt/kv-iter-toolchain."""

    def __init__(self, session, arch="x86_64"):
        self.path = make_root(session, TOOLCHAIN_ROOTS[arch])
        self.triplet = arch + "-linux-gnu"
        with locked(str(self.path) + ".toolchain.lock"):
            # Absolute symbolic links among the libraries would lead the linker out of the
            # sysroot, to the build side's own: they are made relative.
            for sub in ("usr/lib", "usr/lib64", "usr/lib/" + self.triplet):
                if (self.path / sub).is_dir():
                    relative_links(self.path, self.path / sub)
            self.bin = self.path / "opt" / "kv-iter-toolchain" / "bin"
            self.bin.mkdir(parents=True, exist_ok=True)
            for tool in TOOLCHAIN_TOOLS:
                (real,) = (self.path / "usr" / "bin").glob("%s-%s-[0-9]*" % (self.triplet, tool))
                sysroot = " --sysroot=%s" % self.path if tool == "g++" else ""
                write_command(self.bin / tool, '#!/bin/sh\nexec %s%s "$@"\n' % (real, sysroot))
        out = step(session, "LevelDB and snappy as static archives (scripts/static-leveldb.sh)", "bash",
                   str(REPO / "scripts" / "static-leveldb.sh"), str(self.path), external=True, silent=True)
        self.prefix = self.path / out.strip().splitlines()[-1].lstrip("/")

    def settings(self, include=None):
        """pip's options that build the package with this toolchain and the static LevelDB.

        include: a directory of the build's side with the interpreter's headers of Debian's
        multiarch kind in it (pyconfig.h includes <TRIPLET/pythonX.Y/pyconfig.h> from the system's
        headers, which the sysroot replaces), as a path there; it alone is seen, after the sysroot's."""
        flags = ["--config-settings=cmake.define.CMAKE_CXX_FLAGS=-idirafter " + include] if include else []
        return ["--config-settings=cmake.define.CMAKE_CXX_COMPILER=%s" % (self.bin / "g++"),
                "--config-settings=cmake.define.KV_ITER_LEVELDB_STATIC=%s" % self.prefix, *flags]

    def multiarch_headers(self, directory, mm):
        """Makes directory (a path in a Debian root) the include directory settings() takes for
        that root's CPython mm."""
        Path(directory, self.triplet).mkdir(parents=True, exist_ok=True)
        link = Path(directory, self.triplet, "python" + mm)
        link.unlink(missing_ok=True)
        link.symlink_to("/usr/include/%s/python%s" % (self.triplet, mm))

    @contextmanager
    def seen_from(self, tree):
        """The toolchain at its own path in the root file system tree too while the block runs
        (bound in read-only)."""
        there = Path(tree) / str(self.path).lstrip("/")
        there.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "--bind", str(self.path), str(there)], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", str(there)], check=True)
            yield
        finally:
            subprocess.run(["umount", "-l", str(there)], check=False)


def relative_links(top, directory):
    """The absolute symbolic links in directory (under the tree top) point to the same file in the tree, relatively."""
    for entry in os.scandir(directory):
        target = os.readlink(entry.path) if entry.is_symlink() else ""
        if target.startswith("/"):
            tmp = entry.path + ".kv-iter"
            os.symlink(os.path.relpath(str(top) + target, directory), tmp)
            os.replace(tmp, entry.path)


def write_command(path, text):
    """path made an executable script of text, replaced in one step where it differs (others may be running it)."""
    if path.is_file() and path.read_text() == text:
        return
    tmp = path.with_name(".%s.%d" % (path.name, os.getpid()))
    tmp.write_text(text)
    tmp.chmod(0o755)
    os.replace(tmp, path)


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
        yield root.venv(session, root_venv(name), "/usr/bin/python" + mm)


def root_venv(name):
    """Where a venv of this checkout's called name is in a root (other checkouts share the root)."""
    return "/venv/%s/%s" % (checkout_key(), name)

# ---------------------------------------------------------------- aarch64 wheels
# An arm64 Debian root file system per suite of DEBIAN_PYTHONS (bookworm's 3.11, trixie's 3.13,
# sid's 3.14 and 3.15), run under qemu-user-static: its python3.X builds the wheel from the sdist
# (as pip on an arm64 machine would) and a fresh venv there tests it.
ARM64_PYTHONS = list(DEBIAN_PYTHONS)
# g++ and the headers build the module (g++ also brings the assembler, the linker and the
# compiler's libraries beside the bullseye sysroot's GCC); libleveldb-dev builds plyvel, which has no arm64 wheel;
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
               "test_leveldb_end_to_end.py", "test_leveldb_native.py", "test_leveldb_interop.py"]
ARM64_UNUSED = {"mypy", "basedpyright", "psutil"}  # test dependencies only the files left out import
ARM64_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
             "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_CERT": "/etc/ssl/certs/host-ca-certificates.crt"}


class Arm64Root:
    """The arm64 root of the suite that has CPython mm, in the host cache, made once (debootstrap from
    Debian's archive) and kept while its package list stays; arm64 binaries run through
    binfmt_misc and qemu-aarch64.  Its commands run with its own environment only."""

    def __init__(self, session, mm):
        suite = DEBIAN_PYTHONS[mm]
        self.path = cache_dir() / ("arm64-" + suite)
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
            self.path.parent.mkdir(parents=True, exist_ok=True)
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

