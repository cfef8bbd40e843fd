#!/usr/bin/env python3
"""Start-to-exit wall time of a read-only install under Wine on the real CPython 3.8 for
Windows: an application whose entry imports some hundred lines of site-packages code, built
by zolvane-pack with its site-packages byte-compiled, against the same folder without the
__pycache__ folders (which a read-only install then compiles in memory at every start).

    python3 bench/readonly_start.py [--rounds N] [--modules N]

Run as root: each folder is bind-mounted read-only, so nothing a start writes can stay.
Needs a build made with ZOLVANE_WINDOWS_PYTHON38 (build/windows-runtime, dist/windows/ and
the Windows test programs) and Wine. Every start is made inside Wine by a small Windows
program, as the desktop starts a program; the two run in turn within each round, in
alternating order; the figures are medians over the rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
sys.path[:0] = [REPO, os.path.join(REPO, "pack")]  # testing/ and the staging package
os.environ.setdefault(
    "ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins")
)

from testing.bench import start_timer_rounds, windows_build  # noqa: E402
from testing.wine import STANDINS, Wine, win  # noqa: E402

MODULE = '''"""Module {n} of the benchmark's application."""
import collections

Point = collections.namedtuple("Point", "x y")


class Shape{n}:
    def __init__(self, points):
        self.points = [Point(*p) for p in points]

    def area(self):
        total = 0
        for a, b in zip(self.points, self.points[1:] + self.points[:1]):
            total += a.x * b.y - b.x * a.y
        return abs(total) / 2

    def perimeter(self):
        return sum(((a.x - b.x) ** 2 + (a.y - b.y) ** 2) ** 0.5
                   for a, b in zip(self.points, self.points[1:] + self.points[:1]))


def describe(shape):
    if shape.area() > 10:
        return "large"
    elif shape.area() > 1:
        return "medium"
    return "small"
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--modules", type=int, default=20, help="modules of about 30 lines each")
    options = parser.parse_args()
    files = windows_build(STANDINS)
    launcher, module, runtime, timer = (
        files[name] for name in ("launcher", "module", "runtime", "timer")
    )
    if os.geteuid() != 0:
        sys.exit("run as root: the installs are bind-mounted read-only")

    wine = Wine()
    mounted = []
    try:
        source = os.path.join(wine.work, "src")
        os.makedirs(os.path.join(source, "bench_app"))
        lines = 0
        for n in range(options.modules):
            text = MODULE.format(n=n)
            lines += text.count("\n")
            with open(os.path.join(source, "bench_app", "m%d.py" % n), "w") as f:
                f.write(text)
        with open(os.path.join(source, "bench_app", "__init__.py"), "w") as f:
            f.write("".join("from . import m%d\n" % n for n in range(options.modules)))
            f.write("\n\ndef main():\n    return 0\n")
        out = os.path.join(wine.work, "out")
        subprocess.run(
            [
                sys.executable,
                "-m",
                "zolvane_pack",
                "build",
                "--name",
                "Bench",
                "--entry",
                "bench_app:main",
                "--source",
                source,
                "--out",
                out,
                "--runtime",
                runtime,
                "--launcher",
                launcher,
                "--module",
                module,
            ],
            cwd=os.path.join(REPO, "pack"),
            check=True,
            stdout=subprocess.DEVNULL,
        )
        compiled = os.path.join(out, "Bench")
        plain = shutil.copytree(compiled, os.path.join(wine.work, "plain", "Bench"))
        for folder, folders, _ in os.walk(os.path.join(plain, "site-packages")):
            if "__pycache__" in folders:
                shutil.rmtree(os.path.join(folder, "__pycache__"))
                folders.remove("__pycache__")
        installs = []
        for label, folder in (
            ("compiled site-packages", compiled),
            ("site-packages without bytecode", plain),
        ):
            place = os.path.join(wine.work, "ro-" + str(len(installs)), "Bench")
            os.makedirs(place)
            subprocess.run(["mount", "--bind", folder, place], check=True)
            mounted.append(place)
            subprocess.run(["mount", "-o", "remount,ro,bind", place], check=True)
            installs.append((label, place))
        commands = [
            (label, '"%s"' % win(os.path.join(place, "Bench.exe"))) for label, place in installs
        ]
        times = start_timer_rounds(wine, options.rounds, wine.work, commands)
        written = [
            name
            for _, place in installs
            for top, folders, names in os.walk(place)
            for name in names
            if name.endswith(".lock") or top.endswith("__pycache__") and place == installs[1][1]
        ]
    finally:
        for place in reversed(mounted):
            subprocess.run(["umount", place])
        wine.close()

    medians = [statistics.median(t) for t in times]
    print(
        "application: %d modules, %d lines of site-packages code, read-only installs"
        % (options.modules, lines)
    )
    print("rounds:      %d, each install once per round in alternating order" % options.rounds)
    for (label, _), t, m in zip(installs, times, medians):
        q = statistics.quantiles(t, n=4)
        print("  %-32s median %7.1f ms  (quartiles %.1f .. %.1f ms)" % (label, m, q[0], q[-1]))
    print(
        "compiled / without bytecode: %.3f  (%+.1f ms)"
        % (medians[0] / medians[1], medians[0] - medians[1])
    )
    if written:
        print("written into a read-only install: %s" % written)


if __name__ == "__main__":
    main()
