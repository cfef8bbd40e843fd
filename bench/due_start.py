#!/usr/bin/env python3
"""What a due update check costs the start that hands it on: the trivial application of
bench/start_floor.py built with --feed, once with a check due at every start and once idle
(a check made a moment ago), each pair in the same rounds, under Wine on the real CPython
3.8 for Windows and on POSIX. The due start imports the check's starter before `main` and
starts the check's process when `main` returns; the figure is how much later it ends.

Every start stays due because its folder's `update/trust` is a file, where the check can
write no time: the check process then ends at once (its feed, on a closed loopback port,
would refuse it in any case), beside the next starts.

    python3 bench/due_start.py [--rounds N] [--posix-rounds N] [--skip-windows]

Needs what bench/start_floor.py needs, less strace.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from start_floor import BUILD, NAME, PACK, build, posix_app, ratio  # noqa: E402  (sets the paths)
from testing.bench import start_timer_rounds, timed, wine_tools  # noqa: E402
from testing.pythons import python38_prefix  # noqa: E402


def built(root, runtime):
    """Two application folders built with --feed."""
    feed = os.path.join(root, "feed")
    subprocess.run(
        [os.path.join(python38_prefix(), "bin", "python3"), "-m", "zolvane_pack", "keys", "init"]
        + ["--feed", feed, "--key-dir", os.path.join(root, "keys")],
        env=dict(os.environ, PYTHONPATH=PACK),
        check=True,
        stdout=subprocess.DEVNULL,
    )
    extra = ["--feed", "http://127.0.0.1:9/", "--allow-http"]
    extra += ["--keys", os.path.join(feed, "keys", "1.json")]
    due = build(os.path.join(root, "due"), runtime, extra=extra)
    idle = os.path.join(root, "idle", NAME)
    shutil.copytree(due, idle, symlinks=True)
    return due, idle


def prepared(due, idle):
    """`due` with a check due at every start, `idle` with one made a moment ago."""
    os.makedirs(os.path.join(due, "update"))
    open(os.path.join(due, "update", "trust"), "w").close()
    os.makedirs(os.path.join(idle, "update", "trust"))
    open(os.path.join(idle, "update", "trust", "checked"), "w").close()
    return due, idle


def checks_ran(folder):
    """Whether the due folder's check processes ran: each takes the check lock."""
    if not os.path.exists(os.path.join(folder, "update", "check.lock")):
        sys.exit("%s: no check ran" % folder)


def measure_windows(root, rounds):
    _, Wine, win = wine_tools()
    due, idle = prepared(
        *built(os.path.join(root, "windows"), os.path.join(BUILD, "windows-runtime"))
    )
    commands = [
        ("check due", '"%s"' % win(os.path.join(due, NAME + ".exe"))),
        ("idle", '"%s"' % win(os.path.join(idle, NAME + ".exe"))),
    ]
    wine = Wine()
    try:
        times = start_timer_rounds(wine, rounds, wine.work, commands)
    finally:
        wine.close()
    checks_ran(due)
    return times


def measure_posix(root, rounds):
    prefix = python38_prefix()
    due, idle = built(os.path.join(root, "posix-source"), os.path.join(BUILD, "windows-runtime"))
    folders = prepared(
        *[
            posix_app(os.path.join(root, name), app, prefix)
            for name, app in (("d", due), ("i", idle))
        ]
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVANE")}
    times = [[], []]
    for round_index in range(rounds + 3):
        order = (0, 1) if round_index % 2 == 0 else (1, 0)
        for which in order:
            elapsed = timed([os.path.join(folders[which], NAME)], env, "/") * 1e3
            if round_index >= 3:
                times[which].append(elapsed)
    checks_ran(folders[0])
    return times


def show(platform, times):
    for label, t in zip(("check due", "idle"), times):
        print("  %s %-10s median %7.1f ms" % (platform, label, statistics.median(t)))
    ratio("%s: a start with a check due / an idle one" % platform, times, 0, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=30, help="Windows rounds")
    parser.add_argument("--posix-rounds", type=int, default=200)
    parser.add_argument("--skip-windows", action="store_true")
    options = parser.parse_args()
    root = os.path.realpath(tempfile.mkdtemp(prefix="zolvane-due-"))
    try:
        if not options.skip_windows:
            show("Wine", measure_windows(root, options.rounds))
        show("POSIX", measure_posix(root, options.posix_rounds))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
