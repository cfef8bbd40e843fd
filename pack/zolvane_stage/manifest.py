"""The index of a site-packages folder: each top-level entry with its files (path under
site-packages with "/", size, sha256, mode) and folders, as a release's manifests describe
them, for a version. `zolvane-pack build` writes it once, into MANIFEST beside the build's
`__version__`, so that it ships in the zip and the MSI with the rest; `publish` carries it
to the feed instead of hashing the build again. Installed, it is the installed index: the
commit of every stage or download puts the staged version's index in its place, flushed,
before the record, and an index holds only for the version the record says is installed
(while an update is staged there is none, and what is installed is hashed). So no crash
leaves an index that the record contradicts, and the apply, which only moves staged
entries, knows nothing of it.

An index is a hint, never trusted for content: an installed file counts as described when
its size is the index's and it was not changed since (its time is the one the build gave
it, or no later than the index or the idle record, which the apply writes after every file
it copied); any other file is hashed again, and a download checks every byte it takes
from an installed file anyway."""
import hashlib
import json
import os
import stat
from typing import Dict, List, Optional

from . import files
from .names import CACHE, MANIFEST, SITE_PACKAGES, VERSION_FILE
from .record import StageError

TYPE = "site-packages"
INDEXED = ("path", "size", "sha256", "mode", "time")
MODES = (0o644, 0o755)  # a file's mode on POSIX, executable or not (Windows has none)
CHUNK = 1 << 20


def encode(value) -> bytes:
    """The one serialisation of manifests and index documents: what is hashed is what is
    served, so it only has to be the same for the same release, which sorted keys give."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode(
        "utf-8"
    )


def file_hash(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def entries(site: str) -> List[str]:
    """The entries of a site-packages folder, without its bytecode folder."""
    return sorted(name for name in os.listdir(site) if name != CACHE)


def describe(site: str, name: str, known: Optional[dict] = None, times: bool = False) -> dict:
    """An entry of `site` as its manifest lists it: whether it is a folder, its files (path,
    size, sha256, mode, and with `times` the time it was changed) and its folders, sorted. With `known` (an installed index's files of
    the entry by path, and its time under None) a file of the same size and no later time is
    taken without reading it, and bytecode folders, which the interpreter may have added to
    and no comparison counts, are left out. Links and special files are no content an
    update carries."""
    top = os.path.join(site, name)
    found = os.lstat(top)
    if stat.S_ISREG(found.st_mode):
        return {"folder": False, "files": [_file(site, name, found, known, times)], "folders": []}
    if not stat.S_ISDIR(found.st_mode):
        raise StageError("%s is neither a file nor a folder" % top)
    found_files: List[dict] = []
    folders: List[str] = []
    for here, subfolders, names in os.walk(top):
        if known is not None and CACHE in subfolders:
            subfolders.remove(CACHE)
        subfolders.sort()
        relative = os.path.relpath(here, site).replace(os.sep, "/")
        for child in sorted(subfolders + names):
            path = os.path.join(here, child)
            found = os.lstat(path)
            if stat.S_ISDIR(found.st_mode):
                folders.append(relative + "/" + child)
            elif stat.S_ISREG(found.st_mode):
                found_files.append(_file(site, relative + "/" + child, found, known, times))
            else:
                raise StageError("%s is neither a file nor a folder" % path)
    return {
        "folder": True,
        "files": sorted(found_files, key=lambda f: f["path"]),
        "folders": sorted(folders),
    }


def _file(site: str, path: str, found: os.stat_result, known: Optional[dict], times: bool) -> dict:
    mode = MODES[1] if found.st_mode & 0o111 else MODES[0]
    record = known.get(path) if known is not None else None
    if (
        record is not None
        and record["size"] == found.st_size
        and (found.st_mtime_ns <= known[None] or found.st_mtime_ns == record.get("time"))
    ):
        digest = record["sha256"]
    else:
        digest = file_hash(os.path.join(site, *path.split("/")))
    described = {"path": path, "size": found.st_size, "sha256": digest, "mode": mode}
    if times:
        described["time"] = found.st_mtime_ns
    return described


def content_hash(description: dict) -> str:
    """What a release's index keeps of an entry to tell an installed one that matches: the
    hash of its folder flag, files and folders, without the blobs' places or the files'
    modes (a client cannot know the one, and Windows keeps no other). Bytecode folders do
    not count, as the stage has it: the interpreter may have added to them, and checked
    bytecode follows its source anyway."""
    plain = {
        "folder": description["folder"],
        "files": [
            [f["path"], f["size"], f["sha256"]]
            for f in description["files"]
            if not cached(f["path"])
        ],
        "folders": [p for p in description["folders"] if not cached(p)],
    }
    return hashlib.sha256(encode(plain)).hexdigest()


def cached(path: str) -> bool:
    return CACHE in path.split("/")


def plain(description: dict, keys=("path", "size", "sha256", "mode")) -> dict:
    """An entry's description as a release's manifest gives it: no blob places, no times."""
    return {
        "folder": description["folder"],
        "files": [{k: f[k] for k in keys if k in f} for f in description["files"]],
        "folders": description["folders"],
    }


def document(indexes: Dict[str, Dict[str, dict]]) -> bytes:
    """The manifest file holding the index of each version of `indexes` (version -> entry ->
    description; a file's "time", where given, the time it has as the build made it)."""
    return encode(
        {
            "type": TYPE,
            "versions": {
                version: {name: plain(d, INDEXED) for name, d in described.items()}
                for version, described in indexes.items()
            },
        }
    )


def write(folder: str, indexes: Dict[str, Dict[str, dict]]) -> None:
    """Replaces the manifest file of an application folder in one step; the caller flushes
    the folder, before the record that makes the new version's index the installed one."""
    files.replace_file(os.path.join(folder, MANIFEST), document(indexes))


def read(folder: str, version: Optional[str]) -> Optional[dict]:
    """The index of `version` that the manifest file of `folder` holds (entry ->
    description), with the time under the key None from which an installed file counts as
    changed; None when there is none, or it is not one (a hand changed it, an older build)."""
    path = os.path.join(folder, MANIFEST)
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
            written = os.fstat(f.fileno()).st_mtime_ns
    except (OSError, ValueError):
        return None
    try:
        described = value["versions"][version]
        for d in described.values():
            for f in d["files"]:
                if not (isinstance(f["size"], int) and isinstance(f["sha256"], str)):
                    return None
    except (KeyError, TypeError, AttributeError):
        return None
    if value.get("type") != TYPE or not isinstance(described, dict):
        return None
    result = dict(described)
    result[None] = written
    return result


def installed_version(record: dict) -> Optional[str]:
    """The version the tree is now by its record: none while an update is part-way applied."""
    return record.get("installed") if record.get("need_copy") else record["version"]


def installed(folder: str, record: dict) -> Dict[str, Optional[dict]]:
    """Every entry of the folder's site-packages as it is now (its record `record`), from
    the index of its installed version where that holds (a file of the same size, not
    changed since), hashed where not; None for an entry that cannot be described (a special
    file, an unreadable one): it matches nothing.

    A file counts as unchanged when its time is not later than the index's own, or, for an
    idle record, than the record's, which the apply writes after every file it copied."""
    index = read(folder, installed_version(record))
    if index is not None and not record.get("need_copy"):
        try:
            since = os.lstat(os.path.join(folder, VERSION_FILE)).st_mtime_ns
        except OSError:
            since = index[None]
        index[None] = max(index[None], since)
    site = os.path.join(folder, SITE_PACKAGES)
    result: Dict[str, Optional[dict]] = {}
    for name in entries(site):
        known = {None: -1}  # no file taken as described
        if index is not None and isinstance(index.get(name), dict):
            known = {f["path"]: f for f in index[name]["files"]}
            known[None] = index[None]
        try:
            result[name] = describe(site, name, known)
        except (StageError, OSError):
            result[name] = None
    return result


def of_build(build: str, version: str) -> Dict[str, dict]:
    """The entries of a build's site-packages as its manifest file describes them, checked
    against the folder where that is cheap: the same entries, files and folders, of the
    same sizes. A build without one (made by an older zolvane-pack) is described by hashing
    it."""
    site = os.path.join(build, SITE_PACKAGES)
    index = read(build, version)
    if index is None:
        return {name: describe(site, name) for name in entries(site)}
    described = {name: d for name, d in index.items() if name is not None}
    if sorted(described) != entries(site):
        raise StageError(
            "%s does not hold the entries its %s lists: build it again" % (site, MANIFEST)
        )
    for name, d in described.items():
        if layout_of(d) != layout(site, name):
            raise StageError(
                "%s is not what %s says: build it again"
                % (os.path.join(site, name), os.path.join(build, MANIFEST))
            )
    return described


def layout(folder: str, name: str) -> tuple:
    """An entry as it lies on disk: whether a folder, each file's path (from `folder`, with
    "/") and size, its folders, sorted; nothing is read."""
    top = os.path.join(folder, name)
    if not files.is_folder(top):
        return False, [[name, os.lstat(top).st_size]], []
    sizes, folders = [], []
    for here, subfolders, names in os.walk(top):
        relative = os.path.relpath(here, folder).replace(os.sep, "/")
        folders += [relative + "/" + child for child in subfolders]
        for child in names:
            sizes.append([relative + "/" + child, os.lstat(os.path.join(here, child)).st_size])
    return True, sorted(sizes), sorted(folders)


def layout_of(description: dict) -> tuple:
    """What `layout` finds of an entry that its manifest describes."""
    return (
        description["folder"],
        sorted([f["path"], f["size"]] for f in description["files"]),
        sorted(description["folders"]),
    )
