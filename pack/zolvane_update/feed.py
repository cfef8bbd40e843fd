"""feed.json: the release on offer, signed by the release keys. Its payload names the app and
channel, a serial that never goes backwards, when it was issued and when it expires, the
version, the hash and size of the release's index, the fingerprints of what the release
needs installed and, for a release that needs a new install, its MSI by hash and size."""
from typing import Optional

from . import envelope
from .errors import UpdateError
from .keys import KeySet

HASH = "sha256"


class FeedError(UpdateError):
    """A feed that is malformed, not signed by enough release keys, or not for this app."""


def _int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _ref(value) -> bool:
    return (
        isinstance(value, dict)
        and isinstance(value.get(HASH), str)
        and len(value[HASH]) == 64
        and _int(value.get("size"))
    )


def parse_feed(data: bytes, keyset: KeySet) -> dict:
    """The payload of a feed that a threshold of `keyset`'s release keys signed."""
    try:
        sealed = envelope.Envelope(data, envelope.FEED)
        keyset.release.require(sealed, "keys/%d.json release" % keyset.version)
        payload = sealed.json()
    except envelope.EnvelopeError as error:
        raise FeedError("the feed is refused: %s" % error)
    fields = (
        payload.get("type") == "feed"
        and all(isinstance(payload.get(k), str) for k in ("app", "channel", "version"))
        and all(_int(payload.get(k)) for k in ("serial", "issued", "expires"))
        and _ref(payload.get("index"))
        and isinstance(payload.get("needs"), dict)
        and (payload.get("install") is None or _ref(payload["install"]))
    )
    if not fields:
        raise FeedError("the feed is refused: it lacks a field or holds one of the wrong kind")
    return payload


def serial_floor(last: Optional[bytes], keyset: KeySet) -> int:
    """The serial below which no feed is taken: the last accepted feed's. After a rotation
    that revoked every key that signed it (a stolen key that published a huge serial), it
    sets no floor: that is the keys' roots speaking. A kept feed that does not read, or
    whose signature by a key still trusted does not verify, is refused, never passed over:
    that would lower the floor."""
    if last is None:
        return 0
    try:
        sealed = envelope.Envelope(last, envelope.FEED)
        serial = sealed.json().get("serial")
        if not _int(serial):
            raise envelope.EnvelopeError("it has no serial")
    except envelope.EnvelopeError as error:
        raise FeedError("the feed kept in update/trust/feed.json is refused: %s" % error)
    trusted = {keyid for keyid, _ in sealed.signatures} & set(keyset.release.keys)
    if not trusted:
        return 0
    if set(sealed.signers(keyset.release.keys)) != trusted:
        raise FeedError(
            "the feed kept in update/trust/feed.json is refused: a signature by a trusted "
            "key does not verify"
        )
    return serial


class Offer:
    """A newer release that check() found: `version`; `needs_install` when it needs another
    runtime, launcher, update module or script, with `install` naming its MSI (or None)."""

    def __init__(self, url: str, payload: dict, needs_install: bool):
        self.url = url
        self.payload = payload
        self.version = payload["version"]
        self.serial = payload["serial"]
        self.needs_install = needs_install
        self.install = payload.get("install")

    def __repr__(self) -> str:
        return "Offer(%r%s)" % (self.version, ", needs a new install" if self.needs_install else "")
