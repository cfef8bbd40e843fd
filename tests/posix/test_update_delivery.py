"""Updates delivered end to end on POSIX: application folders as `build --entry --feed` lays
them out (the launcher, the runtime, the update module, the entry script with its background
check, site-packages with the staging module and the client with its settings), published
into a feed served over HTTPS on loopback.

The first start of 1.0 checks in the background and stages 2.0; the next start runs 2.0.
Then 2.1 changes one module: its download is that one blob and the metadata."""
import json
import os
import shutil
import tempfile
import types
import unittest

from testing.apps import lay_out  # noqa: E402
from testing.feedserver import courier, make_certificates, serve  # noqa: E402
from testing.posix import VERSION, App  # noqa: E402
from zolvane_pack import feed_build  # noqa: E402
from testing.staging import staging_files  # noqa: E402
from zolvane_pack.build import entry_script  # noqa: E402
from zolvane_pack.cli import main as pack  # noqa: E402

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
        options = types.SimpleNamespace(
            feed=self.server.url,
            keys=os.path.join(self.feed, "keys", "1.json"),
            feed_ca=certificates["ca"],
            check_every="1d",
            allow_http=False,
            channel=None,
            entry="%s:main" % PACKAGE,
            name=NAME,
        )
        self.settings = feed_build.settings(options)

    def build(self, version: str, extra: str = "1") -> App:
        """An application folder of `version`, as a build lays it out."""
        app = App(
            os.path.join(self.root, "builds", version),
            folder=NAME,
            name=NAME,
            script=entry_script(NAME, PACKAGE, "main", self.settings["check_every"]),
        )
        os.makedirs(os.path.join(app.home, "lib"))
        shutil.copy2(MODULE, os.path.join(app.home, "lib"))
        site = os.path.join(app.home, "site-packages")
        lay_out(site, dict(courier(version, extra, "PROBE_REPORT"), **staging_files()))
        feed_build.ship(site, self.settings)
        with open(os.path.join(app.home, "__version__"), "w") as f:
            json.dump({"version": version, "need_copy": False}, f)
        return app

    def publish(self, app: App) -> None:
        key = os.path.join(self.keys, "release-1.pem")
        self.assertEqual(pack(["publish", "--app", app.home, "--feed", self.feed, "--key", key]), 0)

    def start(self, app: App) -> dict:
        run = app.run()
        self.assertEqual(run.status, 0, run.stderr)
        return app.report()

    def test_background_check_stages_and_the_next_start_runs_it(self):
        one = self.build("1.0")
        self.publish(one)
        self.publish(self.build("2.0"))
        first = self.start(one)
        self.assertEqual(
            (first["version"], first["checked"], first["failure"]), ("1.0", True, None)
        )
        self.assertEqual(first["late"], [])  # every import made before the thread ran
        self.assertEqual(first["record"], {"version": "2.0", "need_copy": True, "installed": "1.0"})
        second = self.start(one)
        self.assertEqual(
            (second["version"], second["checked"]), ("2.0", False)
        )  # checked a moment ago
        self.assertEqual(second["client"], [])  # a start with no check due imports none of it
        self.assertIn("zolvane_update.background", first["client"])
        self.assertEqual(second["record"], {"version": "2.0", "need_copy": False})

        self.publish(self.build("2.1", extra="2"))
        os.remove(os.path.join(one.home, "update", "trust", "checked"))  # as a day later
        self.server.reset_counts()
        third = self.start(one)
        self.assertEqual((third["version"], third["failure"]), ("2.0", None))
        self.assertEqual(third["record"]["version"], "2.1")
        kinds = sorted(path.split("/")[1] for path in self.server.requests)
        # The keys walk's one miss, the feed, the index, the courier entry's manifest, and
        # the one changed file's blob: __init__.py (VERSION) and extra.py are both new.
        self.assertEqual(kinds, ["blob", "blob", "feed.json", "index", "keys", "manifest"])
        fourth = self.start(one)
        self.assertEqual((fourth["version"], fourth["extra"]), ("2.1", "2"))

    def test_a_failing_check_is_recorded_and_the_application_runs(self):
        one = self.build("1.0")
        self.publish(one)
        self.server.hostile["/feed.json"] = b"not a feed"
        report = self.start(one)
        self.assertEqual(report["version"], "1.0")
        self.assertRegex(
            report["failure"],
            r"version: -\nerror: check: the feed is refused: not a signed envelope",
        )


if __name__ == "__main__":
    unittest.main()
