"""The trust chain, `keys/N.json`: version N names root keys and release keys, each with a
threshold. Version 1 is signed by a threshold of its own root keys; each later one by a
threshold of the previous version's root keys and of its own, so a client that trusts any
version can walk to the newest, and a key that leaves the set is no longer trusted.

Each version also carries the time it expires, signed with the rest: a server that hides a
newer version (one that revoked a stolen release key) keeps a client on the old one only
until then. `zolvane-pack keys renew` writes the next version with the same keys and a new
expiry."""
import time
from typing import Dict, Optional

from . import ed25519, envelope
from .errors import UpdateError


class KeysError(UpdateError):
    """A keys document that is malformed or not signed as the chain requires."""


class Role:
    """Root or release: public keys by key id, and how many of them must sign."""

    def __init__(self, value, name: str):
        if not isinstance(value, dict):
            raise KeysError("the %s keys are missing" % name)
        keys, threshold = value.get("keys"), value.get("threshold")
        if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
            raise KeysError("the %s keys are not a list of hex keys" % name)
        self.keys: Dict[str, bytes] = {}
        for text in keys:
            try:
                public = bytes.fromhex(text)
            except ValueError:
                raise KeysError("the %s key %r is not hex" % (name, text))
            problem = ed25519.key_problem(public)
            if problem:
                raise KeysError("%s key refused: %s" % (name, problem))
            self.keys[envelope.key_id(public)] = public
        if len(self.keys) != len(keys):
            raise KeysError("a %s key is listed twice" % name)
        if (
            not isinstance(threshold, int)
            or isinstance(threshold, bool)
            or not 1 <= threshold <= len(keys)
        ):
            raise KeysError("the %s threshold %r is not 1 to %d" % (name, threshold, len(keys)))
        self.threshold = threshold
        self.name = name

    def require(self, sealed: envelope.Envelope, whose: str) -> None:
        sealed.require(self.keys, self.threshold, whose)


class KeySet:
    """One verified version of the chain, with the envelope bytes it came in."""

    def __init__(self, data: bytes, previous: Optional["KeySet"] = None):
        try:
            sealed = envelope.Envelope(data, envelope.KEYS)
            payload = sealed.json()
        except envelope.EnvelopeError as error:
            raise KeysError("a keys file: %s" % error)
        if payload.get("type") != "keys":
            raise KeysError("a keys file of type %r" % payload.get("type"))
        self.version = payload.get("version")
        if not isinstance(self.version, int) or isinstance(self.version, bool) or self.version < 1:
            raise KeysError("a keys file without a version")
        self.expires = payload.get("expires")  # None in versions older zolvane-packs made
        if self.expires is not None and (
            not isinstance(self.expires, int) or isinstance(self.expires, bool)
        ):
            raise KeysError("keys version %d has an expiry of the wrong kind" % self.version)
        self.root = Role(payload.get("root"), "root")
        self.release = Role(payload.get("release"), "release")
        try:
            if previous is not None:
                if self.version != previous.version + 1:
                    raise KeysError(
                        "keys version %d where %d was expected"
                        % (self.version, previous.version + 1)
                    )
                previous.root.require(sealed, "version %d root" % previous.version)
            self.root.require(sealed, "version %d root" % self.version)
        except envelope.EnvelopeError as error:
            raise KeysError("keys/%d.json is refused: %s" % (self.version, error))
        self.data = data
        self.payload = payload


def version_of(data: bytes) -> int:
    """The version a keys file says it is, before anything about it is verified."""
    try:
        version = envelope.Envelope(data, envelope.KEYS).json().get("version")
    except envelope.EnvelopeError as error:
        raise KeysError("a keys file: %s" % error)
    if not isinstance(version, int) or isinstance(version, bool):
        raise KeysError("a keys file without a version")
    return version


def require_current(keyset: KeySet, now: float) -> None:
    """KeysError unless the newest keys version the walk found is still good at `now`."""
    if keyset.expires is None:
        raise KeysError(
            "keys version %d carries no expiry (an older zolvane-pack made it): the publisher "
            "runs zolvane-pack keys renew" % keyset.version
        )
    if keyset.expires <= now:
        raise KeysError(
            "keys version %d expired at %s and the feed has no keys/%d.json: a newer version "
            "may be hidden, so no feed is taken under it"
            % (
                keyset.version,
                time.strftime("%Y-%m-%d %H:%M:%SZ", time.gmtime(keyset.expires)),
                keyset.version + 1,
            )
        )
