"""Fetching from the feed over HTTPS with urllib: the system's certificate store (on Windows
the one corporate TLS-inspecting proxies add their root to) or a CA pinned at build time,
the system's proxy settings or an explicit one, plain HTTP only where the build allowed it,
and every body capped in bytes and in time.

The time limit is a deadline for the whole body, checked between `read1` calls: `read(n)`
loops inside until it has n bytes, so a server that drips one byte at a time would stretch
any per-read timeout for ever."""
import socket
import ssl
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Optional

BLOCK = 65536


class TransportError(Exception):
    """A fetch that failed or was cut off; the message names the URL."""


class NotFound(TransportError):
    """The server has no such file (HTTP 404 or 410)."""


class _Redirects(urllib.request.HTTPRedirectHandler):
    def __init__(self, allow_http: bool):
        self.allow_http = allow_http

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme != "https" and not (
            self.allow_http and newurl.startswith("http://")
        ):
            raise TransportError("%s redirects to %s, which is not https" % (req.full_url, newurl))
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class Transport:
    def __init__(
        self, ca: Optional[str] = None, proxy: Optional[str] = None, allow_http: bool = False
    ):
        """`ca`: PEM text of the only CA to trust (else the system's store); `proxy`: a
        proxy URL for both schemes (else the system's settings)."""
        self.allow_http = allow_http
        context = ssl.create_default_context(cadata=ca) if ca else ssl.create_default_context()
        handlers = [urllib.request.HTTPSHandler(context=context), _Redirects(allow_http)]
        if proxy:
            handlers.append(urllib.request.ProxyHandler({"https": proxy, "http": proxy}))
        self.opener = urllib.request.build_opener(*handlers)
        self.fetched = 0  # bytes of bodies read, for the caller's figures
        self.lock = threading.Lock()

    def check_url(self, url: str) -> None:
        scheme = urllib.parse.urlsplit(url).scheme
        if scheme == "http" and not self.allow_http:
            raise TransportError("%s is plain http, which this build does not allow" % url)
        if scheme not in ("https", "http"):
            raise TransportError("%s is not an https URL" % url)

    def get(self, url: str, cap: int, deadline: float, exact: bool = False, progress=None) -> bytes:
        """The body of `url`: at most `cap` bytes (exactly `cap` with `exact`), all of it
        before time.monotonic() reaches `deadline`."""
        self.check_url(url)
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TransportError("%s: out of time before the request" % url)
        try:
            response = self.opener.open(urllib.request.Request(url), timeout=remaining)
        except urllib.error.HTTPError as error:
            error.close()
            if error.code in (404, 410):
                raise NotFound("%s: HTTP %d" % (url, error.code))
            raise TransportError("%s: HTTP %d %s" % (url, error.code, error.reason))
        except (urllib.error.URLError, OSError, ValueError) as error:
            reason = getattr(error, "reason", error)
            raise TransportError("%s: %s" % (url, reason))
        with response:
            length = response.headers.get("Content-Length")
            if length is not None and length.isdigit() and int(length) > cap:
                raise TransportError("%s: %s bytes, more than the %d allowed" % (url, length, cap))
            chunks, size = [], 0
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TransportError(
                        "%s: not complete by its deadline (%d bytes read)" % (url, size)
                    )
                _set_timeout(response, remaining)
                try:
                    block = response.read1(min(BLOCK, cap + 1 - size))
                except socket.timeout:
                    raise TransportError(
                        "%s: not complete by its deadline (%d bytes read)" % (url, size)
                    )
                except Exception as error:  # http.client.IncompleteRead, socket errors, TLS errors
                    raise TransportError(
                        "%s: %s after %d bytes" % (url, type(error).__name__, size)
                    )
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
        if getattr(response, "length", None):  # the server closed before its Content-Length
            raise TransportError("%s: cut off after %d bytes" % (url, size))
        if exact and size != cap:
            raise TransportError("%s: %d bytes, not the %d signed" % (url, size, cap))
        return b"".join(chunks)


def _set_timeout(response, seconds: float) -> None:
    """Each read waits no longer than the time left: the socket under the response."""
    sock = getattr(getattr(getattr(response, "fp", None), "raw", None), "_sock", None)
    if sock is not None:
        sock.settimeout(max(seconds, 0.001))
