"""File and lock primitives on POSIX: flock, and the flushes a durable update needs."""
import fcntl
import os
import stat

NOFOLLOW = os.O_NOFOLLOW
PRIVATE = os.O_CLOEXEC


def try_lock(fd: int, exclusive: bool) -> bool:
    """The whole file, without waiting: False while another holds it. Any other error (ENOLCK
    on a network mount without a lock manager, EOPNOTSUPP, EINVAL) is raised: this file system
    cannot lock, and waiting would not change that."""
    try:
        fcntl.flock(fd, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def same_name(a: str, b: str) -> bool:
    """Whether two names are one entry of a folder: here, the same characters."""
    return a == b


def unlock(fd: int) -> None:
    fcntl.flock(fd, fcntl.LOCK_UN)


def move(source: str, target: str) -> None:
    """Renames `source` to `target` in one step, replacing a file there."""
    os.replace(source, target)


def widen(path: str, walked: bool = False) -> str:
    """Paths of any length are taken as they are."""
    return path


def keep_mode(out: int, target: str, mode: int) -> None:
    """The copy open as `out` gets its source's permission bits."""
    os.fchmod(out, stat.S_IMODE(mode))


def writable(path: str) -> bool:
    """Whether a file that could not be removed may go now: no attribute here stops it."""
    return False


def finish_copy(out: int, mode: int) -> None:
    """Nothing left for a copied file: `settle` flushes it."""


FLUSHERS = 16  # threads: the file system commits their flushes together


def settle(root: str) -> None:
    """Puts the copied tree at `root` on disk, and nothing else (a flush of the whole file
    system would wait for every other program's unwritten data): each file's data from a
    few threads at once, then each folder, deepest first."""
    found, folders = [], []
    for top, _, names in os.walk(root, topdown=False):
        found.extend(os.path.join(top, name) for name in names)
        folders.append(top)
    found = [path for path in found if stat.S_ISREG(os.lstat(path).st_mode)]
    if len(found) > 1:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(FLUSHERS) as pool:
            list(pool.map(_flush, found))
    else:
        for path in found:
            _flush(path)
    for folder in folders:
        sync_folder(folder)


def _flush(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | NOFOLLOW | PRIVATE)
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)


def sync_folder(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | PRIVATE)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
