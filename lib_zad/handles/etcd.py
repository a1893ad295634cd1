"""A database handle over an etcd v3 cluster, through etcd's JSON gateway.

No client package is needed: the handle speaks HTTP/1.1 to the gateway
(``/v3/kv/...``) itself, through :mod:`lib_zad.handles._http`, because it must
know for every request whether it reached a member (a write is sent once),
bound each request by one deadline, and bound a page's reply in bytes; no
general client gives all three.

``RangeIter`` reads the range in pages of at most ``page_size`` keys and about
``page_bytes`` bytes, every page at the revision of the first one, so one scan
is one consistent snapshot of the store as it was when ``RangeIter`` was
called, however many requests it takes and however long the caller pauses
between rows.  A member that does not answer is skipped for the next
endpoint, which reads the same revision; a revision compacted away mid-scan
ends the scan with :class:`EtcdCompactedError`.
"""

from __future__ import annotations

import base64
import binascii
import functools
import html
import json
import math
import random
import re
import ssl
import sys
import threading
import time
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, TypeVar, Union
from urllib.parse import urlsplit

from . import _http
from ._base import _HANDLES, BytesLike, Row, _Closable, check_bound, check_bytes, check_pairs, successor

__all__ = [
    "EtcdHandle",
    "EtcdSnapshot",
    "EtcdError",
    "EtcdUnavailableError",
    "EtcdOutcomeUnknownError",
    "EtcdCompactedError",
]

DEFAULT_PAGE_SIZE = 1000
DEFAULT_PAGE_BYTES = 4 * 1024 * 1024
DEFAULT_TIMEOUT = 5.0
# etcd >= 3.4 serves the gateway here.
_API_PATH = "/v3/"
_COMPACTED = "required revision has been compacted"
# etcd's limits are int64.
_INT64_MAX = 2**63 - 1
# The most keys whose mod revision a handle keeps, for its next writes of them.
_KNOWN_KEYS = 4096
# The longest pause between two tries of a write whose keys others keep writing.
_MAX_BACKOFF = 0.05
# A pause between rounds over the endpoints while a member is up but cannot answer yet.
_ROUND_PAUSE = 0.1
# etcd's range_end: a single zero byte is "every key from key on".
_OPEN_END = b"\x00"
# etcd has no empty key, so the lowest key there is is b"\x00".
_LOWEST_KEY = b"\x00"
# The bytes a reply that is not a page of rows may hold (a revision, a
# transaction's outcome, a token, an error): a few hundred in practice.
_SMALL_REPLY = 1 << 20
# What a page may hold beyond page_bytes: its one row is read however large,
# and etcd takes values up to --max-request-bytes (1.5 MiB by default; 10 MiB
# is the most etcd's documentation advises), base64-encoded in the reply.
_LARGEST_ROW = 16 << 20
# What a token may be, since it goes into a request's head as it is.
_TOKEN = re.compile(r"[\x21-\x7e]+")
# How much of a reply that is not etcd's a message shows.
_EXCERPT = 200

if sys.version_info >= (3, 11):
    # Strict: a character outside the alphabet, or padding out of place, is an error.
    _b64decode = functools.partial(binascii.a2b_base64, strict_mode=True)
else:
    _b64decode = functools.partial(base64.b64decode, validate=True)
# A revision as the gateway writes an int64: decimal digits only.
_DECIMAL = re.compile(r"[0-9]{1,19}")
_T = TypeVar("_T")


def _b64(data: bytes) -> str:
    return binascii.b2a_base64(data, newline=False).decode("ascii")


class EtcdError(Exception):
    """etcd refused a request (``etcd_message``: etcd's own words, such as
    ``etcdserver: too many operations in txn request``), or none of the
    endpoints answered (:class:`EtcdUnavailableError`)."""

    etcd_message: str = ""


class EtcdUnavailableError(EtcdError, ConnectionError):
    """No endpoint answered; the message names each one and why.  Nothing was
    changed by the request: asking again later is safe."""

    def __init__(self, message: str, endpoints: Sequence[str]) -> None:
        super().__init__(message)
        self.endpoints = list(endpoints)

    def __reduce__(self) -> Any:
        return type(self), (str(self), self.endpoints)


class EtcdOutcomeUnknownError(EtcdUnavailableError):
    """A write reached ``endpoint`` but no answer of etcd's came back: it may
    have been applied, or may be applied later (a member that was frozen
    applies what it holds when it wakes).  It was not sent again."""

    def __init__(self, message: str, endpoints: Sequence[str], endpoint: str) -> None:
        super().__init__(message, endpoints)
        self.endpoint = endpoint

    def __reduce__(self) -> Any:
        return type(self), (str(self), self.endpoints, self.endpoint)


class EtcdCompactedError(EtcdError):
    """The revision a scan or snapshot reads at was compacted away."""

    def __init__(self, revision: int) -> None:
        super().__init__(
            "etcd revision %d has been compacted away: what reads at it (a scan, a "
            "snapshot) cannot go on consistently; start anew" % revision
        )
        self.revision = revision

    def __reduce__(self) -> Any:
        return type(self), (self.revision,)


# -- endpoints and options -----------------------------------------------------

_HOST = re.compile(r"[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]")


def _shown(text: str) -> str:
    """``text`` with any credentials in it replaced, for a message."""
    return re.sub(r"(//)?[^/@]*@", lambda m: (m.group(1) or "") + "***@", text, count=1)


class _Endpoint(NamedTuple):
    scheme: str
    host: str
    port: int
    url: str  # canonical, as messages and ``endpoints`` show it


def _endpoint(text: object) -> _Endpoint:
    """One endpoint, ``host:port`` or ``http[s]://host:port``."""
    if not isinstance(text, str):
        raise TypeError("an etcd endpoint must be a str such as 'http://127.0.0.1:2379', not %s" % type(text).__name__)
    text = text.strip()
    parts = urlsplit(text if "://" in text else "http://" + text)
    if "@" in parts.netloc:
        raise ValueError(
            "an etcd endpoint must not hold credentials (give user= and password=): %r" % _shown(text)
        )
    try:
        port = 2379 if parts.port is None else parts.port
    except ValueError:
        port = -1
    netloc_host = parts.netloc.rsplit(":", 1)[0] if not parts.netloc.endswith("]") else parts.netloc
    if (
        parts.scheme not in ("http", "https")
        or not parts.hostname
        or not _HOST.fullmatch(netloc_host)
        or not 0 < port < 65536
        or parts.path not in ("", "/")
        or parts.query
        or parts.fragment
    ):
        raise ValueError("not an etcd endpoint (http[s]://host:port): %r" % text)
    host = parts.hostname
    shown = "[%s]" % host if ":" in host else host
    return _Endpoint(parts.scheme, host, port, "%s://%s:%d" % (parts.scheme, shown, port))


def _endpoints(given: object) -> List[_Endpoint]:
    if isinstance(given, str):
        items: List[object] = list(given.split(","))
    elif isinstance(given, (list, tuple)):
        items = list(given)
    else:
        raise TypeError("endpoints must be a str or a list or tuple of str, not %s" % type(given).__name__)
    parsed = [_endpoint(e) for e in items if not (isinstance(e, str) and not e.strip())]
    if not parsed:
        raise ValueError("EtcdHandle needs at least one endpoint")
    return parsed


def _positive_int(name: str, value: object, most: int = _INT64_MAX) -> int:
    if type(value) is not int or not 0 < value <= most:
        raise ValueError("%s must be a positive int below 2**63, not %r" % (name, value))
    return value


def _tls_context(ca_cert: Optional[str], cert_cert: Optional[str], cert_key: Optional[str]) -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=ca_cert)
    if cert_cert is not None:
        context.load_cert_chain(cert_cert, cert_key)
    return context


# -- replies ---------------------------------------------------------------------


class _NotEtcd(Exception):
    """A reply that is not etcd's: at first the reason, then (from ``_parse``)
    the whole description, with the reply's status."""

    status = 0


class _Page(NamedTuple):
    revision: int
    rows: List[Row]
    more: bool
    size: int  # bytes of the reply


def _revision(body: Dict[str, Any]) -> int:
    header = body.get("header")
    if not isinstance(header, dict):
        raise _NotEtcd("no etcd header")
    # The gateway sends an int64 as a decimal string; anything else (a float,
    # 1e300, 1_0, beyond int64) would go back to etcd in the next request.
    if "revision" not in header:
        raise _NotEtcd("no revision in its header")
    try:
        return _int64(header["revision"])
    except ValueError:
        raise _NotEtcd("a revision that is not a decimal int64") from None


def _any_reply(body: Dict[str, Any], size: int) -> int:
    return _revision(body)


class _Txn(NamedTuple):
    succeeded: bool
    revision: int
    mod_revisions: Dict[bytes, int]  # when it failed: each key's, 0 for an absent one


def _int64(value: object) -> int:
    """An int64 of etcd's, as the gateway writes it: a decimal string (or an int)."""
    if type(value) is str and _DECIMAL.fullmatch(value):
        value = int(value)
    if type(value) is not int or not 0 <= value <= _INT64_MAX:
        raise ValueError(value)
    return value


def _txn_reply(keys: List[bytes]) -> Callable[[Dict[str, Any], int], _Txn]:
    """The parser of the reply to a guarded write of ``keys``, whose failure reads each key."""

    def parse(body: Dict[str, Any], size: int) -> _Txn:
        revision = _revision(body)
        succeeded = body.get("succeeded", False)  # the gateway leaves out a false one
        if not isinstance(succeeded, bool):
            raise _NotEtcd("a transaction without its fields")
        if succeeded:
            return _Txn(True, revision, {})
        mods: Dict[bytes, int] = {}
        try:
            responses = body["responses"]
            if type(responses) is not list or len(responses) != len(keys):
                raise ValueError(responses)
            for key, response in zip(keys, responses):
                kvs = response["response_range"].get("kvs", [])
                if kvs and (len(kvs) != 1 or _b64decode(kvs[0]["key"]) != key):
                    raise ValueError(kvs)
                mods[key] = _int64(kvs[0]["mod_revision"]) if kvs else 0
        except (KeyError, TypeError, AttributeError, ValueError, binascii.Error):
            raise _NotEtcd("a transaction whose reads are not etcd's") from None
        return _Txn(False, revision, mods)

    return parse


def _range_reply(with_value: bool, payload: Dict[str, Any]) -> Callable[[Dict[str, Any], int], _Page]:
    """The parser of the reply to the range read ``payload`` asks for."""
    low = _b64decode(payload["key"])
    end = _b64decode(payload["range_end"]) if "range_end" in payload else None
    descending = payload.get("sort_order") == "DESCEND"

    def inside(keys: List[bytes]) -> bool:
        # The keys in the order asked for, each within [key, range_end) (or
        # the one key asked for): any other row answers another request.
        if not keys:
            return True
        if end is None:
            return keys == [low]
        ordered = all(map(bytes.__gt__ if descending else bytes.__lt__, keys, keys[1:]))
        lowest, highest = (keys[-1], keys[0]) if descending else (keys[0], keys[-1])
        return ordered and lowest >= low and (end == _OPEN_END or highest < end)

    def parse(body: Dict[str, Any], size: int) -> _Page:
        revision = _revision(body)
        kvs = body.get("kvs", [])
        more = body.get("more", False)
        if not isinstance(kvs, list) or not isinstance(more, bool):
            raise _NotEtcd("a range without its fields")
        try:
            if with_value:
                # The gateway leaves out empty fields, so an empty value has none.
                rows: List[Row] = [(_b64decode(kv["key"]), _b64decode(kv.get("value", ""))) for kv in kvs]
            else:
                rows = [_b64decode(kv["key"]) for kv in kvs]
        except (KeyError, TypeError, AttributeError, binascii.Error, ValueError):
            raise _NotEtcd("a range whose rows are not etcd's") from None
        limit = payload.get("limit")
        keys = [row[0] for row in rows] if with_value else rows
        if (limit is not None and len(rows) > limit) or not inside(keys):  # type: ignore[arg-type]
            raise _NotEtcd("a range whose keys fall outside the range asked for")
        return _Page(revision, rows, more, size)

    return parse


def _token_reply(body: Dict[str, Any], size: int) -> str:
    _revision(body)
    token = body.get("token")
    if not isinstance(token, str) or not token:
        raise _NotEtcd("an authentication without a token")
    return token


def _excerpt(data: bytes, scrub: Callable[[str], str]) -> str:
    # Scrubbed first, so that neither the cut nor the spaces made one can leave part of a secret.
    text = " ".join(scrub(data.decode("utf-8", "replace")).split())
    return text if len(text) <= _EXCERPT else text[:_EXCERPT] + "..."


def _not_etcd(reply: _http.Reply, why: str, scrub: Callable[[str], str]) -> str:
    shown = _excerpt(reply.body, scrub)
    return "not etcd's reply (%s): HTTP %d %s%s" % (
        why, reply.status, reply.reason, ": " + shown if shown else ", empty body"
    )


def _etcd_error(reply: _http.Reply) -> Optional[Tuple[int, str]]:
    """(gRPC code, etcd's words) when ``reply`` is the gateway's error, else None."""
    try:
        body = json.loads(reply.body)
    except (ValueError, RecursionError):  # nested too deep for the parser: not etcd's either
        return None
    if not isinstance(body, dict) or type(body.get("code")) is not int:
        return None
    message = body.get("error") or body.get("message")
    if not isinstance(message, str) or not message:
        return None
    return body["code"], message


# What etcd's errors mean for the request.
_REFUSED, _RENEW, _AUTH_FAILED, _NOT_APPLIED, _UNSURE = range(5)
# Refusals every member would repeat: bad argument, not found, permission,
# precondition, out of range (compaction), unimplemented, data loss.
_REFUSED_CODES = {3, 5, 6, 7, 9, 11, 12, 15}
# Said before the request is proposed, so a write was not applied.
_NOT_APPLIED_WORDS = ("no leader", "too many requests", "unhealthy cluster", "not capable")


def _meaning(code: int, message: str) -> int:
    if "invalid auth token" in message or "revision of auth store is old" in message or "user name is empty" in message:
        return _RENEW
    if "authentication failed" in message:
        return _AUTH_FAILED
    if any(words in message for words in _NOT_APPLIED_WORDS):
        return _NOT_APPLIED
    if code in _REFUSED_CODES or (code == 8 and "space exceeded" in message):
        return _REFUSED
    # Unavailable, deadline exceeded, cancelled, internal: a proposal may be under way.
    return _UNSURE


# The forms of tokens kept for scrubbing: the current one's and a few before
# it, which a reply to a request made before a renewal may still quote.
_KEPT_SECRETS = 16


def _forms(secret: str) -> List[str]:
    """The forms of ``secret`` a reply may quote: as it is, as JSON wrote it in
    a request, and as an HTML page escapes either; the longest first."""
    forms = {secret, json.dumps(secret)[1:-1]}
    forms |= {html.escape(f) for f in forms}
    return sorted((f for f in forms if f), key=len, reverse=True)


class _Transport:
    """Requests to the endpoints: to the one that answered last and, when it
    does not answer, to each other one in turn; a write only while it provably
    reached none."""

    def __init__(
        self,
        endpoints: List[_Endpoint],
        timeout: float,
        tls: Optional[ssl.SSLContext],
        credentials: Optional[Tuple[str, str]],
        api_path: str,
    ) -> None:
        self.urls = [e.url for e in endpoints]
        self.timeout = timeout
        self._pools = [_http.Pool(e.host, e.port, tls if e.scheme == "https" else None) for e in endpoints]
        self._hosts = [e.url.split("//", 1)[1] for e in endpoints]
        self._api = api_path.rstrip("/")
        self._credentials = credentials
        self._token: Optional[str] = None
        # What no message may show: the password and the tokens this handle
        # was given, as they are and as a request's JSON or an HTML page quotes them.
        self._password: List[str] = [] if credentials is None else _forms(credentials[1])
        self._tokens: List[str] = []
        self._current = 0
        # The highest store revision any reply has shown.
        self.seen = 0

    def _request(self, i: int, path: str, body: bytes) -> bytes:
        head = "POST %s%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
            self._api, path, self._hosts[i], len(body)
        )
        if self._token is not None:
            head += "Authorization: %s\r\n" % self._token
        return head.encode("latin-1") + b"\r\n" + body

    def _scrub(self, text: str) -> str:
        """``text`` (from a reply) with every secret in it replaced."""
        # The longest first, so that no part of one is left where another holds it.
        for secret in sorted(self._password + self._tokens, key=len, reverse=True):
            text = text.replace(secret, "***")
        return text

    def _exchange(
        self, i: int, path: str, body: bytes, deadline: _http.Deadline, max_body: int
    ) -> _http.Reply:
        try:
            return self._pools[i].exchange(self._request(i, path, body), deadline, self.timeout, max_body)
        except (_http.NotSent, _http.NoAnswer) as e:
            # The reason may quote a line of the reply.
            e.reason = self._scrub(e.reason)
            raise

    def _authenticate(self, i: int, deadline: _http.Deadline) -> None:
        """A token for this handle's user, from endpoint ``i``."""
        assert self._credentials is not None
        user, password = self._credentials
        self._token = None
        body = json.dumps({"name": user, "password": password}).encode()
        try:
            reply = self._exchange(i, "/auth/authenticate", body, deadline, _SMALL_REPLY)
        except _http.NoAnswer as e:
            # The request this token was for has not been sent.
            raise _http.NotSent(e.reason, e.timed_out) from None
        except _http.TooLarge:
            raise _http.NotSent("an authentication reply larger than %d bytes" % _SMALL_REPLY) from None
        error = _etcd_error(reply) if reply.status != 200 else None
        if error is not None and _meaning(*error) in (_AUTH_FAILED, _REFUSED, _RENEW):
            words = self._scrub(error[1])
            failure = EtcdError("etcd refused user %r: %s (from %s)" % (user, words, self.urls[i]))
            failure.etcd_message = words
            raise failure
        try:
            token = self._parse(reply, _token_reply)
        except _NotEtcd as e:
            raise _http.NotSent(str(e)) from None
        if not _TOKEN.fullmatch(token):
            # It goes into every request's head: a CR LF there would add lines
            # of the endpoint's choosing, anything outside ASCII cannot go at all.
            raise EtcdError(
                "etcd refused user %r: the token it gave is not a plain visible-ASCII string (from %s)"
                % (user, self.urls[i])
            )
        self._token = token
        self._tokens = (self._tokens + _forms(token))[-_KEPT_SECRETS:]

    def _parse(self, reply: _http.Reply, parse: Callable[[Dict[str, Any], int], _T]) -> _T:
        try:
            if reply.status != 200:
                raise _NotEtcd("an error")
            try:
                body = json.loads(reply.body)
            except (ValueError, RecursionError):
                raise _NotEtcd("not JSON") from None
            if not isinstance(body, dict):
                raise _NotEtcd("not a JSON object")
            result = parse(body, len(reply.body))
            self.seen = max(self.seen, _revision(body))
            return result
        except _NotEtcd as e:
            described = _NotEtcd(_not_etcd(reply, str(e), self._scrub))
            described.status = reply.status
            raise described from None

    def call(
        self,
        path: str,
        payload: Dict[str, Any],
        parse: Callable[[Dict[str, Any], int], _T],
        write: bool = False,
        max_body: int = _SMALL_REPLY,
        name: Optional[str] = None,
        overall: Optional[_http.Deadline] = None,
        shrink: bool = False,
    ) -> _T:
        """etcd's reply, through ``parse``, from the first endpoint that answers.
        While one is up but unable to answer (an election under way), the
        endpoints are asked again, in rounds, by ``overall`` (the call's
        deadline: ``len(endpoints) * timeout`` from now by default); every
        attempt on one endpoint within ``timeout``.  A reply is read up to
        ``max_body`` bytes: a larger one is that endpoint failing, or, with
        ``shrink``, :class:`_http.TooLarge` for the caller to ask for less."""
        count = len(self._pools)
        overall = overall or self.deadline()
        failures: List[Optional[str]] = [None] * count
        body = json.dumps(payload, separators=(",", ":")).encode()
        name = name or path.strip("/")
        while True:
            transient = False
            for step in range(count):
                i = (self._current + step) % count
                try:
                    deadline = overall.sooner(self.timeout)
                    deadline.left()
                except OSError:
                    break  # out of time
                try:
                    if self._credentials is not None and self._token is None:
                        self._authenticate(i, deadline)
                    reply = self._exchange(i, path, body, deadline, max_body)
                    error = _etcd_error(reply) if reply.status != 200 else None
                    if error is not None and _meaning(*error) == _RENEW and self._credentials is not None:
                        # The token expired (or the auth store changed): refused
                        # before anything was done, so it is safe to ask again.
                        self._authenticate(i, deadline)
                        reply = self._exchange(i, path, body, deadline, max_body)
                        error = _etcd_error(reply) if reply.status != 200 else None
                    if error is None:
                        result = self._parse(reply, parse)
                        self._current = i
                        return result
                except _http.NotSent as e:
                    failures[i] = e.reason
                    transient = transient or e.timed_out
                    continue
                except _http.NoAnswer as e:
                    if write:
                        self._unsure(i, name, e.reason + " after the request was sent")
                    failures[i] = e.reason
                    transient = True
                    continue
                except _http.TooLarge:
                    if shrink:
                        raise
                    why = "a reply larger than %d bytes" % max_body
                    if write:
                        self._unsure(i, name, why)
                    failures[i] = why
                    continue
                except _http.TLSVerifyFailed as e:
                    raise EtcdError("the TLS certificate of %s did not verify: %s" % (self.urls[i], e.reason)) from None
                except _NotEtcd as e:
                    status = e.status
                    if write and not (400 <= status < 500 and status != 408 or status == 503):
                        # Only a client error or a 503 says the request was not acted on.
                        self._unsure(i, name, str(e))
                    failures[i] = str(e)
                    transient = transient or status == 503
                    continue
                code, message = error
                meaning = _meaning(code, message)
                message = self._scrub(message)
                if meaning in (_REFUSED, _AUTH_FAILED, _RENEW):
                    # etcd itself said no: every member would say the same.
                    failure = EtcdError("%s (%s, from %s)" % (message, name, self.urls[i]))
                    failure.etcd_message = message
                    raise failure
                if meaning == _UNSURE and write:
                    self._unsure(i, name, "etcd answered %r" % message)
                failures[i] = message
                transient = True
            try:
                if not transient or overall.left() <= _ROUND_PAUSE:
                    break
            except OSError:
                break
            time.sleep(_ROUND_PAUSE)
        if not any(failures):
            raise EtcdUnavailableError(
                "no etcd endpoint answered within the call's %g s" % (count * self.timeout), self.urls
            )
        raise EtcdUnavailableError(
            "no etcd endpoint answered: "
            + ", ".join("%s (%s)" % (url, why) for url, why in zip(self.urls, failures) if why is not None),
            self.urls,
        )

    def deadline(self) -> _http.Deadline:
        """The deadline of one call, every request and try of it included."""
        return _http.Deadline(len(self._pools) * self.timeout)

    def _unsure(self, i: int, name: str, why: str) -> None:
        # The next request goes elsewhere first: this member holds one it may still apply.
        self._current = (i + 1) % len(self._pools)
        raise EtcdOutcomeUnknownError(
            "the outcome of %s at %s is unknown: %s; it was not sent again, and it may have been "
            "applied or may still be" % (name, self.urls[i], why),
            self.urls,
            self.urls[i],
        )

    def close(self) -> None:
        for pool in self._pools:
            pool.close()
        self._token = None

    def forget_connections(self) -> None:
        for pool in self._pools:
            pool.forget()


class EtcdCursor:
    """A ``RangeIter`` cursor: the rows of one range at one revision, read a
    page at a time.  A page that cannot be read raises, and the next step tries
    the same page again, so an error never ends the scan early in silence."""

    __slots__ = (
        "_owner", "_handle", "_page", "_rows", "_payload", "_revision", "_more", "_descending", "_with_value",
        "__weakref__",
    )  # fmt: skip

    def __init__(
        self,
        owner: Union[EtcdHandle, EtcdSnapshot],
        handle: EtcdHandle,
        payload: Dict[str, Any],
        revision: int,
        page: _Page,
        descending: bool,
        with_value: bool,
    ) -> None:
        self._owner = owner  # the handle or the snapshot it came from
        self._handle = handle
        self._payload = payload
        self._revision = revision
        self._descending = descending
        self._with_value = with_value
        owner._depend(self)  # close() empties the page in hand
        self._take(page)

    @property
    def revision(self) -> int:
        """The store revision every page of this scan is read at."""
        return self._revision

    def _take(self, page: _Page) -> None:
        self._more = page.more
        self._page = page.rows
        self._rows = iter(page.rows)

    def __iter__(self) -> EtcdCursor:
        return self

    def __next__(self) -> Row:
        for row in self._rows:
            return row
        return self._next_page()

    def _next_page(self) -> Row:
        self._owner._check_open()
        # Bounded: etcd sets "more" only on a full page, and each page starts
        # past the last key of the one before.
        while self._more:
            if not self._page:
                raise EtcdError("etcd announced more rows but sent none (at revision %d)" % self._revision)
            last = self._page[-1]
            last_key: bytes = last[0] if self._with_value else last  # type: ignore[assignment]
            payload = dict(self._payload)
            if self._descending:
                payload["range_end"] = _b64(last_key)
            else:
                payload["key"] = _b64(successor(last_key))
            # Raises with the state untouched, so the next step asks again.
            page = self._handle._read_page(payload, self._revision, self._with_value)
            self._payload = payload
            self._take(page)
            for row in self._rows:
                return row
        raise StopIteration

    def _release(self, owner: str) -> None:
        # At close: the page in hand is emptied in place, so the next step
        # finds it at its end and then the closed handle or snapshot.
        self._page.clear()

    def __repr__(self) -> str:
        return "<EtcdCursor revision=%d of %r>" % (self._revision, self._handle)


class EtcdHandle(_Closable):
    """A database handle over an etcd v3 cluster.

    ``endpoints``: the members' client URLs (``http://host:port``, ``https://...``
    or ``host:port``), as a list or one comma-separated string; requests go to
    one of them, and to the next when it does not answer.  ``page_size``: keys
    per range request, and ``page_bytes``: about how many bytes a page's reply
    may hold (a page is made smaller when its rows are large; one row is always
    read, however large).  ``timeout``: seconds one request may take on one
    endpoint, connecting, sending and reading included; a call gives up after at
    most ``len(endpoints) * timeout`` with :class:`EtcdUnavailableError`.

    ``user`` and ``password``: etcd's own authentication (the token is renewed
    when it expires).  ``ca_cert``: the CA bundle that https endpoints are
    verified against (the system's by default); ``cert_cert`` and ``cert_key``:
    this client's certificate and key, given together.  ``api_path``: where the
    gateway is served (``/v3/``).  No request is made until the handle is used.

    A write (``put``, ``delete``, ``put_many``) is sent once: it goes to the next
    endpoint only when it provably never reached the one before; when it was sent
    but no answer of etcd's came back, :class:`EtcdOutcomeUnknownError`.

    Keys are non-empty byte strings (etcd has no empty key), values byte strings.

    Raises TypeError for endpoints that are not a str or a list or tuple of
    str, a user or password that is not a str, or an empty user; ValueError
    for no endpoint, one that is not ``http[s]://host:port`` or holds
    credentials, a ``page_size`` or ``page_bytes`` that is not a positive int,
    a ``timeout`` that is not a positive finite number, ``user`` without
    ``password`` or ``cert_cert`` without ``cert_key`` (or the other way
    round), or an ``api_path`` that does not start with ``/``; OSError
    (``ssl.SSLError`` among them) for certificate files that cannot be read
    or loaded.
    """

    def __init__(
        self,
        endpoints: Union[str, Sequence[str]],
        page_size: int = DEFAULT_PAGE_SIZE,
        timeout: float = DEFAULT_TIMEOUT,
        *,
        page_bytes: int = DEFAULT_PAGE_BYTES,
        user: Optional[str] = None,
        password: Optional[str] = None,
        ca_cert: Optional[str] = None,
        cert_cert: Optional[str] = None,
        cert_key: Optional[str] = None,
        api_path: str = _API_PATH,
    ) -> None:
        parsed = _endpoints(endpoints)
        self._page_size = _positive_int("page_size", page_size)
        self._page_bytes = _positive_int("page_bytes", page_bytes)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout < math.inf:
            raise ValueError("timeout must be a positive, finite number of seconds, not %r" % (timeout,))
        if (user is None) != (password is None):
            raise ValueError("user and password are given together: %s is missing" % ("password" if password is None else "user"))
        if user is not None and (not isinstance(user, str) or not isinstance(password, str) or not user):
            raise TypeError("user and password must be str, and user not empty")
        if user is not None and len({e.scheme for e in parsed}) > 1:
            raise ValueError(
                "user and password need endpoints of one scheme, all https:// or all http://: with both, they "
                "would go in clear to an http:// endpoint whenever an https:// one does not answer"
            )
        if (cert_cert is None) != (cert_key is None):
            raise ValueError(
                "cert_cert and cert_key are given together: %s is missing" % ("cert_key" if cert_key is None else "cert_cert")
            )
        if not isinstance(api_path, str) or not api_path.startswith("/"):
            raise ValueError("api_path must be a str that starts with '/', not %r" % (api_path,))
        tls = None
        if any(e.scheme == "https" for e in parsed):
            tls = _tls_context(ca_cert, cert_cert, cert_key)
        self._endpoints = [e.url for e in parsed]
        self._user = user
        # The mod revision (0: absent) of keys as this handle last wrote or found them.
        self._mod_revisions: Dict[bytes, int] = {}
        self._transport = _Transport(
            parsed, float(timeout), tls, None if user is None else (user, password or ""), api_path
        )
        super().__init__()
        _HANDLES.add(self)

    @property
    def endpoints(self) -> List[str]:
        return list(self._endpoints)

    @property
    def page_size(self) -> int:
        return self._page_size

    @property
    def page_bytes(self) -> int:
        return self._page_bytes

    def _call(self, path: str, payload: Dict[str, Any], parse: Callable[[Dict[str, Any], int], _T], **how: Any) -> _T:
        self._check_open()
        return self._transport.call(path, payload, parse, **how)

    # -- scans -------------------------------------------------------------

    def RangeIter(
        self,
        key_from: Optional[BytesLike] = None,
        key_to: Optional[BytesLike] = None,
        include_value: object = True,
        reverse: object = False,
    ) -> EtcdCursor:
        """Rows with ``key_from <= key <= key_to`` (None: open end), ascending,
        or descending from ``key_to`` when ``reverse``, as the store was at this
        call: ``(key, value)`` tuples, or bare keys when ``include_value`` is
        false.  The first page is read here, the others at its revision (the
        cursor's ``revision``); a page that cannot be read raises from the
        cursor's step, and the next step asks for the same page again."""
        return self._scan(self, key_from, key_to, include_value, reverse, 0)

    def _scan(
        self,
        owner: Union[EtcdHandle, EtcdSnapshot],
        key_from: Any,
        key_to: Any,
        include_value: object,
        reverse: object,
        revision: int,
    ) -> EtcdCursor:
        start = check_bound("key_from", key_from)
        stop = check_bound("key_to", key_to)
        with_value = bool(include_value)
        descending = bool(reverse)
        self._check_open()
        payload: Dict[str, Any] = {
            "key": _b64(start or _LOWEST_KEY),
            "range_end": _b64(_OPEN_END if stop is None else successor(stop)),
            "limit": self._page_size,
        }
        if not with_value:
            payload["keys_only"] = True
        if descending:
            payload["sort_order"] = "DESCEND"
            payload["sort_target"] = "KEY"
        if stop == b"":
            # Only the empty key is <= b"", and etcd has none; b"" + b"\x00"
            # would be etcd's "no upper bound".  The read still fixes the revision.
            del payload["range_end"], payload["limit"]
            payload.update(key=_b64(_LOWEST_KEY), count_only=True)
        if revision:
            payload["revision"] = revision
        page = self._read_page(payload, revision, with_value)
        if not revision:
            # Every later page reads the revision this first read saw.
            revision = page.revision
            payload["revision"] = revision
        return EtcdCursor(owner, self, payload, revision, page, descending, with_value)

    def _read_page(self, payload: Dict[str, Any], revision: int, with_value: bool) -> _Page:
        """One page; ``payload["limit"]`` is made smaller while its reply would
        pass ``page_bytes``, and afterwards set for the page that comes next."""
        parse = _range_reply(with_value, payload)
        overall = self._transport.deadline()
        while True:
            limit: Optional[int] = payload.get("limit")
            bounded = limit is not None and limit > 1
            try:
                page = self._call(
                    "/kv/range", payload, parse, overall=overall, shrink=bounded,
                    max_body=self._page_bytes if bounded else self._page_bytes + _LARGEST_ROW,
                )
            except _http.TooLarge as e:
                assert limit is not None  # only a bounded read is too large
                # The rows that fit before the bound, by the keys that began there.
                began = e.partial.count(b'"key":')
                payload["limit"] = max(1, min(limit - 1, began - 1))
                continue
            except EtcdError as e:
                if revision and _COMPACTED in e.etcd_message:
                    raise EtcdCompactedError(revision) from None
                raise
            if limit is not None and page.rows:
                # As many rows of this page's size as fit, up to page_size.
                fit = self._page_bytes * len(page.rows) // max(page.size, 1)
                payload["limit"] = max(1, min(self._page_size, fit))
            return page

    # -- single keys and batches -------------------------------------------

    def get(self, key: BytesLike, default: Optional[bytes] = None) -> Optional[bytes]:
        """The value of ``key`` now, or ``default`` when it is absent."""
        return self._get(check_bytes("key", key), default, 0)

    def _get(self, key: bytes, default: Optional[bytes], revision: int) -> Optional[bytes]:
        self._check_open()
        if not key:
            return default
        payload: Dict[str, Any] = {"key": _b64(key)}
        if revision:
            payload["revision"] = revision
        rows = self._read_page(payload, revision, True).rows
        return rows[0][1] if rows else default  # type: ignore[return-value]

    def put(self, key: BytesLike, value: BytesLike) -> None:
        """Set ``key`` (not empty: etcd has no empty key) to ``value``, sent once (see the class)."""
        key = check_bytes("key", key)
        if not key:
            raise ValueError("etcd has no empty key")
        self._write("put", [key], [{"request_put": {"key": _b64(key), "value": _b64(check_bytes("value", value))}}])

    def delete(self, key: BytesLike) -> None:
        """Delete ``key``; nothing happens when it is absent."""
        key = check_bytes("key", key)
        self._check_open()
        if key:
            self._write("delete", [key], [{"request_delete_range": {"key": _b64(key)}}], deletes=True)

    def put_many(self, pairs: Iterable[Tuple[BytesLike, BytesLike]]) -> None:
        """Put all ``(key, value)`` pairs atomically, in one etcd transaction
        (a key given twice gets its last value).  If reading ``pairs`` fails or
        etcd refuses the transaction, nothing is written.  The cluster bounds one
        transaction: ``--max-txn-ops`` (128 by default) and ``--max-request-bytes``."""
        batch: Dict[bytes, bytes] = {}
        for k, v in check_pairs(pairs):
            if not k:
                raise ValueError("etcd has no empty key")
            batch[k] = v
        self._check_open()
        if batch:
            ops = [{"request_put": {"key": _b64(k), "value": _b64(v)}} for k, v in batch.items()]
            self._write("put_many", list(batch), ops)

    def _write(self, name: str, keys: List[bytes], ops: List[Dict[str, Any]], deletes: bool = False) -> None:
        """``ops`` in one transaction, which applies only while every key of
        ``keys`` is as this handle last knew it: put at the same revision, or
        absent (a key it knows nothing of is taken to be absent).  A copy that
        a member held back and applies late (after the caller saw its outcome
        unknown and wrote on) then finds the key put or deleted since, and does
        nothing; only a key that was absent, and is absent again, cannot tell.
        When a key is not as expected, the transaction reads them all instead,
        and the next try expects what it read, until the call's deadline."""
        overall = self._transport.deadline()  # one for the whole write, every try included
        known = self._mod_revisions
        expected = {k: known.get(k, 0) for k in keys}
        reads = [{"request_range": {"key": _b64(k)}} for k in keys]
        parse = _txn_reply(keys)
        tries = 0
        while True:
            if tries and overall.end <= time.monotonic():
                raise EtcdError(
                    "%s did not apply: its keys changed at each of %d tries within the call's %g s"
                    % (name, tries, len(self._endpoints) * self._transport.timeout)
                )
            compare = [
                {"key": _b64(k), "target": "MOD", "result": "EQUAL", "mod_revision": m} for k, m in expected.items()
            ]
            txn = self._call(
                "/kv/txn", {"compare": compare, "success": ops, "failure": reads}, parse,
                write=True, name=name, overall=overall,
            )  # fmt: skip
            tries += 1
            if len(known) > _KNOWN_KEYS:
                known.clear()  # a bound on memory; forgetting costs a try at most
            if txn.succeeded:
                known.update((k, 0 if deletes else txn.revision) for k in keys)
                return
            # Another client wrote a key since: nothing was applied.
            expected = txn.mod_revisions
            known.update(expected)
            if deletes and not any(expected.values()):
                return  # every key is absent: nothing is left to delete
            if tries > 1:
                # Writers of the same keys that meet again and again: spread them out.
                time.sleep(random.uniform(0, min(_MAX_BACKOFF, 0.001 * 2**tries)))

    # -- snapshots ------------------------------------------------------------

    def revision(self) -> int:
        """The store's current revision (a linearizable read)."""
        return self._call("/kv/range", {"key": _b64(_LOWEST_KEY), "count_only": True}, _any_reply)

    def snapshot(self) -> EtcdSnapshot:
        """The store as it is now, readable until its revision is compacted."""
        return EtcdSnapshot(self, self.revision())

    # -- lifetime -------------------------------------------------------------

    def close(self) -> None:
        """Close the handle; its cursors and snapshots raise HandleClosedError
        from then on.  Idempotent."""
        self._mark_closed()

    def _let_go(self) -> None:
        self._transport.close()

    def _after_fork(self) -> None:
        # The cluster is no one process's: a child goes on with connections of its own.
        self._transport.forget_connections()
        self._lock = threading.RLock()  # one a thread of the parent held stays held here

    def _describe(self) -> str:
        user = "" if self._user is None else " user=%r" % self._user
        return "%s page_size=%d%s" % (" ".join(self._endpoints), self._page_size, user)


class EtcdSnapshot(_Closable):
    """The store at one revision, read through its handle: ``RangeIter`` and
    ``get`` as on the handle.  Holds nothing on the cluster, so it lasts until
    the revision is compacted (then :class:`EtcdCompactedError`)."""

    __slots__ = ("_handle", "_revision")

    def __init__(self, handle: EtcdHandle, revision: int) -> None:
        self._handle = handle
        self._revision = revision
        super().__init__()
        handle._depend(self)  # closed with the handle, and its cursors with it

    @property
    def revision(self) -> int:
        return self._revision

    def RangeIter(
        self,
        key_from: Optional[BytesLike] = None,
        key_to: Optional[BytesLike] = None,
        include_value: object = True,
        reverse: object = False,
    ) -> EtcdCursor:
        """As :meth:`EtcdHandle.RangeIter`, at this snapshot's revision."""
        self._check_open()
        return self._handle._scan(self, key_from, key_to, include_value, reverse, self._revision)

    def get(self, key: BytesLike, default: Optional[bytes] = None) -> Optional[bytes]:
        self._check_open()
        return self._handle._get(check_bytes("key", key), default, self._revision)

    def _describe(self) -> str:
        return "revision=%d of %s" % (self._revision, " ".join(self._handle.endpoints))
