"""The client against a feed served over HTTPS on loopback: a real `publish` output, a hostile
server and a hostile publisher. Every hostile mode is refused with one line, with nothing
written to the application folder but the failure record, and no trust state changed."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import packtest
from testing import prerequisites
from testing.apps import installed
from testing.feedserver import (
    PHASES,
    Nginx,
    Squid,
    Stall,
    TunnelProxy,
    ca_text,
    have,
    make_certificates,
    serve,
    stalled_fetch,
)

from zolvane_update import content, envelope, failure, installer
from zolvane_update.client import Client, UpdateError
from zolvane_update.ed25519 import PrivateKey
from zolvane_update.keys import KeySet
from zolvane_update.transport import Transport, TransportError
from zolvane_update.trust import Trust

NAME = "Probe"
CAP = 65536
# A check in the folder argv[1] with the settings argv[2]; prints the error.
CHECK = """import json, sys
from zolvane_update.client import Client, UpdateError
try:
    Client(sys.argv[1], json.loads(sys.argv[2])).check()
except UpdateError as error:
    print(error)
"""


def release(version: str, runtime: bytes = b"runtime 1") -> dict:
    """An application folder's files beside site-packages, and its site-packages."""
    return {
        "outside": {
            NAME + ".exe": b"MZ launcher",
            NAME + ".py": "import probe\n",
            "runtime/python3.dll": runtime,
            "lib/delvarine.pyd": b"module",
        },
        "site": {
            "probe/__init__.py": "VERSION = %r\n" % version,
            "probe/data.bin": bytes(range(256)) * 64,
            "probe/big.txt": ("line %s\n" % version) * 5000,
            "helper.py": "HELPER = 1\n",
        },
    }


def lay_out_app(folder: str, version: str, **kwargs) -> str:
    parts = release(version, **kwargs)
    installed(folder, version, parts["site"])
    for path, data in parts["outside"].items():
        packtest.write(os.path.join(folder, path), data)
    return folder


def snapshot(folder: str) -> dict:
    """Every file's bytes; folders that hold nothing are left out, and so is the failure record."""
    found = packtest.files(folder)
    return {
        p: d for p, d in found.items() if d is not None and p != failure.RECORD.replace(os.sep, "/")
    }


class Feed:
    """A feed folder with its keys, and the client's settings to go with it."""

    def __init__(self, root: str, certificates: dict, *init):
        self.dir = os.path.join(root, "feed")
        self.keys = os.path.join(root, "keys")
        self.root = root
        self.run("keys", "init", "--feed", self.dir, "--key-dir", self.keys, *init)
        self.release_key = os.path.join(self.keys, "release-1.pem")
        with open(os.path.join(self.dir, "keys", "1.json")) as f:
            self.baked = f.read()
        self.ca = ca_text(certificates)

    def run(self, *arguments):
        done = packtest.pack(*arguments)
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        return done.stdout

    def publish(self, version: str, *extra, **kwargs) -> str:
        build = os.path.join(self.root, "builds", version + "-" + str(len(os.listdir(self.root))))
        lay_out_app(os.path.join(build, NAME), version, **kwargs)
        self.run(
            "publish",
            "--app",
            os.path.join(build, NAME),
            "--feed",
            self.dir,
            "--key",
            self.release_key,
            *extra,
        )
        return os.path.join(build, NAME)

    def replace_release_key(self) -> None:
        """As when the release key is stolen: a new one added, the old one revoked."""
        self.run("keys", "add-release", "--feed", self.dir, "--key-dir", self.keys)
        self.run(
            "keys",
            "revoke-release",
            "--feed",
            self.dir,
            "--key-dir",
            self.keys,
            "--key",
            self.release_key,
        )
        self.release_key = os.path.join(self.keys, "release-2.pem")

    def settings(self, url: str, **changes) -> dict:
        return dict(
            {
                "url": url,
                "app": NAME,
                "channel": "stable",
                "keys": self.baked,
                "ca": self.ca,
                "allow_http": False,
            },
            **changes,
        )

    def feed_payload(self) -> dict:
        with open(os.path.join(self.dir, "feed.json"), "rb") as f:
            return json.loads(base64.b64decode(json.load(f)["payload"]))

    def sign_feed(self, payload: dict, key: PrivateKey = None) -> bytes:
        if key is None:
            with open(self.release_key, "rb") as f:
                key = PrivateKey.from_pem(f.read())
        return envelope.seal(envelope.FEED, json.dumps(payload).encode(), [key])

    def forge(self, version: str, files: dict, blobs: dict = None, sizes: dict = None) -> bytes:
        """A release whose documents the publisher's own key signs but that no publish would
        make: `files` path -> bytes, `blobs` path -> (codec, bytes) packed in place of the
        true blob, `sizes` path -> the size the manifest claims. Returns the feed's bytes."""
        entries, manifests, packed_blobs = {}, {}, b""
        for path, data in files.items():
            name = path.split("/")[0]
            manifests.setdefault(
                name,
                {
                    "type": "manifest",
                    "entry": name,
                    "folder": "/" in path,
                    "files": [],
                    "folders": [],
                },
            )
            codec, packed = (blobs or {}).get(path) or ("zlib", zlib.compress(data))
            manifests[name]["files"].append(
                {
                    "path": path,
                    "size": (sizes or {}).get(path, len(data)),
                    "sha256": content.hashlib.sha256(data).hexdigest(),
                    "mode": 0o644,
                    "codec": codec,
                    "blob_size": len(packed),
                    "offset": len(packed_blobs),
                }
            )
            packed_blobs += packed
        blob_pack = self.put("pack", packed_blobs)
        packed_manifests = b""
        for name, manifest in manifests.items():
            for f in manifest["files"]:
                f["pack"] = blob_pack
            data = content.encode(manifest)
            entries[name] = {
                "content": content.content_hash(manifest),
                "manifest": {
                    "sha256": content.hashlib.sha256(data).hexdigest(),
                    "size": len(data),
                    "offset": len(packed_manifests),
                },
            }
            packed_manifests += data
        manifest_pack = self.put("pack", packed_manifests)
        for entry in entries.values():
            entry["manifest"]["pack"] = manifest_pack
        index = content.encode(
            {
                "type": "index",
                "app": NAME,
                "version": version,
                "packs": {blob_pack: len(packed_blobs), manifest_pack: len(packed_manifests)},
                "entries": entries,
            }
        )
        payload = dict(
            self.feed_payload(),
            version=version,
            serial=self.feed_payload()["serial"] + 1,
            index={"sha256": self.put("index", index), "size": len(index)},
        )
        return self.sign_feed(payload)

    def put(self, kind: str, data: bytes) -> str:
        digest = content.hashlib.sha256(data).hexdigest()
        packtest.write(os.path.join(self.dir, kind, digest), data)
        return digest

    def blob_place(self, text: str) -> tuple:
        """Where the release on offer packs the content `text`: the pack's URL path, the
        pack's bytes, the blob's offset and size."""
        digest = content.hashlib.sha256(text.encode()).hexdigest()
        index = packtest.read_json(
            os.path.join(self.dir, "index", self.feed_payload()["index"]["sha256"])
        )
        for entry in index["entries"].values():
            ref = entry["manifest"]
            pack = packtest.read(os.path.join(self.dir, "pack", ref["pack"]))
            manifest = json.loads(pack[ref["offset"] : ref["offset"] + ref["size"]])
            for f in manifest["files"]:
                if f["sha256"] == digest:
                    data = packtest.read(os.path.join(self.dir, "pack", f["pack"]))
                    return "/pack/" + f["pack"], data, f["offset"], f["blob_size"]
        raise AssertionError("no blob of %r" % text[:40])


def restore_environment(saved: dict) -> None:
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolvane-delivery-")
        cls.certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, cls.certificates)
        cls.feed.publish("1.0")
        cls.feed_1 = packtest.read(os.path.join(cls.feed.dir, "feed.json"))
        cls.feed.publish("2.0")
        cls.server = serve(cls.feed.dir, cls.certificates)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server.hostile.clear()
        self.app = lay_out_app(tempfile.mkdtemp(dir=self.work), "1.0")
        self.addCleanup(shutil.rmtree, self.app, True)

    def client(self, **changes) -> Client:
        return Client(self.app, self.feed.settings(self.server.url, **changes))

    def update(self, client=None, **check):
        client = client or self.client()
        offer = client.check(**check)
        if offer is None:
            return None
        return client.download(offer)

    def test_the_feed_as_published_is_taken(self):
        folder = self.update()
        self.assertEqual(os.path.basename(folder), "2.0")
        self.assertEqual(
            packtest.read(os.path.join(folder, "probe", "__init__.py")), b"VERSION = '2.0'\n"
        )
        self.assertEqual(os.listdir(folder), ["probe"])  # helper.py unchanged: not fetched, kept
        failure.record(self.app, "2.0", "an earlier failure")
        self.assertEqual(self.client().apply(folder), ["probe"])
        record = packtest.read_json(os.path.join(self.app, "__version__"))
        self.assertEqual(
            record, {"version": "2.0", "need_copy": True, "installed": "1.0"}
        )  # no remove: helper.py stays
        self.assertEqual(sorted(os.listdir(os.path.join(self.app, "update", "update"))), ["probe"])
        self.assertIsNone(failure.read(self.app))
        self.assertFalse(os.path.exists(folder))

    def test_a_file_mode_goes_from_build_to_swap(self):
        """An executable file of the build is executable once the update is applied, and a
        plain one stays plain."""
        from zolvane_stage.apply import apply
        from zolvane_stage.locks import Locks

        with tempfile.TemporaryDirectory() as root:
            feed = Feed(root, self.certificates)
            build = os.path.join(root, "build", NAME)
            lay_out_app(build, "3.0")
            tool = packtest.write(os.path.join(build, "site-packages", "probe", "tool.sh"), "#!\n")
            os.chmod(tool, 0o755)
            feed.run("publish", "--app", build, "--feed", feed.dir, "--key", feed.release_key)
            server = serve(feed.dir, self.certificates)
            self.addCleanup(server.close)
            client = Client(self.app, feed.settings(server.url))
            client.apply(client.download(client.check()))
            with Locks(self.app) as locks:
                self.assertTrue(locks.sole)
                self.assertTrue(
                    apply(
                        self.app, packtest.read_json(os.path.join(self.app, "__version__")), locks
                    )
                )
            site = os.path.join(self.app, "site-packages", "probe")
            modes = {n: os.stat(os.path.join(site, n)).st_mode & 0o777 for n in os.listdir(site)}
            self.assertEqual(modes.pop("tool.sh"), 0o755)
            self.assertEqual(set(modes.values()), {0o644})

    def test_hostile_modes(self):
        payload = self.feed.feed_payload()
        other_key = PrivateKey.generate()
        changed = "VERSION = '2.0'\n"
        pack, packed, offset, size = self.feed.blob_place(changed)
        flipped = bytearray(packed)
        flipped[offset + size // 2] ^= 0xFF
        big = self.feed.blob_place("line 2.0\n" * 5000)[0]
        bomb = zlib.compress(bytes(64 << 20))
        hostile_paths = [
            ("../evil.py", "component"),
            ("/abs.py", "component"),
            ("C:evil.py", "colon"),
            ("probe/a:stream", "colon"),
            ("probe/bell\x07.py", "control"),
            ("probe/con.py", "device"),
            ("aux", "device"),
            ("probe/LPT3.txt", "device"),
            ("probe/trail.", "trailing"),
            ("probe/trail ", "trailing"),
        ]
        rows = [
            (
                "forged feed",
                {"/feed.json": self.feed.sign_feed(payload, other_key)},
                {},
                "signed by 0 of the keys/1.json release keys, 1 needed",
            ),
            (
                "feed relabelled as keys",
                {
                    "/feed.json": packtest.read(os.path.join(self.feed.dir, "feed.json")).replace(
                        b"feed+json", b"keys+json"
                    )
                },
                {},
                "its type is application/vnd.zolvane.keys\\+json, not application/vnd.zolvane.feed\\+json",
            ),
            (
                "tampered blob",
                {pack: bytes(flipped)},
                {},
                "does not decompress|does not match",
            ),
            (
                "blob of another release",
                {
                    "/feed.json": self.feed.forge(
                        "2.1",
                        {"probe/__init__.py": changed.encode()},
                        blobs={"probe/__init__.py": ("zlib", zlib.compress(b"VERSION = '1.0'\n"))},
                    )
                },
                {},
                "probe/__init__.py does not match its signed hash",
            ),
            ("expired feed", {}, {"now": payload["expires"] + 1}, "the feed expired at"),
            (
                "another app",
                {"/feed.json": self.feed.sign_feed(dict(payload, app="Other"))},
                {},
                "for app 'Other', not 'Probe'",
            ),
            (
                "another channel",
                {"/feed.json": self.feed.sign_feed(dict(payload, channel="beta"))},
                {},
                "for channel 'beta', not 'stable'",
            ),
            ("endless feed", {"/feed.json": "endless"}, {}, "more than the 65536 bytes allowed"),
            (
                "endless blob",
                {pack: "endless"},
                {},
                "more than the %d bytes allowed" % len(packed),
            ),
            ("truncated blob", {big: "truncate"}, {}, "cut off after"),
            ("truncated feed", {"/feed.json": "truncate"}, {}, "cut off after"),
            (
                "one byte every 0.1 s",
                {"/feed.json": "drip"},
                {"timeout": 2.0},
                "not complete by its deadline",
            ),
            (
                "decompression bomb",
                {
                    "/feed.json": self.feed.forge(
                        "2.1",
                        {"probe/zero.bin": bytes(1000)},
                        blobs={"probe/zero.bin": ("zlib", bomb)},
                    )
                },
                {},
                "expands beyond its signed size of 1000 bytes",
            ),
            (
                "case-insensitive duplicate",
                {
                    "/feed.json": self.feed.forge(
                        "2.1", {"probe/Dup.py": b"1", "probe/dup.py": b"2"}
                    )
                },
                {},
                "are one on Windows",
            ),
        ] + [
            (
                "path %r" % path,
                {"/feed.json": self.feed.forge("2.1", {path: b"x"})},
                {},
                "the path .* is refused: .*" + word,
            )
            for path, word in hostile_paths
        ]
        for name, hostile, check, message in rows:
            with self.subTest(name):
                app = lay_out_app(tempfile.mkdtemp(dir=self.work), "1.0")
                self.addCleanup(shutil.rmtree, app, True)
                before = snapshot(app)
                self.server.hostile.clear()
                self.server.hostile.update(hostile)
                client = Client(app, self.feed.settings(self.server.url))
                start = time.monotonic()
                with self.assertRaisesRegex(UpdateError, message):
                    offer = client.check(**check)
                    client.download(offer)
                self.assertLess(time.monotonic() - start, 10)
                # A refused check keeps no trust state; a refused download follows a check
                # that passed, whose state is kept.
                after = snapshot(app)
                if failure.read(app).split("error: ")[1].startswith("check"):
                    self.assertEqual(after, before)
                else:
                    after = {p: d for p, d in after.items() if not p.startswith("update/trust/")}
                    self.assertEqual(after, before)
                self.assertRegex(failure.read(app), "error: (check|download): .*(%s)" % message)
                if name == "endless feed":
                    self.assertEqual(client.transport.fetched, CAP + 1)
                if name == "one byte every 0.1 s":
                    self.assertLess(time.monotonic() - start, 3.0)

    def test_replayed_older_serial(self):
        client = self.client()
        self.assertIsNotNone(client.check())
        trusted = snapshot(self.app)
        self.server.hostile["/feed.json"] = self.feed_1
        with self.assertRaisesRegex(UpdateError, "serial 1 is older than the 2 seen before"):
            self.client().check()
        self.assertEqual(snapshot(self.app), trusted)

    def test_transport_refusals(self):
        other = make_certificates(tempfile.mkdtemp(dir=self.work), "other")
        rows = [
            (
                "untrusted certificate",
                self.client(ca=ca_text(other)),
                None,
                "CERTIFICATE_VERIFY_FAILED\\] certificate verify failed",
            ),
            (
                "plain http",
                self.client(),
                self.server.url.replace("https:", "http:"),
                "plain http, which this build does not allow",
            ),
            ("another scheme", self.client(), "file:///etc/", "not an https URL"),
        ]
        for name, client, url, message in rows:
            with self.subTest(name):
                before = snapshot(self.app)
                with self.assertRaisesRegex(UpdateError, message):
                    client.check(url)
                self.assertEqual(snapshot(self.app), before)

    def test_through_a_proxy(self):
        """An explicit proxy, with credentials, and the system's (https_proxy) when none is
        given: every fetch goes through a tunnel."""
        proxy = TunnelProxy()
        self.addCleanup(proxy.close)
        host = self.server.url.split("//")[1].rstrip("/")
        credentials = proxy.url.replace("http://", "http://user:secret@")
        self.assertIsNotNone(
            Client(self.app, self.feed.settings(self.server.url), proxy=credentials).check()
        )
        self.assertEqual(
            proxy.tunnels[0], (host, "Basic " + base64.b64encode(b"user:secret").decode())
        )
        proxy.tunnels.clear()
        names = ("https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")
        self.addCleanup(restore_environment, {name: os.environ.pop(name, None) for name in names})
        os.environ["https_proxy"] = proxy.url
        self.assertIsNotNone(self.client().check())
        self.assertEqual(proxy.tunnels, [(host, None)])

    def test_release_needing_another_runtime(self):
        with tempfile.TemporaryDirectory() as root:
            feed = Feed(root, self.certificates)
            feed.publish("3.0", runtime=b"runtime 2")
            server = serve(feed.dir, self.certificates)
            self.addCleanup(server.close)
            client = Client(self.app, feed.settings(server.url))
            offer = client.check()
            self.assertTrue(offer.needs_install)
            before = snapshot(self.app)
            with self.assertRaisesRegex(UpdateError, "3.0 needs a new install"):
                client.download(offer)
            self.assertEqual(snapshot(self.app), before)

    def test_the_msi_of_a_release_needing_a_new_install(self):
        """Its MSI fetched as the feed signed it, into a download folder of its own; one of
        another hash or size is refused and leaves nothing. (On POSIX download() reports the
        release, above; Windows calls this fetch.)"""
        msi = b"MSI " * 5000
        with tempfile.TemporaryDirectory() as root:
            feed = Feed(root, self.certificates)
            feed.publish("3.0", runtime=b"runtime 2")
            ref = {"name": NAME + "-3.0.msi", "sha256": feed.put("install", msi), "size": len(msi)}
            feed_json = feed.sign_feed(
                dict(feed.feed_payload(), install=ref, serial=feed.feed_payload()["serial"] + 1)
            )
            packtest.write(os.path.join(feed.dir, "feed.json"), feed_json)
            server = serve(feed.dir, self.certificates)
            self.addCleanup(server.close)
            offer = Client(self.app, feed.settings(server.url)).check()
            self.assertTrue(offer.needs_install)
            served = os.path.join(feed.dir, "install", ref["sha256"])
            # name, the bytes served, what the client says
            rows = [
                ("one byte changed", b"N" + msi[1:], "does not match its signed hash"),
                ("longer", msi + b"MSI ", "more than"),
                ("shorter", msi[:-1], "not the %d signed" % len(msi)),
            ]
            for name, served_bytes, message in rows:
                with self.subTest(name):
                    packtest.write(served, served_bytes)
                    before = snapshot(self.app)
                    client = Client(self.app, feed.settings(server.url))
                    with self.assertRaisesRegex(UpdateError, message):
                        installer.fetch(client, offer, None, None)
                    self.assertEqual(snapshot(self.app), before)
            packtest.write(served, msi)
            seen = []
            client = Client(self.app, feed.settings(server.url))
            path = installer.fetch(client, offer, lambda done, total: seen.append(total), None)
            self.assertEqual(packtest.read(path), msi)
            self.assertEqual(seen[-1], len(msi))
            self.assertEqual(
                os.path.dirname(os.path.dirname(path)), os.path.join(self.app, "update", "download")
            )

    def test_read_only_folder_is_reported_before_any_fetch(self):
        """The folder bind-mounted read-only over itself (root writes any folder that a
        mode alone protects), as a per-machine install is to its user."""
        prerequisites.need_read_only_mounts()
        from testing.posix import READ_ONLY

        self.server.reset_counts()
        done = subprocess.run(
            READ_ONLY
            + [
                self.app,
                sys.executable,
                "-c",
                CHECK,
                self.app,
                json.dumps(self.feed.settings(self.server.url)),
            ],
            env=dict(os.environ, PYTHONPATH=packtest.PACK),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=60,
        )
        prerequisites.need("a read-only bind mount, which mount refused", done.returncode != 125)
        self.assertEqual(
            done.stdout.strip(),
            "cannot write %s: Read-only file system" % os.path.join(self.app, "update"),
            done.stderr,
        )
        self.assertEqual(self.server.requests, [])


class DeadlineTest(unittest.TestCase):
    DEADLINE = 1.5
    SLACK = 1.5  # a bound on the cut, not a figure: far below what any phase would take

    def test_every_phase_is_cut_at_the_deadline(self):
        """Each server holds the client in one phase for up to 20 s, every piece well
        within any timeout of one read."""
        with tempfile.TemporaryDirectory() as root:
            certificates = make_certificates(root)
            ca = ca_text(certificates)
            for name, mode, how in PHASES:
                with self.subTest(name):
                    stall = Stall(mode, certificates)
                    self.addCleanup(stall.close)
                    url, proxy = stalled_fetch(stall, how)
                    transport = Transport(ca, proxy=proxy, allow_http=True)
                    self.addCleanup(transport.close)
                    start = time.monotonic()
                    with self.assertRaisesRegex(TransportError, "not complete by its deadline"):
                        transport.get(url, 1 << 20, start + self.DEADLINE)
                    self.assertLess(time.monotonic() - start, self.DEADLINE + self.SLACK)


# Two instances at once: each checks and downloads when told, reports its folder, and
# commits when told (or ends: --download-only); argv: the folder, the settings.
TOGETHER = """import json, sys
from zolvane_update.client import Client, UpdateError
client = Client(sys.argv[1], json.loads(sys.argv[2]))
print("ready", flush=True)
sys.stdin.readline()
folder = client.download(client.check())
print(folder, flush=True)
if sys.argv[3:] == ["--download-only"]:
    sys.exit()
sys.stdin.readline()
try:
    print("staged %s" % json.dumps(client.apply(folder)))
except UpdateError as error:
    print("refused %s" % error)
"""


class ConcurrentDownloadTest(unittest.TestCase):
    """Instances that check, download and commit at the same time: each downloads into a
    folder of its own, at most one commits, the other says why, and no record ever removes
    an entry that the new release holds."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolvane-concurrent-")
        certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, certificates)
        cls.build = cls.feed.publish("2.0")
        cls.server = serve(cls.feed.dir, certificates)
        cls.settings = cls.feed.settings(cls.server.url)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.app = lay_out_app(tempfile.mkdtemp(dir=self.work), "1.0")
        self.downloads = os.path.join(self.app, "update", "download")

    def client(self) -> Client:
        return Client(self.app, self.settings)

    def assert_staged_2_0(self):
        """2.0 pending over 1.0, its changed entry staged whole, nothing installed removed."""
        record = packtest.read_json(os.path.join(self.app, "__version__"))
        self.assertEqual(record, {"version": "2.0", "need_copy": True, "installed": "1.0"})
        staged = os.path.join(self.app, "update", "update")
        self.assertEqual(
            packtest.files(staged),
            {
                p[len("site-packages/") :]: d
                for p, d in packtest.files(self.build).items()
                if p.startswith("site-packages/probe/")
            },
        )

    def test_two_processes_check_download_and_commit_at_once(self):
        processes = [
            subprocess.Popen(
                [sys.executable, "-c", TOGETHER, self.app, json.dumps(self.settings)],
                env=dict(os.environ, PYTHONPATH=packtest.PACK),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
            )
            for _ in range(2)
        ]
        for process in processes:
            self.addCleanup(process.kill)

        def everyone(say: bool) -> list:
            lines = [p.stdout.readline().strip() for p in processes]
            if say:
                for p in processes:
                    p.stdin.write("go\n")
                    p.stdin.flush()
            return lines

        self.assertEqual(everyone(True), ["ready", "ready"])
        folders = everyone(False)
        # Both downloads are whole at the same moment, each in a folder of its own.
        self.assertEqual(len(set(folders)), 2, folders)
        for folder in folders:
            self.assertEqual(
                packtest.read(os.path.join(folder, "probe", "__init__.py")), b"VERSION = '2.0'\n"
            )
        for p in processes:
            p.stdin.write("go\n")
            p.stdin.flush()
        outcomes = sorted(p.communicate(timeout=60)[0].strip() for p in processes)
        self.assertEqual(outcomes[1], 'staged ["probe"]', outcomes)
        self.assertRegex(outcomes[0], "^refused stage: .*2.0 is already staged", outcomes)
        self.assertRegex(failure.read(self.app), "2.0 is already staged")
        self.assert_staged_2_0()
        self.assertEqual(os.listdir(self.downloads), [])

    def test_a_download_keeps_a_live_folder_and_cleans_up_a_dead_one(self):
        dead = subprocess.run(
            [
                sys.executable,
                "-c",
                TOGETHER,
                self.app,
                json.dumps(self.settings),
                "--download-only",
            ],
            env=dict(os.environ, PYTHONPATH=packtest.PACK),
            input="go\n",
            stdout=subprocess.PIPE,
            universal_newlines=True,
            timeout=60,
        )
        left = dead.stdout.splitlines()[1]
        self.assertTrue(os.path.isdir(left))
        first = self.client()
        live = first.download(first.check())
        self.assertFalse(os.path.lexists(os.path.dirname(left)), "the dead download stays")
        before = packtest.files(live)
        second = self.client()
        other = second.download(second.check())
        self.assertEqual(packtest.files(live), before)  # the live one is untouched
        self.assertEqual(second.apply(other), ["probe"])
        with self.assertRaisesRegex(UpdateError, "stage: 2.0 is already staged"):
            first.apply(live)
        self.assertRegex(failure.read(self.app), "error: stage: 2.0 is already staged")
        self.assert_staged_2_0()
        self.assertEqual(os.listdir(self.downloads), [])

    def test_the_commit_refuses_what_changed_under_it(self):
        """What the old design let through: another program removing a download part-way,
        or the installed version moving on, between the download and its commit."""

        def part_removed(folder):
            os.remove(os.path.join(folder, "probe", "big.txt"))

        def emptied(folder):
            shutil.rmtree(os.path.join(folder, "probe"))

        def installed_moved_on(folder):
            installed(self.app, "1.5", release("1.5")["site"])

        rows = [
            (part_removed, "does not hold what was downloaded"),
            (emptied, "does not hold the entries that were downloaded"),
            (installed_moved_on, "2.0 was downloaded for 1.0, but 1.5 is installed now"),
        ]
        for change, message in rows:
            with self.subTest(change.__name__):
                self.app = lay_out_app(tempfile.mkdtemp(dir=self.work), "1.0")
                client = self.client()
                folder = client.download(client.check())
                change(folder)
                record = packtest.read(os.path.join(self.app, "__version__"))
                with self.assertRaisesRegex(UpdateError, "^stage: .*" + message):
                    client.apply(folder)
                self.assertEqual(packtest.read(os.path.join(self.app, "__version__")), record)
                self.assertFalse(os.path.lexists(os.path.join(self.app, "update", "update")))
                self.assertRegex(failure.read(self.app), message)


# In a small tmpfs of its own (argv[1], mounted by the caller): the application argv[2]
# copied there, its disk filled to leave argv[4] bytes free before the phase argv[3]
# ("download", or "stage" after a download); prints what became of it as JSON.
FULL_DISK = """import errno, json, os, shutil, sys
from zolvane_update.client import Client, UpdateError
from zolvane_update import failure
mount, phase, free = sys.argv[1], sys.argv[3], int(sys.argv[4])
app = shutil.copytree(sys.argv[2], os.path.join(mount, "app"))
client = Client(app, json.loads(sys.argv[5]))
offer = client.check()
folder = client.download(offer) if phase == "stage" else None
with open(os.path.join(mount, "filler"), "wb", buffering=0) as filler:
    try:
        while True:
            filler.write(bytes(4096))
    except OSError as error:
        assert error.errno == errno.ENOSPC, error
    filler.truncate(max(0, filler.tell() - free))
try:
    client.apply(folder) if folder else client.download(offer)
    error = None
except UpdateError as refused:
    error = str(refused)
downloads = os.path.join(app, "update", "download")
print(json.dumps({
    "error": error,
    "failure": failure.read(app),
    "downloads": sorted(os.listdir(downloads)),
    "staged": os.path.lexists(os.path.join(app, "update", "update")),
    "record": open(os.path.join(app, "__version__")).read(),
}))
"""


class FullDiskTest(unittest.TestCase):
    """A disk that fills during a download or during its commit: an UpdateError, the
    failure recorded, the partial download removed and the installed version as it was."""

    def test_full_disk(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to mount a small tmpfs")
        work = tempfile.mkdtemp(prefix="zolvane-full-")
        self.addCleanup(shutil.rmtree, work, True)
        certificates = make_certificates(work)
        feed = Feed(work, certificates)
        feed.publish("2.0")
        server = serve(feed.dir, certificates)
        self.addCleanup(server.close)
        app = lay_out_app(os.path.join(work, "app"), "1.0")
        mount = os.path.join(work, "mount")
        os.mkdir(mount)
        for phase, free in (("download", 16384), ("stage", 0)):
            with self.subTest(phase):
                done = subprocess.run(
                    [
                        "unshare",
                        "--mount",
                        "sh",
                        "-c",
                        'mount -t tmpfs -o size=1m tmpfs "$1" || exit 125\nshift\nexec "$@"',
                        "sh",
                        mount,
                        sys.executable,
                        "-c",
                        FULL_DISK,
                        mount,
                        app,
                        phase,
                        str(free),
                        json.dumps(feed.settings(server.url)),
                    ],
                    env=dict(os.environ, PYTHONPATH=packtest.PACK),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    universal_newlines=True,
                    timeout=120,
                )
                if done.returncode == 125:
                    self.skipTest("no tmpfs mount here")
                self.assertEqual(done.returncode, 0, done.stderr)
                seen = json.loads(done.stdout.splitlines()[-1])
                self.assertRegex(seen["error"] or "", "^%s: .*No space left on device" % phase)
                self.assertRegex(seen["failure"] or "", "error: %s: .*No space left" % phase)
                self.assertEqual(seen["downloads"], [])
                self.assertFalse(seen["staged"])
                self.assertEqual(seen["record"], '{"version": "1.0", "need_copy": false}')


class ReleaseSetTest(unittest.TestCase):
    """The download's verification set, given bytes alone (no server, no disk): what it
    takes of a small release, and each way a document or a content can be wrong."""

    def release(self, manifest_changes=None, index_changes=None, file_changes=None):
        """The bytes of a release of one entry `probe` holding probe/a.py (b"a = 1"), as a
        publish packs them, with changes made before its documents are hashed."""
        from zolvane_update import verify

        data = b"a = 1\n"
        packed = zlib.compress(data)
        f = dict(
            path="probe/a.py",
            size=len(data),
            sha256=content.hashlib.sha256(data).hexdigest(),
            mode=0o644,
            codec="zlib",
            blob_size=len(packed),
            pack="b" * 64,
            offset=0,
        )
        f.update(file_changes or {})
        manifest = dict(type="manifest", entry="probe", folder=True, files=[f], folders=[])
        content_hash = content.content_hash(manifest)
        manifest.update(manifest_changes or {})
        manifest_bytes = content.encode(manifest)
        entry = {
            "content": content_hash,
            "manifest": {
                "sha256": content.hashlib.sha256(manifest_bytes).hexdigest(),
                "size": len(manifest_bytes),
                "pack": "m" * 64,
                "offset": 0,
            },
        }
        index = dict(
            type="index",
            app=NAME,
            version="2.0",
            packs={"b" * 64: len(packed), "m" * 64: len(manifest_bytes)},
            entries={"probe": entry},
        )
        index.update(index_changes or {})
        index_bytes = content.encode(index)
        ref = {"sha256": content.hashlib.sha256(index_bytes).hexdigest(), "size": len(index_bytes)}
        return verify.ReleaseSet(NAME, "2.0", ref), index_bytes, manifest_bytes, f, packed

    def take(self, release):
        verified, index, manifest, f, packed = release
        verified.index(index)
        taken = verified.manifest("probe", manifest)
        return verified.blob(taken["files"][0], packed)

    def test_a_release_is_taken_and_each_fault_refused(self):
        self.assertEqual(self.take(self.release()), b"a = 1\n")
        rows = [
            ("index of another app", dict(index_changes={"app": "Other"}), "of another release"),
            (
                "a manifest placed beyond its pack",
                dict(index_changes={"packs": {"b" * 64: 1000, "m" * 64: 3}}),
                "index entry 'probe' is malformed",
            ),
            (
                "a manifest naming a path outside its entry",
                dict(manifest_changes={"folders": ["other"]}),
                "names 'other', outside it",
            ),
            (
                "a manifest that is not the index's content",
                dict(manifest_changes={"folders": ["probe/extra"]}),
                "not the one its index names",
            ),
            (
                "a blob placed beyond its pack",
                dict(file_changes={"offset": 10**6}),
                "a file of probe is malformed",
            ),
            (
                "an unknown mode",
                dict(file_changes={"mode": 0o4755}),
                "a file of probe is malformed",
            ),
            (
                "a content other than the signed one",
                dict(file_changes={"sha256": "0" * 64}),
                "probe/a.py does not match its signed hash",
            ),
        ]
        for name, changes, refused in rows:
            with self.subTest(name):
                with self.assertRaisesRegex(content.ContentError, refused):
                    self.take(self.release(**changes))
        verified, index, manifest, _, _ = self.release()
        with self.assertRaisesRegex(content.ContentError, "which the index does not list"):
            verified.manifest("probe", manifest)  # before the index
        with self.assertRaisesRegex(content.ContentError, "the index .* does not match its hash"):
            verified.index(index + b" ")


class FetcherTest(unittest.TestCase):
    """The client over a fetcher of its caller's: here the feed folder itself, read from
    disk, answering every byte range with the whole file as some stores do. Each pack is
    then fetched whole once, and the release is staged as over HTTPS."""

    def test_a_fetcher_of_files_that_ignores_ranges(self):
        from zolvane_update.transport import NotFound, RangeIgnored

        class Folder:
            def __init__(self, root):
                self.root, self.fetched, self.asked = root, 0, []

            def get(self, url, cap, deadline, exact=False, progress=None, byte_range=None):
                name = url[len("folder:") :].strip("/")
                self.asked.append((name, byte_range is not None))
                if byte_range is not None:
                    raise RangeIgnored(url)
                path = os.path.join(self.root, *name.split("/"))
                if not os.path.isfile(path):
                    raise NotFound(url)
                data = packtest.read(path)
                self.fetched += len(data)
                return data

            def close(self):
                pass

        with tempfile.TemporaryDirectory() as root:
            feed = Feed(root, make_certificates(root))
            feed.publish("2.0")
            app = lay_out_app(os.path.join(root, "app"), "1.0")
            fetcher = Folder(feed.dir)
            client = Client(app, feed.settings("folder:"), fetcher=fetcher)
            self.assertEqual(client.apply(client.download(client.check())), ["probe"])
            whole = [
                path for path, ranged in fetcher.asked if path.startswith("pack/") and not ranged
            ]
            # Each pack the download needs (the manifests', the blobs') whole, once.
            self.assertEqual(sorted(whole), sorted(set(whole)))
            self.assertEqual(len(whole), 2)
            self.assertEqual(
                packtest.read_json(os.path.join(app, "__version__")),
                {"version": "2.0", "need_copy": True, "installed": "1.0"},
            )


class RangeAnswersTest(unittest.TestCase):
    """What servers answer to one byte range (the measured shapes): the exact span is
    taken, a 200 with the whole file is told apart before its body is read, and any other
    span or length is refused."""

    def test_answers(self):
        import http.server
        import threading

        from zolvane_update.transport import RangeIgnored, Transport, TransportError

        answer = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                answer["asked"] = self.headers.get("Range")
                self.send_response(answer["status"])
                if answer["range"]:
                    self.send_header("Content-Range", answer["range"])
                self.send_header("Content-Length", str(len(answer["body"])))
                self.end_headers()
                self.wfile.write(answer["body"])

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.handle_error = lambda *_: None  # a refused answer's connection closed early
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/pack/p" % server.server_address[1]
        rows = [
            ("the span asked for", 206, "bytes 2-5/10", b"2345", None),
            (
                "another span",
                206,
                "bytes 0-3/10",
                b"0123",
                "Content-Range 'bytes 0-3/10', not bytes 2-5",
            ),
            ("no Content-Range", 206, None, b"2345", "Content-Range '', not bytes 2-5"),
            ("the whole file", 200, None, b"0123456789", "sent the whole file for a byte range"),
            ("a shorter body", 206, "bytes 2-5/10", b"23", "2 bytes, not the 4 signed"),
            ("a longer body", 206, "bytes 2-5/10", b"23456", "5 bytes, more than the 4 allowed"),
        ]
        for name, status, span, body, refused in rows:
            with self.subTest(name):
                answer.update(status=status, range=span, body=body)
                transport = Transport(allow_http=True)
                self.addCleanup(transport.close)
                fetch = lambda: transport.get(  # noqa: E731
                    url, 4, time.monotonic() + 10, exact=True, byte_range=(2, 6)
                )
                if refused is None:
                    self.assertEqual(fetch(), b"2345")
                else:
                    kind = RangeIgnored if status == 200 else TransportError
                    with self.assertRaisesRegex(kind, refused):
                        fetch()
                self.assertEqual(answer["asked"], "bytes=2-5")


class KeyRotationTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zolvane-rotation-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.certificates = make_certificates(self.work)
        self.feed = Feed(self.work, self.certificates)
        self.server = serve(self.feed.dir, self.certificates)
        self.addCleanup(self.server.close)
        self.app = lay_out_app(os.path.join(self.work, "app"), "1.0")

    def client(self) -> Client:
        return Client(self.app, self.feed.settings(self.server.url))

    def test_three_versions_behind_catches_up(self):
        self.feed.run("keys", "rotate", "--feed", self.feed.dir, "--key-dir", self.feed.keys)
        self.feed.replace_release_key()
        self.feed.publish("2.0")
        offer = self.client().check()
        self.assertEqual(offer.version, "2.0")
        self.assertEqual(Trust(self.app).keys(self.feed.baked.encode()).version, 4)
        self.assertEqual(
            self.server.requests[:5],
            ["/keys/2.json", "/keys/3.json", "/keys/4.json", "/keys/5.json", "/feed.json"],
        )

    def test_keys_an_older_zolvane_pack_made_are_renewed_once(self):
        """keys/1.json without an expiry, as older releases made it and baked it in."""
        path = os.path.join(self.feed.dir, "keys", "1.json")
        payload = json.loads(base64.b64decode(packtest.read_json(path)["payload"]))
        del payload["expires"]
        roots = []
        for n in (1, 2, 3):
            with open(os.path.join(self.feed.keys, "root-%d.pem" % n), "rb") as f:
                roots.append(PrivateKey.from_pem(f.read()))
        older = envelope.seal(envelope.KEYS, json.dumps(payload).encode(), roots)
        packtest.write(path, older)
        self.feed.baked = older.decode()
        refused = packtest.pack(
            "publish", "--app", self.app, "--feed", self.feed.dir, "--key", self.feed.release_key
        )
        self.assertEqual(refused.returncode, 2)
        self.assertIn(
            "keys/1.json carries no expiry: run zolvane-pack keys renew first", refused.stderr
        )
        self.server.hostile["/feed.json"] = self.feed.sign_feed(
            {"type": "feed", "app": NAME, "channel": "stable", "version": "2.0", "serial": 1,
             "issued": 0, "expires": 2**40, "index": {"sha256": "0" * 64, "size": 1}, "needs": {}}
        )  # fmt: skip
        with self.assertRaisesRegex(
            UpdateError,
            "keys version 1 carries no expiry \\(an older zolvane-pack made it\\): the "
            "publisher runs zolvane-pack keys renew",
        ):
            self.client().check()
        self.server.hostile.clear()
        self.feed.run("keys", "renew", "--feed", self.feed.dir, "--key-dir", self.feed.keys)
        self.feed.publish("2.0")
        self.assertEqual(self.client().check().version, "2.0")
        self.assertEqual(Trust(self.app).keys(self.feed.baked.encode()).version, 2)

    def test_keys_missing_an_old_signature_are_refused(self):
        # The next version, signed by its own root keys and by one old root key: below the
        # old threshold of two.
        self.feed.run("keys", "rotate", "--feed", self.feed.dir, "--key-dir", self.feed.keys)
        path = os.path.join(self.feed.dir, "keys", "2.json")
        with open(path) as f:
            document = json.load(f)
        with open(os.path.join(self.feed.dir, "keys", "1.json")) as f:
            old_ids = {s["keyid"] for s in json.load(f)["signatures"]}
        old = [s for s in document["signatures"] if s["keyid"] in old_ids]
        document["signatures"] = [
            s for s in document["signatures"] if s["keyid"] not in old_ids
        ] + old[:1]
        self.server.hostile["/keys/2.json"] = json.dumps(document).encode()
        self.feed.publish("2.0")
        before = snapshot(self.app)
        with self.assertRaisesRegex(
            UpdateError, "keys/2.json is refused: signed by 1 of the version 1 root keys, 2 needed"
        ):
            self.client().check()
        self.assertEqual(snapshot(self.app), before)

    def test_revoking_a_stolen_key_lifts_its_serial(self):
        self.feed.publish("2.0")
        stolen = self.feed.sign_feed(dict(self.feed.feed_payload(), serial=10**12))
        self.server.hostile["/feed.json"] = stolen
        self.assertIsNotNone(
            self.client().check()
        )  # the thief's feed, taken while the key is trusted
        self.server.hostile.clear()
        with self.assertRaisesRegex(UpdateError, "older than the 1000000000000 seen before"):
            self.client().check()
        self.feed.replace_release_key()
        self.feed.run(
            "publish", "--feed", self.feed.dir, "--key", self.feed.release_key, "--refresh"
        )
        offer = self.client().check()
        self.assertEqual((offer.version, offer.serial), ("2.0", 2))


def stored_keys(app: str) -> dict:
    return packtest.read_json(os.path.join(app, "update", "trust", "keys.json"))


class FarBehindTest(unittest.TestCase):
    def test_a_client_100_versions_behind_catches_up_in_two_checks(self):
        from zolvane_pack import keys

        with tempfile.TemporaryDirectory() as root:
            certificates = make_certificates(root)
            feed = Feed(root, certificates)
            for _ in range(100):
                keys.renew(feed.dir, feed.keys)
            feed.publish("2.0")
            server = serve(feed.dir, certificates)
            self.addCleanup(server.close)
            app = lay_out_app(os.path.join(root, "app"), "1.0")
            with self.assertRaisesRegex(
                UpdateError, "more than 64 new keys versions at once: those up to version 65"
            ):
                Client(app, feed.settings(server.url)).check()
            self.assertIn("up to version 65 are verified and kept", failure.read(app))
            self.assertEqual(Trust(app).keys(feed.baked.encode()).version, 65)
            self.assertNotIn("/feed.json", server.requests)
            server.reset_counts()
            offer = Client(app, feed.settings(server.url)).check()
            self.assertEqual(offer.version, "2.0")
            self.assertEqual(server.requests[0], "/keys/66.json")  # not walked again from 2
            self.assertEqual(Trust(app).keys(feed.baked.encode()).version, 101)
            self.assertEqual(len(stored_keys(app)["chain"]), 100)


class HiddenRevocationTest(unittest.TestCase):
    def test_a_hidden_revocation_holds_only_until_the_old_keys_expire(self):
        from zolvane_pack import publish
        from zolvane_pack.errors import PackError

        with tempfile.TemporaryDirectory() as root:
            certificates = make_certificates(root)
            feed = Feed(root, certificates, "--expires", "30d")
            feed.publish("2.0")
            server = serve(feed.dir, certificates)
            self.addCleanup(server.close)
            app = lay_out_app(os.path.join(root, "app"), "1.0")
            self.assertEqual(Client(app, feed.settings(server.url)).check().version, "2.0")
            version_1 = KeySet(feed.baked.encode())
            stolen = feed.release_key
            feed.replace_release_key()  # keys/2.json and keys/3.json, a year each
            feed.run(
                "publish",
                "--feed",
                feed.dir,
                "--key",
                feed.release_key,
                "--refresh",
                "--expires",
                "60d",
            )
            with open(stolen, "rb") as f:
                thief = feed.sign_feed(
                    dict(feed.feed_payload(), version="9.0", serial=10**6, expires=2**40),
                    PrivateKey.from_pem(f.read()),
                )
            server.hostile.update({"/keys/2.json": "hidden", "/feed.json": thief})
            later = version_1.expires + 1
            # Before version 1 expires the hidden revocation works: the thief's feed is taken.
            self.assertEqual(Client(app, feed.settings(server.url)).check().version, "9.0")
            before = snapshot(app)
            with self.assertRaisesRegex(
                UpdateError, "keys version 1 expired at .* and the feed has no keys/2.json"
            ):
                Client(app, feed.settings(server.url)).check(now=later)
            self.assertIn("keys version 1 expired at", failure.read(app))
            self.assertEqual(snapshot(app), before)
            # Served again, the revocation puts the thief's feed and its serial away.
            del server.hostile["/keys/2.json"]
            with self.assertRaisesRegex(UpdateError, "signed by 0 of the keys/3.json release keys"):
                Client(app, feed.settings(server.url)).check(now=later)
            server.hostile.clear()
            offer = Client(app, feed.settings(server.url)).check(now=later)
            self.assertEqual((offer.version, offer.serial), ("2.0", 2))
            with self.assertRaisesRegex(
                PackError, "keys/3.json has expired: run zolvane-pack keys renew first"
            ):
                publish.publish(None, feed.dir, [feed.release_key], refresh=True, now=2**40)


class TrustStateTest(unittest.TestCase):
    """The stored trust state, spoiled as anyone who can write the folder could: each case
    refuses the check with its reason recorded, nothing staged, nothing changed; what an
    older release kept still loads."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolvane-trust-")
        cls.certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, cls.certificates)
        cls.feed.run("keys", "rotate", "--feed", cls.feed.dir, "--key-dir", cls.feed.keys)
        cls.feed.run("keys", "renew", "--feed", cls.feed.dir, "--key-dir", cls.feed.keys)
        cls.feed.publish("1.5")
        cls.feed_1_5 = packtest.read(os.path.join(cls.feed.dir, "feed.json"))
        cls.feed.publish("2.0")
        cls.server = serve(cls.feed.dir, cls.certificates)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def keys_file(self, version: int) -> bytes:
        return packtest.read(os.path.join(self.feed.dir, "keys", "%d.json" % version))

    def self_signed(self, version: int) -> bytes:
        """A keys version of the given number whose only root key is one of its own."""
        key = PrivateKey.generate()
        role = {"keys": [key.public.hex()], "threshold": 1}
        payload = {"type": "keys", "version": version, "expires": 2**40, "root": role}
        return envelope.seal(envelope.KEYS, json.dumps(dict(payload, release=role)).encode(), [key])

    def test_spoiled_and_older_trust_states(self):
        def chain(*versions):
            return json.dumps({"chain": [v.decode() for v in versions]})

        tampered = json.loads(self.feed_1_5)
        tampered["payload"] = base64.b64encode(
            base64.b64decode(tampered["payload"]).replace(b'"serial": 1', b'"serial": 0')
        ).decode()
        rows = [
            (
                "forged self-signed keys",
                {"keys.json": chain(self.keys_file(2), self.self_signed(3))},
                "keys.json does not chain from the keys this build trusts: keys/3.json is "
                "refused: signed by 0 of the version 2 root keys, 2 needed",
            ),
            (
                "forged keys of an older release's kind",
                {"keys.json": self.self_signed(2)},
                "keys.json does not chain from the keys this build trusts: keys/2.json is "
                "refused: signed by 0 of the version 1 root keys, 2 needed",
            ),
            (
                "forged far-ahead keys of an older release's kind",
                {"keys.json": self.self_signed(7)},
                "keys.json holds keys version 7, verified by an earlier release, but the "
                "feed's keys end at version 3",
            ),
            (
                "another keys/3.json of an older release's kind",
                {"keys.json": self.self_signed(3)},
                "the feed's keys/3.json is not the one .*keys.json held",
            ),
            (
                "a gap in the chain",
                {"keys.json": chain(self.keys_file(3))},
                "keys version 3 where 2 was expected",
            ),
            ("unreadable keys", {"keys.json": None}, "keys.json cannot be read: Is a directory"),
            ("unreadable feed", {"feed.json": None}, "feed.json cannot be read: Is a directory"),
            (
                "corrupt feed",
                {"feed.json": b'{"payloadType": '},
                "the feed kept in update/trust/feed.json is refused: not a signed envelope",
            ),
            (
                "feed whose serial was lowered",
                {"feed.json": json.dumps(tampered)},
                "a signature by a trusted key does not verify",
            ),
            ("keys as an older release kept them", {"keys.json": self.keys_file(3)}, None),
            ("an older release's keys one step on", {"keys.json": self.keys_file(2)}, None),
        ]
        for name, files, message in rows:
            with self.subTest(name):
                app = lay_out_app(tempfile.mkdtemp(dir=self.work), "1.0")
                self.addCleanup(shutil.rmtree, app, True)
                folder = os.path.join(app, "update", "trust")
                os.makedirs(folder)
                packtest.write(os.path.join(folder, "feed.json"), self.feed_1_5)
                for file, data in files.items():
                    path = os.path.join(folder, file)
                    if os.path.exists(path):
                        os.remove(path)
                    if data is None:
                        os.mkdir(path)
                    else:
                        packtest.write(path, data)
                before = snapshot(app)
                kept_feed = packtest.files(folder).get("feed.json")
                client = Client(app, self.feed.settings(self.server.url))
                if message is None:
                    self.assertEqual(client.download(client.check()).split(os.sep)[-1], "2.0")
                    self.assertEqual(Trust(app).keys(self.feed.baked.encode()).version, 3)
                    self.assertEqual(len(stored_keys(app)["chain"]), 2)
                    continue
                for _ in range(2):  # refused again: a refusal leaves nothing that lifts it
                    with self.assertRaisesRegex(UpdateError, message):
                        client.check()
                    self.assertRegex(failure.read(app), "error: check: .*" + message)
                after = snapshot(app)
                for found in (before, after):
                    for path in [p for p in found if p.startswith("update/trust/")]:
                        del found[path]
                self.assertEqual(after, before)
                self.assertEqual(packtest.files(folder).get("feed.json"), kept_feed)
                self.assertFalse(os.path.exists(os.path.join(app, "update", "update")))


class RealServersTest(unittest.TestCase):
    """An update end to end over Debian's nginx (HTTPS, keep-alive), directly and through
    Debian's squid as the HTTPS proxy, open and with proxy credentials."""

    @classmethod
    def setUpClass(cls):
        prerequisites.need(
            "nginx and squid (Debian packages nginx, squid)", have("nginx", "squid", Squid.HELPER)
        )
        cls.work = tempfile.mkdtemp(prefix="zolvane-real-")
        cls.certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, cls.certificates)
        cls.feed.run("keys", "renew", "--feed", cls.feed.dir, "--key-dir", cls.feed.keys)
        cls.feed.publish("2.0")
        cls.nginx = Nginx(cls.feed.dir, cls.certificates, os.path.join(cls.work, "nginx"))
        cls.squids = {}
        for name, user, password in (("open", None, None), ("authed", "courier", "s3cret")):
            folder = tempfile.mkdtemp(prefix="zolvane-squid-")
            cls.squids[name] = Squid(folder, cls.nginx.port, user, password)

    @classmethod
    def tearDownClass(cls):
        for squid in cls.squids.values():
            squid.close()
            shutil.rmtree(squid.folder, ignore_errors=True)
        cls.nginx.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def app(self) -> str:
        app = lay_out_app(tempfile.mkdtemp(dir=self.work), "1.0")
        self.addCleanup(shutil.rmtree, app, True)
        return app

    def update(self, proxy=None) -> None:
        app = self.app()
        client = Client(app, self.feed.settings(self.nginx.url), proxy=proxy)
        self.assertEqual(client.apply(client.download(client.check())), ["probe"])
        self.assertEqual(
            packtest.read(os.path.join(app, "update", "update", "probe", "__init__.py")),
            b"VERSION = '2.0'\n",
        )
        self.assertIsNone(failure.read(app))

    def test_an_update_over_nginx_keeps_its_connection(self):
        before = len(self.nginx.requests())
        self.update()
        requests = self.nginx.requests()[before:]
        self.assertEqual(
            [r[0] for r in requests[:3]], ["/keys/2.json", "/keys/3.json", "/feed.json"]
        )
        # The check's three requests on one connection: its serial, then each request's number.
        self.assertEqual([r[1:] for r in requests[:3]], [(requests[0][1], n) for n in (1, 2, 3)])

    def test_an_update_through_squid(self):
        rows = [
            ("open proxy", "open", "", None),
            ("credentials", "authed", "courier:s3cret@", None),
            ("no credentials", "authed", "", "407 Proxy Authentication Required"),
            ("wrong password", "authed", "courier:wrong@", "407 Proxy Authentication Required"),
        ]
        for name, which, credentials, message in rows:
            with self.subTest(name):
                squid = self.squids[which]
                proxy = squid.url.replace("//", "//" + credentials)
                if message is None:
                    self.update(proxy)
                    user = credentials.split(":")[0] or "-"
                    end = time.monotonic() + 10  # squid logs a tunnel once it closes
                    while ("200", user) not in squid.tunnels() and time.monotonic() < end:
                        time.sleep(0.1)
                    self.assertIn(("200", user), squid.tunnels())
                    continue
                app = self.app()
                before = snapshot(app)
                with self.assertRaisesRegex(UpdateError, "Tunnel connection failed: " + message):
                    Client(app, self.feed.settings(self.nginx.url), proxy=proxy).check()
                self.assertIn(message, failure.read(app))
                self.assertEqual(snapshot(app), before)


class BuildSettingsTest(unittest.TestCase):
    def test_what_build_feed_refuses(self):
        from types import SimpleNamespace

        from zolvane_pack import feed_build
        from zolvane_pack.errors import PackError

        with tempfile.TemporaryDirectory() as root:
            certificates = make_certificates(root)
            feed = Feed(root, certificates)
            keys = os.path.join(feed.dir, "keys", "1.json")
            forged = packtest.write(
                os.path.join(root, "forged.json"),
                envelope.seal(
                    envelope.KEYS,
                    base64.b64decode(json.loads(feed.baked)["payload"]),
                    [PrivateKey.generate()],
                ),
            )
            not_pem = packtest.write(os.path.join(root, "ca.txt"), "not a certificate\n")
            good = dict(
                feed="https://updates.example/app/",
                keys=keys,
                feed_ca=certificates["ca"],
                check_every=None,
                allow_http=False,
                channel=None,
                install_updates=None,
                install_progress=False,
                entry="app:main",
                name=NAME,
            )
            rows = [
                (dict(feed=None), "--keys, --feed-ca need --feed URL"),
                (
                    dict(feed="http://updates.example/"),
                    "is not an https URL \\(--allow-http allows plain http\\)",
                ),
                (
                    dict(feed="ftp://updates.example/"),
                    "ftp://updates.example/ is not an https URL$",
                ),
                (dict(keys=None), "--feed needs --keys"),
                (dict(keys=os.path.join(root, "none.json")), "--keys .*none.json cannot be read"),
                (
                    dict(keys=forged),
                    "keys/1.json is refused: signed by 0 of the version 1 root keys, 2 needed",
                ),
                (dict(feed_ca=not_pem), "--feed-ca .* is not a PEM certificate"),
                (dict(check_every="tomorrow"), "'tomorrow' is not a duration"),
                (dict(entry=None, check_every="1d"), "--check-every needs --entry"),
            ]
            for changes, message in rows:
                with self.subTest(changes=changes):
                    with self.assertRaisesRegex(PackError, message):
                        feed_build.settings(SimpleNamespace(**dict(good, **changes)))
            baked = feed_build.settings(SimpleNamespace(**good))
            self.assertEqual(
                (baked["check_every"], baked["channel"], baked["ca"], baked["install_updates"]),
                (86400, "stable", ca_text(certificates), "auto"),
            )
            script = feed_build.settings(SimpleNamespace(**dict(good, entry=None)))
            # a --script application calls the API itself
            self.assertEqual((script["check_every"], script["install_updates"]), (None, "never"))


class PublishTest(unittest.TestCase):
    def test_publish_is_idempotent_and_a_one_file_change_is_one_blob(self):
        with tempfile.TemporaryDirectory() as root:
            feed = Feed(root, make_certificates(root))
            build = feed.publish("1.0")
            first = packtest.files(feed.dir)
            self.assertIn(
                "up to date",
                feed.run("publish", "--app", build, "--feed", feed.dir, "--key", feed.release_key),
            )
            self.assertEqual(packtest.files(feed.dir), first)
            feed.publish("1.1")
            new = set(packtest.files(feed.dir)) - set(first)
            kinds = sorted(path.split("/")[0] for path in new)
            # One pack of the two new blobs (__init__.py and big.txt), one of the changed
            # entry's manifest, the index.
            self.assertEqual(kinds, ["index", "pack", "pack"])
            self.assertEqual(feed.feed_payload()["serial"], 2)
            refused = packtest.pack(
                "publish", "--app", build, "--feed", feed.dir, "--key", feed.release_key
            )
            self.assertEqual(refused.returncode, 2)
            self.assertIn("offers 1.1", refused.stderr)
            self.assertEqual(os.stat(os.path.join(feed.keys, "root-1.pem")).st_mode & 0o777, 0o600)

    def test_two_release_keys_both_needed(self):
        with tempfile.TemporaryDirectory() as root:
            certificates = make_certificates(root)
            feed = Feed(root, certificates, "--release", "2")
            second = os.path.join(feed.keys, "release-2.pem")
            with self.assertRaisesRegex(
                AssertionError, "1 release keys given, keys/1.json needs 2"
            ):
                feed.publish("2.0")
            feed.publish("2.0", "--key", second)
            server = serve(feed.dir, certificates)
            self.addCleanup(server.close)
            app = lay_out_app(os.path.join(root, "app"), "1.0")
            self.assertEqual(Client(app, feed.settings(server.url)).check().version, "2.0")
            one_key = feed.sign_feed(dict(feed.feed_payload(), serial=2))  # release-1 alone
            server.hostile["/feed.json"] = one_key
            with self.assertRaisesRegex(
                UpdateError, "signed by 1 of the keys/1.json release keys, 2 needed"
            ):
                Client(app, feed.settings(server.url)).check()

    def test_the_folder_served_by_http_server(self):
        """As the README shows: python -m http.server in the feed folder, a build that
        allows plain http."""
        with tempfile.TemporaryDirectory() as root:
            feed = Feed(root, make_certificates(root))
            feed.publish("2.0")
            server = subprocess.Popen(
                [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "0"],
                cwd=feed.dir,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                universal_newlines=True,
            )
            self.addCleanup(server.wait, 10)
            self.addCleanup(server.kill)
            self.addCleanup(server.stdout.close)
            line = server.stdout.readline()
            port = int(line.split("port ")[1].split()[0])
            app = lay_out_app(os.path.join(root, "app"), "1.0")
            client = Client(
                app, feed.settings("http://127.0.0.1:%d/" % port, allow_http=True, ca=None)
            )
            folder = client.download(client.check())
            self.assertTrue(os.path.isdir(os.path.join(folder, "probe")))


if __name__ == "__main__":
    unittest.main()
