"""EtcdHandle on a real three-member etcd cluster (tests/etcd_cluster.py).

Paging at one revision across page sizes and both directions, writes during a
scan, members failing mid-scan, compaction, bounded memory over 100,000 keys,
and the module's scans on top of the handle against tests/pymodel.py.
"""

import base64
import contextlib
import json
import socket
import ssl
import subprocess
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pytest

import lib_zad.kv_iter as kv
import pymodel
from conftest import MemoryStore, drain, in_forked_child
from etcd_cluster import etcd_cluster, find_etcd, make_certificate, start_cluster  # noqa: F401  (the session fixture)
from lib_zad.handles import HandleClosedError
from lib_zad.handles.etcd import EtcdCompactedError, EtcdError, EtcdHandle, EtcdOutcomeUnknownError, EtcdUnavailableError

# etcd's own limit on the operations of one transaction (--max-txn-ops).
TXN_OPS = 128

# Keys around the edges of bytewise order: zero bytes, 0xFF tails, prefixes
# of each other; values of every length, the empty one too.
ITEMS = sorted(
    [(b"\x00", b"zero"), (b"\x00\x00", b""), (b"a", b"1"), (b"a\x00", b"2"), (b"a\xff", b"3"), (b"a\xff\xff", b"4")]
    + [(b"ab", b""), (b"b", b"5"), (b"b\x00", b"6"), (b"\xff", b"7"), (b"\xff\xff", b"8" * 300)]
    + [(b"k%03d" % i, b"v%d" % i * (i % 5)) for i in range(50)]
)


def fill(handle, items):
    items = list(items)
    for i in range(0, len(items), TXN_OPS):
        handle.put_many(items[i : i + TXN_OPS])


@pytest.fixture
def cluster(etcd_cluster):
    etcd_cluster.wipe()
    return etcd_cluster


@pytest.fixture
def make_handle(cluster):
    """EtcdHandle(endpoints, ...) over the cluster, filled with `items`; closed at the end."""
    made = []

    def make(items=(), page_size=1000, endpoints=None, timeout=5.0, **options):
        handle = EtcdHandle(
            cluster.endpoints if endpoints is None else endpoints, page_size=page_size, timeout=timeout, **options
        )
        made.append(handle)
        fill(handle, items)
        return handle

    yield make
    for handle in made:
        handle.close()


def expected(items, key_from=None, key_to=None, include_value=True, reverse=False):
    return list(MemoryStore(items).RangeIter(key_from, key_to, include_value, reverse))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stub:
    """An endpoint on loopback that takes requests and answers as etcd never
    would: with `reply` (a whole HTTP reply, to every request, or a function
    of the connection and the request's head and body that writes one), not at all
    (`hold`), or a byte of a reply every `drip` seconds; the requests before
    that get the replies of `first`, one each; each reply `delay` seconds after
    its request.  Every request's first line is kept in `requests`."""

    def __init__(self, reply=None, hold=False, drip=None, tls=None, first=(), delay=0):
        self.reply, self.first, self.delay = reply, list(first), delay
        self.hold, self.drip, self.tls = hold, drip, tls
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.url = "http%s://127.0.0.1:%d" % ("s" if tls else "", self.port)
        self.stopping = threading.Event()
        self.connections = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.1)  # so that close() is seen
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            self.connections.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            if self.tls is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                while len(data) < length:
                    data += conn.recv(65536)
                body, data = data[:length], data[length:]
                self.requests.append(head.split(b"\r\n")[0].decode())
                if self.stopping.wait(self.delay):
                    return
                if self.first:
                    conn.sendall(self.first.pop(0))
                    continue
                if self.hold:
                    self.stopping.wait()
                    return
                if self.drip is not None:
                    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 100:
                        if self.stopping.wait(self.drip):
                            return
                        conn.sendall(bytes([byte]))
                    return
                if callable(self.reply):
                    self.reply(conn, head, body)
                    return
                conn.sendall(self.reply)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.stopping.set()
        self.listener.close()
        for conn in self.connections:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)
            conn.close()
        self.thread.join(5)


@pytest.fixture
def stub():
    """Stub(...) endpoints, every one closed at the end, also when the test fails."""
    made = []

    def make(*args, **kwargs):
        made.append(Stub(*args, **kwargs))
        return made[-1]

    yield make
    for s in made:
        s.close()


def http_reply(status, body, content_type="application/json"):
    return b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s" % (
        status.encode(), content_type.encode(), len(body), body
    )


# -- without a cluster ------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([],), {}, ValueError, "EtcdHandle needs at least one endpoint"),
        (({"http://127.0.0.1:2379": 1},), {}, TypeError, "endpoints must be a str or a list or tuple of str, not dict"),
        ((["ftp://127.0.0.1:2379"],), {}, ValueError, "not an etcd endpoint (http[s]://host:port): 'ftp://127.0.0.1:2379'"),
        (("http://127.0.0.1:2379/v3",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): 'http://127.0.0.1:2379/v3'"),
        (("not a url",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): 'not a url'"),
        (("127.0.0.1:x",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): '127.0.0.1:x'"),
        (("127.0.0.1:0",), {}, ValueError, "not an etcd endpoint (http[s]://host:port): '127.0.0.1:0'"),
        # Credentials never appear in a message, also when refused.
        (("http://u:secret@127.0.0.1:2379",), {}, ValueError,
         "an etcd endpoint must not hold credentials (give user= and password=): 'http://***@127.0.0.1:2379'"),
        (([b"127.0.0.1:2379"],), {}, TypeError, "an etcd endpoint must be a str such as 'http://127.0.0.1:2379', not bytes"),
        (("127.0.0.1:2379",), {"page_size": 0}, ValueError, "page_size must be a positive int below 2**63, not 0"),
        (("127.0.0.1:2379",), {"page_size": True}, ValueError, "page_size must be a positive int below 2**63, not True"),
        (("127.0.0.1:2379",), {"page_size": 2**63}, ValueError,
         "page_size must be a positive int below 2**63, not 9223372036854775808"),
        (("127.0.0.1:2379",), {"page_bytes": 1.5}, ValueError, "page_bytes must be a positive int below 2**63, not 1.5"),
        (("127.0.0.1:2379",), {"timeout": 0}, ValueError, "timeout must be a positive, finite number of seconds, not 0"),
        (("127.0.0.1:2379",), {"timeout": float("inf")}, ValueError,
         "timeout must be a positive, finite number of seconds, not inf"),
        (("127.0.0.1:2379",), {"user": "root"}, ValueError, "user and password are given together: password is missing"),
        (("127.0.0.1:2379",), {"password": "secret"}, ValueError, "user and password are given together: user is missing"),
        (("https://127.0.0.1:2379",), {"cert_cert": "c.pem"}, ValueError,
         "cert_cert and cert_key are given together: cert_key is missing"),
        (("https://127.0.0.1:2379",), {"cert_key": "k.pem"}, ValueError,
         "cert_cert and cert_key are given together: cert_cert is missing"),
        ((["https://127.0.0.1:2379", "http://127.0.0.1:2380"],), {"user": "u", "password": "secret"}, ValueError,
         "user and password need endpoints of one scheme, all https:// or all http://: with both, they would go "
         "in clear to an http:// endpoint whenever an https:// one does not answer"),
    ],
)
def test_bad_construction(args, kwargs, error, message):
    with pytest.raises(error) as info:
        EtcdHandle(*args, **kwargs)
    assert str(info.value) == message


def test_an_option_it_does_not_know_is_refused():
    with pytest.raises(TypeError) as info:
        EtcdHandle("127.0.0.1:2379", client_option=1)
    # From 3.10 the host names the class in front.
    assert str(info.value).endswith("__init__() got an unexpected keyword argument 'client_option'")


def test_endpoint_forms():
    with EtcdHandle(["127.0.0.1:1", "https://[::1]:2", "http://localhost"], page_size=7) as handle:
        assert handle.endpoints == ["http://127.0.0.1:1", "https://[::1]:2", "http://localhost:2379"]
        assert repr(handle) == "<EtcdHandle http://127.0.0.1:1 https://[::1]:2 http://localhost:2379 page_size=7>"
    assert repr(handle).endswith(" closed>")
    with EtcdHandle(" 127.0.0.1:1, http://127.0.0.1:2,", user="alice", password="secret") as handle:
        assert handle.endpoints == ["http://127.0.0.1:1", "http://127.0.0.1:2"]
        assert repr(handle) == "<EtcdHandle http://127.0.0.1:1 http://127.0.0.1:2 page_size=1000 user='alice'>"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda h: h.RangeIter("a"), TypeError, "key_from must be bytes, bytearray, memoryview or None, not 'str'"),
        (lambda h: h.RangeIter(None, 5), TypeError, "key_to must be bytes, bytearray, memoryview or None, not 'int'"),
        (lambda h: h.put("k", b"v"), TypeError, "key must be bytes, bytearray or memoryview, not 'str'"),
        (lambda h: h.put(b"k", None), TypeError, "value must be bytes, bytearray or memoryview, not 'NoneType'"),
        (lambda h: h.put(b"", b"v"), ValueError, "etcd has no empty key"),
        (lambda h: h.put_many([(b"k", b"v"), (b"", b"v")]), ValueError, "etcd has no empty key"),
        (lambda h: h.get(1), TypeError, "key must be bytes, bytearray or memoryview, not 'int'"),
    ],
)
def test_bad_arguments_are_refused_before_any_request(call, error, message):
    # The endpoint does not exist: a request would raise EtcdUnavailableError.
    with EtcdHandle("127.0.0.1:%d" % closed_port()) as handle:
        with pytest.raises(error) as info:
            call(handle)
        assert str(info.value) == message


READS = [
    ("RangeIter", lambda h: h.RangeIter()),
    ("get", lambda h: h.get(b"k")),
    ("snapshot", lambda h: h.snapshot()),
]
WRITES = [
    ("put", "put", lambda h: h.put(b"k", b"v")),
    ("delete", "delete", lambda h: h.delete(b"k")),
    ("put_many", "put_many", lambda h: h.put_many([(b"k", b"v")])),
]


# What a member answers to a read of the revision, for a handle's first write.
REVISION = http_reply("200 OK", b'{"header":{"revision":"1"}}')


def test_a_cluster_that_does_not_answer_is_named(stub):
    # One endpoint refuses connections, the other takes requests and never answers.
    silent = stub(hold=True)
    refused = "http://127.0.0.1:%d" % closed_port()
    with EtcdHandle([refused, silent.url], timeout=0.2) as handle:
        for _, call in READS:
            with pytest.raises(EtcdUnavailableError) as info:
                call(handle)
            assert str(info.value) == "no etcd endpoint answered: %s (connection refused), %s (no answer within 0.2 s)" % (
                refused, silent.url,
            )
            assert info.value.endpoints == [refused, silent.url]
            assert isinstance(info.value, ConnectionError)
    # A write that reached the silent endpoint may still be applied there: never sent again.
    with EtcdHandle([refused, silent.url], timeout=0.2) as handle:
        for _, name, call in WRITES:
            sent = len(silent.requests)
            with pytest.raises(EtcdOutcomeUnknownError) as info:
                call(handle)
            assert str(info.value) == (
                "the outcome of %s at %s is unknown: no answer within 0.2 s after the request was sent; "
                "it was not sent again, and it may have been applied or may still be" % (name, silent.url)
            )
            assert info.value.endpoint == silent.url and info.value.endpoints == [refused, silent.url]
            assert isinstance(info.value, EtcdUnavailableError)
            assert silent.requests[sent:] == ["POST /v3/kv/txn HTTP/1.1"]


def test_one_deadline_bounds_a_request_however_slowly_it_is_answered(stub):
    dripping = stub(drip=0.05)
    with EtcdHandle([dripping.url, dripping.url], timeout=0.5) as handle:
        started = time.monotonic()
        with pytest.raises(EtcdUnavailableError) as info:
            handle.get(b"k")
        took = time.monotonic() - started
    assert str(info.value) == "no etcd endpoint answered: %s (no answer within 0.5 s), %s (no answer within 0.5 s)" % (
        dripping.url, dripping.url,
    )
    # A byte every 0.05 s would keep a per-read timeout waiting for 6 s.
    assert took < 1.5, took


def test_one_deadline_bounds_a_write_with_all_its_tries(stub):
    # Every try of the guarded write finds its key changed since, 0.4 s later: the third
    # try is under way when the call's one second is over.
    changed = stub(http_reply("200 OK", b'{"header":{"revision":"7"},"responses":[{"response_range":'
                                        b'{"kvs":[{"key":"aw==","mod_revision":"7","value":"dg=="}]}}]}'), delay=0.4)
    with EtcdHandle([changed.url], timeout=1) as handle:
        started = time.monotonic()
        with pytest.raises(EtcdOutcomeUnknownError) as info:
            handle.put(b"k", b"v")
        took = time.monotonic() - started
    assert str(info.value) == (
        "the outcome of put at %s is unknown: no answer within 1 s after the request was sent; it was not sent "
        "again, and it may have been applied or may still be" % changed.url
    )
    assert changed.requests == ["POST /v3/kv/txn HTTP/1.1"] * 3
    # Twenty tries of 0.4 s each would take 8 s.
    assert took < 1.5, took


def streaming(framing):
    """A reply that streams 64 MiB of one JSON string, framed by Content-Length or by chunks."""
    # Made here, before the test traces memory: the stub runs in the same process.
    piece = b"x" * (1 << 20)
    if framing == "chunked":
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        frame = b"%x\r\n%s\r\n" % (len(piece), piece)
    else:
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 30)
        frame = piece

    def send(conn, request_head, request_body):
        conn.sendall(head)
        for _ in range(64):
            conn.sendall(frame)

    return send


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
@pytest.mark.parametrize("call", ["get", "revision", "put"])
def test_every_reply_is_bounded_in_bytes(stub, framing, call):
    endpoint = stub(streaming(framing), first=[REVISION] if call == "put" else [])
    with EtcdHandle([endpoint.url], page_bytes=1024) as handle:
        if call == "put":
            assert handle.revision() == 1
        tracemalloc.start()
        try:
            with pytest.raises(EtcdUnavailableError) as info:
                {"get": lambda: handle.get(b"k"), "revision": handle.revision,
                 "put": lambda: handle.put(b"k", b"v")}[call]()
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    bound = 1024 + (16 << 20) if call == "get" else 1 << 20
    if call == "put":
        assert type(info.value) is EtcdOutcomeUnknownError
        assert str(info.value) == (
            "the outcome of put at %s is unknown: a reply larger than %d bytes; it was not sent again, and it may "
            "have been applied or may still be" % (endpoint.url, bound)
        )
    else:
        assert str(info.value) == "no etcd endpoint answered: %s (a reply larger than %d bytes)" % (endpoint.url, bound)
    # The reply's bytes up to the bound, and a copy of them; never the 64 MiB.
    assert peak < 3 * bound + (1 << 20), peak


def token_reply(token, *rows):
    """etcd's reply to an authentication, with `token`; it also answers a range with `rows`."""
    kvs = [{"key": base64.b64encode(k).decode(), "value": base64.b64encode(v).decode()} for k, v in rows]
    return http_reply("200 OK", json.dumps({"header": {"revision": "5"}, "token": token, "kvs": kvs}).encode())


@pytest.mark.parametrize("token", ["tok\r\nX-Injected: 1", "t\u00f8ken", "\u2713", "a b", "tab\t"],
                         ids=["CR LF", "latin-1", "beyond latin-1", "space", "tab"])
def test_a_token_that_is_not_visible_ascii_is_a_refused_authentication(stub, token):
    endpoint = stub(token_reply("good.token", (b"k", b"v")), first=[token_reply(token)])
    with EtcdHandle([endpoint.url], user="u", password="pw") as handle:
        with pytest.raises(EtcdError) as info:
            handle.get(b"k")
        assert type(info.value) is EtcdError
        assert str(info.value) == (
            "etcd refused user 'u': the token it gave is not a plain visible-ASCII string (from %s)" % endpoint.url
        )
        assert endpoint.requests == ["POST /v3/auth/authenticate HTTP/1.1"]  # nothing sent with it
        # The handle is not stuck with it: the next call authenticates anew.
        assert handle.get(b"k") == b"v"
        assert endpoint.requests[1:] == ["POST /v3/auth/authenticate HTTP/1.1", "POST /v3/kv/range HTTP/1.1"]


def echo(conn, head, body):
    """An error page that quotes the request: its body and its Authorization line."""
    quoted = [body] + [line for line in head.split(b"\r\n") if line.lower().startswith(b"authorization:")]
    page = b"<pre>" + b" | ".join(quoted) + b"</pre>"
    conn.sendall(http_reply("500 Internal Server Error", page, "text/html"))


# A password with characters that JSON and HTML write otherwise.
PASSWORD = 'p4ss "w\u00f8rd" <&>'


@pytest.mark.parametrize("tokens, quoted", [
    ([], '{"name": "u", "password": "***"}'),  # the authentication's body
    (["s3cr3t.t0ken"], '{"key":"aw=="} | Authorization: ***'),  # the token in a request's head
], ids=["password", "token"])
def test_no_secret_appears_in_a_message(stub, tokens, quoted):
    endpoint = stub(echo, first=[token_reply(t) for t in tokens])
    with EtcdHandle([endpoint.url], user="u", password=PASSWORD) as handle:
        with pytest.raises(EtcdUnavailableError) as info:
            handle.get(b"k")
    assert str(info.value) == (
        "no etcd endpoint answered: %s (not etcd's reply (an error): HTTP 500 Internal Server Error: <pre>%s</pre>)"
        % (endpoint.url, quoted)
    )


# Range replies with a field etcd never writes so: (id, the reply's body, why).
LENIENT = [(name, b'{"header":{"revision":%s},"kvs":[{"key":"aw==","value":"dg=="}]}' % revision,
            "a revision that is not a decimal int64")
           for name, revision in [("1e300", b"1e300"), ("1e300 as a string", b'"1e300"'), ("a float", b"5.0"),
                                  ("1_0", b'"1_0"'), ("a space", b'" 5"'), ("a sign", b'"+5"'), ("negative", b"-1"),
                                  ("beyond int64", b'"9223372036854775808"'), ("hex", b'"0x10"'), ("true", b"true")]]
LENIENT += [(name, b'{"header":{"revision":"5"},"kvs":[{"key":%s,"value":%s}]}' % kv, "a range whose rows are not etcd's")
            for name, kv in [("junk in a key", (b'"a!w=="', b'"dg=="')), ("junk in a value", (b'"aw=="', b'"d g=="')),
                             ("padding inside", (b'"aw=="', b'"dg==dg=="')), ("no padding", (b'"aw=="', b'"dg"'))]]


@pytest.mark.parametrize("body, why", [c[1:] for c in LENIENT], ids=[c[0] for c in LENIENT])
def test_a_field_etcd_never_writes_so_is_that_endpoint_failing(stub, body, why):
    endpoint = stub(http_reply("200 OK", body))
    with EtcdHandle([endpoint.url]) as handle:
        with pytest.raises(EtcdUnavailableError) as info:
            handle.get(b"k")
    assert str(info.value) == "no etcd endpoint answered: %s (not etcd's reply (%s): HTTP 200 OK: %s)" % (
        endpoint.url, why, body.decode())


# Replies that are not etcd's, and whether a write that got one may have been acted on.
NOT_ETCD = [
    ("502", http_reply("502 Bad Gateway", b"<html>\n<h1>Bad   Gateway</h1></html>", "text/html"),
     "not etcd's reply (an error): HTTP 502 Bad Gateway: <html> <h1>Bad Gateway</h1></html>", True),
    ("404", http_reply("404 Not Found", b"404 page not found\n", "text/plain"),
     "not etcd's reply (an error): HTTP 404 Not Found: 404 page not found", False),
    ("401", http_reply("401 Unauthorized", b""), "not etcd's reply (an error): HTTP 401 Unauthorized, empty body", False),
    ("200 {}", http_reply("200 OK", b"{}"), "not etcd's reply (no etcd header): HTTP 200 OK: {}", True),
    ("200 html", http_reply("200 OK", b"<p>hello</p>", "text/html"),
     "not etcd's reply (not JSON): HTTP 200 OK: <p>hello</p>", True),
    ("long", http_reply("500 Internal Server Error", b"x" * 300 + b" the cause"),
     "not etcd's reply (an error): HTTP 500 Internal Server Error: " + "x" * 200 + "...", True),
    # Nested deeper than Python's JSON parser goes.
    ("200 nested", http_reply("200 OK", b"[" * 100000 + b"]" * 100000),
     "not etcd's reply (not JSON): HTTP 200 OK: " + "[" * 200 + "...", True),
    ("500 nested", http_reply("500 Internal Server Error", b'{"a":' * 100000 + b"1" + b"}" * 100000),
     "not etcd's reply (an error): HTTP 500 Internal Server Error: " + '{"a":' * 40 + "...", True),
]


@pytest.mark.parametrize("reply, why, unsure", [c[1:] for c in NOT_ETCD], ids=[c[0] for c in NOT_ETCD])
def test_a_reply_that_is_not_etcds_is_that_endpoint_failing(cluster, make_handle, stub, reply, why, unsure):
    wrong = stub(reply)
    make_handle([(b"k", b"old")])
    # Reads go on to the healthy members.
    handle = make_handle(endpoints=[wrong.url] + cluster.endpoints)
    assert handle.get(b"k") == b"old"
    assert list(handle.RangeIter()) == [(b"k", b"old")]
    assert handle.snapshot().get(b"k") == b"old"
    for _, name, call in WRITES:
        with EtcdHandle([wrong.url] + cluster.endpoints) as first_the_stub:
            if unsure:
                # The request reached something that may have passed it on: never sent again.
                with pytest.raises(EtcdOutcomeUnknownError) as info:
                    call(first_the_stub)
                assert str(info.value) == (
                    "the outcome of %s at %s is unknown: %s; it was not sent again, and it may have been applied "
                    "or may still be" % (name, wrong.url, why)
                )
                assert handle.get(b"k") == b"old"
            else:
                # A client error says the request was not acted on: the next member takes it.
                call(first_the_stub)
                assert handle.get(b"k") == (None if name == "delete" else b"v")
    # Alone, the stub's reply is named in the error.
    with EtcdHandle([wrong.url]) as alone:
        with pytest.raises(EtcdUnavailableError) as info:
            alone.get(b"k")
        assert str(info.value) == "no etcd endpoint answered: %s (%s)" % (wrong.url, why)


def test_a_write_to_a_frozen_member_is_not_sent_again(cluster, make_handle):
    handle = make_handle(timeout=2.0)
    handle.put(b"x", b"old")
    # The member that answered, which the next request goes to first: the first one, unless
    # the machine was too busy for it to answer in time and another one took the put.
    member = handle._transport._current
    with cluster.member_down(member, "pause"):
        with pytest.raises(EtcdOutcomeUnknownError) as info:
            handle.delete(b"x")
        assert info.value.endpoint == cluster.endpoints[member]
        # The next write goes to another member first, and is acknowledged.
        handle.put(b"x", b"second")
        assert handle.get(b"x") == b"second"
    time.sleep(1.0)  # the woken member's chance to apply what it held
    assert handle.get(b"x") == b"second"


def test_a_held_put_does_not_come_back_after_a_later_put_and_delete(cluster, make_handle):
    holder = make_handle(timeout=1.0)
    other = make_handle(endpoints=cluster.endpoints[1:])
    holder.put(b"k1", b"old")
    with cluster.member_down(0, "pause"):
        with pytest.raises(EtcdOutcomeUnknownError) as info:
            holder.put(b"k1", b"HELD")
        assert info.value.endpoint == cluster.endpoints[0]
        other.put(b"k1", b"later")
        other.delete(b"k1")  # the key is absent again, as before the first put
    time.sleep(1.0)  # the woken member's chance to apply what it held
    assert other.get(b"k1") is None and holder.get(b"k1") is None


def test_writes_under_contention_all_apply(make_handle):
    # Eight handles write one key at once, each write finding it changed by another.
    handles = [make_handle() for _ in range(8)]
    reader = make_handle()

    def writes(n):
        handle = handles[n]
        for i in range(40):
            if i % 10 == 9:
                handle.delete(b"hot")
            elif i % 3:
                handle.put(b"hot", b"%d.%d" % (n, i))
            else:
                handle.put_many([(b"hot", b"%d.%d" % (n, i)), (b"cold%d" % n, b"%d" % i)])
        return n

    with ThreadPoolExecutor(len(handles)) as pool:
        assert sorted(pool.map(writes, range(len(handles)))) == list(range(len(handles)))  # none raised
    assert [reader.get(b"cold%d" % n) for n in range(len(handles))] == [b"36"] * len(handles)
    handles[0].put(b"hot", b"last")
    assert reader.get(b"hot") == b"last"


def test_writes_of_other_clients_in_between_do_not_stop_a_write(make_handle):
    # Each handle's guard is older than the other's last write of x: refused, then asked again.
    one, other, reader = make_handle(), make_handle(), make_handle()
    for i in range(3):
        one.put(b"x", b"one%d" % i)
        assert reader.get(b"x") == b"one%d" % i
        other.put_many([(b"x", b"other%d" % i), (b"y", b"%d" % i)])
        assert reader.get(b"x") == b"other%d" % i
    one.delete(b"x")
    assert reader.get(b"x") is None and reader.get(b"y") == b"2"


def test_a_certificate_that_does_not_verify_names_the_cause(tmp_path, stub):
    cert, key = make_certificate(str(tmp_path))
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(cert, key)
    tls = stub(http_reply("200 OK", b"{}"), tls=server)
    # What the client's own verification says of this certificate.
    with pytest.raises(ssl.SSLCertVerificationError) as direct:
        with socket.create_connection(("127.0.0.1", tls.port)) as raw:
            ssl.create_default_context().wrap_socket(raw, server_hostname="127.0.0.1")
    with EtcdHandle(tls.url, timeout=2.0) as handle:
        with pytest.raises(EtcdError) as info:
            handle.get(b"k")
    assert str(info.value) == "the TLS certificate of %s did not verify: %s (%s)" % (
        tls.url, direct.value.verify_message, direct.value.reason,
    )
    assert not isinstance(info.value, ConnectionError)
    # Trusted, the same endpoint is asked (and its reply, not etcd's, refused).
    with EtcdHandle(tls.url, timeout=2.0, ca_cert=cert) as handle:
        with pytest.raises(EtcdUnavailableError) as info:
            handle.get(b"k")
    assert str(info.value) == "no etcd endpoint answered: %s (not etcd's reply (no etcd header): HTTP 200 OK: {})" % tls.url


def test_tls_with_a_client_certificate(tmp_path):
    if find_etcd() is None:
        pytest.skip("etcd not installed: Debian's etcd-server package gives it (apt-get install etcd-server)")
    cluster = start_cluster(1, tls=True)
    try:
        cert = cluster.cert_file
        options = dict(ca_cert=cert, cert_cert=cert, cert_key=cert.replace("cert", "key"))
        with EtcdHandle(cluster.endpoints, page_size=2, **options) as handle:
            fill(handle, ITEMS[:5])
            assert list(handle.RangeIter()) == ITEMS[:5]
        # The members require a client certificate: without one, no handshake.
        with EtcdHandle(cluster.endpoints, timeout=2.0, ca_cert=cert) as handle:
            with pytest.raises(EtcdUnavailableError) as info:
                handle.get(b"k")
        # The alert's name is the server's TLS library's: BAD_CERTIFICATE, CERTIFICATE_REQUIRED.
        prefix = "no etcd endpoint answered: %s (TLS handshake failed: " % cluster.endpoints[0]
        assert str(info.value).startswith(prefix) and "_ALERT_" in str(info.value).upper(), str(info.value)
    finally:
        cluster.close()


# -- paging at one revision ----------------------------------------------------

BOUNDS = [
    (None, None),
    (b"k010", b"k020"),
    (b"k010", b"k016"),  # exactly one page of 7
    (b"k010", b"k023"),  # exactly two
    (b"k0105", b"k0205"),  # between keys
    (b"k015", b"k015"),
    (b"k0155", b"k0155"),
    (b"k020", b"k010"),  # inverted
    (b"a\xff", b"b"),
    (None, b"a\xff\xff"),
    (b"\xff", None),
    (b"", None),
    (None, b""),
    (b"", b""),
    (None, b"\x00"),
    (b"\x00", b"\x00"),
]


@pytest.mark.parametrize("page_size", [1, 7, 1000])
def test_ranges_across_pages(make_handle, page_size):
    handle = make_handle(ITEMS, page_size=page_size)
    for key_from, key_to in BOUNDS:
        for reverse in (False, True):
            for include_value in (True, False):
                case = (key_from, key_to, include_value, reverse)
                assert list(handle.RangeIter(*case)) == expected(ITEMS, *case), case


def test_rows_and_flags(make_handle):
    handle = make_handle(ITEMS, page_size=7)
    rows = list(handle.RangeIter(bytearray(b"k001"), memoryview(b"k003"), include_value=1, reverse=0))
    assert rows == [(b"k001", b"v1"), (b"k002", b"v2v2"), (b"k003", b"v3v3v3")]
    assert all(type(k) is bytes and type(v) is bytes for k, v in rows)
    keys = list(handle.RangeIter(b"k001", b"k003", include_value=[], reverse="yes"))
    assert keys == [b"k003", b"k002", b"k001"] and all(type(k) is bytes for k in keys)


@pytest.mark.parametrize("reverse", [False, True])
def test_writes_during_a_scan_are_not_seen(make_handle, reverse):
    handle = make_handle(ITEMS, page_size=7)
    want = expected(ITEMS, b"a", b"k040", reverse=reverse)
    cursor = handle.RangeIter(b"a", b"k040", reverse=reverse)
    # Before the first step too: the first page was read by RangeIter.
    handle.put(b"a\x01", b"new")
    rows = [next(cursor) for _ in range(10)]
    for key in (b"k030", b"ab", b"k039"):
        handle.delete(key)
    fill(handle, [(b"k%03d" % i, b"changed") for i in range(50)] + [(b"k0305", b"new")])
    rows += list(cursor)
    assert rows == want
    assert list(cursor) == [] and next(cursor, None) is None


def test_a_snapshot_keeps_its_revision_across_writes(make_handle):
    handle = make_handle(ITEMS, page_size=7)
    with handle.snapshot() as snap:
        handle.delete(b"k001")
        handle.put(b"k002", b"changed")
        handle.put(b"k0015", b"new")
        assert snap.get(b"k001") == b"v1" and handle.get(b"k001") is None
        assert snap.get(b"k0015") is None and snap.get(b"") is None
        assert list(snap.RangeIter(b"k000", b"k003", reverse=True)) == expected(ITEMS, b"k000", b"k003", reverse=True)
        assert list(snap.RangeIter()) == ITEMS
        # A second snapshot sees the writes.
        assert handle.snapshot().get(b"k002") == b"changed"
        assert repr(snap) == "<EtcdSnapshot revision=%d of %s>" % (snap.revision, " ".join(handle.endpoints))
    with pytest.raises(HandleClosedError):
        snap.RangeIter()


def test_put_get_delete_and_atomic_batches(make_handle):
    handle = make_handle()
    assert handle.get(b"k") is None and handle.get(b"k", b"dflt") == b"dflt" and handle.get(b"") is None
    handle.put(b"k", b"")
    assert handle.get(b"k") == b""
    handle.delete(b"k")
    handle.delete(b"k")  # absent: nothing happens
    assert handle.get(b"k") is None
    # A key given twice gets its last value, as in a LevelDB batch.
    handle.put_many([(b"x", b"1"), (b"y", b"2"), (b"x", b"3")])
    assert list(handle.RangeIter()) == [(b"x", b"3"), (b"y", b"2")]

    def failing():
        yield b"p", b"1"
        raise KeyError("from the pairs")

    with pytest.raises(KeyError):
        handle.put_many(failing())
    # One transaction more than etcd allows: refused whole.
    with pytest.raises(EtcdError) as info:
        handle.put_many((b"t%03d" % i, b"v") for i in range(TXN_OPS + 1))
    assert str(info.value) == "etcdserver: too many operations in txn request (put_many, from %s)" % handle.endpoints[0]
    assert list(handle.RangeIter()) == [(b"x", b"3"), (b"y", b"2")]


def test_close_ends_cursors_and_snapshots(make_handle):
    handle = make_handle(ITEMS, page_size=7)
    cursor = handle.RangeIter()
    untouched = handle.RangeIter(reverse=True)
    snap = handle.snapshot()
    assert next(cursor) == ITEMS[0]
    message = "%r is closed" % handle  # named as it was while open
    handle.close()
    handle.close()
    for call in (
        lambda: next(cursor),  # mid-page
        lambda: next(untouched),  # its page never started
        lambda: snap.RangeIter(),
        lambda: snap.get(b"a"),
        lambda: handle.RangeIter(),
        lambda: handle.get(b"a"),
        lambda: handle.put(b"a", b"1"),
        lambda: handle.put_many([]),
        lambda: handle.delete(b"a"),
        lambda: handle.snapshot(),
    ):
        with pytest.raises(HandleClosedError) as info:
            call()
        assert str(info.value) == message


def test_a_forked_child_asks_on_connections_of_its_own(make_handle):
    handle = make_handle([(b"p", b"parent"), (b"c", b"child")])
    assert handle.get(b"p") == b"parent"  # a connection kept alive, which the child inherits
    seen = set()
    child_done = threading.Event()

    def parent_reads():
        while not child_done.is_set():
            seen.add(handle.get(b"p"))

    def child():
        got = {handle.get(b"c") for _ in range(300)}
        handle.put(b"from child", b"1")
        handle.close()  # its own connections only
        return sorted(v.decode() for v in got)

    reader = threading.Thread(target=parent_reads)
    reader.start()
    try:
        assert in_forked_child(child) == ["child"]
    finally:
        child_done.set()
        reader.join()
    assert seen == {b"parent"}
    assert handle.get(b"from child") == b"1" and handle.get(b"p") == b"parent"


def range_reply(*pairs, revision=5):
    """etcd's reply to a range, with `pairs`."""
    kvs = [{"key": base64.b64encode(k).decode(), "value": base64.b64encode(v).decode()} for k, v in pairs]
    return http_reply("200 OK", json.dumps({"header": {"revision": str(revision)}, "kvs": kvs,
                                            "count": str(len(kvs))}).encode())


def test_a_forked_child_never_sends_on_its_parents_connection(stub):
    endpoint = stub(range_reply((b"k", b"v")))
    with EtcdHandle([endpoint.url]) as handle:
        assert handle.get(b"k") == b"v" and len(endpoint.connections) == 1

        def child():
            value = handle.get(b"k")
            handle.close()
            return value.decode()

        assert in_forked_child(child) == "v"
        assert handle.get(b"k") == b"v"
        # One connection more, the child's; the parent's own still serves it.
        assert len(endpoint.connections) == 2 and len(endpoint.requests) == 3



# Replies whose framing leaves in doubt where they end, each followed by bytes
# that would answer the next request on the same connection.
STALE = range_reply((b"k", b"STALE"))
DOUBTFUL = [
    ("negative Content-Length", b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + STALE),
    ("Content-Length 1_0", b"HTTP/1.1 200 OK\r\nContent-Length: 1_0\r\n\r\n0123456789" + STALE),
    ("Content-Length +5", b"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nabcde" + STALE),
    ("two Content-Lengths", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nab" + STALE),
    ("Content-Length list", b"HTTP/1.1 200 OK\r\nContent-Length: 2, 4\r\n\r\nab" + STALE),
    ("chunk size 0x", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nab\r\n0\r\n\r\n" + STALE),
    ("chunk size with a sign", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n" + STALE),
    ("chunk longer than its size",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n" + STALE),
    ("chunked and Content-Length",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\nab\r\n0\r\n\r\n" + STALE),
    ("a coding other than chunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + STALE),
    ("a space before a colon", b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nab" + STALE),
    ("a folded line", b"HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nab" + STALE),
    ("a bare LF", b"HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\nab" + STALE),
    ("surplus after Content-Length", range_reply((b"k", b"first")) + STALE),
]


@pytest.mark.parametrize("reply", [c[1] for c in DOUBTFUL], ids=[c[0] for c in DOUBTFUL])
def test_a_connection_whose_framing_is_in_doubt_is_never_used_again(stub, reply):
    endpoint = stub(range_reply((b"k", b"right")), first=[reply])
    with EtcdHandle([endpoint.url]) as handle:
        first = handle.get(b"k")
        # A reply that parses whole is taken; any other is that endpoint failing, and the
        # read asks again, on a new connection.
        assert first == (b"first" if reply.startswith(range_reply((b"k", b"first"))) else b"right")
        assert handle.get(b"k") == b"right"
        assert handle.get(b"k") == b"right"
        # The doubtful connection and the one after it, which is kept.
        assert len(endpoint.connections) == 2


# Ranges whose rows are not those of the request: (id, the request, the rows of the reply).
OUTSIDE = [
    ("another key", lambda h: h.get(b"k"), [(b"x", b"1")]),
    ("a key above the range", lambda h: list(h.RangeIter(b"a", b"c")), [(b"b", b"1"), (b"c\x00", b"2")]),
    ("a key below the range", lambda h: list(h.RangeIter(b"b", b"c")), [(b"a", b"1"), (b"b", b"2")]),
    ("keys out of order", lambda h: list(h.RangeIter(b"a", b"c")), [(b"b", b"1"), (b"a", b"2")]),
    ("ascending, asked descending", lambda h: list(h.RangeIter(b"a", b"c", reverse=True)), [(b"a", b"1"), (b"b", b"2")]),
    ("one key twice", lambda h: list(h.RangeIter()), [(b"a", b"1"), (b"a", b"1")]),
    ("more rows than the limit", lambda h: list(h.RangeIter()), [(b"a", b"1"), (b"b", b"2"), (b"c", b"3")]),
]


@pytest.mark.parametrize("call, rows", [c[1:] for c in OUTSIDE], ids=[c[0] for c in OUTSIDE])
def test_a_range_reply_outside_the_range_asked_for_is_that_endpoint_failing(stub, call, rows):
    reply = range_reply(*rows)
    endpoint = stub(reply)
    with EtcdHandle([endpoint.url], page_size=2) as handle:
        with pytest.raises(EtcdUnavailableError) as info:
            call(handle)
    body = reply.split(b"\r\n\r\n", 1)[1].decode()
    assert str(info.value) == (
        "no etcd endpoint answered: %s (not etcd's reply (a range whose keys fall outside the range asked for): "
        "HTTP 200 OK: %s)" % (endpoint.url, body)
    )


# -- members failing -------------------------------------------------------------


def served_by(cluster, make_handle, member, items, page_size, timeout):
    """A handle that asks `member` first, and the others after it."""
    endpoints = [cluster.endpoints[member]] + [e for i, e in enumerate(cluster.endpoints) if i != member]
    return make_handle(items, page_size=page_size, endpoints=endpoints, timeout=timeout)


@pytest.mark.parametrize("role, how", [("leader", "kill"), ("follower", "kill"), ("leader", "pause")])
def test_a_member_down_mid_scan_changes_no_row(cluster, make_handle, role, how):
    leader = cluster.leader()
    member = leader if role == "leader" else (leader + 1) % cluster.size
    # Long enough for an election: a request that waits for one must not time out.
    handle = served_by(cluster, make_handle, member, ITEMS, page_size=5, timeout=3.0)
    for reverse in (False, True):
        cursor = handle.RangeIter(reverse=reverse)
        rows = [next(cursor) for _ in range(5)]  # the whole first page
        with cluster.member_down(member, how):
            rows += list(cursor)
            assert handle.get(b"k001") == b"v1"
        assert rows == expected(ITEMS, reverse=reverse)


def test_two_of_three_down_is_a_clear_error_and_the_scan_goes_on_after(cluster, make_handle):
    handle = make_handle(ITEMS, page_size=5, timeout=0.5)
    cursor = handle.RangeIter()
    rows = [next(cursor) for _ in range(5)]
    urls = cluster.endpoints
    message = (
        "no etcd endpoint answered: %s (connection refused), %s (connection refused), %s (no answer within 0.5 s)"
        % tuple(urls)
    )
    with cluster.member_down(0), cluster.member_down(1):
        for call in (lambda: next(cursor), lambda: handle.RangeIter()):
            started = time.monotonic()
            with pytest.raises(EtcdUnavailableError) as info:
                call()
            assert str(info.value) == message
            assert time.monotonic() - started < 15  # a safety net: never a hang
    # The failed page is asked for again: the scan ends with every row, none lost.
    rows += list(cursor)
    assert rows == ITEMS


def test_compaction_mid_scan_names_the_revision(cluster, make_handle):
    handle = make_handle(ITEMS, page_size=5)
    cursor = handle.RangeIter()
    snap = handle.snapshot()
    rows = [next(cursor) for _ in range(5)]
    handle.put(b"later", b"x")
    cluster.compact(cluster.revision())
    message = (
        "etcd revision %d has been compacted away: what reads at it (a scan, a snapshot) "
        "cannot go on consistently; start anew" % cursor.revision
    )
    for call in (lambda: next(cursor), lambda: next(cursor), lambda: snap.get(b"a"), lambda: snap.RangeIter()):
        # Asked again, the same error: a compacted scan never ends as if complete.
        with pytest.raises(EtcdCompactedError) as info:
            call()
        assert str(info.value) == message
        assert info.value.revision == cursor.revision == snap.revision
    assert rows == ITEMS[:5]
    assert len(list(handle.RangeIter())) == len(ITEMS) + 1


# -- authentication ---------------------------------------------------------------

ROOT_PASSWORD = "s3cret-root"


@pytest.fixture(scope="module")
def auth_cluster():
    """A one-member cluster with authentication on and tokens that expire after 2 s."""
    if find_etcd() is None:
        pytest.skip("etcd not installed: Debian's etcd-server package gives it (apt-get install etcd-server)")
    cluster = start_cluster(1, ["--auth-token", "simple", "--auth-token-ttl", "2"])
    try:
        cluster.enable_auth(ROOT_PASSWORD)
        yield cluster
    finally:
        cluster.close()


def test_authentication_renews_an_expired_token_mid_scan(auth_cluster):
    with EtcdHandle(auth_cluster.endpoints, page_size=2, user="root", password=ROOT_PASSWORD) as handle:
        assert ROOT_PASSWORD not in repr(handle)
        fill(handle, ITEMS[:9])
        cursor = handle.RangeIter()
        rows = [next(cursor) for _ in range(3)]
        time.sleep(3.5)  # the token expires while the scan is paused
        rows += list(cursor)
        assert rows == ITEMS[:9]
        time.sleep(3.5)
        handle.put(b"after", b"expiry")
        assert handle.get(b"after") == b"expiry"


@pytest.mark.parametrize("user, password", [("root", "wrong-password"), ("nobody", ROOT_PASSWORD)])
def test_wrong_credentials_name_the_user_never_the_password(auth_cluster, user, password):
    with EtcdHandle(auth_cluster.endpoints, user=user, password=password) as handle:
        with pytest.raises(EtcdError) as info:
            handle.get(b"k")
    assert str(info.value) == (
        "etcd refused user %r: etcdserver: authentication failed, invalid user ID or password (from %s)"
        % (user, auth_cluster.endpoints[0])
    )
    assert not isinstance(info.value, ConnectionError)


def test_without_credentials_etcds_refusal_passes_on(auth_cluster):
    with EtcdHandle(auth_cluster.endpoints) as handle:
        with pytest.raises(EtcdError) as info:
            handle.get(b"k")
    assert str(info.value) == "etcdserver: user name is empty (kv/range, from %s)" % auth_cluster.endpoints[0]


# -- pages bounded in bytes ----------------------------------------------------------

BIG = [(b"big%02d" % i, bytes([65 + i % 26]) * (100_000 + 7_919 * i)) for i in range(24)]


@pytest.mark.parametrize("page_size, page_bytes", [(1000, 1), (1000, 300_000), (5, 4 * 1024 * 1024), (1, 1000)])
def test_pages_bounded_in_bytes_change_no_row(make_handle, page_size, page_bytes):
    handle = make_handle(page_size=page_size, page_bytes=page_bytes)
    fill_small(handle, BIG)
    for reverse in (False, True):
        for include_value in (True, False):
            case = (b"big03", None, include_value, reverse)
            assert list(handle.RangeIter(*case)) == expected(BIG, *case), case


def fill_small(handle, items):
    for key, value in items:  # one value a request: --max-request-bytes
        handle.put(key, value)


def test_a_scan_of_large_values_holds_a_few_pages_of_bytes(make_handle):
    handle = make_handle(page_bytes=1024 * 1024)
    fill_small(handle, BIG)
    total = sum(len(v) for _, v in BIG)
    tracemalloc.start()
    try:
        count = 0
        for key, value in handle.RangeIter():
            assert (key, value) == BIG[count]
            count += 1
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == len(BIG)
    # Every value at once would be the total, about 4.6 MB, and its JSON twice
    # that; a page of about 1 MB, its JSON and the rows made of it, a few MB.
    assert peak < 5 * 1024 * 1024 < total * 2, (peak, total)


# -- 100,000 keys in bounded memory ----------------------------------------------

MANY = 100_000


def many_key(i):
    return b"row:%06d" % i


def many_value(i):
    return b"%064d" % i


def test_a_100000_key_scan_holds_one_page(cluster, make_handle):
    # Filled by eight writers, each with its own handle and member.
    writers = [make_handle(endpoints=[cluster.endpoints[i % cluster.size]]) for i in range(8)]
    chunks = range(0, MANY, TXN_OPS)

    def write(n):
        start = chunks[n]
        writers[n % len(writers)].put_many((many_key(i), many_value(i)) for i in range(start, min(start + TXN_OPS, MANY)))

    with ThreadPoolExecutor(len(writers)) as pool:
        list(pool.map(write, range(len(chunks))))

    handle = make_handle()
    tracemalloc.start()
    try:
        scan = kv.ldb_iterator(handle, start=many_key(0), stop=None)
        count = 0
        while scan.has_next():
            key, value = scan.get_next()
            assert key == many_key(count) and value == many_value(count)
            count += 1
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == MANY
    # All rows at once would take over 15 MB (each key, value and row list is
    # an object of its own); one page of 1,000 rows, with its JSON, about 1 MB.
    assert peak < 4 * 1024 * 1024, peak


# -- the module's scans on top of the handle ------------------------------------

# Each façade call with the number of rows it reads from ITEMS.
SCANS = [
    (dict(), 61),
    (dict(start=b"k010", stop=b"k020"), 10),
    (dict(start=b"k010", stop=b"k020", include_start=False, include_stop=True), 10),
    (dict(start=b"a\xff", stop=b"b\x00", include_stop=True, include_value=False), 4),
    (dict(start=b"k0105", stop=None, include_key=False), 41),
    (dict(start=None, stop=b"a\xff\xff", include_key=False, include_value=False), 6),
    (dict(start=b"k020", stop=b"k010"), 0),
    (dict(prefix=b"k01"), 10),
    (dict(prefix=b"a\xff"), 2),
    (dict(prefix=b"\xff"), 2),
    (dict(prefix=b"", include_value=False), 61),
    (dict(prefix=b"k0", include_key=False), 50),
    (dict(prefix=b"zz"), 0),
]


@pytest.mark.parametrize("scan, count", SCANS, ids=[repr(s) for s, _ in SCANS])
def test_module_scans_match_the_model(make_handle, scan, count):
    handle = make_handle(ITEMS, page_size=3)
    for reverse in (False, True):
        rows = drain(kv.ldb_iterator(handle, reverse=reverse, **scan))
        assert rows == drain(pymodel.ldb_iterator(MemoryStore(ITEMS), reverse=reverse, **scan)), reverse
        assert len(rows) == count


def test_module_range_and_prefix_scans_directly(make_handle):
    handle = make_handle(ITEMS, page_size=2)
    model = MemoryStore(ITEMS)
    for reverse in (False, True):
        args = (b"k001", b"k009", False, True, True, True, reverse)
        assert drain(kv.ldb_range_iter(handle, *args)) == drain(pymodel.ldb_range_iter(model, *args))
        args = (b"k00", True, False, reverse)
        assert drain(kv.ldb_prefix_iterator(handle, *args)) == drain(pymodel.ldb_prefix_iterator(model, *args))
