#!/usr/bin/env python3
"""Start-to-exit wall time under Wine on the real CPython 3.8 for Windows of one application
built twice by zolvane-pack, with the standard library zipped (--stdlib zip, python38.zip)
and as a folder (--stdlib folder, runtime/Lib, the default for 3.8 and 3.9): once with an
entry that imports nothing, once with one that imports what command-line and network
programs commonly do (argparse, json, logging, email, http.client, urllib, xml.etree,
decimal, sqlite3, subprocess, pathlib, ...).

    python3 bench/stdlib_start.py [--rounds N]

Needs a build made with ZOLVANE_WINDOWS_PYTHON38 (build/windows-runtime, dist/windows/ and
the Windows test programs) and Wine. Every start is made inside Wine by a small Windows
program, as the desktop starts a program; the four run in turn within each round, in
alternating order; the figures are medians over the rounds, the first three dropped.
"""
import argparse
import os
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
sys.path[:0] = [REPO, os.path.join(REPO, "pack")]  # testing/ and the staging package
os.environ.setdefault(
    "ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins")
)

from testing.wine import STANDINS, Wine, win  # noqa: E402
from testing.bench import start_timer_rounds, windows_build  # noqa: E402

ENTRY = """import sys


def idle():
    return 0


def common():
    import argparse, base64, csv, datetime, decimal, email.message, hashlib, http.client
    import json, logging, pathlib, random, re, sqlite3, subprocess, tempfile, textwrap
    import urllib.parse, urllib.request, uuid, xml.etree.ElementTree, zipfile
    return 0
"""
FORMS = ("zip", "folder")


def build(source: str, out: str, stdlib: str, entry: str, inputs: list) -> str:
    subprocess.run(
        [sys.executable, "-m", "zolvane_pack", "build", "--name", "Bench", "--source", source]
        + ["--entry", "bench_app:" + entry, "--out", out, "--stdlib", stdlib]
        + inputs,
        cwd=os.path.join(REPO, "pack"),
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return os.path.join(out, "Bench", "Bench.exe")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=30)
    options = parser.parse_args()
    files = windows_build(STANDINS)
    runtime, launcher, module = files["runtime"], files["launcher"], files["module"]
    inputs = ["--runtime", runtime, "--launcher", launcher, "--module", module]

    wine = Wine()
    try:
        source = os.path.join(wine.work, "src")
        os.makedirs(os.path.join(source, "bench_app"))
        with open(os.path.join(source, "bench_app", "__init__.py"), "w") as f:
            f.write(ENTRY)
        labels, commands = [], []
        for entry in ("idle", "common"):
            for stdlib in FORMS:
                out = os.path.join(wine.work, "%s-%s" % (entry, stdlib))
                labels.append("%s library, entry importing %s" % (stdlib, entry))
                commands.append('"%s"' % win(build(source, out, stdlib, entry, inputs)))
        times = start_timer_rounds(wine, options.rounds, wine.work, list(zip(labels, commands)))
    finally:
        wine.close()

    print("runtime: %s (CPython 3.8), rounds: %d in alternating order" % (runtime, options.rounds))
    medians = []
    for label, t in zip(labels, times):
        q = statistics.quantiles(t, n=4)
        medians.append(statistics.median(t))
        print(
            "  %-44s median %7.1f ms  (quartiles %.1f .. %.1f ms)"
            % (label, medians[-1], q[0], q[-1])
        )
    for k, entry in ((0, "nothing"), (2, "common modules")):
        zipped, folder = medians[k], medians[k + 1]
        paired = statistics.median(a / b for a, b in zip(times[k], times[k + 1]))
        print(
            "zip / folder, entry importing %s: %.3f  (%+.1f ms; paired %.3f)"
            % (entry, zipped / folder, zipped - folder, paired)
        )


if __name__ == "__main__":
    main()
