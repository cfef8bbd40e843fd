"""The failure record, `update/last-failure.txt`: the newest failure of a start, a stage or a
download of an update, so that none is silent in an application without a console. UTF-8, at
most LIMIT bytes: the time, the version concerned and the error, one line each; replaced by
the next failure and removed when an update applies. The update module writes the same
bytes (update_module/failure.cpp)."""
import os
import time
from typing import Optional

from . import files
from .names import FAILURE, UPDATE

LIMIT = 4096
CUT = " [cut to fit]"


def text(version: Optional[str], error: str, now: Optional[float] = None) -> bytes:
    """The record's bytes: an error too long for LIMIT is cut at a character and says so."""
    head = "time: %s\nversion: %s\nerror: " % (
        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
        version or "-",
    )
    data = (head + " ".join(error.split()) + "\n").encode("utf-8", "backslashreplace")
    if len(data) > LIMIT:
        room = LIMIT - len(CUT) - 1
        data = data[:room].decode("utf-8", "ignore").encode("utf-8") + CUT.encode() + b"\n"
    return data


def record(folder: str, version: Optional[str], error: str) -> None:
    """Keeps `error` as the newest failure, replacing the record in one step, flushed; a
    folder that cannot take it (read-only) keeps none, since nothing else would say more."""
    try:
        try:
            os.mkdir(os.path.join(folder, UPDATE))
        except FileExistsError:
            pass
        files.replace_file(os.path.join(folder, FAILURE), text(version, error))
    except OSError:
        pass


def describe(error: BaseException) -> str:
    return "%s: %s" % (type(error).__name__, error)


def last_failure(folder: Optional[str] = None) -> Optional[str]:
    """The text of the application's failure record, or None when the last update applied (or
    none ever failed). `folder` is the application folder, by default the running one's."""
    import sys

    folder = folder if folder is not None else getattr(sys, "ZOLVANE_HOME", ".")
    try:
        with open(os.path.join(folder, FAILURE), "rb") as f:
            return f.read(LIMIT).decode("utf-8", "replace")
    except OSError:
        return None


def clear(folder: str) -> None:
    files.discard(os.path.join(folder, FAILURE))
