"""`zolvane-pack publish`: a build's release as static files of a feed folder that any HTTPS
server or CDN serves.

    feed.json            the one name that is reused: signed by the release keys
    keys/N.json          the trust chain (zolvane-pack keys)
    index/<sha256>       a release's top-level site-packages entries
    manifest/<sha256>    an entry's files
    blob/<sha256>        one file content, compressed; named by the hash of its bytes
    install/<sha256>     the release's MSI, for a release that needs a new install

Everything but feed.json is named by its hash and written once, never rewritten, and
feed.json comes last by one rename: a folder that is half uploaded or half published
still offers the previous release whole."""
import hashlib
import json
import os
import re
import time
from typing import List, Optional

from zolvane_update import content, durable, envelope
from zolvane_update.feed import FeedError, parse_feed
from zolvane_update.fingerprint import fingerprints
from zolvane_stage.names import SITE_PACKAGES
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
    release = _release(app, feed, channel)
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


def _release(app: str, feed: str, channel: str) -> dict:
    """Writes the index, manifests, blobs and install of the build in `app`; returns what
    the feed says of them."""
    try:
        version = read_version(app)["version"]
    except StageError as error:
        raise PackError(str(error))
    name = os.path.basename(os.path.normpath(app))
    site = os.path.join(app, SITE_PACKAGES)
    entries = {}
    # Every name is checked before anything is written to the feed.
    descriptions = {entry: content.describe(site, entry) for entry in content.entries(site)}
    paths = [
        path
        for description in descriptions.values()
        for path in [f["path"] for f in description["files"]] + description["folders"]
    ]
    try:
        content.check_paths(paths)
    except content.ContentError as error:
        raise PackError("%s: %s" % (site, error))
    for entry, description in descriptions.items():
        for record in description["files"]:
            record.update(_blob(feed, os.path.join(site, *record["path"].split("/")), record))
        manifest = dict(description, type="manifest", entry=entry)
        digest, size = _put(feed, "manifest", content.encode(manifest))
        entries[entry] = {
            "content": content.content_hash(description),
            "manifest": {"sha256": digest, "size": size},
        }
    index = {"type": "index", "app": name, "version": version, "entries": entries}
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


def _put(feed: str, kind: str, data: bytes, digest: str = None) -> (str, int):
    """Writes a document under its hash unless it is there; returns hash and size."""
    digest = digest or hashlib.sha256(data).hexdigest()
    path = os.path.join(feed, kind, digest)
    if not os.path.isfile(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        durable.write(path, data)
    return digest, len(data)


def _blob(feed: str, source: str, record: dict) -> dict:
    """The blob of one file: an existing one is kept as it is (its codec told by its first
    bytes, its content checked), a new one compressed."""
    path = os.path.join(feed, "blob", record["sha256"])
    if os.path.isfile(path):
        with open(path, "rb") as f:
            packed = f.read()
        codec = "xz" if packed.startswith(b"\xfd7zXZ\x00") else "zlib"
        try:
            data = content.expand(packed, codec, record["size"])
        except content.ContentError:
            data = b""
        if hashlib.sha256(data).hexdigest() != record["sha256"]:
            raise PackError("%s does not hold the content its name says: remove it" % path)
        return {"codec": codec, "blob_size": len(packed)}
    with open(source, "rb") as f:
        codec, packed = content.compress(f.read())
    _put(feed, "blob", packed, record["sha256"])
    return {"codec": codec, "blob_size": len(packed)}
