"""Stages an update of an installed application: every top-level entry of a newer build's
`site-packages` that differs from the installed one (the build's manifest against the
installed index, `manifest.py`) is copied into the application's `update/update`, and
`__version__` then names the new version with `need_copy` set: the update module copies
the entries in at the next start. A pending update is completed (or, while the application runs, withdrawn) first; a
build of another application, or one whose launcher, script, runtime or update module
differ, is refused. `commit` is the other source of the same staging folder: a download
that holds the changed entries already, renamed into place under the same lock."""
import filecmp
import os
import shutil

from . import failure, files, manifest, portable
from .apply import apply
from .locks import Locks
from .manifest import layout
from .names import (
    CACHE,
    LOCK,
    MANIFEST,
    NOT_FOLLOWED,
    RETIRED,
    SCRIPT_SUFFIXES,
    SITE_PACKAGES,
    STAGING,
)
from .program import program_code, unsigned
from .record import Refused, StageError, holds, idle_record, read_version, write_version


def stage(app: str, new: str, checkpoint=None, allow_downgrade: bool = False) -> list:
    """Stages the build in folder `new` as the next version of the application in `app`;
    returns the names of the staged entries. `checkpoint`, when given, is called with the
    name of each step as it begins. A lower version than the installed one is refused
    unless `allow_downgrade`. A build refused before the folder is locked changes nothing;
    a failure after is also kept in the application's failure record."""
    step = checkpoint or (lambda name: None)
    current = read_version(app)["version"]
    version = read_version(new)["version"]
    # Before anything reads the build: a FIFO among its files would block the read for ever.
    problem = portable.refusal(new)
    if problem is not None:
        raise StageError(problem)
    refuse_foreign(app, new)
    if not allow_downgrade and older(version, current):
        raise StageError(
            "%s holds version %s, older than the installed %s: pass --allow-downgrade to stage it"
            % (new, version, current)
        )
    staging = os.path.join(app, STAGING)
    if inside(new, staging):
        raise StageError("%s is inside the staging folder %s" % (new, staging))
    new_entries = os.path.join(new, SITE_PACKAGES)
    refuse_links(new_entries)
    built = manifest.of_build(new, version)
    try:
        return _stage_locked(app, new, version, built, step)
    except Refused:
        raise
    except (StageError, OSError) as error:
        failure.record(app, version, failure.describe(error))
        raise


def _stage_locked(app: str, new: str, version: str, built: dict, step) -> list:
    staging = os.path.join(app, STAGING)
    new_entries = os.path.join(new, SITE_PACKAGES)
    with Locks(app) as locks:
        held(app, locks)
        installed = read_version(app)
        if installed.get("need_copy"):
            installed = settle_pending(app, installed, locks, step)
        installed_entries = os.path.join(app, SITE_PACKAGES)
        # The build's manifest against the installed tree's, hashed only where its index
        # does not hold. An entry renamed in case only is staged whatever it holds: on
        # Windows the staged entry replaces the installed one, which gives it its new name.
        now = manifest.installed(app, installed)
        renamed = {portable.key(n) for n in os.listdir(installed_entries) if n not in built}
        changed = [
            name
            for name in sorted(built)
            if portable.key(name) in renamed
            or now.get(name) is None
            or manifest.content_hash(now[name]) != manifest.content_hash(built[name])
        ]
        for name in changed:
            new_entry = os.path.join(new_entries, name)
            refuse_kind_change(app, name, files.is_folder(new_entry), new_entry, new)
        retired = retired_entries(app, built)  # the build's entries, as its manifest lists them
        step("empty")
        if os.path.lexists(staging):
            shutil.rmtree(staging)
        os.makedirs(staging)
        for name in changed:
            step("copy " + name)
            files.copy_durably(os.path.join(new_entries, name), os.path.join(staging, name))
        files.sync_folder(staging)
        manifest.write(app, {version: built})
        write_pending(app, version, installed["version"], retired, step)
    return changed


def held(app: str, locks: Locks) -> None:
    """Refuses a stage or a commit that does not hold `__version__.lock`."""
    if locks.error is not None:
        raise StageError("%s cannot be locked: %s" % (app, locks.error))
    if locks.mutex is None:
        raise StageError(
            "%s: another start or stage of the application holds %s; try again later"
            % (app, os.path.join(app, LOCK))
        )


def refuse_kind_change(app: str, name: str, folder: bool, new_entry: str, source: str) -> None:
    """The update module replaces a folder by a folder and a file by a file, nothing else:
    an installed entry `name` of the other kind than `new_entry` (of `source`) is refused."""
    old = os.path.join(app, SITE_PACKAGES, name)
    if os.path.lexists(old) and files.is_folder(old) != folder:
        raise Refused(
            "site-packages entry %s is a %s in %s but a %s in %s: an update cannot change that"
            % (name, files.kind(old), app, files.kind(new_entry), source)
        )


def retired_entries(app: str, names) -> list:
    """The installed entries that a version of entries `names` no longer has."""
    names = set(names)
    installed = os.listdir(os.path.join(app, SITE_PACKAGES))
    return sorted(name for name in installed if name not in names and name != CACHE)


def write_pending(app: str, version: str, installed: str, retired: list, step) -> None:
    """The commit of a filled staging folder: its entry and the update folder's own (which a
    first stage made) put on disk, then the record. `installed` keeps the running version
    known should a later stage withdraw this one."""
    staging = os.path.join(app, STAGING)
    files.sync_folder(os.path.dirname(staging))
    files.sync_folder(app)
    step("commit")
    record = {"version": version, "need_copy": True, "installed": installed}
    if retired:
        record[RETIRED] = retired
    write_version(app, record)


def commit(app: str, folder: str, release: dict, step=None) -> list:
    """Stages `folder`, a download of its own that holds the changed entries of a release in
    the staging folder's shape, each file already on disk and checked as it was written;
    returns their names. `release` is what the download was made from: "version", "base"
    (the version installed then), "entries" (every entry of the release), "layouts" (the
    changed entries' as their signed manifests give them, `layout_of`); the index of the
    release's tree lies beside `folder`, and the commit renames it into place. Under
    `__version__.lock`, a pending update is settled, the folder is checked against the
    manifests (names, kinds, sizes: a folder another program emptied is refused), then
    renamed into place and the record written; the entries to remove come from the release,
    never from a listing."""
    step = step or (lambda name: None)
    version, layouts = release["version"], release["layouts"]
    with Locks(app) as locks:
        held(app, locks)
        installed = read_version(app)
        if installed.get("need_copy") and installed["version"] == version:
            raise Refused("%s is already staged in %s" % (version, app))
        if installed.get("need_copy"):
            installed = settle_pending(app, installed, locks, step)
        if installed["version"] != release["base"]:
            raise Refused(
                "%s was downloaded for %s, but %s is installed now: download it again"
                % (version, release["base"], installed["version"])
            )
        found = sorted(os.listdir(folder))
        if found != sorted(layouts):
            raise StageError("%s does not hold the entries that were downloaded" % folder)
        for name in found:
            if layout(folder, name) != tuple(layouts[name]):
                raise StageError(
                    "%s does not hold what was downloaded" % os.path.join(folder, name)
                )
            refuse_kind_change(app, name, layouts[name][0], os.path.join(folder, name), version)
        retired = retired_entries(app, release["entries"])
        staging = os.path.join(app, STAGING)
        step("empty")
        if os.path.lexists(staging):
            shutil.rmtree(staging)
        step("rename")
        try:
            files.move(folder, staging)
            files.sync_folder(os.path.dirname(folder))
            index = os.path.join(os.path.dirname(folder), MANIFEST)
            if os.path.isfile(index):  # written and flushed with the download
                files.move(index, os.path.join(app, MANIFEST))
            write_pending(app, version, installed["version"], retired, step)
        except BaseException:
            # Not committed (a full disk): the staged entries go, to leave room for the
            # failure record; committed, or not known to be, they stay.
            if holds(app, idle_record(installed["version"])):
                files.remove_tree(staging)
            raise
    return found


def settle_pending(app: str, record: dict, locks: "Locks", step) -> dict:
    """Makes way for a new stage over a pending update; returns the record then installed.
    With no instance running the pending update is completed, as a start would. While one
    runs (a stage from inside the application), it is withdrawn, which is sound only while
    the record still says that the tree is the installed version."""
    if locks.sole:
        step("complete")
        try:
            # Starts may run again once the swap is over, while the rest of the stage copies.
            done = apply(app, record, locks, step)
        except OSError as error:
            raise StageError(
                "%s: the pending update to %s cannot be completed: %s"
                % (app, record["version"], error)
            )
        locks.sole = False
        if done:
            return read_version(app)
    if not isinstance(record.get("installed"), str):
        raise StageError(
            "%s: an update to %s is part-way applied; start the application once with no other "
            "instance running to complete it, then stage again" % (app, record["version"])
        )
    # Withdrawn before the staging folder is touched, so that the flag never stands over a
    # half-filled folder.
    step("withdraw")
    withdrawn = idle_record(record["installed"])
    write_version(app, withdrawn)
    return withdrawn


def refuse_foreign(app: str, new: str) -> None:
    """An update brings site-packages only: a build of another application, or one whose
    launcher, script, runtime or update module differ from the installed ones, needs a new
    install. The parts a folder lacks are not compared."""
    programs = [
        sorted(n for n in os.listdir(folder) if n.lower().endswith(".exe")) for folder in (app, new)
    ]
    if programs[0] and programs[1] and programs[0] != programs[1]:
        raise StageError(
            "%s is the build of another application (%s, not %s)"
            % (new, " ".join(programs[1]), " ".join(programs[0]))
        )
    for name in programs[0] if programs[1] else []:
        if program_code(os.path.join(app, name)) != program_code(os.path.join(new, name)):
            raise StageError(
                "%s: the launcher %s differs from the installed one: that needs a new install"
                % (new, name)
            )
    parts = [(name, "script") for name in sorted(os.listdir(new)) if name.endswith(SCRIPT_SUFFIXES)]
    parts = [(name, part, None) for name, part in parts + [("runtime", "runtime")]]
    for name, part, content in parts + [("lib", "update module", unsigned)]:
        installed, built = os.path.join(app, name), os.path.join(new, name)
        if (
            os.path.lexists(installed)
            and os.path.lexists(built)
            and not same(built, installed, content)
        ):
            raise StageError(
                "%s: the %s %s differs from the installed one: that needs a new install"
                % (new, part, name)
            )


def older(version: str, than: str) -> bool:
    """Whether dotted-number version `version` comes before `than`; other spellings never do."""
    try:
        return tuple(map(int, version.split("."))) < tuple(map(int, than.split(".")))
    except ValueError:
        return False


def refuse_links(folder: str) -> None:
    """A build to stage holds no symbolic link: the update would copy what it points to."""
    if os.path.islink(folder):
        raise StageError("%s is a symbolic link: %s" % (folder, NOT_FOLLOWED))
    for top, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                raise StageError("%s is a symbolic link: %s" % (path, NOT_FOLLOWED))


def same(a: str, b: str, content=None) -> bool:
    """Whether two entries hold the same content: a file's bytes (or what `content` reads of
    them), a folder's whole tree."""
    if files.is_folder(a):
        if not files.is_folder(b):
            return False
        names = sorted(name for name in os.listdir(a) if name != CACHE)
        if names != sorted(name for name in os.listdir(b) if name != CACHE):
            return False
        return all(same(os.path.join(a, name), os.path.join(b, name), content) for name in names)
    if not os.path.isfile(b) or os.path.islink(b):
        return False
    if content is not None:
        return content(a) == content(b)
    return filecmp.cmp(a, b, shallow=False)


def inside(path: str, folder: str) -> bool:
    """Whether `path` is `folder` or lies under it."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # on different drives
        return False
