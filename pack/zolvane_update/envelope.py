"""Signed documents: an envelope over the exact payload bytes, as DSSE makes them. What is
signed is a pre-authentication encoding of the payload's type and bytes, so there is no
canonical JSON to get wrong, and a document of one type never passes as another."""
import base64
import binascii
import hashlib
import json
from typing import Dict, Iterable, List

from . import ed25519

# The payload types; each names what the payload is, and is bound into every signature.
KEYS = "application/vnd.zolvane.keys+json"
FEED = "application/vnd.zolvane.feed+json"


class EnvelopeError(Exception):
    """A document that is not a well-formed envelope, of the wrong type, or not signed by
    enough of the keys it needs."""


def pae(payload_type: str, payload: bytes) -> bytes:
    """The pre-authentication encoding: DSSEv1, then the type and the payload, each after
    its length in bytes."""
    kind = payload_type.encode("utf-8")
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def key_id(public_key: bytes) -> str:
    return hashlib.sha256(public_key).hexdigest()


def seal(payload_type: str, payload: bytes, keys: Iterable[ed25519.PrivateKey]) -> bytes:
    """The envelope of `payload`, signed by each of `keys`, as the bytes of its file."""
    message = pae(payload_type, payload)
    envelope = {
        "payloadType": payload_type,
        "payload": base64.b64encode(payload).decode("ascii"),
        "signatures": [
            {
                "keyid": key_id(key.public),
                "sig": base64.b64encode(key.sign(message)).decode("ascii"),
            }
            for key in sorted(keys, key=lambda key: key_id(key.public))
        ],
    }
    return json.dumps(envelope, indent=1).encode("utf-8") + b"\n"


class Envelope:
    """A parsed envelope: its type, its payload bytes, and its signatures by key id."""

    def __init__(self, data: bytes, payload_type: str):
        try:
            envelope = json.loads(data.decode("utf-8"))
            self.payload_type = envelope["payloadType"]
            self.payload = base64.b64decode(envelope["payload"], validate=True)
            self.signatures = [
                (str(s["keyid"]), base64.b64decode(s["sig"], validate=True))
                for s in envelope["signatures"]
            ]
        except (ValueError, KeyError, TypeError, AttributeError, binascii.Error) as error:
            raise EnvelopeError("not a signed envelope (%s)" % error)
        if self.payload_type != payload_type:
            raise EnvelopeError("its type is %s, not %s" % (self.payload_type, payload_type))

    def signers(self, keys: Dict[str, bytes]) -> List[str]:
        """The ids of those of `keys` (id -> public key) whose signature verifies; each key
        counts once however often it signed."""
        message = pae(self.payload_type, self.payload)
        good = set()
        for keyid, signature in self.signatures:
            if (
                keyid in keys
                and keyid not in good
                and ed25519.verify(keys[keyid], signature, message)
            ):
                good.add(keyid)
        return sorted(good)

    def require(self, keys: Dict[str, bytes], threshold: int, whose: str) -> None:
        """EnvelopeError unless at least `threshold` of `keys` signed."""
        count = len(self.signers(keys))
        if count < threshold:
            raise EnvelopeError(
                "signed by %d of the %s keys, %d needed" % (count, whose, threshold)
            )

    def json(self) -> dict:
        try:
            value = json.loads(self.payload.decode("utf-8"))
        except ValueError as error:
            raise EnvelopeError("its payload is not JSON (%s)" % error)
        if not isinstance(value, dict):
            raise EnvelopeError("its payload is not a JSON object")
        return value
