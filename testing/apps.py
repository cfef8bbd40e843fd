"""Application folders as the update module and `zolvane-pack stage` see them: files laid out
from a table, and a build or installed version (site-packages and its `__version__` record).
The launcher's side of a folder is in testing.posix (POSIX) and testing.realruntime (Windows)."""
import json
import os
from typing import Dict, Union

from testing.files import write


class Link:
    """A symbolic link in a lay_out() table."""

    def __init__(self, target: str):
        self.target = target


def lay_out(root: Union[str, bytes], tree: Dict[object, object]) -> None:
    """Lays out {path: content} under root: text or bytes make a file (text as UTF-8), None a
    folder, a dict a folder holding that table, a Link a symbolic link. A bytes path is taken
    as it is, so that names need not be UTF-8."""
    for path, content in tree.items():
        path = os.path.join(os.fsencode(root), os.fsencode(path))
        if content is None:
            os.makedirs(path, exist_ok=True)
        elif isinstance(content, dict):
            os.makedirs(path, exist_ok=True)
            lay_out(path, content)
        elif isinstance(content, Link):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(content.target, path)
        else:
            write(
                os.fsdecode(path), content.encode("utf-8") if isinstance(content, str) else content
            )


def version_record(folder: str, version: str, need_copy: bool = False) -> None:
    """The `__version__` record of a folder holding `version`."""
    write(
        os.path.join(folder, "__version__"),
        json.dumps({"version": version, "need_copy": need_copy}),
    )


def installed(
    folder: str, version: str, site_packages: Dict[object, object], need_copy: bool = False
) -> str:
    """A folder holding `version`: site-packages laid out from a table, and its record; returns
    the folder. Both an installed application and a build that `stage` takes look so."""
    lay_out(os.path.join(folder, "site-packages"), site_packages)
    version_record(folder, version, need_copy)
    return folder
