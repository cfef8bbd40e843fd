"""The client: check the feed, download a release, hand it to the stage.

Nothing here is imported by an idle start: the entry script starts the background check
only when its interval has passed, and an application that shows its own UI calls these
functions itself (see __init__)."""
import concurrent.futures
import json
import os
import secrets
import sys
import threading
import time
from typing import Callable, Dict, List, Optional, Protocol

from . import content, durable, failure, installer, verify
from . import _stage as stage
from .errors import UpdateError
from .feed import FeedError, Offer, parse_feed, serial_floor
from .fingerprint import fingerprints
from .keys import KeySet, require_current
from .transport import NotFound, RangeIgnored, Transport
from .trust import Trust

files = stage.files

SETTINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "settings.json")
DOWNLOADS = os.path.join("update", "download")
RELEASE = "release.json"  # in a download's own folder: what it was made from
LOCK = ".lock"  # beside each download's folder, held by the process that made it
CHECK_TIME = 60.0  # seconds a check may take, the keys walk included


class Fetcher(Protocol):
    """What the client fetches with (python-tuf's FetcherInterface): the transport by
    default, anything with its `get` for a test or another store. `get` returns the body of
    a URL (or the byte range [start, stop) of it), at most `cap` bytes, exactly `cap` with
    `exact`, before time.monotonic() reaches `deadline`; raises NotFound for a missing file,
    RangeIgnored for a whole file sent for a range, TransportError for any other failure."""

    fetched: int  # bytes of bodies read

    def get(self, url, cap, deadline, exact=False, progress=None, byte_range=None) -> bytes:
        ...

    def close(self) -> None:
        ...


class Config:
    """Every limit of the client in one place, given to it (python-tuf's UpdaterConfig):
    a change for a test or an application is an argument, not a patched module."""

    small = 1 << 16  # feed.json and each keys/N.json
    max_key_steps = 64
    # A fetch of n signed bytes gets base_time plus n at `slowest` bytes a second: a slow
    # line finishes, a drip does not go on for ever.
    base_time, slowest = 30.0, 20000
    fetchers = 4  # ranges fetched at once
    # Pieces of a pack less than `gap` bytes apart are one range, of at most `span` bytes: a
    # full release is a few requests, a client several releases behind wastes little.
    gap, span = 1 << 15, 1 << 20

    def __init__(self, **changes):
        for name, value in changes.items():
            if not hasattr(Config, name):
                raise TypeError("no client setting %r" % name)
            setattr(self, name, value)


def default_home() -> str:
    """The application folder: the launcher's, else the one whose site-packages holds this."""
    home = getattr(sys, "ZOLVANE_HOME", None)
    return home or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_settings(path: str = SETTINGS) -> dict:
    """What `zolvane-pack build --feed` baked in: the feed's URL, the app and channel, the
    trusted keys, a pinned CA, whether plain http is allowed, the check interval."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise UpdateError("this build has no feed: build it with --feed URL --keys keys/N.json")
    except (OSError, ValueError) as error:
        raise UpdateError("%s cannot be read: %s" % (path, error))


class Client:
    def __init__(
        self,
        home: Optional[str] = None,
        settings: Optional[dict] = None,
        proxy: Optional[str] = None,
        config: Optional[Config] = None,
        fetcher: Optional[Fetcher] = None,
    ):
        self.config = config or Config()
        self.home = os.path.abspath(home or default_home())
        self.settings = settings if settings is not None else load_settings()
        self.trust = Trust(self.home)
        self.transport = fetcher or Transport(
            self.settings.get("ca"), proxy, bool(self.settings.get("allow_http"))
        )

    # -- failures are recorded where they end ------------------------------------------------

    def failed(self, what: str, version: Optional[str], error: Exception) -> UpdateError:
        message = "%s: %s" % (what, error)
        failure.record(self.home, version, message)
        return UpdateError(message)

    def writable(self) -> None:
        """A folder the user cannot write (read-only, or installed per machine) is reported
        before anything is fetched, and recorded where the record can be written."""
        problem = None
        for folder in (os.path.join(self.home, "update"), self.trust.folder):
            try:
                durable.make_folders(folder)
                probe = os.path.join(folder, ".probe-%d" % os.getpid())
                with open(probe, "wb"):
                    pass
                os.remove(probe)
            except OSError as error:
                problem = problem or "cannot write %s: %s" % (folder, error.strerror or error)
        for path in (
            os.path.join(self.home, stage.SITE_PACKAGES),
            os.path.join(self.home, stage.VERSION_FILE),
        ):
            if not os.access(path, os.W_OK):
                problem = problem or "cannot write %s" % path
        if problem:
            failure.record(self.home, None, problem)
            raise UpdateError(problem)

    def base(self, url: Optional[str]) -> str:
        url = url or self.settings.get("url")
        if not url:
            raise UpdateError("no feed URL: build with --feed URL or pass one")
        return url if url.endswith("/") else url + "/"

    # -- check -------------------------------------------------------------------------------

    def check(
        self, url: Optional[str] = None, timeout: float = CHECK_TIME, now: Optional[float] = None
    ) -> Optional[Offer]:
        """The newer release the feed offers, or None. Every check passes before the new
        trust state is kept."""
        self.writable()
        now = time.time() if now is None else now
        deadline = time.monotonic() + timeout
        base = self.base(url)
        try:
            return self._check(base, deadline, now)
        finally:
            self.transport.close()

    def _check(self, base: str, deadline: float, now: float) -> Optional[Offer]:
        try:
            installed = stage.read_version(self.home)["version"]
            keyset = self.trust.keys(self.settings["keys"].encode("utf-8"))
            keyset = self._walk_keys(base, keyset, deadline)
            require_current(keyset, now)
            data = self.transport.get(base + "feed.json", self.config.small, deadline)
            payload = parse_feed(data, keyset)
            self._check_payload(payload, keyset, now)
            self.trust.save(data)
            if not stage.older(installed, payload["version"]):
                return None
            needs = fingerprints(self.home, self.settings["app"]) != payload["needs"]
        except (UpdateError, stage.StageError, OSError) as error:
            raise self.failed("check", None, error)
        return Offer(base, payload, needs)

    def _walk_keys(self, base: str, keyset: KeySet, deadline: float) -> KeySet:
        for _ in range(self.config.max_key_steps):
            try:
                data = self.transport.get(
                    base + "keys/%d.json" % (keyset.version + 1), self.config.small, deadline
                )
            except NotFound:
                self.trust.reached(keyset)
                return keyset
            keyset = KeySet(data, keyset)
            self.trust.keep(keyset)
        raise UpdateError(
            "more than %d new keys versions at once: those up to version %d are verified and "
            "kept, and the next check goes on from there"
            % (self.config.max_key_steps, keyset.version)
        )

    def _check_payload(self, payload: dict, keyset: KeySet, now: float) -> None:
        for field in ("app", "channel"):
            if payload[field] != self.settings[field]:
                raise FeedError(
                    "the feed is for %s %r, not %r" % (field, payload[field], self.settings[field])
                )
        floor = serial_floor(self.trust.last_feed(), keyset)
        if payload["serial"] < floor:
            raise FeedError(
                "the feed's serial %d is older than the %d seen before" % (payload["serial"], floor)
            )
        if payload["expires"] <= now:
            raise FeedError(
                "the feed expired at %s"
                % time.strftime("%Y-%m-%d %H:%M:%SZ", time.gmtime(payload["expires"]))
            )

    # -- download ----------------------------------------------------------------------------

    def download(
        self,
        offer: Offer,
        progress: Optional[Callable[[int, int], None]] = None,
        timeout: Optional[float] = None,
    ) -> str:
        """Fetches the entries that the offered release changes into a folder of this
        process's own, update/download/ID/VERSION, each file checked as it is written and
        put on disk; returns that folder, which `apply` commits. For a release that needs a
        new install, on Windows, fetches and checks its MSI instead (installer.py) and
        returns its path; elsewhere that release is a report."""
        if offer.needs_install:
            if os.name != "nt":
                raise self.needs_install(offer)
            self.writable()
            try:
                return installer.fetch(self, offer, progress, timeout)
            except (UpdateError, stage.StageError, OSError) as error:
                raise self.failed("download", offer.version, error)
            finally:
                self.transport.close()
        self.writable()
        download = Download(self, offer, progress, timeout)
        try:
            return download.run()
        except (UpdateError, stage.StageError, OSError) as error:
            download.discard()
            raise self.failed("download", offer.version, error)
        finally:
            self.transport.close()

    def install(
        self,
        offer: Offer,
        progress: Optional[Callable[[int, int], None]] = None,
        timeout: Optional[float] = None,
    ) -> str:
        """On Windows, fetches and checks the MSI of a release that needs a new install and
        starts the waiter that installs it once the application's last instance has exited
        (installer.py); returns the waiter's folder. The waiter records how the install
        ended. Elsewhere, and for a release that needs none, a report."""
        if not offer.needs_install:
            raise self.failed(
                "install", offer.version, UpdateError("%s needs no new install" % offer.version)
            )
        if os.name != "nt":
            raise self.needs_install(offer)
        self.writable()
        try:
            return installer.install(
                self, offer, progress, timeout, self.settings.get("install_progress", False)
            )
        except (UpdateError, stage.StageError, OSError) as error:
            raise self.failed("install", offer.version, error)
        finally:
            self.transport.close()

    def needs_install(self, offer: Offer) -> UpdateError:
        """The report of a release that only a new install brings, recorded."""
        install = offer.install
        where = (
            " from %sinstall/%s (%s, %d bytes)"
            % (offer.url, install["sha256"], install["name"], install["size"])
            if install
            else ""
        )
        return self.failed(
            "download",
            offer.version,
            UpdateError("%s needs a new install%s" % (offer.version, where)),
        )

    # -- apply -------------------------------------------------------------------------------

    def apply(self, folder: str) -> List[str]:
        """Stages a downloaded folder: the next start runs it. The commit checks it against
        the manifests it was downloaded from, under the application's lock; the entries it
        does not hold stay as they are installed."""
        version = None
        try:
            slot = Slot.of(folder)
            try:
                with open(slot.release, encoding="utf-8") as f:
                    release = json.load(f)
                version = release["version"]
                staged = stage.commit(self.home, folder, release)
            finally:
                slot.remove()
        except (OSError, ValueError, KeyError, UpdateError, stage.StageError) as error:
            raise self.failed("stage", version, error)
        failure.clear(self.home)
        return staged


class Slot:
    """A download's own folder, update/download/ID, and its lock file ID.lock, which the
    process holds until the folder is committed or the process ends. A download never
    removes a folder whose lock is held, and removes every other one it finds (a crashed or
    abandoned download's). The lock file is made and held before its folder, and the folder
    removed before its lock: no live folder is ever without its held lock."""

    held: Dict[str, "Slot"] = {}  # by folder, the slots this process holds
    TRIES = 3  # a new lock file that another's clean-up took before it was held: another name

    def __init__(self, root: str, name: str, fd: int):
        self.root = root
        self.path = os.path.join(root, name)
        self.fd = fd
        self.release = os.path.join(self.path, RELEASE)

    @classmethod
    def make(cls, home: str) -> "Slot":
        root = os.path.join(home, DOWNLOADS)
        durable.make_folders(root)
        found = {n[: -len(LOCK)] if n.endswith(LOCK) else n for n in os.listdir(root)}
        for name in sorted(found):
            slot = cls.take(root, name)
            if slot is not None:
                slot.remove()
        for _ in range(cls.TRIES):
            name = "%d-%s" % (os.getpid(), secrets.token_hex(4))
            lock = os.path.join(root, name + LOCK)
            fd = files.create_private(lock, 0o666)
            slot = cls(root, name, fd)
            if files.try_lock(fd, True) and slot.owns_lock():
                cls.held[slot.path] = slot
                os.mkdir(slot.path)
                return slot
            os.close(fd)
        raise UpdateError("%s: every new download folder was taken at once" % root)

    @classmethod
    def take(cls, root: str, name: str) -> Optional["Slot"]:
        """The slot of a process that has ended, now held by this one; None while another
        holds it. One without a lock file is a leftover, taken as it is."""
        try:
            fd = os.open(
                os.path.join(root, name + LOCK), os.O_RDWR | files.NOFOLLOW | files.PRIVATE
            )
        except FileNotFoundError:
            return cls(root, name, None)
        slot = cls(root, name, fd)
        if files.try_lock(fd, True) and slot.owns_lock():
            return slot
        os.close(fd)
        return None

    @classmethod
    def of(cls, folder: str) -> "Slot":
        """The slot of a downloaded folder (update/download/ID/VERSION), held by this process
        or taken now from a process that has ended."""
        path = os.path.dirname(os.path.abspath(folder))
        if path in cls.held:
            return cls.held[path]
        root, name = os.path.split(path)
        if not os.path.isfile(os.path.join(root, name + LOCK)) or not os.path.isdir(folder):
            raise UpdateError("%s is no download" % folder)
        slot = cls.take(root, name)
        if slot is None:
            raise UpdateError("%s is the download of another running process" % folder)
        return slot

    def owns_lock(self) -> bool:
        """Whether the lock file held is still the one of this name."""
        try:
            return os.path.samestat(os.fstat(self.fd), os.stat(self.path + LOCK))
        except OSError:
            return False

    def remove(self) -> None:
        """The folder, then its lock: a download is used once, committed or refused."""
        self.held.pop(self.path, None)
        files.remove_tree(self.path)
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        files.discard(self.path + LOCK)


class Download:
    """One download: the release's index, the manifests of the entries that differ from the
    installed ones, and the blobs of contents the installed tree does not hold; manifests
    and blobs are byte ranges of the release's packs, neighbours fetched as one range."""

    def __init__(self, client: Client, offer: Offer, progress, timeout: Optional[float]):
        self.client = client
        self.offer = offer
        self.progress = progress
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.done = 0
        self.total = 0
        self.lock = threading.Lock()  # ranges are fetched from several threads
        self.slot = None
        self.verified = verify.ReleaseSet(
            client.settings["app"], offer.version, offer.payload["index"]
        )
        self.whole: Dict[str, bytes] = {}  # packs a server sent whole for a range
        self.fetching_whole = threading.Lock()

    def fetch(self, kind: str, digest: str, size: int, span=None) -> bytes:
        """The file kind/digest of `size` signed bytes, or the bytes [start, stop) of it."""
        wanted = size if span is None else span[1] - span[0]
        config = self.client.config
        limit = time.monotonic() + config.base_time + wanted / config.slowest
        if self.deadline is not None:
            limit = min(limit, self.deadline)

        def moved(count):
            with self.lock:
                self.done += count
                if self.progress:
                    self.progress(self.done, self.total)

        url = "%s%s/%s" % (self.offer.url, kind, digest)
        return self.client.transport.get(
            url, wanted, limit, exact=True, progress=moved, byte_range=span
        )

    def ranges(self, pieces: list, use: Callable[[object, bytes], None]) -> None:
        """Fetches `pieces` (key, pack, offset, size) and calls use(key, bytes) for each:
        pieces of a pack that lie close together are one request, a few requests at once.
        A server that answers a range with the whole pack sends it once, checked."""
        spans = []
        for piece in sorted(pieces, key=lambda p: (p[1], p[2])):
            _, pack, offset, size = piece
            last = spans[-1] if spans else None
            if (
                last is not None
                and last[0] == pack
                and offset <= last[2] + self.client.config.gap
                and offset + size - last[1] <= self.client.config.span
            ):
                last[2] = max(last[2], offset + size)
                last[3].append(piece)
            else:
                spans.append([pack, offset, offset + size, [piece]])
        with self.lock:
            self.total += sum(stop - start for _, start, stop, _ in spans)

        def one(span):
            pack, start, stop, inside = span
            data = self.span(pack, start, stop)
            for key, _, offset, size in inside:
                use(key, data[offset - start : offset - start + size])

        with concurrent.futures.ThreadPoolExecutor(self.client.config.fetchers) as pool:
            list(pool.map(one, spans))

    def span(self, pack: str, start: int, stop: int) -> bytes:
        if pack not in self.whole:
            try:
                return self.fetch("pack", pack, self.verified.packs[pack], (start, stop))
            except RangeIgnored:
                pass
            with self.fetching_whole:  # one thread fetches it, the others wait for it
                if pack not in self.whole:
                    data = self.fetch("pack", pack, self.verified.packs[pack])
                    self.whole[pack] = self.verified.pack(pack, data)
        return self.whole[pack][start:stop]

    def run(self) -> str:
        record = stage.read_version(self.client.home)
        base = stage.installed_version(record)
        if not isinstance(base, str):
            raise UpdateError(
                "an update to %s is part-way applied: start the application once"
                % record["version"]
            )
        self.slot = Slot.make(self.client.home)
        ref = self.offer.payload["index"]
        self.total = ref["size"]
        entries = self.verified.index(self.fetch("index", ref["sha256"], ref["size"]))
        site = os.path.join(self.client.home, stage.SITE_PACKAGES)
        # The installed index against the release's, hashing only the installed files that
        # the index does not hold for.
        installed = {n: d for n, d in stage.installed(self.client.home, record).items() if d}
        local: Dict[str, str] = {}  # content hash -> an installed file holding it
        changed = []
        for name in sorted(entries):
            if name in installed:
                for f in installed[name]["files"]:
                    local.setdefault(f["sha256"], os.path.join(site, *f["path"].split("/")))
                if content.content_hash(installed[name]) == entries[name]["content"]:
                    continue
            changed.append(name)
        manifests = {}

        def manifest(name, data):
            manifests[name] = self.verified.manifest(name, data)

        self.ranges([(name, *self.place(entries[name]["manifest"])) for name in changed], manifest)
        wanted = [f for name in changed for f in manifests[name]["files"]]
        content.check_paths(
            [f["path"] for f in wanted] + [p for m in manifests.values() for p in m["folders"]]
        )
        # The folder to commit holds the changed entries themselves, as the staging folder does.
        out = os.path.join(self.slot.path, self.offer.version)
        os.mkdir(out)
        for name in changed:
            if manifests[name]["folder"]:
                os.mkdir(os.path.join(out, name))
            for folder in manifests[name]["folders"]:
                os.makedirs(os.path.join(out, *folder.split("/")), exist_ok=True)
        # Each distinct content the installed tree lacks is fetched once, a few at a time
        # (each fetch is a connection of its own); then every file is written from its blob
        # or from an installed file, its hash checked either way.
        firsts = {}
        for f in wanted:
            if f["sha256"] not in local:
                firsts.setdefault(f["sha256"], f)
        self.ranges(
            [(f, f["pack"], f["offset"], f["blob_size"]) for f in firsts.values()],
            lambda f, data: self.write(out, self.verified.blob(f, data), f),
        )
        for f in firsts.values():
            local[f["sha256"]] = os.path.join(out, *f["path"].split("/"))
        for f in wanted:
            if firsts.get(f["sha256"]) is f:
                continue
            with open(local[f["sha256"]], "rb") as source:
                self.write(out, self.verified.file(f, source.read(f["size"] + 1)), f)
        release = {
            "version": self.offer.version,
            "base": base,
            "entries": sorted(entries),
            "layouts": {name: stage.layout_of(m) for name, m in manifests.items()},
        }
        # The index of the release's tree, which the commit renames into place: written
        # once, with the download, as the staged entries are.
        index = {name: manifests.get(name) or installed[name] for name in entries}
        with open(os.path.join(self.slot.path, stage.MANIFEST), "wb") as f:
            f.write(stage.manifest_document({self.offer.version: index}))
        durable_tree(self.slot.path, release)
        return out

    def place(self, ref: dict) -> tuple:
        return ref["pack"], ref["offset"], ref["size"]

    def write(self, out: str, data: bytes, f: dict) -> None:
        """One file of the download, from verified bytes, with the mode the build gave it."""
        path = os.path.join(out, *f["path"].split("/"))
        fd = files.create_private(path, 0o600)
        try:
            files.write_all(fd, data)
            files.keep_mode(fd, path, f["mode"])
            files.finish_copy(fd, f["mode"])
        finally:
            os.close(fd)

    def discard(self) -> None:
        if self.slot is not None:
            self.slot.remove()


def durable_tree(path: str, release: dict) -> None:
    """The download on disk, with what it was made from beside it, before any commit."""
    with open(os.path.join(path, RELEASE), "w", encoding="utf-8") as f:
        f.write(json.dumps(release))  # json.dump to a file encodes in Python, 10 times slower
    files.settle(path)
