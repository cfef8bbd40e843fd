"""A feed folder served over HTTPS on 127.0.0.1 (a port of the system's choosing), with a CA
and a server certificate made by `openssl`, and hostile behaviours a test switches on per
path: a replaced body, an endless one, one cut short, a one-byte drip, a hidden file; servers
that stall a client in one phase of an exchange; the same folder served by Debian's nginx
and proxied by its squid. Every hostile loop ends on its own, bounded in bytes and time."""
import http.server
import os
import pwd
import re
import select
import shutil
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
    answer: bytes (served in its place), "endless", "truncate", "drip", "hidden" (a 404 for
    a file that is there)."""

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
                    self.body(data, self.headers.get("Range"))

            def body(self, data, asked=None):
                # One byte range, as every server and object store answers it; the hostile
                # bodies (bytes in place of a file) ignore it, as some servers do.
                span = re.fullmatch(r"bytes=(\d+)-(\d+)", asked or "")
                if span and int(span.group(1)) <= int(span.group(2)) < len(data):
                    start, end = int(span.group(1)), int(span.group(2))
                    self.send_response(206)
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
                    data = data[start : end + 1]
                else:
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


# The phases of an exchange that a Stall holds a client in: (name, mode, how it is reached).
PHASES = [
    ("status line", "status", "http"),
    ("headers", "headers", "http"),
    ("endless 100 Continue", "continue", "http"),
    ("CONNECT answered with endless headers", "connect", "proxy"),
    ("body", "body", "http"),
    ("TLS handshake dripped", "handshake", "https"),
]


def stalled_fetch(stall: Stall, how: str):
    """The URL to fetch, and the proxy to fetch it through, to meet `stall`."""
    if how == "proxy":
        return "https://127.0.0.1:9/feed.json", stall.url  # never reached: the proxy stalls
    scheme = "https:" if how == "https" else "http:"
    return stall.url.replace("http:", scheme) + "feed.json", None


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


READY_LIMIT = 20.0  # seconds a real server may take to listen


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class _Daemon:
    """A program from the system's packages run in the foreground on a free loopback port,
    with a configuration written into `folder`; stopped by close()."""

    program = ""

    def __init__(self, folder: str):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for _ in range(3):  # a port taken between the probe and the program's bind: another
            self.port = _free_port()
            command = self.command(self.port)
            with open(os.path.join(folder, "stderr.txt"), "wb") as errors:
                self.process = subprocess.Popen(
                    command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors
                )
            if self._listening():
                return
            self.close()
        raise RuntimeError("%s did not start: %s" % (self.program, self.log()))

    def command(self, port: int) -> list:
        raise NotImplementedError

    def log(self) -> str:
        with open(os.path.join(self.folder, "stderr.txt"), errors="replace") as f:
            return f.read()[-2000:]

    def _listening(self) -> bool:
        end = time.monotonic() + READY_LIMIT
        while time.monotonic() < end and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)


class Nginx(_Daemon):
    """Debian's nginx serving the feed folder `root` over HTTPS with keep-alive, with the
    cache headers pack/README.md recommends; `requests()` reads its log: (path, connection
    serial, request number on that connection)."""

    program = "nginx"

    def __init__(self, root: str, certificates: Dict[str, str], folder: str):
        self.root = root
        self.certificates = certificates
        super().__init__(folder)
        self.url = "https://127.0.0.1:%d/" % self.port

    def command(self, port: int) -> list:
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(
                NGINX
                % {
                    "folder": self.folder,
                    "port": port,
                    "root": self.root,
                    "cert": self.certificates["cert"],
                    "key": self.certificates["key"],
                }
            )
        return [
            "nginx",
            "-p",
            self.folder,
            "-c",
            config,
            "-e",
            os.path.join(self.folder, "error.log"),
        ]

    def requests(self) -> list:
        with open(os.path.join(self.folder, "access.log")) as f:
            return [
                (path, int(connection), int(number))
                for path, connection, number in (line.split() for line in f)
            ]


NGINX = """daemon off;
master_process off;
worker_processes 1;
pid %(folder)s/nginx.pid;
error_log %(folder)s/error.log warn;
events { worker_connections 64; }
http {
    log_format feed '$uri $connection $connection_requests';
    access_log %(folder)s/access.log feed;
    client_body_temp_path %(folder)s/body;
    proxy_temp_path %(folder)s/proxy;
    fastcgi_temp_path %(folder)s/fastcgi;
    uwsgi_temp_path %(folder)s/uwsgi;
    scgi_temp_path %(folder)s/scgi;
    keepalive_timeout 60s;
    keepalive_requests 10000;
    default_type application/octet-stream;
    types { application/json json; }
    server {
        listen 127.0.0.1:%(port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        root %(root)s;
        location = /feed.json { add_header Cache-Control "no-cache"; }
        location /keys/ { add_header Cache-Control "max-age=300"; }
        location / { add_header Cache-Control "public, max-age=31536000, immutable"; }
    }
}
"""


class Squid(_Daemon):
    """Debian's squid as an HTTPS proxy on loopback: CONNECT only, to `port` (the feed's),
    with proxy credentials checked by basic_ncsa_auth against an htpasswd file made here
    when `user` and `password` are given. `tunnels()` reads its log: (status, user).
    `folder`: one that squid's own user can reach, such as a new one in the system's
    temporary folder."""

    program = "squid"
    HELPER = "/usr/lib/squid/basic_ncsa_auth"

    def __init__(self, folder: str, port: int, user: str = None, password: str = None):
        self.to_port = port
        self.user, self.password = user, password
        os.makedirs(folder, exist_ok=True)
        if os.geteuid() == 0:
            # squid leaves root for its own user, which must write its logs here.
            self.owner = "proxy"
            entry = pwd.getpwnam(self.owner)
            os.chown(folder, entry.pw_uid, entry.pw_gid)
        else:
            self.owner = None
        super().__init__(folder)
        self.url = "http://127.0.0.1:%d" % self.port

    def command(self, port: int) -> list:
        lines = [
            "http_port 127.0.0.1:%d" % port,
            "pid_filename %s/squid.pid" % self.folder,
            "cache_log %s/cache.log" % self.folder,
            "access_log stdio:%s/access.log squid" % self.folder,
            "coredump_dir %s" % self.folder,
            "visible_hostname zolvane-test",
            "cache deny all",
            "shutdown_lifetime 0 seconds",
            "acl feed port %d" % self.to_port,
            "acl CONNECT method CONNECT",
            "http_access deny !CONNECT",
            "http_access deny !feed",
        ]
        if self.owner:
            lines.append("cache_effective_user %s" % self.owner)
        if self.user:
            passwords = os.path.join(self.folder, "htpasswd")
            hashed = subprocess.run(
                ["openssl", "passwd", "-apr1", self.password],
                check=True,
                stdout=subprocess.PIPE,
                universal_newlines=True,
                timeout=60,
            ).stdout.strip()
            with open(passwords, "w") as f:
                f.write("%s:%s\n" % (self.user, hashed))
            lines += [
                "auth_param basic program %s %s" % (self.HELPER, passwords),
                "auth_param basic realm zolvane-test",
                "acl known proxy_auth REQUIRED",
                "http_access allow known",
            ]
        else:
            lines.append("http_access allow localhost")
        lines.append("http_access deny all")
        config = os.path.join(self.folder, "squid.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["squid", "-N", "-f", config]

    def tunnels(self) -> list:
        path = os.path.join(self.folder, "access.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            fields = [line.split() for line in f]
        return [(f[3].split("/")[-1], f[7]) for f in fields if f[5] == "CONNECT"]


def have(*programs: str) -> bool:
    return all(shutil.which(p) or os.path.exists(p) for p in programs)


# An application of the end-to-end tests, `courier`: which version runs, what the record and
# the failure record say, whether a check has ended (update/trust/checked), and which modules
# of the client and the staging package the start had imported before main, written to the file that the environment
# variable REPORT names. With COURIER_RUNS set it runs long: until a check beside it has
# ended (two minutes at most).
COURIER = """VERSION = {version!r}


def main():
    import json, os, sys, time
    client = sorted(n for n in sys.modules if n.split(".")[0] in ("zolvane_update", "zolvane_stage"))
    from courier import extra
    checked = os.path.join(sys.ZOLVANE_HOME, "update", "trust", "checked")
    end = time.monotonic() + 120
    while os.environ.get("COURIER_RUNS") and not os.path.exists(checked):
        if time.monotonic() > end:
            break
        time.sleep(0.05)
    import zolvane_update
    with open(os.path.join(sys.ZOLVANE_HOME, "__version__"), encoding="utf-8") as f:
        record = json.load(f)
    report = {{"version": VERSION, "extra": extra.VERSION, "checked": os.path.exists(checked),
               "record": record, "failure": zolvane_update.last_failure(), "client": client}}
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
