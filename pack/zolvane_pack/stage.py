"""Stages an update of an installed application.

Every top-level entry of a newer build's `site-packages` that differs from the installed
one (a file by its bytes, a folder by its whole tree) is copied into the application's
`update/update`, and `__version__` then names the new version with `need_copy` set: the
update module copies the entries in at the next start.

The version file is the commit. The staging folder is emptied and filled only while the
flag is clear, every file and folder is made durable, and the version file is replaced
last, in one step (temporary file, fsync, os.replace). A crash at any point leaves either
the installed code starting as before or a complete staged update.

One source, two uses: zolvane-pack's `stage` command, and `zolvane_stage` in every built
application's site-packages, for an application that stages an update it has downloaded:

    import sys, zolvane_stage
    zolvane_stage.stage(sys.ZOLVANE_HOME, downloaded_folder)

Standard library only; runs on the embedded CPython 3.8.
"""
import filecmp
import json
import os
import shutil

VERSION_FILE = "__version__"
SITE_PACKAGES = "site-packages"
STAGING = os.path.join("update", "update")
CACHE = "__pycache__"  # written by the interpreter at run time: never content


class StageError(Exception):
    """A folder that is not an application folder; the message is one line naming it."""


def stage(app: str, new: str, checkpoint=None) -> list:
    """Stages the build in folder `new` as the next version of the application in `app`;
    returns the names of the staged entries. `checkpoint`, when given, is called with the
    name of each step as it begins."""
    step = checkpoint or (lambda name: None)
    installed = read_version(app)
    version = read_version(new)["version"]
    staging = os.path.join(app, STAGING)
    if inside(new, staging):
        raise StageError("%s is inside the staging folder %s" % (new, staging))
    installed_entries = os.path.join(app, SITE_PACKAGES)
    new_entries = os.path.join(new, SITE_PACKAGES)
    changed = [name for name in sorted(os.listdir(new_entries))
               if name != CACHE and not same(os.path.join(new_entries, name), os.path.join(installed_entries, name))]
    for name in changed:
        # The update module replaces a folder by a folder and a file by a file, nothing else.
        old = os.path.join(installed_entries, name)
        if os.path.lexists(old) and os.path.isdir(old) != os.path.isdir(os.path.join(new_entries, name)):
            raise StageError("site-packages entry %s is a %s in %s but a %s in %s: an update cannot change that"
                             % (name, _kind(old), app, _kind(os.path.join(new_entries, name)), new))
    pending = bool(installed.get("need_copy"))
    # What runs now: the installed version, or, while an update waits, the version it updates.
    running = installed.get("installed", installed["version"]) if pending else installed["version"]
    if pending:
        # A previous update still waits. Withdraw it before the staging folder is touched,
        # so that the flag never stands over a half-filled folder; this one replaces it.
        step("withdraw")
        write_version(app, {"version": running, "need_copy": False})
    step("empty")
    if os.path.lexists(staging):
        shutil.rmtree(staging)
    os.makedirs(staging)
    for name in changed:
        step("copy " + name)
        _copy(os.path.join(new_entries, name), os.path.join(staging, name))
    _sync_folder(staging)
    _sync_folder(os.path.dirname(staging))
    step("commit")
    # `installed` keeps the running version known should a later stage withdraw this one.
    write_version(app, {"version": version, "need_copy": True, "installed": running})
    return changed


def read_version(folder: str) -> dict:
    """The version record of an application folder (one that `build` made or installed)."""
    path = os.path.join(folder, VERSION_FILE)
    if not os.path.isfile(path) or not os.path.isdir(os.path.join(folder, SITE_PACKAGES)):
        raise StageError("%s is not an application folder (no %s or no %s)" % (folder, VERSION_FILE, SITE_PACKAGES))
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError) as error:
        raise StageError("%s cannot be read: %s" % (path, error))
    if not isinstance(record, dict) or not isinstance(record.get("version"), str):
        raise StageError("%s holds no version" % path)
    return record


def write_version(folder: str, record: dict) -> None:
    """Replaces the version file in one step, durably."""
    path = os.path.join(folder, VERSION_FILE)
    temporary = path + ".staging"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(record, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    _sync_folder(folder)


def same(a: str, b: str) -> bool:
    """Whether two entries hold the same content: a file's bytes, a folder's whole tree."""
    if os.path.isdir(a):
        if not os.path.isdir(b):
            return False
        names = sorted(name for name in os.listdir(a) if name != CACHE)
        if names != sorted(name for name in os.listdir(b) if name != CACHE):
            return False
        return all(same(os.path.join(a, name), os.path.join(b, name)) for name in names)
    return os.path.isfile(b) and filecmp.cmp(a, b, shallow=False)


def _kind(path: str) -> str:
    return "folder" if os.path.isdir(path) else "file"


def _copy(source: str, target: str) -> None:
    if os.path.isdir(source):
        os.makedirs(target)
        for name in sorted(os.listdir(source)):
            if name != CACHE:
                _copy(os.path.join(source, name), os.path.join(target, name))
        _sync_folder(target)
        return
    with open(source, "rb") as data, open(target, "wb") as out:
        shutil.copyfileobj(data, out)
        out.flush()
        os.fsync(out.fileno())


def _sync_folder(path: str) -> None:
    # Windows cannot open a folder for fsync; NTFS journals folder changes itself.
    if os.name == "nt":
        return
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def inside(path: str, folder: str) -> bool:
    """Whether `path` is `folder` or lies under it."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # on different drives
        return False
