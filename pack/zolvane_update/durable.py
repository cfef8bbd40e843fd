"""Files replaced in one step: a temporary file beside the target, flushed, renamed over it,
then the folder flushed, as the version record is written. A crash leaves the old file or
the new one, never a part."""
import os

from ._stage import replace_file, sync_folder


def write(path: str, data: bytes, mode: int = 0o644) -> None:
    replace_file(path, data, mode)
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
