"""The record of a site folder's .pth files, written by a build beside them.

At each start the launcher's bootstrap adds the application's site folders as
site.addsitedir does, and a folder's .pth files would cost an open and a read each, and a
stat for each folder a line names: under Wine some 2 ms a file. With the record it reads
one file instead, and takes from it the bytes of each .pth file that the folder's listing
shows with the recorded size and time (the test by which the interpreter trusts a cached
module); any other .pth file, one that an update brought or a hand changed, is read as
before. So the record only ever saves reads: a missing, stale or damaged one gives the
same start, slower.

The record travels with the folder's other entries: an update whose build has other .pth
files has another record, which `stage` stages like any changed entry, and which the
update then puts in place with them.

Format: marshal data (version 2, which every interpreter reads and which writes the same
bytes for the same record), the tuple (1, [(name, size, st_mtime_ns, bytes), ...]), the
files in name order. The bootstrap (launcher/bootstrap.py, PTH_RECORD) reads it."""
import marshal
import os

from . import archive

RECORD = "__pth_files__"
FORMAT = 1


def write(folder: str) -> bool:
    """Records the .pth files of `folder` once they have their final times; returns whether
    there were any (without them no record is written)."""
    files = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not name.endswith(".pth") or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        found = os.stat(path)
        files.append((name, found.st_size, found.st_mtime_ns, data))
    if not files:
        return False
    record = os.path.join(folder, RECORD)
    settled = os.stat(folder)
    with open(record, "wb") as f:
        f.write(marshal.dumps((FORMAT, files), 2))
    archive.settle_file(record)
    os.utime(folder, ns=(settled.st_atime_ns, settled.st_mtime_ns))  # as the build settled it
    return True
