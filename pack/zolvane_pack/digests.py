"""File contents as parts of a cache key: a file's place in a list of parts (Content), its
SHA-256 computed by contents(), a tree's names and contents (tree_contents), and the digests
an earlier check read, kept in the cache (Digests). A build's up-to-date check
(outputs.py) and pip's offline key (requirements.py) both take their keys so."""
import hashlib
import marshal
import os
import threading
import time
from typing import List, Optional

from . import cache

DIGESTS = ".digests"  # the suffix of the record of file digests (Digests)
HASHING_THREADS = 3  # besides this one, for the files of LARGE bytes or more
LARGE = 256 << 10


class Digests:
    """The SHA-256 of files as an earlier check read them, kept in the cache, so that an
    unchanged build need not read its inputs and outputs whole again: for each path, the
    file's device, inode, size, modification and change times, when it was read, and its
    digest. A digest is taken again only when all five are as they were and the file had not
    changed for SETTLED_NS when it was read. A write always sets the change time, which
    no program can set back, and the margin covers a clock that ticks coarsely: so a file
    that was written since has another change time. Windows has no change time (its st_ctime
    is the creation time): there every file is read."""

    SETTLED_NS = 2 * 10**9
    KEY = cache.key("zolvane-pack digests 1")
    LIMIT = 20_000  # entries, some 3 MB: beyond, only this check's are kept

    def __init__(self, store: Optional[cache.Cache]):
        self.store = store if os.name == "posix" else None
        self.known = {}  # type: dict
        self.read = {}  # type: dict
        kept = self.store.load(self.KEY, DIGESTS, within=cache.RECORDS) if self.store else None
        try:
            version, known = marshal.loads(kept)
            if version == 1 and isinstance(known, dict):
                self.known = known
        except Exception:  # none, or not one: every file is read
            pass

    @staticmethod
    def stamp(found: os.stat_result) -> tuple:
        return (found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns)

    def get(self, path: str, found: os.stat_result) -> Optional[bytes]:
        entry = self.known.get(path)
        if (
            isinstance(entry, tuple)
            and len(entry) == 7
            and entry[:5] == self.stamp(found)
            and entry[5] - found.st_ctime_ns >= self.SETTLED_NS
        ):
            return entry[6]
        return None

    def put(self, path: str, found: os.stat_result, read_ns: int, digest: bytes) -> None:
        if self.store is not None:
            self.read[path] = self.stamp(found) + (read_ns, digest)

    def save(self) -> None:
        """Keeps what this check read, when any of it may be taken at the next."""
        if not any(entry[5] - entry[4] >= self.SETTLED_NS for entry in self.read.values()):
            return
        known = {} if len(self.known) + len(self.read) > self.LIMIT else dict(self.known)
        known.update(self.read)
        self.store.keep(self.KEY, DIGESTS, marshal.dumps((1, known)), within=cache.RECORDS)
        self.known, self.read = known, {}


class Content:
    """In a list of key parts, the place of a file's digest, which contents() computes."""

    __slots__ = ("path",)

    def __init__(self, path: str):
        self.path = path


def contents(parts: list, digests: Optional[Digests] = None) -> list:
    """`parts` with each Content replaced by the SHA-256 of the file's bytes, from `digests`
    where it has the file's. An up-to-date check reads the rest of its inputs and outputs
    whole, and in one thread that would take about as long as the rest of the build: the
    large files are read and hashed by threads of their own, which let go of the
    interpreter's lock for most of it, while this one does the small ones (many threads on
    many small files would only queue for the lock)."""
    digests = digests or Digests(None)
    digested = {}  # type: dict
    found = {}  # type: dict
    pending = []
    for n, part in enumerate(parts):
        if isinstance(part, Content):
            found[n] = os.stat(part.path)
            digested[n] = digests.get(part.path, found[n])
            if digested[n] is None:
                pending.append((found[n].st_size, n))
    shares = [[] for _ in range(HASHING_THREADS)]  # type: List[List[int]]
    loads = [0] * HASHING_THREADS
    small = []
    for size, n in sorted(pending, reverse=True):
        if size < LARGE:
            small.append(n)
            continue
        least = loads.index(min(loads))
        shares[least].append(n)
        loads[least] += size
    failed = []

    def work(numbers: List[int]) -> None:
        try:
            for n in numbers:
                read_ns = time.time_ns()
                with open(parts[n].path, "rb", buffering=0) as f:  # one read of the whole file
                    digested[n] = hashlib.sha256(f.readall()).digest()
                digests.put(parts[n].path, found[n], read_ns, digested[n])
        except BaseException as error:
            failed.append(error)

    threads = [threading.Thread(target=work, args=(share,)) for share in shares if share]
    for thread in threads:
        thread.start()
    work(small)
    for thread in threads:
        thread.join()
    if failed:
        raise failed[0]
    return [digested[n] if n in digested else part for n, part in enumerate(parts)]


def tree_contents(
    top: str, skip_top: frozenset = frozenset(), skip: frozenset = frozenset()
) -> list:
    """The names (folders end in '/') and content digests of everything under `top` as a
    copy takes it, symbolic links followed, sorted; the folders named in `skip_top` are left
    out at the top, those in `skip` at every level."""
    parts = []
    for folder, folders, files in os.walk(top, followlinks=True):
        relative = os.path.relpath(folder, top)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        folders[:] = [name for name in folders if name not in skip]
        if not prefix:
            folders[:] = [name for name in folders if name not in skip_top]
        folders.sort()
        parts += [prefix + name + "/" for name in folders]
        for name in sorted(files):
            parts += [prefix + name, Content(os.path.join(folder, name))]
    return parts
