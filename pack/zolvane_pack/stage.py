"""Stages an update of an installed application, and applies one as a start does.

Every top-level entry of a newer build's `site-packages` that differs from the installed
one (a file by its bytes, a folder by its whole tree) is copied into the application's
`update/update`, and `__version__` then names the new version with `need_copy` set: the
update module copies the entries in at the next start.

docs/updates.md is the protocol this module and the update module share: the record, the
two lock files and the order in which an update is applied. In short: stages and starts
take `__version__.lock` one at a time; the version file is the commit, replaced last and in
one step; the staging folder is emptied and filled only while the flag is clear; a pending
update is completed (or, while the application runs, withdrawn) before another is staged.

One source, two uses: zolvane-pack's `stage` command, and `zolvane_stage` in every built
application's site-packages, for an application that stages an update it has downloaded:

    import sys, zolvane_stage
    zolvane_stage.stage(sys.ZOLVANE_HOME, downloaded_folder)

Standard library only; runs on the embedded CPython 3.8 and on any newer one.
"""
import errno
import json
import os
import re
import shutil
import stat
import time

# The names of the application folder (docs/application-folder.md), for this module and for
# zolvane-pack, which imports them from here: this file ships in every application.
VERSION_FILE = "__version__"
SITE_PACKAGES = "site-packages"
UPDATE = "update"  # the staged update and the work folder of a start that applies one
STAGING = os.path.join(UPDATE, "update")
WORK = os.path.join(UPDATE, "work")
LOCK = "__version__.lock"
INSTANCES = "__instances__.lock"
# The bytecode folder: a build's is checked-hash bytecode of its sources and travels with
# them; an installed one may also hold what the interpreter wrote, so it never decides
# whether an entry changed.
CACHE = "__pycache__"
RETIRED = "remove"  # the record's list of installed entries that the new version no longer has
# The application script: the launcher runs STATIC_SCRIPT whatever its own name, else its own
# name with the first of SCRIPT_SUFFIXES, in this order, that is there.
STATIC_SCRIPT = "_zolvane_static.int"
SCRIPT_SUFFIXES = (".int", ".py", ".pyw")
WAIT = 10.0  # seconds a start or a stage waits for another to finish
# The record of an idle start: a plain version (printable ASCII, no quote or backslash), which
# json reads as {"version": V, "need_copy": False} and writes back as these very bytes.
IDLE_RECORD = re.compile(rb'\{"version": "[ !#-\[\]-~]*", "need_copy": false\}')
NOT_FOLLOWED = "an update never follows a symbolic link"
NOT_COPIED = "an update holds only files and folders"

_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_PRIVATE = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0) | getattr(os, "O_BINARY", 0)


class StageError(Exception):
    """A folder that is not an application folder, or a build that cannot be staged; the
    message is one line naming it."""


def stage(app: str, new: str, checkpoint=None, allow_downgrade: bool = False, keep=()) -> list:
    """Stages the build in folder `new` as the next version of the application in `app`;
    returns the names of the staged entries. `checkpoint`, when given, is called with the
    name of each step as it begins. A lower version than the installed one is refused
    unless `allow_downgrade`. `keep` names installed entries that stay as they are although
    `new` lacks them (a download holds only what changed)."""
    step = checkpoint or (lambda name: None)
    current = read_version(app)["version"]
    version = read_version(new)["version"]
    refuse_foreign(app, new)
    if not allow_downgrade and _older(version, current):
        raise StageError(
            "%s holds version %s, older than the installed %s: pass --allow-downgrade to stage it"
            % (new, version, current)
        )
    staging = os.path.join(app, STAGING)
    if inside(new, staging):
        raise StageError("%s is inside the staging folder %s" % (new, staging))
    new_entries = os.path.join(new, SITE_PACKAGES)
    refuse_links(new_entries)
    with Locks(app) as locks:
        if locks.error is not None:
            raise StageError("%s cannot be locked: %s" % (app, locks.error))
        if locks.mutex is None:
            raise StageError(
                "%s: another start or stage of the application holds %s; try again later"
                % (app, os.path.join(app, LOCK))
            )
        installed = read_version(app)
        if installed.get("need_copy"):
            installed = settle_pending(app, installed, locks, step)
        installed_entries = os.path.join(app, SITE_PACKAGES)
        changed = [
            name
            for name in sorted(os.listdir(new_entries))
            if name != CACHE
            and not same(os.path.join(new_entries, name), os.path.join(installed_entries, name))
        ]
        for name in changed:
            # The update module replaces a folder by a folder and a file by a file, nothing else.
            old = os.path.join(installed_entries, name)
            if os.path.lexists(old) and _is_folder(old) != _is_folder(
                os.path.join(new_entries, name)
            ):
                raise StageError(
                    "site-packages entry %s is a %s in %s but a %s in %s: an update cannot change that"
                    % (name, _kind(old), app, _kind(os.path.join(new_entries, name)), new)
                )
        new_names = set(os.listdir(new_entries)) | set(keep)
        retired = [
            name
            for name in sorted(os.listdir(installed_entries))
            if name not in new_names and name != CACHE
        ]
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
        record = {"version": version, "need_copy": True, "installed": installed["version"]}
        if retired:
            record[RETIRED] = retired
        write_version(app, record)
    return changed


def settle_pending(app: str, record: dict, locks: "Locks", step) -> dict:
    """Makes way for a new stage over a pending update; returns the record then installed.
    With no instance running the pending update is completed, as a start would. While one
    runs (a stage from inside the application), it is withdrawn, which is sound only while
    the record still says that the tree is the installed version."""
    if locks.sole:
        step("complete")
        try:
            apply(app, record)
        except OSError as error:
            raise StageError(
                "%s: the pending update to %s cannot be completed: %s"
                % (app, record["version"], error)
            )
        # Starts may run again while the rest of the stage copies, which can take a while.
        _unlock(locks.instances)
        locks.sole = False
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


def apply(app: str, record: dict) -> None:
    """Applies the update pending in `app` exactly as a start does (quietly); the caller holds
    both locks."""
    update = Update(app, record)
    _lstat_folder(update.staging)
    names = os.listdir(update.staging)
    try:
        for phase in (update.copy_phase, update.swap_phase):
            update.begin(phase, names)
            for name in names:
                source = os.path.join(update.staging, name)
                destination = os.path.join(update.site, name)
                if _is_folder(source) and os.path.lexists(destination):
                    update.remove(destination)
                update.copy(source, destination)
        update.end()
        update.commit(idle_record(record["version"]))
    except BaseException:
        update.undo()
        raise
    update.clean()


class Update:
    """One application of a staged update: every staged entry is first copied into the work
    folder beside the installed tree (the copy phase), then each installed entry it
    replaces is moved aside and the copy moved into its place (the swap phase). Nothing
    installed changes before every copy is complete and on disk, and `undo` puts back what
    the swap phase moved."""

    copy_phase, swap_phase = "copy", "swap"

    def __init__(self, folder: str, record: dict):
        self.folder = folder
        self.record = record
        self.staging = os.path.join(folder, STAGING)
        self.site = os.path.join(folder, SITE_PACKAGES)
        self.work = os.path.join(folder, WORK)
        self.new = os.path.join(self.work, "%d-new" % os.getpid())
        self.old = os.path.join(self.work, "%d-old" % os.getpid())
        self.phase = None
        self.retired = []
        self.swapped = (
            []
        )  # (destination, where the old entry went or None, where the new one came from)
        self.moving = False
        self.committed = False

    def begin(self, phase: str, names: list) -> None:
        """Starts a phase; between the two, the copies are put on disk."""
        if phase == self.copy_phase:
            self.retired = self._retired(names)
            _remove_tree(self.work)
            if names or self.retired:
                os.makedirs(self.new)
                os.mkdir(self.old)
        elif names:
            _settle()
        self.phase = phase

    def _move(self, source: str, target: str) -> None:
        """Before the first installed entry moves, the record stops saying that the tree is
        the installed version: from then on the update can only be completed."""
        if not self.moving and "installed" in self.record:
            write_version(self.folder, {k: v for k, v in self.record.items() if k != "installed"})
        self.moving = True
        os.rename(source, target)

    def say(self, say, *texts: str) -> None:
        """Prints one line in the copy phase. A name the stream cannot encode is shown with
        backslash escapes instead of failing the start."""
        if self.phase != self.copy_phase:
            return
        line = " ".join(texts)
        try:
            say(line)
        except UnicodeEncodeError:
            say(line.encode("ascii", "backslashreplace").decode("ascii"))

    def remove(self, destination: str) -> None:
        """A staged folder replaces the installed entry: a folder, or a link, never a file."""
        if self.phase == self.copy_phase:
            mode = os.lstat(destination).st_mode
            if not stat.S_ISDIR(mode) and not stat.S_ISLNK(mode):
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), destination)
            return
        aside = os.path.join(self.old, os.path.basename(destination))
        self._move(destination, aside)
        self.swapped.append((destination, aside, None))

    def copy(self, source: str, destination: str) -> None:
        name = os.path.basename(destination)
        copied = os.path.join(self.new, name)
        if self.phase == self.copy_phase:
            if os.path.islink(source):
                raise OSError(errno.ELOOP, NOT_FOLLOWED, source)
            if not _is_folder(source):
                if not os.path.lexists(os.path.dirname(destination)):
                    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), destination)
                if _is_folder(destination):
                    raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), destination)
            _copy_entry(source, copied)
            return
        if not (self.swapped and self.swapped[-1][0] == destination):
            # A file's installed entry moves aside here; a folder's was moved by `remove`.
            aside = None
            if os.path.lexists(destination):
                aside = os.path.join(self.old, name)
                self._move(destination, aside)
            elif not os.path.lexists(self.site):
                os.mkdir(self.site)  # a staged folder makes its parent, as a tree copy always has
            self.swapped.append((destination, aside, None))
        self._move(copied, destination)
        self.swapped[-1] = (destination, self.swapped[-1][1], copied)

    def _retired(self, staged: list) -> list:
        """The installed entries that the new build no longer has, which the record names:
        each a plain name in site-packages, never a path."""
        names = self.record.get(RETIRED, [])
        bad = (
            [name for name in names if not _plain_name(name)]
            if isinstance(names, list)
            else [names]
        )
        if bad:
            raise ValueError(
                "an update removes only names of site-packages entries: %r" % (bad[0],)
            )
        return [name for name in names if name not in staged]

    def end(self) -> None:
        """After the swap phase: the entries the new build no longer has move aside too, and
        the installed tree's new state is put on disk."""
        for name in self.retired:
            destination = os.path.join(self.site, name)
            if os.path.lexists(destination):
                aside = os.path.join(self.old, name)
                self._move(destination, aside)
                self.swapped.append((destination, aside, None))
        if self.swapped:
            _sync_folder(self.site)

    def commit(self, record: dict) -> None:
        if _holds(self.folder, record):
            return
        _replace_record(self.folder, record)
        self.committed = True  # from here on the new tree is the installed one: no undo
        _sync_folder(self.folder)

    def undo(self) -> None:
        """After a failure: puts back what the swap phase moved, last move first, unless the
        record already names the new tree; then removes the work folder."""
        if not self.committed:
            for destination, aside, copied in reversed(self.swapped):
                try:
                    if copied is not None:
                        os.rename(destination, copied)
                    if aside is not None:
                        os.rename(aside, destination)
                except OSError:
                    pass  # the update stays pending: the next start completes it from the staging folder
            self.swapped = []
        self.clean()

    def clean(self) -> None:
        _remove_tree(self.work)


class Locks:
    """`__version__.lock` (one start or stage at a time) and `__instances__.lock` (shared by
    every running instance) of an application folder, as a context: on entry `mutex` is
    held or None (`error` then says why when it was not contention), and `sole` tells
    whether no other instance runs; on exit the mutex is released, and this process keeps
    its shared hold of the instances lock when it is a running instance."""

    def __init__(self, folder: str, instance: bool = False):
        self.folder = folder
        self.instance = instance
        self.mutex = None
        self.instances = None
        self.error = None
        self.sole = False

    def __enter__(self) -> "Locks":
        try:
            fd = _open_lock(os.path.join(self.folder, LOCK))
        except OSError as error:
            self.error = error
        else:
            if _lock(fd, True, WAIT):
                self.mutex = fd
            else:
                os.close(fd)
        held = _instances.get(self.folder) if self.instance else None
        try:
            self.instances = (
                held if held is not None else _open_lock(os.path.join(self.folder, INSTANCES))
            )
        except OSError as error:
            self.error = self.error or error
            return self
        if self.mutex is not None and _try_lock(self.instances, True):
            self.sole = True
        elif self.instance:
            # Even without the mutex: this waits only while another start swaps entries.
            _lock(self.instances, False, WAIT)
        if self.instance:
            _instances[self.folder] = self.instances
        return self

    def __exit__(self, *exc_info) -> None:
        if self.instances is not None and not self.instance:
            os.close(self.instances)  # also ends its exclusive hold
        elif self.sole:
            _unlock(
                self.instances
            )  # the mutex, still held, keeps the swap from exclusive to shared safe
            _lock(self.instances, False, WAIT)
        if self.mutex is not None:
            os.close(self.mutex)


# The instances lock each running instance holds, by folder, until the process ends.
_instances = {}


class Start(Locks):
    """What a start does around the update module's procedure (the reference procedure uses
    it line by line): the locks, then an `Update` when an update may be applied."""

    def __init__(self):
        super().__init__(".", instance=True)
        self.update = None
        self.deferred = False
        self.idle = False

    def __enter__(self) -> "Start":
        return self if self._idle() else super().__enter__()

    def _idle(self) -> bool:
        """Nothing pending (docs/updates.md, "An idle start"): the version file holds the idle
        record, this process holds the instances lock shared, and the file still holds those
        bytes with no work folder left. No other lock is taken and nothing is written."""
        path = os.path.join(self.folder, VERSION_FILE)
        first = _read_bytes(path)
        if first is None or not IDLE_RECORD.fullmatch(first):
            return False
        held = _instances.get(self.folder)
        if held is None:
            try:
                held = _instances[self.folder] = _open_lock(os.path.join(self.folder, INSTANCES))
            except OSError:
                return False
        # Not waited for: an exclusive hold is a start applying an update, which the whole
        # procedure waits out.
        if not _try_lock(held, False):
            return False
        # Held shared, nothing can be applied until this process ends; the second read tells
        # that nothing was staged and applied between the first and the lock.
        if _read_bytes(path) != first or os.path.lexists(os.path.join(self.folder, WORK)):
            _unlock(held)
            return False
        self.instances = held
        self.idle = True
        return True

    def may_apply(self, record: dict) -> bool:
        """Whether this start applies the pending update: only holding the mutex while no
        other instance runs. In a folder where no lock file can be made, the error says why."""
        if self.sole:
            self.update = Update(self.folder, record)
            return True
        if self.error is not None:
            raise self.error
        self.deferred = True
        return False

    def staged(self, staging: str):
        """The staged names, once for each phase of the update."""
        _lstat_folder(staging)
        names = os.listdir(staging)
        for phase in (Update.copy_phase, Update.swap_phase):
            self.update.begin(phase, names)
            yield from names
        self.update.end()

    def say(self, say, *texts: str) -> None:
        self.update.say(say, *texts)

    def is_folder(self, path: str) -> bool:
        return _is_folder(path)

    def remove(self, destination: str) -> None:
        self.update.remove(destination)

    def copy(self, source: str, destination: str) -> None:
        self.update.copy(source, destination)

    def commit(self, record: dict) -> None:
        """Writes the record, unless it is already in place; a start that may not apply
        leaves the version file as it found it."""
        if self.update is not None:
            self.update.commit(record)
        elif not self.deferred and not _holds(".", record):
            if self.mutex is None:
                if self.error is not None:
                    raise self.error
                return
            write_version(".", record)

    def __exit__(self, kind, value, traceback) -> None:
        try:
            if self.update is not None:
                if kind is None:
                    self.update.clean()
                else:
                    self.update.undo()
            elif self.mutex is not None and os.path.lexists(os.path.join(self.folder, WORK)):
                # What an earlier start could not remove.
                _remove_tree(os.path.join(self.folder, WORK))
        finally:
            super().__exit__(kind, value, traceback)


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
        if _program_code(os.path.join(app, name)) != _program_code(os.path.join(new, name)):
            raise StageError(
                "%s: the launcher %s differs from the installed one: that needs a new install"
                % (new, name)
            )
    parts = [(name, "script") for name in sorted(os.listdir(new)) if name.endswith(SCRIPT_SUFFIXES)]
    for name, part in parts + [("runtime", "runtime"), ("lib", "update module")]:
        installed, built = os.path.join(app, name), os.path.join(new, name)
        if os.path.lexists(installed) and os.path.lexists(built) and not same(built, installed):
            raise StageError(
                "%s: the %s %s differs from the installed one: that needs a new install"
                % (new, part, name)
            )


def _program_code(path: str) -> list:
    """A program file's sections but its resources and their relocations, which a build
    rewrites with each version: what the program does."""
    import struct  # only a stage needs it (and filecmp): the tool's other commands import this module

    with open(path, "rb") as f:
        data = f.read()
    try:
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        table = pe + 24 + optional_size
        sections = []
        for i in range(count):
            name, virtual_size, _, raw_size, raw_at = struct.unpack_from(
                "<8sIIII", data, table + 40 * i
            )
            if name.rstrip(b"\0") not in (b".rsrc", b".reloc"):
                sections.append(
                    (name, data[raw_at : raw_at + min(virtual_size or raw_size, raw_size)])
                )
        return sections
    except struct.error:
        return [data]  # not a program file this reads: compared whole


def _older(version: str, than: str) -> bool:
    """Whether dotted-number version `version` comes before `than`; other spellings never do."""
    try:
        return tuple(map(int, version.split("."))) < tuple(map(int, than.split(".")))
    except ValueError:
        return False


def refuse_links(folder: str) -> None:
    """A build to stage holds no symbolic link: the update would copy what it points to."""
    if os.path.islink(folder):
        raise StageError("%s is a symbolic link: %s" % (folder, NOT_FOLLOWED))
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                raise StageError("%s is a symbolic link: %s" % (path, NOT_FOLLOWED))


def same(a: str, b: str) -> bool:
    """Whether two entries hold the same content: a file's bytes, a folder's whole tree."""
    if _is_folder(a):
        if not _is_folder(b):
            return False
        names = sorted(name for name in os.listdir(a) if name != CACHE)
        if names != sorted(name for name in os.listdir(b) if name != CACHE):
            return False
        return all(same(os.path.join(a, name), os.path.join(b, name)) for name in names)
    import filecmp

    return os.path.isfile(b) and not os.path.islink(b) and filecmp.cmp(a, b, shallow=False)


def inside(path: str, folder: str) -> bool:
    """Whether `path` is `folder` or lies under it."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # on different drives
        return False


def _is_folder(path: str) -> bool:
    """A folder itself, not a link to one."""
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def _plain_name(name) -> bool:
    return (
        isinstance(name, str)
        and name not in ("", ".", "..")
        and not any(c in name for c in "/\\:\0")
    )


def _kind(path: str) -> str:
    return "folder" if _is_folder(path) else "file"


def _lstat_folder(path: str) -> None:
    if stat.S_ISLNK(os.lstat(path).st_mode):
        raise OSError(errno.ELOOP, NOT_FOLLOWED, path)


def _copy(source: str, target: str) -> None:
    """Copies a build's entry into the staging folder, durably, its bytecode with it: a
    read-only install then runs the new version compiled, as the build made it."""
    if os.path.isdir(source):
        os.makedirs(target)
        for name in sorted(os.listdir(source)):
            _copy(os.path.join(source, name), os.path.join(target, name))
        _sync_folder(target)
        return
    with open(source, "rb") as data, open(target, "wb") as out:
        shutil.copyfileobj(data, out)
        out.flush()
        os.fsync(out.fileno())


def _copy_entry(source: str, target: str) -> None:
    """Copies a staged entry as it is, links refused; permission bits are kept, times are not
    (the interpreter's caches compare them). `_settle` puts all of it on disk at once."""
    mode = os.lstat(source).st_mode
    if stat.S_ISLNK(mode):
        raise OSError(errno.ELOOP, NOT_FOLLOWED, source)
    if stat.S_ISDIR(mode):
        os.mkdir(target)
        for name in os.listdir(source):
            _copy_entry(os.path.join(source, name), os.path.join(target, name))
        os.chmod(target, stat.S_IMODE(mode))
    elif stat.S_ISREG(mode):
        _copy_file(source, target, mode)
    else:
        raise OSError(errno.EINVAL, NOT_COPIED, source)


def _copy_file(source: str, target: str, mode: int) -> None:
    data = os.open(source, os.O_RDONLY | _NOFOLLOW | _PRIVATE)
    try:
        out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _PRIVATE, 0o600)
        try:
            while True:
                chunk = os.read(data, 1 << 20)
                if not chunk:
                    break
                view = memoryview(chunk)
                while view:
                    view = view[os.write(out, view) :]
            if os.name == "nt":
                os.fsync(out)  # see _settle
            else:
                os.fchmod(out, stat.S_IMODE(mode))
        finally:
            os.close(out)
    finally:
        os.close(data)


def _read_bytes(path: str):
    """The file's bytes, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _holds(folder: str, record: dict) -> bool:
    """Whether the version file already holds exactly the record's bytes: then nothing is
    written, so that a folder its user cannot write still starts."""
    with open(os.path.join(folder, VERSION_FILE), "rb") as current:
        return current.read() == json.dumps(record).encode("utf-8")


def idle_record(version: str) -> dict:
    """The record of `version` installed with nothing pending; json.dumps gives its bytes,
    the ones an idle start compares the version file with."""
    return {"version": version, "need_copy": False}


def write_version(folder: str, record: dict) -> None:
    """Replaces the version file in one step, durably."""
    _replace_record(folder, record)
    _sync_folder(folder)


def _replace_record(folder: str, record: dict) -> None:
    """A temporary file of this process's own, created where no file or link was, flushed,
    then renamed over the version file. Temporary files that crashed writers left go."""
    path = os.path.join(folder, VERSION_FILE)
    temporary = "%s.%d.tmp" % (path, os.getpid())
    try:
        names = os.listdir(folder)
    except OSError:
        names = []
    for name in names:
        pid = name[len(VERSION_FILE) + 1 : -len(".tmp")]
        if (
            name.startswith(VERSION_FILE + ".")
            and name.endswith(".tmp")
            and pid.isdigit()
            and pid.isascii()
        ):
            _discard(os.path.join(folder, name))
    out = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _PRIVATE, 0o666)
    try:
        try:
            view = memoryview(json.dumps(record).encode("utf-8"))
            while view:
                view = view[os.write(out, view) :]
            os.fsync(out)
        finally:
            os.close(out)
        os.replace(temporary, path)
    except BaseException:
        _discard(temporary)
        raise


def _discard(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def _remove_tree(path: str) -> None:
    """Removes what is there, never following a link; what cannot go yet (a loaded module on
    Windows) stays for a later start."""
    if os.path.islink(path) or os.path.isfile(path):
        _discard(path)
    elif os.path.lexists(path):
        shutil.rmtree(path, ignore_errors=True)


def _settle() -> None:
    """Puts every copied file and folder on disk with one flush instead of one each. Windows
    has no such flush for an application, so there each file was flushed as it was copied."""
    if os.name != "nt":
        os.sync()


def _sync_folder(path: str) -> None:
    # Windows cannot open a folder for fsync; NTFS journals folder changes itself.
    if os.name == "nt":
        return
    fd = os.open(path, os.O_RDONLY | _PRIVATE)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _open_lock(path: str) -> int:
    """The lock file, made when missing; in a folder its user cannot write, an existing one
    is opened for reading, which is enough to lock it."""
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT | _NOFOLLOW | _PRIVATE, 0o666)
    except OSError as error:
        if error.errno not in (errno.EROFS, errno.EACCES, errno.EPERM):
            raise
        try:
            return os.open(path, os.O_RDONLY | _NOFOLLOW | _PRIVATE)
        except OSError:
            raise error


def _lock(fd: int, exclusive: bool, wait: float) -> bool:
    deadline = time.monotonic() + wait
    while not _try_lock(fd, exclusive):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


if os.name == "nt":
    import ctypes
    import msvcrt
    from ctypes import wintypes

    class _Overlapped(ctypes.Structure):
        _fields_ = [
            ("internal", ctypes.c_void_p),
            ("internal_high", ctypes.c_void_p),
            ("offset", wintypes.DWORD),
            ("offset_high", wintypes.DWORD),
            ("event", wintypes.HANDLE),
        ]

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _LOCKFILE_FAIL_IMMEDIATELY, _LOCKFILE_EXCLUSIVE_LOCK = 1, 2

    def _try_lock(fd: int, exclusive: bool) -> bool:
        # The first byte, as the update module locks it: LockFileEx, since only it shares.
        flags = _LOCKFILE_FAIL_IMMEDIATELY | (_LOCKFILE_EXCLUSIVE_LOCK if exclusive else 0)
        handle = wintypes.HANDLE(msvcrt.get_osfhandle(fd))
        return bool(_kernel32.LockFileEx(handle, flags, 0, 1, 0, ctypes.byref(_Overlapped())))

    def _unlock(fd: int) -> None:
        _kernel32.UnlockFileEx(
            wintypes.HANDLE(msvcrt.get_osfhandle(fd)), 0, 1, 0, ctypes.byref(_Overlapped())
        )

else:
    import fcntl

    def _try_lock(fd: int, exclusive: bool) -> bool:
        try:
            fcntl.flock(fd, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
        except OSError:  # held elsewhere, or a file that cannot be locked: not held either way
            return False
        return True

    def _unlock(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_UN)
