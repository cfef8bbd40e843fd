"""The version record, `__version__`: read, the idle record, and its replacement in one
step by a temporary file of the writer's own (stale ones that crashed writers left go)."""
import json
import os
import re

from . import files
from .names import SITE_PACKAGES, VERSION_FILE

# The record of an idle start: a plain version (printable ASCII, no quote or backslash), which
# json reads as {"version": V, "need_copy": False} and writes back as these very bytes.
IDLE_RECORD = re.compile(rb'\{"version": "[ !#-\[\]-~]*", "need_copy": false\}')


class StageError(Exception):
    """A folder that is not an application folder, or a build that cannot be staged; the
    message is one line naming it."""


class Refused(StageError):
    """A build that cannot be staged, found out holding the lock: nothing is written, and
    the failure record keeps nothing (the one who staged it is told)."""


def read_version(folder: str) -> dict:
    """The version record of an application folder (one that `build` made or installed)."""
    path = os.path.join(folder, VERSION_FILE)
    if not os.path.isfile(path) or not os.path.isdir(os.path.join(folder, SITE_PACKAGES)):
        raise StageError(
            "%s is not an application folder (no %s or no %s)"
            % (folder, VERSION_FILE, SITE_PACKAGES)
        )
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError) as error:
        raise StageError("%s cannot be read: %s" % (path, error))
    if not isinstance(record, dict) or not isinstance(record.get("version"), str):
        raise StageError("%s holds no version" % path)
    return record


def idle_record(version: str) -> dict:
    """The record of `version` installed with nothing pending; json.dumps gives its bytes,
    the ones an idle start compares the version file with."""
    return {"version": version, "need_copy": False}


def holds(folder: str, record: dict) -> bool:
    """Whether the version file already holds exactly the record's bytes: then nothing is
    written, so that a folder its user cannot write still starts."""
    with open(os.path.join(folder, VERSION_FILE), "rb") as current:
        return current.read() == json.dumps(record).encode("utf-8")


def write_version(folder: str, record: dict) -> None:
    """Replaces the version file in one step, durably."""
    replace_record(folder, record)
    files.sync_folder(folder)


def replace_record(folder: str, record: dict) -> None:
    """The version file replaced in one step (files.replace_file); the folder is not flushed
    (the caller does, once). Temporary files that crashed writers left go first."""
    path = os.path.join(folder, VERSION_FILE)
    for name in files.names_in(folder):
        if stale_temporary(name):
            files.discard(os.path.join(folder, name))
    files.replace_file(path, json.dumps(record).encode("utf-8"))


def stale_temporary(name: str) -> bool:
    """`__version__.PID.tmp`, PID in ASCII digits: a writer's temporary file."""
    pid = name[len(VERSION_FILE) + 1 : -len(".tmp")]
    return (
        name.startswith(VERSION_FILE + ".")
        and name.endswith(".tmp")
        and pid.isdigit()
        and pid.isascii()
    )
