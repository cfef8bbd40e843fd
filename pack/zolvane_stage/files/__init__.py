"""The file and lock primitives of staging and applying: copies that never follow a link,
flushes, lock files and the timed lock. What differs by system is in _posix or _windows,
behind the same few names (try_lock, unlock, move, widen, finish_copy, keep_mode,
writable, same_name, settle, sync_folder)."""
import errno
import os
import shutil
import stat
import time

from ..names import NOT_COPIED, NOT_FOLLOWED

if os.name == "nt":
    from . import _windows as _system
else:
    from . import _posix as _system

NOFOLLOW, PRIVATE = _system.NOFOLLOW, _system.PRIVATE
finish_copy, same_name, settle = _system.finish_copy, _system.same_name, _system.settle
keep_mode, move = _system.keep_mode, _system.move
widen, writable = _system.widen, _system.writable
sync_folder, try_lock, unlock = _system.sync_folder, _system.try_lock, _system.unlock

# and those below
__all__ = [
    "finish_copy",
    "keep_mode",
    "move",
    "same_name",
    "settle",
    "sync_folder",
    "try_lock",
    "unlock",
    "widen",
    "writable",
]


def names_in(folder: str) -> list:
    """The folder's entries, none when it cannot be listed."""
    try:
        return os.listdir(widen(folder))
    except OSError:
        return []


def open_lock(path: str) -> int:
    """The lock file, made when missing; in a folder its user cannot write, an existing one
    is opened for reading, which is enough to lock it."""
    path = widen(path)
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT | NOFOLLOW | PRIVATE, 0o666)
    except OSError as error:
        if error.errno not in (errno.EROFS, errno.EACCES, errno.EPERM):
            raise
        try:
            return os.open(path, os.O_RDONLY | NOFOLLOW | PRIVATE)
        except OSError:
            raise error


def lock(fd: int, exclusive: bool, wait: float) -> bool:
    """Takes the lock, waiting up to `wait` seconds; whether it is held. A file system that
    cannot lock raises at once (try_lock)."""
    deadline = time.monotonic() + wait
    while not try_lock(fd, exclusive):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def create_private(path: str, mode: int) -> int:
    """A new file of this process's own, where no file or link was."""
    return os.open(widen(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW | PRIVATE, mode)


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def replace_file(path: str, data: bytes, mode: int = 0o666) -> None:
    """Replaces the file at `path` by `data` in one step: a temporary file of this process's
    own beside it (PATH.PID.tmp), made where no file or link was, flushed, then renamed over
    it, so that a crash leaves the old file or the new one, never a part. The folder is not
    flushed: the caller does, once. On a failure the temporary file goes."""
    temporary = "%s.%d.tmp" % (path, os.getpid())
    discard(temporary)  # one that a crashed process of the same number left
    out = create_private(temporary, mode)
    try:
        try:
            write_all(out, data)
            os.fsync(out)
        finally:
            os.close(out)
        move(temporary, path)
    except BaseException:
        discard(temporary)
        raise


def is_folder(path: str) -> bool:
    """A folder itself, not a link to one."""
    try:
        return stat.S_ISDIR(os.lstat(widen(path)).st_mode)
    except FileNotFoundError:
        return False


def kind(path: str) -> str:
    return "folder" if is_folder(path) else "file"


def lstat_folder(path: str) -> None:
    """Refuses a link where a folder is read."""
    if stat.S_ISLNK(os.lstat(widen(path)).st_mode):
        raise OSError(errno.ELOOP, NOT_FOLLOWED, path)


def read_bytes(path: str):
    """The file's bytes, or None when it cannot be read."""
    try:
        with open(widen(path), "rb") as f:
            return f.read()
    except OSError:
        return None


def discard(path: str) -> None:
    try:
        os.remove(widen(path))
    except OSError:
        _remove_read_only(os.remove, widen(path), None)


def _remove_read_only(function, path: str, _) -> None:
    """Where a read-only file cannot go (Windows), it loses the attribute, then goes, as the
    update module removes it; elsewhere a file that cannot go stays."""
    try:
        if writable(path):
            function(path)
    except OSError:
        pass


def remove_tree(path: str) -> None:
    """Removes what is there, never following a link; what cannot go yet (a loaded module on
    Windows) stays for a later start."""
    path = widen(path, walked=True)
    if os.path.islink(path) or os.path.isfile(path):
        discard(path)
    elif os.path.lexists(path):
        shutil.rmtree(path, onerror=_remove_read_only)


def copy_durably(source: str, target: str) -> None:
    """Copies a build's entry into the staging folder, durably, its bytecode with it: a
    read-only install then runs the new version compiled, as the build made it. Permission
    bits are kept, as the apply keeps them (on Windows, the read-only attribute)."""
    source, target = widen(source), widen(target)
    if os.path.isdir(source):
        os.makedirs(target)
        for name in sorted(os.listdir(source)):
            copy_durably(os.path.join(source, name), os.path.join(target, name))
        os.chmod(target, stat.S_IMODE(os.stat(source).st_mode))
        sync_folder(target)
        return
    with open(source, "rb") as data, open(target, "wb") as out:
        shutil.copyfileobj(data, out)
        out.flush()
        keep_mode(out.fileno(), target, os.fstat(data.fileno()).st_mode)
        os.fsync(out.fileno())


def copy_entry(source: str, target: str) -> None:
    """Copies a staged entry as it is, links refused; permission bits are kept, times are not
    (the interpreter's caches compare them). `settle` puts all of it on disk at once."""
    source, target = widen(source), widen(target)
    mode = os.lstat(source).st_mode
    if stat.S_ISLNK(mode):
        raise OSError(errno.ELOOP, NOT_FOLLOWED, source)
    if stat.S_ISDIR(mode):
        os.mkdir(target)
        for name in os.listdir(source):
            copy_entry(os.path.join(source, name), os.path.join(target, name))
        os.chmod(target, stat.S_IMODE(mode))
    elif stat.S_ISREG(mode):
        _copy_file(source, target, mode)
    else:
        raise OSError(errno.EINVAL, NOT_COPIED, source)


def _copy_file(source: str, target: str, mode: int) -> None:
    data = os.open(source, os.O_RDONLY | NOFOLLOW | PRIVATE)
    try:
        out = create_private(target, 0o600)
        try:
            while True:
                chunk = os.read(data, 1 << 20)
                if not chunk:
                    break
                write_all(out, chunk)
            keep_mode(out, target, mode)
            finish_copy(out, mode)
        finally:
            os.close(out)
    finally:
        os.close(data)
