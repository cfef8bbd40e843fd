"""The update check that a start hands to a process of its own, seen from outside: waiting
for it to end, and a slow link between it and the feed."""
import os
import select
import socket
import threading
import time

from testing.sync import wait_until
from zolvane_entry import CHECKED
from zolvane_stage.names import INSTANCES

CHECK_TIME = 120.0  # seconds a check in these tests may take at most


def checked(home: str) -> str:
    """The file that a completed check (or one cut at its limit) leaves."""
    return os.path.join(home, CHECKED)


def wait_for_check(home: str, limit: float = CHECK_TIME) -> None:
    """Returns once the check of `home` has ended: its time is written and, on POSIX, it
    has let go of the instances lock that it holds while it runs (a start beside it would
    leave the update pending). Fails after `limit` seconds."""
    end = time.monotonic() + limit
    wait_until(lambda: os.path.exists(checked(home)), "a check of %s ending" % home, limit)
    lock = os.path.join(home, INSTANCES)
    if os.name == "nt" or not os.path.exists(lock):
        return
    import fcntl

    def let_go(fd: int) -> bool:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    fd = os.open(lock, os.O_RDONLY)
    try:
        wait_until(
            lambda: let_go(fd),
            "the check of %s letting go" % home,
            max(0.0, end - time.monotonic()),
        )
    finally:
        os.close(fd)


class SlowLink:
    """A TCP relay on 127.0.0.1 (a port of the system's choosing) to `port`, which passes
    at most `rate` bytes a second each way, as a slow line does. TLS goes through it
    unchanged. Each connection ends after `limit` seconds or `most` bytes."""

    def __init__(self, port: int, rate: int, limit: float = 60.0, most: int = 16 << 20):
        self.target, self.rate, self.limit, self.most = port, rate, limit, most
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self, scheme: str = "https") -> str:
        return "%s://127.0.0.1:%d/" % (scheme, self.port)

    def accept(self) -> None:
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client: socket.socket) -> None:
        start, moved = time.monotonic(), 0
        chunk = max(self.rate // 10, 1)
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
        except OSError:
            client.close()
            return
        ends = [client, upstream]
        try:
            while time.monotonic() - start < self.limit and moved < self.most:
                ready, _, _ = select.select(ends, [], [], 1.0)
                for end in ready:
                    data = end.recv(chunk)
                    if not data:
                        return
                    (upstream if end is client else client).sendall(data)
                    moved += len(data)
                    time.sleep(len(data) / self.rate)
        except OSError:
            return
        finally:
            client.close()
            upstream.close()

    def close(self) -> None:
        self.closed = True
        self.listener.close()
