"""Whole-application updates on the real CPython 3.8 for Windows under Wine: 1.0 installed
by its MSI, 2.0 (a file added to runtime/, so a new install) published with its MSI; the
check of a running 1.0 fetches and checks the MSI and a waiter installs it once the last
instance has exited; the next start runs 2.0. MSIs that the client must refuse are
refused, recorded, and nothing of them runs."""
import base64
import glob
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import packtest
from testing.checks import wait_for_check
from testing.feedserver import make_certificates, serve
from testing.wine import WineModule, win
from testpki import CODE_SIGNING, make_ca, make_leaf

NAME = "Courier"
EXTRA = "extra-2.0.txt"  # the file 2.0 adds to runtime/
APP = """import json, os, sys, time

VERSION = {version!r}


def main():
    hold = os.environ.get("HOLD")  # this instance runs while that file is there
    end = time.monotonic() + 120
    while hold and os.path.exists(hold) and time.monotonic() < end:
        time.sleep(0.05)
    import zolvane_update
    home = sys.ZOLVANE_HOME
    with open(os.path.join(home, "__version__"), encoding="utf-8") as f:
        record = json.load(f)
    report = {{"version": VERSION, "record": record, "failure": zolvane_update.last_failure(),
               "extra": os.path.exists(os.path.join(home, "runtime", {extra!r}))}}
    with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
        json.dump(report, f)
    return 0
"""
WAITER_GRACE = 3.0  # seconds a waiter that did not wait would need to start msiexec

wine = WineModule()
setUpModule = wine.open
tearDownModule = wine.close


class WholeAppTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zolvane-whole-app-", dir=wine.work)
        self.feed = os.path.join(self.root, "feed")
        self.keys = os.path.join(self.root, "keys")
        self.run_pack("keys", "init", "--feed", self.feed, "--key-dir", self.keys)
        self.certificates = make_certificates(self.root)
        self.server = serve(self.feed, self.certificates)
        self.addCleanup(self.server.close)
        self.runtime_2 = os.path.join(self.root, "runtime-2.0")
        shutil.copytree(packtest.RUNTIME, self.runtime_2, symlinks=False)
        packtest.write(os.path.join(self.runtime_2, EXTRA), "2.0\n")
        self.pki = os.path.join(self.root, "pki")
        os.makedirs(self.pki)

    def run_pack(self, *arguments):
        done = packtest.pack(*arguments)
        self.assertEqual(done.returncode, 0, done.stderr)

    def build(self, version: str, *extra, publish: bool = True) -> str:
        """OUT of `version` with --msi and the feed, published; returns OUT."""
        source = os.path.join(self.root, "src-" + version)
        packtest.write(os.path.join(source, "hello.py"), APP.format(version=version, extra=EXTRA))
        out = os.path.join(self.root, "out-" + version)
        inputs = packtest.windows_inputs()
        if version != "1.0":
            inputs[inputs.index("--runtime") + 1] = self.runtime_2
        self.run_pack(
            "build", "--name", NAME, "--entry", "hello:main", "--source", source, "--out", out,
            "--version", version, "--msi", *inputs, "--feed", self.server.url,
            "--keys", os.path.join(self.feed, "keys", "1.json"),
            "--feed-ca", self.certificates["ca"], *extra,
        )  # fmt: skip
        if publish:
            key = os.path.join(self.keys, "release-1.pem")
            self.run_pack(
                "publish", "--app", os.path.join(out, NAME), "--feed", self.feed, "--key", key
            )
        return out

    def msi(self, out: str) -> str:
        (found,) = glob.glob(os.path.join(out, "*.msi"))
        return found

    def users(self, *parts) -> list:
        return glob.glob(os.path.join(wine.env["WINEPREFIX"], "drive_c", "users", "*", *parts))

    def start(self, home: str, **env) -> dict:
        report = os.path.join(wine.case_folder(), "report.json")
        status, boxes = wine.run_desktop(
            os.path.join(home, NAME + ".exe"), env=dict(env, REPORT=win(report))
        )
        self.assertEqual((status, boxes), (0, []))
        return packtest.read_json(report)

    def settled(self) -> None:
        """Every process of the prefix has ended: the check, the waiter and msiexec."""
        subprocess.run(["wineserver", "-w"], env=wine.env, timeout=300)

    def failure(self, home: str):
        path = os.path.join(home, "update", "last-failure.txt")
        return packtest.read(path).decode() if os.path.exists(path) else None

    def test_a_running_10_checks_and_20_is_installed_once_its_last_instance_exits(self):
        one = self.build("1.0")
        done = wine.msiexec("/i", self.msi(one))
        self.assertEqual(done.returncode, 0, done.stdout)
        (home,) = self.users("AppData", "Local", NAME)
        two = self.build("2.0")
        feed_2 = packtest.read(os.path.join(self.feed, "feed.json"))
        upgraders = set(self.users("Temp", NAME + "-upgrader-*"))

        # The instance holds on while its check hands the MSI to the waiter.
        hold = packtest.write(os.path.join(self.root, "hold"), "")
        first = {}
        running = threading.Thread(target=lambda: first.update(self.start(home, HOLD=win(hold))))
        running.start()
        try:
            wait_for_check(home)
            (upgrader,) = set(self.users("Temp", NAME + "-upgrader-*")) - upgraders
            self.assertTrue(os.path.isfile(os.path.join(upgrader, "install.msi")))
            time.sleep(WAITER_GRACE)
            self.assertFalse(os.path.exists(os.path.join(upgrader, "install.log")))
            self.assertEqual(
                packtest.read_json(os.path.join(home, "__version__"))["version"], "1.0"
            )
        finally:
            os.remove(hold)
            running.join(120)
        self.assertEqual(first["version"], "1.0")
        self.settled()

        self.assertEqual(self.failure(home), None)
        self.assertEqual(
            packtest.read(os.path.join(home, NAME + ".exe")),
            packtest.read(os.path.join(two, NAME, NAME + ".exe")),
        )
        self.assertEqual(packtest.read(os.path.join(home, "update", "trust", "feed.json")), feed_2)
        second = self.start(home)
        self.assertEqual(
            (second["version"], second["record"], second["extra"], second["failure"]),
            ("2.0", {"version": "2.0", "need_copy": False}, True, None),
        )
        done = wine.msiexec("/x", self.msi(two))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertFalse(
            os.path.exists(home), sorted(packtest.files(home)) if os.path.isdir(home) else ""
        )

    def test_an_msi_the_client_must_refuse_is_recorded_and_nothing_of_it_runs(self):
        make_ca(self.pki, "ca")
        make_ca(self.pki, "other")
        make_leaf(self.pki, "code", CODE_SIGNING)
        make_leaf(self.pki, "othercode", CODE_SIGNING, ca="other")

        def signed(name):
            pem, key = (os.path.join(self.pki, name + s) for s in (".pem", ".key"))
            return ["--sign-cert", pem, "--sign-key", key]

        installed = os.path.join(self.build("1.0", *signed("code")), NAME)

        def changed(path, how):
            data = bytearray(packtest.read(path))
            if how == "tampered":
                data[len(data) // 2] ^= 0x01
            else:
                data += b"\0" * 512
            with open(path, "wb") as f:
                f.write(data)

        # name, the signing of the published release, what is done to its published MSI,
        # what the record says
        rows = [
            ("a tampered MSI", signed("code"), "tampered", "does not match its signed hash"),
            ("an MSI of the wrong size", signed("code"), "longer", "more than the"),
            ("an unsigned MSI for a signed install", [], None, "the MSI is unsigned"),
            ("an MSI of another signer", signed("othercode"), None, "another certificate"),
        ]
        upgraders = set(self.users("Temp", NAME + "-upgrader-*"))
        for number, (name, signing, how, said) in enumerate(rows, 1):
            with self.subTest(name):
                self.build("2.%d" % number, *signing)
                if how:
                    feed = packtest.read_json(os.path.join(self.feed, "feed.json"))
                    ref = json.loads(base64.b64decode(feed["payload"]))["install"]
                    changed(os.path.join(self.feed, "install", ref["sha256"]), how)
                home = os.path.join(self.root, "installed-%d" % number, NAME)
                shutil.copytree(installed, home)
                self.assertEqual(self.start(home)["version"], "1.0")
                wait_for_check(home)
                self.settled()
                self.assertIn(said, self.failure(home) or "")
                self.assertEqual(
                    packtest.read_json(os.path.join(home, "__version__"))["version"], "1.0"
                )
                self.assertEqual(
                    packtest.read(os.path.join(home, NAME + ".exe")),
                    packtest.read(os.path.join(installed, NAME + ".exe")),
                )
                self.assertEqual(set(self.users("Temp", NAME + "-upgrader-*")), upgraders)
                downloads = os.path.join(home, "update", "download")
                self.assertEqual(os.listdir(downloads) if os.path.isdir(downloads) else [], [])
                self.assertEqual(self.start(home)["version"], "1.0")

    def test_what_msiexec_or_the_wait_answered_is_recorded(self):
        """The waiter run as the client runs it, but from the installed launcher, whose
        loaded program the installer then cannot replace."""
        done = wine.msiexec("/i", self.msi(self.build("2.0", publish=False)))
        self.assertEqual(done.returncode, 0, done.stdout)
        (home,) = self.users("AppData", "Local", NAME)
        exe = os.path.join(home, NAME + ".exe")
        older = self.msi(self.build("1.0", publish=False))
        newer = self.msi(self.build("2.1", publish=False))
        hold = os.path.join(self.root, "hold")
        # name, the MSI, the waiter's wait, whether an instance runs meanwhile, the record
        rows = [
            ("an older version's MSI", older, "60", False, "failed and was rolled back (1603)"),
            ("an instance that outlasts the wait", newer, "1", True, "still ran after 1 seconds"),
            (
                "the installer meets its own program in use",
                newer,
                "60",
                False,
                "restart of Windows to finish (3010)",
            ),
        ]
        for name, msi, wait, instance, said in rows:
            with self.subTest(name):
                package = shutil.copy(msi, os.path.join(wine.case_folder(), "install.msi"))
                running = None
                if instance:
                    packtest.write(hold, "")
                    running = threading.Thread(
                        target=self.start, args=(home,), kwargs={"HOLD": win(hold)}
                    )
                    running.start()
                    wait_for_check(home)  # the instance is up: its check has run and ended
                line = '"%s" -m zolvane_update.waiter "%s" "%s" 2.1 --wait %s' % (
                    win(exe),
                    win(home),
                    win(package),
                    wait,
                )
                try:
                    status, boxes = wine.run_desktop(exe, line, env={"ZOLVANE": win(exe)})
                finally:
                    if running:
                        os.remove(hold)
                        running.join(120)
                self.settled()
                self.assertEqual((status, boxes), (1, []))
                self.assertIn(said, self.failure(home) or "")
                if "(3010)" not in said:  # 2.1's files under 2.0's launcher until a restart
                    self.assertEqual(self.start(home)["version"], "2.0")
        done = wine.msiexec("/x", newer)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
