"""`zolvane-pack publish`: a build's release as static files of a feed folder that any HTTPS
server or CDN serves.

    feed.json            the one name that is reused: signed by the release keys
    keys/N.json          the trust chain (zolvane-pack keys)
    index/<sha256>       a release's top-level site-packages entries, each with the place
                         of its manifest (an entry's files: path, size, hash, mode, and the
                         place of its compressed content)
    pack/<sha256>        what a release adds: the compressed contents of its new files, one
                         after another, and then (in a second pack) its new manifests; a
                         client fetches them by byte ranges
    install/<sha256>     the release's MSI, for a release that needs a new install

Everything but feed.json is named by its hash and written once, never rewritten, and
feed.json comes last by one rename: a folder that is half uploaded or half published
still offers the previous release whole. A publish reads the previous release's index and
manifests to reuse the contents it already holds, and compresses only the new ones."""
import hashlib
import json
import os
import re
import time
from typing import Dict, List, Optional

from zolvane_update import content, durable, envelope
from zolvane_update.feed import FeedError, parse_feed
from zolvane_update.fingerprint import fingerprints
from zolvane_stage import manifest
from zolvane_stage.names import MANIFEST, SITE_PACKAGES
from zolvane_stage.record import StageError, read_version
from zolvane_stage.stage import older

from .errors import PackError
from .keys import chain, load

FEED_FILE = "feed.json"
UNITS = {"d": 86400, "h": 3600, "m": 60, "s": 1}


def duration(text: str) -> int:
    """Seconds of 14d, 12h, 30m or 90s."""
    match = re.fullmatch(r"(\d+)([dhms])", text.strip())
    if not match or int(match.group(1)) == 0:
        raise PackError("%r is not a duration such as 14d, 12h, 30m" % text)
    return int(match.group(1)) * UNITS[match.group(2)]


def publish(
    app: str,
    feed: str,
    key_files: List[str],
    channel: str = "stable",
    expires: str = "14d",
    refresh: bool = False,
    now: Optional[float] = None,
) -> List[str]:
    """Publishes the build in `app` (or, with `refresh`, re-signs the current feed with a
    new expiry); returns lines saying what was done."""
    now = int(time.time() if now is None else now)
    lifetime = duration(expires)
    versions = chain(feed)
    keyset = versions[-1]
    if keyset.expires is None or keyset.expires <= now:
        # Clients take no feed under it: publishing would strand them without a word.
        raise PackError(
            "keys/%d.json %s: run zolvane-pack keys renew first"
            % (keyset.version, "carries no expiry" if keyset.expires is None else "has expired")
        )
    signers = [load(path) for path in key_files]
    ids = {envelope.key_id(key.public) for key in signers}
    for path, key in zip(key_files, signers):
        if envelope.key_id(key.public) not in keyset.release.keys:
            raise PackError("%s is not a release key of keys/%d.json" % (path, keyset.version))
    if len(ids) < keyset.release.threshold:
        raise PackError(
            "%d release keys given, keys/%d.json needs %d"
            % (len(ids), keyset.version, keyset.release.threshold)
        )
    current = _current_feed(feed, versions)
    if refresh:
        if current is None:
            raise PackError("%s has no feed to refresh: publish a release first" % feed)
        payload = dict(current, serial=current["serial"] + 1, issued=now, expires=now + lifetime)
        _write_feed(feed, payload, signers)
        return ["refreshed %s: serial %d, expires in %s" % (FEED_FILE, payload["serial"], expires)]
    if app is None:
        raise PackError("publish needs --app BUILD/NAME (or --refresh)")
    release = _release(app, feed, channel, current)
    if current is not None:
        same = {k: current.get(k) for k in release} == release
        if same:
            return [
                "up to date: %s offers %s" % (os.path.join(feed, FEED_FILE), release["version"])
            ]
        if not older(current["version"], release["version"]):
            raise PackError(
                "%s offers %s already, not older than %s: publish a higher version"
                % (FEED_FILE, current["version"], release["version"])
            )
    payload = dict(
        {"type": "feed", "serial": current["serial"] + 1 if current else 1},
        issued=now,
        expires=now + lifetime,
        **release,
    )
    _write_feed(feed, payload, signers)
    return ["published %s %s: serial %d" % (release["app"], release["version"], payload["serial"])]


def _current_feed(feed: str, versions) -> Optional[dict]:
    path = os.path.join(feed, FEED_FILE)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    # A feed signed by a key revoked since is still the release on offer: refreshed or
    # replaced, it is signed again by the keys given now.
    problem = None
    for version in reversed(versions):
        try:
            return parse_feed(data, version)
        except FeedError as error:
            problem = problem or error  # what the newest keys say of it
    raise PackError("%s: %s" % (path, problem))


def _write_feed(feed: str, payload: dict, signers) -> None:
    data = envelope.seal(
        envelope.FEED, json.dumps(payload, indent=1, sort_keys=True).encode(), signers
    )
    durable.write(os.path.join(feed, FEED_FILE), data)


def _release(app: str, feed: str, channel: str, current: Optional[dict]) -> dict:
    """Writes the index, packs and install of the build in `app`; returns what the feed
    says of them."""
    try:
        version = read_version(app)["version"]
    except StageError as error:
        raise PackError(str(error))
    name = os.path.basename(os.path.normpath(app))
    site = os.path.join(app, SITE_PACKAGES)
    # The build's manifest, checked against the build by sizes: what publish compresses is
    # hashed as it is read, what the feed holds already is not read at all.
    try:
        described = manifest.of_build(app, version)
    except (StageError, OSError) as error:
        raise PackError(str(error))
    # Every name is checked before anything is written to the feed.
    try:
        content.check_paths(
            [f["path"] for d in described.values() for f in d["files"]]
            + [p for d in described.values() for p in d["folders"]]
        )
    except content.ContentError as error:
        raise PackError("%s: %s" % (site, error))
    known_files, known_manifests, packs = _previous(feed, current)
    blobs = _Pack()
    described = {entry: manifest.plain(d) for entry, d in described.items()}
    for description in described.values():
        for record in description["files"]:
            place = known_files.get(record["sha256"]) or blobs.places.get(record["sha256"])
            if place is None:
                path = os.path.join(site, *record["path"].split("/"))
                with open(path, "rb") as f:
                    data = f.read()
                if hashlib.sha256(data).hexdigest() != record["sha256"]:
                    raise PackError("%s is not what %s says: build it again" % (path, MANIFEST))
                codec, packed = content.compress(data)
                place = blobs.add(record["sha256"], packed, codec=codec)
            record.update(place)
    blobs.write(feed, packs)
    manifests = _Pack()
    entries = {}
    for entry, description in described.items():
        for record in description["files"]:
            record["pack"] = record["pack"] or blobs.digest
        data = content.encode(dict(description, type="manifest", entry=entry))
        digest = hashlib.sha256(data).hexdigest()
        place = known_manifests.get(digest) or manifests.places.get(digest)
        if place is None:
            place = manifests.add(digest, data)
        entries[entry] = {
            "content": content.content_hash(description),
            "manifest": dict(place, sha256=digest),
        }
    manifests.write(feed, packs)
    for entry in entries.values():
        entry["manifest"]["pack"] = entry["manifest"]["pack"] or manifests.digest
    used = {e["manifest"]["pack"] for e in entries.values()} | {
        f["pack"] for d in described.values() for f in d["files"]
    }
    index = {
        "type": "index",
        "app": name,
        "version": version,
        "packs": {digest: packs[digest] for digest in sorted(used)},
        "entries": entries,
    }
    digest, size = _put(feed, "index", content.encode(index))
    release = {
        "app": name,
        "channel": channel,
        "version": version,
        "index": {"sha256": digest, "size": size},
        "needs": fingerprints(app, name),
        "install": None,
    }
    msi = os.path.join(os.path.dirname(os.path.normpath(app)), "%s-%s.msi" % (name, version))
    if os.path.isfile(msi):
        with open(msi, "rb") as f:
            digest, size = _put(feed, "install", f.read())
        release["install"] = {"name": os.path.basename(msi), "sha256": digest, "size": size}
    return release


class _Pack:
    """The new pack of a publish: pieces one after another, each placed by its offset; the
    pack's name (the hash of its bytes) is known once it is written."""

    def __init__(self):
        self.pieces: List[bytes] = []
        self.size = 0
        self.places: Dict[str, dict] = {}
        self.digest = None

    def add(self, digest: str, data: bytes, **extra) -> dict:
        place = dict(extra, pack=None, offset=self.size, size=len(data))
        if "codec" in extra:  # a file's place: its size is its content's, the blob has its own
            place["blob_size"] = place.pop("size")
        self.places[digest] = place
        self.pieces.append(data)
        self.size += len(data)
        return place

    def write(self, feed: str, packs: Dict[str, int]) -> None:
        if self.pieces:
            self.digest, size = _put(feed, "pack", b"".join(self.pieces))
            packs[self.digest] = size


def _previous(feed: str, current: Optional[dict]):
    """What the release on offer holds already: each file content's place (its codec, the
    blob's size, pack and offset), each manifest's place, and every pack's size, read from
    its index and manifests (checked against their hashes); a pack of blobs is only checked
    for its size, and no blob is decompressed."""
    files: Dict[str, dict] = {}
    manifests: Dict[str, dict] = {}
    if current is None:
        return files, manifests, {}
    index = content.decode(_read(feed, "index", current["index"]["sha256"]), "index")
    packs = dict(index["packs"])
    for digest, size in packs.items():
        path = os.path.join(feed, "pack", digest)
        if not os.path.isfile(path) or os.path.getsize(path) != size:
            raise PackError("%s is missing or not of its %d bytes: publish afresh" % (path, size))
    held = {}
    for entry in index["entries"].values():
        ref = entry["manifest"]
        if ref["pack"] not in held:
            held[ref["pack"]] = _read(feed, "pack", ref["pack"])
        data = held[ref["pack"]][ref["offset"] : ref["offset"] + ref["size"]]
        if hashlib.sha256(data).hexdigest() != ref["sha256"]:
            raise PackError("a manifest of %s does not match its index" % feed)
        manifests[ref["sha256"]] = {k: ref[k] for k in ("pack", "offset", "size")}
        for f in content.decode(data, "manifest")["files"]:
            files[f["sha256"]] = {k: f[k] for k in ("codec", "blob_size", "pack", "offset")}
    return files, manifests, packs


def _read(feed: str, kind: str, digest: str) -> bytes:
    """A file of the feed, checked against its name."""
    path = os.path.join(feed, kind, digest)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise PackError("%s cannot be read: %s" % (path, error.strerror))
    if hashlib.sha256(data).hexdigest() != digest:
        raise PackError("%s does not hold the content its name says: remove it" % path)
    return data


def _put(feed: str, kind: str, data: bytes) -> (str, int):
    """Writes a document under its hash unless it is there; returns hash and size."""
    digest = hashlib.sha256(data).hexdigest()
    path = os.path.join(feed, kind, digest)
    if not os.path.isfile(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        durable.write(path, data)
    return digest, len(data)
