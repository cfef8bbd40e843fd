"""What a download of one release trusts, checked from bytes alone (no network, no disk),
as python-tuf's trusted metadata set is: the index against the hash and size the signed
feed gives, each manifest against the index, a pack a server sent whole against its name,
and each file's content against its manifest. The order holds: nothing is taken before
the index. Every refusal is a content.ContentError with one line."""
import hashlib
from typing import Dict, Optional

from . import content


class ReleaseSet:
    def __init__(self, app: str, version: str, index: dict):
        """`index`: the feed's {"sha256", "size"} of the release's index."""
        self.app = app
        self.version = version
        self.ref = index
        self.entries: Optional[Dict[str, dict]] = None
        self.packs: Dict[str, int] = {}

    def index(self, data: bytes) -> Dict[str, dict]:
        """The release's entries, by name: each with its content hash and its manifest's
        place."""
        index = _document("index", self.ref, data)
        if index.get("app") != self.app or index.get("version") != self.version:
            raise content.ContentError("the index is of another release")
        entries, packs = index.get("entries"), index.get("packs")
        if not isinstance(entries, dict):
            raise content.ContentError("the index lists no entries")
        if not isinstance(packs, dict) or not all(
            isinstance(size, int) and size >= 0 for size in packs.values()
        ):
            raise content.ContentError("the index lists no packs")
        self.packs = packs
        content.check_paths(entries)
        for name, entry in entries.items():
            if not (
                isinstance(entry, dict)
                and isinstance(entry.get("content"), str)
                and isinstance(entry.get("manifest"), dict)
                and isinstance(entry["manifest"].get("sha256"), str)
                and self.inside(entry["manifest"], "size")
            ):
                raise content.ContentError("the index entry %r is malformed" % name)
        self.entries = entries
        return entries

    def inside(self, ref: dict, size: str) -> bool:
        """Whether the piece `ref` places (its pack, offset and `size`) lies in one of the
        index's packs."""
        offset, length = ref.get("offset"), ref.get(size)
        return (
            ref.get("pack") in self.packs
            and all(isinstance(n, int) and n >= 0 for n in (offset, length))
            and offset + length <= self.packs[ref["pack"]]
        )

    def manifest(self, name: str, data: bytes) -> dict:
        """The manifest of entry `name`: the one whose hash and content the index names,
        describing this entry and nothing outside it."""
        if self.entries is None or name not in self.entries:
            raise content.ContentError("a manifest of %s, which the index does not list" % name)
        entry = self.entries[name]
        manifest = _document("manifest", entry["manifest"], data)
        try:
            folder = manifest["folder"] is True
            paths = [f["path"] for f in manifest["files"]] + list(manifest["folders"])
            for f in manifest["files"]:
                if not all(isinstance(f[k], int) and f[k] >= 0 for k in ("size", "blob_size")):
                    raise content.ContentError("a file of %s has a bad size" % name)
                if (
                    not isinstance(f["sha256"], str)
                    or f["codec"] not in content.CODECS
                    or f["mode"] not in content.MODES
                    or not self.inside(f, "blob_size")
                ):
                    raise content.ContentError("a file of %s is malformed" % name)
        except (KeyError, TypeError) as error:
            raise content.ContentError("the manifest of %s is malformed (%s)" % (name, error))
        for path in paths:
            if not isinstance(path, str) or not (
                path.startswith(name + "/") if folder else path == name
            ):
                raise content.ContentError("the manifest of %s names %r, outside it" % (name, path))
        if content.content_hash(manifest) != entry["content"]:
            raise content.ContentError("the manifest of %s is not the one its index names" % name)
        return manifest

    def pack(self, digest: str, data: bytes) -> bytes:
        """A whole pack of the index, as a server that ignores ranges sends it."""
        if digest not in self.packs or hashlib.sha256(data).hexdigest() != digest:
            raise content.ContentError("the pack %s does not match its hash" % digest)
        return data

    def file(self, f: dict, data: bytes) -> bytes:
        """The content of the manifest's file `f`, exactly: its size and hash."""
        if len(data) != f["size"] or hashlib.sha256(data).hexdigest() != f["sha256"]:
            raise content.ContentError("%s does not match its signed hash" % f["path"])
        return data

    def blob(self, f: dict, packed: bytes) -> bytes:
        """The content of `f` from its compressed blob, never expanded past its size."""
        return self.file(f, content.expand(packed, f["codec"], f["size"]))


def _document(kind: str, ref: dict, data: bytes) -> dict:
    if hashlib.sha256(data).hexdigest() != ref["sha256"]:
        raise content.ContentError("the %s %s does not match its hash" % (kind, ref["sha256"]))
    return content.decode(data, kind)
