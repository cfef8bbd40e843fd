"""What the benchmarks in bench/ share: timing a program, the tests' Wine helper, and
application folders with an update staged."""
import os
import shutil
import subprocess
import sys
import time

from zolvane_stage.names import SITE_PACKAGES, STAGING, VERSION_FILE

PENDING = '{"version": "2.0", "need_copy": true}'  # the record of an update staged over 1.0
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(argv, env=None, cwd=None) -> float:
    """Seconds a program takes, its output dropped; a failed run ends the benchmark."""
    begin = time.perf_counter()
    status = subprocess.call(
        argv,
        env=env,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    elapsed = time.perf_counter() - begin
    if status != 0:
        sys.exit("%s ended with status %d" % (argv[0], status))
    return elapsed


def wine_tools():
    """(STANDINS, Wine, win) of the tests' Wine helper, for the Windows benchmarks.
    ZOLVANE_WINDOWS_STANDINS must be set first: the helper reads it at import."""
    from testing.wine import STANDINS, Wine, win

    return STANDINS, Wine, win


def start_timer_rounds(wine, rounds: int, folder: str, commands: list, env=None) -> list:
    """Starts each command line of `commands` ((label, command line) pairs) inside Wine as
    the desktop starts a program, with the tests' start timer, in `folder`: three rounds that
    warm the caches, then `rounds` more, the order alternating each round. The times in ms of
    each command over the counted rounds; a start that fails ends the benchmark."""
    standins, _, win = wine_tools()
    report = os.path.join(wine.work, "report.txt")
    subprocess.run(
        ["wine", os.path.join(standins, "start_timer.exe"), str(rounds + 3), win(folder)]
        + [win(report)]
        + [command for _, command in commands],
        env=env or wine.env,
        check=True,
        timeout=7200,
    )
    times = [[] for _ in commands]
    with open(report) as f:
        for line in f:
            round_index, which, ms, status = line.split()
            if int(status) != 0:
                sys.exit("%s ended with status %s" % (commands[int(which)][0], status))
            if int(round_index) >= 3:
                times[int(which)].append(float(ms))
    return times


def windows_build(standins: str) -> dict:
    """The Windows build's launcher, update module for 3.8, runtime folder and start timer
    (from the environment the tests get, else dist/ and build/), by name; ends the
    benchmark naming the first that is missing."""
    build = os.environ.get("ZOLVANE_BUILD") or os.path.join(REPO, "build")
    dist = os.path.join(REPO, "dist", "windows")
    found = {
        "launcher": os.environ.get("ZOLVANE_WINDOWS_LAUNCHER") or os.path.join(dist, "zolvane.exe"),
        "module": os.environ.get("ZOLVANE_WINDOWS_MODULE")
        or os.path.join(dist, "delvarine.cp38-win_amd64.pyd"),
        "runtime": os.environ.get("ZOLVANE_WINDOWS_RUNTIME")
        or os.path.join(build, "windows-runtime"),
        "timer": os.path.join(standins, "start_timer.exe"),
    }
    for path in found.values():
        if not os.path.exists(path):
            sys.exit("missing: %s (build with ZOLVANE_WINDOWS_PYTHON38 set)" % path)
    return found


def staged_app(app: str, files: int) -> str:
    """An application folder with `files` small modules staged, in folders of 100; returns
    its staging folder."""
    staging = os.path.join(app, STAGING)
    for n in range(files):
        folder = os.path.join(staging, "pkg%03d" % (n // 100))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "mod%03d.py" % (n % 100)), "wb") as out:
            out.write(b"# staged module\n" * (16 + n % 64))
    return staging


def pending_copy(template: str, work: str) -> None:
    """`work` made anew as a copy of `template` with an empty site-packages and the staged
    update pending, what a start then applies."""
    if os.path.exists(work):
        shutil.rmtree(work)
    shutil.copytree(template, work, symlinks=True)
    os.mkdir(os.path.join(work, SITE_PACKAGES))
    with open(os.path.join(work, VERSION_FILE), "w") as out:
        out.write(PENDING)


def timed_copy(work: str, sync: bool, option: str = "-a") -> float:
    """Seconds `cp` (`-a` or `-r`) takes to copy the staged update of `work` into its
    site-packages (and, with `sync`, to put it on disk): the peer of a start that applies it."""
    start = time.perf_counter()
    site = os.path.join(work, SITE_PACKAGES)
    subprocess.run(["cp", option, os.path.join(work, STAGING, "."), site], check=True)
    if sync:
        subprocess.run(["sync", "-f", site], check=True)
    return time.perf_counter() - start
