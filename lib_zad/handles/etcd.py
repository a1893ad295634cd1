"""A database handle over an etcd v3 cluster, through etcd's JSON gateway.

The client, ``etcd3gw`` from PyPI (``pip install lib-zad-kv-iter[etcd]``), is
imported only when a handle is made, so importing this module works without it.
Of the client only the HTTP transport is used (``post`` to ``/v3/kv/...``):
its higher-level calls changed their arguments between releases, and none of
them returns the header revision and the ``more`` flag that paging needs.

``RangeIter`` reads the range in pages of ``page_size`` keys, every page at the
revision of the first one, so one scan is one consistent snapshot of the store
as it was when ``RangeIter`` was called, however many requests it takes and
however long the caller pauses between rows; memory stays bounded by a page.
A member that does not answer is skipped for the next endpoint, which reads
the same revision; a revision compacted away mid-scan ends the scan with
:class:`EtcdCompactedError`.
"""

from __future__ import annotations

import binascii
import json
import re
import time
import weakref
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union
from urllib.parse import urlsplit

from ._base import BytesLike, Row, _Closable, check_bound, import_client, successor

__all__ = [
    "EtcdHandle",
    "EtcdSnapshot",
    "EtcdError",
    "EtcdUnavailableError",
    "EtcdCompactedError",
]

DEFAULT_PAGE_SIZE = 1000
DEFAULT_TIMEOUT = 5.0
# etcd >= 3.4 serves the gateway here; naming it saves a version request per
# endpoint and keeps the client's ETCD3GW_API_PATH variable out of the way.
_API_PATH = "/v3/"
_COMPACTED = "required revision has been compacted"
# Rounds over the endpoints while a member is up but cannot answer yet.
_MAX_ROUNDS = 50
_ROUND_PAUSE = 0.1
# etcd's range_end: a single zero byte is "every key from key on".
_OPEN_END = b"\x00"
# etcd has no empty key, so the lowest key there is is b"\x00".
_LOWEST_KEY = b"\x00"

_b64decode = binascii.a2b_base64


def _b64(data: bytes) -> str:
    return binascii.b2a_base64(data, newline=False).decode("ascii")


class EtcdError(Exception):
    """etcd refused a request (``etcd_message``: etcd's own words, such as
    ``etcdserver: too many operations in txn request``), or none of the
    endpoints answered (:class:`EtcdUnavailableError`)."""

    etcd_message: str = ""


class EtcdUnavailableError(EtcdError, ConnectionError):
    """No endpoint answered; the message names each one and why."""

    def __init__(self, message: str, endpoints: Sequence[str]) -> None:
        super().__init__(message)
        self.endpoints = list(endpoints)

    def __reduce__(self) -> Any:
        return type(self), (str(self), self.endpoints)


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


def _client_modules() -> Tuple[Any, Any, Any]:
    import_client("etcd3gw", "etcd", "EtcdHandle")
    # etcd3gw's package attribute "client" is a function, not the module.
    from etcd3gw import exceptions  # type: ignore[import-not-found,import-untyped,unused-ignore]
    from etcd3gw.client import Etcd3Client  # type: ignore[import-not-found,import-untyped,unused-ignore]
    import requests  # type: ignore[import-untyped,unused-ignore]  # etcd3gw's transport

    return Etcd3Client, exceptions, requests


def _key(name: str, key: object) -> bytes:
    if type(key) is bytes:
        return key
    if isinstance(key, (bytes, bytearray, memoryview)):
        return bytes(key)
    raise TypeError("%s must be bytes, bytearray or memoryview, not %r" % (name, type(key).__name__))


def _endpoint(text: object) -> Tuple[str, str, int, str]:
    """(scheme, host, port, canonical URL) of ``host:port`` or ``http[s]://host:port``."""
    if not isinstance(text, str):
        raise TypeError("an etcd endpoint must be a str such as 'http://127.0.0.1:2379', not %s" % type(text).__name__)
    parts = urlsplit(text if "://" in text else "http://" + text)
    try:
        port = parts.port or 2379
    except ValueError:
        port = -1
    if (
        parts.scheme not in ("http", "https")
        or not parts.hostname
        or port < 0
        or parts.path not in ("", "/")
        or parts.query
        or parts.fragment
        or parts.username is not None
    ):
        raise ValueError("not an etcd endpoint (http[s]://host:port): %r" % text)
    host = parts.hostname
    shown = "[%s]" % host if ":" in host else host
    return parts.scheme, host, port, "%s://%s:%d" % (parts.scheme, shown, port)


def _etcd_message(detail: object) -> str:
    """etcd's own words from a gateway error body, else the body itself."""
    text = str(detail or "")
    try:
        body = json.loads(text)
        if isinstance(body, dict) and body.get("error"):
            return str(body["error"])
    except ValueError:
        pass
    return text.strip()[:200]


_ERRNO = re.compile(r"\[Errno -?\d+\] ([^'\")]+)")


class _Transport:
    """One etcd3gw client per endpoint; a request goes to the endpoint that
    answered last and, when it does not answer, to each other one in turn."""

    def __init__(self, endpoints: List[Tuple[str, str, int, str]], timeout: float, options: Dict[str, Any]) -> None:
        client_class, exceptions, requests = _client_modules()
        self.urls = [e[3] for e in endpoints]
        self.timeout = timeout
        self._unreachable = (
            exceptions.ConnectionFailedError,
            exceptions.ConnectionTimeoutError,
            requests.exceptions.RequestException,
        )
        self._timeouts = (exceptions.ConnectionTimeoutError, requests.exceptions.Timeout)
        self._refused = exceptions.Etcd3Exception
        self._clients = []
        options = dict(options)
        options.setdefault("api_path", _API_PATH)
        for scheme, host, port, _url in endpoints:
            c = client_class(host=host, port=port, protocol=scheme, timeout=timeout, **options)
            # Only the endpoints given: no proxy from the environment, no
            # credentials from ~/.netrc, no redirect to somewhere else.
            c.session.trust_env = False
            c.session.max_redirects = 0
            self._clients.append(c)
        self._current = 0

    def _reason(self, error: BaseException) -> Tuple[str, bool]:
        """Why an endpoint failed, and whether asking again soon may help (a
        member that is up, but slow or without a leader for the moment)."""
        detail = str(getattr(error, "detail_text", None) or error)
        if "etcdserver" in detail:
            return _etcd_message(detail), True  # etcd's 503 or 504: no leader, say
        if isinstance(error, self._timeouts):
            return "no answer within %g s" % self.timeout, True
        found = _ERRNO.search(detail)
        if found:
            return found.group(1).strip().lower(), False
        if "RemoteDisconnected" in detail or "aborted" in detail or "reset" in detail:
            return "connection closed without an answer", True
        return (detail.strip() or type(error).__name__)[:200], False

    def call(self, path: str, payload: Dict[str, Any]) -> Dict[str, Any]:
        """etcd's reply from the first endpoint that answers.  While an endpoint
        is up but unable to answer (an election under way), the endpoints are
        asked again, in rounds, until ``len(endpoints) * timeout`` has passed."""
        count = len(self._clients)
        deadline = time.monotonic() + count * self.timeout
        failures: List[Optional[str]] = [None] * count
        # Each request is safe to send twice: a put, a delete or a transaction
        # of puts that was applied but not answered changes nothing the
        # second time (but the revision).
        for _ in range(_MAX_ROUNDS):
            transient = False
            for step in range(count):
                i = (self._current + step) % count
                c = self._clients[i]
                try:
                    reply = c.post(c.get_url(path), json=payload, allow_redirects=False)
                except self._unreachable as e:
                    failures[i], again = self._reason(e)
                    transient = transient or again
                    continue
                except self._refused as e:
                    # etcd itself said no: every member would say the same.
                    message = _etcd_message(e.detail_text)
                    error = EtcdError("%s (%s, from %s)" % (message, path.strip("/"), self.urls[i]))
                    error.etcd_message = message
                    raise error from None
                self._current = i
                return reply  # type: ignore[no-any-return]
            if not transient or time.monotonic() + _ROUND_PAUSE >= deadline:
                break
            time.sleep(_ROUND_PAUSE)
        raise EtcdUnavailableError(
            "no etcd endpoint answered: "
            + ", ".join("%s (%s)" % (url, why) for url, why in zip(self.urls, failures) if why is not None),
            self.urls,
        )

    def close(self) -> None:
        for c in self._clients:
            c.session.close()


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
        reply: Dict[str, Any],
        descending: bool,
        with_value: bool,
    ) -> None:
        self._owner = owner  # the handle or the snapshot it came from
        self._handle = handle
        self._payload = payload
        self._revision = revision
        self._descending = descending
        self._with_value = with_value
        self._take(reply)

    @property
    def revision(self) -> int:
        """The store revision every page of this scan is read at."""
        return self._revision

    def _take(self, reply: Dict[str, Any]) -> None:
        self._more = bool(reply.get("more"))
        kvs = reply.get("kvs", ())
        if self._with_value:
            # The gateway leaves out empty fields, so an empty value has none.
            page: List[Row] = [(_b64decode(kv["key"]), _b64decode(kv.get("value", ""))) for kv in kvs]
        else:
            page = [_b64decode(kv["key"]) for kv in kvs]
        self._page = page
        self._rows = iter(page)
        if page:
            self._handle._pages.add(self)
            self._owner._pages.add(self)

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
            reply = self._handle._read_page(payload, self._revision)
            self._payload = payload
            self._take(reply)
            for row in self._rows:
                return row
        raise StopIteration

    def _drop_page(self) -> None:
        # At close: the page in hand is emptied in place, so the next step
        # finds it at its end and then the closed handle or snapshot.
        self._page.clear()

    def __repr__(self) -> str:
        return "<EtcdCursor revision=%d of %r>" % (self._revision, self._handle)


class EtcdHandle(_Closable):
    """A database handle over an etcd v3 cluster.

    ``endpoints``: the members' client URLs (``http://host:port``, ``https://...``
    or ``host:port``), as a list or one comma-separated string; requests go to
    one of them, and to the next when it does not answer.  ``page_size``: keys per range request.
    ``timeout``: seconds one request may take on one endpoint.  An endpoint
    that refuses connections is skipped at once; while one is up but cannot
    answer (a leader being elected), all are asked again, so an operation gives
    up after about ``len(endpoints) * timeout`` (at most one more ``timeout``)
    with :class:`EtcdUnavailableError`.  ``client_options`` go to each
    ``etcd3gw.client.Etcd3Client`` (``ca_cert``, ``cert_key``, ``cert_cert``,
    ``api_path``).  No request is made until the handle is used.

    Keys are non-empty byte strings (etcd has no empty key), values byte strings.
    """

    def __init__(
        self,
        endpoints: Union[str, Iterable[str]],
        page_size: int = DEFAULT_PAGE_SIZE,
        timeout: float = DEFAULT_TIMEOUT,
        **client_options: Any,
    ) -> None:
        given = endpoints.split(",") if isinstance(endpoints, str) else list(endpoints)
        parsed = [_endpoint(e.strip() if isinstance(e, str) else e) for e in given if e != ""]
        if not parsed:
            raise ValueError("EtcdHandle needs at least one endpoint")
        if type(page_size) is not int or page_size < 1:
            raise ValueError("page_size must be a positive int, not %r" % (page_size,))
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError("timeout must be a positive number of seconds, not %r" % (timeout,))
        self._endpoints = [e[3] for e in parsed]
        self._page_size = page_size
        self._transport = _Transport(parsed, float(timeout), client_options)
        # The cursors holding a page, weakly: close() empties their pages.
        self._pages: "weakref.WeakSet[EtcdCursor]" = weakref.WeakSet()
        super().__init__()

    @property
    def endpoints(self) -> List[str]:
        return list(self._endpoints)

    @property
    def page_size(self) -> int:
        return self._page_size

    def _call(self, path: str, payload: Dict[str, Any]) -> Dict[str, Any]:
        self._check_open()
        return self._transport.call(path, payload)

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
        false.  The first page is read here, the others at its revision."""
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
            del payload["range_end"]
            payload.update(key=_b64(_LOWEST_KEY), count_only=True)
        if revision:
            payload["revision"] = revision
        reply = self._read_page(payload, revision)
        if not revision:
            # Every later page reads the revision this first read saw.
            revision = int(reply["header"]["revision"])
            payload["revision"] = revision
        return EtcdCursor(owner, self, payload, revision, reply, descending, with_value)

    def _read_page(self, payload: Dict[str, Any], revision: int) -> Dict[str, Any]:
        try:
            return self._call("/kv/range", payload)
        except EtcdError as e:
            if revision and _COMPACTED in e.etcd_message:
                raise EtcdCompactedError(revision) from None
            raise

    # -- single keys and batches -------------------------------------------

    def get(self, key: BytesLike, default: Optional[bytes] = None) -> Optional[bytes]:
        """The value of ``key`` now, or ``default`` when it is absent."""
        return self._get(_key("key", key), default, 0)

    def _get(self, key: bytes, default: Optional[bytes], revision: int) -> Optional[bytes]:
        self._check_open()
        if not key:
            return default
        payload: Dict[str, Any] = {"key": _b64(key)}
        if revision:
            payload["revision"] = revision
        kvs = self._read_page(payload, revision).get("kvs")
        return _b64decode(kvs[0].get("value", "")) if kvs else default

    def put(self, key: BytesLike, value: BytesLike) -> None:
        key = _key("key", key)
        if not key:
            raise ValueError("etcd has no empty key")
        self._call("/kv/put", {"key": _b64(key), "value": _b64(_key("value", value))})

    def delete(self, key: BytesLike) -> None:
        """Delete ``key``; nothing happens when it is absent."""
        key = _key("key", key)
        self._check_open()
        if key:
            self._call("/kv/deleterange", {"key": _b64(key)})

    def put_many(self, pairs: Iterable[Tuple[BytesLike, BytesLike]]) -> None:
        """Put all ``(key, value)`` pairs atomically, in one etcd transaction
        (a key given twice gets its last value).  If reading ``pairs`` fails or
        etcd refuses the transaction, nothing is written.  The cluster bounds one
        transaction: ``--max-txn-ops`` (128 by default) and ``--max-request-bytes``."""
        batch: Dict[bytes, bytes] = {}
        for key, value in pairs:
            k = _key("key", key)
            if not k:
                raise ValueError("etcd has no empty key")
            batch[k] = _key("value", value)
        self._check_open()
        if batch:
            ops = [{"request_put": {"key": _b64(k), "value": _b64(v)}} for k, v in batch.items()]
            self._call("/kv/txn", {"success": ops})

    # -- snapshots ------------------------------------------------------------

    def revision(self) -> int:
        """The store's current revision (a linearizable read)."""
        reply = self._call("/kv/range", {"key": _b64(_LOWEST_KEY), "count_only": True})
        return int(reply["header"]["revision"])

    def snapshot(self) -> EtcdSnapshot:
        """The store as it is now, readable until its revision is compacted."""
        return EtcdSnapshot(self, self.revision())

    # -- lifetime -------------------------------------------------------------

    def close(self) -> None:
        """Close the handle; its cursors and snapshots raise HandleClosedError
        from then on.  Idempotent."""
        if not self._mark_closed():
            return
        for cursor in list(self._pages):
            cursor._drop_page()
        self._transport.close()

    def _describe(self) -> str:
        return "%s page_size=%d" % (" ".join(self._endpoints), self._page_size)


class EtcdSnapshot(_Closable):
    """The store at one revision, read through its handle: ``RangeIter`` and
    ``get`` as on the handle.  Holds nothing on the cluster, so it lasts until
    the revision is compacted (then :class:`EtcdCompactedError`)."""

    __slots__ = ("_handle", "_revision", "_pages")

    def __init__(self, handle: EtcdHandle, revision: int) -> None:
        self._handle = handle
        self._revision = revision
        self._pages: "weakref.WeakSet[EtcdCursor]" = weakref.WeakSet()
        super().__init__()

    @property
    def revision(self) -> int:
        return self._revision

    @property
    def closed(self) -> bool:
        return not self._open or self._handle.closed

    def _check_open(self) -> None:
        super()._check_open()
        self._handle._check_open()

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
        return self._handle._get(_key("key", key), default, self._revision)

    def close(self) -> None:
        """Close the snapshot; its cursors raise HandleClosedError from then on.
        Idempotent; the handle stays open."""
        if self._mark_closed():
            for cursor in list(self._pages):
                cursor._drop_page()

    def _describe(self) -> str:
        return "revision=%d of %s" % (self._revision, " ".join(self._handle.endpoints))
