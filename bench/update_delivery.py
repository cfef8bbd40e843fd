#!/usr/bin/env python3
"""Delivery of updates over HTTPS on loopback, for an application of 2,000 files and over
20 MB in site-packages:

- a check that finds nothing new: the bytes fetched and the time;
- a one-file change: the bytes and requests the client downloads, against the zip of the
  release;
- a full release (every file changed): download and stage, against `curl` of the release's
  zip and `unzip`, from the same server in the same run; its requests; and the bytes
  written to disk (this process's write calls, /proc/self/io) from the download to the
  swap, against the bytes that changed;
- `publish` of a one-file change onto a feed of 10 releases, against `publish` of the first.

    python3 bench/update_delivery.py [--files 2000] [--rounds 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [REPO, os.path.join(REPO, "pack"), os.path.join(REPO, "pack", "tests")]
from test_delivery import NAME, Feed  # noqa: E402
from testing.apps import installed  # noqa: E402
from testing.feedserver import make_certificates  # noqa: E402
from testing.files import write  # noqa: E402
from zolvane_pack.build import write_manifest  # noqa: E402
from zolvane_stage.apply import apply  # noqa: E402
from zolvane_stage.locks import Locks  # noqa: E402
from zolvane_update.client import Client  # noqa: E402
from zolvane_update.transport import Transport  # noqa: E402

REQUESTS = []  # every URL the client asks for, as it asks
_get = Transport.get


def _counted(self, url, *args, **kwargs):
    REQUESTS.append(url)
    return _get(self, url, *args, **kwargs)


Transport.get = _counted

OUTSIDE = {
    NAME + ".exe": b"MZ launcher",
    NAME + ".py": "import probe\n",
    "runtime/python3.dll": b"rt",
    "lib/delvarine.pyd": b"m",
}
SERVER = (
    """import json, sys, time
sys.path.insert(0, %r)
from testing.feedserver import serve
server = serve(sys.argv[1], json.loads(sys.argv[2]))
print(server.url, flush=True)
time.sleep(3600)
"""
    % REPO
)


def site_packages(files: int, tag: str) -> dict:
    """`files` modules in packages of 100, about 10.5 kB each: source-like text that
    compresses as code does."""
    tree = {}
    for n in range(files):
        body = "".join(
            "def f%d_%d(x):\n    return x * %d  # %s %d\n" % (n, i, i, tag, n * i)
            for i in range(240)
        )
        tree["pkg%03d/mod%04d.py" % (n // 100, n)] = body
    for p in range(0, files, 100):
        tree["pkg%03d/__init__.py" % (p // 100)] = ""
    return tree


def app_folder(path: str, version: str, tree: dict) -> str:
    """A build, or the install of one: with the manifest the build writes."""
    installed(path, version, tree)
    for name, data in OUTSIDE.items():
        write(os.path.join(path, name), data)
    write_manifest(path, version)
    return path


def zip_of(folder: str, path: str) -> int:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for here, _, names in os.walk(folder):
            for name in sorted(names):
                full = os.path.join(here, name)
                z.write(full, os.path.relpath(full, os.path.dirname(folder)))
    return os.path.getsize(path)


def written() -> int:
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["wchar"])


def publish(feed, build) -> float:
    start = time.perf_counter()
    feed.run("publish", "--app", build, "--feed", feed.dir, "--key", feed.release_key)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zolvane-bench-delivery-")
    try:
        certificates = make_certificates(work)
        feed = Feed(work, certificates)
        tree_1 = site_packages(args.files, "one")
        builds = os.path.join(work, "builds")
        build_1 = app_folder(os.path.join(builds, "1.0", NAME), "1.0", tree_1)
        size = sum(len(v) for v in tree_1.values())
        first_publish = publish(feed, build_1)
        # The server in a process of its own, as a real one is: in this one it would share
        # the client's interpreter lock.
        server = subprocess.Popen(
            [sys.executable, "-c", SERVER, feed.dir, json.dumps(certificates)],
            stdout=subprocess.PIPE,
            universal_newlines=True,
        )
        url = server.stdout.readline().strip()
        settings = feed.settings(url)
        print("site-packages: %d files, %.1f MB" % (len(tree_1), size / 1e6))

        # A check with nothing new.
        app = app_folder(os.path.join(work, "installed", NAME), "1.0", tree_1)
        times = []
        for _ in range(args.rounds):
            client = Client(app, settings)
            start = time.perf_counter()
            assert client.check() is None
            times.append(time.perf_counter() - start)
        print(
            "check, nothing new: %d bytes fetched, %.1f ms (median of %d)"
            % (client.transport.fetched, statistics.median(times) * 1000, args.rounds)
        )

        # One changed file.
        tree_11 = dict(tree_1)
        tree_11["pkg007/mod0700.py"] += "# 1.1\n"
        build_11 = app_folder(os.path.join(builds, "1.1", NAME), "1.1", tree_11)
        publish(feed, build_11)
        client = Client(app, settings)
        REQUESTS.clear()
        client.download(client.check())
        release_zip = zip_of(build_11, os.path.join(feed.dir, "release-1.1.zip"))
        print(
            "one-file change: %d bytes downloaded in %d requests, the release's zip %d bytes: %.4f of it"
            % (
                client.transport.fetched,
                len(REQUESTS),
                release_zip,
                client.transport.fetched / release_zip,
            )
        )

        # A full release: every file changed.
        tree_2 = site_packages(args.files, "two")
        build_2 = app_folder(os.path.join(builds, "2.0", NAME), "2.0", tree_2)
        publish(feed, build_2)
        zip_of(build_2, os.path.join(feed.dir, "release-2.0.zip"))
        ours, theirs, ratios = [], [], []
        changed = sum(len(v.encode()) for k, v in tree_2.items() if tree_1[k] != v)
        for n in range(args.rounds):
            home = app_folder(os.path.join(work, "full-%d" % n, NAME), "1.0", tree_1)
            client = Client(home, settings)
            REQUESTS.clear()
            before = written()
            start = time.perf_counter()
            client.apply(client.download(client.check()))
            ours.append(time.perf_counter() - start)
            requests = len(REQUESTS)
            # The swap, as the next start makes it (the staging package's twin).
            with Locks(home) as locks:
                assert apply(home, json.load(open(os.path.join(home, "__version__"))), locks)
            ratios.append((written() - before) / changed)
            target = os.path.join(work, "unzipped-%d" % n)
            os.makedirs(target)
            start = time.perf_counter()
            subprocess.run(
                "curl -s --cacert %s -o %s/r.zip %srelease-2.0.zip && unzip -q %s/r.zip -d %s"
                % (certificates["ca"], target, url, target, target),
                shell=True,
                check=True,
            )
            theirs.append(time.perf_counter() - start)
        print(
            "full release, download and stage: %.2f s; curl of its zip and unzip: %.2f s; ratio %.2f (medians of %d)"
            % (
                statistics.median(ours),
                statistics.median(theirs),
                statistics.median(ours) / statistics.median(theirs),
                args.rounds,
            )
        )
        print("full release: %d requests" % requests)
        print(
            "full release, bytes written from download to swap per changed byte: %.2f (%d changed)"
            % (statistics.median(ratios), changed)
        )

        # Publish onto a feed of 10 releases (1.0, 1.1, 2.0 to 2.7), 2.8 timed.
        for minor in range(1, 9):
            tree = dict(tree_2)
            tree["pkg007/mod0700.py"] += "# 2.%d\n" % minor
            build = app_folder(os.path.join(builds, "2.%d" % minor, NAME), "2.%d" % minor, tree)
            took = publish(feed, build)
        print(
            "publish of a one-file change onto 10 releases: %.3f s; of the first release: %.3f s; ratio %.3f"
            % (took, first_publish, took / first_publish)
        )
        # What every run of the command pays before publish starts: the interpreter and the
        # tool's imports, measured here as `zolvane-pack --help`.
        starts = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            feed.run("--help")
            starts.append(time.perf_counter() - start)
        begun = statistics.median(starts)
        print(
            "publish less the command's start (%.3f s, median of %d): ratio %.3f"
            % (begun, args.rounds, (took - begun) / (first_publish - begun))
        )
        server.kill()
        server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
