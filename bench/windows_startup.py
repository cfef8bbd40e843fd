#!/usr/bin/env python3
"""Start-to-exit wall time of the Windows launcher for an empty application under Wine, on
the real CPython 3.8 for Windows, against that runtime's own python.exe running the
application directly: once an empty app.py, once an app.py that imports sys, os and site
as the bootstrap must (with a python38._pth the stock interpreter imports neither os nor
site at start). A third peer, python.exe running the launcher's own bootstrap text,
splits the gap into what the bootstrap costs and what the launcher costs.

    python3 bench/windows_startup.py [--rounds N]

Needs a build made with ZOLVANE_WINDOWS_PYTHON38 (build/windows-runtime,
dist/windows/zolvane.exe and the Windows test programs) and Wine. Every start is made
inside Wine by a small Windows program, as the desktop starts a program, so that the cost
of starting `wine` from Linux does not blur the figures. The commands run in turn within
each round, in alternating order; the figures are medians over the rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")
sys.path.insert(0, os.path.join(REPO, "tests", "windows"))
os.environ.setdefault("ZOLVANE_WINDOWS_STANDINS", os.path.join(BUILD, "windows", "tests", "windows", "standins"))

from launcher_startup import bootstrap_text  # noqa: E402  (same folder)
from wine import STANDINS, Wine, win  # noqa: E402


def windows_python():
    folder = os.environ.get("ZOLVANE_WINDOWS_PYTHON38") or os.path.join(REPO, "..", "shared", "windows-python38")
    return os.path.join(folder, "python.exe")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=40)
    options = parser.parse_args()

    launcher = os.environ.get("ZOLVANE_WINDOWS_LAUNCHER") or os.path.join(REPO, "dist", "windows", "zolvane.exe")
    runtime = os.environ.get("ZOLVANE_WINDOWS_RUNTIME") or os.path.join(BUILD, "windows-runtime")
    python_exe = windows_python()
    timer = os.path.join(STANDINS, "start_timer.exe")
    for path in (launcher, os.path.join(runtime, "python38._pth"), python_exe, timer):
        if not os.path.exists(path):
            sys.exit("missing: %s (build with ZOLVANE_WINDOWS_PYTHON38 set)" % path)
    if shutil.which("wine") is None:
        sys.exit("missing: wine")
    bootstrap = bootstrap_text()

    wine = Wine()
    try:
        home = os.path.join(wine.work, "app")
        # The same runtime folder for all: a linked copy with the stock interpreter beside its DLLs.
        shutil.copytree(runtime, os.path.join(home, "runtime"), copy_function=os.link)
        shutil.copy(python_exe, os.path.join(home, "runtime"))
        own = os.path.join(home, "app.exe")
        shutil.copy(launcher, own)
        empty = os.path.join(home, "app.py")
        open(empty, "w").close()
        importing = os.path.join(home, "imports.py")
        with open(importing, "w") as f:
            f.write("import sys, os, site\n")
        stock = '"%s"' % win(os.path.join(home, "runtime", "python.exe"))
        commands = [
            ("launcher, empty app.py", '"%s"' % win(own)),
            ("python.exe -I app.py (empty)", '%s -I "%s"' % (stock, win(empty))),
            ("python.exe -I app.py (imports sys, os, site)", '%s -I "%s"' % (stock, win(importing))),
            ("python.exe -I -s -S -c <bootstrap>", '%s -I -s -S -c "%s"' % (stock, bootstrap)),
        ]
        # What the launcher publishes before Py_Main, for the stock run of its bootstrap.
        env = dict(wine.env, ZOLVANE=win(own), ZOLVANE_HOME=win(home), ZOLVANE_RUNTIME=win(home + "/runtime"),
                   ZOLVANE_SCRIPT=win(empty))
        report = os.path.join(wine.work, "report.txt")
        rounds = options.rounds + 3  # the first rounds warm the caches and are dropped
        subprocess.run(["wine", timer, str(rounds), win(home), win(report)] + [c for _, c in commands],
                       env=env, check=True, timeout=3600)
        times = [[] for _ in commands]
        with open(report) as f:
            for line in f:
                round_index, which, ms, status = line.split()
                if int(status) != 0:
                    sys.exit("%s ended with status %s" % (commands[int(which)][0], status))
                if int(round_index) >= 3:
                    times[int(which)].append(float(ms))
    finally:
        wine.close()

    medians = [statistics.median(t) for t in times]
    print("launcher: %s" % launcher)
    print("runtime:  %s, with %s" % (runtime, python_exe))
    print("rounds:   %d, each command once per round in alternating order" % options.rounds)
    for (label, _), t, m in zip(commands, times, medians):
        q = statistics.quantiles(t, n=4)
        print("  %-46s median %7.1f ms  (quartiles %.1f .. %.1f ms)" % (label, m, q[0], q[-1]))
    for k, label in ((1, "empty app.py"), (2, "app.py importing sys, os, site"), (3, "stock bootstrap")):
        print("launcher / python.exe, %s: %.3f  (%+.1f ms)" % (label, medians[0] / medians[k], medians[0] - medians[k]))


if __name__ == "__main__":
    main()
