"""What a release holds, addressed by hash: its index (the top-level entries of
site-packages, the packs it uses), a manifest per entry (its files: path, size, hash, mode)
and a blob per distinct file content (its compressed bytes), each manifest and blob placed
in a pack by its offset. The publisher and the client describe a tree with the same
functions, so an installed entry that matches the index needs nothing fetched."""
import hashlib  # noqa: F401  (the tests hash as the feed does)
import json
import zlib
from typing import Dict, Iterable, Optional
from .errors import UpdateError

from zolvane_stage import windows_names

# A tree is described as the build's manifest describes it (the staging package's).
from zolvane_stage.manifest import (  # noqa: F401
    MODES,
    content_hash,
    encode,
    file_hash,
)
from zolvane_stage.names import CACHE  # noqa: F401

CODECS = ("zlib", "xz")


class ContentError(UpdateError):
    """Metadata or bytes that are not what the signed feed promised."""


def decode(data: bytes, kind: str) -> dict:
    try:
        value = json.loads(data.decode("utf-8"))
    except ValueError as error:
        raise ContentError("the %s is not JSON (%s)" % (kind, error))
    if not isinstance(value, dict) or value.get("type") != kind:
        raise ContentError("the document is not a %s" % kind)
    return value


def path_problem(path: str) -> Optional[str]:
    if not isinstance(path, str):
        return "not a text"
    for part in path.split("/"):
        problem = windows_names.problem(part)
        if problem:
            return problem
    return None


def check_paths(paths: Iterable[str]) -> None:
    """Every path is writable as it is, and no two paths are one on a file system that
    ignores case; checked before anything is written."""
    seen: Dict[str, str] = {}
    for path in paths:
        problem = path_problem(path)
        if problem:
            raise ContentError("the path %r is refused: %s" % (path, problem))
        folded = windows_names.key(path)
        if folded in seen:
            raise ContentError("the paths %r and %r are one on Windows" % (seen[folded], path))
        seen[folded] = path


def compress(data: bytes) -> (str, bytes):
    """The smaller of zlib and xz (xz only pays on larger files); the same bytes every time."""
    best = ("zlib", zlib.compress(data, 9))
    if len(data) >= 16384:
        import lzma

        packed = lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_NONE, preset=6)
        if len(packed) < len(best[1]):
            best = ("xz", packed)
    return best


def expand(data: bytes, codec: str, size: int) -> bytes:
    """The bytes of a blob, never more than `size` of them: a decompression bomb stops at
    size + 1 bytes of output."""
    if codec == "zlib":
        decompressor = zlib.decompressobj()
    elif codec == "xz":
        import lzma

        decompressor = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    else:
        raise ContentError("a blob of unknown compression %r" % codec)
    try:
        out = decompressor.decompress(data, size + 1)
    except (zlib.error, EOFError) as error:
        raise ContentError("a blob does not decompress: %s" % error)
    except Exception as error:  # lzma.LZMAError, imported only for xz
        raise ContentError("a blob does not decompress: %s" % error)
    if len(out) > size:
        raise ContentError("a blob expands beyond its signed size of %d bytes" % size)
    if len(out) < size or not decompressor.eof or decompressor.unused_data:
        raise ContentError("a blob expands to %d bytes, not its signed %d" % (len(out), size))
    return out
