"""`zolvane-pack keys`: a feed's trust chain, `FEED/keys/N.json`, and the private keys that
sign it, kept outside the feed as PKCS#8 PEM files of mode 0600 (root-K.pem, release-K.pem).

Every new version is signed by every root key of the previous version and of its own that
the key folder holds; it is written only when those meet both thresholds. Each expires
(a year after it is made, by default): `renew` writes the next version with the same keys
and a new expiry, well before then."""
import glob
import json
import os
import re
import time
from typing import Dict, List, Optional

from zolvane_update import durable, ed25519, envelope
from zolvane_update.keys import KeySet, KeysError

from .errors import PackError

MAX_VERSIONS = 10000
YEAR = 365 * 86400


def keys_path(feed: str, version: int) -> str:
    return os.path.join(feed, "keys", "%d.json" % version)


def chain(feed: str) -> List[KeySet]:
    """Every version of the chain in `feed`, oldest first, each step verified."""
    if not os.path.isfile(keys_path(feed, 1)):
        raise PackError("%s has no keys/1.json: run zolvane-pack keys init first" % feed)
    versions: List[KeySet] = []
    for version in range(1, MAX_VERSIONS):
        path = keys_path(feed, version)
        if not os.path.isfile(path):
            return versions
        with open(path, "rb") as f:
            try:
                versions.append(KeySet(f.read(), versions[-1] if versions else None))
            except KeysError as error:
                raise PackError("%s: %s" % (path, error))
    raise PackError("%s holds more than %d keys versions" % (feed, MAX_VERSIONS))


def latest(feed: str) -> KeySet:
    """The newest version of the chain in `feed`."""
    return chain(feed)[-1]


def private_keys(key_dir: str) -> Dict[str, ed25519.PrivateKey]:
    """The private keys of a key folder by key id."""
    found = {}
    for path in sorted(glob.glob(os.path.join(key_dir, "*.pem"))):
        key = load(path)
        found[envelope.key_id(key.public)] = key
    return found


def load(path: str) -> ed25519.PrivateKey:
    try:
        with open(path, "rb") as f:
            return ed25519.PrivateKey.from_pem(f.read(), path)
    except OSError as error:
        raise PackError("%s cannot be read: %s" % (path, error.strerror or error))
    except ed25519.CryptoError as error:
        raise PackError(str(error))


def new_key(key_dir: str, role: str) -> ed25519.PrivateKey:
    """A fresh key in the next free ROLE-K.pem, created with mode 0600 where nothing was."""
    os.makedirs(key_dir, mode=0o700, exist_ok=True)
    numbers = [
        int(m.group(1))
        for m in (re.fullmatch(role + r"-(\d+)\.pem", n) for n in os.listdir(key_dir))
        if m
    ]
    path = os.path.join(key_dir, "%s-%d.pem" % (role, max(numbers, default=0) + 1))
    key = ed25519.PrivateKey.generate()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.pem())
        f.flush()
        os.fsync(f.fileno())
    return key


def _role(keys: List[bytes], threshold: int, name: str) -> dict:
    if not 1 <= threshold <= len(keys):
        raise PackError("a %s threshold of %d with %d keys" % (name, threshold, len(keys)))
    return {"keys": sorted(k.hex() for k in keys), "threshold": threshold}


def write_version(
    feed: str,
    key_dir: str,
    previous: Optional[KeySet],
    root: List[bytes],
    root_threshold: int,
    release: List[bytes],
    release_threshold: int,
    expires: int = YEAR,
) -> str:
    """Writes the next version; `expires`: the seconds from now it is good for."""
    version = previous.version + 1 if previous else 1
    payload = {
        "type": "keys",
        "version": version,
        "expires": int(time.time()) + expires,
        "root": _role(root, root_threshold, "root"),
        "release": _role(release, release_threshold, "release"),
    }
    available = private_keys(key_dir)
    new_root = {envelope.key_id(k) for k in root}
    wanted = set(previous.root.keys if previous else ()) | new_root
    signers = [key for keyid, key in available.items() if keyid in wanted]
    needs = [(new_root, root_threshold, "version %d" % version)]
    if previous:
        needs.append(
            (set(previous.root.keys), previous.root.threshold, "version %d" % previous.version)
        )
    for ids, threshold, which in needs:
        have = len(ids & set(available))
        if have < threshold:
            raise PackError(
                "%s holds %d of the root keys of %s, %d needed" % (key_dir, have, which, threshold)
            )
    data = envelope.seal(envelope.KEYS, json.dumps(payload, indent=1).encode("utf-8"), signers)
    KeySet(data, previous)  # what a client will check, checked before it is written
    path = keys_path(feed, version)
    if os.path.lexists(path):
        raise PackError("%s exists already" % path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    durable.write(path, data)
    return path


def init(
    feed: str,
    key_dir: str,
    roots: int = 3,
    threshold: int = 2,
    release_threshold: int = 1,
    expires: int = YEAR,
) -> str:
    if os.path.lexists(keys_path(feed, 1)):
        raise PackError("%s exists already: use keys rotate" % keys_path(feed, 1))
    if not 1 <= threshold <= roots:
        raise PackError("a root threshold of %d with %d root keys" % (threshold, roots))
    root = [new_key(key_dir, "root").public for _ in range(roots)]
    release = [new_key(key_dir, "release").public for _ in range(release_threshold)]
    return write_version(feed, key_dir, None, root, threshold, release, release_threshold, expires)


def rotate(
    feed: str,
    key_dir: str,
    roots: Optional[int] = None,
    threshold: Optional[int] = None,
    expires: int = YEAR,
) -> str:
    """New root keys in place of all the old ones, signed by what is left of the old set:
    the way out when a root key is lost or stolen."""
    previous = latest(feed)
    roots = roots or len(previous.root.keys)
    threshold = threshold or min(previous.root.threshold, roots)
    root = [new_key(key_dir, "root").public for _ in range(roots)]
    release = list(previous.release.keys.values())
    return write_version(
        feed, key_dir, previous, root, threshold, release, previous.release.threshold, expires
    )


def add_release(feed: str, key_dir: str, expires: int = YEAR) -> str:
    previous = latest(feed)
    release = list(previous.release.keys.values()) + [new_key(key_dir, "release").public]
    return _same_root(feed, key_dir, previous, release, previous.release.threshold, expires)


def renew(feed: str, key_dir: str, expires: int = YEAR) -> str:
    """The same keys again with a new expiry, as the next version: a client refuses any
    feed under an expired version, since a server could be hiding a newer one."""
    previous = latest(feed)
    release = list(previous.release.keys.values())
    return _same_root(feed, key_dir, previous, release, previous.release.threshold, expires)


def revoke_release(feed: str, key_dir: str, key: str, expires: int = YEAR) -> str:
    """Takes a release key (a key file, or its id or public key in hex) out of the set; the
    feeds it signed then set no floor for the serial."""
    previous = latest(feed)
    if os.path.isfile(key):
        public = load(key).public
    else:
        public = next(
            (p for i, p in previous.release.keys.items() if key.lower() in (i, p.hex())), None
        )
    if public is None or envelope.key_id(public) not in previous.release.keys:
        raise PackError("%s is not a release key of keys/%d.json" % (key, previous.version))
    release = [p for p in previous.release.keys.values() if p != public]
    if len(release) < previous.release.threshold:
        raise PackError(
            "revoking %s leaves %d release keys, %d needed: run keys add-release first"
            % (key, len(release), previous.release.threshold)
        )
    return _same_root(feed, key_dir, previous, release, previous.release.threshold, expires)


def _same_root(feed, key_dir, previous, release, release_threshold, expires) -> str:
    return write_version(
        feed,
        key_dir,
        previous,
        list(previous.root.keys.values()),
        previous.root.threshold,
        release,
        release_threshold,
        expires,
    )
