"""A per-user cache of byte-compiled standard libraries (the `pythonXY.zip` made from a
runtime's `Lib/`), keyed by everything that decides the zip's bytes: the names and the
contents of the sources that go in, the compiling interpreter, the interpreter that zips,
SOURCE_DATE_EPOCH, and the tool's own compile and zip code. Any change of one of them is
another key, so an entry is never stale; it is only ever unused.

An entry is one file, `<key>.zip`: the SHA-256 of the zip, then the zip. It is written to a
temporary file and renamed into place, so two builds at once or a crash leave either no
entry or a whole one; an entry whose digest does not match (a damaged disk, a truncated
copy) is taken for a miss, and the build writes it again.

The cache is an aid: a folder that cannot be read or written costs the build its speed, never
its result."""
import hashlib
import os
import sys
import tempfile
import zlib
from typing import Iterable, Optional

ENV = "ZOLVANE_PACK_CACHE"  # the cache folder, in place of the per-user default
HERE = os.path.dirname(os.path.abspath(__file__))
# The tool's code that decides the zip's bytes: the compile script, the zip writer and the
# runtime code that drives both. Their own bytes go into every key.
CODE = ("bytecode.py", "archive.py", "runtime.py")
DIGEST = hashlib.sha256().digest_size

enabled = True  # cleared by `build --no-cache`


def folder() -> Optional[str]:
    """ZOLVANE_PACK_CACHE, else the per-user cache folder of the platform; None when there is no home."""
    given = os.environ.get(ENV)
    if given:
        return given
    if os.name == "nt":
        base = os.environ.get("LOCALAPPDATA")
    else:
        base = os.environ.get("XDG_CACHE_HOME")
        if not base or not os.path.isabs(base):  # a relative one is to be ignored, as the XDG rules say
            home = os.path.expanduser("~")
            base = os.path.join(home, ".cache") if os.path.isabs(home) else None
    return os.path.join(base, "zolvane-pack") if base else None


def library_key(lib: str, names: Iterable[str], compiler: str, version: str, reference_time: int) -> str:
    """The key of the zip compiled from the sources `names` (relative, '/'-separated) of
    `lib`, by the interpreter that describes itself as `compiler`, for CPython `version`."""
    key = hashlib.sha256()

    def add(data: bytes) -> None:
        # Each part is prefixed by its length, so that no two inputs run together alike.
        key.update(len(data).to_bytes(8, "little") + data)

    for part in ("zolvane-pack library 1", compiler, version, sys.version, zlib.ZLIB_RUNTIME_VERSION,
                 str(reference_time)):
        add(part.encode("utf-8", "surrogateescape"))
    for name in CODE:
        with open(os.path.join(HERE, name), "rb") as f:
            add(f.read())
    for name in names:
        add(name.encode("utf-8", "surrogateescape"))
        with open(os.path.join(lib, name), "rb") as f:
            add(f.read())
    return key.hexdigest()


def fetch(key: str, target: str) -> bool:
    """Writes the entry of `key` to `target` when the cache holds a whole one."""
    place = folder()
    if not (enabled and place):
        return False
    try:
        with open(os.path.join(place, key + ".zip"), "rb") as f:
            data = f.read()
    except OSError:
        return False
    if len(data) < DIGEST or hashlib.sha256(data[DIGEST:]).digest() != data[:DIGEST]:
        return False  # damaged: the build makes it again
    with open(target, "wb") as f:
        f.write(memoryview(data)[DIGEST:])
    return True


def store(key: str, made: str) -> None:
    """Keeps the file `made` as the entry of `key`; a cache that refuses it is passed over."""
    place = folder()
    if not (enabled and place):
        return
    try:
        with open(made, "rb") as f:
            data = f.read()
        os.makedirs(place, exist_ok=True)
        handle, temporary = tempfile.mkstemp(prefix="." + key, suffix=".partial", dir=place)
        try:
            with os.fdopen(handle, "wb") as f:
                f.write(hashlib.sha256(data).digest())
                f.write(data)
                f.flush()
                os.fsync(f.fileno())  # on disk before its name is, so a power cut leaves no empty entry
            os.chmod(temporary, 0o644)
            os.replace(temporary, os.path.join(place, key + ".zip"))
        except BaseException:
            os.unlink(temporary)
            raise
    except OSError:
        pass
