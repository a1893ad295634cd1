"""A three-member etcd cluster on loopback ports, for tests and benchmarks.

    from etcd_cluster import etcd_cluster   # the session fixture, in a test module
    cluster = shared_cluster(request.config)  # the same cluster, from anywhere

`EtcdCluster` starts the members (Debian's `etcd-server` package gives the
binary) in a temporary directory, on free 127.0.0.1 ports only, and waits until
every running member reports healthy.  Each member runs in a process group of
its own and dies with the process that started it, so nothing is left running
after a failed test or a killed test run: `close()` kills every group it
started, and so does an exit handler.  Tests stop, kill, pause and restart
single members through the methods below; `member_down()` brings the member
back (and waits for a healthy cluster) however the test ends.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

try:
    import pytest
except ImportError:  # the benchmark uses start_cluster() without pytest
    pytest = None  # type: ignore[assignment]

__all__ = ["EtcdCluster", "etcd_cluster", "find_etcd", "make_certificate", "shared_cluster", "start_cluster"]

# Where the project's test script or a developer may point at another build.
ETCD_BINARY_VARIABLE = "KV_ITER_ETCD_BIN"
_START_TIMEOUT = 30.0
_STOP_TIMEOUT = 10.0

# No proxy from the environment: the members are on this machine only.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def find_etcd() -> Optional[str]:
    """The etcd server binary, or None when it is not installed."""
    override = os.environ.get(ETCD_BINARY_VARIABLE)
    if override:
        return override if os.access(override, os.X_OK) else None
    return shutil.which("etcd") or (shutil.which("etcd", path="/usr/bin:/usr/sbin:/usr/local/bin"))


def _free_ports(count: int) -> List[int]:
    # All sockets stay bound until every port is chosen, so no two are equal.
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def _die_with_parent() -> None:
    # Runs in the child before exec: SIGKILL when the test process goes away,
    # even by SIGKILL, so that no member outlives the run.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def _http_json(url: str, body: Optional[dict] = None, timeout: float = 2.0, ca_file: Optional[str] = None) -> dict:
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
    opener = _opener
    if ca_file is not None:
        context = ssl.create_default_context(cafile=ca_file)
        context.load_cert_chain(ca_file, ca_file.replace("cert", "key"))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context))
    with opener.open(request, timeout=timeout) as response:
        return json.loads(response.read().decode())  # type: ignore[no-any-return]


def _all_threads_stopped(pid: int) -> bool:
    """Whether every thread of process ``pid`` is stopped (state T), as /proc shows it."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
        for task in tasks:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state not in ("T", "t"):
                return False
    except OSError:
        return True  # gone: it answers nothing either
    return True


class EtcdCluster:
    """Members ``m0``, ``m1``, ``m2`` (by default) of one etcd cluster on 127.0.0.1."""

    def __init__(
        self, binary: str, size: int = 3, base_dir: Optional[str] = None, extra_args: Sequence[str] = (), tls: bool = False
    ) -> None:
        self.binary = binary
        self.size = size
        self.extra_args = list(extra_args)
        # tmpfs when there is one: etcd syncs its log on every write.
        parent = base_dir or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.directory = tempfile.mkdtemp(prefix="kv-iter-etcd-", dir=parent)
        ports = _free_ports(2 * size)
        self.names = ["m%d" % i for i in range(size)]
        self.client_urls = ["http%s://127.0.0.1:%d" % ("s" if tls else "", p) for p in ports[:size]]
        # With TLS: one self-signed certificate for 127.0.0.1 is the CA, the
        # members' and the clients' (which the members require).
        self.cert_file: Optional[str] = None
        if tls:
            self.cert_file, key_file = make_certificate(self.directory)
            self.extra_args += [
                "--cert-file", self.cert_file, "--key-file", key_file,
                "--client-cert-auth", "--trusted-ca-file", self.cert_file,
            ]  # fmt: skip
        self.peer_urls = ["http://127.0.0.1:%d" % p for p in ports[size:]]
        self._procs: Dict[int, subprocess.Popen] = {}
        self._paused: set = set()
        self._down: set = set()
        atexit.register(self.close)

    @property
    def endpoints(self) -> List[str]:
        """The client URLs of all members, running or not."""
        return list(self.client_urls)

    # -- members ---------------------------------------------------------

    def _command(self, i: int) -> List[str]:
        initial = ",".join("%s=%s" % (n, u) for n, u in zip(self.names, self.peer_urls))
        return [
            self.binary,
            "--name", self.names[i],
            "--data-dir", os.path.join(self.directory, self.names[i]),
            "--listen-client-urls", self.client_urls[i],
            "--advertise-client-urls", self.client_urls[i],
            "--listen-peer-urls", self.peer_urls[i],
            "--initial-advertise-peer-urls", self.peer_urls[i],
            "--initial-cluster", initial,
            "--initial-cluster-token", os.path.basename(self.directory),
            "--initial-cluster-state", "new",
            # Short timings: a lost member is noticed, and a leader elected, fast.
            "--heartbeat-interval", "50",
            "--election-timeout", "500",
            "--logger", "zap",
        ] + self.extra_args  # fmt: skip

    def start_member(self, i: int) -> None:
        """Start member ``i`` (again, on its own data: a restart keeps its state)."""
        if i in self._procs and self._procs[i].poll() is None:
            raise RuntimeError("member %s is already running" % self.names[i])
        # etcd also reads its settings from ETCD_* variables; none may leak in.
        env = {k: v for k, v in os.environ.items() if not k.startswith("ETCD_")}
        log = open(os.path.join(self.directory, self.names[i] + ".log"), "ab")
        try:
            self._procs[i] = subprocess.Popen(
                self._command(i),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                env=env,
                cwd=self.directory,
                start_new_session=True,
                preexec_fn=_die_with_parent if sys.platform.startswith("linux") else None,
            )
        finally:
            log.close()
        self._paused.discard(i)
        self._down.discard(i)

    def _signal(self, i: int, signum: int) -> None:
        proc = self._procs.get(i)
        if proc is not None and proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signum)

    def stop_member(self, i: int) -> None:
        """Stop member ``i`` as an operator would (SIGTERM, SIGKILL if it lingers)."""
        proc = self._procs.get(i)
        if proc is None:
            return
        self._down.add(i)
        if i in self._paused:
            self._signal(i, signal.SIGCONT)
            self._paused.discard(i)
        self._signal(i, signal.SIGTERM)
        try:
            proc.wait(_STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._signal(i, signal.SIGKILL)
            proc.wait(_STOP_TIMEOUT)

    def kill_member(self, i: int) -> None:
        """Kill member ``i`` outright, as a crash would."""
        proc = self._procs.get(i)
        if proc is None:
            return
        self._down.add(i)
        self._signal(i, signal.SIGKILL)
        proc.wait(_STOP_TIMEOUT)
        self._paused.discard(i)

    def pause_member(self, i: int) -> None:
        """Freeze member ``i`` (SIGSTOP): it accepts connections but never answers. Returns
        once every thread of it has stopped: a thread still running on another core when the
        signal is sent could answer a request sent just after."""
        self._signal(i, signal.SIGSTOP)
        self._paused.add(i)
        proc = self._procs.get(i)
        if proc is None or not sys.platform.startswith("linux"):
            return
        deadline = time.monotonic() + 10.0
        while time.monotonic() < deadline and not _all_threads_stopped(proc.pid):
            time.sleep(0.005)

    def resume_member(self, i: int) -> None:
        self._signal(i, signal.SIGCONT)
        self._paused.discard(i)

    def running(self, i: int) -> bool:
        proc = self._procs.get(i)
        return proc is not None and proc.poll() is None and i not in self._paused

    @contextlib.contextmanager
    def member_down(self, i: int, how: str = "stop") -> Iterator[None]:
        """Member ``i`` stopped ("stop"), killed ("kill") or frozen ("pause") for
        the block; afterwards it runs again and the cluster is healthy."""
        {"stop": self.stop_member, "kill": self.kill_member, "pause": self.pause_member}[how](i)
        try:
            yield
        finally:
            if i in self._paused:
                self.resume_member(i)
            elif not self.running(i):
                self.start_member(i)
            self.wait_healthy()

    # -- the whole cluster -----------------------------------------------

    def start(self) -> None:
        """Start every member and wait until the cluster is healthy."""
        for i in range(self.size):
            self.start_member(i)
        self.wait_healthy()

    def _healthy(self, i: int) -> bool:
        try:
            reply = _http_json(self.client_urls[i] + "/health", timeout=1.0, ca_file=self.cert_file)
        except (OSError, ValueError):
            return False
        return reply.get("health") == "true"

    def wait_healthy(self, timeout: float = _START_TIMEOUT) -> None:
        """Return once every running member is healthy; raise after ``timeout`` s."""
        deadline = time.monotonic() + timeout
        while True:
            for i, proc in self._procs.items():
                # Only members stopped on purpose may be down; one that exited
                # on its own (a port taken, a bad flag) is an error.
                if proc.poll() is not None and i not in self._down:
                    raise RuntimeError(
                        "etcd member %s exited with %s:\n%s" % (self.names[i], proc.returncode, self.log_tail(i))
                    )
            if all(self._healthy(i) for i in range(self.size) if self.running(i)):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(
                    "etcd cluster not healthy after %.0f s:\n%s"
                    % (timeout, "\n".join(self.log_tail(i) for i in range(self.size)))
                )
            time.sleep(0.1)

    def log_tail(self, i: int, lines: int = 15) -> str:
        path = os.path.join(self.directory, self.names[i] + ".log")
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return "%s: no log" % self.names[i]
        return "\n".join("%s| %s" % (self.names[i], line) for line in text[-lines:])

    def request(self, path: str, body: dict, member: int = 0, timeout: float = 10.0) -> dict:
        """POST ``body`` to the JSON gateway of a member (``/v3/...``), for what
        the handle does not offer (compaction, say)."""
        return _http_json(self.client_urls[member] + path, body, timeout, self.cert_file)

    def leader(self) -> int:
        """The index of the member that leads now."""
        running = [i for i in range(self.size) if self.running(i)]
        ids = {}
        leader_id = None
        for i in running:
            status = self.request("/v3/maintenance/status", {}, member=i)
            ids[status["header"]["member_id"]] = i
            leader_id = leader_id or status.get("leader")
        if leader_id not in ids:
            raise RuntimeError("no running member leads the cluster")
        return ids[leader_id]

    def revision(self) -> int:
        return int(self.request("/v3/kv/range", {"key": "AA==", "count_only": True})["header"]["revision"])

    def compact(self, revision: int) -> None:
        """Compact the history up to ``revision``: older revisions can no longer be read."""
        self.request("/v3/kv/compaction", {"revision": revision, "physical": True})

    def enable_auth(self, root_password: str) -> None:
        """Turn etcd's authentication on, with the user root (role root) the only one."""
        self.request("/v3/auth/user/add", {"name": "root", "password": root_password})
        self.request("/v3/auth/role/add", {"name": "root"})
        self.request("/v3/auth/user/grant", {"user": "root", "role": "root"})
        self.request("/v3/auth/enable", {})

    def wipe(self) -> None:
        """Delete every key (the history stays, up to the last compaction)."""
        self.request("/v3/kv/deleterange", {"key": "AA==", "range_end": "AA=="})

    def close(self) -> None:
        """Kill every member this object started and remove their data. Idempotent."""
        for i, proc in list(self._procs.items()):
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(_STOP_TIMEOUT)
        self._procs.clear()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> EtcdCluster:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "EtcdCluster(%r)" % (self.client_urls,)


def make_certificate(directory: str) -> Tuple[str, str]:
    """A self-signed certificate for 127.0.0.1 and its key: (cert.pem, key.pem) in ``directory``."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True,
    )  # fmt: skip
    return cert, key


def start_cluster(size: int = 3, extra_args: Sequence[str] = (), tls: bool = False) -> EtcdCluster:
    """A running cluster; raises RuntimeError when etcd is missing or does not start.
    A port taken between choosing and binding makes a member exit: then try anew."""
    binary = find_etcd()
    if binary is None:
        raise RuntimeError("no etcd binary: install Debian's etcd-server (apt-get install etcd-server)")
    for attempt in range(3):
        cluster = EtcdCluster(binary, size, extra_args=extra_args, tls=tls)
        try:
            cluster.start()
            return cluster
        except RuntimeError:
            cluster.close()
            if attempt == 2:
                raise
    raise AssertionError("unreachable")


_shared: Optional[EtcdCluster] = None
_shared_failure: Optional[str] = None


def shared_cluster(config: Optional[pytest.Config] = None) -> EtcdCluster:
    """The one cluster of this test process, started on first use and killed
    when pytest ends (``config``'s cleanup) or, failing that, at exit.  Skips
    the calling test when etcd is not installed; a cluster that would not
    start fails every test that asks for it, without trying again."""
    global _shared, _shared_failure
    if _shared is None:
        if find_etcd() is None:
            pytest.skip("etcd not installed: Debian's etcd-server package gives it (apt-get install etcd-server)")
        if _shared_failure is not None:
            pytest.fail(_shared_failure, pytrace=False)
        try:
            _shared = start_cluster()
        except RuntimeError as e:
            _shared_failure = "the etcd test cluster did not start: %s" % e
            raise
        if config is not None:
            config.add_cleanup(_close_shared)
    return _shared


def _close_shared() -> None:
    global _shared
    if _shared is not None:
        _shared.close()
        _shared = None


def etcd_cluster(request: pytest.FixtureRequest) -> EtcdCluster:
    """A healthy three-member cluster for the whole session, killed at its end."""
    return shared_cluster(request.config)


if pytest is not None:
    etcd_cluster = pytest.fixture(scope="session")(etcd_cluster)
