"""The tool's per-user cache of what costs a build its time and depends on nothing but its
inputs: byte-compiled standard libraries (the `pythonXY.zip` made from a runtime's `Lib/`),
the bytecode of site-packages modules (site_bytecode.py), the deflated bytes of zip
members, and, in RECORDS, what a build last put into each OUT (outputs.OutputState) and the
digests of the files the last up-to-date check read (digests.Digests). Every
entry is keyed by everything that decides its bytes; for a library, the names and the contents of the sources that go in, the compiling
interpreter, the interpreter that zips, SOURCE_DATE_EPOCH, and the tool's own compile and
zip code; for a member, its content and the deflate settings (archive.py). Any change of
one of them is another key, so an entry is never stale; it is only ever unused. Times and
sizes of the inputs are never looked at.

An entry is one file, `<key><suffix>`: the SHA-256 of the key and the payload, then the
payload. It is written to a temporary file and renamed into place, so two builds at once
or a crash leave either no entry or a whole one; an entry whose digest does not match (a
damaged disk, a truncated copy, a power cut before its data reached the disk) is taken
for a miss, and the build writes it again.

The cache is bounded: once a build has added entries, the least recently used ones that
this build did not use go, until the folder holds no more than its limit (1 GiB, or
ZOLVANE_PACK_CACHE_LIMIT). A use sets an entry's time, which says nothing of its bytes.

The cache is an aid: a folder that cannot be read or written costs the build its speed, never
its result.

A build is given its cache as a value, a Cache of a folder or of none (`build --no-cache`,
or no home), and passes it to each step. Other steps keep their results the same way:
`key(...)` of everything that decides the bytes, then `cache.load(key, suffix)` and, on a
miss, `cache.keep(key, suffix, data)`."""
import hashlib
import os
import re
import stat
import sys
import time
import zlib
from typing import Iterable, Optional, Set, Union

ENV = "ZOLVANE_PACK_CACHE"  # the cache folder, in place of the per-user default
LIMIT_ENV = "ZOLVANE_PACK_CACHE_LIMIT"  # bytes, or a number with K, M or G
DEFAULT_LIMIT = 1 << 30
LIMIT = re.compile(r"\s*(\d+)\s*([KMG]?)i?B?\s*\Z", re.IGNORECASE)
# The files a prune may remove: entries and the temporary files of their writing. Nothing
# else in the folder is touched, in case the folder is given one that holds other files.
ENTRY_NAME = re.compile(r"[0-9a-f]{64}\.[a-z]+\Z")
PARTIAL_NAME = re.compile(r"\.[0-9a-f]{64}.*\.partial\Z")
STALE = 3600  # seconds after which a temporary file is a crashed build's, not a running one's
HERE = os.path.dirname(os.path.abspath(__file__))
# The tool's code that decides the zip's bytes: the compile script, the zip writer, the
# runtime code that drives both and the compiling interpreter's environment. Their own bytes
# go into every key.
CODE = ("bytecode.py", "archive.py", "runtime.py", "pythons.py")
DIGEST = hashlib.sha256().digest_size
LIBRARY = ".zip"  # the suffix of a library's entry
SITE_PYC = ".pyc"  # the suffix of a site-packages module's bytecode (site_bytecode.py)
# The subfolder of the records of what a build last put into an OUT (build.OutputState):
# apart from the entries, since each OUT has one of its own.
RECORDS = "records"


def folder() -> Optional[str]:
    """ZOLVANE_PACK_CACHE, else the per-user cache folder of the platform; None when there is no home."""
    given = os.environ.get(ENV)
    if given:
        return given
    if os.name == "nt":
        base = os.environ.get("LOCALAPPDATA")
    else:
        base = os.environ.get("XDG_CACHE_HOME")
        if not base or not os.path.isabs(
            base
        ):  # a relative one is to be ignored, as the XDG rules say
            home = os.path.expanduser("~")
            base = os.path.join(home, ".cache") if os.path.isabs(home) else None
    return os.path.join(base, "zolvane-pack") if base else None


def key(*parts: Union[str, bytes]) -> str:
    """The key of an entry made from `parts`, each a str or bytes."""
    made = hashlib.sha256()
    for part in parts:
        data = part.encode("utf-8", "surrogateescape") if isinstance(part, str) else bytes(part)
        # Each part is prefixed by its length, so that no two inputs run together alike.
        made.update(len(data).to_bytes(8, "little") + data)
    return made.hexdigest()


def library_key(
    lib: str, names: Iterable[str], compiler: str, version: str, reference_time: int
) -> str:
    """The key of the zip compiled from the sources `names` (relative, '/'-separated) of
    `lib`, by the interpreter that describes itself as `compiler`, for CPython `version`."""
    key = hashlib.sha256()

    def add(data: bytes) -> None:
        # Each part is prefixed by its length, so that no two inputs run together alike.
        key.update(len(data).to_bytes(8, "little") + data)

    for part in (
        "zolvane-pack library 1",
        compiler,
        version,
        sys.version,
        zlib.ZLIB_RUNTIME_VERSION,
        str(reference_time),
    ):
        add(part.encode("utf-8", "surrogateescape"))
    for name in CODE:
        with open(os.path.join(HERE, name), "rb") as f:
            add(f.read())
    for name in names:
        add(name.encode("utf-8", "surrogateescape"))
        with open(os.path.join(lib, name), "rb") as f:
            add(f.read())
    return key.hexdigest()


def limit() -> int:
    """The most bytes the cache folder holds after a prune."""
    given = LIMIT.match(os.environ.get(LIMIT_ENV, ""))
    if not given:
        return DEFAULT_LIMIT
    return int(given.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[given.group(2).upper()]


class Cache:
    """The cache a build uses: the entries of folder `place`, or, with None, of no folder at
    all (every load a miss, every keep passed over). It remembers what it read and wrote,
    which its prune keeps."""

    def __init__(self, place: Optional[str]):
        self.place = place
        self.used = set()  # type: Set[str]
        self.grown = False  # whether entries were added since the last prune

    @classmethod
    def of_user(cls, enabled: bool = True) -> "Cache":
        """The user's cache (folder()), or none when not `enabled` (`build --no-cache`)."""
        return cls(folder() if enabled else None)

    def __bool__(self) -> bool:
        return self.place is not None

    def load(self, key: str, suffix: str, within: str = "") -> Optional[memoryview]:
        """The payload of the entry `key` (in the subfolder `within`), when the cache holds a whole one."""
        place = self.place
        if not place:
            return None
        name = (within + "/" if within else "") + key + suffix
        path = os.path.join(place, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        payload = memoryview(data)[DIGEST:]
        if len(data) < DIGEST or _digest(key, payload) != data[:DIGEST]:
            return None  # damaged: the build makes it again
        self.used.add(name)
        try:
            os.utime(path)  # used now: the prune keeps the recently used
        except OSError:
            pass
        return payload

    def keep(
        self, key: str, suffix: str, data: bytes, sync: bool = False, within: str = ""
    ) -> None:
        """Keeps `data` as the entry `key` (in the subfolder `within`); a cache that refuses it
        is passed over. `sync` puts it on disk before its name, which a damaged entry, remade,
        otherwise costs."""
        top = self.place
        if not top:
            return
        place = os.path.join(top, within) if within else top
        try:
            os.makedirs(place, exist_ok=True)
            import tempfile  # only a build that keeps something needs it (an up-to-date one does not)

            handle, temporary = tempfile.mkstemp(prefix="." + key, suffix=".partial", dir=place)
            try:
                with os.fdopen(handle, "wb") as f:
                    f.write(_digest(key, data))
                    f.write(data)
                    if sync:
                        f.flush()
                        os.fsync(f.fileno())
                os.chmod(temporary, 0o644)
                os.replace(temporary, os.path.join(place, key + suffix))
            except BaseException:
                os.unlink(temporary)
                raise
        except OSError:
            return
        self.used.add((within + "/" if within else "") + key + suffix)
        self.grown = True

    def fetch(self, key: str, target: str) -> bool:
        """Writes the library entry of `key` to `target` when the cache holds a whole one."""
        data = self.load(key, LIBRARY)
        if data is None:
            return False
        with open(target, "wb") as f:
            f.write(data)
        return True

    def store(self, key: str, made: str) -> None:
        """Keeps the file `made` as the library entry of `key`."""
        try:
            with open(made, "rb") as f:
                data = f.read()
        except OSError:
            return
        self.keep(key, LIBRARY, data, sync=True)

    def prune(self) -> None:
        """When this process added entries: removes the least recently used entries it did not
        use, oldest first, until the folder holds no more than limit() bytes; and temporary
        files that crashed builds left."""
        place = self.place
        if not (place and self.grown):
            return
        self.grown = False
        try:
            names = os.listdir(place)
        except OSError:
            return
        if RECORDS in names:
            try:
                names += [RECORDS + "/" + name for name in os.listdir(os.path.join(place, RECORDS))]
            except OSError:
                pass
        now = time.time()
        total = 0
        candidates = []
        for name in names:
            base = name.rpartition("/")[2]
            entry, partial = ENTRY_NAME.match(base), PARTIAL_NAME.match(base)
            if not (entry or partial):
                continue
            path = os.path.join(place, name)
            try:
                found = os.lstat(path)
            except OSError:
                continue
            if not stat.S_ISREG(found.st_mode):
                continue
            if partial and now - found.st_mtime > STALE:
                _remove(path)
                continue
            total += found.st_size
            if entry and name not in self.used:
                candidates.append((found.st_mtime, name, found.st_size))
        for _, name, size in sorted(candidates):
            if total <= limit():
                break
            if _remove(os.path.join(place, name)):
                total -= size


def _remove(path: str) -> bool:
    try:
        os.remove(path)
        return True
    except OSError:
        return False


def _digest(key: str, payload) -> bytes:
    """The digest of an entry: of its key too, so that an entry under another name is none."""
    made = hashlib.sha256(key.encode("ascii"))
    made.update(payload)
    return made.digest()
