"""A small HTTP/1.1 client for the handles of network stores.

What a store handle needs and general clients do not give together:
- one deadline per exchange, over connect, TLS handshake, send and every read,
  so that an endpoint that drips bytes cannot hold a call past it;
- what became of a request that failed: :class:`NotSent` (no byte of it, or
  not all of it, was handed to the connection: the peer cannot have acted on
  it) or :class:`NoAnswer` (sent whole, no complete reply: it may have been
  acted on, now or later);
- replies bounded in bytes (:class:`TooLarge`, with what had come);
- the endpoints given and nothing else: no proxy or credentials from the
  environment, no redirects followed.
Connections are kept alive and reused; a connection is used by one exchange
at a time (a :class:`Pool` hands them out).
"""

from __future__ import annotations

import errno
import re
import select
import socket
import ssl
import time
from typing import Dict, List, NamedTuple, Optional, Tuple

__all__ = ["Deadline", "NotSent", "NoAnswer", "TooLarge", "TLSVerifyFailed", "Reply", "Pool"]

_MAX_HEAD = 64 * 1024
_READ_SIZE = 256 * 1024


class Deadline:
    """A point in time; ``left()`` is the time until it, and a timeout once it has passed."""

    __slots__ = ("end",)

    def __init__(self, seconds: float) -> None:
        self.end = time.monotonic() + seconds

    def left(self) -> float:
        left = self.end - time.monotonic()
        if left <= 0:
            raise socket.timeout("timed out")
        return left

    def sooner(self, seconds: float) -> Deadline:
        """This deadline or ``seconds`` from now, whichever comes first."""
        other = Deadline(seconds)
        other.end = min(other.end, self.end)
        return other


class _Failure(Exception):
    def __init__(self, reason: str, timed_out: bool = False) -> None:
        super().__init__(reason)
        self.reason = reason
        self.timed_out = timed_out


class NotSent(_Failure):
    """The request did not reach the peer whole: it cannot have been acted on."""


class NoAnswer(_Failure):
    """The request was sent whole but no complete reply came: it may have been acted on."""


class TLSVerifyFailed(Exception):
    """The peer's certificate did not verify; ``reason`` says why, in full."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class TooLarge(Exception):
    """The reply's body grew past the bound; ``partial`` is what had come of it."""

    def __init__(self, partial: bytes) -> None:
        super().__init__("reply larger than %d bytes" % len(partial))
        self.partial = partial


class Reply(NamedTuple):
    status: int
    reason: str
    headers: Dict[str, str]  # names in lower case
    body: bytes


def _why(error: BaseException, doing: str, timeout: float) -> str:
    """A short reason for a failed socket operation, as the messages show it."""
    if isinstance(error, socket.timeout):
        return "no %s within %g s" % (doing, timeout)
    if isinstance(error, ConnectionRefusedError):
        return "connection refused"
    if isinstance(error, ConnectionResetError):
        return "connection reset"
    if isinstance(error, socket.gaierror):
        return "host not found (%s)" % error.strerror
    if isinstance(error, OSError) and error.errno is not None:
        return (error.strerror or errno.errorcode.get(error.errno) or str(error.errno)).lower()
    return str(error) or type(error).__name__


class _Connection:
    __slots__ = ("sock", "buffer")

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = bytearray()

    def usable(self) -> bool:
        """False when the peer closed the idle connection (or sent what no request
        asked for): a request sent on it would be lost in flight."""
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
        except (OSError, ValueError):
            return False
        if not readable:
            return True
        self.sock.setblocking(False)
        try:
            data = self.sock.recv(1)
        except (ssl.SSLWantReadError, BlockingIOError):
            return True  # TLS bookkeeping (a session ticket), no data
        except OSError:
            return False
        finally:
            self.sock.setblocking(True)
        return False  # end of stream, or bytes of no reply

    def abort(self) -> None:
        # A reset, not an orderly close: the peer's server drops the request
        # it may still hold unread, where it can.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        self.sock.close()

    def _fill(self, deadline: Deadline) -> bool:
        self.sock.settimeout(deadline.left())
        data = self.sock.recv(_READ_SIZE)
        if not data:
            return False
        self.buffer += data
        return True

    def read_until(self, marker: bytes, limit: int, deadline: Deadline) -> bytes:
        start = 0
        while True:
            at = self.buffer.find(marker, start)
            if at >= 0:
                line = bytes(self.buffer[:at])
                del self.buffer[: at + len(marker)]
                return line
            if len(self.buffer) > limit:
                raise ValueError("header too long")
            start = max(0, len(self.buffer) - len(marker) + 1)
            if not self._fill(deadline):
                raise EOFError

    def read_exactly(self, count: int, deadline: Deadline) -> bytes:
        while len(self.buffer) < count:
            if not self._fill(deadline):
                raise EOFError
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data


_STATUS_LINE = re.compile(r"(HTTP/1\.[01]) ([0-9]{3})(?: ([\t \x21-\x7e\x80-\xff]*))?")
_FIELD = re.compile(r"([!#$%&'*+.^_`|~0-9A-Za-z-]+):[\t ]*([\t \x21-\x7e\x80-\xff]*?)[\t ]*")
_CHUNK_SIZE = re.compile(rb"([0-9A-Fa-f]{1,15})(?:[\t ]*;[\t \x21-\x7e\x80-\xff]*)?")
_DIGITS = re.compile(r"[0-9]{1,18}")


def _parse_head(data: bytes) -> Tuple[str, int, str, Dict[str, List[str]]]:
    """The status line and the fields of a reply's head, strictly: a line
    folded, a field name with a space before its colon, a bare CR or LF, each
    is a ValueError."""
    lines = data.decode("latin-1").split("\r\n")
    status = _STATUS_LINE.fullmatch(lines[0])
    if status is None:
        raise ValueError("status line %r" % lines[0][:80])
    fields: Dict[str, List[str]] = {}
    for line in lines[1:]:
        field = _FIELD.fullmatch(line)
        if field is None:
            raise ValueError("header line %r" % line[:80])
        fields.setdefault(field.group(1).lower(), []).append(field.group(2))
    return status.group(1), int(status.group(2)), status.group(3) or "", fields


def _tokens(values: List[str]) -> List[str]:
    """The comma-separated tokens of a field's values, in lower case."""
    return [t.strip().lower() for v in values for t in v.split(",") if t.strip()]


class Pool:
    """Connections to one endpoint (``host``, ``port``, TLS when ``tls`` is given)."""

    def __init__(self, host: str, port: int, tls: Optional[ssl.SSLContext]) -> None:
        self.host = host
        self.port = port
        self.tls = tls
        self._idle: List[_Connection] = []

    def _connect(self, deadline: Deadline, timeout: float) -> _Connection:
        try:
            sock = socket.create_connection((self.host, self.port), timeout=deadline.left())
        except OSError as e:
            raise NotSent(_why(e, "connection", timeout), isinstance(e, socket.timeout)) from None
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls is not None:
                sock.settimeout(deadline.left())
                sock = self.tls.wrap_socket(sock, server_hostname=self.host)
        except ssl.SSLCertVerificationError as e:
            sock.close()
            raise TLSVerifyFailed("%s (%s)" % (e.verify_message, e.reason or e)) from None
        except (OSError, ssl.SSLError) as e:
            sock.close()
            if isinstance(e, ssl.SSLError):
                raise NotSent("TLS handshake failed: %s" % (e.reason or e)) from None
            raise NotSent(_why(e, "TLS handshake", timeout), isinstance(e, socket.timeout)) from None
        return _Connection(sock)

    def exchange(self, request: bytes, deadline: Deadline, timeout: float, max_body: Optional[int] = None) -> Reply:
        """Send ``request`` (a whole HTTP/1.1 request) and read the reply, all by
        ``deadline``; ``timeout`` is only named in the reasons."""
        connection = None
        while self._idle:
            candidate = self._idle.pop()
            if candidate.usable():
                connection = candidate
                break
            candidate.abort()
        if connection is None:
            connection = self._connect(deadline, timeout)
        sent = 0
        try:
            view = memoryview(request)
            while sent < len(view):
                connection.sock.settimeout(deadline.left())
                sent += connection.sock.send(view[sent:])
        except OSError as e:
            connection.abort()
            raise NotSent(_why(e, "send", timeout), isinstance(e, socket.timeout)) from None
        try:
            reply, keep = self._read_reply(connection, deadline, max_body)
        except TooLarge:
            connection.abort()
            raise
        except (OSError, EOFError, ValueError) as e:
            connection.abort()
            if isinstance(e, ssl.SSLError) and "ALERT" in str(e.reason).upper():
                # TLS 1.3 reports a refused handshake (a client certificate the
                # peer does not accept) at the first read: the request never got past it.
                raise NotSent("TLS handshake failed: %s" % e.reason) from None
            if isinstance(e, EOFError):
                raise NoAnswer("connection closed without an answer") from None
            if isinstance(e, ValueError):
                raise NoAnswer("not an HTTP reply (%s)" % e) from None
            raise NoAnswer(_why(e, "answer", timeout), isinstance(e, socket.timeout)) from None
        if keep:
            self._idle.append(connection)
        else:
            connection.abort()
        return reply

    @staticmethod
    def _read_reply(connection: _Connection, deadline: Deadline, max_body: Optional[int]) -> Tuple[Reply, bool]:
        """The reply, and whether its connection may carry another: only when
        its framing leaves no doubt where it ended (RFC 9112, strictly; any
        doubt is a ValueError, and the connection is closed)."""
        while True:
            version, status, reason, headers = _parse_head(connection.read_until(b"\r\n\r\n", _MAX_HEAD, deadline))
            if not 100 <= status < 200:
                break
        keep = version == "HTTP/1.1" and "close" not in _tokens(headers.get("connection", []))
        body = bytearray()

        def take(data: "bytes | bytearray") -> None:
            body.extend(data)
            if max_body is not None and len(body) > max_body:
                raise TooLarge(bytes(body))

        codings = headers.get("transfer-encoding")
        lengths = headers.get("content-length")
        if codings is not None:
            if lengths is not None:
                raise ValueError("both Transfer-Encoding and Content-Length")
            if _tokens(codings) != ["chunked"]:
                raise ValueError("Transfer-Encoding %r" % ", ".join(codings)[:80])
            while True:
                line = connection.read_until(b"\r\n", 1024, deadline)
                match = _CHUNK_SIZE.fullmatch(line)
                if match is None:
                    raise ValueError("chunk size %r" % line[:80])
                size = int(match.group(1), 16)
                if size == 0:
                    trailers = 0
                    while True:
                        line = connection.read_until(b"\r\n", _MAX_HEAD, deadline)
                        if not line:
                            break
                        trailers += len(line) + 2
                        if trailers > _MAX_HEAD:
                            raise ValueError("trailers too long")
                    break
                while size:
                    if not connection.buffer and not connection._fill(deadline):
                        raise EOFError
                    piece = min(size, len(connection.buffer))
                    take(connection.buffer[:piece])
                    del connection.buffer[:piece]
                    size -= piece
                if connection.read_exactly(2, deadline) != b"\r\n":
                    raise ValueError("a chunk longer than its size")
        elif lengths is not None:
            values = {v.strip() for field in lengths for v in field.split(",")}
            if len(values) != 1 or not _DIGITS.fullmatch(next(iter(values))):
                raise ValueError("Content-Length %r" % ", ".join(lengths)[:80])
            length = int(values.pop())
            if max_body is not None and length > max_body:
                # Read no more than the bound: what it holds tells how much would fit.
                # One copy of it, made from the buffer in place.
                while len(connection.buffer) <= max_body:
                    if not connection._fill(deadline):
                        raise EOFError
                raise TooLarge(bytes(memoryview(connection.buffer)[: max_body + 1]))
            take(connection.read_exactly(length, deadline))
        elif status in (204, 304):
            pass
        else:
            keep = False
            while True:
                if connection.buffer:
                    take(bytes(connection.buffer))
                    connection.buffer.clear()
                if not connection._fill(deadline):
                    break
        if connection.buffer:
            # Bytes past the end of the reply: no request asked for them, so
            # where this reply ended is in doubt.
            keep = False
        return Reply(status, reason, {k: ", ".join(v) for k, v in headers.items()}, bytes(body)), keep

    def close(self) -> None:
        while self._idle:
            self._idle.pop().abort()

    def forget(self) -> None:
        """Lets go of the idle connections without a word on them: after
        os.fork() they are the parent's too (an abort would reset the parent's)."""
        self._idle = []
