"""Updates delivered end to end on POSIX: application folders as `build --entry --feed` lays
them out (the launcher, the runtime, the update module, the entry script with its background
check, site-packages with the staging module and the client with its settings), published
into a feed served over HTTPS on loopback.

The first start of 1.0 hands its check to a process of its own, which stages 2.0 whether 1.0
ends at once, runs long or sits behind a slow link; the next start runs 2.0. Then 2.1 changes
one module: its download is that one blob and the metadata. The check process itself: one
at a time per folder, and cut at its time limit with the failure recorded."""
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import types
import unittest
from unittest import mock

from testing.apps import lay_out  # noqa: E402
from testing.checks import SlowLink, checked, wait_for_check  # noqa: E402
from testing.feedserver import courier, make_certificates, serve  # noqa: E402
from testing.posix import VERSION, App  # noqa: E402
from zolvane_pack import feed_build  # noqa: E402
from testing.staging import staging_files  # noqa: E402
from zolvane_pack.build import entry_script  # noqa: E402
from zolvane_pack.cli import main as pack  # noqa: E402
from zolvane_update import failure  # noqa: E402

NAME = "Courier"
PACKAGE = "courier"
DIST = os.environ["ZOLVANE_POSIX_DIST"]
MODULE = (
    os.environ["ZOLVANE_POSIX_MODULE"]
    if VERSION == (3, 8)
    else os.path.join(DIST, "delvarine.abi3.so")
)


class DeliveryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-delivery-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.feed = os.path.join(self.root, "feed")
        self.keys = os.path.join(self.root, "keys")
        self.assertEqual(pack(["keys", "init", "--feed", self.feed, "--key-dir", self.keys]), 0)
        certificates = make_certificates(self.root)
        self.server = serve(self.feed, certificates)
        self.addCleanup(self.server.close)
        self.certificates = certificates
        self.settings = self.settings_for(self.server.url)

    def settings_for(self, url: str, every: str = "1d") -> dict:
        options = types.SimpleNamespace(
            feed=url,
            keys=os.path.join(self.feed, "keys", "1.json"),
            feed_ca=self.certificates["ca"],
            check_every=every,
            allow_http=False,
            channel=None,
            install_updates=None,
            install_progress=False,
            entry="%s:main" % PACKAGE,
            name=NAME,
        )
        return feed_build.settings(options)

    def build(self, version: str, extra: str = "1", settings=None) -> App:
        """An application folder of `version`, as a build lays it out."""
        settings = settings or self.settings
        app = App(
            os.path.join(self.root, "builds", version),
            folder=NAME,
            name=NAME,
            script=entry_script(NAME, PACKAGE, "main", settings["check_every"]),
        )
        os.makedirs(os.path.join(app.home, "lib"))
        shutil.copy2(MODULE, os.path.join(app.home, "lib"))
        site = os.path.join(app.home, "site-packages")
        lay_out(site, dict(courier(version, extra, "PROBE_REPORT"), **staging_files()))
        feed_build.ship(site, settings)
        with open(os.path.join(app.home, "__version__"), "w") as f:
            json.dump({"version": version, "need_copy": False}, f)
        return app

    def publish(self, app: App) -> None:
        key = os.path.join(self.keys, "release-1.pem")
        self.assertEqual(pack(["publish", "--app", app.home, "--feed", self.feed, "--key", key]), 0)

    def start(self, app: App, *args) -> dict:
        run = app.run(*args)
        self.assertEqual(run.status, 0, run.stderr)
        return app.report()

    def record(self, app: App) -> dict:
        with open(os.path.join(app.home, "__version__"), encoding="utf-8") as f:
            return json.load(f)

    def test_the_check_stages_and_the_next_start_runs_it(self):
        one = self.build("1.0")
        self.publish(one)
        self.publish(self.build("2.0"))
        first = self.start(one)
        # main returned at once, before the check's process had ended
        self.assertEqual((first["version"], first["checked"]), ("1.0", False))
        self.assertIn("zolvane_update.background", first["client"])
        wait_for_check(one.home)
        self.assertEqual(
            self.record(one), {"version": "2.0", "need_copy": True, "installed": "1.0"}
        )
        self.assertIsNone(failure.read(one.home))
        second = self.start(one)
        self.assertEqual((second["version"], second["checked"]), ("2.0", True))
        # A start with no check due imports none of the client, nor the staging package.
        self.assertEqual(second["client"], [])
        self.assertEqual(second["record"], {"version": "2.0", "need_copy": False})

        self.publish(self.build("2.1", extra="2"))
        os.remove(checked(one.home))  # as a day later
        self.server.reset_counts()
        third = self.start(one)
        wait_for_check(one.home)
        self.assertEqual((third["version"], failure.read(one.home)), ("2.0", None))
        self.assertEqual(self.record(one)["version"], "2.1")
        kinds = sorted(path.split("/")[1] for path in self.server.requests)
        # The keys walk's one miss, the feed, the index, the courier entry's manifest, and
        # the changed files' blobs, __init__.py (VERSION) and extra.py, side by side in the
        # new release's pack: one range each.
        self.assertEqual(kinds, ["feed.json", "index", "keys", "pack", "pack"])
        fourth = self.start(one)
        self.assertEqual((fourth["version"], fourth["extra"]), ("2.1", "2"))

    def test_a_long_running_application_is_updated_while_it_runs(self):
        one = self.build("1.0")
        self.publish(one)
        self.publish(self.build("2.0"))
        with mock.patch.dict(os.environ, COURIER_RUNS="1"):  # until the check has ended
            first = self.start(one)
        self.assertEqual((first["version"], first["checked"]), ("1.0", True))
        self.assertEqual(first["record"], {"version": "2.0", "need_copy": True, "installed": "1.0"})
        wait_for_check(one.home)
        self.assertEqual(self.start(one)["version"], "2.0")

    def test_a_check_behind_a_slow_link_ends_after_the_application(self):
        link = SlowLink(self.server.port, rate=3000)
        self.addCleanup(link.close)
        settings = self.settings_for(link.url())
        one = self.build("1.0", settings=settings)
        self.publish(one)
        self.publish(self.build("2.0", settings=settings))
        first = self.start(one)
        self.assertEqual(first["version"], "1.0")
        self.assertFalse(os.path.exists(checked(one.home)), "the check ended before the start")
        wait_for_check(one.home)
        self.assertIsNone(failure.read(one.home))
        self.assertEqual(self.start(one)["version"], "2.0")

    def test_check_every_never_starts_no_check(self):
        one = self.build("1.0", settings=self.settings_for(self.server.url, "never"))
        self.publish(one)
        report = self.start(one)
        # Nothing of the client before main: no check was armed, none will start.
        self.assertEqual((report["version"], report["client"]), ("1.0", []))
        self.assertFalse(os.path.exists(os.path.join(one.home, "update")))

    def test_a_failing_check_is_recorded_and_the_application_runs(self):
        one = self.build("1.0")
        self.publish(one)
        self.server.hostile["/feed.json"] = b"not a feed"
        report = self.start(one)
        self.assertEqual(report["version"], "1.0")
        wait_for_check(one.home)
        self.assertRegex(
            failure.read(one.home),
            r"version: -\nerror: check: the feed is refused: not a signed envelope",
        )

    def check(self, app: App, *args) -> subprocess.CompletedProcess:
        """`python -m zolvane_update FOLDER` run as the entry script runs it, by the launcher."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
        return subprocess.run(
            [app.launcher, "-m", "zolvane_update"] + list(args) + [app.home],
            env=dict(env, ZOLVANE=app.launcher),
            cwd=self.root,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )

    def test_one_check_at_a_time_and_each_bounded(self):
        one = self.build("1.0")
        self.publish(one)
        self.publish(self.build("2.0"))
        os.makedirs(os.path.join(one.home, "update"))
        held = os.open(os.path.join(one.home, "update", "check.lock"), os.O_RDWR | os.O_CREAT)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        done = self.check(one)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(self.server.requests, [])  # another check holds the folder
        self.assertFalse(os.path.exists(checked(one.home)))
        fcntl.flock(held, fcntl.LOCK_UN)

        self.server.hostile["/feed.json"] = "drip"  # a 30 s drip against a 2 s limit
        done = self.check(one, "--limit", "2")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertRegex(
            failure.read(one.home), r"error: update: the check did not end within 2 seconds"
        )
        self.assertTrue(os.path.exists(checked(one.home)))  # due again after the interval
        self.assertEqual(self.record(one), {"version": "1.0", "need_copy": False})

        del self.server.hostile["/feed.json"]
        os.remove(checked(one.home))
        done = self.check(one)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.record(one)["version"], "2.0")


if __name__ == "__main__":
    unittest.main()
