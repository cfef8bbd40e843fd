"""Fetching from the feed over HTTPS: the system's certificate store (on Windows the one
corporate TLS-inspecting proxies add their root to) or a CA pinned at build time, the
system's proxy settings (as urllib.request finds them) or an explicit proxy, plain HTTP
only where the build allowed it, and every body capped in bytes and in time.

Connections are kept alive, one per thread and server: a release of 2,000 new files is
2,000 requests, and a TLS handshake for each would cost more than the files. urllib's
opener closes every connection after one request, hence http.client under urllib's proxy
discovery.

The time limit is one deadline for the whole exchange: the connect, a proxy's CONNECT
answer, the TLS handshake, the request, the status line, the headers, interim `100
Continue` answers and the body. Every socket takes the time left as its timeout before each
read and write, since http.client loops without a bound over a proxy's header lines and
over interim answers, and a per-read timeout lets a server that drips one byte at a time
go on for ever. The body is read with `read1`, which returns what one read gave: `read(n)`
loops inside until it has n bytes."""
import base64
import http.client
import socket
import ssl
import threading
import time
import urllib.parse
import urllib.request
from typing import Optional, Tuple
from .errors import UpdateError

BLOCK = 65536
REDIRECTS = 5
MOVED = (301, 302, 303, 307, 308)


class TransportError(UpdateError):
    """A fetch that failed or was cut off; the message names the URL."""


class NotFound(TransportError):
    """The server has no such file (HTTP 403, 404 or 410)."""


class _Timed:
    """A socket that takes the time left before `deadline` (time.monotonic()) as its
    timeout before every read and write, and refuses any once it has passed. A TLS
    handshake is bounded by the timeout it starts with as a whole."""

    deadline = 0.0  # a socket whose deadline was never set refuses everything

    def arm(self) -> None:
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("the deadline passed")
        self.settimeout(left)

    def recv_into(self, *args):
        self.arm()
        return super().recv_into(*args)

    def recv(self, *args):
        self.arm()
        return super().recv(*args)

    def send(self, *args):
        self.arm()
        return super().send(*args)

    def sendall(self, *args):
        self.arm()
        return super().sendall(*args)


class _Socket(_Timed, socket.socket):
    pass


class _TLSSocket(_Timed, ssl.SSLSocket):
    pass


class _Deadline:
    """A connection whose sockets keep to the deadline of the request under way."""

    deadline = 0.0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._create_connection = self._timed_socket

    def until(self, deadline: float) -> None:
        self.deadline = deadline
        if self.sock is not None:
            self.sock.deadline = deadline

    def _timed_socket(self, address, timeout, source_address):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("the deadline passed")
        plain = socket.create_connection(address, left, source_address)
        sock = _Socket(fileno=plain.detach())
        sock.deadline = self.deadline
        return sock


class _HTTPConnection(_Deadline, http.client.HTTPConnection):
    pass


class _HTTPSConnection(_Deadline, http.client.HTTPSConnection):
    def connect(self) -> None:
        # HTTPSConnection.connect, with the handshake given the time left.
        http.client.HTTPConnection.connect(self)  # TCP, and the proxy's CONNECT
        self.sock.arm()
        self.sock = self._context.wrap_socket(
            self.sock, server_hostname=self._tunnel_host or self.host
        )
        self.sock.deadline = self.deadline


class RangeIgnored(TransportError):
    """The server answered a byte range with the whole file (200), whose body is not read."""


class Transport:
    def __init__(
        self, ca: Optional[str] = None, proxy: Optional[str] = None, allow_http: bool = False
    ):
        """`ca`: PEM text of the only CA to trust (else the system's store); `proxy`: a
        proxy URL for both schemes (else the system's settings)."""
        self.allow_http = allow_http
        self.context = ssl.create_default_context(cadata=ca) if ca else ssl.create_default_context()
        self.context.sslsocket_class = _TLSSocket
        self.proxy = proxy
        self.local = threading.local()
        self.made = []  # every connection of every thread, for close()
        self.fetched = 0  # bytes of bodies read, for the caller's figures
        self.lock = threading.Lock()

    def close(self) -> None:
        """Closes the kept connections; a later get opens new ones."""
        with self.lock:
            made, self.made = self.made, []
            self.local = threading.local()
        for connection in made:
            connection.close()

    def check_url(self, url: str) -> None:
        scheme = urllib.parse.urlsplit(url).scheme
        if scheme == "http" and not self.allow_http:
            raise TransportError("%s is plain http, which this build does not allow" % url)
        if scheme not in ("https", "http"):
            raise TransportError("%s is not an https URL" % url)

    def get(
        self,
        url: str,
        cap: int,
        deadline: float,
        exact: bool = False,
        progress=None,
        byte_range: Optional[Tuple[int, int]] = None,
    ) -> bytes:
        """The body of `url`: at most `cap` bytes (exactly `cap` with `exact`), all of it
        before time.monotonic() reaches `deadline`. Redirects are followed to https only
        (or http where allowed). With `byte_range` (start, stop), only those bytes: a 206
        whose Content-Range is exactly that span; a 200 raises RangeIgnored."""
        for _ in range(REDIRECTS + 1):
            self.check_url(url)
            response, connection = self._open(url, deadline, byte_range)
            if response.status in MOVED and response.getheader("Location"):
                connection.close()
                url = urllib.parse.urljoin(url, response.getheader("Location"))
                continue
            try:
                if byte_range is not None:
                    _check_range(url, response, connection, byte_range)
                return self._body(url, response, connection, cap, deadline, exact, progress)
            except BaseException:
                connection.close()
                raise
        raise TransportError("%s: more than %d redirects" % (url, REDIRECTS))

    def _open(self, url: str, deadline: float, byte_range=None):
        """Sends the request on this thread's connection to the server, a new one when the
        kept one was closed meanwhile; returns the response and its connection."""
        for attempt in (1, 2):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TransportError("%s: not complete by its deadline (no answer)" % url)
            connection, headers, target = self._connection(url)
            reused = connection.sock is not None
            connection.until(deadline)
            try:
                asked = dict(headers, **{"Accept-Encoding": "identity"})
                if byte_range is not None:
                    asked["Range"] = "bytes=%d-%d" % (byte_range[0], byte_range[1] - 1)
                connection.request("GET", target, headers=asked)
                response = connection.getresponse()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError) as error:
                connection.close()
                if reused and attempt == 1:
                    continue  # the server closed a kept connection: once more on a new one
                raise TransportError("%s: %s" % (url, error))
            except socket.timeout:
                connection.close()
                raise TransportError("%s: not complete by its deadline (no answer)" % url)
            except (OSError, http.client.HTTPException, ValueError) as error:
                connection.close()
                raise TransportError("%s: %s" % (url, error))
            # Object stores that may not list (S3, and CDNs before it) answer 403 for a
            # missing file: the walk of keys ends on it as on a 404.
            if response.status in (403, 404, 410):
                _discard(response, connection)  # the walk of keys ends on one: keep the connection
                raise NotFound("%s: HTTP %d" % (url, response.status))
            wanted = (200, 206) if byte_range is not None else (200,)
            if response.status not in wanted and response.status not in MOVED:
                connection.close()
                raise TransportError("%s: HTTP %d %s" % (url, response.status, response.reason))
            return response, connection
        raise AssertionError("unreachable")

    def _connection(self, url: str):
        """This thread's connection for the URL's server, the request target and the
        request's own headers: through the proxy that applies, a tunnel for https (which
        carries the proxy's credentials), the whole URL for http."""
        parts = urllib.parse.urlsplit(url)
        key = (parts.scheme, parts.hostname, parts.port)
        connections = self.local.__dict__.setdefault("connections", {})
        if key not in connections:
            connections[key] = self._new_connection(parts)
            with self.lock:
                self.made.append(connections[key][0])
        connection, headers, whole_url = connections[key]
        target = (
            url
            if whole_url
            else urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
        )
        return connection, headers, target

    def _new_connection(self, parts):
        proxy = self._proxy(parts.scheme, parts.hostname)
        port = parts.port or (443 if parts.scheme == "https" else 80)
        headers = {}
        if proxy:
            via = urllib.parse.urlsplit(proxy if "//" in proxy else "http://" + proxy)
            if via.username:
                secret = "%s:%s" % (
                    urllib.parse.unquote(via.username),
                    urllib.parse.unquote(via.password or ""),
                )
                headers["Proxy-Authorization"] = (
                    "Basic " + base64.b64encode(secret.encode()).decode()
                )
            host, at = via.hostname, via.port or 8080
        else:
            host, at = parts.hostname, port
        if parts.scheme == "http":
            return _HTTPConnection(host, at), headers, bool(proxy)
        connection = _HTTPSConnection(host, at, context=self.context)
        if proxy:
            connection.set_tunnel(parts.hostname, port, headers)
        return connection, {}, False

    def _proxy(self, scheme: str, host: str) -> Optional[str]:
        if self.proxy:
            return self.proxy
        if urllib.request.proxy_bypass(host):
            return None
        return urllib.request.getproxies().get(scheme)

    def _body(self, url, response, connection, cap, deadline, exact, progress) -> bytes:
        length = response.getheader("Content-Length")
        if length is not None and length.isdigit() and int(length) > cap:
            raise TransportError("%s: %s bytes, more than the %d allowed" % (url, length, cap))
        chunks, size = [], 0
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TransportError(
                    "%s: not complete by its deadline (%d bytes read)" % (url, size)
                )
            try:
                block = response.read1(min(BLOCK, cap + 1 - size))
            except socket.timeout:
                raise TransportError(
                    "%s: not complete by its deadline (%d bytes read)" % (url, size)
                )
            except Exception as error:  # http.client.IncompleteRead, socket and TLS errors
                raise TransportError("%s: %s after %d bytes" % (url, type(error).__name__, size))
            if not block:
                break
            chunks.append(block)
            size += len(block)
            with self.lock:
                self.fetched += len(block)
            if progress:
                progress(len(block))
            if size > cap:
                raise TransportError("%s: more than the %d bytes allowed" % (url, cap))
        if response.length:  # the server closed before its Content-Length
            raise TransportError("%s: cut off after %d bytes" % (url, size))
        response.close()  # the connection stays open for the next request, unless told not to
        if response.will_close:
            connection.close()
        if exact and size != cap:
            raise TransportError("%s: %d bytes, not the %d signed" % (url, size, cap))
        return b"".join(chunks)


def _check_range(url: str, response, connection, byte_range: Tuple[int, int]) -> None:
    """A 206 holds exactly the span asked for; a 200 is the whole file, left unread."""
    start, stop = byte_range
    if response.status == 200:
        connection.close()
        raise RangeIgnored("%s: the server sent the whole file for a byte range" % url)
    answered = response.getheader("Content-Range") or ""
    if response.status != 206 or not answered.startswith("bytes %d-%d/" % (start, stop - 1)):
        connection.close()
        raise TransportError(
            "%s: HTTP %d with Content-Range %r, not bytes %d-%d"
            % (url, response.status, answered, start, stop - 1)
        )


def _discard(response, connection) -> None:
    """Reads away a short error body so that the connection can serve the next request."""
    length = response.getheader("Content-Length")
    if response.will_close or not (length and length.isdigit() and int(length) <= BLOCK):
        connection.close()
        return
    try:
        response.read()
    except (OSError, http.client.HTTPException):
        connection.close()
