"""A feed folder served over HTTPS on 127.0.0.1 (a port of the system's choosing), with a CA
and a server certificate made by `openssl`, and hostile behaviours a test switches on per
path: a replaced body, an endless one, one cut short, a one-byte drip. Every hostile loop
ends on its own, bounded in bytes and time."""
import http.server
import os
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import time
from typing import Dict, Optional

ENDLESS_LIMIT = 8 << 20  # an "endless" body stops here all the same
DRIP_LIMIT = 30.0  # seconds a drip goes on at most


def make_certificates(folder: str, name: str = "test") -> Dict[str, str]:
    """A CA and a server certificate for IP 127.0.0.1 signed by it; returns their paths."""
    paths = {
        k: os.path.join(folder, "%s-%s.pem" % (name, k)) for k in ("ca", "ca-key", "cert", "key")
    }
    config = os.path.join(folder, name + "-ext.cnf")
    with open(config, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")

    def openssl(*args):
        subprocess.run(
            ["openssl"] + list(args),
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=60,
        )

    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(
        "req",
        "-x509",
        *new_key,
        "-keyout",
        paths["ca-key"],
        "-out",
        paths["ca"],
        "-days",
        "30",
        "-subj",
        "/CN=%s feed CA" % name,
        "-addext",
        "basicConstraints=critical,CA:TRUE",
        "-addext",
        "keyUsage=critical,keyCertSign",
    )
    request = os.path.join(folder, name + ".csr")
    openssl(
        "req",
        *new_key,
        "-keyout",
        paths["key"],
        "-out",
        request,
        "-subj",
        "/CN=127.0.0.1",
    )
    openssl(
        "x509",
        "-req",
        "-in",
        request,
        "-CA",
        paths["ca"],
        "-CAkey",
        paths["ca-key"],
        "-CAcreateserial",
        "-out",
        paths["cert"],
        "-days",
        "30",
        "-extfile",
        config,
    )
    return paths


class FeedServer:
    """Serves `root`; `hostile[path]` (a URL path such as "/feed.json") changes one file's
        answer: bytes (served in its place), "endless", "truncate", "drip", "hidden" (a 404 for a
    file that is there)."""

    def __init__(self, root: str, certificates: Dict[str, str], tls: bool = True):
        self.root = root
        self.hostile: Dict[str, object] = {}
        self.sent = 0
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # headers and body go out as two writes

            def log_message(self, *args):
                pass

            def setup(self):
                # Each connection's handshake in its own thread, as a real server's are.
                if tls:
                    try:
                        self.request.do_handshake()
                    except (OSError, ValueError):
                        pass
                super().setup()

            def do_GET(self):
                path = self.path.split("?")[0]
                server.requests.append(path)
                mode = server.hostile.get(path)
                if isinstance(mode, bytes):
                    return self.body(mode)
                local = os.path.join(
                    server.root, *[p for p in path.split("/") if p not in ("", ".", "..")]
                )
                if mode == "hidden" or (mode is None and not os.path.isfile(local)):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = b""
                if os.path.isfile(local):
                    with open(local, "rb") as f:
                        data = f.read()
                if mode == "endless":
                    self.send_response(200)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    block = b"x" * 65536
                    for _ in range(ENDLESS_LIMIT // len(block)):
                        if not self.write(block):
                            return
                elif mode == "truncate":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.write(data[: len(data) // 2])
                    self.close_connection = True
                elif mode == "drip":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    start = time.monotonic()
                    for i in range(len(data)):
                        if time.monotonic() - start > DRIP_LIMIT or not self.write(data[i : i + 1]):
                            return
                        time.sleep(0.1)
                else:
                    self.body(data)

            def body(self, data):
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.write(data)

            def write(self, data) -> bool:
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    return False
                server.sent += len(data)
                return True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificates["cert"], certificates["key"])
            self.httpd.socket = context.wrap_socket(
                self.httpd.socket, server_side=True, do_handshake_on_connect=False
            )
        self.port = self.httpd.server_address[1]
        self.url = "%s://127.0.0.1:%d/" % ("https" if tls else "http", self.port)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()

    def reset_counts(self) -> None:
        self.sent = 0
        self.requests = []


def serve(root: str, certificates: Dict[str, str], tls: bool = True) -> FeedServer:
    return FeedServer(root, certificates, tls)


def ca_text(certificates: Dict[str, str], which: Optional[str] = "ca") -> str:
    with open(certificates[which]) as f:
        return f.read()


STALL_LIMIT = 20.0  # seconds a stalling answer goes on at most
PACE = 0.05  # seconds between its pieces


def _stalling(mode: str):
    """The pieces of an answer that never ends, each sent PACE seconds after the last, yet
    each soon enough for any timeout of one read."""
    opening, piece = {
        "status": (b"HTTP/1.1 200 ", b"O"),
        "headers": (b"HTTP/1.1 200 OK\r\nX-Slow: ", b"a"),
        "continue": (b"", b"HTTP/1.1 100 Continue\r\n\r\n"),
        "connect": (b"HTTP/1.1 200 Connection established\r\n", b"X-Slow: a\r\n"),
        "body": (b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", b"x"),
    }[mode]
    yield opening
    while True:
        yield piece


class Stall:
    """A server on 127.0.0.1 that holds every client in one phase of an exchange: a dripped
    status line ("status"), headers ("headers"), endless `100 Continue` answers
    ("continue"), a proxy's CONNECT answer with endless header lines ("connect"), a dripped
    body ("body"), or a TLS handshake whose every byte comes PACE seconds after the last
    ("handshake", with `certificates`). Each answer ends on its own after STALL_LIMIT
    seconds."""

    def __init__(self, mode: str, certificates: Optional[Dict[str, str]] = None):
        context = None
        if mode == "handshake":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificates["cert"], certificates["key"])

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.start = time.monotonic()
                self.request.settimeout(STALL_LIMIT)
                try:
                    if context is not None:
                        self.handshake()
                        return
                    head = b""
                    while b"\r\n\r\n" not in head and len(head) < 65536:
                        data = self.request.recv(4096)
                        if not data:
                            return
                        head += data
                    for piece in _stalling(mode):
                        if not self.send(piece):
                            return
                except OSError:
                    return

            def send(self, data: bytes) -> bool:
                if time.monotonic() - self.start > STALL_LIMIT:
                    return False
                self.request.sendall(data)
                time.sleep(PACE)
                return True

            def handshake(self):
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = context.wrap_bio(incoming, outgoing, server_side=True)
                while True:
                    data = self.request.recv(65536)
                    if not data:
                        return
                    incoming.write(data)
                    try:
                        tls.do_handshake()
                    except ssl.SSLWantReadError:
                        pass
                    for byte in outgoing.read():
                        if not self.send(bytes([byte])):
                            return

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class TunnelProxy:
    """An HTTP proxy on 127.0.0.1 that answers CONNECT only, as corporate proxies carry
    HTTPS; it records each tunnel's target and Proxy-Authorization header. Each tunnel
    lasts at most TUNNEL_LIMIT seconds."""

    TUNNEL_LIMIT = 30.0

    def __init__(self):
        self.tunnels = []
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline(1024).decode("latin-1").split()
                headers = {}
                for _ in range(100):
                    header = self.rfile.readline(4096).decode("latin-1")
                    if header in ("\r\n", "\n", ""):
                        break
                    name, _, value = header.partition(":")
                    headers[name.strip().lower()] = value.strip()
                if len(line) != 3 or line[0] != "CONNECT":
                    self.wfile.write(b"HTTP/1.1 405 CONNECT only\r\nContent-Length: 0\r\n\r\n")
                    return
                proxy.tunnels.append((line[1], headers.get("proxy-authorization")))
                host, _, port = line[1].rpartition(":")
                upstream = socket.create_connection((host, int(port)), timeout=10)
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                ends = [self.connection, upstream]
                start = time.monotonic()
                try:
                    while time.monotonic() - start < proxy.TUNNEL_LIMIT:
                        ready, _, _ = select.select(ends, [], [], 1.0)
                        for end in ready:
                            data = end.recv(65536)
                            if not data:
                                return
                            (upstream if end is self.connection else self.connection).sendall(data)
                except OSError:
                    return
                finally:
                    upstream.close()

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


# An application of the end-to-end tests, `courier`: which version runs once the background
# check (if any) has ended, what the record, the failure record and the check's own late
# imports then say, and which modules of the client the start had imported before main,
# written to the file that the environment variable REPORT names.
COURIER = """VERSION = {version!r}


def main():
    import json, os, sys, threading
    client = sorted(n for n in sys.modules if n.split(".")[0] == "zolvane_update")
    from courier import extra
    checking = [t for t in threading.enumerate() if t.name == "zolvane-update"]
    for thread in checking:
        thread.join(120)
    import zolvane_update
    from zolvane_update import background
    with open(os.path.join(sys.ZOLVANE_HOME, "__version__"), encoding="utf-8") as f:
        record = json.load(f)
    report = {{"version": VERSION, "extra": extra.VERSION, "checked": bool(checking),
               "record": record, "failure": zolvane_update.last_failure(),
               "late": background.late, "client": client}}
    with open(os.environ[{variable!r}], "w", encoding="utf-8") as f:
        json.dump(report, f)
    return 0
"""


def courier(version: str, extra: str, variable: str = "REPORT") -> dict:
    """The courier package of `version` as {path: text}, with its module extra.py."""
    return {
        "courier/__init__.py": COURIER.format(version=version, variable=variable),
        "courier/extra.py": "VERSION = %r\n" % extra,
        "steady.py": "STEADY = True\n",
    }
