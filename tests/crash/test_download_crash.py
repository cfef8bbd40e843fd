"""A download that dies: killed with SIGKILL in the middle of its blobs, and every crash
state the crash-state checker derives from an strace of a whole download. In each,
`__version__` and `site-packages` are as installed, and the next download starts clean and
delivers the release whole."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACK = os.path.join(HERE, "..", "..", "pack")
sys.path.insert(0, os.path.join(PACK, "tests"))  # the delivery tests' feed and application
import crashstates as cs  # noqa: E402
from test_delivery import NAME, Feed, lay_out_app  # noqa: E402
from testing.feedserver import make_certificates, serve  # noqa: E402
from testing.sync import wait_until  # noqa: E402
from zolvane_update.client import Client  # noqa: E402

DOWNLOAD = """import json, sys
sys.path.insert(0, %r)
from zolvane_update.client import Client
settings = json.loads(sys.argv[2])
client = Client(sys.argv[1], settings)
print(client.download(client.check()))
"""
NEW = b"VERSION = '2.0'\n"


def installed_part(tree: tuple) -> tuple:
    return (cs.child(tree, "__version__"), cs.child(tree, "site-packages"))


@cs.needs_strace
class DownloadCrashTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolvane-download-crash-")
        certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, certificates)
        cls.feed.publish("2.0")
        cls.server = serve(cls.feed.dir, certificates)
        cls.settings = cls.feed.settings(cls.server.url)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def app(self) -> str:
        folder = tempfile.mkdtemp(dir=self.work)
        return lay_out_app(os.path.join(folder, NAME), "1.0")

    def download(self, home: str) -> str:
        client = Client(home, self.settings)
        return client.download(client.check())

    def assert_next_download_whole(self, home: str) -> None:
        folder = self.download(home)
        with open(os.path.join(folder, "site-packages", "probe", "__init__.py"), "rb") as f:
            self.assertEqual(f.read(), NEW)
        self.assertEqual(os.listdir(os.path.dirname(folder)), ["2.0"])

    def test_sigkill_in_the_middle(self):
        import json

        home = self.app()
        before = cs.snapshot(home)
        big = "/blob/" + __import__("hashlib").sha256(("line 2.0\n" * 5000).encode()).hexdigest()
        self.server.hostile[big] = "drip"
        self.addCleanup(self.server.hostile.clear)
        self.server.reset_counts()  # the requests of this download alone
        process = subprocess.Popen(
            [sys.executable, "-c", DOWNLOAD % PACK, home, json.dumps(self.settings)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        part = os.path.join(home, "update", "download", "2.0.part", "site-packages")
        # Killed once it asked for the blob that drips: inside the download of its blobs.
        wait_until(lambda: big in self.server.requests, "the request of " + big, 30, process)
        process.send_signal(signal.SIGKILL)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, -signal.SIGKILL)
        self.assertTrue(os.path.isdir(part), "the kill came before the download wrote anything")
        self.assertEqual(installed_part(cs.snapshot(home)), installed_part(before))
        self.server.hostile.clear()
        self.assert_next_download_whole(home)

    def test_every_crash_state_of_a_download(self):
        import json

        home = self.app()
        step = cs.Step(
            [sys.executable, "-c", DOWNLOAD % PACK, home, json.dumps(self.settings)], self.work
        )
        recording = cs.record(home, [step], self.work)
        self.assertEqual(recording.outputs[0].returncode, 0, recording.outputs[0].stderr)
        states = cs.crash_states(recording)
        expected = installed_part(recording.before)

        def check(folder: str):
            if installed_part(cs.snapshot(folder)) != expected:
                return "the installed version changed"
            try:
                self.assert_next_download_whole(folder)
            except Exception as error:
                return "the next download failed: %s" % error
            return None

        verdicts = cs.check_states(states, check, self.work, workers=4)
        for summary in cs.summarise(states, verdicts):
            with self.subTest(model=summary.model):
                self.assertGreater(summary.distinct, 1)
                self.assertEqual(summary.violations, [])


if __name__ == "__main__":
    unittest.main()
