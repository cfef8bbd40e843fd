"""Files replaced in one step: a temporary file beside the target, flushed, renamed over it,
then the folder flushed, as the version record is written. A crash leaves the old file or
the new one, never a part."""
import os

from ._stage import sync_folder

_PRIVATE = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0) | getattr(os, "O_BINARY", 0)


def write(path: str, data: bytes, mode: int = 0o644) -> None:
    temporary = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | _PRIVATE, mode)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    finally:
        os.close(fd)
    try:
        os.replace(temporary, path)
    except BaseException:
        os.remove(temporary)
        raise
    sync_folder(os.path.dirname(path) or ".")


def make_folders(path: str) -> None:
    """Makes the folder and the parents it lacks, each flushed in its parent, so that a file
    later made durable in it is not lost with its folder."""
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        try:
            os.mkdir(folder)
        except FileExistsError:
            pass
        sync_folder(os.path.dirname(folder))
