"""Applying a staged update, as a start does: every staged entry copied beside the installed
tree, then swapped in, the retired entries moved aside, the record committed last; a failure
before the commit puts back what moved. Built on the start's locks (locks.py), as the
update module's apply.cpp on its locks.cpp."""
import errno
import os
import stat
import sys

from . import failure, files, locks, windows_names
from .names import NOT_FOLLOWED, RETIRED, SITE_PACKAGES, STAGING, WORK
from .record import holds, idle_record, replace_record, write_version


def apply(app: str, record: dict, locks=None, step=lambda name: None) -> bool:
    """Applies the update pending in `app` exactly as a start does (quietly), under the
    caller's `locks` (the mutex held), or with both locks held by the caller when there are
    none; whether it did: not when an instance started while the copies were made. `step` is
    called with "swap" while the swap holds the instances lock exclusively."""
    update = Update(app, record, locks)
    files.lstat_folder(update.staging)
    names = os.listdir(update.staging)
    try:
        for phase in (update.copy_phase, update.swap_phase):
            if not update.begin(phase, names):
                update.clean()
                return False
            if phase == update.swap_phase:
                step("swap")
            for name in names:
                source = files.widen(os.path.join(update.staging, name))
                destination = files.widen(os.path.join(update.site, name))
                if files.is_folder(source) and os.path.lexists(destination):
                    update.remove(destination)
                update.copy(source, destination)
        update.end()
        update.commit(idle_record(record["version"]))
    except BaseException:
        update.undo()
        raise
    finally:
        if locks is not None:
            locks.release_exclusive()
    update.clean()
    return True


class Update:
    """One application of a staged update: every staged entry is first copied into the work
    folder beside the installed tree (the copy phase), under the mutex alone; then, holding
    the instances lock exclusively, each installed entry it replaces is moved aside and the
    copy moved into its place (the swap phase). Nothing installed changes before every copy
    is complete and on disk, and `undo` puts back what the swap phase moved."""

    copy_phase, swap_phase = "copy", "swap"

    def __init__(self, folder: str, record: dict, locks=None):
        self.folder = folder
        self.locks = locks
        self.record = record
        # Each path is widened where it is formed: the system's calls take it as it is.
        self.staging = files.widen(os.path.join(folder, STAGING))
        self.site = files.widen(os.path.join(folder, SITE_PACKAGES))
        self.work = files.widen(os.path.join(folder, WORK))
        self.new = files.widen(os.path.join(self.work, "%d-new" % os.getpid()))
        self.old = files.widen(os.path.join(self.work, "%d-old" % os.getpid()))
        self.phase = None
        self.retired = []
        # (destination, where the old entry went or None, where the new one came from)
        self.swapped = []
        self.moving = False
        self.committed = False

    def begin(self, phase: str, names: list) -> bool:
        """Starts a phase; between the two, the copies are put on disk. False when the swap
        cannot have the instances lock exclusively: another instance runs."""
        if phase == self.copy_phase:
            self.retired = self._retired(names)
            files.remove_tree(self.work)
            if names or self.retired:
                os.makedirs(self.new)
                os.mkdir(self.old)
        else:
            if names:
                files.settle(self.new)
            if self.locks and (names or self.retired) and not self.locks.take_exclusive():
                return False
        self.phase = phase
        return True

    def _move_after_dropping_installed(self, source: str, target: str) -> None:
        """Before the first installed entry moves, the record stops saying that the tree is
        the installed version: from then on the update can only be completed."""
        if not self.moving and "installed" in self.record:
            write_version(self.folder, {k: v for k, v in self.record.items() if k != "installed"})
        self.moving = True
        files.move(source, target)

    def say(self, say, *texts: str) -> None:
        """Prints one line on standard error in the copy phase: standard output belongs to the
        application, a console program's pipe. A name the stream cannot encode is shown with
        backslash escapes instead of failing the start."""
        stream = sys.stderr  # print would take None for standard output
        if self.phase != self.copy_phase or stream is None:
            return
        line = " ".join(texts)
        try:
            say(line, file=stream)
        except UnicodeEncodeError:
            say(line.encode("ascii", "backslashreplace").decode("ascii"), file=stream)

    def remove(self, destination: str) -> None:
        """A staged folder replaces the installed entry: a folder, or a link, never a file."""
        if self.phase == self.copy_phase:
            mode = os.lstat(destination).st_mode
            if not stat.S_ISDIR(mode) and not stat.S_ISLNK(mode):
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), destination)
            return
        aside = files.widen(os.path.join(self.old, os.path.basename(destination)))
        self._move_after_dropping_installed(destination, aside)
        self.swapped.append((destination, aside, None))

    def copy(self, source: str, destination: str) -> None:
        name = os.path.basename(destination)
        copied = files.widen(os.path.join(self.new, name))
        if self.phase == self.copy_phase:
            if os.path.islink(source):
                raise OSError(errno.ELOOP, NOT_FOLLOWED, source)
            if not files.is_folder(source):
                if not os.path.lexists(os.path.dirname(destination)):
                    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), destination)
                if files.is_folder(destination):
                    raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), destination)
            files.copy_entry(source, copied)
            return
        if not (self.swapped and self.swapped[-1][0] == destination):
            # A file's installed entry moves aside here; a folder's was moved by `remove`.
            aside = None
            if os.path.lexists(destination):
                aside = files.widen(os.path.join(self.old, name))
                self._move_after_dropping_installed(destination, aside)
            elif not os.path.lexists(self.site):
                os.mkdir(self.site)  # a staged folder makes its parent, as a tree copy always has
            self.swapped.append((destination, aside, None))
        self._move_after_dropping_installed(copied, destination)
        self.swapped[-1] = (destination, self.swapped[-1][1], copied)

    def _retired(self, staged: list) -> list:
        """The installed entries that the new build no longer has, which the record names:
        each a plain name in site-packages, never a path, and where it is there, exactly
        the name of an installed entry (not one the system takes for it: other case, a
        trailing dot). A name the system takes for a staged one is that entry, which the
        swap replaces: a rename in case only."""
        names = self.record.get(RETIRED, [])
        bad = (
            [name for name in names if not plain_name(name)] if isinstance(names, list) else [names]
        )
        if not bad and names:
            listed = set(files.names_in(self.site))
            bad = [
                name
                for name in names
                if name not in listed and os.path.lexists(os.path.join(self.site, name))
            ]
        if bad:
            raise ValueError(
                "an update removes only names of site-packages entries: %r" % (bad[0],)
            )
        return [name for name in names if not any(files.same_name(name, s) for s in staged)]

    def end(self) -> None:
        """After the swap phase: the entries the new build no longer has move aside too, and
        the installed tree's new state is put on disk."""
        for name in self.retired:
            destination = files.widen(os.path.join(self.site, name))
            if os.path.lexists(destination):
                aside = files.widen(os.path.join(self.old, name))
                self._move_after_dropping_installed(destination, aside)
                self.swapped.append((destination, aside, None))
        if self.swapped:
            files.sync_folder(self.site)

    def commit(self, record: dict) -> None:
        if holds(self.folder, record):
            return
        replace_record(self.folder, record)
        self.committed = True  # from here on the new tree is the installed one: no undo
        files.sync_folder(self.folder)
        failure.clear(self.folder)

    def undo(self) -> None:
        """After a failure: puts back what the swap phase moved, last move first, unless the
        record already names the new tree; then removes the work folder."""
        if not self.committed:
            for destination, aside, copied in reversed(self.swapped):
                try:
                    if copied is not None:
                        files.move(destination, copied)
                    if aside is not None:
                        files.move(aside, destination)
                except OSError:
                    pass  # the update stays pending: the next start completes it from the staging folder
            self.swapped = []
        self.clean()

    def clean(self) -> None:
        files.remove_tree(self.work)


class Start(locks.Start):
    """What a start does around the update module's procedure (the reference procedure uses
    it line by line): its locks, then an `Update` when the pending update may be applied."""

    def __init__(self):
        super().__init__()
        self.update = None

    def may_apply(self, record: dict) -> bool:
        applies = super().may_apply(record)
        if applies:
            self.update = Update(self.folder, record, self)
        return applies

    def staged(self, staging: str):
        """The staged names, once for each phase of the update; none for the swap when another
        instance started while the copies were made: the update then stays pending."""
        files.lstat_folder(staging)
        names = os.listdir(staging)
        for phase in (Update.copy_phase, Update.swap_phase):
            if not self.update.begin(phase, names):
                self.update.clean()
                self.update = None
                self.deferred = True
                return
            yield from names
        self.update.end()

    def say(self, say, *texts: str) -> None:
        self.update.say(say, *texts)

    def is_folder(self, path: str) -> bool:
        return files.is_folder(path)

    def remove(self, destination: str) -> None:
        self.update.remove(destination)

    def copy(self, source: str, destination: str) -> None:
        self.update.copy(source, destination)

    def commit(self, record: dict) -> None:
        """Writes the record, unless it is already in place; a start that may not apply
        leaves the version file as it found it."""
        if self.update is not None:
            self.update.commit(record)
        else:
            super().commit(record)

    def leave_work(self, kind) -> None:
        """This start's copies go; after a failure, what the swap moved is put back first."""
        if self.update is None:
            super().leave_work(kind)
        elif kind is None:
            self.update.clean()
        else:
            self.update.undo()


def plain_name(name) -> bool:
    """A name Windows holds as it is (windows_names), never a path: not one that it rewrites
    (a trailing dot or space, which it drops: "pkg." is pkg, "..." the folder itself)."""
    return isinstance(name, str) and windows_names.problem(name) is None
