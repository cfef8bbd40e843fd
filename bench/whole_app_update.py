#!/usr/bin/env python3
"""A whole-application update under Wine on the real CPython 3.8 for Windows, against doing
it by hand, from the same HTTPS server on loopback in the same run:

- the client: 1.0 installed by its MSI, 2.0 (a file added to runtime/) published; a due
  start of 1.0 that ends at once hands the check to its own process, which fetches and
  checks the MSI; the waiter installs it once the instance has exited. Timed from the
  start of 1.0 to the waiter's end (its process gone); bytes are what the server sent.
- by hand: `curl` of the same MSI, then `msiexec /i MSI /qn` over the same 1.0 install,
  timed to msiexec's end.
- a start of 1.0 with no check due, for scale: the client's figure holds one.

    python3 bench/whole_app_update.py [--rounds 3]

Needs a build made with ZOLVANE_WINDOWS_PYTHON38 (dist/windows/, build/windows-runtime and
the Windows test programs), Wine, wixl and curl. The figures are medians over the rounds.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
sys.path[:0] = [REPO, os.path.join(REPO, "pack"), os.path.join(REPO, "pack", "tests")]
os.environ.setdefault(
    "ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins")
)
from testing.bench import windows_build  # noqa: E402

_found = windows_build(os.environ["ZOLVANE_WINDOWS_STANDINS"])
os.environ.setdefault("ZOLVANE_WINDOWS_LAUNCHER", _found["launcher"])
os.environ.setdefault("ZOLVANE_WINDOWS_MODULE", _found["module"])
os.environ.setdefault("ZOLVANE_WINDOWS_RUNTIME", _found["runtime"])

import test_whole_app_under_wine as whole  # noqa: E402
from testing.checks import checked, wait_for_check  # noqa: E402
from testing.wine import win  # noqa: E402


class Bench(whole.WholeAppTest):
    def runTest(self):  # unittest's machinery, for the fixture's helpers
        pass


def home_of(bench: Bench) -> str:
    (home,) = bench.users("AppData", "Local", whole.NAME)
    return home


def fresh_10(bench: Bench, one: str, two: str) -> None:
    """1.0 installed alone, as a user has it."""
    for msi in (two, one):
        whole.wine.msiexec("/x", msi)
    done = whole.wine.msiexec("/i", one)
    if done.returncode != 0:
        sys.exit("msiexec /i of 1.0 failed: %s" % done.stdout)


def waiter_running() -> bool:
    """Whether a Wine process of a waiter's folder (NAME-upgrader-*) is alive."""
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if b"-upgrader-" in f.read():
                    return True
        except OSError:
            pass
    return False


def by_client(bench: Bench) -> tuple:
    home = home_of(bench)
    bench.server.reset_counts()
    start = time.monotonic()
    bench.start(home)
    wait_for_check(home)  # the waiter starts before the check ends
    end = start + 300
    while waiter_running() and time.monotonic() < end:
        time.sleep(0.02)
    seconds = time.monotonic() - start
    bench.settled()
    if bench.start(home)["version"] != "2.0" or bench.failure(home):
        sys.exit("the client did not install 2.0: %s" % bench.failure(home))
    return seconds, bench.server.sent


def by_hand(bench: Bench, url: str, msi_2: str) -> tuple:
    target = os.path.join(whole.wine.case_folder(), "by-hand.msi")
    start = time.monotonic()
    done = subprocess.run(
        ["curl", "-sS", "--cacert", bench.certificates["ca"], "-o", target, "-w",
         "%{size_download}", url],
        stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=120,
    )  # fmt: skip
    installed = subprocess.run(
        ["wine", "msiexec", "/i", win(target), "/qn"],
        env=whole.wine.env, stdout=subprocess.DEVNULL, timeout=300,
    )  # fmt: skip
    seconds = time.monotonic() - start
    bench.settled()
    if installed.returncode != 0 or open(target, "rb").read() != open(msi_2, "rb").read():
        sys.exit("the install by hand failed (%d)" % installed.returncode)
    return seconds, int(float(done.stdout))


def idle_start(bench: Bench) -> float:
    home = home_of(bench)
    os.makedirs(os.path.dirname(checked(home)), exist_ok=True)
    with open(checked(home), "w"):
        pass
    start = time.monotonic()
    bench.start(home)
    seconds = time.monotonic() - start
    bench.settled()
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    whole.wine.open()
    bench = Bench()
    try:
        bench.setUp()
        one = bench.msi(bench.build("1.0"))
        two = bench.msi(bench.build("2.0"))
        size = os.path.getsize(two)
        with open(two, "rb") as f:
            url = bench.server.url + "install/" + hashlib.sha256(f.read()).hexdigest()
        client, hand, idle = [], [], []
        for _ in range(options.rounds):
            fresh_10(bench, one, two)
            idle.append(idle_start(bench))
            fresh_10(bench, one, two)
            client.append(by_client(bench))
            fresh_10(bench, one, two)
            hand.append(by_hand(bench, url, two))
    finally:
        bench.doCleanups()
        whole.wine.close()
    c_time = statistics.median(s for s, _ in client)
    h_time = statistics.median(s for s, _ in hand)
    c_bytes = statistics.median(b for _, b in client)
    h_bytes = statistics.median(b for _, b in hand)
    print("MSI of 2.0: %d bytes" % size)
    print("client: %.2f s, %d bytes sent by the server (the check and the MSI)" % (c_time, c_bytes))
    print("by hand (curl + msiexec): %.2f s, %d bytes" % (h_time, h_bytes))
    print("a start of 1.0 with no check due: %.2f s" % statistics.median(idle))
    print("client / by hand: time %.2f, bytes %.3f" % (c_time / h_time, c_bytes / h_bytes))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
