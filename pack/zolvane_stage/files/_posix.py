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


def finish_copy(out: int, mode: int) -> None:
    """A copied file gets its source's permission bits; `settle` flushes it."""
    os.fchmod(out, stat.S_IMODE(mode))


def settle() -> None:
    """Puts every copied file and folder on disk with one flush instead of one each."""
    os.sync()


def sync_folder(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | PRIVATE)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
