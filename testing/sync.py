"""Waiting for what another process or thread has done, as a test sees it (a file made, a
request received), instead of sleeping for a time that is usually long enough."""
import subprocess
import time
from typing import Callable, Optional

POLL = 0.005


def wait_until(
    condition: Callable[[], object],
    what: str,
    timeout: float = 60.0,
    process: Optional[subprocess.Popen] = None,
) -> None:
    """Returns once `condition()` holds; fails, saying `what` never happened, after `timeout`
    seconds or once `process` has ended without it."""
    deadline = time.monotonic() + timeout
    while not condition():
        if process is not None and process.poll() is not None:
            raise AssertionError("%s: the process ended (%d) first" % (what, process.returncode))
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %g s" % (what, timeout))
        time.sleep(POLL)
