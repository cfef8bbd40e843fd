#!/usr/bin/env python3
"""A staged update of many small files, applied by the compiled update module, as ratios
against `cp -a` of the same tree and `cp -a` followed by `sync` (the update puts everything on
disk before it counts as applied), and the start's peak memory for 2,000 and 20,000 files.

    python3 bench/update_apply.py [--rounds N] [--files N] [--writer]

With --writer, each contender runs beside another process writing 1 GiB to the same file
system (dd, no flush of its own), as a user copying a large file meanwhile would.

Environment (optional): DELVARINE_MODULE (default dist/posix/delvarine.cpython-38-x86_64-linux-gnu.so)
and DELVARINE_PYTHON38 (default `pyenv prefix 3.8.18`/bin/python3.8). The contenders alternate
within each round; the figures are medians over the rounds.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [REPO, os.path.join(REPO, "pack")]  # testing/ and the staging package
from testing.bench import pending_copy, staged_app, timed_copy  # noqa: E402
from testing.pythons import python38  # noqa: E402

# Imports the module in the application folder; prints the seconds it took and the process's
# peak resident size in KiB.
TIMED_START = """
import json, os, resource, shutil, sys, time
sys.path.insert(0, sys.argv[1])
start = time.perf_counter()
import delvarine
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def fresh(template: str, work: str) -> None:
    pending_copy(template, work)
    subprocess.run(["sync"], check=True)  # every contender starts with nothing left to write


class Writer:
    """`dd` writing 1 GiB into `folder` while the block runs; started, it has written a
    little already, so that the file system holds its unwritten data."""

    def __init__(self, folder: str, on: bool):
        self.path = os.path.join(folder, "writer.bin")
        self.on = on
        self.process = None

    def __enter__(self):
        if self.on:
            self.process = subprocess.Popen(
                ["dd", "if=/dev/zero", "of=" + self.path, "bs=1M", "count=1024"],
                stderr=subprocess.DEVNULL,
            )
            while not os.path.exists(self.path) or os.path.getsize(self.path) < (64 << 20):
                time.sleep(0.01)
        return self

    def __exit__(self, *exc_info):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            os.remove(self.path)
            subprocess.run(["sync"], check=True)


def apply(python: str, module_dir: str, work: str) -> tuple:
    out = (
        subprocess.run(
            [python, "-c", TIMED_START, module_dir],
            cwd=work,
            check=True,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,  # the update's lines, into a pipe as the timing's output
            universal_newlines=True,
        )
        .stdout.splitlines()[-1]
        .split()
    )
    return float(out[0]), int(out[1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--writer", action="store_true", help="beside a 1 GiB writer")
    args = parser.parse_args()
    python = python38()
    module = os.environ.get("DELVARINE_MODULE") or os.path.join(
        REPO, "dist", "posix", "delvarine.cpython-38-x86_64-linux-gnu.so"
    )
    module_dir = os.path.dirname(os.path.abspath(module))
    with tempfile.TemporaryDirectory(
        prefix="delvarine-apply-", dir=os.environ.get("TMPDIR", "/var/tmp")
    ) as root:
        template = os.path.join(root, "app-%d" % args.files)
        staged_app(template, args.files)
        work = os.path.join(root, "work")
        times = {"module": [], "cp -a": [], "cp -a + sync": []}
        peak = []
        for _ in range(args.rounds):
            fresh(template, work)
            with Writer(root, args.writer):
                took, kib = apply(python, module_dir, work)
            times["module"].append(took)
            peak.append(kib)
            for name in ("cp -a", "cp -a + sync"):
                fresh(template, work)
                with Writer(root, args.writer):
                    times[name].append(timed_copy(work, name.endswith("sync")))
        medians = {name: statistics.median(values) for name, values in times.items()}
        print(
            "staged update of %d files%s: %s"
            % (
                args.files,
                " beside a 1 GiB writer" if args.writer else "",
                ", ".join(
                    "%s %.0f ms" % (name, seconds * 1e3) for name, seconds in medians.items()
                ),
            )
        )
        print(
            "  module/(cp -a) = %.2f, module/(cp -a + sync) = %.2f"
            % (medians["module"] / medians["cp -a"], medians["module"] / medians["cp -a + sync"])
        )
        small = os.path.join(root, "app-%d" % (args.files // 10))
        staged_app(small, args.files // 10)
        fresh(small, work)
        _, small_kib = apply(python, module_dir, work)
        print(
            "  peak memory of the start: %d KiB for %d files, %d KiB for %d files (%.2f)"
            % (
                small_kib,
                args.files // 10,
                statistics.median(peak),
                args.files,
                statistics.median(peak) / small_kib,
            )
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
