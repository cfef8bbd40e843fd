"""What the client trusts, in `update/trust/` of the application folder: the newest keys
version it verified, the last feed it accepted, and when it last checked. Each file is
replaced in one step; the folder survives updates (they change site-packages only) and the
MSI's major upgrades, and an uninstall removes it with update/."""
import os
from typing import Optional

from zolvane_stage.names import TRUST as FOLDER

from . import durable
from .keys import KeySet, KeysError

KEYS, FEED, CHECKED = "keys.json", "feed.json", "checked"
LIMIT = 1 << 16


class Trust:
    def __init__(self, home: str):
        self.folder = os.path.join(home, FOLDER)

    def _read(self, name: str) -> Optional[bytes]:
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read(LIMIT)
        except FileNotFoundError:
            return None

    def keys(self, baked: bytes) -> KeySet:
        """The newer of the keys the build baked in and the ones last verified here; a
        stored file that no longer reads is ignored, the baked keys then rule."""
        chosen = KeySet(baked)
        stored = self._read(KEYS)
        if stored is not None:
            try:
                mine = KeySet(stored)
            except KeysError:
                mine = None
            if mine is not None and mine.version > chosen.version:
                chosen = mine
        return chosen

    def last_feed(self) -> Optional[bytes]:
        return self._read(FEED)

    def save(self, keyset: KeySet, feed: bytes) -> None:
        durable.make_folders(self.folder)
        durable.write(os.path.join(self.folder, KEYS), keyset.data)
        durable.write(os.path.join(self.folder, FEED), feed)

    def mark_checked(self) -> None:
        """The time of the last completed check, which the entry script's interval reads."""
        try:
            durable.make_folders(self.folder)
            durable.write(os.path.join(self.folder, CHECKED), b"")
        except OSError:
            pass
