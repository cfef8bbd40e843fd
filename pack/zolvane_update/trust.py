"""What the client trusts, in `update/trust/` of the application folder: the keys versions it
verified after the one the build baked in, the last feed it accepted, and when it last
checked. Each file is replaced in one step; the folder survives updates (they change
site-packages only) and the MSI's major upgrades, and an uninstall removes it with update/.

Nothing stored is taken on its word, since anyone who can write the folder can write these
files: at every load each stored keys version must verify from the baked keys, one version
after the other, and a file that cannot be read or does not verify refuses the check
(TrustError) rather than being passed over, which would lower the rollback floor.

`keys.json` is {"chain": [the text of keys/N.json, ...]}, oldest first, each as the feed
served it. Releases before this one kept the newest version alone, which cannot be verified
from the baked keys without the versions between: such a file is a version that the walk
from the baked keys must reach through the very same bytes, and a check whose walk ends
before it is refused. Until the walk meets it, it is kept as "expect" beside the chain."""
import json
import os
from typing import List, Optional, Tuple

from zolvane_stage.names import TRUST as FOLDER

from . import durable
from .errors import UpdateError
from .keys import KeySet, KeysError, version_of

KEYS, FEED, CHECKED = "keys.json", "feed.json", "checked"
LIMIT = 1 << 16  # feed.json, as fetched
KEYS_LIMIT = 16 << 20  # keys.json: a chain of versions of at most 64 KiB each


class TrustError(UpdateError):
    """The stored trust state cannot be read, or does not chain from the baked keys."""


class Trust:
    def __init__(self, home: str):
        self.folder = os.path.join(home, FOLDER)
        self.chain: List[KeySet] = []  # verified after the baked version, oldest first
        self.expected: Optional[Tuple[int, bytes]] = None  # an older release's keys.json

    def _read(self, name: str, limit: int) -> Optional[bytes]:
        path = os.path.join(self.folder, name)
        try:
            with open(path, "rb") as f:
                data = f.read(limit + 1)
        except FileNotFoundError:
            return None
        except OSError as error:
            raise TrustError("%s cannot be read: %s" % (path, error.strerror or error))
        if len(data) > limit:
            raise TrustError("%s is larger than the %d bytes allowed" % (path, limit))
        return data

    def keys(self, baked: bytes) -> KeySet:
        """The newest keys version verified here, chained from the baked keys; the baked
        ones where nothing was stored, or where the build baked in a newer version."""
        current = KeySet(baked)
        self.chain, self.expected = [], None
        stored = self._read(KEYS, KEYS_LIMIT)
        if stored is None:
            return current
        path = os.path.join(self.folder, KEYS)
        try:
            try:
                document = json.loads(stored.decode("utf-8"))
            except ValueError as error:
                raise KeysError("not JSON (%s)" % error)
            if isinstance(document, dict) and "payloadType" in document:
                version = version_of(stored)
                if version > current.version + 1:
                    self.expected = (version, stored)
                    return current
                versions = [stored]
            elif isinstance(document, dict) and isinstance(document.get("chain"), list):
                versions = [v.encode("utf-8") for v in document["chain"] if isinstance(v, str)]
                if len(versions) != len(document["chain"]):
                    raise KeysError("its chain holds something other than keys files")
                expect = document.get("expect")
                if expect is not None:
                    if not isinstance(expect, str):
                        raise KeysError("its expected version is not a keys file")
                    self.expected = (version_of(expect.encode("utf-8")), expect.encode("utf-8"))
            else:
                raise KeysError("neither a chain of keys versions nor a keys file")
            for data in versions:
                if version_of(data) > current.version:  # older ones: the build baked newer
                    current = KeySet(data, current)
                    self.chain.append(current)
        except KeysError as error:
            raise TrustError(
                "%s does not chain from the keys this build trusts: %s" % (path, error)
            )
        if self.expected and self.expected[0] <= current.version:
            self.expected = None  # the build baked in newer keys: they rule
        return current

    def keep(self, keyset: KeySet) -> None:
        """Keeps a version that the walk verified, at once: a client far behind keeps its
        progress even where the rest of the check fails."""
        if self.expected and self.expected[0] == keyset.version:
            if self.expected[1] != keyset.data:
                raise TrustError(
                    "the feed's keys/%d.json is not the one %s held"
                    % (keyset.version, os.path.join(self.folder, KEYS))
                )
            self.expected = None
        self.chain.append(keyset)
        document = {"chain": [k.data.decode("utf-8") for k in self.chain]}
        if self.expected:
            document["expect"] = self.expected[1].decode("utf-8")
        durable.make_folders(self.folder)
        durable.write(os.path.join(self.folder, KEYS), json.dumps(document).encode("utf-8"))

    def reached(self, keyset: KeySet) -> None:
        """The walk ended at `keyset`: refused where an older release had verified more."""
        if self.expected and self.expected[0] > keyset.version:
            raise TrustError(
                "%s holds keys version %d, verified by an earlier release, but the feed's "
                "keys end at version %d"
                % (os.path.join(self.folder, KEYS), self.expected[0], keyset.version)
            )

    def last_feed(self) -> Optional[bytes]:
        return self._read(FEED, LIMIT)

    def save(self, feed: bytes) -> None:
        durable.make_folders(self.folder)
        durable.write(os.path.join(self.folder, FEED), feed)

    def mark_checked(self) -> None:
        """The time of the last completed check, which the entry script's interval reads."""
        try:
            durable.make_folders(self.folder)
            durable.write(os.path.join(self.folder, CHECKED), b"")
        except OSError:
            pass
