"""The two lock files of an application folder, and a start's locks around the update
module's procedure: the idle check and whether this start may apply the pending update
(docs/updates.md, "The locks"). What it then applies is apply.py's, which builds on this, as
update_module/apply.cpp builds on locks.cpp."""
import errno
import os

from . import failure, files
from .names import CANNOT_LOCK, INSTANCES, LOCK, NOT_REGISTERED, VERSION_FILE, WORK
from .record import IDLE_RECORD, holds, write_version

WAIT = 10.0  # seconds a start or a stage waits for another to finish
# Seconds a start waits to hold the instances lock shared (the text of NOT_REGISTERED says
# it). The exclusive hold it waits out is a swap, renames only: a start that has waited this
# long waits for a holder that has stopped, and runs nothing rather than run unregistered.
REGISTER = 10.0


def cannot_lock(error: OSError, path: str) -> OSError:
    """The error of a lock file on a file system that cannot lock (not one that is held)."""
    return OSError(error.errno, "%s (%s)" % (CANNOT_LOCK, error.strerror), path)


class Locks:
    """`__version__.lock` (one start or stage at a time) and `__instances__.lock` (shared by
    every running instance) of an application folder, as a context: on entry `mutex` is
    held or None (`error` then says why when it was not contention: no lock file could be
    made, or the file system cannot lock), and `sole` tells whether no other instance ran
    then. An instance holds the instances lock shared from entry until the process ends, or
    its entry fails (TimeoutError). The exclusive hold that an update's swap needs is taken
    by `take_exclusive`, under the mutex, and ends with `release_exclusive` or on exit."""

    def __init__(self, folder: str, instance: bool = False):
        self.folder = folder
        self.instance = instance
        self.mutex = None
        self.instances = None
        self.error = None
        self.sole = False
        self.exclusive = False

    def __enter__(self) -> "Locks":
        path = os.path.join(self.folder, LOCK)
        try:
            fd = files.open_lock(path)
        except OSError as error:
            self.error = error
        else:
            try:
                held = files.lock(fd, True, WAIT)
            except OSError as error:
                # Nothing here can be locked, so nothing is applied: no wait, no instances lock.
                os.close(fd)
                self.error = cannot_lock(error, path)
                return self
            if held:
                self.mutex = fd
            else:
                os.close(fd)
        held = _instances.get(self.folder) if self.instance else None
        path = os.path.join(self.folder, INSTANCES)
        try:
            self.instances = held if held is not None else files.open_lock(path)
        except OSError as error:
            self.error = self.error or error
            return self
        if self.instance:
            _instances[self.folder] = self.instances
        try:
            if self.instance:
                self.register()
            if self.mutex is not None:
                # Probed now, so that no copy is made for nothing; taken again for the swap.
                self.sole = self.take_exclusive()
                if self.sole:
                    self.release_exclusive()
        except TimeoutError:
            self.__exit__(None, None, None)
            raise
        except OSError as error:
            self.error = cannot_lock(error, path)
        return self

    def register(self) -> None:
        """An instance holds the instances lock shared, or runs nothing."""
        if not files.lock(self.instances, False, REGISTER):
            path = os.path.join(self.folder, INSTANCES)
            raise TimeoutError(errno.ETIMEDOUT, NOT_REGISTERED, path)

    def take_exclusive(self) -> bool:
        """Whether this process alone holds the instances lock now, exclusively: an instance
        lets go of its shared hold to ask, and holds it again when another instance runs.
        Only under the mutex, so that no other process takes it exclusively meanwhile."""
        if self.instance:
            files.unlock(self.instances)
        if files.try_lock(self.instances, True):
            self.exclusive = True
        elif self.instance:
            self.register()
        return self.exclusive

    def release_exclusive(self) -> None:
        """The end of the exclusive hold; an instance holds the lock shared again, which the
        mutex, still held, makes safe."""
        if self.exclusive:
            files.unlock(self.instances)
            self.exclusive = False
            if self.instance:
                self.register()

    def __exit__(self, *exc_info) -> None:
        try:
            if self.instances is not None and not self.instance:
                os.close(self.instances)  # also ends its exclusive hold
                self.instances = None
            else:
                self.release_exclusive()
        finally:
            if self.mutex is not None:
                os.close(self.mutex)
                self.mutex = None


# The instances lock each running instance holds, by folder, until the process ends.
_instances = {}


class Start(Locks):
    """A start's locks around the update module's procedure (locks::Start of the update
    module): the idle check, then the mutex and the instances lock, whether this start may
    apply, and the record of a start that applies nothing."""

    def __init__(self):
        super().__init__(".", instance=True)
        self.deferred = False
        self.idle = False
        self.record = None

    def __enter__(self) -> "Start":
        if self._idle():
            return self
        try:
            return super().__enter__()
        except BaseException as error:
            self._failed(error)
            raise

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
        try:
            if not files.try_lock(held, False):
                return False
        except OSError:
            # A file system that cannot lock: no start applies anything here, so what is
            # installed runs, as fast as anywhere else.
            self.idle = not os.path.lexists(os.path.join(self.folder, WORK))
            return self.idle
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
        other instance runs. In a folder where no lock file can be made, or on a file system
        that cannot lock, the error says why."""
        self.record = record
        if self.sole:
            return True
        if self.error is not None:
            raise self.error
        self.deferred = True
        return False

    def commit(self, record: dict) -> None:
        """The record of a start that applies nothing: written unless the update was deferred
        or the file holds it already, and only holding the mutex."""
        if not self.deferred and not holds(".", record):
            if self.mutex is None:
                if self.error is not None:
                    raise self.error
                return
            write_version(".", record)

    def _failed(self, error: BaseException) -> None:
        """The failure record keeps why this start applied nothing."""
        record = self.record if isinstance(self.record, dict) else {}
        version = record.get("version")
        failure.record(
            self.folder, version if isinstance(version, str) else None, failure.describe(error)
        )

    def __exit__(self, kind, value, traceback) -> None:
        try:
            self._end(kind, value, traceback)
        finally:
            # Once the copies are gone: a full disk has room for the record again.
            if kind is not None and issubclass(kind, Exception):
                self._failed(value)

    def _end(self, kind, value, traceback) -> None:
        try:
            self.leave_work(kind)
        finally:
            super().__exit__(kind, value, traceback)

    def leave_work(self, kind) -> None:
        """The work folder an earlier start could not remove goes, under the mutex."""
        if self.mutex is not None and os.path.lexists(os.path.join(self.folder, WORK)):
            files.remove_tree(os.path.join(self.folder, WORK))
