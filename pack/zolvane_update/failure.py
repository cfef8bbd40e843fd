"""The application's failure record, `update/last-failure.txt`: the newest failure of an
update (a check, a download, a stage), so that none is silent in a windowless application.
UTF-8, at most LIMIT bytes, the time, the version concerned and the error; replaced by the
next failure and removed when an update is staged."""
import os
import time
from typing import Optional

from . import durable

RECORD = os.path.join("update", "last-failure.txt")
LIMIT = 4096
CUT = " [cut to fit]"


def record(home: str, version: Optional[str], error: str) -> None:
    """Keeps `error` as the newest failure; a folder that cannot take it costs nothing more."""
    head = "time: %s\nversion: %s\nerror: " % (
        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        version or "-",
    )
    text = (head + " ".join(error.split()) + "\n").encode("utf-8")
    if len(text) > LIMIT:
        room = LIMIT - len(CUT) - 1
        text = text[:room].decode("utf-8", "ignore").encode("utf-8") + CUT.encode() + b"\n"
    try:
        durable.make_folders(os.path.join(home, "update"))
        durable.write(os.path.join(home, RECORD), text)
    except OSError:
        pass


def read(home: str) -> Optional[str]:
    try:
        with open(os.path.join(home, RECORD), "rb") as f:
            return f.read(LIMIT).decode("utf-8", "replace")
    except OSError:
        return None


def clear(home: str) -> None:
    try:
        os.remove(os.path.join(home, RECORD))
    except FileNotFoundError:
        pass
