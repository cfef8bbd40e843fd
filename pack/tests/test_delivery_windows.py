"""Updates delivered end to end on the real CPython 3.8 for Windows under Wine, with its own
libcrypto-1_1.dll: `build --feed` of 1.0, 2.0 and 2.1, each published into a feed served
over HTTPS on loopback. The check that 1.0 hands to a process of its own stages 2.0 whether
1.0 ends at once, runs long or sits behind a slow link; the next start runs it, and 2.1's
one changed module is one blob and the metadata."""
import json
import os
import shutil
import tempfile
import unittest

import packtest
from testing.checks import SlowLink, checked, wait_for_check
from testing.feedserver import PHASES, Stall, courier, make_certificates, serve, stalled_fetch
from testing.wine import WineModule, run_together, win

NAME = "Courier"
wine = WineModule()
setUpModule = wine.open
tearDownModule = wine.close


class WindowsDeliveryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-delivery-wine-", dir=wine.work)
        self.feed = os.path.join(self.root, "feed")
        self.keys = os.path.join(self.root, "keys")
        self.run_pack("keys", "init", "--feed", self.feed, "--key-dir", self.keys)
        self.certificates = make_certificates(self.root)
        self.server = serve(self.feed, self.certificates)
        self.addCleanup(self.server.close)

    def run_pack(self, *arguments):
        done = packtest.pack(*arguments)
        self.assertEqual(done.returncode, 0, done.stderr)

    def build_and_publish(self, version: str, extra: str = "1", url: str = None) -> str:
        source = os.path.join(self.root, "src-" + version)
        for path, text in courier(version, extra).items():
            packtest.write(os.path.join(source, path), text)
        out = os.path.join(self.root, "out-" + version)
        self.run_pack(
            "build", "--name", NAME, "--entry", "courier:main", "--source", source, "--out", out,
            "--version", version, *packtest.windows_inputs(),
            "--feed", url or self.server.url, "--keys", os.path.join(self.feed, "keys", "1.json"),
            "--feed-ca", self.certificates["ca"],
        )  # fmt: skip
        build = os.path.join(out, NAME)
        key = os.path.join(self.keys, "release-1.pem")
        self.run_pack("publish", "--app", build, "--feed", self.feed, "--key", key)
        return build

    def start(self, home: str, **env) -> dict:
        report = os.path.join(self.root, "report.json")
        if os.path.exists(report):
            os.remove(report)
        status, boxes = wine.run_desktop(
            os.path.join(home, NAME + ".exe"), env=dict(env, REPORT=win(report))
        )
        self.assertEqual((status, boxes), (0, []))
        with open(report, encoding="utf-8") as f:
            return json.load(f)

    def installed(self, url: str = None, copies: int = 1) -> list:
        """Copies of 1.0 installed, 2.0 in the feed."""
        one = self.build_and_publish("1.0", url=url)
        self.build_and_publish("2.0", url=url)
        homes = [os.path.join(self.root, "installed-%d" % n, NAME) for n in range(copies)]
        for home in homes:
            shutil.copytree(one, home)
        return homes

    def record(self, home: str) -> dict:
        with open(os.path.join(home, "__version__"), encoding="utf-8") as f:
            return json.load(f)

    def failure(self, home: str):
        path = os.path.join(home, "update", "last-failure.txt")
        return open(path, encoding="utf-8").read() if os.path.exists(path) else None

    def test_the_check_stages_and_the_next_start_runs_it(self):
        (home,) = self.installed()
        first = self.start(home)
        self.assertEqual(first["version"], "1.0")
        wait_for_check(home)
        self.assertEqual(self.failure(home), None)
        self.assertEqual(
            self.record(home), {"version": "2.0", "need_copy": True, "installed": "1.0"}
        )
        second = self.start(home)
        self.assertEqual((second["version"], second["checked"]), ("2.0", True))
        self.assertEqual(second["record"], {"version": "2.0", "need_copy": False})

        self.build_and_publish("2.1", extra="2")
        os.remove(checked(home))  # as a day later
        self.server.reset_counts()
        self.start(home)
        wait_for_check(home)
        self.assertEqual((self.record(home)["version"], self.failure(home)), ("2.1", None))
        kinds = sorted(path.split("/")[1] for path in self.server.requests)
        # __init__.py and extra.py changed, with their bytecode: four blobs side by side in
        # the new release's pack, one range; one manifest, one range.
        self.assertEqual(kinds, ["feed.json", "index", "keys", "pack", "pack"])
        fourth = self.start(home)
        self.assertEqual((fourth["version"], fourth["extra"]), ("2.1", "2"))

    def test_a_long_running_application_and_a_slow_link(self):
        link = SlowLink(self.server.port, rate=3000)
        self.addCleanup(link.close)
        homes = self.installed(link.url(), copies=2)
        # name, what the application's environment adds
        rows = [("runs until the check has ended", {"COURIER_RUNS": "1"}), ("ends at once", {})]
        for (name, env), home in zip(rows, homes):
            with self.subTest(name):
                first = self.start(home, **env)
                self.assertEqual((first["version"], first["checked"]), ("1.0", bool(env)))
                wait_for_check(home)
                self.assertEqual(self.failure(home), None)
                self.assertEqual(self.start(home)["version"], "2.0")


# Each stalled fetch of the table argv[1] (name, url, proxy) with the deadline argv[3],
# by the client of pack/ (argv[2]); writes (name, seconds, what the client said) to REPORT.
DEADLINES = """import json, os, sys, time
sys.path.insert(0, sys.argv[2])
from zolvane_update.transport import Transport, TransportError
with open(sys.argv[1], encoding="utf-8") as f:
    cases, ca = json.load(f)
results = []
for name, url, proxy in cases:
    transport = Transport(ca, proxy=proxy, allow_http=True)
    start = time.monotonic()
    try:
        transport.get(url, 1 << 20, start + float(sys.argv[3]))
        said = "answered"
    except TransportError as error:
        said = str(error)
    results.append([name, time.monotonic() - start, said])
    transport.close()
with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
    json.dump(results, f)
"""


class WindowsDeadlineTest(unittest.TestCase):
    DEADLINE = 1.5
    SLACK = 1.5  # a bound on the cut, not a figure: far below what any phase would take

    def test_every_phase_is_cut_at_the_deadline(self):
        """The deadline table of test_delivery on Windows sockets and its TLS."""
        from testing.realruntime import RealApp

        root = tempfile.mkdtemp(prefix="zolvane-deadline-wine-", dir=wine.work)
        certificates = make_certificates(root)
        cases = []
        for name, mode, how in PHASES:
            stall = Stall(mode, certificates)
            self.addCleanup(stall.close)
            cases.append([name, *stalled_fetch(stall, how)])
        with open(certificates["ca"]) as f:
            table = packtest.write(os.path.join(root, "cases.json"), json.dumps([cases, f.read()]))
        app = RealApp(os.path.join(root, "app"), DEADLINES)
        report = os.path.join(root, "report.json")
        arguments = ' "%s" "%s" %s' % (win(table), win(packtest.PACK), self.DEADLINE)
        self.assertEqual(app.run(wine, arguments, env={"REPORT": win(report)}), (0, []))
        with open(report, encoding="utf-8") as f:
            results = json.load(f)
        self.assertEqual([r[0] for r in results], [p[0] for p in PHASES])
        for name, seconds, said in results:
            with self.subTest(name):
                self.assertIn("not complete by its deadline", said)
                self.assertLess(seconds, self.DEADLINE + self.SLACK)


# The application of two instances, on the real CPython 3.8 for Windows: each checks and
# downloads once both are there, then commits once both have downloaded, and reports its
# download, the other's as it saw it, and what became of its commit. The environment names
# the instance (ME), the folder where both meet (MEET) and the report (REPORT).
TOGETHER = """import json, os, time
import zolvane_update

VERSION = %r


def meet_at(step, said=""):
    me, meet = os.environ["ME"], os.environ["MEET"]
    mine, other = (os.path.join(meet, step + "-" + who) for who in (me, "b" if me == "a" else "a"))
    with open(mine + ".tmp", "w") as f:
        f.write(said)
    os.replace(mine + ".tmp", mine)
    deadline = time.monotonic() + 60
    while not os.path.exists(other):  # the other instance's word, waited for
        if time.monotonic() > deadline:
            raise SystemExit("the other instance never reached " + step)
        time.sleep(0.01)
    with open(other) as f:
        return f.read()


def main():
    meet_at("ready")
    folder = zolvane_update.download(zolvane_update.check())
    others = meet_at("downloaded", folder)
    seen = {"mine": folder, "other": others}
    seen["other_whole"] = os.path.isfile(os.path.join(others, "together.py"))
    try:
        seen["staged"] = zolvane_update.apply(folder)
    except zolvane_update.UpdateError as error:
        seen["refused"] = str(error)
    with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
        json.dump(seen, f)
    return 0
"""


class TwoInstancesTest(unittest.TestCase):
    """Two instances of an application on the real CPython 3.8 for Windows check, download
    and commit at once: each downloads into its own folder while the other's is whole
    beside it, one commit stages, the other is refused and says why."""

    def test_two_instances_at_once(self):
        root = tempfile.mkdtemp(prefix="zolvane-two-wine-", dir=wine.work)
        feed, keys = os.path.join(root, "feed"), os.path.join(root, "keys")
        packtest.pack("keys", "init", "--feed", feed, "--key-dir", keys)
        certificates = make_certificates(root)
        server = serve(feed, certificates)
        self.addCleanup(server.close)
        builds = {}
        for version in ("1.0", "2.0"):
            source = os.path.join(root, "src-" + version)
            packtest.write(os.path.join(source, "together.py"), TOGETHER % version)
            out = os.path.join(root, "out-" + version)
            done = packtest.pack(
                "build", "--name", NAME, "--entry", "together:main", "--source", source,
                "--out", out, "--version", version, *packtest.windows_inputs(),
                "--feed", server.url, "--keys", os.path.join(feed, "keys", "1.json"),
                "--feed-ca", certificates["ca"], "--check-every", "never",
            )  # fmt: skip
            self.assertEqual(done.returncode, 0, done.stderr)
            builds[version] = os.path.join(out, NAME)
        done = packtest.pack(
            "publish", "--app", builds["2.0"], "--feed", feed,
            "--key", os.path.join(keys, "release-1.pem"),
        )  # fmt: skip
        self.assertEqual(done.returncode, 0, done.stderr)
        app = os.path.join(root, "installed", NAME)
        shutil.copytree(builds["1.0"], app)
        meet = os.path.join(root, "meet")
        os.mkdir(meet)
        reports = {me: os.path.join(root, "report-%s.json" % me) for me in "ab"}

        def start(me):
            return wine.run_desktop(
                os.path.join(app, NAME + ".exe"),
                env={"ME": me, "MEET": win(meet), "REPORT": win(reports[me])},
            )

        outcomes = run_together(lambda me=me: start(me) for me in "ab")
        self.assertEqual(outcomes, [(0, []), (0, [])])
        seen = {}
        for me, path in reports.items():
            with open(path, encoding="utf-8") as f:
                seen[me] = json.load(f)
        self.assertNotEqual(seen["a"]["mine"], seen["b"]["mine"])
        self.assertEqual(
            (seen["a"]["other"], seen["b"]["other"]), (seen["b"]["mine"], seen["a"]["mine"])
        )
        self.assertTrue(seen["a"]["other_whole"] and seen["b"]["other_whole"], seen)
        staged = [me for me in "ab" if "staged" in seen[me]]
        self.assertEqual(len(staged), 1, seen)
        refused = seen["b" if staged == ["a"] else "a"]["refused"]
        self.assertRegex(refused, "^stage: .*2.0 is already staged")
        self.assertEqual(seen[staged[0]]["staged"], ["together.py"])
        self.assertEqual(
            packtest.read_json(os.path.join(app, "__version__")),
            {"version": "2.0", "need_copy": True, "installed": "1.0"},
        )
        self.assertRegex(
            packtest.read(os.path.join(app, "update", "last-failure.txt")).decode(),
            "already staged",
        )
        self.assertEqual(os.listdir(os.path.join(app, "update", "download")), [])


if __name__ == "__main__":
    unittest.main()
