"""A download that dies: killed with SIGKILL in the middle of its blobs, and every crash
state the crash-state checker derives from an strace of a whole download. In each,
`__version__` and `site-packages` are as installed, and the next download starts clean and
delivers the release whole."""
import glob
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
from zolvane_stage import manifest  # noqa: E402
from zolvane_stage.names import MANIFEST  # noqa: E402

DOWNLOAD = """import json, sys
sys.path.insert(0, %r)
from zolvane_update.client import Client
settings = json.loads(sys.argv[2])
client = Client(sys.argv[1], settings)
offer = client.check()
print(client.download(offer))
"""
# The same, then the commit of what it downloaded.
COMMIT = DOWNLOAD.replace(
    "print(client.download(offer))", "print(client.apply(client.download(offer)))"
)
NEW = b"VERSION = '2.0'\n"


def index_disagrees(folder: str, version: str):
    """What is wrong with the installed index of `version`, read as a download reads it:
    None when it describes site-packages as it is (every file hashed here), or when 1.0
    has none."""
    index = manifest.read(folder, version)
    if index is None:
        return None if version == "1.0" else "no index of %s" % version
    site = os.path.join(folder, "site-packages")
    names = manifest.entries(site)
    if sorted(n for n in index if n is not None) != names:
        return "the index of %s lists other entries than site-packages holds" % version
    for name in names:
        if manifest.content_hash(index[name]) != manifest.content_hash(
            manifest.describe(site, name)
        ):
            return "the index of %s is not site-packages' %s" % (version, name)
    return None


def installed_part(tree: tuple) -> tuple:
    return (cs.child(tree, "__version__"), cs.child(tree, "site-packages"))


@cs.needs_strace
class DownloadCrashTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolvane-download-crash-")
        certificates = make_certificates(cls.work)
        cls.feed = Feed(cls.work, certificates)
        cls.feed.built = {"2.0": cls.feed.publish("2.0")}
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
        with open(os.path.join(folder, "probe", "__init__.py"), "rb") as f:
            self.assertEqual(f.read(), NEW)
        # What the dead download left is gone: only this download's folder and lock remain.
        own = os.path.basename(os.path.dirname(folder))
        self.assertEqual(
            sorted(os.listdir(os.path.join(home, "update", "download"))),
            [own, own + ".lock"],
        )

    def test_sigkill_in_the_middle(self):
        import json

        home = self.app()
        before = cs.snapshot(home)
        big = self.feed.blob_place("line 2.0\n" * 5000)[0]  # the pack that holds big.txt
        self.server.hostile[big] = "drip"
        self.addCleanup(self.server.hostile.clear)
        self.server.reset_counts()  # the requests of this download alone
        process = subprocess.Popen(
            [sys.executable, "-c", DOWNLOAD % PACK, home, json.dumps(self.settings)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        downloads = os.path.join(home, "update", "download")

        def part():
            found = glob.glob(os.path.join(downloads, "*", "2.0"))
            return found[0] if found else None

        # Killed once it asked for the blob that drips: inside the download of its blobs.
        wait_until(lambda: big in self.server.requests, "the request of " + big, 30, process)
        process.send_signal(signal.SIGKILL)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, -signal.SIGKILL)
        self.assertTrue(part(), "the kill came before the download wrote anything")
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

    def test_every_crash_state_of_a_download_and_its_commit(self):
        """Each crash state of a download committed, then one start with the update module:
        1.0 or 2.0 runs, whole, and the installed index of the version the record names, when
        there is one (1.0 was laid out without), describes site-packages as it is; 2.0 has one.
        Without the flush of update/ after the folder is renamed into place, a strict POSIX
        disk keeps the record of 2.0 over a staging folder it lost; without the flush of the
        new index, a disk that writes back in any order keeps the record of 2.0 over an index
        it lost."""
        missing = [
            n for n in ("ZOLVANE_POSIX_MODULE", "ZOLVANE_PYTHON38_PREFIX") if not os.environ.get(n)
        ]
        if missing:
            self.skipTest("set %s (CTest does)" % ", ".join(missing))
        import json

        home = self.app()
        old = cs.snapshot(os.path.join(home, "site-packages"))
        new = cs.snapshot(os.path.join(self.feed.built["2.0"], "site-packages"))
        step = cs.Step(
            [sys.executable, "-c", COMMIT % PACK, home, json.dumps(self.settings)], self.work
        )
        recording = cs.record(home, [step], self.work)
        self.assertEqual(recording.outputs[0].returncode, 0, recording.outputs[0].stderr)
        start = [
            os.path.join(os.environ["ZOLVANE_PYTHON38_PREFIX"], "bin", "python3.8"),
            "-c",
            "import sys; sys.path.insert(0, %r); import delvarine"
            % os.path.dirname(os.environ["ZOLVANE_POSIX_MODULE"]),
        ]
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")

        def check(folder: str):
            done = subprocess.run(
                start,
                cwd=folder,
                env=environment,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
                timeout=120,
            )
            if done.returncode != 0:
                return "the start failed: %s" % done.stderr.strip()[-200:]
            try:
                with open(os.path.join(folder, "__version__"), "rb") as f:
                    record = json.loads(f.read().decode("utf-8"))
            except (OSError, ValueError) as error:
                return "the record is unreadable: %s" % error
            tree = {"1.0": old, "2.0": new}.get(record.get("version"))
            if tree is None or record.get("need_copy") is not False:
                return "the record after the start: %r" % record
            difference = cs.describe_difference(
                cs.snapshot(os.path.join(folder, "site-packages"), ignore=["__pycache__"]), tree
            )
            if difference:
                return "site-packages is not %s: %s" % (record["version"], difference)
            return index_disagrees(folder, record["version"])

        flushes = cs.drop_flushes("update")
        renamed = []

        def commit_flush_dropped(call: cs.Call, model: cs.Model) -> bool:
            if call.name.startswith("rename") and any(
                t.startswith('"') and cs.string_arg(t).endswith(b"/update/update")
                for t in cs.split_args(call.args)
            ):
                renamed.append(call)
            return bool(renamed) and flushes(call, model)

        def index_flush_dropped(call: cs.Call, model: cs.Model) -> bool:
            if call.name not in cs.FLUSHES:
                return False
            path = cs.fd_arg(cs.split_args(call.args)[0])[1] or ""
            return os.path.basename(path) == MANIFEST

        for drop, faulty in (
            (None, ()),
            (commit_flush_dropped, (cs.POSIX,)),
            (index_flush_dropped, (cs.WRITEBACK, cs.POSIX)),
        ):
            states = cs.crash_states(recording, drop)
            verdicts = cs.check_states(states, check, self.work, workers=4)
            for summary in cs.summarise(states, verdicts):
                with self.subTest(model=summary.model, flush_dropped=drop is not None):
                    self.assertGreater(summary.distinct, 1)
                    if summary.model in faulty:
                        self.assertTrue(summary.violations, "no fault without the flush")
                    elif drop is None:
                        self.assertEqual(summary.violations, [])
        self.assertTrue(renamed, "the commit renamed nothing into update/update")


if __name__ == "__main__":
    unittest.main()
