"""The two lock files of an application folder, and what a start does around the update
module's procedure: the idle check, whether this start may apply the pending update, and
the `Update` it then drives (docs/updates.md, "The locks")."""
import os

from . import files
from .apply import Update
from .names import INSTANCES, LOCK, VERSION_FILE, WORK
from .record import IDLE_RECORD, holds, write_version

WAIT = 10.0  # seconds a start or a stage waits for another to finish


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
            fd = files.open_lock(os.path.join(self.folder, LOCK))
        except OSError as error:
            self.error = error
        else:
            if files.lock(fd, True, WAIT):
                self.mutex = fd
            else:
                os.close(fd)
        held = _instances.get(self.folder) if self.instance else None
        try:
            self.instances = (
                held if held is not None else files.open_lock(os.path.join(self.folder, INSTANCES))
            )
        except OSError as error:
            self.error = self.error or error
            return self
        if self.mutex is not None and files.try_lock(self.instances, True):
            self.sole = True
        elif self.instance:
            # Even without the mutex: this waits only while another start swaps entries.
            files.lock(self.instances, False, WAIT)
        if self.instance:
            _instances[self.folder] = self.instances
        return self

    def __exit__(self, *exc_info) -> None:
        if self.instances is not None and not self.instance:
            os.close(self.instances)  # also ends its exclusive hold
        elif self.sole:
            files.unlock(
                self.instances
            )  # the mutex, still held, keeps the swap from exclusive to shared safe
            files.lock(self.instances, False, WAIT)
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
        first = files.read_bytes(path)
        if first is None or not IDLE_RECORD.fullmatch(first):
            return False
        held = _instances.get(self.folder)
        if held is None:
            try:
                held = _instances[self.folder] = files.open_lock(
                    os.path.join(self.folder, INSTANCES)
                )
            except OSError:
                return False
        # Not waited for: an exclusive hold is a start applying an update, which the whole
        # procedure waits out.
        if not files.try_lock(held, False):
            return False
        # Held shared, nothing can be applied until this process ends; the second read tells
        # that nothing was staged and applied between the first and the lock.
        if files.read_bytes(path) != first or os.path.lexists(os.path.join(self.folder, WORK)):
            files.unlock(held)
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
        files.lstat_folder(staging)
        names = os.listdir(staging)
        for phase in (Update.copy_phase, Update.swap_phase):
            self.update.begin(phase, names)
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
        elif not self.deferred and not holds(".", record):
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
                files.remove_tree(os.path.join(self.folder, WORK))
        finally:
            super().__exit__(kind, value, traceback)
