"""What a release holds, addressed by hash: its index (the top-level entries of
site-packages, the packs it uses), a manifest per entry (its files: path, size, hash, mode)
and a blob per distinct file content (its compressed bytes), each manifest and blob placed
in a pack by its offset. The publisher and the client describe a tree with the same
functions, so an installed entry that matches the index needs nothing fetched."""
import hashlib
import json
import os
import stat
import zlib
from typing import Dict, Iterable, List, Optional
from .errors import UpdateError

from zolvane_stage import windows_names

CACHE = "__pycache__"  # site-packages' own bytecode folder: no entry (as the stage has it)
CODECS = ("zlib", "xz")
MODES = (0o644, 0o755)  # a file's mode on POSIX, executable or not (Windows has none)
CHUNK = 1 << 20


class ContentError(UpdateError):
    """Metadata or bytes that are not what the signed feed promised."""


def encode(value) -> bytes:
    """The one serialisation of index and manifest documents: what is hashed is what is
    served, so it only has to be the same for the same release, which sorted keys give."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode(
        "utf-8"
    )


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


def file_hash(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def describe(site: str, name: str) -> dict:
    """An entry of `site` as its manifest lists it: whether it is a folder, its files (path
    under site-packages with "/", size, sha256) and its folders, sorted. Links and special
    files are no content an update carries."""
    top = os.path.join(site, name)
    mode = os.lstat(top).st_mode
    if stat.S_ISREG(mode):
        return {"folder": False, "files": [_file(site, name)], "folders": []}
    if not stat.S_ISDIR(mode):
        raise ContentError("%s is neither a file nor a folder" % top)
    files: List[dict] = []
    folders: List[str] = []
    for here, subfolders, names in os.walk(top):
        subfolders.sort()
        relative = os.path.relpath(here, site).replace(os.sep, "/")
        for child in sorted(subfolders + names):
            path = os.path.join(here, child)
            mode = os.lstat(path).st_mode
            if stat.S_ISDIR(mode):
                folders.append(relative + "/" + child)
            elif stat.S_ISREG(mode):
                files.append(_file(site, relative + "/" + child))
            else:
                raise ContentError("%s is neither a file nor a folder" % path)
    return {
        "folder": True,
        "files": sorted(files, key=lambda f: f["path"]),
        "folders": sorted(folders),
    }


def _file(site: str, path: str) -> dict:
    full = os.path.join(site, *path.split("/"))
    mode = MODES[1] if os.lstat(full).st_mode & 0o111 else MODES[0]
    return {"path": path, "size": os.path.getsize(full), "sha256": file_hash(full), "mode": mode}


def content_hash(description: dict) -> str:
    """What the index keeps of an entry to tell an installed one that matches: the hash of
    its folder flag, files and folders, without the blobs' places or the files' modes (a
    client cannot know the one, and Windows keeps no other).
    Bytecode folders do not count, as the stage has it: the interpreter may have added to
    them, and checked bytecode follows its source anyway."""
    plain = {
        "folder": description["folder"],
        "files": [
            [f["path"], f["size"], f["sha256"]]
            for f in description["files"]
            if not _cached(f["path"])
        ],
        "folders": [p for p in description["folders"] if not _cached(p)],
    }
    return hashlib.sha256(encode(plain)).hexdigest()


def _cached(path: str) -> bool:
    return CACHE in path.split("/")


def entries(site: str) -> List[str]:
    return sorted(name for name in os.listdir(site) if name != CACHE)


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
